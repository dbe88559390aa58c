// Legacy tokens come blank: they are formatted through a raw handle before
// SKF can connect, as the owner's formatting tool does. Kept apart from the
// tests because the base layer's handle names clash with the SKF ones.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "MSPProvider.h"
#include "Testbed.h"
#include "device.h"

namespace enginetest {

bool FormatLegacy(vt::Testbed& bed, int id, const std::string& devStr, const char* userPin, std::string* why) {
    std::string s = devStr;
    HTOKEN tok = s.size() > 2 ? MSP_OpenDevice(&s[0]) : nullptr;
    if (!tok) {
        *why = "token cannot be opened";
        return false;
    }
    auto* dev = static_cast<HDEVICE>(calloc(1, sizeof(tagDEVICE)));
    bool ok = false;
    if (dev) {
        dev->hToken = tok;
        snprintf(dev->szDevicePath, sizeof dev->szDevicePath, "%s", devStr.substr(0, devStr.size() - 2).c_str());
        {
            CBSPTransaction tx(dev);
            if (tx.ok()) {
                dev->ulEnTransStatus = MSP_CreateSessionKey(tok);
                GetDeviceInfo(dev);
            }
        }
        std::string pin = userPin;
        ok = FormatDevice(dev, &pin[0], static_cast<int>(pin.size()), dev->ulCOSVersion, nullptr);
    }
    MSP_CloseDevice(tok);
    free(dev);
    if (!ok) {
        *why = "formatting the token failed";
        return false;
    }
    // As after replugging: the authentication of the formatting is gone.
    if (vt::VirtualCard* card = bed.Card(id)) card->PowerCycle();
    return true;
}

}  // namespace enginetest
