// A scripted manager for the bridge tests: it speaks the manager's side of
// the two pipes (read one request block, then write the reply the script
// gives, or close without one), on a thread of the test. Every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bridgetest {

// A private scratch directory (under the build tree's test area).
inline std::string ScratchDir(const std::string& tag) {
    const char* base = getenv("TOLVA_TEST_TMP");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/bridge-" + tag + "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0700);
    return dir;
}

inline uint32_t Le32(const std::string& s, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(off + i < s.size() ? s[off + i] : 0);
    return v;
}
inline void PutLe32(std::string& s, size_t off, uint32_t v) {
    if (s.size() < off + 4) s.resize(off + 4, '\0');
    for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}
// A zero-filled block of `size` bytes starting with `head`.
inline std::string Block(size_t size, const std::string& head) {
    std::string b(size, '\0');
    memcpy(&b[0], head.data(), std::min(head.size(), size));
    return b;
}

// Opens the pipe for one end, waiting at most `ms` for the other end.
inline int OpenWithin(const std::string& path, int accmode, int ms, const std::atomic<bool>* stop = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int fd = open(path.c_str(), accmode | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            if (accmode == O_WRONLY) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (std::chrono::steady_clock::now() >= end || (stop && stop->load())) return -1;
        usleep(5000);
    }
}

class ScriptedManager {
public:
    // nullopt: the manager closes the reply pipe without a reply.
    using Script = std::function<std::optional<std::string>(const std::string& request)>;

    // readDelayMs: a slow reader, so that writers arriving together meet in the pipe.
    ScriptedManager(std::string sfifo, std::string cfifo, Script script, int readDelayMs = 0)
        : m_s(std::move(sfifo)), m_c(std::move(cfifo)), m_script(std::move(script)), m_delay(readDelayMs) {
        mkfifo(m_s.c_str(), 0600);
        mkfifo(m_c.c_str(), 0600);
        m_thread = std::thread([this] { Run(); });
    }
    ~ScriptedManager() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_requests;
    }

private:
    void Run() {
        while (!m_stop) {
            int fd = open(m_s.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            std::string req;
            while (!m_stop) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    if (m_delay) usleep(m_delay * 1000);
                    char buf[256] = {0};
                    ssize_t n = read(fd, buf, sizeof buf);
                    if (n > 0) req.assign(buf, static_cast<size_t>(n));
                    if (n != -1) break;
                }
            }
            close(fd);
            if (req.empty()) continue;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_requests.push_back(req);
            }
            std::optional<std::string> reply = m_script(req);
            int w = OpenWithin(m_c, O_WRONLY, 3000, &m_stop);
            if (w < 0) continue;
            if (reply && !reply->empty()) {
                ssize_t n = write(w, reply->data(), reply->size());
                (void)n;
            }
            close(w);
        }
    }

    std::string m_s, m_c;
    Script m_script;
    int m_delay;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace bridgetest
