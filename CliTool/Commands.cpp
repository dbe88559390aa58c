// The subcommands of tolva-tool.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "Application.h"
#include "KeyPair.h"
#include "Tool.h"
#include "Util.h"
#include "device.h"

namespace tool {

namespace {

// Each byte becomes two upper-case digits, high nibble first, so n bytes give 2n characters: the
// byte 0x3A gives "3A". Shifting an unsigned char right by 4 yields 0 to 15, so both lookups stay
// within the 16 digits.
std::string Hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

// A fixed-size text field of the device handle, which may lack its terminator.
std::string Field(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }
// sizeof gives the field's full capacity only because the argument is an array member of the
// handle. Field then stops at the first NUL or at that capacity, whichever comes first, so an
// unterminated field never reads past its end.
#define FIELD(x) Field((x), sizeof(x))

// Printable form of token-supplied text (labels may be GBK or junk).
std::string Printable(const std::string& s) {
    // Control bytes below 0x20 and DEL are each replaced by one '?', so the result is as long as
    // the input. Bytes 0x80 and above pass unchanged, which keeps multibyte label text whole.
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c != 0x7F)
            out.push_back(static_cast<char>(c));
        else
            out.push_back('?');
    }
    return out;
}

// An empty field prints "(none)" rather than leaving a blank column in the tables.
std::string OrNone(const std::string& s) { return s.empty() ? std::string("(none)") : Printable(s); }

// The length is printed as a bit count. The SM2 constant is tested first, so it is never shown as
// an RSA size; any other non-zero value, for example 2048, gives "RSA 2048 bits".
std::string KeyDescription(uint16_t len) {
    if (len == 0) return "none";
    if (len == BSP_KEYLEN_SM2) return "SM2 (256 bits)";
    return "RSA " + std::to_string(len) + " bits";
}

// Ends a container handle however the command leaves.
struct ContainerGuard {
    HCONTAINER h = nullptr;
    // h stays null until a find or create call fills it, so a guard that never received a handle
    // frees nothing.
    ~ContainerGuard() {
        if (h) BSP_FreeContainer(h);
    }
};

// Closes the application on every return path of CmdFiles, including the early error returns after
// BSP_OpenApplication succeeded.
struct AppGuard {
    HAPPLICATION h = nullptr;
    ~AppGuard() {
        if (h) BSP_CloseApplication(h);
    }
};

// Both the stdin flag and the variable name are passed through unchanged; ReadPin decides between
// them.
PinSource CurrentPinSource(const Args& a) {
    PinSource s;
    s.fromStdin = a.pinStdin;
    s.envVar = a.pinEnv;
    return s;
}

// When a separate variable names the new PIN, the stdin flag stays unset, so the new PIN comes
// only from that variable. Otherwise the new PIN follows the current PIN's stdin setting, and the
// current PIN's variable is never reused for it.
PinSource NewPinSource(const Args& a) {
    PinSource s;
    if (!a.newPinEnv.empty())
        s.envVar = a.newPinEnv;
    else
        s.fromStdin = a.pinStdin;
    return s;
}

// The cached copy of the last verified PIN that the library keeps beside the
// session key is wrong once the PIN changed or the token was formatted.
void ForgetCachedPin(HDEVICE dev) { BSP_ClearFileMapping(dev, 1, nullptr); }

// ---- certificates ----

std::string CertificateSummary(HCONTAINER h, unsigned char usage) {
    // The first call, with a null buffer, only learns the length. A length of 0 or above
    // BSP_CERT_AREA is reported as no certificate instead of being allocated.
    uint32_t len = 0;
    uint32_t r = BSP_ExportCert(h, usage, nullptr, &len);
    if (r != 0) return "certificate unreadable (" + Meaning(r) + ")";
    if (len == 0 || len > BSP_CERT_AREA) return "no certificate";
    std::unique_ptr<unsigned char[]> der(new unsigned char[len]);
    r = BSP_ExportCert(h, usage, der.get(), &len);
    if (r != 0) return "certificate unreadable (" + Meaning(r) + ")";
    const unsigned char* p = der.get();
    // d2i_X509 advances p, not der, so the unique_ptr still frees the whole buffer on every
    // return.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
    if (!x) return "certificate of " + std::to_string(len) + " bytes (not X.509 DER)";
    std::string out = "certificate";
    char cn[256] = {0};
    // A positive result means a CN was copied; cn is cut to 255 bytes and always terminated.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) > 0)
        out += " CN=" + Printable(cn);
    else
        out += " (no subject CN)";
    struct tm t;
    // The expiry date is appended only when notAfter converts; otherwise the summary simply ends
    // after the name.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &t) == 1) {
        char when[32];
        strftime(when, sizeof when, "%Y-%m-%d", &t);
        out += std::string(", valid until ") + when;
    }
    X509_free(x);
    return out;
}

