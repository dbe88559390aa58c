// Token initialisation and formatting.
#include "device.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "BSPHelpers.h"
#include "GenUtil.h"
#include "KeyPair.h"

using bspb::SendRaw;
using bspb::ToHex;

// Process-wide flags: SetNewSetFlg and RemoveNewSetFlg set and clear g_IsNewSet, and
// CancelPinStatus clears g_IsVerifyedPIN. Atomics let any thread change them without a lock.
std::atomic<bool> g_IsNewSet{false};
std::atomic<bool> g_IsVerifyedPIN{false};

namespace {

// The handler pointers are atomic, so one thread can install a handler while a formatting thread
// loads it. A null pointer makes the formatting that needs that handler return false.
std::atomic<PFN_FORMAT_PROMPT> g_pfnFormatPrompt{nullptr};
std::atomic<PFN_FORMAT_REQUEST> g_pfnFormatRequest{nullptr};

// kMFKey is used twice in Init3F00Body: its hex form keys the challenge answer for external
// authentication, and it is appended as hex to the last master-file row. The user default PIN is
// the old PIN in the closing PIN change.
const char kMFKey[] = "WB_LymtjRcw_TU__";
const char kDefaultUserPin[] = "36052917";
const char kDefaultSoPin[] = "12345678";

// First 8 characters of a PIN's block text (the legacy block form).
bool LegacyBlock(const char* pin, std::string* out) {
    char block[17] = {0};
    unsigned long len = sizeof(block);
    // PinToMac may fill the 17-byte buffer, but only results of at least 8 characters are
    // accepted, and only the first 8 are kept. The buffer is wiped whether or not the conversion
    // succeeded.
    bool ok = CGenUtil::PinToMac(reinterpret_cast<const unsigned char*>(pin), strlen(pin), block, &len) && len >= 8;
    if (ok) out->assign(block, 8);
    bspb::Wipe(block, sizeof(block));
    return ok;
}

// Token-information record (written to file 0003 by a full initialisation).
void PutLe(std::string* rec, size_t off, uint64_t v, size_t n) {
    // Writes v little-endian into n bytes. For off 96, v 0x40D and n 8, offsets 96 to 103 get 0D
    // 04 00 00 00 00 00 00; bytes of v beyond n are dropped.
    for (size_t i = 0; i < n; ++i) (*rec)[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutText(std::string* rec, size_t off, const char* text, size_t field) {
    // Copies at most field bytes and adds no terminator. Shorter text leaves the rest of the field
    // at the record's zero fill, and text that fills the field is not NUL-ended.
    size_t n = strnlen(text, field);
    memcpy(&(*rec)[off], text, n);
}

std::string TokenInfoRecord(const char* label, const std::string& serial16) {
    // Init3F00Body sends only offsets 0 to 159 (0xA0 bytes) of this 208-byte record. Fields that
    // are not set stay zero.
    std::string rec(208, '\0');
    PutText(&rec, 0, label ? label : "", 32);
    PutText(&rec, 32, "QX", 32);
    PutText(&rec, 64, "QX 12345678", 16);
    PutText(&rec, 80, serial16.c_str(), 16);
    PutLe(&rec, 96, 0x40D, 8);
    PutLe(&rec, 104, 10, 8);
    PutLe(&rec, 112, 0, 8);
    PutLe(&rec, 120, 5, 8);
    PutLe(&rec, 128, 0, 8);
    PutLe(&rec, 136, 20, 8);
    PutLe(&rec, 144, 6, 8);
    PutLe(&rec, 152, 2560, 8);
    PutLe(&rec, 160, 0, 8);
    PutLe(&rec, 168, 2560, 8);
    PutLe(&rec, 176, 0, 8);
    rec[184] = 1;  // hardware version 1.0
    rec[186] = 1;  // firmware version 1.0
    return rec;
}

// Challenge from the token enciphered under a hex key (8 or 16 bytes).
bool EncipherChallenge(HDEVICE hDevice, const std::string& keyHex, std::string* out) {
    std::string challenge;
    uint32_t sw = SendRaw(hDevice, "0084000008", &challenge);
    // The challenge must be exactly 16 characters. Any other size, or a non-OK status, fails
    // before enciphering.
    if (sw != BSP_SW_OK || challenge.size() != 16) return false;
    char result[64] = {0};
    unsigned long len = sizeof(result);
    // DES in mode 1 must return exactly 16 characters, which become the proof. The key is hex, so
    // an 8- or 16-byte key arrives as 16 or 32 characters.
    if (!CGenUtil::DES(challenge.c_str(), keyHex.c_str(), 1, result, &len) || len != 16) return false;
    out->assign(result, 16);
    bspb::Wipe(result, sizeof(result));
    return true;
}

// The rows of a full initialisation after the external authentication.
struct ScriptRow {
    const char* cmd;
    const char* key;  // ASCII key appended as hex, or null
};

// Rows run in order and stop at the first non-OK status; rows already sent stay applied on the
// token. Each assembled command is wiped after sending because it may carry a key.
bool RunRows(HDEVICE hDevice, const ScriptRow* rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::string cmd = rows[i].cmd;
        if (rows[i].key) cmd += ToHex(rows[i].key);
        uint32_t sw = SendRaw(hDevice, cmd);
        bspb::Wipe(cmd);
        if (sw != BSP_SW_OK) return false;
    }
    return true;
}

const std::string kFF16 = std::string(32, 'F');

bool Init3F00Body(HDEVICE hDevice, const char* szNewPin, const char* szLabel) {
    SendRaw(hDevice, "0000000000");  // wakes the token; its answer does not matter
    std::string auth;
    // The token's challenge, enciphered under kMFKey, is sent back by the command at 138. Either
    // step failing aborts before anything is created.
    if (!EncipherChallenge(hDevice, ToHex(kMFKey), &auth)) return false;
    if (SendRaw(hDevice, "0082000008" + auth) != BSP_SW_OK) return false;
    SendRaw(hDevice, "00A40000023F00");

    static const ScriptRow kMF[] = {
        {"800E000000", nullptr},
        {"446E193375CDABCDCEBBBABCAC", nullptr},
        {"80E00000173F002F00F2F201FFFF315041592E5359532E4444463031", nullptr},
        {"80E002000B1E00000100F0EF011000FF", nullptr},
        {"80D401001539F0F03302", kMFKey},
    };
    if (!RunRows(hDevice, kMF, sizeof(kMF) / sizeof(kMF[0]))) return false;

    // The first command creates the application, or the alternative runs when the first is
    // refused. Only both failing aborts.
    if (SendRaw(hDevice, "80E001000EADF1F000F1F18001FF51584B4559") != BSP_SW_OK &&
        SendRaw(hDevice, "80E001000EADF17800F1F18001FF51584B4559") != BSP_SW_OK)
        return false;
    SendRaw(hDevice, "00A4000002ADF1");

    const std::string ff16 = kFF16;
    const ScriptRow kADF[] = {
        {"80E002000B1E00000800F0EF00FF00FF", nullptr},
        {"80D401001539F0F33300", "RD_FasbuXjg_QOJ_"},
        {"80D401001536F0EF3301", "RD_OesaDtb_OYW__"},
        {"80D40100153833333301", "YD_Cxuujw_Syvn__"},
        {"80D401110D30F0F03300FFFFFFFFFFFFFFFF", nullptr},
        {"80D401110D31F0F03300FFFFFFFFFFFFFFFF", nullptr},
    };
    // Only the first two ADF rows run here. The PIN rows at 171 must come between them and the
    // remaining four, which run at 177 starting from kADF + 2.
    if (!RunRows(hDevice, kADF, 2)) return false;
    // SO and user PIN in the legacy block form of the delivery PINs, so that
    // the closing PIN change from the default user PIN can succeed.
    std::string so, user;
    // If either conversion fails, nothing is written for the PINs. The block strings and the
    // commands that hold them are wiped once both sends are done.
    if (!LegacyBlock(kDefaultSoPin, &so) || !LegacyBlock(kDefaultUserPin, &user)) return false;
    std::string soCmd = "80D401010D3AF0EF5503" + ToHex(so.c_str());
    std::string userCmd = "80D401000D3AF0EF5501" + ToHex(user.c_str());
    bool pinsOk = SendRaw(hDevice, soCmd) == BSP_SW_OK && SendRaw(hDevice, userCmd) == BSP_SW_OK;
    bspb::Wipe(soCmd);
    bspb::Wipe(userCmd);
    bspb::Wipe(so);
    bspb::Wipe(user);
    if (!pinsOk) return false;
    if (!RunRows(hDevice, kADF + 2, sizeof(kADF) / sizeof(kADF[0]) - 2)) return false;
    static const char* const kReserved[] = {
        "80D401121530F0F03310", "80D401121531F0F03310", "80D401131530F0F03330", "80D401131531F0F03330",
        "80D401141530F0F03305", "80D401141531F0F03305", "80D401151530F0F03306", "80D401151531F0F03306",
    };
    // Eight reserved slots, each head followed by kFF16 (32 'F', so 16 bytes of 0xFF). The first
    // refusal aborts.
    for (const char* head : kReserved)
        if (SendRaw(hDevice, std::string(head) + ff16) != BSP_SW_OK) return false;

    static const ScriptRow kFiles[] = {
        {"80E002000B000001004CF0F1010000FF", nullptr}, {"80E002000B0000020474F0F1020000FF", nullptr},
        {"80E002000B00000300A0F0F1030000FF", nullptr}, {"80E002000B0000040004F0F1040000FF", nullptr},
        {"80E002000B00000500201133050000FF", nullptr}, {"80E002000B0000060020F0F00600FFFF", nullptr},
    };
    if (!RunRows(hDevice, kFiles, sizeof(kFiles) / sizeof(kFiles[0]))) return false;

    // Label file: the label the device filter looks for, 76 bytes in all.
    char head[32];
    // With label length 5 ('TOLVA'), the head is 20 characters and the label adds 10. Padding with
    // 'F' to 162 characters gives 81 bytes: a 5-byte head plus the 76 (0x4C) data bytes.
    snprintf(head, sizeof(head), "00D681004C00000300%02X", 5);
    std::string label = std::string(head) + ToHex("TOLVA");
    label.resize(162, 'F');
    if (SendRaw(hDevice, label) != BSP_SW_OK) return false;
    if (SendRaw(hDevice, "00D682004C" + std::string(152, 'F')) != BSP_SW_OK) return false;

    std::string info;
    uint32_t sw = SendRaw(hDevice, "803200001E", &info);
    if (sw != BSP_SW_OK) {
        char retry[16];
        // A refused read is repeated with the length taken from the low byte of the status; for
        // example, 0x6C12 gives '8032000012'. A second failure aborts.
        snprintf(retry, sizeof(retry), "80320000%02x", sw & 0xFF);
        if (SendRaw(hDevice, retry, &info) != BSP_SW_OK) return false;
    }
    // A response of 20 characters or fewer gives an empty serial, which leaves the serial field of
    // the record zero.
    std::string serial = info.size() > 20 ? info.substr(20, 16) : std::string();
    // File 0003 holds 160 bytes: the command carries exactly what fits, so
    // that its length byte and its data agree.
    std::string rec = TokenInfoRecord(szLabel, serial);
    // Only 0xA0 bytes of the record are hex-encoded, 320 characters, which matches the length byte
    // 0xA0 of the command.
    if (SendRaw(hDevice, "00D68300A0" + ToHex(reinterpret_cast<const unsigned char*>(rec.data()), 0xA0)) !=
        BSP_SW_OK)
        return false;
    if (SendRaw(hDevice, "00D684000400070000") != BSP_SW_OK) return false;

    // The closing change from the default user PIN to szNewPin decides the result; 0 from
    // BSP_ChangePIN is success.
    return BSP_ChangePIN(hDevice, 1, 0, reinterpret_cast<const unsigned char*>(kDefaultUserPin),
                         sizeof(kDefaultUserPin) - 1, reinterpret_cast<const unsigned char*>(szNewPin),
                         static_cast<uint32_t>(strlen(szNewPin))) == 0;
}

uint32_t Init3F00ForCOS40Body(HDEVICE hDevice) {
    unsigned char resp[256];
    unsigned int respLen = sizeof(resp);
    // A failed selection returns 0, but a refused erase at 226 returns its status word. A 0x6Cxx
    // answer therefore reaches the caller as a request to press the key.
    if (FSP_SelectApp(hDevice, 0xADF1, resp, &respLen) != 0) return 0;
    uint32_t sw = SendRaw(hDevice, "80EE000000");
    if (sw != BSP_SW_OK) return sw;
    respLen = sizeof(resp);
    if (FSP_SelectApp(hDevice, 0xADF1, resp, &respLen) != 0) return 0;

    unsigned char pin[64];
    unsigned int pinLen = sizeof(pin);
    // Only 8- or 16-byte default PINs are used, the key sizes EncipherChallenge accepts. The
    // buffer is wiped on every path.
    if (FSP_GetDefaultPin(hDevice, 0, pin, &pinLen) != 0 || (pinLen != 8 && pinLen != 16)) {
        bspb::Wipe(pin, sizeof(pin));
        return 0;
    }
    std::string pinHex = ToHex(pin, pinLen);
    bspb::Wipe(pin, sizeof(pin));
    std::string proof;
    bool ok = EncipherChallenge(hDevice, pinHex, &proof);
    bspb::Wipe(pinHex);
    if (!ok) return 0;
    char head[16];
    snprintf(head, sizeof(head), "042000%02X08", 0);
    if (SendRaw(hDevice, head + proof) != BSP_SW_OK) return 0;

    static const char* const kRows[] = {
        "80E002000B0000020474F0F1020000FF",
        nullptr,  // end marker of the container table
        "80E002000B00000300A0F0F1030000FF",
        "80E002000B0000040004F0F1040000FF",
        "00D68300A051756F7276616E7461204B657920312E32000000000000004E010000190000005158000001000000010000000E0000004E0100009C0000000000000038010000515820313233343536373800CDABBADC383530333230323437313233000000000D0400000A0000000000000005000000000000000800000001000000000A000000000000000A000F000000060100010000000000000000000000000000000000",
        "00D683002051756F7276616E7461204B657920312E320000005031315F4F70656E544F4B45",
        "00D684000400300000",
    };
    for (const char* row : kRows) {
        // The null entry becomes '00D600004C' plus 152 'F', which writes 76 bytes of 0xFF over the
        // container table. Any refused row returns 0, with the earlier rows already applied.
        std::string cmd = row ? std::string(row) : "00D600004C" + std::string(152, 'F');
        if (SendRaw(hDevice, cmd) != BSP_SW_OK) return 0;
    }
    return 1;
}

}  // namespace

// Below version 0x40 this gives the six-digit PIN that the legacy formatting sets; otherwise it
// gives the default user PIN.
const char* InitialUserPin(unsigned int ulCOSVersion) { return ulCOSVersion < 0x40 ? "590417" : kDefaultUserPin; }

void SetFormatPromptHandler(PFN_FORMAT_PROMPT pfn) { g_pfnFormatPrompt.store(pfn); }
void SetFormatRequestHandler(PFN_FORMAT_REQUEST pfn) { g_pfnFormatRequest.store(pfn); }
PFN_FORMAT_PROMPT GetFormatPromptHandler() { return g_pfnFormatPrompt.load(); }

bool Init3F00(HDEVICE hDevice, const char* szEAKey, const char* szReloadKey, const char* szNewPin, int /*nPinLen*/,
              const char* szLabel) {
    if (!hDevice || !szEAKey || !szReloadKey || !szNewPin) return false;
    try {
        // The transaction is held for the whole script, so every command of the rebuild runs
        // inside it. A failed start or any exception returns false.
        CBSPTransaction tx(hDevice);
        if (!tx.ok()) return false;
        return Init3F00Body(hDevice, szNewPin, szLabel);
    } catch (...) {
        return false;
    }
}

uint32_t Init3F00ForCOS40(HDEVICE hDevice) {
    if (!hDevice) return 0;
    try {
        CBSPTransaction tx(hDevice);
        if (!tx.ok()) return 0;
        return Init3F00ForCOS40Body(hDevice);
    } catch (...) {
        return 0;
    }
}

// Without a window the owner can still press the key: ask again while the
// token counts down, and give up shortly after the count-down.
uint32_t WaitForKeyThenFormat(HDEVICE hDevice, unsigned int ulWaitSeconds) {
    using Clock = std::chrono::steady_clock;
    // Allows two seconds past the token's countdown. For ulWaitSeconds 10, the loop tries about 48
    // times, 250 ms apart, over 12 seconds.
    auto deadline = Clock::now() + std::chrono::seconds(ulWaitSeconds + 2);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        uint32_t rc = Init3F00ForCOS40(hDevice);
        // Only a 0x6Cxx answer keeps the loop going; 1, 0 or any other status is returned at once.
        if ((rc & 0xFF00) != 0x6C00) return rc;
        if (Clock::now() >= deadline) return 0;
    }
}

