// A log or trace file kept open between lines. Opening the folder and the
// file for every line cost more than the rest of a card exchange; instead the
// descriptor stays open and, before a line goes out, the path is compared
// with what the descriptor holds, so a file deleted, moved or replaced (and a
// folder swapped for a symlink) is opened again through the safe open of
// tolva_logfile.h. A descriptor closed behind our back (a client closing all
// its files) is noticed too and never written through.
//
// Inside a LogScope (one exported call, one exchange) a thread compares the
// path at most once every kScopeTrustMs; in between only the descriptor is
// checked, once per call. Lines of exported calls thus go to the file that
// was at the path a moment before; lines outside scopes check every time.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "tolva_logfile.h"

namespace tolva {

struct LogScopeState {
    unsigned depth = 0;
    unsigned long serial = 0;  // of the current outermost scope; 0: none yet
};
inline thread_local LogScopeState t_logScope;

// Marks the lines of this thread as one burst (see above); nests.
class LogScope {
public:
    LogScope() {
        if (t_logScope.depth++ == 0) ++t_logScope.serial;
    }
    ~LogScope() { --t_logScope.depth; }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;
};

// What one thread last checked of one kept file.
struct LogCheckMemo {
    unsigned long serial = 0;
    unsigned long generation = 0;
    long long atMs = 0;
};

class KeptLogFile {
public:
    static constexpr long long kScopeTrustMs = 200;
    static constexpr size_t kPathMax = 256;
    static constexpr size_t kNameMax = 128;

