// Reader thread, popup tick and "Active" of the manager's bridge component.
#include "ManagerBridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "BridgePaths.h"
#include "FifoSafe.h"
#include "Log.h"
#include "ManagerInternal.h"

namespace tolvamgr {

std::atomic<unsigned char> g_bIsVerifyPINFIFOToRead{0};
std::atomic<unsigned char> g_bIsChangePINFiFOToRead{0};
std::atomic<unsigned char> g_bIsSetTipParamFIFOToRead{0};
std::atomic<unsigned char> g_bIsPINTipFIFOToRead{0};
std::atomic<unsigned char> g_bIsSignTipFIFOToRead{0};
std::atomic<unsigned char> g_bActive{0};
std::atomic<unsigned char> g_bIsRetryTipFIFOToRead{0};
std::atomic<unsigned char> g_bIsInitializeDeviceFiFOToRead{0};
std::atomic<unsigned char> g_bIsRefreshFiFOToRead{0};
std::atomic<unsigned char> g_bIsUserPin{1};
std::atomic<unsigned char> g_bIsMainWindowsHide{0};

namespace {

std::mutex& paramMutex() {
    static std::mutex m;
    return m;
}
RequestParams& params() {
    static RequestParams p = {};
    return p;
}
std::mutex& placementMutex() {
    static std::mutex m;
    return m;
}
Placement& placement() {
    static Placement p = {SKF_BRIDGE_SFIFO, SKF_BRIDGE_CFIFO, SKF_BRIDGE_WAIT_MS};
    return p;
}
std::atomic<int> g_tickMs{1000};

// Only strlen(kw) bytes are compared, so any block that begins with the keyword matches. For that
// reason "ChangePIN&ADMIN" is tested inside the "ChangePIN" branch.
bool startsWith(const unsigned char* buf, const char* kw) { return memcmp(buf, kw, strlen(kw)) == 0; }

// One request block read from the pipe: parameters first, then its flag.
void dispatch(const unsigned char* buf) {
    // The field offsets below follow from the keyword lengths. "SetTipParam" is 11 bytes, so its
    // name length sits at 11..14 and the name starts at 15. "PINTip" is 6 bytes: the wait time is
    // at 6..9, the PIN id at 10 and the secure-message byte at 11. "SignTip" is 7 bytes: key usage
    // at 7, wait at 8..11. "RetryTipByFIFO" is 14 bytes: the count is at 14..17.
    if (startsWith(buf, "VerifyPIN")) {
        g_bIsVerifyPINFIFOToRead = 1;
    } else if (startsWith(buf, "ChangePIN")) {
        // Only the administrator form drops g_bIsUserPin to 0. A plain "ChangePIN" leaves it as it
        // is, and SendChangePin later sets it back to 1.
        if (startsWith(buf, "ChangePIN&ADMIN")) g_bIsUserPin = 0;
        g_bIsChangePINFiFOToRead = 1;
    } else if (startsWith(buf, "SetTipParam")) {
        int32_t n = static_cast<int32_t>(GetLe32(buf + 11));
        {
            std::lock_guard<std::mutex> g(paramMutex());
            RequestParams& p = params();
            memset(p.szTipContainerName, 0, sizeof p.szTipContainerName);
            // The name must fit the 64-byte buffer with its terminator.
            p.bTipNameTooLong = n < 0 || n > static_cast<int32_t>(sizeof p.szTipContainerName) - 1;
            if (!p.bTipNameTooLong) memcpy(p.szTipContainerName, buf + 15, static_cast<size_t>(n));
        }
        // The flag is stored after the lock is released, so a GUI tick that sees it reads the new
        // parameters through CurrentParams.
        g_bIsSetTipParamFIFOToRead = 1;
    } else if (startsWith(buf, "PINTip")) {
        {
            std::lock_guard<std::mutex> g(paramMutex());
            params().g_nWaitTime = static_cast<int32_t>(GetLe32(buf + 6));
            params().g_bPINID = buf[10];
            params().g_bSecureMsg = buf[11];
        }
        g_bIsPINTipFIFOToRead = 1;
    } else if (startsWith(buf, "SignTip")) {
        {
            std::lock_guard<std::mutex> g(paramMutex());
            params().g_bKeyUsage = buf[7];
            params().g_nWaitTime = static_cast<int32_t>(GetLe32(buf + 8));
        }
        g_bIsSignTipFIFOToRead = 1;
    } else if (startsWith(buf, "Active")) {
        g_bActive = 1;
    } else if (startsWith(buf, "RetryTipByFIFO")) {
        {
            std::lock_guard<std::mutex> g(paramMutex());
            params().g_nRetryCount = static_cast<int32_t>(GetLe32(buf + 14));
        }
        g_bIsRetryTipFIFOToRead = 1;
    } else if (startsWith(buf, "InitializeDevice")) {
        g_bIsInitializeDeviceFiFOToRead = 1;
    } else if (startsWith(buf, "Refresh")) {
        g_bIsRefreshFiFOToRead = 1;
    }
}

}  // namespace

// The caller gets a copy, so a handler can hold the values while its dialogs run without keeping
// the lock.
RequestParams CurrentParams() {
    std::lock_guard<std::mutex> g(paramMutex());
    return params();
}

Placement CurrentPlacement() {
    std::lock_guard<std::mutex> g(placementMutex());
    return placement();
}

// The reader thread copies the placement once when it starts, so a new request path only reaches a
// reader started afterwards. WriteReply reads the placement on every call.
void SetManagerBridgePaths(const char* req, const char* rep, int waitMs) {
    std::lock_guard<std::mutex> g(placementMutex());
    if (req) placement().request = req;
    if (rep) placement().reply = rep;
    if (waitMs > 0) placement().waitMs = waitMs;
}

// A zero or negative value falls back to 1000 ms, so the prompt's timer never gets a non-positive
// interval.
void SetManagerTickMs(int ms) { g_tickMs = ms > 0 ? ms : 1000; }
int TickMs() { return g_tickMs.load(); }

// A failure text; one with "%s" gets the reason (errno) in it.
void LogPipeFailure(const char* szText) {
    // errno is read first, before the formatting and logging calls can change it. A text used as
    // the format must carry at most the one "%s" and no other conversion.
    const char* reason = strerror(errno);
    if (strstr(szText, "%s")) {
        char line[256];
        snprintf(line, sizeof line, szText, reason);
        LOG(LOG_LEVEL_ERROR, __FILE__, __LINE__).WriteLog("%s", line);
    } else {
        LOG(LOG_LEVEL_ERROR, __FILE__, __LINE__).WriteLog("%s", szText);
    }
}

// Returns 0 on success, 1 when the reply pipe cannot be prepared or is refused as unsafe, 2 when
// no reader opens it within waitMs, and 3 on a short write. With a null block and len 0, the pipe
// is opened and closed with nothing written.
int WriteReply(const void* block, size_t len, const char* szMkfifoErr, const char* szOpenErr) {
    Placement pl = CurrentPlacement();
    tolvafifo::Prep prep = tolvafifo::PrepareFifo(pl.reply.c_str());
    if (prep != tolvafifo::Prep::Ok) {
        // Setting errno makes a "%s" text log a permission reason instead of whatever errno last
        // held.
        if (prep == tolvafifo::Prep::Unsafe) errno = EPERM;  // not our owner-only pipe
        LogPipeFailure(szMkfifoErr);
        return 1;
    }
    // The library opens its end right after its request: a client that went
    // away is not waited for without end.
    int64_t end = tolvafifo::NowMs() + pl.waitMs;
    int fd = tolvafifo::OpenFifoWriter(pl.reply.c_str(), [end] { return tolvafifo::NowMs() < end; });
    if (fd < 0) {
        LogPipeFailure(szOpenErr);
        return 2;
    }
    int rc = 0;
    // With len 0 the write is skipped and rc stays 0.
    if (len && tolvafifo::WriteBlock(fd, block, len) != static_cast<ssize_t>(len)) rc = 3;
    close(fd);
    return rc;
}

ManagerBridge::ManagerBridge(BridgeHost* host, QObject* parent) : QObject(parent), m_host(host) {
    // PopupTick runs from this timer only after StartPopupTimer; a host with its own timer calls
    // PopupTick directly.
    connect(&m_popup, &QTimer::timeout, this, &ManagerBridge::PopupTick);
}

ManagerBridge::~ManagerBridge() {
    // The reader is joined before the device and container kept by a "SetTipParam" request are
    // released.
    Stop();
    CloseTipHandles();
}

bool ManagerBridge::Start() {
    // A second call while the reader runs returns true without starting another thread. Preparing
    // the pipe here reports a failure to the caller instead of letting the thread end unnoticed.
    if (m_reader.joinable()) return true;
    Placement pl = CurrentPlacement();
    if (tolvafifo::PrepareFifo(pl.request.c_str()) != tolvafifo::Prep::Ok) return false;
    m_stop = false;
    // The thread holds the address of m_stop, so this object must outlive it; Stop joins it for
    // that reason.
    m_reader = std::thread([this] { ReadFIFOThread(&m_stop); });
    return true;
}

void ManagerBridge::Stop() {
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
}

void ManagerBridge::StartPopupTimer(int ms) { m_popup.start(ms); }

void ManagerBridge::PopupTick() {
    // An activation is served on every tick, in addition to at most one request from the table.
    if (g_bActive) {
        g_bActive = 0;
        m_host->ActivateMainWindow();
    }
    struct Entry {
        std::atomic<unsigned char>* flag;
        uint32_t (ManagerBridge::*handler)();
    };
    const Entry order[] = {
        {&g_bIsVerifyPINFIFOToRead, &ManagerBridge::SendVerifyPin},
        {&g_bIsChangePINFiFOToRead, &ManagerBridge::SendChangePin},
        {&g_bIsSetTipParamFIFOToRead, &ManagerBridge::SendSetTipParamToFIFO},
        {&g_bIsPINTipFIFOToRead, &ManagerBridge::SendPINTipToFIFO},
        {&g_bIsSignTipFIFOToRead, &ManagerBridge::SendSignTipToFIFO},
        {&g_bIsRetryTipFIFOToRead, &ManagerBridge::ShowRetryTip},
        {&g_bIsInitializeDeviceFiFOToRead, &ManagerBridge::SendInitDeviceToFIFO},
    };
    // Each flag is cleared before its handler runs: the client's next request,
    // which may arrive as soon as the reply is written, stays pending for the
    // next tick instead of being cleared with the one just served.
    for (const Entry& e : order) {
        // exchange reads and clears in one atomic step, so a flag the reader sets between a
        // separate load and store cannot be lost.
        if (!e.flag->exchange(0)) continue;
        usleep(500);
        (this->*e.handler)();
        // Only one handler runs per tick. With the 400 ms timer, two pending requests are served
        // at least one tick apart, and a pending Refresh waits until no request in the table is
        // pending.
        return;
    }
    if (g_bIsRefreshFiFOToRead.exchange(0)) m_host->UpdateTreeList();
}

}  // namespace tolvamgr