namespace {
// The status is kept per thread, so FormatDeviceLastStatus must be called on the thread that ran
// FormatDevice.
thread_local uint32_t t_formatStatus = 0;

// The token's answer behind a failed formatting, for callers that tell the
// owner's refusal from a wait that ran out.
bool FormatOutcome(uint32_t rc) {
    if (rc == 1) {
        t_formatStatus = 0;
        return true;
    }
    // A countdown that ended while the token still waited, or no answer at all.
    t_formatStatus = (rc & 0xFF00) == 0x6C00 || rc == 0 ? 0x9302 : rc;
    return false;
}
}  // namespace

uint32_t FormatDeviceLastStatus() { return t_formatStatus; }

bool FormatDevice(HDEVICE hDevice, char* szNewPin, int nPinLen, unsigned int ulCOSVersion, void* pParent) {
    // Set before any check, so every early return reports 0x80000001. Only a legacy success sets
    // 0, and FormatOutcome replaces the value on the current path.
    t_formatStatus = 0x80000001;
    if (!hDevice) return false;
    // Version 0: it could not be read. The legacy rebuild would destroy a
    // current token, the current way would fail on a legacy one.
    if (ulCOSVersion == 0) return false;
    try {
        if (ulCOSVersion < 0x40) {
            if (!szNewPin) return false;
            const bool ok = Init3F00(hDevice, ToHex("GNAlwjJmm_XWH___").c_str(), ToHex("YD_Cxuujw_Syvn__").c_str(),
                                     szNewPin, nPinLen, TOKEN_INFO_LABEL);
            if (ok) t_formatStatus = 0;
            return ok;
        }
        uint32_t rc = Init3F00ForCOS40(hDevice);
        // The low byte of a 0x6Cxx answer is passed on as the wait time; for example, 0x6C1E gives
        // 30. With no prompt installed, the call fails with 0x80000001 still set.
        if ((rc & 0xFF00) == 0x6C00) {
            // The token waits for its key to be pressed before it erases.
            PFN_FORMAT_PROMPT prompt = g_pfnFormatPrompt.load();
            if (!prompt) return false;
            // The prompt answers with the retried formatting's result: only 1
            // is a formatted token. A wait that ran out (9302) or any other
            // status is a failure, not the success it would otherwise read as.
            return FormatOutcome(prompt(4, hDevice, rc & 0xFF, pParent));
        }
        return FormatOutcome(rc);
    } catch (...) {
        return false;
    }
}

