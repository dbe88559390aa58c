// The container table (file 0002 of the application DF) and the token file
// identifiers handed out for key and certificate files.
#include <string.h>

#include <set>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "Log.h"

namespace {

constexpr size_t kRec = BSP_CONTAINER_RECORD_LEN;
constexpr size_t kTableBytes = kRec * BSP_MAX_CONTAINERS;   // 456
// A formatted container file is 15 records long, so the scans for used identifiers read up to 1140
// bytes, while the container list itself reads only the first six records.
constexpr size_t kTableExRecords = 15;
constexpr size_t kTableExBytes = kRec * kTableExRecords;    // 1140

// Only a record whose 64 name bytes are all 0xFF ends the table. A record
// with an empty name is still a record: the containers after it and the
// key files it names must stay visible.
bool EndsTable(const unsigned char* rec) {
    for (size_t i = 0; i < BSP_CONTAINER_NAME_LEN; ++i)
        if (rec[i] != 0xFF) return false;
    return true;
}

// The given name as it is stored: its first 64 characters.
void StoredName(const char* szName, char (&out)[65]) {
    // Names longer than 64 characters are cut, so two names that share their first 64 characters
    // count as the same container; out always has room for the terminator.
    size_t n = strnlen(szName, BSP_CONTAINER_NAME_LEN);
    memcpy(out, szName, n);
    out[n] = '\0';
}

void MakeEndMarker(tagCONTAINER* c, HDEVICE hDevice) {
    // The end marker is written as a full record. Every name byte is 0xFF so EndsTable stops
    // there, the key identifiers are 0xFF so the erase and identifier scans skip them, and its key
    // lengths encode as 0.
    memset(c, 0, sizeof(*c));
    c->hDevice = hDevice;
    memset(c->szContainerName, 0xFF, BSP_CONTAINER_NAME_LEN);
    c->bSignPublicKeyFileID = c->bSignPrivateKeyFileID = c->bSignCertificateFileID = 0xFF;
    c->bExchangePublicKeyFileID = c->bExchangePrivateKeyFileID = c->bExchangeCertificateFileID = 0xFF;
}

// A write result of 0 is success and 6982 becomes BSP_ERR_SECURITY; every other status collapses
// into BSP_ERR_FAIL.
uint32_t MapWriteResult(uint32_t rv) {
    if (rv == 0) return BSP_OK;
    if (rv == 0x6982) return BSP_ERR_SECURITY;
    return BSP_ERR_FAIL;
}

// Compares up to 65 bytes including the terminator, so only an exact match of the stored name
// counts; returns -1 when none matches.
int FindByName(const tagCONTAINER* tab, uint32_t count, const char (&name)[65]) {
    for (uint32_t i = 0; i < count; ++i)
        if (strncmp(tab[i].szContainerName, name, sizeof(name)) == 0) return static_cast<int>(i);
    return -1;
}

// Private-key identifiers used by the records of a raw table.
std::set<unsigned> UsedPrivateIds(const unsigned char* raw, size_t records) {
    std::set<unsigned> used;
    for (size_t i = 0; i < records; ++i) {
        const unsigned char* rec = raw + i * kRec;
        if (EndsTable(rec)) break;
        // Bytes 65 and 70 are the signature and exchange private-key identifiers; 0 and 0xFF mean
        // no key.
        for (unsigned id : {unsigned(rec[65]), unsigned(rec[70])})
            if (id != 0 && id != 0xFF) used.insert(id);
    }
    return used;
}

// Searches for a private-key identifier from first upward in steps of two, up to 0x2E: a start of
// 0x10 tries 0x10, 0x12 and so on to 0x2E, while 0x11 tries the odd ones up to 0x2D. Only an
// identifier whose file already exists on the token is handed out.
uint32_t FreePrivateId(HDEVICE hDevice, size_t records, unsigned first, unsigned char* pbFileID) {
    if (hDevice == nullptr || pbFileID == nullptr) return BSP_ERR_PARAM;
    uint32_t held = 0;
    uint32_t rv = ContainerFileRecords(hDevice, static_cast<uint32_t>(records), &held);
    if (rv != 0) return rv;
    // The scan covers no more records than the file holds, so the read never goes past the file or
    // past raw's 1140 bytes.
    records = held;
    unsigned char raw[kTableExBytes] = {0};
    unsigned int len = static_cast<unsigned int>(records * kRec);
    rv = FSP_ReadBinary(hDevice, BSP_CONTAINER_FILE_ID, 0, raw, &len);
    if (rv != 0) return rv;
    const std::set<unsigned> used = UsedPrivateIds(raw, records);
    for (unsigned id = first; id <= 0x2E; id += 2) {
        if (used.count(id)) continue;
        // The first unused one decides: it must exist on the token.
        if (ASP_SelectFile(static_cast<HTOKEN>(hDevice->hToken), static_cast<unsigned short>(id)) != 0x9000)
            return BSP_ERR_NO_ROOM;
        *pbFileID = static_cast<unsigned char>(id);
        return BSP_OK;
    }
    // Every candidate in the range is named by a record.
    return BSP_ERR_NO_ROOM;
}

}  // namespace

