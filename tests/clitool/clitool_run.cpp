/*
 * Starts tolva-tool as a child with pipes for its standard input, output and error, writes the
 * input and closes stdin, then polls both output pipes until each reaches end of file or the
 * deadline passes. A child that still holds a pipe open at the deadline is killed, and its wait
 * status becomes the result code. Bed gives every caller the same testbed, so the tokens a test
 * plugs are the ones each tool run sees.
 */
#include "clitool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace clitool {

vt::Testbed& Bed() {
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

Result Tool(const std::vector<std::string>& args, const std::string& input,
            const std::vector<std::string>& env) {
    Result r;
    int in[2], out[2], err[2];
    // If any pipe cannot be made, the Result keeps code -1 and empty output.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    // Everything the child needs is built before fork: only exec-safe calls after.
    std::vector<std::string> argStore = {TOLVA_TOOL_PATH};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStore) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envStore(env);
    // The extra entries come before the inherited ones, so a first-match lookup such as getenv
    // finds a given NAME before the parent's own entry of that name.
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(&s[0]);
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on descriptors 0, 1 and 2, so only these copies survive execve
        // and every original pipe end closes at exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails, giving exit code 127.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) {
        ssize_t w = write(in[1], input.data(), input.size());
        (void)w;
    }
    close(in[1]);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    time_t deadline = time(nullptr) + 120;  // a hung tool fails the test, not the run
    while (open > 0 && time(nullptr) < deadline) {
        // The one-second timeout lets the deadline be checked even while the child writes nothing.
        if (poll(fds, 2, 1000) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (open > 0) kill(pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal maps to 128 plus the signal number, for example 137 after the SIGKILL
    // above.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace clitool