// ---- formatting ----

uint32_t g_formatStatus = 0;

// The token wants its key pressed before it erases: ask the owner, and retry
// until the token stops waiting (pressed, refused or run out), bounded.
uint32_t FormatPrompt(int type, HDEVICE dev, unsigned int wait, void*) {
    // Only callback type 4 with a device is handled; every other call returns 0 at once without
    // printing.
    if (type != 4 || !dev) return 0;
    printf("Press the key on the token to confirm the erase (the token waits %u s)...\n", wait);
    fflush(stdout);
    // The poll deadline is the token's wait, capped at 120 s, plus 10 s: a wait of 30 gives 40 s
    // and a wait of 300 gives 130 s.
    time_t deadline = time(nullptr) + static_cast<time_t>(wait > 120 ? 120 : wait) + 10;
    for (;;) {
        usleep(300 * 1000);
        // Every 300 ms the same call is repeated. Its result is kept in g_formatStatus, which
        // CmdFormat reads when FormatDevice fails.
        uint32_t rc = Init3F00ForCOS40(dev);
        g_formatStatus = rc;
        // Only a value in the 0x6Cxx range counts as still waiting; results above 0xFFFF never do.
        bool waiting = rc <= 0xFFFF && (rc & 0xFF00) == 0x6C00;
        if (waiting && time(nullptr) < deadline) continue;
        if (waiting) {
            // Nobody answered in time: take the request back from the token.
            CBSPTransaction tx(dev);
            char cmd[] = "80C2000000";
            char reply[MSP_APDU_TEXT + 1] = {0};
            unsigned int sw = 0;
            if (tx.ok()) FSP_XSendAPDU(dev, cmd, reply, &sw);
            g_formatStatus = 0x9302;
            return 0;
        }
        // A result of 1 is returned as 1 and 0x6985 passes through; every other result returns 0.
        if (rc == 1) return 1;
        return rc == 0x6985 ? 0x6985 : 0;
    }
}

// The application DF is selected first, then exactly 32 bytes are written at offset 0 of file
// 0x0003. Shorter labels are padded with zeros and longer ones are cut at 32. Success needs a zero
// result and all 32 bytes reported written.
bool WriteFriendlyName(HDEVICE dev, const std::string& label) {
    CBSPTransaction tx(dev);
    if (!tx.ok()) return false;
    unsigned char resp[256];
    unsigned int respLen = sizeof resp;
    if (FSP_SelectApp(dev, BSP_APP_DF_ID, resp, &respLen) != 0) return false;
    unsigned char name[32] = {0};
    memcpy(name, label.data(), label.size() < sizeof name ? label.size() : sizeof name);
    unsigned int len = sizeof name;
    return FSP_WriteBinary(dev, 0x0003, 0, name, &len) == 0 && len == sizeof name;
}

// ---- APDUs ----

// Upper-case hex of one command: spaces and colons dropped. Empty when invalid.
std::string NormaliseApdu(const std::string& in, std::string* err) {
    // Example: "00 a4:04 00" gives "00A40400", which is 8 digits, the shortest command accepted.
    std::string out;
    for (char c : in) {
        if (c == ' ' || c == ':') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) {
            *err = "not hexadecimal: " + in;
            return "";
        }
        out.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
    }
    // An odd digit count cannot form whole bytes. The check runs after separators are dropped, so
    // "0 0A40400" is still accepted.
    if (out.size() % 2 != 0) {
        *err = "odd number of hex digits: " + in;
        return "";
    }
    if (out.size() < 8) {
        *err = "a command needs at least CLA INS P1 P2: " + in;
        return "";
    }
    if (out.size() > 512) {  // 255 data bytes and the header
        *err = "command longer than 261 bytes: " + in.substr(0, 16) + "...";
        return "";
    }
    return out;
}

}  // namespace

