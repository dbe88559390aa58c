// Formatting of blank legacy tokens through a raw handle (the base layer's
// handle names clash with the SKF ones, so this lives apart).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "MSPProvider.h"
#include "device.h"

bool BenchFormatLegacy(const std::string& devStr, const char* userPin) {
    std::string s = devStr;
    HTOKEN tok = s.size() > 2 ? MSP_OpenDevice(&s[0]) : nullptr;
    if (!tok) return false;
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
    return ok;
}
