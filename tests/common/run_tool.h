// Runs a helper program (the owner's tool) from a test.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolva_test {

// Runs a program with `input` on standard input; its exit status.
inline int RunTool(const std::string& path, const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> store = {path};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);  // its progress text; errors stay on stderr
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    ssize_t w = write(in[1], input.data(), input.size());
    close(in[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || w != static_cast<ssize_t>(input.size())) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tolva_test
