/*
 * Opens a token through the message service into a bare handle and formats it, for tokens without
 * the application that the base layer's open needs. OpenRawDevice fills only the token, path, link
 * status and device information. FormatLegacy opens, formats, closes and then power-cycles the
 * virtual card.
 */
#include "bsp_legacy_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device.h"

namespace bsptest {

HDEVICE OpenRawDevice(const std::string& devStr) {
    // The device string is a path plus a two-character suffix, so anything shorter is refused.
    if (devStr.size() < 3) return nullptr;
    std::string s = devStr;
    HTOKEN tok = MSP_OpenDevice(&s[0]);
    if (!tok) return nullptr;
    HDEVICE dev = static_cast<HDEVICE>(calloc(1, sizeof(tagDEVICE)));
    if (!dev) {
        MSP_CloseDevice(tok);
        return nullptr;
    }
    dev->hToken = tok;
    snprintf(dev->szDevicePath, sizeof(dev->szDevicePath), "%s", devStr.substr(0, devStr.size() - 2).c_str());
    CBSPTransaction tx(dev);
    if (!tx.ok()) {
        CloseRawDevice(dev);
        return nullptr;
    }
    dev->ulEnTransStatus = MSP_CreateSessionKey(tok);
    GetDeviceInfo(dev);
    return dev;
}

void CloseRawDevice(HDEVICE dev) {
    if (!dev) return;
    MSP_CloseDevice(static_cast<HTOKEN>(dev->hToken));
    free(dev);
}

bool FormatLegacy(vt::Testbed& bed, int id, const std::string& devStr, const char* userPin, std::string* why) {
    HDEVICE dev = OpenRawDevice(devStr);
    if (!dev) {
        *why = "token cannot be opened";
        return false;
    }
    // A writable, NUL-terminated copy of the PIN; the length passed excludes the NUL.
    std::vector<char> pin(userPin, userPin + strlen(userPin) + 1);
    const bool ok = FormatDevice(dev, pin.data(), static_cast<int>(strlen(userPin)), dev->ulCOSVersion, nullptr);
    CloseRawDevice(dev);
    if (!ok) {
        *why = "formatting the token failed";
        return false;
    }
    // As after replugging: the authentication of the formatting is gone.
    vt::VirtualCard* card = bed.Card(id);
    if (card) card->PowerCycle();
    return true;
}

}  // namespace bsptest
