// Per-token transaction lock, shared by every process that uses the token.
//
// The token's key file "/tmp/ASP_82404A3EFDB45A61AE30BA098AE07D_<node>" names
// a 48-byte System V segment holding the lock record (mutex, bLocked,
// nProcessID); the record's attached address is the transaction handle.
//
// Exclusion between processes is an flock on the key file: the kernel grants
// it to one open file description at a time and drops it when its holder
// dies, so a waiter can never be let in twice and never waits on a dead
// holder. The key file is readable by every user, so anyone can hold a
// shared flock on it: a begin waits no longer than its caller's wait time. Exclusion between threads of one process is a per-token owner
// thread with a nesting depth: the owning thread's nested begins pass.
// bLocked and nProcessID in the segment are kept up to date for observers.
#include "BSPProvider.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BSPLower.h"
#include "Log.h"

namespace {

struct tagQXMutex {
    pthread_mutex_t hMutex;
    bool bLocked;
    int nProcessID;
};
static_assert(sizeof(tagQXMutex) == 48, "the lock record fills the 48-byte segment");

const char kKeyFilePrefix[] = "/tmp/ASP_82404A3EFDB45A61AE30BA098AE07D_";

struct TokenLock {
    std::mutex m;
    std::condition_variable cv;
    bool owned = false;
    pthread_t owner{};
    unsigned depth = 0;
    pid_t pid = 0;        // process that opened fd and attached seg
    int fd = -1;          // key file, flocked while owned
    tagQXMutex* seg = nullptr;
    tagQXMutex local{};   // stands in when the segment cannot be attached
    HTOKEN heldToken = nullptr;  // whose link key the holder keeps meanwhile
};

std::mutex g_regMutex;
// Key file path -> lock. Entries live for the process: handles stay valid.
std::map<std::string, TokenLock*>& Registry() {
    static auto* reg = new std::map<std::string, TokenLock*>();
    return *reg;
}
// Transaction handle -> lock.
std::map<const void*, TokenLock*>& ByHandle() {
    static auto* reg = new std::map<const void*, TokenLock*>();
    return *reg;
}

// ftok() over the descriptor we hold instead of the path, so the key always
// belongs to the file we lock.
key_t KeyFromStat(const struct stat& st) {
    return static_cast<key_t>(((st.st_ino & 0xffff) | ((st.st_dev & 0xff) << 16)) & 0x7fffffff);
}

bool KeyFilePath(const char* szDevicePath, std::string* path) {
    const char* slash = strrchr(szDevicePath, '/');
    const char* node = slash ? slash + 1 : szDevicePath;
    if (*node == '\0' || strcmp(node, ".") == 0 || strcmp(node, "..") == 0) return false;
    *path = kKeyFilePrefix;
    path->append(node);
    return true;
}

// Opens (creating if needed) the key file without following links and
// attaches the segment. False leaves the lock unusable.
bool OpenLock(TokenLock* lk, const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    // Another user's key file in sticky /tmp refuses O_CREAT (protected_regular).
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        LOG(LOG_LEVEL_ERROR, __FILE__, __LINE__).WriteLog("%s:%d: key file %s: %s\n", __FILE__, __LINE__,
                                                         path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG(LOG_LEVEL_ERROR, __FILE__, __LINE__).WriteLog("%s:%d: key file %s is not a regular file\n",
                                                         __FILE__, __LINE__, path.c_str());
        close(fd);
        return false;
    }
    lk->fd = fd;
    lk->pid = getpid();
    lk->seg = &lk->local;
    int id = shmget(KeyFromStat(st), sizeof(tagQXMutex), IPC_CREAT | 0644);
    if (id < 0) {
        LOG(LOG_LEVEL_DEBUG, __FILE__, __LINE__).WriteLog("shmget error: %s\n", strerror(errno));
        return true;  // exclusion does not depend on the segment
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        LOG(LOG_LEVEL_DEBUG, __FILE__, __LINE__).WriteLog("shmat: %s\n", strerror(errno));
        return true;
    }
    lk->seg = static_cast<tagQXMutex*>(p);
    return true;
}

TokenLock* LockFor(const std::string& path) {
    std::lock_guard<std::mutex> g(g_regMutex);
    auto& reg = Registry();
    auto it = reg.find(path);
    if (it != reg.end() && it->second->pid == getpid()) return it->second;
    if (it != reg.end()) {
        // Inherited over fork: the descriptor shares the parent's lock, so
        // the child needs its own. Close ours without unlocking the parent's.
        TokenLock* old = it->second;
        if (old->fd >= 0) close(old->fd);
        ByHandle().erase(old->seg);
        reg.erase(it);  // the old record is left: a parent thread may be in it
    }
    auto* lk = new TokenLock();
    if (!OpenLock(lk, path)) {
        delete lk;
        return nullptr;
    }
    reg[path] = lk;
    ByHandle()[lk->seg] = lk;
    return lk;
}

void MarkHolder(tagQXMutex* rec) {
    static const tagQXMutex zero{};
    if (memcmp(rec, &zero, sizeof(zero)) == 0) {
        // A new segment: give the record a well-formed mutex once. The
        // exclusion itself is the key-file lock, which we hold here.
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&rec->hMutex, &a);
        pthread_mutexattr_destroy(&a);
    }
    rec->bLocked = true;
    rec->nProcessID = getpid();
}

