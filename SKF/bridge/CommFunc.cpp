// Library side of the pipes to the manager program. One exchange at a time
// across processes (an flock around the whole exchange); every wait on the
// manager is bounded, except while a living manager prepares its reply.
#include "bridge/CommFunc.h"

#include <cstring>
#include <mutex>
#include <string>

#include "SKFFrame.h"
#include "bridge/BridgeConfig.h"
#include "bridge/BridgePaths.h"
#include "bridge/FifoSafe.h"

namespace {

// Pipe paths, lock path and wait bound used by every exchange. They start from the build's
// definitions and change only in BridgeSetConfig, under placementMutex.
struct Placement {
    std::string request = SKF_BRIDGE_SFIFO;
    std::string reply = SKF_BRIDGE_CFIFO;
    std::string lock = SKF_BRIDGE_XLOCK;
    int waitMs = SKF_BRIDGE_WAIT_MS;
};

// Function-local statics are built on first use, so a BridgeSetConfig call from another file's
// static initialiser still finds the mutex and placement ready.
std::mutex& placementMutex() {
    static std::mutex m;
    return m;
}
Placement& placementRef() {
    static Placement p;
    return p;
}
// Returns a copy taken under the mutex, so one exchange uses one consistent set of paths and wait
// bound even if BridgeSetConfig runs during it.
Placement placement() {
    std::lock_guard<std::mutex> g(placementMutex());
    return placementRef();
}

// Keeps waiting until the bound has passed; a living manager extends it
// where `whileManagerLives` is set.
struct Deadline {
    // With ms 5000 created at time 1000, the deadline answers true until 6000. Past that, a living
    // deadline whose manager still holds its lock moves the end to now + 5000 and keeps answering
    // true.
    Deadline(int ms, bool whileManagerLives) : m_end(tolvafifo::NowMs() + ms), m_ms(ms), m_live(whileManagerLives) {}
    bool operator()() {
        int64_t now = tolvafifo::NowMs();
        if (now < m_end) return true;
        if (m_live && ManagerHoldsLock()) {
            m_end = now + m_ms;
            return true;
        }
        return false;
    }
    int64_t m_end;
    int m_ms;
    bool m_live;
};

// Owns one descriptor (-1 for none) and closes it on every return path. It cannot be copied, so
// only one object ever closes a given descriptor.
struct Fd {
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// Log texts of each failure point; null ones are not logged.
struct Texts {
    const char* mkfifoReq;
    const char* openReq;
    const char* writeReq;
    const char* mkfifoRep;
    const char* openRep;
    const char* readRep;
};

// With Once, any empty or failed read ends the exchange with 2. With RetryUntilBound, a writer
// that closed without a reply is re-read until a fixed bound passes.
enum class ReplyMode { Once, RetryUntilBound };

// Between re-reads of a reply pipe whose writer closed without a reply.
constexpr unsigned int kRereadPauseUs = 50 * 1000;

// One whole exchange. `got` receives the reply length (0 when none is read).
uint32_t Exchange(const void* request, size_t requestLen, unsigned int pauseUs, void* reply, size_t replyCap,
                  size_t* got, const Texts& t, ReplyMode mode = ReplyMode::Once) {
    *got = 0;
    Placement pl = placement();
    // Another client's exchange may wait on a dialog: wait as long as the manager lives.
    tolvafifo::ExchangeLock lock;
    // The ExchangeLock destructor releases the flock on every return below, so nothing else may
    // return early without leaving this scope. A lock file that is unsafe or cannot be made, or a
    // wait that gives up, gives 2.
    if (!lock.Acquire(pl.lock.c_str(), Deadline(pl.waitMs, true))) {
        SkfLog(1, "bridge lock unavailable: %s\n", pl.lock.c_str());
        return 2;
    }

    // Both CreateFailed and Unsafe give 1; only Unsafe gets the extra refusal log.
    tolvafifo::Prep prep = tolvafifo::PrepareFifo(pl.request.c_str());
    if (prep != tolvafifo::Prep::Ok) {
        if (prep == tolvafifo::Prep::Unsafe) SkfLog(1, "refusing pipe %s: not our owner-only FIFO\n", pl.request.c_str());
        if (t.mkfifoReq) SkfLog(4, "%s", t.mkfifoReq);
        return 1;
    }
    {
        // The writer waits at most waitMs for a reader, whether or not the manager holds its lock.
        // The block closes the write end before the reply pipe is opened.
        Fd w(tolvafifo::OpenFifoWriter(pl.request.c_str(), Deadline(pl.waitMs, false)));
        if (w.fd < 0) {
            // OpenFifo sets EPERM when the opened file fails the owner-only FIFO check. ENXIO
            // remains when no reader opened the pipe before the bound.
            if (errno == EPERM) SkfLog(1, "refusing pipe %s: not our owner-only FIFO\n", pl.request.c_str());
            else if (errno == ENXIO) SkfLog(1, "no manager reads %s\n", pl.request.c_str());
            if (t.openReq) SkfLog(4, "%s", t.openReq);
            return 2;
        }
        // A short write, or -1 (including EPIPE from a reader that went away), gives 3.
        ssize_t n = tolvafifo::WriteBlock(w.fd, request, requestLen);
        if (n != static_cast<ssize_t>(requestLen)) {
            if (t.writeReq) SkfLog(4, "%s", t.writeReq);
            return 3;
        }
    }
    // PIN requests pause 500 µs here and retry tips 1 s; the other calls pass 0.
    if (pauseUs) usleep(pauseUs);

    prep = tolvafifo::PrepareFifo(pl.reply.c_str());
    if (prep != tolvafifo::Prep::Ok) {
        if (prep == tolvafifo::Prep::Unsafe) SkfLog(1, "refusing pipe %s: not our owner-only FIFO\n", pl.reply.c_str());
        if (t.mkfifoRep) SkfLog(4, "%s", t.mkfifoRep);
        return 1;
    }
    // Opened non-blocking, so the read end opens even before the manager opens its write end.
    // ReadBlock then polls for data.
    Fd r(tolvafifo::OpenFifo(pl.reply.c_str(), O_RDONLY));
    if (r.fd < 0) {
        if (errno == EPERM) SkfLog(1, "refusing pipe %s: not our owner-only FIFO\n", pl.reply.c_str());
        if (t.openRep) SkfLog(4, "%s", t.openRep);
        return 2;
    }
    // Zeroing the whole capacity lets callers read a short reply as if zero-padded. For example,
    // StatusExchange decodes a 2-byte reply 05 00 as status 5.
    memset(reply, 0, replyCap);
    Deadline wait(pl.waitMs, true);
    // Once the writer closed without a reply, reading again is bounded
    // whether or not the manager still runs.
    Deadline again(pl.waitMs, false);
    bool closedOnce = false;
    int rereads = 0;
    for (;;) {
        // Reads use the living bound until the first empty read, then the fixed bound `again`.
        ssize_t n = closedOnce ? tolvafifo::ReadBlock(r.fd, reply, replyCap, again)
                               : tolvafifo::ReadBlock(r.fd, reply, replyCap, wait);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        // In retry mode, a first empty read starts the fixed bound. Further empty reads re-read
        // until it passes, and a failed read (-1) returns 2 at once.
        if (mode == ReplyMode::RetryUntilBound) {
            SkfLog(4, "read c error, read_size = %d\n", static_cast<int>(n));
            if (n == 0 && !closedOnce) {
                closedOnce = true;
                again = Deadline(pl.waitMs, false);
            }
            // With waitMs 5000, the first re-read follows after 200 µs and the rest every 50 ms,
            // which gives roughly a hundred re-reads before 2 is returned.
            if (n == 0 && again()) {
                // A closed pipe answers at once: past the first re-read, pace
                // them so that the wait neither spins nor floods the log.
                usleep(rereads++ == 0 ? 200 : kRereadPauseUs);
                continue;
            }
        } else if (t.readRep) {
            SkfLog(4, "%s", t.readRep);
        }
        return 2;
    }
}

// Little-endian: 0x01020304 is stored as 04 03 02 01. GetLe32 reverses it.
void PutLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
uint32_t GetLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that is
// not read again.
void Wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// A status reply: its first 32-bit word.
uint32_t StatusExchange(const unsigned char* block, size_t len, const Texts& t) {
    unsigned char reply[16];
    size_t got = 0;
    // Exchange's own results 1 to 3 are returned as they are. Otherwise the first four reply
    // bytes, zero-padded when shorter, are the status.
    uint32_t rv = Exchange(block, len, 0, reply, sizeof reply, &got, t);
    if (rv) return rv;
    return GetLe32(reply);
}

const Texts kPinTexts = {nullptr, "PINOperateByFIFO open error\n", nullptr, "PINOperateByFIFO mkfifo error\n",
                         "PINOperateByFIFO open error\n", "PINOperateByFIFO read error\n"};
const Texts kPlainTexts = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const Texts kInitTexts = {"mkfifo s error\n", "open s error\n", "write s error\n",
                          "mkfifo c error\n", "open c error\n", "read c error\n"};
// The reply-read text stays null because RetryUntilBound logs each failed read itself.
const Texts kRetryTexts = {nullptr, nullptr, nullptr, "mkfifo c error\n", "open c error\n", nullptr};

}  // namespace

// Null paths and a wait of 0 or less keep the current values. The strings are copied into
// std::string, so the caller's buffers need not outlive the call.
void BridgeSetConfig(const BridgeConfig& c) {
    std::lock_guard<std::mutex> g(placementMutex());
    Placement& p = placementRef();
    if (c.szRequestFifo) p.request = c.szRequestFifo;
    if (c.szReplyFifo) p.reply = c.szReplyFifo;
    if (c.szExchangeLock) p.lock = c.szExchangeLock;
    if (c.nWaitMs > 0) p.waitMs = c.nWaitMs;
}

// nType 1 asks for PIN entry; nType 2 asks for a PIN change, as admin only when bAdmin is exactly
// 1. Any other type, or a null pOut, returns 3 without an exchange. pOut receives `got` raw bytes,
// up to FIFO_PIN_REPLY_LEN, with no terminator added. A reply starting with "Cancel" gives 4 and
// is not copied. The local reply is wiped on every path because it may hold a PIN.
uint32_t PINOperateByFIFO(int nType, char* pOut, int bAdmin) {
    const char* keyword = nullptr;
    if (nType == 1) keyword = "VerifyPIN";
    else if (nType == 2) keyword = bAdmin == 1 ? "ChangePIN&ADMIN" : "ChangePIN";
    if (!keyword || !pOut) return 3;
    unsigned char block[32] = {0};
    memcpy(block, keyword, strlen(keyword));
    unsigned char reply[FIFO_PIN_REPLY_LEN];
    size_t got = 0;
    uint32_t rv = Exchange(block, sizeof block, 500, reply, sizeof reply, &got, kPinTexts);
    if (rv == 0) {
        if (got >= 6 && memcmp(reply, "Cancel", 6) == 0) rv = 4;
        else memcpy(pOut, reply, got);
    }
    Wipe(reply, sizeof reply);
    return rv;
}

// Block layout: "SetTipParam" in bytes 0 to 10, the name length as LE32 in bytes 11 to 14, and the
// name from byte 15. That leaves 256 - 15 = 241 name bytes; strnlen stops at 256, so longer names
// are rejected with 3.
uint32_t SignTipParamPaByFIFO(char* szContainerName) {
    SkfLog(4, "SignTipParamPaByFIFO in...\n");
    if (!szContainerName) return 3;
    unsigned char block[256] = {0};
    // The block holds at most 241 name bytes after the keyword and length.
    size_t n = strnlen(szContainerName, sizeof block);
    SkfLog(4, "SignTipParamPaByFIFO ContainerName :%.*s, len = %d\n", static_cast<int>(n > 241 ? 241 : n),
           szContainerName, static_cast<int>(n));
    if (n > sizeof block - 15) {
        SkfLog(1, "container name too long for the request\n");
        return 3;
    }
    memcpy(block, "SetTipParam", 11);
    PutLe32(block + 11, static_cast<uint32_t>(n));
    memcpy(block + 15, szContainerName, n);
    SkfLog(4, "write buff len :%d\n", static_cast<int>(sizeof block));
    uint32_t rv = StatusExchange(block, sizeof block, kPlainTexts);
    SkfLog(4, "SignTipParamPaByFIFO out\n");
    return rv;
}

// Block layout: "PINTip" in bytes 0 to 5, the wait time as LE32 in bytes 6 to 9, the PIN id in
// byte 10 and the secure-message flag in byte 11.
uint32_t VerifyPINTipByFIFO(unsigned int nWaitTime, unsigned char bPINID, unsigned char bSecureMsg) {
    unsigned char block[256] = {0};
    memcpy(block, "PINTip", 6);
    PutLe32(block + 6, nWaitTime);
    block[10] = bPINID;
    block[11] = bSecureMsg;
    return StatusExchange(block, sizeof block, kPlainTexts);
}

// Block layout: "SignTip" in bytes 0 to 6, the key usage in byte 7 and the wait time as LE32 in
// bytes 8 to 11. Exchange zeroes FIFO_SIGN_REPLY_LEN bytes of pOut before reading, so pOut must
// hold that many. The reply length is not passed back.
uint32_t SignTipByFIFO(unsigned char bKeyUsage, unsigned int nWaitTime, char* pOut) {
    if (!pOut) return 3;
    unsigned char block[256] = {0};
    memcpy(block, "SignTip", 7);
    block[7] = bKeyUsage;
    PutLe32(block + 8, nWaitTime);
    size_t got = 0;
    return Exchange(block, sizeof block, 0, pOut, FIFO_SIGN_REPLY_LEN, &got, kPlainTexts);
}

// Exchange zeroes FIFO_INIT_REPLY_LEN bytes of pOut, which must hold that many. The caller decodes
// the status from it.
uint32_t InitializeDeviceByFIFO(char* pOut) {
    SkfLog(4, "InitializeDeviceByFIFO in...\n");
    if (!pOut) return 3;
    unsigned char block[128] = {0};
    memcpy(block, "InitializeDevice", 16);
    size_t got = 0;
    uint32_t rv = Exchange(block, sizeof block, 0, pOut, FIFO_INIT_REPLY_LEN, &got, kInitTexts);
    SkfLog(4, "InitializeDeviceByFIFO out...\n");
    return rv;
}

// Block layout: "RetryTipByFIFO" in bytes 0 to 13 and the code as LE32 from byte 14. An "OK" reply
// is only logged: any reply of at least one byte returns 0.
uint32_t RetryTipByFIFO(int nCode) {
    unsigned char block[256] = {0};
    memcpy(block, "RetryTipByFIFO", 14);
    PutLe32(block + 14, static_cast<uint32_t>(nCode));
    unsigned char reply[16];
    size_t got = 0;
    uint32_t rv = Exchange(block, sizeof block, 1000000, reply, sizeof reply, &got, kRetryTexts,
                           ReplyMode::RetryUntilBound);
    if (rv == 0 && got >= 2 && memcmp(reply, "OK", 2) == 0) SkfLog(4, "read c ok!\n");
    SkfLog(4, "RetryTipByFIFO out...\n");
    return rv;
}