    // Appends one whole line (a single write) to dir/name; dir has no
    // trailing slash. The folder is created with dirMode when missing. The
    // line is dropped when the folder or file is not fit for it.
    // With maxBytes set, a file that grew past it is renamed to name + ".1"
    // (replacing the one before) and the next line starts a new file.
    void Append(const char* dir, const char* name, mode_t dirMode, LogCheckMemo& memo, const char* text,
                size_t len, off_t maxBytes = 0) {
        pthread_mutex_lock(&m_lock);
        int fd = Current(dir, name, dirMode, memo);
        while (fd >= 0 && len > 0) {
            ssize_t n = write(fd, text, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            text += n;
            len -= static_cast<size_t>(n);
        }
        // O_APPEND: the offset is the end of the file, other writers' lines included.
        if (fd >= 0 && maxBytes > 0 && lseek(fd, 0, SEEK_CUR) > maxBytes) Rotate();
        pthread_mutex_unlock(&m_lock);
    }

    // Fork handlers: a child must not inherit a held lock (see RegisterForkOnce).
    void ForkPrepare() { pthread_mutex_lock(&m_lock); }
    void ForkParent() { pthread_mutex_unlock(&m_lock); }
    void ForkChild() { pthread_mutex_init(&m_lock, nullptr); }

private:
    // What the checks need of a file, through statx without the times: a
    // stat that asks for the times makes the next write stamp the file
    // with a fine-grained time (a journalled inode update), which cost more
    // than the rest of a line.
    static bool StatNoTimes(int dirfd, const char* path, int flags, struct stat* st) {
        struct statx sx;
        const unsigned mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO;
        if (statx(dirfd, path, flags, mask, &sx) != 0 || (sx.stx_mask & mask) != mask) return false;
        memset(st, 0, sizeof *st);
        st->st_mode = sx.stx_mode;
        st->st_nlink = sx.stx_nlink;
        st->st_uid = sx.stx_uid;
        st->st_ino = sx.stx_ino;
        st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        return true;
    }

    static long long NowMs() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    bool SameTarget(const char* dir, const char* name) const {
        return m_fd >= 0 && strcmp(m_dir, dir) == 0 && strcmp(m_name, name) == 0;
    }

    // The descriptor is still the file we opened (and not a number the
    // client reused after closing ours).
    bool FdStillOurs() const {
        struct stat st;
        return m_fd >= 0 && StatNoTimes(m_fd, "", AT_EMPTY_PATH, &st) && st.st_dev == m_fileDev &&
               st.st_ino == m_fileIno;
    }

    // The path still names the folder and file the descriptor holds, and
    // both still pass the checks of the safe open.
    bool StillAtPath() const {
        struct stat st, dirSt;
        char path[kPathMax + kNameMax + 2];
        if (snprintf(path, sizeof path, "%s/%s", m_dir, m_name) >= static_cast<int>(sizeof path)) return false;
        return StatNoTimes(AT_FDCWD, m_dir, AT_SYMLINK_NOFOLLOW, &dirSt) && LogFolderUsable(dirSt) &&
               dirSt.st_dev == m_dirDev && dirSt.st_ino == m_dirIno &&
               StatNoTimes(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &st) && LogFileUsable(st) &&
               st.st_dev == m_fileDev && st.st_ino == m_fileIno;
    }

    // Closes our descriptor; one that is no longer ours is only forgotten.
    void Close() {
        if (FdStillOurs()) close(m_fd);
        m_fd = -1;
    }

    // Opens dir/name as tolva_logfile.h does; -1 when not possible.
    int Reopen(const char* dir, const char* name, mode_t dirMode) {
        Close();
        if (strlen(dir) >= kPathMax || strlen(name) >= kNameMax) return -1;
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0 && errno == ENOENT) {
            if (mkdir(dir, dirMode) != 0 && errno != EEXIST) return -1;
            dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (dfd < 0) return -1;
        struct stat dirSt, st;
        int fd = -1;
        if (fstat(dfd, &dirSt) == 0) fd = OpenLogFileAt(dfd, name, &st);
        close(dfd);
        if (fd < 0) return -1;
        m_fd = fd;
        m_dirDev = dirSt.st_dev;
        m_dirIno = dirSt.st_ino;
        m_fileDev = st.st_dev;
        m_fileIno = st.st_ino;
        memcpy(m_dir, dir, strlen(dir) + 1);
        memcpy(m_name, name, strlen(name) + 1);
        ++m_generation;
        return m_fd;
    }

    // Moves the full file aside, when the path still names it (another
    // process may have moved it already), and drops our descriptor.
    void Rotate() {
        char path[kPathMax + kNameMax + 2], old[kPathMax + kNameMax + 4];
        if (snprintf(path, sizeof path, "%s/%s", m_dir, m_name) < static_cast<int>(sizeof path) &&
            snprintf(old, sizeof old, "%s/%s.1", m_dir, m_name) < static_cast<int>(sizeof old) && StillAtPath()) {
            rename(path, old);  // replaces a link at the old name, never follows it
        }
        Close();
        ++m_generation;
    }

    int Current(const char* dir, const char* name, mode_t dirMode, LogCheckMemo& memo) {
        const bool same = SameTarget(dir, name);
        const long long now = NowMs();
        const bool inScope = t_logScope.depth > 0;
        if (same && inScope && memo.generation == m_generation && now - memo.atMs < kScopeTrustMs) {
            // The path was compared a moment ago by this thread: within the
            // same call it is trusted; a new call checks that the descriptor
            // is still ours.
            if (memo.serial == t_logScope.serial) return m_fd;
            if (FdStillOurs()) {
                memo.serial = t_logScope.serial;
                return m_fd;
            }
        }
        if (same && !FdStillOurs()) m_fd = -1;
        int fd = same && m_fd >= 0 && StillAtPath() ? m_fd : Reopen(dir, name, dirMode);
        memo.serial = inScope && fd >= 0 ? t_logScope.serial : 0;
        memo.generation = m_generation;
        memo.atMs = now;
        return fd;
    }

    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
    int m_fd = -1;
    unsigned long m_generation = 0;
    dev_t m_dirDev = 0, m_fileDev = 0;
    ino_t m_dirIno = 0, m_fileIno = 0;
    char m_dir[kPathMax] = "";
    char m_name[kNameMax] = "";
};

// Registers the fork handlers of a kept file of static storage, once per
// process: a fork while another thread writes must not leave the child's
// lock held.
template <KeptLogFile* File>
void RegisterForkOnce() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_atfork([] { File->ForkPrepare(); }, [] { File->ForkParent(); }, [] { File->ForkChild(); });
    });
}

}  // namespace tolva
