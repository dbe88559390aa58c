// PIN entry: standard input, environment or the terminal without echo.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "Tool.h"

namespace tool {

void WipeMemory(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

PinBuffer::PinBuffer() { WipeMemory(buf_, sizeof buf_); }
PinBuffer::~PinBuffer() { Clear(); }

bool PinBuffer::Append(char c) {
    if (len_ >= kCapacity) return false;
    buf_[len_++] = c;
    buf_[len_] = '\0';
    return true;
}

void PinBuffer::PopBack() {
    if (len_ > 0) buf_[--len_] = '\0';
}

void PinBuffer::Clear() {
    WipeMemory(buf_, sizeof buf_);
    len_ = 0;
}

bool PinBuffer::Equals(const PinBuffer& o) const {
    if (len_ != o.len_) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < len_; ++i) diff |= static_cast<unsigned char>(buf_[i] ^ o.buf_[i]);
    return diff == 0;
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

namespace {

// The terminal's settings while echo is off, for the signal handler.
struct termios g_saved;
volatile sig_atomic_t g_echoOff = 0;

void RestoreAndRaise(int sig) {
    if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Turns echo off for its lifetime and puts it back on every path, also when
// the user interrupts the prompt.
class EchoOff {
public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
        struct termios t = g_saved;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        t.c_lflag |= ICANON;
        struct sigaction sa = {};
        sa.sa_handler = RestoreAndRaise;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &oldInt_);
        sigaction(SIGTERM, &sa, &oldTerm_);
        sigaction(SIGQUIT, &sa, &oldQuit_);
        sigaction(SIGTSTP, &sa, &oldTstp_);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0) g_echoOff = 1;
        active_ = true;
    }
    ~EchoOff() {
        if (!active_) return;
        if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        g_echoOff = 0;
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        sigaction(SIGQUIT, &oldQuit_, nullptr);
        sigaction(SIGTSTP, &oldTstp_, nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
    struct sigaction oldInt_ = {}, oldTerm_ = {}, oldQuit_ = {}, oldTstp_ = {};
};

// One line from fd 0, read byte by byte so that nothing of a following line
// (the new PIN) is consumed and no stdio buffer keeps a copy.
// 1: a line; 0: end of input before any byte; -1: error or too long.
int ReadLine(PinBuffer* out) {
    out->Clear();
    bool any = false;
    for (;;) {
        char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return any ? 1 : 0;
        any = true;
        if (c == '\n') break;
        if (!out->Append(c)) {
            // Swallow the rest of the line so that it is not taken as the next PIN.
            while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
            }
            WipeMemory(&c, 1);
            out->Clear();
            return -1;
        }
    }
    // A line typed on another system may end in CR LF.
    if (out->size() > 0 && out->c_str()[out->size() - 1] == '\r') out->PopBack();
    return 1;
}

int Prompt(const char* prompt, PinBuffer* pin, std::string* err) {
    fprintf(stderr, "%s", prompt);
    fflush(stderr);
    int rc;
    {
        EchoOff off;
        rc = ReadLine(pin);
    }
    fprintf(stderr, "\n");
    if (rc <= 0) {
        *err = rc == 0 ? "no PIN entered" : "the PIN is too long (at most 128 characters)";
        return kExitUsage;
    }
    return kExitOk;
}

}  // namespace

int ReadPin(const PinSource& src, const char* prompt, PinBuffer* pin, std::string* err) {
    pin->Clear();
    if (!src.envVar.empty()) {
        const char* v = getenv(src.envVar.c_str());
        if (!v) {
            *err = "environment variable " + src.envVar + " is not set";
            return kExitUsage;
        }
        for (const char* p = v; *p; ++p)
            if (!pin->Append(*p)) {
                pin->Clear();
                *err = "the PIN in " + src.envVar + " is too long (at most 128 characters)";
                return kExitUsage;
            }
    } else if (src.fromStdin) {
        int rc = ReadLine(pin);
        if (rc <= 0) {
            *err = rc == 0 ? "no PIN on standard input" : "the PIN on standard input is too long or unreadable";
            return kExitUsage;
        }
    } else {
        if (!StdinIsTerminal()) {
            *err = "standard input is not a terminal: give the PIN with --pin-stdin or --pin-env VAR";
            return kExitUsage;
        }
        int rc = Prompt(prompt, pin, err);
        if (rc != kExitOk) return rc;
    }
    if (pin->empty()) {
        *err = "the PIN is empty";
        return kExitUsage;
    }
    return kExitOk;
}

int ReadNewPin(const PinSource& src, const char* prompt, PinBuffer* pin, std::string* err) {
    int rc = ReadPin(src, prompt, pin, err);
    if (rc != kExitOk || !src.envVar.empty() || src.fromStdin) return rc;
    PinBuffer again;
    rc = ReadPin(src, "Repeat the new PIN: ", &again, err);
    if (rc != kExitOk) {
        pin->Clear();
        return rc;
    }
    if (!pin->Equals(again)) {
        pin->Clear();
        *err = "the two new PINs differ";
        return kExitUsage;
    }
    return kExitOk;
}

bool ReadTerminalLine(const char* prompt, std::string* line) {
    fprintf(stderr, "%s", prompt);
    fflush(stderr);
    line->clear();
    for (;;) {
        char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        if (line->size() < 256) line->push_back(c);
    }
}

}  // namespace tool
