// The owner's key press during a private-key operation of the module: the
// manager's countdown when the manager runs, else the library's own window
// (where the process can show one) or a wait without a window.
#pragma once

#include <cstdint>

#include "token_comm.h"

namespace p11 {

// The token answered the operation of `o` with ulFirst (it waits for the
// owner's key). Collects the result into pbOut: 0 with *pulOutLen set, or
// the token's status (6985 cancelled, 9302 no press in time) or a failure.
// The transaction is let go while the manager polls the token in one of its
// own; on return it is held again (when it could be taken).
uint32_t CollectPress(const KOBJ* o, CBSPTransaction& tx, uint32_t ulFirst, unsigned char* pbOut, uint32_t ulCap,
                      uint32_t* pulOutLen);

}  // namespace p11