uint32_t ContainerFileRecords(HDEVICE hDevice, uint32_t ulMax, uint32_t* pulRecords) {
    if (hDevice == nullptr || pulRecords == nullptr) return BSP_ERR_PARAM;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    uint32_t sw = ASP_SelectFile(hToken, BSP_CONTAINER_FILE_ID);
    if (sw != 0x9000) return sw;
    _FILE_INFO info{};
    sw = GetFileInfo(hToken, 1, &info);
    if (sw != 0x9000) return sw;
    // Whole records only: a spare size of 1140 gives 15 and 500 gives 6, capped at ulMax. No
    // records at all returns BSP_ERR_FAIL.
    uint32_t n = info.wFileSpareSize / kRec;
    *pulRecords = n < ulMax ? n : ulMax;
    return *pulRecords ? BSP_OK : BSP_ERR_FAIL;
}

// Lengths without a code, such as 4096, become 0, which reads back as no key length.
uint8_t KeyLenToCode(uint16_t wKeyLen) {
    switch (wKeyLen) {
    case 512: return 0x40;
    case 768: return 0x60;
    case 1024: return 0x80;
    case 2048: return 0x04;
    case 15: return 0x0F;
    default: return 0x00;
    }
}

// The codes 0x02 and 0x03 are also read as 512 and 1024, but KeyLenToCode writes them back as 0x40
// and 0x80 when the table is rewritten.
uint16_t CodeToKeyLen(uint8_t bCode) {
    switch (bCode) {
    case 0x40: case 0x02: return 512;
    case 0x60: return 768;
    case 0x80: case 0x03: return 1024;
    case 0x04: return 2048;
    case 0x0F: return 15;
    default: return 0;
    }
}

// Bytes 67, 72, 74 and 75 are not written here; UpdateContainerFile zero-fills its buffer, so they
// reach the token as 0.
void PackContainerKeys(const tagCONTAINER& c, unsigned char* rec) {
    rec[64] = c.bSignPublicKeyFileID;
    rec[65] = c.bSignPrivateKeyFileID;
    rec[66] = c.bSignCertificateFileID;
    rec[68] = KeyLenToCode(c.wSignKeyLen);
    rec[69] = c.bExchangePublicKeyFileID;
    rec[70] = c.bExchangePrivateKeyFileID;
    rec[71] = c.bExchangeCertificateFileID;
    rec[73] = KeyLenToCode(c.wExchangeKeyLen);
}

void UnpackContainerRecord(const unsigned char* rec, tagCONTAINER* c) {
    // All 64 name bytes are copied raw and byte 64 is set to the terminator, so even a full-length
    // name is a valid string; shorter names end at their zero padding.
    memcpy(c->szContainerName, rec, BSP_CONTAINER_NAME_LEN);
    c->szContainerName[BSP_CONTAINER_NAME_LEN] = '\0';
    c->bSignPublicKeyFileID = rec[64];
    c->bSignPrivateKeyFileID = rec[65];
    c->bSignCertificateFileID = rec[66];
    c->wSignKeyLen = CodeToKeyLen(rec[68]);
    c->bExchangePublicKeyFileID = rec[69];
    c->bExchangePrivateKeyFileID = rec[70];
    c->bExchangeCertificateFileID = rec[71];
    c->wExchangeKeyLen = CodeToKeyLen(rec[73]);
}

