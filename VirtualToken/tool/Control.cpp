/*
 * Runs the testbed's control channel over a Unix stream socket and provides its client. Start
 * binds the socket, making a private 0700 directory when no path is given, then runs Serve on a
 * thread that polls the listening socket and the read end of a wake pipe. Stop writes a byte into
 * that pipe, joins the thread, closes the descriptors and removes the socket and directory.
 * Connections are served one at a time: one line is read, Execute answers it, and the answer line
 * is written back.
 */
#include "Control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace vtool {

namespace {

// The struct is zeroed so sun_path is NUL-filled; an empty path, or one that does not fit sun_path
// together with its terminator, is refused.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Splitting on runs of whitespace gives no empty words, so an all-blank line yields an empty
// vector.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Reads one line (up to 1 KiB) from a connected socket.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    // One byte per read, so nothing past the newline is consumed; it stops at newline, end of
    // stream, error or receive timeout, and returns the text without the newline.
    while (line.size() < 1024) {
        ssize_t n = read(fd, &c, 1);
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace

// Stop joins the serving thread; destroying a still-joinable std::thread would call
// std::terminate.
ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path, std::string* error) {
    std::string p = path;
    if (p.empty()) {
        const char* tmp = getenv("TMPDIR");
        // With TMPDIR unset or empty the template is /tmp/tolva-vtoken.XXXXXX, whose six Xs
        // mkdtemp replaces.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolva-vtoken.XXXXXX";
        // mkdtemp rewrites its argument in place, so the template goes into a writable
        // NUL-terminated buffer.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {  // mode 0700
            *error = std::string("mkdtemp: ") + strerror(errno);
            return false;
        }
        privateDir_ = buf.data();
        p = privateDir_ + "/control";
    }
    sockaddr_un addr;
    if (!FillAddress(p, &addr)) {
        *error = "control socket path too long: " + p;
        return false;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // Created 0600 from the start: no window with a wider mode. An existing
    // file is never replaced.
    mode_t old = umask(0177);
    int rc = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    umask(old);
    if (rc != 0) {
        *error = p + ": " + strerror(err);
        return false;
    }
    // Set only after bind succeeded, so Stop unlinks only a socket this server created.
    path_ = p;
    if (listen(fd_, 8) != 0) {
        *error = std::string("listen: ") + strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

// The join comes before closing fd_, so Serve never polls a closed descriptor; every field is
// reset, so a later call such as the destructor's finds nothing left to do.
void ControlServer::Stop() {
    if (thread_.joinable()) {
        char c = 'q';
        ssize_t n = write(wake_[1], &c, 1);
        (void)n;
        thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    for (int& w : wake_) {
        if (w >= 0) close(w);
        w = -1;
    }
    if (!path_.empty()) unlink(path_.c_str());
    if (!privateDir_.empty()) rmdir(privateDir_.c_str());
    path_.clear();
    privateDir_.clear();
}

void ControlServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so a pending connection cannot delay shutdown.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Only the user who runs the testbed may drive it.
        ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            WriteAll(c, "error permission denied\n");
            close(c);
            continue;
        }
        // Without this a client that connects but never sends a line would hold the only serving
        // thread.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer = Execute(ReadLine(c));
        WriteAll(c, answer + "\n");
        close(c);
    }
}

std::string ControlServer::Execute(const std::string& line) {
    std::vector<std::string> w = Words(line);
    if (w.empty()) return "error empty command";
    const std::string& cmd = w[0];
    if (cmd == "list") {
        std::string out = "ok";
        for (int id : tb_.Tokens())
            out += " " + tb_.Name(id) + (tb_.IsPlugged(id) ? "=" + tb_.NodePath(id) : "=unplugged");
        return out;
    }
    // The token: named, or the only one.
    int id = -1;
    size_t argi = 1;
    // A first argument naming a token is consumed; otherwise the sole token is used and every word
    // after the command stays an argument, e.g. "policy confirm 500" gives args confirm, 500.
    // Resolution precedes the command check, so an unknown command on a testbed with several
    // tokens and no name gets the naming error.
    if (w.size() > 1 && tb_.FindByName(w[1]) >= 0) {
        id = tb_.FindByName(w[1]);
        argi = 2;
    } else if (tb_.Tokens().size() == 1) {
        id = tb_.Tokens()[0];
    } else {
        return "error name the token (see list)";
    }
    std::vector<std::string> args(w.begin() + static_cast<long>(argi), w.end());
    if (cmd == "plug") return tb_.Plug(id) ? "ok " + tb_.NodePath(id) : "error not plugged: " + tb_.Error();
    if (cmd == "unplug") return tb_.Unplug(id) ? "ok" : "error not plugged in";
    if (cmd == "press") {
        tb_.Press(id);
        return "ok";
    }
    if (cmd == "cancel") {
        tb_.Cancel(id);
        return "ok";
    }
    if (cmd == "policy") {
        vt::KeyPolicy policy;
        int ms = 0;
        std::string err = ParseKeyPolicy(args, &policy, &ms);
        if (!err.empty()) return "error " + err;
        tb_.SetKeyPolicy(id, policy, ms);
        return "ok";
    }
    return "error unknown command " + cmd;
}

// The delay is reset to 0 first, so every policy but confirm reports 0; the policy is written only
// on success.
std::string ParseKeyPolicy(const std::vector<std::string>& args, vt::KeyPolicy* policy, int* delayMs) {
    if (args.empty()) return "policy needs manual|confirm MS|cancel|never";
    const std::string& p = args[0];
    *delayMs = 0;
    if (p == "manual") {
        *policy = vt::KeyPolicy::Manual;
    } else if (p == "confirm") {
        char* end = nullptr;
        // A missing delay means 0; a given one must be a whole decimal word in 0..3600000 ms:
        // "500" gives 500, while "5s" stops strtol at 's' and is refused.
        long ms = args.size() > 1 ? strtol(args[1].c_str(), &end, 10) : 0;
        if (args.size() > 1 && (*end != '\0' || ms < 0 || ms > 3600000)) return "bad delay";
        *policy = vt::KeyPolicy::ConfirmAfter;
        *delayMs = static_cast<int>(ms);
    } else if (p == "cancel") {
        *policy = vt::KeyPolicy::Cancel;
    } else if (p == "never") {
        *policy = vt::KeyPolicy::NeverAnswer;
    } else {
        return "unknown policy " + p;
    }
    return "";
}

// Returns 2 when the path is unusable or connecting fails, 1 for an error answer or none, 0 for
// ok.
int RunControlClient(const std::string& path, const std::string& line) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) {
        fprintf(stderr, "tolva-vtoken: bad socket path %s\n", path.c_str());
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "tolva-vtoken: %s: %s\n", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 2;
    }
    WriteAll(fd, line + "\n");
    std::string answer = ReadLine(fd);
    close(fd);
    if (answer.compare(0, 2, "ok") == 0) {
        // Only the text after "ok " is printed: "ok /dev/x" prints /dev/x, a bare "ok" prints
        // nothing.
        if (answer.size() > 3) printf("%s\n", answer.c_str() + 3);
        return 0;
    }
    fprintf(stderr, "tolva-vtoken: %s\n", answer.empty() ? "no answer" : answer.c_str());
    return 1;
}

}  // namespace vtool
