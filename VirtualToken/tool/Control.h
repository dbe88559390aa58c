// The control channel of a running testbed: one text line per connection,
// one answer line ("ok ..." or "error ...") back.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Testbed.h"

namespace vtool {

class ControlServer {
public:
    explicit ControlServer(vt::Testbed& tb) : tb_(tb) {}
    ~ControlServer();

    // Listens on `path` (mode 0600). An empty path makes a private directory
    // (0700) under $TMPDIR with the socket "control" in it.
    bool Start(const std::string& path, std::string* error);
    void Stop();
    const std::string& Path() const { return path_; }

    // Executes one command line; also used by tests of the tool.
    std::string Execute(const std::string& line);

private:
    void Serve();

    vt::Testbed& tb_;
    std::string path_, privateDir_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Parses "manual", "confirm [MS]", "cancel" or "never" (words in `args`);
// returns an error text, empty on success.
std::string ParseKeyPolicy(const std::vector<std::string>& args, vt::KeyPolicy* policy, int* delayMs);

// Client side: sends one command and prints the answer; returns the exit code.
int RunControlClient(const std::string& path, const std::string& line);

}  // namespace vtool