// Each token is opened only to read its fields and is closed again. A token that cannot be opened
// still gets a row of dashes. Only failures other than a missing application set kExitToken, and
// the loop always continues.
int CmdList(const Args& a) {
    (void)a;
    std::vector<std::string> tokens = ListTokens();
    if (tokens.empty()) {
        printf("No token attached.\n");
        return kExitOk;
    }
    // The device string goes last: HID paths are long.
    printf("%-3s %-10s %-18s %-18s %-24s %-12s %s\n", "#", "TRANSPORT", "LABEL", "SERIAL", "COS", "LINK",
           "DEVICE");
    int rc = kExitOk;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string label, serial, cos, link;
        HDEVICE dev = nullptr;
        uint32_t r = BSP_OpenDevice(tokens[i].c_str(), &dev);
        if (r == 0 && dev) {
            label = OrNone(FIELD(dev->szVenderLabel));
            serial = OrNone(FIELD(dev->szKeySerialNumber));
            cos = CosFamily(dev->ulCOSVersion);
            // Any link state other than the two named ones prints "plain".
            link = dev->ulEnTransStatus == ES_SUPPORT_AND_SET   ? "encrypted"
                   : dev->ulEnTransStatus == ES_SUPPORT_NOT_SET ? "not set up"
                                                                : "plain";
            BSP_CloseDevice(dev);
        } else {
            label = NoApplication(r) ? "(no application)" : "(cannot open)";
            serial = cos = link = "-";
            if (!NoApplication(r)) rc = kExitToken;
        }
        // The last two characters of each token string are dropped for the DEVICE column, while
        // TransportName still receives the full string.
        std::string path = tokens[i].substr(0, tokens[i].size() - 2);
        printf("%-3zu %-10s %-18s %-18s %-24s %-12s %s\n", i + 1, TransportName(tokens[i]), label.c_str(),
               serial.c_str(), cos.c_str(), link.c_str(), path.c_str());
    }
    return rc;
}

int CmdInfo(const Args& a) {
    Device d;
    // The true argument lets a blank token open. In that case the label line becomes the
    // blank-token notice and the PIN count is skipped, while the other fields still print.
    int rc = d.Open(a.token, true);
    if (rc != kExitOk) return rc;
    HDEVICE dev = d.get();
    printf("Device:             %s (%s)\n", d.deviceString().c_str(), TransportName(d.deviceString()));
    if (d.raw())
        printf("Application:        missing (status 0x%04X): the token is blank, format it\n", d.rawReason());
    else
        printf("Label:              %s\n", OrNone(FIELD(dev->szVenderLabel)).c_str());
    printf("Friendly name:      %s\n", OrNone(FIELD(dev->szFriendName)).c_str());
    printf("Key serial number:  %s\n", OrNone(FIELD(dev->szKeySerialNumber)).c_str());
    printf("Chip serial number: %s\n", OrNone(FIELD(dev->szChipSerialNumber)).c_str());
    printf("CA serial number:   %s\n", OrNone(FIELD(dev->szCFCASerialNumber)).c_str());
    printf("COS version:        0x%02X branch 0x%02X type 0x%02X (%s)\n", dev->ulCOSVersion,
           dev->ulCOSBranchVersion, dev->ulCOSType, dev->ulCOSVersion >= 0x40 ? "COS 4 family" : "legacy family");
    printf("Device type:        0x%02X\n", dev->ulDeviceType);
    printf("Link:               %s\n", LinkStateName(dev->ulEnTransStatus));
    if (!d.raw()) {
        // A negative count means unknown and 0 means locked. Exactly 1 prints the singular "try".
        int left = CheckUserPinLeft(dev, dev->ulCOSVersion);
        if (left < 0)
            printf("User PIN:           state unknown\n");
        else if (left == 0)
            printf("User PIN:           locked\n");
        else
            printf("User PIN:           %d %s left\n", left, left == 1 ? "try" : "tries");
    }
    return kExitOk;
}

