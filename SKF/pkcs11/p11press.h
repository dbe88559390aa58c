// The owner's key press during a private-key operation of the module: the
// manager's countdown when the manager runs, else the library's own window
// (where the process can show one) or a wait without a window.
#pragma once

#include <cstdint>

#include "token_comm.h"

namespace p11 {

// The token transaction of a private-key operation; let go while the
// manager polls the token in a transaction of its own.
class PressTransaction {
public:
    explicit PressTransaction(HDEVICE hDevice);
    ~PressTransaction();
    PressTransaction(const PressTransaction&) = delete;
    PressTransaction& operator=(const PressTransaction&) = delete;
    bool ok() const { return m_h != nullptr; }
    void Release();
    bool Retake();

private:
    HDEVICE m_dev;
    HTRANSACTION m_h;
};

// The token answered the operation of `o` with ulFirst (it waits for the
// owner's key). Collects the result into pbOut: 0 with *pulOutLen set, or
// the token's status (6985 cancelled, 9302 no press in time) or a failure.
// On return the transaction is held again (when it could be taken).
uint32_t CollectPress(const KOBJ* o, PressTransaction& tx, uint32_t ulFirst, unsigned char* pbOut, uint32_t ulCap,
                      uint32_t* pulOutLen);

}  // namespace p11