// A wait time of all ones waits without limit.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Takes the key-file lock within the wait time: polls in short steps, so the
// wait ends even when the holder never lets go. 0 on success, else errno.
int LockKeyFile(int fd, uint32_t ulWaitTime) {
    if (ulWaitTime == kWaitForever) {
        int rc;
        do {
            rc = flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ulWaitTime);
    // A holder usually ends within milliseconds: start with short naps.
    std::chrono::microseconds nap(500);
    const std::chrono::microseconds maxNap(10000);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        Clock::time_point now = Clock::now();
        if (now >= deadline) return ETIMEDOUT;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(nap, left));
        nap = std::min(nap * 2, maxNap);
    }
}

}  // namespace

HTRANSACTION BSP_BeginTransaction(HDEVICE hDevice, uint32_t ulWaitTime) {
    if (hDevice == nullptr) return nullptr;
    char path260[sizeof(hDevice->szDevicePath) + 1];
    memcpy(path260, hDevice->szDevicePath, sizeof(hDevice->szDevicePath));
    path260[sizeof(hDevice->szDevicePath)] = '\0';
    if (path260[0] == '\0') return nullptr;
    std::string path;
    if (!KeyFilePath(path260, &path)) return nullptr;
    TokenLock* lk = LockFor(path);
    if (lk == nullptr) return nullptr;

    const pthread_t self = pthread_self();
    std::unique_lock<std::mutex> g(lk->m);
    if (lk->owned && pthread_equal(lk->owner, self)) {
        ++lk->depth;
        return lk->seg;
    }
    // Other threads of this process wait here, within the same wait time.
    auto start = std::chrono::steady_clock::now();
    auto free = [&] { return !lk->owned; };
    if (ulWaitTime == kWaitForever) {
        lk->cv.wait(g, free);
    } else if (!lk->cv.wait_until(g, start + std::chrono::milliseconds(ulWaitTime), free)) {
        LOG(LOG_LEVEL_ERROR, __FILE__, __LINE__).WriteLog("%s:%d: transaction not begun within %u ms\n",
                                                         __FILE__, __LINE__, static_cast<unsigned>(ulWaitTime));
        return nullptr;
    }
    lk->owned = true;
    lk->owner = self;
    lk->depth = 1;
    g.unlock();

    // Other processes: what is left of the wait time.
    uint32_t left = ulWaitTime;
    if (ulWaitTime != kWaitForever) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        left = spent.count() >= static_cast<long long>(ulWaitTime)
                   ? 0
                   : ulWaitTime - static_cast<uint32_t>(spent.count());
    }
    int err = LockKeyFile(lk->fd, left);
    if (err != 0) {
        LOG(LOG_LEVEL_ERROR, __FILE__, __LINE__).WriteLog("%s:%d: flock: %s\n", __FILE__, __LINE__,
                                                         strerror(err));
        g.lock();
        lk->owned = false;
        lk->depth = 0;
        lk->cv.notify_one();
        return nullptr;
    }
    MarkHolder(lk->seg);
    // Nobody else can set up a new link key until the end: the exchanges of
    // this transaction read the key from the record once.
    lk->heldToken = static_cast<HTOKEN>(hDevice->hToken);
    MSP_HoldSessionKey(lk->heldToken, 1);
    return lk->seg;
}

uint32_t BSP_EndTransaction(HTRANSACTION hTrans) {
    if (hTrans == nullptr) return 0;
    TokenLock* lk = nullptr;
    {
        std::lock_guard<std::mutex> g(g_regMutex);
        auto it = ByHandle().find(hTrans);
        if (it != ByHandle().end() && it->second->pid == getpid()) lk = it->second;
    }
    if (lk == nullptr) return 0;
    std::lock_guard<std::mutex> g(lk->m);
    if (!lk->owned || !pthread_equal(lk->owner, pthread_self())) {
        // Only the holder ends its transaction; anything else would let two in.
        LOG(LOG_LEVEL_WARN, __FILE__, __LINE__).WriteLog("%s:%d: end of a transaction not held by this thread\n",
                                                        __FILE__, __LINE__);
        return 0;
    }
    if (--lk->depth > 0) return 0;
    MSP_HoldSessionKey(lk->heldToken, 0);
    lk->heldToken = nullptr;
    lk->seg->bLocked = false;  // nProcessID keeps the last holder
    flock(lk->fd, LOCK_UN);
    lk->owned = false;
    lk->cv.notify_one();
    return 0;
}