int CmdFormat(const Args& a) {
    // The label is checked before the token is opened, so a bad label exits with kExitUsage
    // without touching it. The 32-character limit matches the 32-byte field that WriteFriendlyName
    // writes.
    if (a.hasLabel && (a.label.empty() || a.label.size() > 32)) {
        Error("format: the label must have 1 to 32 characters");
        return kExitUsage;
    }
    Device d;
    int rc = d.Open(a.token, true);
    if (rc != kExitOk) return rc;
    HDEVICE dev = d.get();
    bool legacy = dev->ulCOSVersion < 0x40;

    // Without --yes, only the typed answer "yes" goes on. Any other answer, or a failed read,
    // leaves the token unchanged with kExitUsage.
    if (!a.yes) {
        if (!StdinIsTerminal()) {
            Error("format erases the token: confirm with --yes when standard input is not a terminal");
            return kExitUsage;
        }
        std::string answer;
        printf("Formatting %s erases every container, key, certificate and file on it.\n",
               d.deviceString().c_str());
        fflush(stdout);
        if (!ReadTerminalLine("Type \"yes\" to go on: ", &answer) || answer != "yes") {
            printf("Nothing was changed.\n");
            return kExitUsage;
        }
    }

    // Legacy tokens are rebuilt with the user PIN chosen now; COS 4 tokens
    // return to their default PINs.
    PinBuffer newPin;
    // Only legacy tokens read a new PIN. On COS 4 a new-PIN variable is ignored apart from the
    // note.
    if (legacy) {
        std::string err;
        rc = ReadNewPin(NewPinSource(a), "New user PIN: ", &newPin, &err);
        if (rc != kExitOk) {
            Error("format: %s", err.c_str());
            return rc;
        }
    } else if (!a.newPinEnv.empty()) {
        printf("Note: this token returns to its default PINs; set the user PIN with 'tolva-tool change-pin'.\n");
    }

    printf("Formatting %s (%s)...\n", d.deviceString().c_str(), CosFamily(dev->ulCOSVersion).c_str());
    fflush(stdout);
    // The prompt handler is installed only for the FormatDevice call. g_formatStatus is reset
    // first, so a value from an earlier run is never reported.
    SetFormatPromptHandler(&FormatPrompt);
    g_formatStatus = 0;
    bool ok = FormatDevice(dev, legacy ? newPin.c_str() : nullptr, static_cast<int>(newPin.size()),
                           dev->ulCOSVersion, nullptr);
    SetFormatPromptHandler(nullptr);
    // The new PIN is wiped right after FormatDevice, before the result is examined.
    newPin.Clear();
    if (!ok) {
        uint32_t why = g_formatStatus;
        // Values from 2 to 0xFFFF are reported as token status words; for example, after a prompt
        // timeout 0x9302 goes to TokenError. The values 0, 1 and anything larger get the generic
        // message.
        if (why > 1 && why <= 0xFFFF) return TokenError("format failed", why);
        Error("format failed: the token refused a step of the initialisation; the token may be partly "
              "initialised, formatting can be repeated");
        return kExitToken;
    }
    // The cached PIN is dropped before the label is written. A label failure then exits with
    // kExitToken even though the erase already happened.
    ForgetCachedPin(dev);
    if (a.hasLabel && !WriteFriendlyName(dev, a.label)) {
        Error("format: the token was formatted, but the label could not be written");
        return kExitToken;
    }
    printf("Token formatted.\n");
    if (!legacy) printf("The PINs are back at the token's defaults; change the user PIN with 'tolva-tool change-pin'.\n");
    return kExitOk;
}

