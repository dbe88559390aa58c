// Applications and the named-file directory of the current application.
#include "Application.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "BSPHelpers.h"
#include "GenUtil.h"
#include "Log.h"

using bspb::MapSW;
using bspb::ToHex;

namespace {

// Manages applications, which are DFs with identifiers ADF1 to ADF4 under the MF, and a directory
// of named files inside the current application. Creating an application authenticates to the MF
// and creates the first DF that ADF2 to ADF4 accepts. It then fills that DF with a key file, keys,
// two PINs and six files, and tries to remove the DF again if any step fails. The named-file calls
// keep a 368-byte directory in file BF00 that maps names to identifiers handed out from a counter,
// reading it, changing one entry and writing it back. Public calls that touch the card hold a
// CBSPTransaction for their whole run, while the directory helpers run inside the caller's.
const uint16_t kAppIDs[] = {0xADF1, 0xADF2, 0xADF3, 0xADF4};

// Decodes two bytes low byte first: {0x01, 0xBF} gives 0xBF01. PutLe16 below is the reverse, so
// directory numbers stay little-endian whatever the host byte order.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Name as stored in an entry: the first 32 characters, zero-padded.
void StoreName(char (&dst)[FDIR_NAME_LEN], const char* src) {
    memset(dst, 0, sizeof(dst));
    // A name of 32 or more characters fills all 32 bytes with no terminator, and find_file and
    // BSP_EnumFiles bound their reads by FDIR_NAME_LEN so that form stays readable. Longer names
    // are cut, so names sharing their first 32 characters are the same name here.
    size_t n = strnlen(src, FDIR_NAME_LEN);
    memcpy(dst, src, n);
}

// DF name out of a select answer: length at byte 3, name from byte 4.
std::string DFNameFromFCI(const unsigned char* resp, ULONG len, size_t maxLen) {
    // Under four bytes there is no length byte, so the name is empty.
    if (len < 4) return std::string();
    size_t n = resp[3];
    // Clamps the stated length to the bytes actually returned, then to maxLen: len 10 with byte 3
    // saying 20 gives 6 bytes.
    if (n > len - 4) n = len - 4;
    if (n > maxLen) n = maxLen;
    return std::string(reinterpret_cast<const char*>(resp + 4), n);
}

void NewDirectory(_FDirs_st* d) {
    // Zeroing leaves every entry with an empty first name byte, which marks it free. The header
    // then gets magic, version, entry count 10 and BF01, the first identifier BSP_CreateFile hands
    // out.
    memset(d, 0, sizeof(*d));
    PutLe16(d->fd_magic, FDIR_MAGIC);
    d->fd_ver = FDIR_VERSION;
    d->fd_fcount = FDIR_ENTRIES;
    PutLe16(d->fd_maxid, FDIR_FIRST_ID);
}

// Reads and checks the directory: 0, 0x80000014 or 0x80000011.
uint32_t LoadDirectory(HDEVICE hDevice, _FDirs_st* d) {
    // Reading comes before checking, so an unreadable BF00 and a readable one with bad contents
    // give different codes.
    if (!read_fdirs(hDevice, d)) return BSP_ERR_DIR_UNREADABLE;
    if (!check_fdirs(d)) return BSP_ERR_DIR_INVALID;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Directory helpers

_FDirs_st* read_fdirs(HDEVICE hDevice, _FDirs_st* pDirs) {
    // Selecting BF00 makes it current; the read then puts all 368 bytes straight into the packed
    // struct, whose layout is the file layout.
    if (!hDevice || !pDirs) return nullptr;
    if (ASP_SelectFile(static_cast<HTOKEN>(hDevice->hToken), FDIR_FILE_ID) != BSP_SW_OK) return nullptr;
    if (bspb::ReadFileBytes(hDevice, FDIR_FILE_ID, 0, reinterpret_cast<unsigned char*>(pDirs), FDIR_SIZE) != 0)
        return nullptr;
    return pDirs;
}

bool check_fdirs(const _FDirs_st* pDirs) {
    // The magic is read little-endian, so the stored bytes 55 AA give 0xAA55; a wrong version is
    // refused like a wrong magic.
    return pDirs && Le16(pDirs->fd_magic) == FDIR_MAGIC && pDirs->fd_ver == FDIR_VERSION;
}

int find_file(const _FDirs_st* pDirs, const char* szName) {
    if (!pDirs || !szName || !szName[0]) return -1;
    // Only the first fd_fcount entries, at most ten, are searched here, while find_node and
    // file_count scan all ten slots.
    int n = pDirs->fd_fcount < FDIR_ENTRIES ? pDirs->fd_fcount : FDIR_ENTRIES;
    for (int i = 0; i < n; ++i) {
        const _FNode_st& e = pDirs->fd_files[i];
        // Empty entries are skipped, and names compare on their first 32 characters only, matching
        // what StoreName keeps.
        if (e.fnode_name[0] && strncmp(e.fnode_name, szName, FDIR_NAME_LEN) == 0) return i;
    }
    return -1;
}

int find_node(const _FDirs_st* pDirs) {
    if (!pDirs) return -1;
    // A slot is free when its name starts with zero; BSP_DeleteFile frees a slot only that way,
    // leaving its old identifier bytes in place.
    for (int i = 0; i < FDIR_ENTRIES; ++i)
        if (pDirs->fd_files[i].fnode_name[0] == 0) return i;
    return -1;
}

int file_count(const _FDirs_st* pDirs) {
    if (!pDirs) return 0;
    int n = 0;
    // Counts non-empty entries over all ten slots, independent of fd_fcount.
    for (int i = 0; i < FDIR_ENTRIES; ++i)
        if (pDirs->fd_files[i].fnode_name[0] != 0) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Applications

uint32_t BSP_EnumApplication(HDEVICE hDevice, char* szAppList, unsigned long* pulSize) {
    if (!hDevice || !pulSize) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    unsigned long cap = *pulSize;
    unsigned long size = 0;
    std::string list;
    unsigned char resp[256];
    ULONG respLen = sizeof(resp);
    // Selects ADF1 and, when it answers, takes its DF name from the answer, at most 16 bytes.
    if (ASP_SelectApp(static_cast<HTOKEN>(hDevice->hToken), static_cast<unsigned short>(0xADF1), resp,
                      &respLen) == BSP_SW_OK) {
        std::string name = DFNameFromFCI(resp, respLen, 16);
        list.append(name.c_str());  // stops at an embedded zero
        list.push_back('\0');
    }
    // The list ends with one more zero. A name "ABC" gives "ABC\0\0", size 5, and no answer gives
    // a lone zero, size 1.
    list.push_back('\0');
    size = list.size();
    // A null list is a size query. A short buffer gets the needed size and BSP_ERR_BUFFER_SMALL,
    // and nothing is copied.
    if (szAppList) {
        if (cap < size) {
            *pulSize = size;
            return BSP_ERR_BUFFER_SMALL;
        }
        memcpy(szAppList, list.data(), size);
    }
    *pulSize = size;
    return 0;
}

uint32_t BSP_OpenApplication(HDEVICE hDevice, const char* szAppName, HAPPLICATION* phApp) {
    if (!hDevice || !szAppName || !szAppName[0] || !phApp) return BSP_ERR_PARAM;
    // Scanning at most 17 characters is enough to tell a name over 16 characters, which is
    // refused.
    size_t nameLen = strnlen(szAppName, 17);
    if (nameLen > 16) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);

    std::string hexName = ToHex(szAppName);
    // Only SM2 is selected with FFFF appended to its hex name; other names are selected by their
    // plain hex.
    if (strcmp(szAppName, "SM2") == 0) hexName += "FFFF";
    unsigned char resp[256];
    ULONG respLen = sizeof(resp);
    uint32_t sw = ASP_SelectApp(hToken, &hexName[0], resp, &respLen);
    // A failed name select returns the card status word itself.
    if (sw != BSP_SW_OK) return sw;

    // The name select only shows the application exists. Each fixed identifier is then selected in
    // turn, and the first whose DF name contains szAppName is recorded in the handle. No match
    // gives BSP_ERR_PARAM.
    for (uint16_t id : kAppIDs) {
        respLen = sizeof(resp);
        if (ASP_SelectApp(hToken, static_cast<unsigned short>(id), resp, &respLen) != BSP_SW_OK) continue;
        std::string dfName = DFNameFromFCI(resp, respLen, 16);
        if (dfName.find(szAppName) == std::string::npos) continue;
        // The handle is zero-filled, so szAppName is terminated after the copy; the caller owns it
        // until BSP_CloseApplication.
        HAPPLICATION app = static_cast<HAPPLICATION>(calloc(1, sizeof(tagAPPLICATION)));
        if (!app) return BSP_ERR_FAIL;
        app->hDevice = hDevice;
        app->wAppID = id;
        memcpy(app->szAppName, szAppName, nameLen);  // nameLen <= 16 < 22
        *phApp = app;
        return 0;
    }
    return BSP_ERR_PARAM;
}

namespace {

// The legacy PIN block of a PIN text as hex of its 8 ASCII characters.
bool LegacyPinBlockHex(const char* szPin, std::string* out) {
    char block[17] = {0};
    // PinToMac gets the capacity in blockLen and must report at least 8 bytes, else the PIN is
    // refused.
    unsigned long blockLen = sizeof(block);
    if (!CGenUtil::PinToMac(reinterpret_cast<const unsigned char*>(szPin), strlen(szPin), block, &blockLen) ||
        blockLen < 8) {
        bspb::Wipe(block, sizeof(block));
        return false;
    }
    *out = ToHex(reinterpret_cast<const unsigned char*>(block), 8);
    bspb::Wipe(block, sizeof(block));
    return true;
}

uint32_t InstallPin(HDEVICE hDevice, uint8_t p2, uint8_t retry, uint8_t kind, const char* szPin) {
    std::string block;
    // A PIN that PinToMac rejects gives BSP_ERR_PARAM before anything is sent.
    if (!LegacyPinBlockHex(szPin, &block)) return BSP_ERR_PARAM;
    char head[32];
    // The retry count goes into both nibbles: retry 5 gives 0x55, and retry 15 gives 0xFF. The
    // caller limits it to 1..15. The head is 20 characters, within the 32-byte buffer.
    snprintf(head, sizeof(head), "80D401%02X0D3AF0EF%02X%02X", p2, (retry & 0x0F) * 0x11, kind);
    std::string cmd = std::string(head) + block;
    uint32_t sw = bspb::SendRaw(hDevice, cmd);
    // Both strings carry the PIN block, so they are wiped whatever the status.
    bspb::Wipe(cmd);
    bspb::Wipe(block);
    return sw;
}

// Files of a new application.
const struct AppFile { uint16_t fid, size; uint8_t rd, wr; } kAppFiles[] = {
    {0x0001, 76, 0xF0, 0xF1}, {0x0002, 608, 0xF0, 0xF1}, {0x0003, 160, 0xF0, 0xF1},
    {0x0004, 4, 0xF0, 0xF1},  {0x0005, 4, 0x11, 0x33},   {0x0006, 32, 0xF0, 0xF1},
};

// Everything after the DF itself (key file, keys, PINs and files), with the
// new DF selected first. 0 or the first failure.
uint32_t FillApplication(HDEVICE hDevice, uint16_t newID, unsigned char bSORetry, const char* szSOPin,
                         unsigned char bUserRetry, const char* szUserPin) {
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    // Everything below is created inside the new DF, so it must be current first.
    uint32_t sw = bspb::SelectDF(hDevice, newID);
    if (sw != BSP_SW_OK) return sw;
    // The key file 0000 is created ahead of the key and PIN commands.
    sw = ASP_CreateFile(hToken, 0x0000, bspb::MakeAttr(FILE_CLASS_KEY, 512, 0xF0, 0xEF, 0, 0, 0, 0x11));
    if (sw != BSP_SW_OK) return sw;

    // Main key, application key and reload key of the new application.
    static const struct { const char* head; const char* key; } kKeys[] = {
        {"39F0F33302", "RD_FasbuXjg_QOJ_"},
        {"36F0EF3301", "RD_OesaDtb_OYW__"},
        {"3833333301", "YD_Cxuujw_Syvn__"},
    };
    // Each key is sent as a fixed head plus the hex of its 16 characters. The command is wiped
    // after sending, and the first failing status word ends the fill.
    for (const auto& k : kKeys) {
        std::string cmd = std::string("80D4010015") + k.head + ToHex(k.key);
        sw = bspb::SendRaw(hDevice, cmd);
        bspb::Wipe(cmd);
        if (sw != BSP_SW_OK) return sw;
    }
    // The SO PIN goes with P2 01 and kind 03, the user PIN with P2 00 and kind 01.
    sw = InstallPin(hDevice, 0x01, bSORetry, 0x03, szSOPin);
    if (sw != BSP_SW_OK) return sw;
    sw = InstallPin(hDevice, 0x00, bUserRetry, 0x01, szUserPin);
    if (sw != BSP_SW_OK) return sw;

    // Each file's short identifier is the low byte of its identifier, 0x0001 to 0x0006.
    for (const auto& f : kAppFiles) {
        sw = ASP_CreateFile(hToken, f.fid,
                            bspb::MakeAttr(FILE_CLASS_EF_COMMON, f.size, f.rd, f.wr,
                                           static_cast<uint8_t>(f.fid & 0xFF), 0, 0, 0x11));
        if (sw != BSP_SW_OK) return sw;
    }

    // File 0001 gets nine fixed bytes followed by FF bytes up to its 76-byte size.
    unsigned char label[76];
    memset(label, 0xFF, sizeof(label));
    memcpy(label, "\x00\x00\x03\x00\x04RORE", 9);
    uint32_t rc = bspb::WriteFileBytes(hDevice, 0x0001, 0, label, sizeof(label));
    if (rc) return rc;
    // File 0002 gets 76 FF bytes at its start; the rest of its 608 bytes stays as created.
    unsigned char endMarker[76];
    memset(endMarker, 0xFF, sizeof(endMarker));
    rc = bspb::WriteFileBytes(hDevice, 0x0002, 0, endMarker, sizeof(endMarker));
    if (rc) return rc;
    // File 0004 gets 00 07, one past the highest identifier 0x0006 created above.
    const unsigned char nextId[2] = {0x00, 0x07};
    return bspb::WriteFileBytes(hDevice, 0x0004, 0, nextId, sizeof(nextId));
}

}  // namespace

uint32_t BSP_CreateApplication(HDEVICE hDevice, const char* szAppName, const char* szSOPin,
                               unsigned char bSORetry, const char* szUserPin, unsigned char bUserRetry,
                               unsigned long ulCreateFileRights, HAPPLICATION* phApp) {
    if (!hDevice || !szAppName || !szAppName[0] || !szSOPin || !szSOPin[0] || !szUserPin ||
        !szUserPin[0] || !phApp)
        return BSP_ERR_PARAM;
    // Retry counts must fit one nibble, 1 to 15, since InstallPin puts them into both nibbles of a
    // byte.
    if (bSORetry == 0 || bSORetry > 15 || bUserRetry == 0 || bUserRetry > 15) return BSP_ERR_PARAM;
    // Longer names could never be selected again (eight bytes at most).
    size_t nameLen = strnlen(szAppName, 22);
    // strnlen bounds the scans. Any name over 8 characters and any PIN over 128 characters is
    // refused.
    if (nameLen > 8 || strnlen(szSOPin, 129) > 128 || strnlen(szUserPin, 129) > 128) return BSP_ERR_PARAM;

    uint8_t createRight;
    // Maps the header's right codes to card bytes: 0x00 never gives 0xEF, 0x01 SO gives 0xF2, 0x10
    // user gives 0xF1, and 0xFF anyone gives 0xF0.
    switch (ulCreateFileRights) {
        case 0x00: createRight = 0xEF; break;
        case 0x01: createRight = 0xF2; break;
        case 0x10: createRight = 0xF1; break;
        case 0xFF: createRight = 0xF0; break;
        default: return BSP_ERR_PARAM;  // no create right is defined for other values
    }

    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;

    // The DF bears the name padded with FF to five bytes, the form the open
    // and the existence check select by.
    std::string hexName = ToHex(szAppName);
    while (hexName.size() < 10) hexName += "F";
    // For example, "AB" becomes 4142 and then 4142FFFFFF, while an 8-character name is 16 hex
    // digits and gets no padding.
    unsigned char resp[256];
    ULONG respLen = sizeof(resp);
    if (ASP_SelectApp(static_cast<HTOKEN>(hDevice->hToken), &hexName[0], resp, &respLen) == BSP_SW_OK)
        return BSP_ERR_PARAM;  // the application exists

    // Applications live under the MF, whose create right needs the issuer key.
    uint32_t sw = bspb::AuthenticateMF(hDevice);
    if (sw != BSP_SW_OK) return sw;

    uint16_t newID = 0;
    // Tries ADF2, ADF3 and ADF4 in that order; ADF1 is never created here. The first create the
    // card accepts wins, and after a refusal the MF is reselected so the next attempt starts from
    // there.
    for (uint16_t id : {uint16_t(0xADF2), uint16_t(0xADF3), uint16_t(0xADF4)}) {
        // The create command of the command layer names every DF alike; this
        // one carries the application's name.
        char head[64];
        // The length byte is 9 plus the name's byte count, so a 5-byte name gives 0x0E. The last
        // computed byte is the identifier's low byte plus 0x0F, wrapped: ADF2 gives 0x01, ADF3
        // gives 0x02 and ADF4 gives 0x03.
        snprintf(head, sizeof(head), "80E00100%02X%04X3A00%02XF2%02X01FF",
                 static_cast<unsigned>(9 + hexName.size() / 2), id, createRight,
                 static_cast<unsigned>(((id & 0xFF) + 0x0F) & 0xFF));
        sw = bspb::SendRaw(hDevice, std::string(head) + hexName);
        if (sw == BSP_SW_OK) {
            newID = id;
            break;
        }
        bspb::SelectDF(hDevice, 0x3F00);
    }
    // With no DF made, the MF authentication is dropped and the last refusal is returned.
    if (!newID) {
        ASP_ClearCurrentSafeState(static_cast<HTOKEN>(hDevice->hToken));
        return sw;
    }

    sw = FillApplication(hDevice, newID, bSORetry, szSOPin, bUserRetry, szUserPin);
    if (sw != 0) {
        // No half-made application stays behind to take the identifier.
        uint32_t rc = DeleteDF(hDevice, newID);
        // A failed removal is only logged; the caller still gets the fill error.
        if (rc)
            LOG(LOG_LEVEL_ERROR, __FILE__, __LINE__)
                .WriteLog("half-made application DF %04X not removed [%#x]\n", newID, rc);
    }
    // The issuer's authentication ends with the creation.
    ASP_ClearCurrentSafeState(static_cast<HTOKEN>(hDevice->hToken));
    if (sw != 0) return sw;

    HAPPLICATION app = static_cast<HAPPLICATION>(calloc(1, sizeof(tagAPPLICATION)));
    // A failed allocation here leaves the finished application on the card and returns
    // BSP_ERR_FAIL.
    if (!app) return BSP_ERR_FAIL;
    app->hDevice = hDevice;
    app->wAppID = newID;
    memcpy(app->szAppName, szAppName, nameLen);  // nameLen <= 8
    *phApp = app;
    return 0;
}

uint32_t DeleteDF(HDEVICE hDevice, uint16_t wDFID) {
    if (!hDevice) return BSP_ERR_PARAM;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    // Without the DF selected the erase would hit whatever DF is current.
    // Applications are reached from the MF, not from a sibling.
    uint32_t sw = bspb::SelectDF(hDevice, wDFID);
    // A 0x6A82 from the first select is retried once from the MF. Any other failure, or a second
    // refusal, is returned as it is.
    if (sw == 0x6A82 && bspb::SelectDF(hDevice, 0x3F00) == BSP_SW_OK) sw = bspb::SelectDF(hDevice, wDFID);
    if (sw != BSP_SW_OK) return sw;
    // The erase status goes through MapSW before it is returned.
    return MapSW(ASP_EraseDF(hToken));
}

uint32_t BSP_DeleteApplication(HAPPLICATION hApp) {
    // A handle whose wAppID is zero, as a successful delete leaves it, is refused.
    if (!hApp || !hApp->hDevice || !hApp->wAppID) return BSP_ERR_PARAM;
    CBSPTransaction tx(hApp->hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    uint32_t rc = DeleteDF(hApp->hDevice, hApp->wAppID);
    if (rc == 0x6982) {
        // The DF's delete right asks for its SO PIN or the issuer, who made it.
        rc = bspb::AuthenticateMF(hApp->hDevice);
        if (rc == BSP_SW_OK) rc = DeleteDF(hApp->hDevice, hApp->wAppID);
        // The MF authentication is cleared whether or not the retry succeeded.
        ASP_ClearCurrentSafeState(static_cast<HTOKEN>(hApp->hDevice->hToken));
    }
    // On success the handle is emptied but not freed, so BSP_CloseApplication still has to free
    // it.
    if (rc == 0) {
        hApp->wAppID = 0;
        memset(hApp->szAppName, 0, sizeof(hApp->szAppName));
    }
    return rc;
}

uint32_t BSP_CloseApplication(HAPPLICATION hApp) {
    // Only frees the handle: nothing is sent to the card, and the handle must not be used
    // afterwards.
    if (!hApp || !hApp->hDevice) return BSP_ERR_PARAM;
    free(hApp);
    return 0;
}

// ---------------------------------------------------------------------------
// Named files

uint32_t BSP_CreateFile(HDEVICE hDevice, const char* szFileName, uint32_t ulFileSize, uint32_t ulReadRights,
                        uint32_t ulWriteRights) {
    CBSPTransaction tx(hDevice);
    if (!hDevice || !tx.ok()) return BSP_ERR_TRANSACTION;
    if (!szFileName || !szFileName[0] || ulFileSize > 0xFFFF) return BSP_ERR_PARAM;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);

    // The first named file of an application also creates BF00, 368 bytes with rights F0/F0, and
    // writes a fresh directory into it.
    if (ASP_SelectFile(hToken, FDIR_FILE_ID) != BSP_SW_OK) {
        uint32_t sw = ASP_CreateFile(hToken, FDIR_FILE_ID,
                                     bspb::MakeAttr(FILE_CLASS_EF_COMMON, FDIR_SIZE, 0xF0, 0xF0, 0, 0, 0, 0));
        if (sw != BSP_SW_OK) return sw;
        _FDirs_st fresh;
        NewDirectory(&fresh);
        uint32_t rc = bspb::WriteFileBytes(hDevice, FDIR_FILE_ID, 0, reinterpret_cast<unsigned char*>(&fresh),
                                           FDIR_SIZE);
        if (rc) return rc;
    }

    _FDirs_st dir;
    // Whether just made or already there, the directory is read back and checked before any
    // change.
    uint32_t rc = LoadDirectory(hDevice, &dir);
    if (rc) return rc;
    if (find_file(&dir, szFileName) >= 0) return BSP_ERR_FILE_EXISTS;
    int slot = find_node(&dir);
    if (slot < 0) return BSP_ERR_DIR_FULL;

    // Identifiers start at the counter, and each identifier that already selects is skipped. For
    // example, counter BF01 with BF01 present and BF02 absent gives BF02, and the counter becomes
    // BF03. Reaching 0 or FFFF reports a full directory.
    uint16_t fid = Le16(dir.fd_maxid);
    // Never hand out an identifier some other file already has.
    while (fid != 0 && fid != 0xFFFF && ASP_SelectFile(hToken, fid) == BSP_SW_OK) ++fid;
    if (fid == 0 || fid == 0xFFFF) return BSP_ERR_DIR_FULL;

    // The size is at most 0xFFFF by the check above. Only the low byte of each right is used, and
    // the short identifier is the identifier's low byte.
    uint32_t sw = ASP_CreateFile(hToken, fid,
                                 bspb::MakeAttr(FILE_CLASS_EF_COMMON, ulFileSize, ulReadRights & 0xFF,
                                                ulWriteRights & 0xFF, fid & 0xFF, 0, 0, 0));
    if (sw != BSP_SW_OK) return sw;

    _FNode_st& e = dir.fd_files[slot];
    StoreName(e.fnode_name, szFileName);
    PutLe16(e.fnode_id, fid);
    // The card file exists before the directory records it; the whole 368-byte directory is then
    // written back in one write.
    PutLe16(dir.fd_maxid, static_cast<uint16_t>(fid + 1));
    return bspb::WriteFileBytes(hDevice, FDIR_FILE_ID, 0, reinterpret_cast<unsigned char*>(&dir), FDIR_SIZE);
}

uint32_t BSP_DeleteFile(HDEVICE hDevice, const char* szFileName) {
    CBSPTransaction tx(hDevice);
    if (!hDevice || !tx.ok()) return BSP_ERR_TRANSACTION;
    if (!szFileName || !szFileName[0]) return BSP_ERR_PARAM;
    _FDirs_st dir;
    if (!read_fdirs(hDevice, &dir)) return 0;  // no directory: nothing to delete
    if (!check_fdirs(&dir)) return BSP_ERR_DIR_INVALID;
    int i = find_file(&dir, szFileName);
    if (i < 0) return BSP_ERR_FILE_MISSING;
    uint16_t fid = Le16(dir.fd_files[i].fnode_id);
    uint32_t sw = ASP_EraseFile(static_cast<HTOKEN>(hDevice->hToken), fid);
    // A file that is already gone still frees its entry.
    if (sw != BSP_SW_OK && sw != 0x6A82) return sw;
    // Only the name is cleared, which frees the slot. The counter is not lowered, so the counter
    // does not hand this identifier out again.
    memset(dir.fd_files[i].fnode_name, 0, FDIR_NAME_LEN);
    // Only the changed 36-byte entry is rewritten, at 8 + 36 * i, so entry 2 sits at offset 80.
    return bspb::WriteFileBytes(hDevice, FDIR_FILE_ID, static_cast<uint16_t>(FDIR_HEADER_LEN + FDIR_ENTRY_LEN * i),
                                reinterpret_cast<unsigned char*>(&dir.fd_files[i]), FDIR_ENTRY_LEN);
}

uint32_t BSP_EnumFiles(HDEVICE hDevice, char* szFileList, unsigned long* pulSize) {
    CBSPTransaction tx(hDevice);
    if (!hDevice || !tx.ok()) return BSP_ERR_TRANSACTION;
    if (!pulSize) return BSP_ERR_PARAM;
    _FDirs_st dir;
    // No directory means no files. A size query gets 2, the size of an empty list, and a given
    // buffer gets up to two zero bytes and a reported length of 0.
    if (!read_fdirs(hDevice, &dir)) {
        if (!szFileList) {
            *pulSize = 2;
        } else {
            if (*pulSize >= 1) szFileList[0] = 0;
            if (*pulSize >= 2) szFileList[1] = 0;
            *pulSize = 0;
        }
        return 0;
    }
    if (!check_fdirs(&dir)) return BSP_ERR_DIR_INVALID;

    std::string list;
    // All ten slots are scanned, and each name is bounded by 32 characters since a full-length
    // stored name has no terminator.
    for (int i = 0; i < FDIR_ENTRIES; ++i) {
        const _FNode_st& e = dir.fd_files[i];
        if (!e.fnode_name[0]) continue;
        list.append(e.fnode_name, strnlen(e.fnode_name, FDIR_NAME_LEN));
        list.push_back('\0');
    }
    list.push_back('\0');
    if (!szFileList) {
        *pulSize = list.size();
        return 0;
    }
    // A short buffer gets BSP_ERR_BUFFER_SMALL with *pulSize left as passed, so callers learn the
    // size with a null list.
    if (*pulSize < list.size()) return BSP_ERR_BUFFER_SMALL;
    memcpy(szFileList, list.data(), list.size());
    *pulSize = list.size();
    return 0;
}

uint32_t BSP_GetFileInfo(HDEVICE hDevice, const char* szFileName, uint32_t* pulSize, uint32_t* pulReadRights,
                         uint32_t* pulWriteRights) {
    CBSPTransaction tx(hDevice);
    if (!hDevice || !tx.ok()) return BSP_ERR_TRANSACTION;
    if (!szFileName || !pulSize || !pulReadRights || !pulWriteRights) return BSP_ERR_PARAM;
    _FDirs_st dir;
    uint32_t rc = LoadDirectory(hDevice, &dir);
    if (rc) return rc;
    int i = find_file(&dir, szFileName);
    // An unknown or empty name gives BSP_ERR_OPEN here, where BSP_DeleteFile gives
    // BSP_ERR_FILE_MISSING.
    if (i < 0) return BSP_ERR_OPEN;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    // Selecting the file makes it current for the info query that follows.
    uint32_t sw = ASP_SelectFile(hToken, Le16(dir.fd_files[i].fnode_id));
    if (sw != BSP_SW_OK) return sw;
    _FILE_INFO fi;
    memset(&fi, 0, sizeof(fi));
    sw = GetFileInfo(hToken, 1, &fi);
    if (sw != BSP_SW_OK) return sw;  // never report a size that was not read
    *pulSize = fi.wFileSpareSize;
    *pulReadRights = fi.bCreateOrReadRight;
    *pulWriteRights = fi.bDeleteOrWriteRight;
    return 0;
}

uint32_t BSP_ReadFile(HDEVICE hDevice, const char* szFileName, uint32_t ulOffset, uint32_t ulSize,
                      unsigned char* pbData, unsigned long* pulLen) {
    CBSPTransaction tx(hDevice);
    if (!hDevice || !tx.ok()) return BSP_ERR_TRANSACTION;
    // ulSize is bounded by the stack buffer BSP_READFILE_MAX, and the offset by 0x7FFF so it fits
    // the 16-bit offset below.
    if (!szFileName || !pulLen || ulSize > BSP_READFILE_MAX || ulOffset > 0x7FFF) return BSP_ERR_PARAM;
    _FDirs_st dir;
    uint32_t rc = LoadDirectory(hDevice, &dir);
    if (rc) return rc;
    int i = find_file(&dir, szFileName);
    if (i < 0) return BSP_ERR_OPEN;
    unsigned long got = 0;
    // A zero size reads nothing from the card and reports length 0.
    if (ulSize) {
        unsigned char work[BSP_READFILE_MAX];
        unsigned int n = ulSize;
        // n goes in as the wanted count and comes back as the count read, which is the length
        // reported.
        rc = FSP_ReadBinary(hDevice, Le16(dir.fd_files[i].fnode_id), static_cast<uint16_t>(ulOffset), work, &n);
        if (rc) return rc;
        got = n;
        // Null data still reads from the card and reports the length. A short buffer gets the
        // length read and BSP_ERR_BUFFER_SMALL.
        if (pbData) {
            if (*pulLen < got) {
                *pulLen = got;
                return BSP_ERR_BUFFER_SMALL;
            }
            memcpy(pbData, work, got);
        }
    }
    *pulLen = got;
    return 0;
}

uint32_t BSP_WriteFile(HDEVICE hDevice, const char* szFileName, uint32_t ulOffset, const unsigned char* pbData,
                       uint32_t ulSize) {
    if (!hDevice) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    // An empty write is refused, and the offset bound matches BSP_ReadFile's.
    if (!szFileName || !pbData || !ulSize || ulOffset > 0x7FFF) return BSP_ERR_PARAM;
    _FDirs_st dir;
    uint32_t rc = LoadDirectory(hDevice, &dir);
    if (rc) return rc;
    int i = find_file(&dir, szFileName);
    if (i < 0) return BSP_ERR_OPEN;
    // Writes into the existing file at the offset; the directory itself is not changed.
    return bspb::WriteFileBytes(hDevice, Le16(dir.fd_files[i].fnode_id), static_cast<uint16_t>(ulOffset), pbData,
                                ulSize);
}
