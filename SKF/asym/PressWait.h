// The wait for the owner's key press after a private-key operation, for the
// SKF operations and the PKCS#11 module alike (no SKF types needed).
#pragma once

#include <stdint.h>

struct tagCONTAINER;

namespace kasym {

// True when the status says the token waits for its key (6Cxx).
inline bool WaitsForPress(uint32_t s) { return (s & 0xFFFFFF00u) == 0x6C00u; }

// Collects the result of an operation that waits for the owner's key press
// while the caller's transaction is held: the library's countdown window
// polls the token where the process can show one, else the token is polled
// without a window. 6985 (cancelled) and 9302 (time ran out) are returned as
// they are; a token still waiting when the window closes (6985 when the
// owner closed it, 9302 after the countdown) or past the wait it announced
// (plus a margin, 9302) is told to stop.
uint32_t CollectAfterPress(tagCONTAINER* hCon, uint8_t bUsage, uint32_t ulFirstStatus, unsigned char* pbOut,
                           uint32_t ulCap, uint32_t* pulOutLen);

}  // namespace kasym
