// SKF_CloseHandle and the three entry points for programs that manage the
// single attached token without SKF handles. The latter return their own
// codes, not SAR codes.
#include <chrono>
#include <cstring>
#include <thread>

#include "SKFFrame.h"

using skf::Frame;
using skf::Run;

// Tries the handle as a key, then a hash, then a MAC context and stops at the first release that
// succeeds; a handle of none of these kinds gives SAR_INVALIDHANDLEERR.
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
    return Run("SKF_CloseHandle", [&](Frame& f) -> ULONG {
        if (!f.Handle(hHandle, "hHandle")) return f.rv;
        SKF_HANDLE_VALUE h = skf::hval(hHandle);
        if (release_handle(&g_HandleTable, h, KEY_CTX) || release_handle(&g_HandleTable, h, HASH_CTX) ||
            release_handle(&g_HandleTable, h, MAC_CTX))
            return f.End();
        return f.Fail(SAR_INVALIDHANDLEERR, "release_handle err\n");
    });
}

namespace {

// The single attached token, opened; closes it when leaving scope.
struct SingleToken {
    // Stays null unless the open succeeded, so the destructor closes only a device that is really
    // open.
    HDEVICE hDev = nullptr;
    tagDEVICE_INFOMATION info{};
    ~SingleToken() {
        if (hDev) BSP_CloseDevice(hDev);
    }
};

// Names the stage where openSingleToken stopped; each caller maps every value to its own return
// code.
enum class Step { Ok, NoToken, Many, Open, Info };

Step openSingleToken(SingleToken* tok) {
    BSP_SetDeviceFilter(SKF_PRODUCT_FILTER);
    char list[2080] = {0};
    uint32_t count = 0;
    uint32_t rv = BSP_EnumDevices(list, &count);
    // An enumeration error and an empty list both give NoToken; the logged rv tells them apart.
    if (rv || count == 0) {
        SkfLog(1, "BSP_EnumDevices err[%#x], ulDevStrNum = %d\n", rv, static_cast<int>(count));
        return Step::NoToken;
    }
    // With more than one token there is no way to pick one, so the call stops; with exactly one,
    // list starts with its name.
    if (count > 1) {
        SkfLog(1, "BSP_EnumDevices ulDevStrNum = %d\n", static_cast<int>(count));
        return Step::Many;
    }
    // Forces a terminator so BSP_OpenDevice cannot read past the buffer.
    list[sizeof list - 1] = '\0';
    rv = BSP_OpenDevice(list, &tok->hDev);
    // A zero rv with a null handle also counts as failure; the handle is reset so ~SingleToken
    // does not close it.
    if (rv || !tok->hDev) {
        tok->hDev = nullptr;
        SkfLog(1, "BSP_OpenDevice err[%#x]\n", rv);
        return Step::Open;
    }
    rv = BSP_GetDeviceInfo(tok->hDev, &tok->info);
    if (rv) {
        SkfLog(1, "BSP_GetDeviceInfo err[%#x]\n", rv);
        return Step::Info;
    }
    return Step::Ok;
}

// *status: the token's status when formatting failed, for the log.
bool formatToken(SingleToken* tok, uint32_t* status) {
    char pin[] = "590417";
    // COS versions below 0x40, or any version once a prompt handler is installed, format through
    // FormatDevice; the others take the Init3F00ForCOS40 path.
    if (tok->info.ulCOSVersion < 0x40 || GetFormatPromptHandler()) {
        const bool ok = FormatDevice(tok->hDev, pin, 6, tok->info.ulCOSVersion, nullptr);
        *status = FormatDeviceLastStatus();
        return ok;
    }
    uint32_t rc = Init3F00ForCOS40(tok->hDev);
    // A result of the form 0x6Cxx asks for a wait whose length in seconds is its low byte, as
    // logged: 0x6C1E waits 30 s.
    if ((rc & 0xFF00) == 0x6C00) {
        SkfLog(4, "InitUsbKey: waiting %u s for the key\n", rc & 0xFF);
        rc = WaitForKeyThenFormat(tok->hDev, rc & 0xFF);
    }
    *status = rc == 1 ? 0 : rc;
    // On this path 1 means success; *status was set to 0 for it and to rc for anything else.
    return rc == 1;
}

}  // namespace

// Returns 0 or a USBKEY_INIT_ code naming the failing stage, and any exception comes out as
// USBKEY_INIT_FORMAT_FAILED; SingleToken closes the token on every return.
unsigned int InitUsbKey(void) {
    try {
        SkfLog(4, "InitUsbKey start...\n");
        SingleToken tok;
        switch (openSingleToken(&tok)) {
            case Step::Ok: break;
            case Step::NoToken: return USBKEY_INIT_NO_TOKEN;
            case Step::Many: return USBKEY_INIT_MANY_TOKENS;
            case Step::Open: return USBKEY_INIT_OPEN_FAILED;
            case Step::Info: return USBKEY_INIT_INFO_FAILED;
        }
        // A key-press prompt on current tokens comes through the handler
        // that the bridge installs; without one the library waits itself.
        uint32_t status = 0;
        if (!formatToken(&tok, &status)) {
            SkfLog(1, "FormatDevice err[%#x]\n", status);
            return USBKEY_INIT_FORMAT_FAILED;
        }
        SkfLog(4, "InitUsbKey end...\n");
        return 0;
    } catch (...) {
        return USBKEY_INIT_FORMAT_FAILED;
    }
}

unsigned int GetUsbkeySN(char* pSN, unsigned int* pulLen) {
    try {
        SkfLog(4, "GetUsbkeySN start...\n");
        if (!pulLen) return USBKEY_SN_BUFFER_TOO_SMALL;
        SingleToken tok;
        switch (openSingleToken(&tok)) {
            case Step::Ok: break;
            case Step::NoToken: return USBKEY_SN_NO_TOKEN;
            case Step::Many: return USBKEY_SN_MANY_TOKENS;
            case Step::Open: return USBKEY_SN_OPEN_FAILED;
            case Step::Info: return USBKEY_SN_INFO_FAILED;
        }
        const char* sn = tok.info.szCFCASerialNumber;
        // n never exceeds the field size minus one, even when the field holds no terminator.
        unsigned int n = static_cast<unsigned int>(strnlen(sn, sizeof tok.info.szCFCASerialNumber - 1));
        // With pSN null only the length without terminator is reported, while a copy needs n + 1
        // bytes: a 16-character serial reports 16 but needs a buffer of 17.
        if (!pSN) {
            *pulLen = n;
        } else if (*pulLen < n + 1) {
            SkfLog(1, "SN Buffer to small!\n");
            return USBKEY_SN_BUFFER_TOO_SMALL;
        } else {
            memcpy(pSN, sn, n);
            pSN[n] = '\0';
            *pulLen = n;
        }
        SkfLog(4, "GetUsbkeySN end...\n");
        return 0;
    } catch (...) {
        return USBKEY_SN_INFO_FAILED;
    }
}

// Counts admitted devices without opening any; an enumeration error gives -1, and the name list is
// discarded.
int ListUsbKeyNumber(void) {
    try {
        SkfLog(4, "ListUsbKeyNumber start...\n");
        BSP_SetDeviceFilter(SKF_PRODUCT_FILTER);
        char list[2080] = {0};
        uint32_t count = 0;
        uint32_t rv = BSP_EnumDevices(list, &count);
        SkfLog(4, "ListUsbKeyNumber end...\n");
        return rv ? -1 : static_cast<int>(count);
    } catch (...) {
        return -1;
    }
}