int CmdVerifyPin(const Args& a) {
    Device d;
    int rc = d.Open(a.token, false);
    if (rc != kExitOk) return rc;
    PinBuffer pin;
    std::string err;
    rc = ReadPin(CurrentPinSource(a), a.so ? "SO PIN: " : "User PIN: ", &pin, &err);
    if (rc != kExitOk) {
        Error("verify-pin: %s", err.c_str());
        return rc;
    }
    // The PIN buffer is wiped before r is checked, so it is cleared on both the success and the
    // error path.
    uint32_t r = BSP_VerifyPIN(d.get(), 1, a.so ? 1 : 0, pin.bytes(), static_cast<uint32_t>(pin.size()));
    pin.Clear();
    if (r != 0) return PinError("verify-pin", r);
    printf("%s PIN verified.\n", a.so ? "SO" : "User");
    return kExitOk;
}

// Both PINs are read before anything reaches the token. Only the new PIN's length is checked here:
// 6 to 20 characters.
int CmdChangePin(const Args& a) {
    Device d;
    int rc = d.Open(a.token, false);
    if (rc != kExitOk) return rc;
    PinBuffer oldPin, newPin;
    std::string err;
    rc = ReadPin(CurrentPinSource(a), a.so ? "Current SO PIN: " : "Current user PIN: ", &oldPin, &err);
    if (rc == kExitOk) rc = ReadNewPin(NewPinSource(a), a.so ? "New SO PIN: " : "New user PIN: ", &newPin, &err);
    if (rc != kExitOk) {
        Error("change-pin: %s", err.c_str());
        return rc;
    }
    if (newPin.size() < 6 || newPin.size() > 20) {
        Error("change-pin: the new PIN must have 6 to 20 characters");
        return kExitUsage;
    }
    HDEVICE dev = d.get();
    uint32_t r = BSP_ChangePIN(dev, 1, a.so ? 1 : 0, oldPin.bytes(), static_cast<uint32_t>(oldPin.size()),
                               newPin.bytes(), static_cast<uint32_t>(newPin.size()));
    oldPin.Clear();
    newPin.Clear();
    if (r != 0) return PinError("change-pin", r);
    // Only a user PIN change drops the cached PIN and, on legacy tokens, writes the flag file. An
    // SO change touches neither.
    if (!a.so) {
        ForgetCachedPin(dev);
        // Legacy tokens keep the "initial PIN changed" flag in a file.
        if (dev->ulCOSVersion < 0x40) WriteInitPinFlg(dev);
    }
    printf("%s PIN changed.\n", a.so ? "SO" : "User");
    return kExitOk;
}

int CmdContainers(const Args& a) {
    Device d;
    int rc = d.Open(a.token, false);
    if (rc != kExitOk) return rc;
    HDEVICE dev = d.get();
    // Room for the longest table of any layout: 15 names of 64 characters.
    char names[15 * 65 + 1];
    // Zero-filling, together with end stopping one byte short of the buffer, guarantees that every
    // name read below ends inside the buffer.
    memset(names, 0, sizeof names);
    // count goes in as the table's capacity of 15 names and comes back as the number found.
    uint32_t count = 15;
    uint32_t r = BSP_EnumContainers(dev, names, &count);
    if (r != 0) return TokenError("containers", r);
    if (count == 0) {
        printf("No containers on %s.\n", d.deviceString().c_str());
        return kExitOk;
    }
    printf("Containers on %s (%u):\n", d.deviceString().c_str(), count);
    const char* p = names;
    const char* end = names + sizeof names - 1;
    // Names are packed one after another with NUL separators. The loop stops at count or at end,
    // whichever comes first, and p skips each name and its NUL.
    for (uint32_t i = 0; i < count && p < end; ++i) {
        std::string name(p, strnlen(p, static_cast<size_t>(end - p)));
        p += name.size() + 1;
        // The guard is declared inside the loop, so each container handle is freed when its
        // iteration ends, including after continue.
        ContainerGuard c;
        r = BSP_FindContainer(dev, name.c_str(), &c.h);
        printf("  %s\n", Printable(name).c_str());
        if (r != 0 || !c.h) {
            printf("    (unreadable: %s)\n", Meaning(r).c_str());
            continue;
        }
        printf("    signing:  %s", KeyDescription(c.h->wSignKeyLen).c_str());
        // The certificate is read only when its file ID is non-zero; otherwise the token is not
        // asked.
        printf(", %s\n", c.h->bSignCertificateFileID ? CertificateSummary(c.h, BSP_KEY_SIGN).c_str() : "no certificate");
        printf("    exchange: %s", KeyDescription(c.h->wExchangeKeyLen).c_str());
        printf(", %s\n",
               c.h->bExchangeCertificateFileID ? CertificateSummary(c.h, BSP_KEY_EXCHANGE).c_str() : "no certificate");
    }
    return kExitOk;
}

