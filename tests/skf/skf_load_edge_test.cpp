// Loading the library while a FIFO sits where the manager's lock file goes:
// the load must not wait for a reader.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Loads the library in a child; the child's exit status, or -1 when it did
// not finish within the bound (it is then killed).
int LoadInChild(std::chrono::seconds bound) {
    pid_t pid = fork();
    if (pid == 0) {
        void* h = dlopen(SKF_TEST_LIB, RTLD_NOW | RTLD_LOCAL);
        _exit(h ? 0 : 1);
    }
    if (pid < 0) return -2;
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LibraryLoad, FifoAtTheManagerLockFileDoesNotHangTheLoad) {
    std::filesystem::create_directories(SKF_MANAGER_DIR);
    std::string lock = std::string(SKF_MANAGER_DIR) + "/qxtolvalockfile";
    unlink(lock.c_str());
    ASSERT_EQ(0, mkfifo(lock.c_str(), 0666));
    int rc = LoadInChild(std::chrono::seconds(20));
    unlink(lock.c_str());
    EXPECT_NE(-1, rc) << "the load hung on the FIFO";
    EXPECT_EQ(0, rc);
}

}  // namespace