uint32_t ReadAndParseContainerFile(HDEVICE hDevice, tagCONTAINER* pContainers, uint32_t* pulCount) {
    if (hDevice == nullptr || pContainers == nullptr || pulCount == nullptr) return BSP_ERR_PARAM;
    if (*pulCount < BSP_MAX_CONTAINERS) return BSP_ERR_PARAM;
    // Only the first six records are read, whatever the size of the file.
    unsigned char raw[kTableBytes] = {0};
    unsigned int len = sizeof(raw);
    uint32_t rv = FSP_ReadBinary(hDevice, BSP_CONTAINER_FILE_ID, 0, raw, &len);
    if (rv != 0) return rv;
    uint32_t n = 0;
    for (; n < BSP_MAX_CONTAINERS; ++n) {
        const unsigned char* rec = raw + n * kRec;
        tagCONTAINER* c = &pContainers[n];
        // Each slot is zeroed and bound to the device before the end check, so when there are
        // fewer than six containers the slot after the last one is left zeroed as well.
        memset(c, 0, sizeof(*c));
        c->hDevice = hDevice;
        if (EndsTable(rec)) break;
        UnpackContainerRecord(rec, c);
    }
    *pulCount = n;
    return BSP_OK;
}

uint32_t UpdateContainerFile(tagCONTAINER* pContainers, uint32_t ulCount) {
    // The device is taken from the first entry, so all entries must belong to one token. Only
    // ulCount records are written and later records on the token stay as they are, which is why
    // callers put an end marker after the last container.
    if (pContainers == nullptr || pContainers[0].hDevice == nullptr || ulCount == 0 ||
        ulCount > BSP_MAX_CONTAINERS)
        return BSP_ERR_PARAM;
    unsigned char raw[kTableBytes] = {0};
    for (uint32_t i = 0; i < ulCount; ++i) {
        unsigned char* rec = raw + i * kRec;
        const tagCONTAINER& c = pContainers[i];
        // Names are zero-padded to 64 bytes; a name of 64 characters fills the field with no
        // terminator.
        memcpy(rec, c.szContainerName, strnlen(c.szContainerName, BSP_CONTAINER_NAME_LEN));
        PackContainerKeys(c, rec);
    }
    unsigned int len = static_cast<unsigned int>(ulCount * kRec);
    return FSP_WriteBinary(pContainers[0].hDevice, BSP_CONTAINER_FILE_ID, 0, raw, &len);
}

uint32_t BSP_CreateContainer(HDEVICE hDevice, const char* szName, HCONTAINER* phContainer) {
    if (hDevice == nullptr || szName == nullptr || phContainer == nullptr || szName[0] == '\0')
        return BSP_ERR_PARAM;
    char name[65];
    StoredName(szName, name);
    uint32_t rv;
    {
        // The transaction lives only in this block, so it ends before the handle is allocated.
        CBSPTransaction trans(hDevice);
        if (!trans.ok()) return BSP_ERR_TRANSACTION;
        tagCONTAINER tab[BSP_MAX_CONTAINERS];
        uint32_t count = BSP_MAX_CONTAINERS;
        if (ReadAndParseContainerFile(hDevice, tab, &count) != BSP_OK) return BSP_ERR_FAIL;
        // Six containers fill the table, and a seventh is refused before anything is written.
        if (count >= BSP_MAX_CONTAINERS) return BSP_ERR_NO_ROOM;
        if (FindByName(tab, count, name) >= 0) return BSP_ERR_EXISTS;
        memset(&tab[count], 0, sizeof(tab[count]));
        tab[count].hDevice = hDevice;
        memcpy(tab[count].szContainerName, name, sizeof(name));
        uint32_t records = count + 1;
        // With fewer than six containers an end marker follows the new record: starting from two
        // containers, four records are written (the two old ones, the new one and the marker).
        if (records < BSP_MAX_CONTAINERS) MakeEndMarker(&tab[records++], hDevice);
        rv = MapWriteResult(UpdateContainerFile(tab, records));
    }
    if (rv != BSP_OK) return rv;
    // The new handle carries no key identifiers or lengths, so bIsEmptyContainer holds for it
    // until keys are added; the caller frees it with BSP_FreeContainer.
    HCONTAINER h = new tagCONTAINER();
    h->hDevice = hDevice;
    memcpy(h->szContainerName, name, sizeof(name));
    *phContainer = h;
    return BSP_OK;
}