int CmdApps(const Args& a) {
    Device d;
    int rc = d.Open(a.token, false);
    if (rc != kExitOk) return rc;
    // One DF name of at most 16 bytes and the terminators.
    char list[256];
    memset(list, 0, sizeof list);
    // The last byte of list is kept out of the capacity, so it stays zero and ends the final name.
    unsigned long size = sizeof list - 1;  // capacity in, length out
    uint32_t r = BSP_EnumApplication(d.get(), list, &size);
    if (r != 0) return TokenError("apps", r);
    printf("Applications on %s:\n", d.deviceString().c_str());
    // An empty list prints "(none)"; the loop below then stops at once on the leading NUL.
    if (size <= 1 || !list[0]) printf("  (none)\n");
    const char* end = list + sizeof list - 1;
    for (const char* p = list; p < end && *p; p += strnlen(p, static_cast<size_t>(end - p)) + 1)
        printf("  %s\n", Printable(std::string(p, strnlen(p, static_cast<size_t>(end - p)))).c_str());
    return kExitOk;
}

namespace {

// The low byte is printed as two hex digits, with a word added for the named values, so 0x11 gives
// "11 user PIN only". For any other value whose low nibble exceeds its high nibble, "never" is
// added: 0x12 gives "12 never", but 0x21 gives just "21".
std::string RightName(uint32_t right) {
    char hex[8];
    snprintf(hex, sizeof hex, "%02X", right & 0xFF);
    std::string h = hex;
    switch (right & 0xFF) {
        case 0xF0: return h + " anyone";
        case 0xF1: return h + " user PIN";
        case 0xF2: return h + " issuer";
        case 0xF3: return h + " SO PIN";
        case 0x11: return h + " user PIN only";
        case 0x33: return h + " SO PIN only";
        default: break;
    }
    if ((right & 0x0F) > ((right >> 4) & 0x0F)) return h + " never";
    return h;
}

}  // namespace

int CmdFiles(const Args& a) {
    Device d;
    int rc = d.Open(a.token, false);
    if (rc != kExitOk) return rc;
    HDEVICE dev = d.get();
    std::string appName;
    // With no argument, the first enumerated application name is used; if there is none, the
    // command exits with kExitToken.
    if (!a.positional.empty()) {
        appName = a.positional[0];
    } else {
        char list[256];
        memset(list, 0, sizeof list);
        unsigned long size = sizeof list - 1;  // capacity in, length out
        uint32_t r = BSP_EnumApplication(dev, list, &size);
        if (r != 0) return TokenError("files", r);
        appName.assign(list, strnlen(list, sizeof list - 1));
        if (appName.empty()) {
            Error("files: the token has no application");
            return kExitToken;
        }
    }
    if (appName.size() > 16) {
        Error("files: an application name has at most 16 characters");
        return kExitUsage;
    }
    CBSPTransaction tx(dev);  // the application stays selected for the listing
    if (!tx.ok()) return TokenError("files", BSP_ERR_TRANSACTION);
    AppGuard app;
    uint32_t r = BSP_OpenApplication(dev, appName.c_str(), &app.h);
    // BSP_ERR_PARAM from the open is reported as an unknown application name rather than as a
    // token error.
    if (r == BSP_ERR_PARAM) {
        Error("files: no application %s on the token", appName.c_str());
        return kExitToken;
    }
    if (r != 0) return TokenError(("files: cannot open application " + appName).c_str(), r);
    unsigned long size = 0;
    // The null-buffer call only learns the list size. The buffer is zero-filled with two spare
    // bytes, so the list stays terminated even when the token fills all size bytes.
    r = BSP_EnumFiles(dev, nullptr, &size);
    if (r != 0) return TokenError("files", r);
    std::unique_ptr<char[]> list(new char[size + 2]());
    unsigned long cap = size;
    r = BSP_EnumFiles(dev, list.get(), &cap);
    if (r != 0) return TokenError("files", r);
    printf("Files of application %s:\n", Printable(appName).c_str());
    if (!list[0]) {
        printf("  (none)\n");
        return kExitOk;
    }
    printf("  %-32s %8s  %-18s %s\n", "NAME", "SIZE", "READ", "WRITE");
    // end comes from the length returned by the second call, not from the size asked for.
    const char* end = list.get() + cap;
    for (const char* p = list.get(); p < end && *p;) {
        std::string name(p, strnlen(p, static_cast<size_t>(end - p)));
        p += name.size() + 1;
        uint32_t fsize = 0, rd = 0, wr = 0;
        r = BSP_GetFileInfo(dev, name.c_str(), &fsize, &rd, &wr);
        // A file whose details cannot be read gets a row with the reason, and the listing goes on.
        if (r != 0) {
            printf("  %-32s (%s)\n", Printable(name).c_str(), Meaning(r).c_str());
            continue;
        }
        printf("  %-32s %8u  %-18s %s\n", Printable(name).c_str(), fsize, RightName(rd).c_str(),
               RightName(wr).c_str());
    }
    return kExitOk;
}

