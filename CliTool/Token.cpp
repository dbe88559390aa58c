// Token listing, selection and opening; status words in words.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <memory>

#include "Tool.h"

namespace tool {

// Writes one line to standard error, prefixed with the program name and ended by a newline; the
// printf format check comes from the attribute on its declaration.
void Error(const char* fmt, ...) {
    fputs("tolva-tool: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// Reads the service's list of NUL-terminated device strings into a vector in listed order. The
// buffer has two extra bytes and is zeroed by the trailing "()", so a list that fills all
// MSP_ENUM_OUT_MAX bytes still ends in NUL.
std::vector<std::string> ListTokens() {
    // The message service never writes more than this many bytes of list.
    std::unique_ptr<char[]> buf(new char[MSP_ENUM_OUT_MAX + 2]());
    uint32_t count = 0;
    std::vector<std::string> out;
    // Any nonzero result gives an empty list, which ChooseToken reports as "no token found".
    if (BSP_EnumDevices_NoFilter(buf.get(), &count) != 0) return out;
    const char* p = buf.get();
    const char* end = buf.get() + MSP_ENUM_OUT_MAX;
    // Stops at the reported count, at the end of the usable bytes, or at an empty string,
    // whichever comes first, so a count larger than the strings present cannot run past the data.
    for (uint32_t i = 0; i < count && p < end && *p; ++i) {
        size_t n = strnlen(p, static_cast<size_t>(end - p));
        out.emplace_back(p, n);
        // Steps over the string and its NUL: for "A01\0B02\0" and count 2, n is 3 and p moves 4
        // bytes to the 'B'.
        p += n + 1;
    }
    return out;
}

namespace {

// At most six digits, so strtoul cannot overflow; a longer digit string is not an index and is
// matched as a device string instead.
bool AllDigits(const std::string& s) {
    if (s.empty() || s.size() > 6) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

void PrintChoices(const std::vector<std::string>& tokens) {
    for (size_t i = 0; i < tokens.size(); ++i) fprintf(stderr, "  %zu  %s\n", i + 1, tokens[i].c_str());
}

}  // namespace

// Tries, in order: the only token when want is empty, a 1-based index when want is all digits,
// then a device string compared whole or without its two-character transport suffix. Every failure
// prints the reason, and the choices where there are any.
int ChooseToken(const std::string& want, std::string* devStr) {
    std::vector<std::string> tokens = ListTokens();
    if (tokens.empty()) {
        Error("no token found (is it plugged in, and may this user open its device node?)");
        return kExitNoToken;
    }
    if (want.empty()) {
        if (tokens.size() > 1) {
            Error("%zu tokens are attached; choose one with --token INDEX or --token DEVICE:", tokens.size());
            PrintChoices(tokens);
            return kExitNoToken;
        }
        *devStr = tokens[0];
        return kExitOk;
    }
    if (AllDigits(want)) {
        // With three tokens, "2" selects tokens[1]; "0" and "4" fail the range check below.
        unsigned long idx = strtoul(want.c_str(), nullptr, 10);
        if (idx >= 1 && idx <= tokens.size()) {
            *devStr = tokens[idx - 1];
            return kExitOk;
        }
        Error("there is no token %s; the attached tokens are:", want.c_str());
        PrintChoices(tokens);
        return kExitNoToken;
    }
    // Either an exact match, or want equals t minus its last two characters: t "PATH01" matches
    // want "PATH". The first match in list order wins.
    for (const std::string& t : tokens)
        if (t == want || (t.size() > 2 && t.compare(0, t.size() - 2, want) == 0 && want.size() == t.size() - 2)) {
            *devStr = t;
            return kExitOk;
        }
    Error("token %s is not attached; the attached tokens are:", want.c_str());
    PrintChoices(tokens);
    return kExitNoToken;
}

Device::~Device() { Close(); }

// Calling it again does nothing once dev_ is null. A raw device was calloc'd by Open around a
// handle from MSP_OpenDevice, so it is closed at that level and freed; any other goes to
// BSP_CloseDevice.
void Device::Close() {
    if (!dev_) return;
    if (raw_) {
        MSP_CloseDevice(static_cast<HTOKEN>(dev_->hToken));
        free(dev_);
    } else {
        BSP_CloseDevice(dev_);
    }
    dev_ = nullptr;
    raw_ = false;
}

// Closes any earlier device first, then chooses the token. The normal BSP open is tried first; the
// raw open below is reached only for other results when allowRaw is set.
int Device::Open(const std::string& want, bool allowRaw) {
    Close();
    int rc = ChooseToken(want, &devStr_);
    if (rc != kExitOk) return rc;
    HDEVICE dev = nullptr;
    uint32_t r = BSP_OpenDevice(devStr_.c_str(), &dev);
    if (r == 0 && dev) {
        dev_ = dev;
        return kExitOk;
    }
    // These three results, or any failure when raw opening is not allowed, end here with
    // kExitToken.
    if (r == BSP_ERR_OPEN || r == BSP_ERR_TRANSACTION || r == BSP_ERR_PARAM || !allowRaw) {
        // Formatting erases the token: advise it only when the token said
        // it has no application.
        if (NoApplication(r))
            Error("%s has no usable application (status 0x%04X): format it first with 'tolva-tool format'",
                  devStr_.c_str(), r);
        else
            TokenError(("the token " + devStr_ + " could not be opened").c_str(), r);
        return kExitToken;
    }
    // The application is missing (a blank token): open without it, as
    // formatting does.
    std::string s = devStr_;
    // A writable copy is passed so that devStr_ itself is never handed out for writing.
    HTOKEN tok = MSP_OpenDevice(&s[0]);
    if (!tok) return TokenError(("cannot open " + devStr_).c_str(), BSP_ERR_OPEN);
    // calloc zeroes every field not filled in below; Close frees it because raw_ is set.
    dev = static_cast<HDEVICE>(calloc(1, sizeof(tagDEVICE)));
    if (!dev) {
        MSP_CloseDevice(tok);
        Error("out of memory");
        return kExitToken;
    }
    dev->hToken = tok;
    // The stored path is the device string without its two-character suffix, cut to the field's
    // size by snprintf.
    snprintf(dev->szDevicePath, sizeof dev->szDevicePath, "%s", devStr_.substr(0, devStr_.size() - 2).c_str());
    // From here dev_ is owned, so the failure return below leaves it for Close or the destructor
    // to release.
    dev_ = dev;
    raw_ = true;
    rawReason_ = r;
    CBSPTransaction tx(dev_);
    if (!tx.ok()) return TokenError(("cannot open " + devStr_).c_str(), BSP_ERR_TRANSACTION);
    dev_->ulEnTransStatus = static_cast<unsigned long>(MSP_CreateSessionKey(tok));
    GetDeviceInfo(dev_);  // a blank token may still describe itself
    return kExitOk;
}

// Looks only at the last two characters: "...01" is bulk-only, "...02" HID; strings shorter than
// two characters and other suffixes are "unknown".
const char* TransportName(const std::string& devStr) {
    if (devStr.size() < 2) return "unknown";
    std::string t = devStr.substr(devStr.size() - 2);
    if (t == "01") return "bulk-only";
    if (t == "02") return "HID";
    return "unknown";
}

const char* LinkStateName(unsigned long state) {
    switch (state) {
        case ES_NOT_SUPPORT: return "plain (no encrypted link)";
        case ES_SUPPORT_NOT_SET: return "encrypted link available, not set up";
        case ES_SUPPORT_AND_SET: return "encrypted";
        default: return "unknown";
    }
}

// The split is at 0x40: 0x45 gives "COS 0x45, COS 4 family" and 0x3F gives "COS 0x3F, legacy
// family".
std::string CosFamily(uint32_t cosVersion) {
    char buf[64];
    if (cosVersion >= 0x40)
        snprintf(buf, sizeof buf, "COS 0x%02X, COS 4 family", cosVersion);
    else
        snprintf(buf, sizeof buf, "COS 0x%02X, legacy family", cosVersion);
    return buf;
}

// Exact codes are matched first, then the 16-bit status word classes, then anything above 0xFFFF
// as a middleware error; every remaining 16-bit code is a generic refusal. 0x63C2 gives "wrong
// PIN", 0x80001234 "error of the middleware".
std::string Meaning(uint32_t code) {
    switch (code) {
        case 0x9000: return "success";
        case 0x6581: return "memory failure on the token";
        case 0x6700: return "wrong length";
        case 0x6982: return "security status not satisfied (verify the PIN first)";
        case 0x6983: return "PIN locked";
        case 0x6984: return "reference data not usable";
        case 0x6985: return "conditions of use not satisfied (or the key press was refused)";
        case 0x6988: return "secure messaging data wrong";
        case 0x6A80: return "wrong data";
        case 0x6A81: return "function not supported";
        case 0x6A82: return "file not found";
        case 0x6A84: return "not enough space on the token";
        case 0x6A86: return "wrong parameters P1/P2";
        case 0x6A88: return "referenced data not found";
        case 0x6D00: return "instruction not supported";
        case 0x6E00: return "class not supported";
        case 0x9302: return "the wait for the key press ran out";
        case BSP_ERR_OPEN: return "the token could not be opened";
        case BSP_ERR_NO_ROOM: return "no room: six containers already, or no free private-key file";
        case BSP_ERR_EXISTS: return "a container of that name exists";
        case BSP_ERR_NOT_FOUND: return "no container of that name";
        case BSP_ERR_NO_FILE_ID: return "no free file identifier on the token";
        case 0x8000000Cu: return "buffer too small";
        case BSP_ERR_PARAM: return "bad argument";
        case BSP_ERR_FAIL: return "a token file could not be read or written";
        case BSP_ERR_TRANSACTION: return "the token is busy: its transaction could not be begun";
        case 0x80000011u: return "the file directory is invalid";
        case 0x80000012u: return "a file of that name exists";
        case 0x80000013u: return "the file directory is full";
        case 0x80000014u: return "the file directory cannot be read";
        case 0x80000015u: return "no file of that name";
        case BSP_ERR_SECURITY: return "the token refused the write (verify the PIN first)";
        case 0x80006A82u: return "the key needed is missing";
        case 0x80006A84u: return "buffer too small";
        default: break;
    }
    // The <= 0xFFFF test keeps a middleware code such as 0x800063C1 out of the status-word
    // classes.
    if ((code & 0xFFF0) == 0x63C0 && code <= 0xFFFF) return "wrong PIN";
    if ((code & 0xFF00) == 0x6100 && code <= 0xFFFF) return "more response data available (GET RESPONSE)";
    if ((code & 0xFF00) == 0x6C00 && code <= 0xFFFF) return "the token waits for its key to be pressed";
    if (code > 0xFFFF) return "error of the middleware";
    return "refused by the token";
}

// Only status word 0x6A82 counts.
bool NoApplication(uint32_t openResult) { return openResult == 0x6A82; }

// A value that fits in 16 bits is printed as a four-digit status word, a larger one with eight
// digits. Always returns kExitToken, so callers can return its result directly.
int TokenError(const char* what, uint32_t code) {
    if (code <= 0xFFFF)
        Error("%s: token error, status word 0x%04X: %s", what, code, Meaning(code).c_str());
    else
        Error("%s: error 0x%08X: %s", what, code, Meaning(code).c_str());
    return kExitToken;
}

int PinError(const char* what, uint32_t code) {
    // 0x63C0 means no tries are left, so it is reported as locked together with 0x6983.
    if (code == 0x6983 || code == 0x63C0) {
        Error("%s: the PIN is locked (status word 0x%04X); it must be unblocked with the SO PIN", what, code);
        return kExitPin;
    }
    if ((code & 0xFFF0) == 0x63C0 && code <= 0xFFFF) {
        // The low nibble is the tries left: 0x63C2 prints "wrong PIN, 2 tries left", 0x63C1 "1 try
        // left".
        unsigned left = code & 0x0F;
        Error("%s: wrong PIN, %u %s left", what, left, left == 1 ? "try" : "tries");
        return kExitPin;
    }
    return TokenError(what, code);
}

}  // namespace tool