bool FormatDevice(HDEVICE hDevice, char* szNewPin, int nPinLen, unsigned int ulCOSVersion) {
    // Forwards to the manager's handler. Without a handler, or if it throws, the result is false.
    PFN_FORMAT_REQUEST request = g_pfnFormatRequest.load();
    if (!request) return false;
    try {
        return request(hDevice, szNewPin, nPinLen, ulCOSVersion);
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Initial-PIN flag

bool ReadInitPinFlgForCOS40(HDEVICE hDevice) {
    if (!hDevice) return true;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return true;
    unsigned char info[256];
    unsigned int len = 2;
    // Only two bytes are asked for, and bit 0x80 of the second byte is the flag. Any failure to
    // read reports true, as does a null device or a failed transaction.
    if (FSP_GetPinInfo(hDevice, 0, info, &len) != 0 || len < 2) return true;
    return (info[1] & 0x80) != 0;
}

bool ReadInitPinFlg(HDEVICE hDevice, unsigned int ulCOSVersion) {
    if (ulCOSVersion >= 0x40) return ReadInitPinFlgForCOS40(hDevice);
    if (!hDevice) return true;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return true;
    unsigned char b = 0;
    unsigned int len = 1;
    // Below 0x40 the flag is byte 0 of file 0006. It counts as set when it equals 1, the value
    // WriteInitPinFlg writes there.
    if (FSP_ReadBinary(hDevice, 0x0006, 0, &b, &len) != 0) return true;
    return b == 1;
}

bool WriteInitPinFlg(HDEVICE hDevice) {
    if (!hDevice) return false;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return false;
    unsigned char b = 1;
    unsigned int len = 1;
    return FSP_WriteBinary(hDevice, 0x0006, 0, &b, &len) == 0;
}

bool IsChangedInitPin(HDEVICE hDevice) {
    if (!hDevice) return true;
    tagDEVICE_INFOMATION info;
    memset(&info, 0, sizeof(info));
    // A failed device-info read reports true; otherwise the COS version decides which flag layout
    // is read.
    if (BSP_GetDeviceInfo(hDevice, &info) != 0) return true;
    return ReadInitPinFlg(hDevice, info.ulCOSVersion);
}

// ---------------------------------------------------------------------------
// User-PIN state

namespace {

// 0 on success with the first byte of the user-PIN information, else the status.
uint32_t UserPinInfo(HDEVICE hDevice, unsigned char* first) {
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    unsigned char info[256];
    unsigned int len = 2;
    uint32_t rc = FSP_GetPinInfo(hDevice, 0, info, &len);
    // A success that returns no bytes becomes BSP_ERR_FAIL, so first is never taken from an empty
    // answer.
    if (rc == 0 && len < 1) return BSP_ERR_FAIL;
    if (rc == 0) *first = info[0];
    return rc;
}

uint32_t EmptyVerify(HDEVICE hDevice) {
    static const unsigned char kEmpty[1] = {0};
    return BSP_VerifyPIN(hDevice, 0, 0, kEmpty, 0);
}

}  // namespace

bool CheckUserPinLocked(HDEVICE hDevice, unsigned int ulCOSVersion) {
    if (!hDevice) return false;
    if (ulCOSVersion >= 0x40) {
        unsigned char first = 0;
        uint32_t rc = UserPinInfo(hDevice, &first);
        // The low four bits of the first byte are the remaining tries, so 0x35 means 5. Zero tries
        // or a failed read counts as locked.
        return rc != 0 || (first & 0x0F) == 0;
    }
    uint32_t sw = EmptyVerify(hDevice);
    // Below 0x40, an empty-PIN verify reports the state: 0x63C0 (no tries left) or 0x6983 means
    // locked.
    return sw == 0x63C0 || sw == 0x6983;
}

int CheckUserPinLeft(HDEVICE hDevice, unsigned int ulCOSVersion) {
    if (!hDevice) return -1;
    if (ulCOSVersion >= 0x40) {
        unsigned char first = 0;
        uint32_t rc = UserPinInfo(hDevice, &first);
        if (rc == 0x6983) return 0;
        if (rc != 0) return -1;
        return first & 0x0F;
    }
    uint32_t sw = EmptyVerify(hDevice);
    if (sw == 0x6983) return 0;
    // A status of 0x63Cn carries n tries, so 0x63C3 gives 3. 0x6983 gives 0, and anything else
    // gives -1.
    if ((sw & 0xFFF0) == 0x63C0) return static_cast<int>(sw & 0x0F);
    return -1;
}

// ---------------------------------------------------------------------------
// Containers

int DeletePreviousCert(HDEVICE hDevice, unsigned char* /*pbData*/, unsigned long /*ulValue1*/,
                       unsigned long /*ulValue2*/) {
    if (!hDevice) return 0;
    // Room for 15 names of up to 64 characters, each with its NUL, plus a final byte. A count
    // above 15 is rejected before parsing.
    char names[15 * 65 + 1];
    memset(names, 0, sizeof(names));
    uint32_t count = 15;
    if (BSP_EnumContainers(hDevice, names, &count) != 0 || count > 15) return 0;
    const char* p = names;
    const char* end = names + sizeof(names) - 1;
    // Names are packed one after another, separated by NULs. The loop visits only the first
    // count-1, so the last enumerated container is kept, and end stops strnlen before the final
    // zero byte.
    for (uint32_t i = 0; i + 1 < count && p < end; ++i) {
        std::string name(p, strnlen(p, static_cast<size_t>(end - p)));
        p += name.size() + 1;
        HCONTAINER hCon = nullptr;
        // A name that cannot be opened is skipped. For each of the others, both key sets are
        // deleted before the container itself, and then its handle is freed.
        if (BSP_FindContainer(hDevice, name.c_str(), &hCon) != 0 || !hCon) continue;
        BSP_DeleteKeySet(hCon, BSP_KEY_EXCHANGE);
        BSP_DeleteKeySet(hCon, BSP_KEY_SIGN);
        BSP_DeleteContainer(hCon);
        BSP_FreeContainer(hCon);
    }
    return 0;
}

bool DeleteAllContainer(HDEVICE, int) { return true; }

void CancelPinStatus() { g_IsVerifyedPIN = false; }
void SetNewSetFlg() { g_IsNewSet = true; }
void RemoveNewSetFlg() { g_IsNewSet = false; }