int CmdGenKey(const Args& a) {
    const std::string& name = a.positional[0];
    // The name is checked before the token is opened. The PIN is also read before the transaction
    // begins, so the token is not held while the user types.
    if (name.empty() || name.size() > BSP_CONTAINER_NAME_LEN) {
        Error("gen-key: a container name has 1 to %d characters", BSP_CONTAINER_NAME_LEN);
        return kExitUsage;
    }
    Device d;
    int rc = d.Open(a.token, false);
    if (rc != kExitOk) return rc;
    HDEVICE dev = d.get();
    PinBuffer pin;
    std::string err;
    rc = ReadPin(CurrentPinSource(a), "User PIN: ", &pin, &err);
    if (rc != kExitOk) {
        Error("gen-key: %s", err.c_str());
        return rc;
    }
    // One transaction from the PIN to the key: no other process in between.
    CBSPTransaction tx(dev);
    if (!tx.ok()) return TokenError("gen-key", BSP_ERR_TRANSACTION);
    uint32_t r = BSP_VerifyPIN(dev, 1, 0, pin.bytes(), static_cast<uint32_t>(pin.size()));
    pin.Clear();
    if (r != 0) return PinError("gen-key", r);

    ContainerGuard c;
    r = BSP_FindContainer(dev, name.c_str(), &c.h);
    // Only a missing container is created; any other lookup error stops the command.
    if (r == BSP_ERR_NOT_FOUND) {
        r = BSP_CreateContainer(dev, name.c_str(), &c.h);
        if (r != 0) return TokenError(("gen-key: cannot create container " + name).c_str(), r);
        printf("Created container \"%s\".\n", Printable(name).c_str());
    } else if (r != 0) {
        return TokenError("gen-key", r);
    }
    unsigned char usage = a.exchange ? BSP_KEY_EXCHANGE : BSP_KEY_SIGN;
    const char* set = a.exchange ? "exchange" : "signing";
    uint16_t have = a.exchange ? c.h->wExchangeKeyLen : c.h->wSignKeyLen;
    // An existing key pair of the chosen usage is replaced only with --force.
    if (have != 0 && !a.force) {
        Error("gen-key: container %s already holds a %s key pair (%s); --force replaces it", name.c_str(), set,
              KeyDescription(have).c_str());
        return kExitUsage;
    }
    printf("Generating the %s key pair on the token: %s...\n", set,
           KeyDescription(static_cast<uint16_t>(a.keyLen)).c_str());
    fflush(stdout);
    r = BSP_GenerateKeyPair(c.h, a.keyLen, usage);
    if (r != 0) return TokenError("gen-key", r);

    unsigned char pub[1024];
    uint32_t len = sizeof pub;
    r = BSP_ExportKey(c.h, usage, 0, pub, &len);
    // The key pair already exists at this point, so a failed read-back still exits with kExitOk.
    if (r != 0 || len > sizeof pub) {
        printf("Key pair generated (the public key could not be read back: %s).\n", Meaning(r).c_str());
        return kExitOk;
    }
    printf("Key pair generated in container \"%s\".\n", Printable(name).c_str());
    // For the SM2 layout, bytes 0x78 and 0x20 come before 32 bytes of X at offset 2, and bytes
    // 0x79 and 0x20 come before 32 bytes of Y at offset 36, which makes 68 bytes in all.
    if (a.keyLen == BSP_KEYLEN_SM2 && len >= 68 && pub[0] == 0x78 && pub[1] == 0x20 && pub[34] == 0x79 &&
        pub[35] == 0x20) {
        printf("  public key X: %s\n", Hex(pub + 2, 32).c_str());
        printf("  public key Y: %s\n", Hex(pub + 36, 32).c_str());
    } else if (len > 2 && pub[0] == 0x81) {
        // After a leading 0x81, the next byte gives the modulus length, with 0 read as 256: 0x80
        // gives 128 bytes. The modulus is printed only if all of it lies within len.
        size_t n = pub[1] == 0 ? 256 : pub[1];
        if (n + 2 <= len) printf("  modulus: %s\n", Hex(pub + 2, n).c_str());
    } else {
        printf("  public key: %s\n", Hex(pub, len).c_str());
    }
    return kExitOk;
}

