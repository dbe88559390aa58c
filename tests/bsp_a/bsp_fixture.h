// One umockdev testbed per test process with virtual tokens of each card
// profile, opened through the real transports and the message service.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "BSPProvider.h"
#include "Testbed.h"

namespace bspa {

vt::Testbed& Bed();

struct Token {
    int id = -1;
    std::string deviceStr;   // as the base layer takes it: path + "01"/"02"
};

// Plugs a bulk-only (or HID) token of the profile; id -1 on failure.
Token Plug(const std::string& profile, bool hid = false, const std::string& name = "");

// Brings a token to a state with the application and its files: legacy
// tokens are delivered without one and are formatted (user PIN = userPin).
// False with a reason when that fails.
bool Prepare(const Token& t, const char* userPin, std::string* why);

// Selects the application DF inside a transaction; the status word.
uint32_t SelectApp(HDEVICE hDevice);

// Commands sent to a token since the last ClearTrace.
std::vector<vt::TraceEntry> Trace(int id);
size_t CountCommands(int id, const std::string& prefix);

// Test scratch directory (per process).
std::string TmpDir();

}  // namespace bspa