using namespace tolvamgr;

void* ReadFIFOThread(void* arg) {
    auto* stop = static_cast<std::atomic<bool>*>(arg);
    // With a null arg, stopped() is always false, so the loop ends only when the pipe cannot be
    // opened.
    auto stopped = [stop] { return stop && stop->load(); };
    Placement pl = CurrentPlacement();
    if (tolvafifo::PrepareFifo(pl.request.c_str()) != tolvafifo::Prep::Ok) return nullptr;
    while (!stopped()) {
        // One block is read per opening, matching ActiveByFIFO, which writes one full block per
        // opening.
        int fd = tolvafifo::OpenFifo(pl.request.c_str(), O_RDONLY);
        if (fd < 0) return nullptr;
        unsigned char buf[256];
        // Zeroing makes the bytes past a short block read as 0 rather than as leftovers of the
        // previous request.
        memset(buf, 0, sizeof buf);
        ssize_t n = tolvafifo::ReadBlock(fd, buf, sizeof buf, [&] { return !stopped(); });
        close(fd);
        if (n <= 0) {
            // Nothing came (a writer left without a block): pause before the next opening.
            for (int i = 0; i < 10 && !stopped() && n == 0; ++i) usleep(100 * 1000);
            continue;
        }
        // A block whose start matches no keyword is dropped without a reply.
        dispatch(buf);
    }
    return nullptr;
}

// Returns 0, or 1, 2 or 3 like WriteReply. The block is a full 256 bytes, the size the reader
// reads, with "Active" at its start and zeros after it.
int ActiveByFIFO() {
    Placement pl = CurrentPlacement();
    if (tolvafifo::PrepareFifo(pl.request.c_str()) != tolvafifo::Prep::Ok) return 1;
    int64_t end = tolvafifo::NowMs() + pl.waitMs;
    int fd = tolvafifo::OpenFifoWriter(pl.request.c_str(), [end] { return tolvafifo::NowMs() < end; });
    if (fd < 0) return 2;
    unsigned char block[256] = {0};
    memcpy(block, "Active", 6);
    int rc = tolvafifo::WriteBlock(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block) ? 0 : 3;
    close(fd);
    return rc;
}
