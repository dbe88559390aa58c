// A lock file held as a running manager holds it: from a child process,
// because record locks never conflict inside one process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tolva_test {

class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            const char ok = fd >= 0 && lockf(fd, F_LOCK, 0) == 0 ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
            for (;;) pause();
        }
        char ok = 0;
        held_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        close(ready[1]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            // SIGKILL: the child may sit in a preloaded call that holds signals back.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool Held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace tolva_test
