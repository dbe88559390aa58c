// Shared inside the manager's bridge component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvamgr {

struct Placement {
    std::string request, reply;
    int waitMs;
};
Placement CurrentPlacement();
int TickMs();

// Writes one reply block (or, with len 0, opens and closes the reply pipe so
// that the library sees the end without a reply). 0, 1 (no pipe), 2 (open), 3 (write).
int WriteReply(const void* block, size_t len, const char* szMkfifoErr, const char* szOpenErr);

inline void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t GetLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace tolvamgr