uint32_t BSP_DeleteContainer(HCONTAINER hContainer) {
    if (hContainer == nullptr || hContainer->hDevice == nullptr) return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CBSPTransaction trans(hDevice);
    if (!trans.ok()) return BSP_ERR_TRANSACTION;
    tagCONTAINER tab[BSP_MAX_CONTAINERS];
    uint32_t count = BSP_MAX_CONTAINERS;
    if (ReadAndParseContainerFile(hDevice, tab, &count) != BSP_OK) return BSP_ERR_FAIL;
    char name[65];
    // The record is looked up again by name instead of using the handle's fields, so the files
    // erased are the ones the token's table names now.
    StoredName(hContainer->szContainerName, name);
    int idx = FindByName(tab, count, name);
    if (idx < 0) return BSP_ERR_NOT_FOUND;

    const tagCONTAINER& e = tab[idx];
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    // Certificate, private-key and public-key files of both sets are erased; 0 and 0xFF mean no
    // file.
    for (uint8_t fid : {e.bExchangeCertificateFileID, e.bExchangePrivateKeyFileID, e.bExchangePublicKeyFileID,
                        e.bSignCertificateFileID, e.bSignPrivateKeyFileID, e.bSignPublicKeyFileID})
        if (fid != 0 && fid != 0xFF) ASP_EraseFile(hToken, fid);  // a missing file is no reason to stop

    // The handle's name is cleared before the table is written, so the handle no longer names any
    // container even if the write fails.
    memset(hContainer->szContainerName, 0, sizeof(hContainer->szContainerName));
    // Later records move down one place and the last used slot becomes the end marker. Deleting
    // the first of three records leaves the other two followed by the marker, still three records.
    for (uint32_t i = static_cast<uint32_t>(idx); i + 1 < count; ++i) tab[i] = tab[i + 1];
    MakeEndMarker(&tab[count - 1], hDevice);
    return MapWriteResult(UpdateContainerFile(tab, count));
}

uint32_t BSP_EnumContainers(HDEVICE hDevice, char* szNameList, uint32_t* pulCount) {
    if (hDevice == nullptr || szNameList == nullptr || pulCount == nullptr) return BSP_ERR_PARAM;
    CBSPTransaction trans(hDevice);
    if (!trans.ok()) return BSP_ERR_TRANSACTION;
    tagCONTAINER tab[BSP_MAX_CONTAINERS];
    uint32_t count = BSP_MAX_CONTAINERS;
    if (ReadAndParseContainerFile(hDevice, tab, &count) != BSP_OK) return BSP_ERR_FAIL;
    // *pulCount comes in as the number of names the caller has room for. When that is fewer than
    // the table holds, only that many names are written and *pulCount is left unchanged; otherwise
    // it becomes the count.
    uint32_t list = count;
    if (*pulCount < count)
        list = *pulCount;
    else
        *pulCount = count;
    char* p = szNameList;
    for (uint32_t i = 0; i < list; ++i) {
        size_t n = strnlen(tab[i].szContainerName, BSP_CONTAINER_NAME_LEN);
        memcpy(p, tab[i].szContainerName, n);
        p[n] = '\0';
        // Names are packed one after another, each with its own terminator, so a name can take up
        // to 65 bytes; no extra terminator ends the list.
        p += n + 1;
    }
    return BSP_OK;
}