int CmdApdu(const Args& a) {
    std::vector<std::string> cmds;
    // Every argument is validated before the token is opened, so a single bad command exits with
    // kExitUsage and nothing is sent.
    for (const std::string& s : a.positional) {
        std::string err;
        std::string c = NormaliseApdu(s, &err);
        if (c.empty()) {
            Error("apdu: %s", err.c_str());
            return kExitUsage;
        }
        cmds.push_back(c);
    }
    Device d;
    int rc = d.Open(a.token, true);
    if (rc != kExitOk) return rc;
    // Hold the token across the commands: a GET RESPONSE must follow its 61xx.
    CBSPTransaction tx(d.get());
    if (!tx.ok()) return TokenError("apdu", BSP_ERR_TRANSACTION);
    int result = kExitOk;
    // c is a non-const reference so the stored hex can be wiped once it has been copied into cmd.
    for (std::string& c : cmds) {
        char cmd[MSP_APDU_TEXT + 1];
        char reply[MSP_APDU_TEXT + 1];
        char shown[MSP_APDU_TEXT + 1];
        memset(reply, 0, sizeof reply);
        // snprintf copies at most MSP_APDU_TEXT characters and always terminates cmd.
        snprintf(cmd, sizeof cmd, "%s", c.c_str());
        // Commands with PINs or keys are not echoed in full.
        CUtil::MaskApduForTrace(cmd, shown, sizeof shown);
        // The command hex is wiped from both copies, the string here and cmd after sending, and
        // the reply is wiped after printing, so none of them outlives its exchange.
        WipeMemory(&c[0], c.size());
        printf("> %s\n", shown);
        unsigned int sw = 0;
        int n = FSP_XSendAPDU(d.get(), cmd, reply, &sw);
        WipeMemory(cmd, sizeof cmd);
        // A negative result means the exchange itself failed. The remaining commands are skipped
        // and the command exits with kExitToken.
        if (n < 0) {
            WipeMemory(reply, sizeof reply);
            Error("apdu: the exchange failed (message service result %d)", n);
            return kExitToken;
        }
        // The reply is terminated at its last position before it is printed, whatever the exchange
        // wrote.
        reply[MSP_APDU_TEXT] = '\0';
        printf("< %s\n", reply[0] ? reply : "(no data)");
        printf("  SW %04X: %s\n", sw & 0xFFFF, Meaning(sw & 0xFFFF).c_str());
        WipeMemory(reply, sizeof reply);
        // 9000 and any 61xx count as success. Any other status word sets kExitToken and stops the
        // run unless --keep-going is given.
        bool good = sw == 0x9000 || (sw & 0xFF00) == 0x6100;
        if (!good) {
            result = kExitToken;
            if (!a.keepGoing) break;
        }
    }
    fflush(stdout);
    return result;
}

}  // namespace tool
