// Virtual tokens for the base-layer tests: one umockdev testbed per test
// process, tokens of each card profile opened through the real transports
// and the message service, and the APDU trace they saw.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "Testbed.h"

namespace bsptest {

vt::Testbed& Bed();

// User PIN of a delivered token, and of a formatted legacy token.
extern const char kUserPin[];
// SO PIN of a delivered token.
extern const char kSoPin[];

struct Token {
    int id = -1;
    std::string deviceStr;  // as the base layer takes it: path + "01"/"02"
};

// Plugs a bulk-only (or HID) token of the profile; id -1 on failure.
Token Plug(const std::string& profile, bool hid = false, const std::string& name = "");

// Brings a token to a state with the application and its files: legacy
// tokens are delivered without one and are formatted (user PIN = userPin).
// False with a reason when that fails.
bool Prepare(const Token& t, const char* userPin, std::string* why);

// A handle holding the token and its path only, with the link set up and the
// device information read; null on failure. Free with CloseRawDevice.
HDEVICE OpenRawDevice(const std::string& devStr);
void CloseRawDevice(HDEVICE dev);

// Formats the token `id` (user PIN `userPin`) and power-cycles its card, so
// no authentication of the formatting survives. False with a reason.
bool FormatLegacy(int id, const std::string& devStr, const char* userPin, std::string* why);

// Selects the application DF inside a transaction; the status word.
uint32_t SelectApp(HDEVICE hDevice);

// Commands sent to a token since the last ClearTrace.
std::vector<vt::TraceEntry> Trace(int id);
size_t CountCommands(int id, const std::string& prefix);

// Test scratch directory (per process).
std::string TmpDir();

// Hex of a text, for expectations on the trace.
std::string Hex(const std::string& ascii);

inline const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// A plugged and opened token of the parameter's profile; closed and
// unplugged when the test ends.
class TokenTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override;
    void TearDown() override;
    // Plugs a token of `profile` and opens it into dev_. A legacy token
    // comes without application: it is formatted first (user PIN kUserPin).
    bool Open(const std::string& profile);
    // Plugs a token and makes a handle without the base layer's open (which
    // needs the application), as the formatting tools do.
    bool OpenRaw(const std::string& profile);
    uint32_t Login() { return BSP_VerifyPIN(dev_, 1, 0, U(kUserPin), 8); }

    std::vector<vt::TraceEntry> Trace() const { return Bed().Trace(id_); }
    void ClearTrace() { Bed().ClearTrace(); }
    // Commands of the trace starting with `prefix`.
    std::vector<std::string> Commands(const std::string& prefix) const;
    vt::VirtualCard* Card() const { return Bed().Card(id_); }
    // The trace shows plain commands only without the encrypted link.
    bool Plain() const { return profile_.find("nolink") != std::string::npos; }

    Token tok_;
    int id_ = -1;
    HDEVICE dev_ = nullptr;
    bool raw_ = false;
    std::string profile_;

private:
    bool PlugToken(const std::string& profile);
    void CloseDev();
};

}  // namespace bsptest
