// tolva-tool: shared pieces of the subcommands (exit codes, parsed command
// line, PIN buffers and sources, token selection and opening).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "BSPLower.h"  // before BSPProvider.h: the link-state names
#include "BSPProvider.h"

namespace tool {

// Exit codes of the program.
enum Exit {
    kExitOk = 0,
    kExitUsage = 1,    // bad command line, or a refusal the user can fix there
    kExitNoToken = 2,  // no token, or several and none chosen
    kExitPin = 3,      // wrong or locked PIN
    kExitToken = 4,    // the token (or the layers below) reported an error
};

// The command line after the subcommand name.
struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::string token;      // -t / --token
    bool help = false;
    bool yes = false;       // format without asking
    bool so = false;        // the SO PIN in place of the user PIN
    bool force = false;     // gen-key: replace an existing key pair
    bool exchange = false;  // gen-key: the exchange set in place of the signing set
    bool keepGoing = false; // apdu: send all commands whatever the status words
    bool hasLabel = false;
    std::string label;
    bool pinStdin = false;
    std::string pinEnv;     // the (current) PIN from this environment variable
    std::string newPinEnv;  // the new PIN from this environment variable
    uint32_t keyLen = 0;    // gen-key: 15 (SM2), 1024 or 2048
};

// ---- secrets ----

// Fixed buffer for one PIN; wiped when it goes out of scope. Never copied.
class PinBuffer {
public:
    static const size_t kCapacity = 128;  // the longest PIN the token takes
    PinBuffer();
    ~PinBuffer();
    PinBuffer(const PinBuffer&) = delete;
    PinBuffer& operator=(const PinBuffer&) = delete;

    bool Append(char c);  // false when full
    void Clear();
    void PopBack();
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(buf_); }
    char* c_str() { return buf_; }
    bool Equals(const PinBuffer& o) const;

private:
    char buf_[kCapacity + 1];
    size_t len_ = 0;
};

void WipeMemory(void* p, size_t n);

// Where a PIN comes from: the next line of standard input, an environment
// variable, or (neither) a prompt without echo on the terminal.
struct PinSource {
    bool fromStdin = false;
    std::string envVar;
};

// Fills `pin`. Returns kExitOk, or kExitUsage with a message in *err (no
// source and no terminal, empty or too long PIN, unset variable).
int ReadPin(const PinSource& src, const char* prompt, PinBuffer* pin, std::string* err);
// A new PIN: prompted twice when typed on the terminal.
int ReadNewPin(const PinSource& src, const char* prompt, PinBuffer* pin, std::string* err);
// Whether standard input is a terminal we may prompt on.
bool StdinIsTerminal();
// Reads one line from the terminal (echo on) for confirmations.
bool ReadTerminalLine(const char* prompt, std::string* line);

// ---- tokens ----

// Device strings as the message service lists them (path + "01" / "02").
std::vector<std::string> ListTokens();
// Chooses the token: a 1-based index into ListTokens(), a device string with
// or without its type suffix, or (empty) the only one. kExitOk or
// kExitNoToken with a message printed.
int ChooseToken(const std::string& want, std::string* devStr);

// An opened token. Tokens without their application (blank legacy tokens)
// open "raw" when the command allows it: no label, but APDUs and formatting.
class Device {
public:
    Device() = default;
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Chooses and opens; prints the reason and returns the exit code on failure.
    int Open(const std::string& want, bool allowRaw);
    HDEVICE get() const { return dev_; }
    bool raw() const { return raw_; }
    const std::string& deviceString() const { return devStr_; }
    // Status word of the application's selection when the open was raw.
    uint32_t rawReason() const { return rawReason_; }
    void Close();

private:
    HDEVICE dev_ = nullptr;
    bool raw_ = false;
    uint32_t rawReason_ = 0;
    std::string devStr_;
};

// "bulk-only" / "HID" from the device string's suffix.
const char* TransportName(const std::string& devStr);
const char* LinkStateName(unsigned long state);
// "COS 4 family" / "legacy (below COS 4)".
std::string CosFamily(uint32_t cosVersion);

// ---- results ----

// Short meaning of a status word or base-layer code.
std::string Meaning(uint32_t code);
// True for the one answer to opening a token that means it has no
// application (its application folder is not found): only then is
// formatting the remedy. A token pulled out or failing gives other codes.
bool NoApplication(uint32_t openResult);
// Prints "tolva-tool: WHAT: token error 0x....: meaning" and returns kExitToken.
int TokenError(const char* what, uint32_t code);
// PIN results: 0x63Cx and 0x6983 print the tries left and give kExitPin,
// anything else goes to TokenError.
int PinError(const char* what, uint32_t code);

void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- subcommands ----
int CmdList(const Args& a);
int CmdInfo(const Args& a);
int CmdFormat(const Args& a);
int CmdVerifyPin(const Args& a);
int CmdChangePin(const Args& a);
int CmdContainers(const Args& a);
int CmdApps(const Args& a);
int CmdFiles(const Args& a);
int CmdGenKey(const Args& a);
int CmdApdu(const Args& a);

}  // namespace tool
