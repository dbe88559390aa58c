// Owner-only named pipes and lock files in a shared directory: created 0600,
// and before every use checked to be of the right type, ours, not reachable
// by group or others, never followed through a symlink. Header-only: the
// library and the manager both use it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace tolvafifo {

// What a path under our name may be.
inline bool SafeFifoStat(const struct stat& st) {
    return S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}
inline bool SafeLockStat(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

enum class Prep { Ok, CreateFailed, Unsafe };

// Creates the pipe when missing; refuses a path that is anything else than
// our own owner-only pipe.
inline Prep PrepareFifo(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) return Prep::CreateFailed;
        if (mkfifo(path, 0600) != 0 && errno != EEXIST) return Prep::CreateFailed;
        if (lstat(path, &st) != 0) return Prep::CreateFailed;
    }
    return SafeFifoStat(st) ? Prep::Ok : Prep::Unsafe;
}

// Opens the pipe without following a symlink or blocking, and checks what was
// opened (the path may have changed since PrepareFifo). -1 with errno set.
inline int OpenFifo(const char* path, int accmode) {
    int fd = open(path, accmode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !SafeFifoStat(st)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

inline int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Opens the write end, waiting while nobody reads the pipe, until keepWaiting
// says no more. Returns the descriptor in blocking mode, or -1.
template <class KeepWaiting>
int OpenFifoWriter(const char* path, KeepWaiting keepWaiting) {
    for (;;) {
        int fd = OpenFifo(path, O_WRONLY);
        if (fd >= 0) {
            int fl = fcntl(fd, F_GETFL);
            if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO || !keepWaiting()) return -1;
        usleep(10 * 1000);
    }
}

// Writes one block; a reader that went away gives -1 instead of SIGPIPE.
inline ssize_t WriteBlock(int fd, const void* buf, size_t len) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    bool wasPending = false;
    if (sigpending(&pending) == 0) wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n;
    do {
        n = write(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// Reads one block from a non-blocking read end: waits for data or the
// writer's close while keepWaiting says so. Returns the bytes read, 0 when
// the writer closed without writing, -1 when the wait ended.
template <class KeepWaiting>
ssize_t ReadBlock(int fd, void* buf, size_t cap, KeepWaiting keepWaiting) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r > 0) {
            ssize_t n = read(fd, buf, cap);
            if (n >= 0) return n;
            if (errno != EAGAIN && errno != EINTR) return -1;
        } else if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (!keepWaiting()) return -1;
    }
}

// An exclusive flock on an owner-only lock file, for one exchange.
class ExchangeLock {
public:
    ExchangeLock() = default;
    ~ExchangeLock() { Release(); }
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;

    // false: the file is unsafe or cannot be made, or keepWaiting gave up.
    template <class KeepWaiting>
    bool Acquire(const char* path, KeepWaiting keepWaiting) {
        Release();
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        struct stat st;
        if (fstat(fd, &st) != 0 || !SafeLockStat(st)) {
            close(fd);
            return false;
        }
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_fd = fd;
                return true;
            }
            if ((errno != EWOULDBLOCK && errno != EINTR) || !keepWaiting()) {
                close(fd);
                return false;
            }
            usleep(10 * 1000);
        }
    }
    void Release() {
        if (m_fd >= 0) {
            flock(m_fd, LOCK_UN);
            close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

}  // namespace tolvafifo
