// Inner device operations behind the SKF device exports.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SKFFrame.h"
#include "Util.h"

namespace {

// Each of these constants is sixteen characters, so hexOf gives 32 hex digits. With the 5 bytes
// placed before them in KDev_CreateFileMap, that makes the length 21 those commands send.
const char kMasterKey[] = "WB_LymtjRcw_TU__";
const char kAppKey[] = "RD_OesaDtb_OYW__";
const char kReloadKey[] = "YD_Cxuujw_Syvn__";
const char kMakerAddress[] = "https://www.marvole.com";  // 23 characters: file 0007
const char kFriendName[] = "Quorvanta Key V1.2";

// AscToHex gets room for 2n characters plus a terminator, and the string is then cut to exactly 2n
// characters; for example, 3 bytes give 6 characters.
std::string hexOf(const void* p, size_t n) {
    std::string s(n * 2 + 1, '\0');
    CGenUtil::AscToHex(&s[0], static_cast<const unsigned char*>(p), static_cast<int>(n));
    s.resize(n * 2);
    return s;
}
// Converts the text without its terminating NUL.
std::string hexOf(const char* text) { return hexOf(text, strlen(text)); }

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts output longer than 2099 characters.
std::string fmt(const char* f, ...) {
    char buf[2100];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// One raw exchange; the answer data (hex text) goes to *reply when given.
// A failed exchange gives 0x8000000F, never a success.
uint32_t sendApdu(HDEVICE hDev, const std::string& cmd, std::string* reply = nullptr) {
    // The hex command is passed on as a NUL-terminated copy. The reply buffer's last byte is
    // forced to NUL, so *reply holds at most 4199 characters. The status word is returned as is,
    // and callers compare it with 0x9000.
    std::vector<char> c(cmd.begin(), cmd.end());
    c.push_back('\0');
    std::vector<char> r(4200, '\0');
    unsigned int sw = 0;
    int n = FSP_XSendAPDU(hDev, c.data(), r.data(), &sw);
    if (n < 0) return 0x8000000F;
    r.back() = '\0';
    if (reply) *reply = r.data();
    return sw;
}

// Shows the header of a raw command and hides the data of commands that
// carry PINs or keys: the command trace's rule, so both logs agree.
std::string commandForTrace(const BYTE* cmd, ULONG len) {
    // Leaves room for two characters per command byte plus a NUL, and the result is trimmed at the
    // first NUL the masker leaves.
    std::string out(2 * static_cast<size_t>(len) + 1, '\0');
    CUtil::MaskApduForTrace(cmd, len, &out[0], out.size());
    out.resize(strnlen(out.c_str(), out.size()));
    return out;
}

}  // namespace

// Ends the transaction whatever ulLockDepth says, then closes the device and frees the context.
void Destory_Dev_Handle(tagOBJECTHDR* pObj) {
    auto* ctx = reinterpret_cast<tagDevCtx*>(pObj);
    // A lock still held when the last reference goes would block every other
    // process for the rest of this one's life.
    if (ctx->hTrans) BSP_EndTransaction(ctx->hTrans);
    ctx->hTrans = nullptr;
    KDev_Close(ctx);
    free(ctx);
}

ULONG KDev_Enum(char* szList, ULONG* pulSize) {
    SkfLog(4, "KDev_Enum start...\n");
    if (!pulSize) return SAR_INVALIDPARAMERR;
    // A null szList only reports the size, and count 0 gives size 0. total includes the closing
    // NUL, which is written after total-1 bytes are copied.
    std::vector<char> buf(4160, '\0');
    uint32_t count = 0;
    uint32_t rv = BSP_EnumDevices(buf.data(), &count);
    if (rv) return rv;
    if (count == 0) {
        *pulSize = 0;
        return SAR_OK;
    }
    size_t total = CF_NameListSize(buf.data(), buf.size(), count);
    if (szList) {
        // Here *pulSize is left as it was, while KContainer_Enum reports the needed size.
        if (total > *pulSize) return SAR_BUFFER_TOO_SMALL;
        memcpy(szList, buf.data(), total - 1);
        szList[total - 1] = '\0';
    }
    *pulSize = static_cast<ULONG>(total);
    return SAR_OK;
}

ULONG KDev_Open(const char* szName, tagDevCtx* ctx) {
    if (!szName || !ctx) return SAR_INVALIDPARAMERR;
    HDEVICE hDev = nullptr;
    uint32_t rv = BSP_OpenDevice(szName, &hDev);
    if (rv || !hDev) {
        SkfLog(1, "BSP_OpenDevice err[%#x]\n", rv);
        return rv ? rv : 0x80000000u;
    }
    // hDev is stored before the device information is read, so when that read fails the handle is
    // still in ctx for KDev_Close.
    ctx->hDev = hDev;
    size_t n = strlen(szName);
    // Drops the last two characters of the connect name and cuts the rest to 255: "TokenA01"
    // becomes "TokenA". A name of one or two characters gives an empty szDevName.
    n = n >= 2 ? n - 2 : 0;
    if (n > sizeof ctx->szDevName - 1) n = sizeof ctx->szDevName - 1;
    memcpy(ctx->szDevName, szName, n);
    ctx->szDevName[n] = '\0';
    tagDEVICE_INFOMATION info;
    memset(&info, 0, sizeof info);
    rv = BSP_GetDeviceInfo(hDev, &info);
    if (rv) {
        SkfLog(1, "BSP_GetDeviceInfo err[%#x]", rv);
        return rv;
    }
    // Stored in the context; ensureLoggedIn reads the version from the token again.
    ctx->ulCOSVersion = info.ulCOSVersion;
    return SAR_OK;
}

// Clears hDev, so calling it again does nothing. It always returns SAR_OK.
ULONG KDev_Close(tagDevCtx* ctx) {
    if (ctx && ctx->hDev) {
        BSP_CloseDevice(ctx->hDev);
        ctx->hDev = nullptr;
    }
    return SAR_OK;
}

// Uses its own short-lived handle rather than an open context. A device that cannot be opened
// reports DEV_ABSENT_STATE with SAR_OK.
ULONG KDev_GetState(const char* szName, ULONG* pulState) {
    if (!szName || !pulState) return SAR_INVALIDPARAMERR;
    HDEVICE hDev = nullptr;
    if (BSP_OpenDevice(szName, &hDev) || !hDev) {
        *pulState = DEV_ABSENT_STATE;
        return SAR_OK;
    }
    uint32_t sw = 0;
    {
        CBSPTransaction trans(hDev);
        // sw stays 0 when the transaction cannot start. Afterwards only status word 0x6700 counts
        // as present; 0, 0x8000000F or any other word gives DEV_UNKNOW_STATE.
        sw = trans.ok() ? sendApdu(hDev, "0084000000") : 0;
    }
    *pulState = sw == 0x6700 ? DEV_PRESENT_STATE : DEV_UNKNOW_STATE;
    BSP_CloseDevice(hDev);
    return SAR_OK;
}

ULONG KDev_SetLabel(tagDevCtx* ctx, const char* szLabel) {
    if (!ctx || !ctx->hDev) {
        SkfLog(4, "[%s]Null Pointer: \n", "hDevCtx->hDev");
        return SAR_INVALIDPARAMERR;
    }
    if (!szLabel) return SAR_INVALIDPARAMERR;
    // The transaction spans both the select and the write, so no other caller's commands come
    // between them.
    CBSPTransaction trans(ctx->hDev);
    if (!trans.ok()) return 0x80000010;
    unsigned char resp[256];
    unsigned int respLen = sizeof resp;
    uint32_t rv = FSP_SelectApp(ctx->hDev, 0xADF1, resp, &respLen);
    if (rv) {
        SkfLog(1, "FSP_SelectApp 0xADF1 err[%#x]", rv);
        return rv;
    }
    // The label file always receives 32 bytes. A shorter label is padded with zeros, and a label
    // of 32 or more characters is cut to 32 with no terminator.
    unsigned char label[32] = {0};
    memcpy(label, szLabel, strnlen(szLabel, sizeof label));
    unsigned int len = sizeof label;
    rv = FSP_WriteBinary(ctx->hDev, 0x0003, 0, label, &len);
    if (rv) SkfLog(1, "FSP_WriteBinary 0x0003 err[%#x]", rv);
    return rv;
}

ULONG KDev_GetLabel(tagDevCtx* ctx, char* szLabel) {
    if (!ctx || !ctx->hDev) {
        SkfLog(4, "[%s]Null Pointer: \n", "hDevCtx->hDev");
        return SAR_INVALIDPARAMERR;
    }
    if (!szLabel) return SAR_INVALIDPARAMERR;
    CBSPTransaction trans(ctx->hDev);
    if (!trans.ok()) return 0x80000010;
    unsigned char resp[256];
    unsigned int respLen = sizeof resp;
    uint32_t rv = FSP_SelectApp(ctx->hDev, 0xADF1, resp, &respLen);
    if (rv) {
        SkfLog(1, "FSP_SelectApp 0xADF1 err[%#x]", rv);
        return rv;
    }
    // The extra byte keeps a NUL after the 32 bytes read. At most 31 characters are copied, so
    // szLabel must hold 32 bytes.
    unsigned char label[33] = {0};
    unsigned int len = 32;
    rv = FSP_ReadBinary(ctx->hDev, 0x0003, 0, label, &len);
    if (rv) {
        SkfLog(1, "FSP_ReadBinary 0x0003 err[%#x]", rv);
        return rv;
    }
    size_t n = strnlen(reinterpret_cast<char*>(label), 31);
    memcpy(szLabel, label, n);
    szLabel[n] = '\0';
    return SAR_OK;
}

ULONG KDev_GetInfo(tagDevCtx* ctx, DEVINFO* pInfo) {
    if (!ctx || !ctx->hDev || !pInfo) return SAR_INVALIDPARAMERR;
    tagDEVICE_INFOMATION info;
    memset(&info, 0, sizeof info);
    uint32_t rv = BSP_GetDeviceInfo(ctx->hDev, &info);
    if (rv) {
        SkfLog(4, "BSP_GetDeviceInfo err[%x]...\n", rv);
        return rv;
    }
    // Only Label and SerialNumber come from the token; the versions, capabilities, space and
    // buffer figures are fixed values.
    pInfo->Version = {1, 0};
    memset(pInfo->Manufacturer, 0, sizeof pInfo->Manufacturer);
    memset(pInfo->Issuer, 0, sizeof pInfo->Issuer);
    strcpy(pInfo->Manufacturer, "Marvole");
    strcpy(pInfo->Issuer, "Marvole");
    memset(pInfo->Label, 0, sizeof pInfo->Label);
    // Each copy stops one byte short of the field, and the memset beforehand leaves that byte as
    // the terminator.
    memcpy(pInfo->Label, info.szFriendName, strnlen(info.szFriendName, sizeof pInfo->Label - 1));
    CF_FilterOutBlank(pInfo->Label);
    memset(pInfo->SerialNumber, 0, sizeof pInfo->SerialNumber);
    memcpy(pInfo->SerialNumber, info.szCFCASerialNumber,
           strnlen(info.szCFCASerialNumber, sizeof pInfo->SerialNumber - 1));
    pInfo->HWVersion = {1, 0};
    pInfo->FirmwareVersion = {4, 0};
    pInfo->AlgSymCap = 0x1D03;
    pInfo->AlgAsymCap = 0x00030100;
    pInfo->AlgHashCap = 7;
    pInfo->DevAuthAlgId = 0x1001;
    pInfo->TotalSpace = 0xF000;
    pInfo->FreeSpace = 0x7800;
    pInfo->MaxECCBufferSize = 0xFA00;
    pInfo->MaxBufferSize = 0xFA00;
    return SAR_OK;
}

// The lock is the per-token transaction. Nested locks on one handle only
// count, so a caller that locks twice and unlocks twice neither blocks itself
// nor loses the lock early.
ULONG KDev_Lock(tagDevCtx* ctx, ULONG ulTimeOut) {
    // ulTimeOut only applies when no transaction is held yet; a nested call ignores it.
    if (!ctx || !ctx->hDev) return SAR_INVALIDPARAMERR;
    if (ctx->hTrans) {
        ++ctx->ulLockDepth;
        return SAR_OK;
    }
    HTRANSACTION h = BSP_BeginTransaction(ctx->hDev, ulTimeOut);
    // A null transaction handle gives 0x80000010 and leaves ulLockDepth unchanged.
    if (!h) return 0x80000010;
    ctx->hTrans = h;
    ctx->ulLockDepth = 1;
    return SAR_OK;
}

ULONG KDev_Unlock(tagDevCtx* ctx) {
    if (!ctx) return SAR_INVALIDPARAMERR;
    // Unlocking without a lock succeeds and changes nothing.
    if (!ctx->hTrans) return SAR_OK;
    if (ctx->ulLockDepth > 1) {
        --ctx->ulLockDepth;
        return SAR_OK;
    }
    BSP_EndTransaction(ctx->hTrans);
    ctx->hTrans = nullptr;
    ctx->ulLockDepth = 0;
    return SAR_OK;
}

ULONG KDev_Transmit(tagDevCtx* ctx, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
    if (!ctx || !ctx->hDev || !pbCommand || !pbData || !pulDataLen) return SAR_INVALIDPARAMERR;
    // One command APDU travels as at most 2048 hex characters.
    if (ulCommandLen == 0 || ulCommandLen > 1024) return SAR_INDATALENERR;
    CGenUtil::WriteLog(1, "KDev_Transmit start...\n");
    // The trace prints the command through commandForTrace, not as raw hex.
    CGenUtil::WriteLog(1, "pbCommand=%s\n", commandForTrace(pbCommand, ulCommandLen).c_str());
    std::string reply;
    uint32_t sw;
    {
        // The transaction ends at the closing brace, before the reply is checked and copied.
        CBSPTransaction trans(ctx->hDev);
        if (!trans.ok()) return 0x80000010;
        sw = sendApdu(ctx->hDev, hexOf(pbCommand, ulCommandLen), &reply);
    }
    // Any status word other than 0x9000 is returned as the result, including 0x8000000F for a
    // failed exchange.
    if (sw != 0x9000) {
        SkfLog(1, "FSP_XSendAPDU SW err[%#x]", sw);
        return sw;
    }
    // The reply is copied as hex text with its NUL, so the buffer needs one byte more than the
    // reported length. Example: a reply of "01A2" needs *pulDataLen of at least 5 and sets it to
    // 4.
    if (*pulDataLen < reply.size() + 1) {
        SkfLog(1, "buffer too small, need [%d] act[%d]", static_cast<int>(reply.size()),
               static_cast<int>(*pulDataLen));
        return SAR_INDATALENERR;
    }
    memcpy(pbData, reply.c_str(), reply.size() + 1);
    *pulDataLen = static_cast<ULONG>(reply.size());
    return SAR_OK;
}

ULONG KDev_CreateFileMap(tagDevCtx* ctx, const char* szAppName, const char* szAdminPin, ULONG ulAdminPinRetryCount,
                         const char* szUserPin, ULONG ulUserPinRetryCount, ULONG ulCreateFileRights) {
    if (!ctx || !ctx->hDev) {
        SkfLog(4, "[%s]Null Pointer: \n", "hDevCtx->hDev");
        return SAR_INVALIDPARAMERR;
    }
    // The retry counts go into one hex digit each.
    if (!szAppName || !szAdminPin || !szUserPin || ulAdminPinRetryCount == 0 || ulAdminPinRetryCount > 15 ||
        ulUserPinRetryCount == 0 || ulUserPinRetryCount > 15)
        return SAR_INVALIDPARAMERR;
    HDEVICE hDev = ctx->hDev;
    // One transaction, with 300000 passed as its timeout, covers the whole command sequence, so no
    // other caller's commands come between its steps.
    CBSPTransaction trans(hDev, 300000);
    if (!trans.ok()) return 0x80000010;
    try {
        uint32_t sw = sendApdu(hDev, "00A4000002ADF1");
        // Returns 1 when the status word has every bit of 0x6100 set, as 0x6100 and 0x6F00 do.
        // 0x9000, and the 0x8000000F of a failed exchange, go on.
        if ((sw & 0x6100) == 0x6100) return 1;
        // SKF_STEP returns the first status word other than 0x9000. Commands already sent stay
        // applied on the token, and the transaction still ends through its destructor.
        auto step = [&](const std::string& cmd) { return sendApdu(hDev, cmd); };
#define SKF_STEP(cmd)                       \
    do {                                    \
        uint32_t s_ = step(cmd);            \
        if (s_ != 0x9000) return s_;        \
    } while (0)
        SKF_STEP("446E193375CDABCDCEBBBABCAC");
        SKF_STEP("80E00000173F002F00F2F201FFFF315041592E5359532E4444463031");
        SKF_STEP("80E002000B1E00000100F0EF011000FF");
        // Length 21 is the 5 bytes before the key plus the key's 16 bytes.
        SKF_STEP(fmt("80D40100%02X39F0F03302%s", 21, hexOf(kMasterKey).c_str()));

        unsigned r;
        // The rights value picks one byte that goes into the create command twice; unlisted values
        // give 0x00.
        switch (ulCreateFileRights) {
            case 0x10: r = 0xF1; break;
            case 0x00: r = 0xEF; break;
            case 0x01: r = 0xF3; break;
            case 0xFF: r = 0xF0; break;
            default: r = 0x00; break;
        }
        // The name is cut to 16 characters, and a name shorter than 5 is padded with F to 10 hex
        // digits. Example: "AB" gives "4142FFFFFF", so idBytes is 5 and the length byte is 14
        // (0x0E). A 16-character name gives 32 digits and a length of 25.
        std::string name(szAppName, strnlen(szAppName, 16));
        std::string id = hexOf(name.data(), name.size());
        if (name.size() < 5) id.append(10 - id.size(), 'F');
        unsigned idBytes = static_cast<unsigned>(id.size() / 2);
        // The second form of the create is tried only when the first does not return 0x9000, and
        // only a failure of the second stops the sequence.
        sw = step(fmt("80E00100%02XADF1F000%02X%02X8001FF%s", idBytes + 9, r, r, id.c_str()));
        if (sw != 0x9000) SKF_STEP(fmt("80E00100%02XADF17800%02X%02X8001FF%s", idBytes + 9, r, r, id.c_str()));
        // The status of this re-selection is not checked.
        step("00A4000002ADF1");
        SKF_STEP("80E002000B1E00000800F0EF00FF00FF");
        SKF_STEP(fmt("80D40100%02x39F0F33300%s", 21, hexOf(kMasterKey).c_str()));
        SKF_STEP("80E002000B0000EF0001F0F1EF0000FF");

        char block[17] = {0};
        unsigned long blockLen = sizeof block;
        // A failed conversion returns SAR_INVALIDPARAMERR with the earlier commands already
        // applied.
        if (!CGenUtil::PinToMac(reinterpret_cast<const unsigned char*>(szAdminPin), strlen(szAdminPin), block,
                                &blockLen))
            return SAR_INVALIDPARAMERR;
        // The length byte is half the block's text length plus 5, so a 16-character block gives
        // 0x0D. Each retry count fills one hex digit twice, which is why counts above 15 are
        // refused.
        SKF_STEP(fmt("80D40101%02X3AF0EF%01X%01X03%s", static_cast<unsigned>(strlen(block) / 2 + 5),
                     static_cast<unsigned>(ulAdminPinRetryCount), static_cast<unsigned>(ulAdminPinRetryCount),
                     block));
        // Wiped after use, and blockLen is reset, so the user PIN starts from a cleared buffer.
        memset(block, 0, sizeof block);
        blockLen = sizeof block;
        if (!CGenUtil::PinToMac(reinterpret_cast<const unsigned char*>(szUserPin), strlen(szUserPin), block,
                                &blockLen))
            return SAR_INVALIDPARAMERR;
        SKF_STEP(fmt("80D40100%02X3AF0EF%01X%01X01%s", static_cast<unsigned>(strlen(block) / 2 + 5),
                     static_cast<unsigned>(ulUserPinRetryCount), static_cast<unsigned>(ulUserPinRetryCount),
                     block));
        memset(block, 0, sizeof block);
        SKF_STEP(fmt("80D40100%02x36F0EF3301%s", 21, hexOf(kAppKey).c_str()));
        SKF_STEP(fmt("80D40100%02x3833333301%s", 21, hexOf(kReloadKey).c_str()));
        SKF_STEP("80E002000B000001004CF0F1010000FF");
        // Length 8 covers the 4 fixed bytes, the byte 03, the 2 bytes of "5158" and the trailing
        // 00.
        SKF_STEP(fmt("00D68100%02X00000300%02X%s00", 8, 3, "5158"));
        SKF_STEP("80E002000B000007004CF0F1070000FF");
        // 24 is kMakerAddress's 23 characters plus the trailing 00.
        SKF_STEP(fmt("00D68700%02X%s00", 24, hexOf(kMakerAddress).c_str()));
        SKF_STEP("80E002000B0000020474F0F1020000FF");
        // 0x4C is 76 bytes, written as 152 'F' digits.
        SKF_STEP("00D682004C" + std::string(152, 'F'));
        SKF_STEP("80E002000B00000300A0F0F1030000FF");
        // 19 is kFriendName's 18 characters plus the trailing 00.
        SKF_STEP(fmt("00D68300%02X%s00", 19, hexOf(kFriendName).c_str()));
        SKF_STEP("80E002000B0000040004F0F1040000FF");
        SKF_STEP("00D684000400080000");
        SKF_STEP("80E002000B00000500201133050000FF");
        SKF_STEP("80E002000B0000060020F0F00600FFFF");
#undef SKF_STEP
        // The status words of these last two commands are not checked.
        step("800A000200");
        step("803600000101");
    } catch (...) {
        // Exceptions, such as allocation failures while the strings are built, come back as
        // SAR_UNKNOWNERR.
        return SAR_UNKNOWNERR;
    }
    SkfLog(4, "KDev_CreateFileMap end...");
    return SAR_OK;
}