uint32_t BSP_FindContainer(HDEVICE hDevice, const char* szName, HCONTAINER* phContainer) {
    if (hDevice == nullptr || szName == nullptr || phContainer == nullptr) return BSP_ERR_PARAM;
    char name[65];
    StoredName(szName, name);
    CBSPTransaction trans(hDevice);
    if (!trans.ok()) return BSP_ERR_TRANSACTION;
    tagCONTAINER tab[BSP_MAX_CONTAINERS];
    uint32_t count = BSP_MAX_CONTAINERS;
    if (ReadAndParseContainerFile(hDevice, tab, &count) != BSP_OK) return BSP_ERR_FAIL;
    int idx = FindByName(tab, count, name);
    if (idx < 0) return BSP_ERR_NOT_FOUND;
    *phContainer = new tagCONTAINER(tab[idx]);
    return BSP_OK;
}

uint32_t BSP_GetContainerName(HCONTAINER hContainer, char* szName, unsigned char bSize) {
    // bSize must hold a 64-character name plus its terminator.
    if (hContainer == nullptr || szName == nullptr || bSize < 65) return BSP_ERR_PARAM;
    size_t n = strnlen(hContainer->szContainerName, BSP_CONTAINER_NAME_LEN);
    memcpy(szName, hContainer->szContainerName, n);
    szName[n] = '\0';
    return BSP_OK;
}

uint32_t BSP_FreeContainer(HCONTAINER hContainer) {
    if (hContainer == nullptr) return BSP_ERR_PARAM;
    delete hContainer;
    return BSP_OK;
}

uint32_t BSP_GetContainerType(HCONTAINER hContainer, unsigned char* pbType) {
    if (hContainer == nullptr || pbType == nullptr) return BSP_ERR_PARAM;
    // The type is 2 when either set holds an SM2 pair (length 15), 1 when only other lengths are
    // present, and 0 when neither set has a length.
    if (hContainer->wExchangeKeyLen == 15)
        *pbType = 2;
    else if (hContainer->wExchangeKeyLen != 0 || hContainer->wSignKeyLen != 0)
        *pbType = hContainer->wSignKeyLen == 15 ? 2 : 1;
    else
        *pbType = 0;
    return BSP_OK;
}

bool bIsEmptyContainer(HCONTAINER hContainer) {
    if (hContainer == nullptr) return true;
    // A null handle counts as empty. Otherwise only all six identifiers at 0 count as empty, so
    // 0xFF identifiers count as used.
    return hContainer->bSignPublicKeyFileID == 0 && hContainer->bSignPrivateKeyFileID == 0 &&
           hContainer->bSignCertificateFileID == 0 && hContainer->bExchangePublicKeyFileID == 0 &&
           hContainer->bExchangePrivateKeyFileID == 0 && hContainer->bExchangeCertificateFileID == 0;
}

namespace {

// A public file identifier freed by a deletion: neither named by a record of
// the container table nor present on the token (0x00EF never).
uint32_t FreedFileID(HDEVICE hDevice, unsigned char* pbFileID) {
    uint32_t records = 0;
    uint32_t rv = ContainerFileRecords(hDevice, static_cast<uint32_t>(kTableExRecords), &records);
    if (rv != 0) return rv;
    unsigned char raw[kTableExBytes] = {0};
    unsigned int len = records * kRec;
    rv = FSP_ReadBinary(hDevice, BSP_CONTAINER_FILE_ID, 0, raw, &len);
    if (rv != 0) return rv;
    std::set<unsigned> named;
    for (uint32_t i = 0; i < records; ++i) {
        const unsigned char* rec = raw + i * kRec;
        if (EndsTable(rec)) break;
        // Every identifier byte of a record, 0 and 0xFF included, is marked as named.
        for (size_t at : {64, 65, 66, 69, 70, 71}) named.insert(rec[at]);
    }
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    // Candidates run from 0x07 to 0xF7, the same upper bound the counter in NextPublicFileID uses.
    for (unsigned cand = 0x07; cand <= 0xF7; ++cand) {
        if (cand == 0xEF || named.count(cand)) continue;
        // Only "not found" frees it; any other answer leaves it alone.
        if (ASP_SelectFile(hToken, static_cast<unsigned short>(cand)) != 0x6A82) continue;
        *pbFileID = static_cast<unsigned char>(cand);
        return BSP_OK;
    }
    return BSP_ERR_NO_FILE_ID;
}

}  // namespace

