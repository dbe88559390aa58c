// Bringing a token to a usable state without the base layer's open, shared
// by the base-layer test binaries: a blank legacy token has no application,
// so it is formatted through a raw handle, as the formatting tools do.
#pragma once

#include <string>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "Testbed.h"

namespace bsptest {

// A handle holding the token and its path only, with the link set up and the
// device information read; null on failure. Free with CloseRawDevice.
HDEVICE OpenRawDevice(const std::string& devStr);
void CloseRawDevice(HDEVICE dev);

// Formats the token `id` of `bed` (user PIN `userPin`) and power-cycles its
// card, so no authentication of the formatting survives. False with a reason.
bool FormatLegacy(vt::Testbed& bed, int id, const std::string& devStr, const char* userPin, std::string* why);

}  // namespace bsptest
