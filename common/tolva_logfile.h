// The checks every log and trace file of the library passes before a line
// goes into it. The files sit in folders other users can reach (/tmp, a
// client's working folder): a planted FIFO must not hang us, and a folder or
// file another user prepared must not receive our lines.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolva {

// A real folder owned by us or by root; when other users may write into it,
// it must be ours or sticky, so nobody else can swap the file in it.
inline bool LogFolderUsable(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX) && st.st_uid != geteuid()) return false;
    return true;
}

// A regular file of ours with no other name (no hard link into another
// user's reach).
inline bool LogFileUsable(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Opens `name` in the folder `dfd` for appending, creating it private to
// us; never follows a symlink and never blocks on a FIFO. -1 when the
// folder or the file fails the checks above (the caller then goes on
// without the file). *pSt, when given, describes the opened file.
inline int OpenLogFileAt(int dfd, const char* name, struct stat* pSt = nullptr) {
    struct stat dst;
    if (dfd < 0 || fstat(dfd, &dst) != 0 || !LogFolderUsable(dst)) return -1;
    int fd = openat(dfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !LogFileUsable(st)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (pSt) *pSt = st;
    return fd;
}

}  // namespace tolva