uint32_t GetCurrentFileID(HDEVICE hDevice, unsigned char* pbFileID) {
    return NextPublicFileID(hDevice, pbFileID, nullptr);
}

uint32_t NextPublicFileID(HDEVICE hDevice, unsigned char* pbFileID, bool* pbReused) {
    if (hDevice == nullptr || pbFileID == nullptr) return BSP_ERR_PARAM;
    if (pbReused) *pbReused = false;
    unsigned char b[2] = {0};
    unsigned int len = sizeof(b);
    uint32_t rv = FSP_ReadBinary(hDevice, BSP_NEXT_FILE_ID_FILE, 0, b, &len);
    if (rv != 0) return rv;
    // The counter file holds two bytes, high byte first, so 00 30 gives 0x30. Any value above
    // 0xF7, including any nonzero high byte, skips the loop and goes straight to FreedFileID.
    unsigned cand = static_cast<unsigned>(b[0]) << 8 | b[1];
    if (cand == 0) cand = 1;  // a cleared counter: start over
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    // 0x00EF is the file the PIN operations probe: never hand it out, and
    // keep looking past it rather than jumping blindly to 0xF0.
    while (cand <= 0xF7 &&
           (cand == 0xEF || ASP_SelectFile(hToken, static_cast<unsigned short>(cand)) == 0x9000))
        ++cand;
    if (cand > 0xF7) {
        // The counter ran out: take a gap, and leave the counter as it is.
        rv = FreedFileID(hDevice, pbFileID);
        if (rv == BSP_OK && pbReused) *pbReused = true;
        return rv;
    }
    // The counter stores the identifier just handed out, not the one after it; the next call steps
    // past it only once a file with that identifier exists on the token.
    rv = SetCurrentFileID(hDevice, static_cast<unsigned char>(cand));
    if (rv != 0) return rv;
    *pbFileID = static_cast<unsigned char>(cand);
    return BSP_OK;
}

uint32_t SetCurrentFileID(HDEVICE hDevice, unsigned char bFileID) {
    if (hDevice == nullptr) return BSP_ERR_PARAM;
    // Writes 00 followed by the identifier; 0xEF is stored as 0xF0 so the counter never rests on
    // that file.
    unsigned char b[2] = {0x00, bFileID == 0xEF ? static_cast<unsigned char>(0xF0) : bFileID};
    unsigned int len = sizeof(b);
    return FSP_WriteBinary(hDevice, BSP_NEXT_FILE_ID_FILE, 0, b, &len);
}

uint32_t GetCurrentPriFileId(HDEVICE hDevice, unsigned char bAbletoImport, unsigned char bFIDFlag,
                             unsigned char* pbFileID) {
    // Flag 1 starts at 0x1A, flag 2 at 0x24 and any other value at 0x10. A key that cannot be
    // imported takes the odd identifier one above, so flag 2 without import scans 0x25, 0x27,
    // 0x29, 0x2B and 0x2D. Only the first six records are checked for identifiers in use.
    unsigned first = bFIDFlag == 1 ? 0x1A : bFIDFlag == 2 ? 0x24 : 0x10;
    if (bAbletoImport == 0) ++first;
    return FreePrivateId(hDevice, BSP_MAX_CONTAINERS, first, pbFileID);
}

uint32_t GetCurrentPriFileIdEx(HDEVICE hDevice, unsigned char bAbletoImport, unsigned char* pbFileID) {
    // Checks all 15 records a formatted file can hold, starting at 0x10 for importable keys and at
    // 0x11 otherwise, with no flag to choose a range.
    return FreePrivateId(hDevice, kTableExRecords, bAbletoImport ? 0x10 : 0x11, pbFileID);
}
