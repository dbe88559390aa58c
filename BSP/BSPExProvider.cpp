// Data objects (value and attribute files with a number bitmap) and the
// attribute files of a container's keys and certificates.
#include "BSPExProvider.h"

#include <cstring>
#include <string>

#include "BSPHelpers.h"
#include "KeyPair.h"

using bspb::MapSW;

namespace {

// Stores numbered data objects and the attribute files of container keys and certificates. It
// writes whole files by erasing and recreating a file sized to its data, and reads them by first
// querying the file's size. A data object number n from 1 to 255 owns a value file at
// BSPEX_VALUE_BASE + n and an attribute file at BSPEX_ATTR_BASE + n, and one bit in a bitmap file
// marks numbers that hold a value. The container table is read as fixed-length records up to an
// all-FF name and written back from the parsed records. Attribute calls find their container there
// by name and address BSPEX_ATTR_OF of the file identifiers its record holds. Each BSPEx_ call
// opens a CBSPTransaction; the other functions run inside the caller's.
HTOKEN TokenOf(HDEVICE hDevice) { return static_cast<HTOKEN>(hDevice->hToken); }

// Numbers are 1-based and must be at least 1: n 1 is bit 0 of byte 0, n 9 is bit 0 of byte 1, and
// n 255 is bit 6 of byte 31.
bool BitSet(const unsigned char* map, unsigned n) { return map[(n - 1) / 8] & (1u << ((n - 1) % 8)); }
void SetBit(unsigned char* map, unsigned n, bool on) {
    unsigned char mask = static_cast<unsigned char>(1u << ((n - 1) % 8));
    // For example, n 10 gives mask 0x02 in byte 1; clearing ANDs with the inverted mask so other
    // bits stay.
    if (on)
        map[(n - 1) / 8] |= mask;
    else
        map[(n - 1) / 8] &= static_cast<unsigned char>(~mask);
}

uint32_t ReadBitmap(HDEVICE hDevice, unsigned char* map) {
    // The map is zeroed first, so a failed read leaves it empty. A failed select returns the card
    // status, and BSPEx_WriteDataFile takes 0x6A82 as a missing bitmap.
    memset(map, 0, BSPEX_BITMAP_SIZE);
    uint32_t sw = ASP_SelectFile(TokenOf(hDevice), BSPEX_BITMAP_FILE);
    if (sw != BSP_SW_OK) return sw;
    return bspb::ReadFileBytes(hDevice, BSPEX_BITMAP_FILE, 0, map, BSPEX_BITMAP_SIZE);
}

uint32_t WriteBitmap(HDEVICE hDevice, const unsigned char* map) {
    // Writes over an existing bitmap file; only WriteFile creates one.
    return bspb::WriteFileBytes(hDevice, BSPEX_BITMAP_FILE, 0, map, BSPEX_BITMAP_SIZE);
}

const uint32_t kRecordLen = BSP_CONTAINER_RECORD_LEN;

bool IsEndMarker(const unsigned char* rec) {
    // A record is the end marker when every name byte is 0xFF.
    for (int i = 0; i < BSP_CONTAINER_NAME_LEN; ++i)
        if (rec[i] != 0xFF) return false;
    return true;
}

bool ValidWhich(unsigned char w) { return w >= 1 && w <= 3; }

// The container file 00NN of a set chosen by `which`.
uint8_t FileOf(const tagCONTAINER* c, unsigned char usage, unsigned char which) {
    // Usage 2 picks the sign set, and any other value the exchange set. Which 1 is the
    // certificate, 2 the public key, and anything else the private key.
    bool sign = usage == 2;
    switch (which) {
        case 1: return sign ? c->bSignCertificateFileID : c->bExchangeCertificateFileID;
        case 2: return sign ? c->bSignPublicKeyFileID : c->bExchangePublicKeyFileID;
        default: return sign ? c->bSignPrivateKeyFileID : c->bExchangePrivateKeyFileID;
    }
}

// Holds the parsed container table, the number of records before the end marker, and the index of
// the record FindContainer15 matched.
struct Table15 {
    tagCONTAINER items[BSPEX_MAX_CONTAINERS];
    uint32_t count;
    int index;
};

uint32_t FindContainer15(HCONTAINER h, Table15* t) {
    // Capacity is set to the full table, as ParseContainerFile requires, and a parse failure
    // becomes BSP_ERR_FAIL. Names compare up to the size of the handle's name field, and the first
    // match wins.
    memset(t, 0, sizeof(*t));
    t->count = BSPEX_MAX_CONTAINERS;
    if (ParseContainerFile(h->hDevice, t->items, &t->count) != 0) return BSP_ERR_FAIL;
    for (uint32_t i = 0; i < t->count; ++i) {
        if (strncmp(t->items[i].szContainerName, h->szContainerName, sizeof(h->szContainerName)) == 0) {
            t->index = static_cast<int>(i);
            return 0;
        }
    }
    return BSP_ERR_NOT_FOUND;
}

bool FileExists(HDEVICE hDevice, uint8_t id) {
    // Identifier 0 means no file in a record. A successful select also leaves that file current.
    return id != 0 && ASP_SelectFile(TokenOf(hDevice), id) == BSP_SW_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Whole files

uint32_t ParseFileInfo(void* hToken, unsigned char bFileFlag, _FILE_INFO* pFileInfo) {
    if (!hToken || !pFileInfo) return BSP_ERR_PARAM;
    unsigned char buf[128];
    ULONG len = sizeof(buf);
    uint32_t sw = ASP_GetFileInfo(static_cast<HTOKEN>(hToken), bFileFlag, buf, &len);
    if (sw != BSP_SW_OK) return sw;
    // At least ten bytes are needed. The sizes are big-endian, so bytes 2 and 3 equal to 01 30
    // give a file size of 304.
    if (len < 10) return BSP_ERR_FAIL;
    pFileInfo->wTotalSpareSize = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
    pFileInfo->wFileSpareSize = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
    pFileInfo->wFileRemainSpareSize = static_cast<uint16_t>((buf[4] << 8) | buf[5]);
    pFileInfo->bFileType = buf[6];
    pFileInfo->bCreateOrReadRight = buf[7];
    pFileInfo->bDeleteOrWriteRight = buf[8];
    pFileInfo->bAppOrSafe = buf[9];
    return BSP_SW_OK;
}

uint32_t WriteFile(HDEVICE hDevice, uint16_t wFileID, const unsigned char* pbData, unsigned long* pulLen) {
    if (!hDevice || !hDevice->hToken) return BSPEX_ERR_HANDLE;
    if (!pulLen || (*pulLen && !pbData) || *pulLen > 0xFFFF) return BSP_ERR_PARAM;
    HTOKEN hToken = TokenOf(hDevice);
    // Any existing file is erased first, without checking the result, so the new file is sized to
    // *pulLen. It gets read right F0, write right F1, and the identifier's low byte as its short
    // identifier.
    if (ASP_SelectFile(hToken, wFileID) == BSP_SW_OK) ASP_EraseFile(hToken, wFileID);
    uint32_t sw = ASP_CreateFile(hToken, wFileID,
                                 bspb::MakeAttr(FILE_CLASS_EF_COMMON, static_cast<uint32_t>(*pulLen), 0xF0, 0xF1,
                                                wFileID & 0xFF, 0, 0, 0));
    if (sw != BSP_SW_OK) return sw;
    if (*pulLen == 0) return 0;  // an empty value has nothing to write
    return bspb::WriteFileBytes(hDevice, wFileID, 0, pbData, static_cast<uint32_t>(*pulLen));
}

uint32_t ReadFile(HDEVICE hDevice, uint16_t wFileID, unsigned char* pbData, unsigned long* pulLen) {
    if (!hDevice || !hDevice->hToken) return BSPEX_ERR_HANDLE;
    if (!pulLen) return BSP_ERR_PARAM;
    HTOKEN hToken = TokenOf(hDevice);
    uint32_t sw = ASP_SelectFile(hToken, wFileID);
    if (sw != BSP_SW_OK) return sw;
    _FILE_INFO fi;
    // The size comes from the file info of the selected file, not from *pulLen.
    sw = ParseFileInfo(hToken, 1, &fi);
    if (sw != BSP_SW_OK) return sw;
    unsigned long size = fi.wFileSpareSize;
    unsigned long cap = *pulLen;
    *pulLen = size;
    if (!pbData) return 0;
    if (cap < size) return BSP_ERR_BUFFER_TOO_SMALL;
    if (size == 0) return 0;
    return bspb::ReadFileBytes(hDevice, wFileID, 0, pbData, static_cast<uint32_t>(size));
}

// ---------------------------------------------------------------------------
// Container table, 15-record form

uint32_t ParseContainerFile(HDEVICE hDevice, tagCONTAINER* pContainers, uint32_t* pulCount) {
    if (!hDevice || !pContainers || !pulCount) return BSP_ERR_PARAM;
    // The output array must hold the full table.
    if (*pulCount < BSPEX_MAX_CONTAINERS) return BSP_ERR_PARAM;
    // Read what the file holds: applications the library made have fewer records.
    uint32_t records = 0;
    uint32_t rc = ContainerFileRecords(hDevice, BSPEX_MAX_CONTAINERS, &records);
    if (rc) return rc;
    unsigned char raw[BSPEX_MAX_CONTAINERS * kRecordLen];
    // Only the records present are read, so the read length is records times the record length.
    rc = bspb::ReadFileBytes(hDevice, BSP_CONTAINER_FILE_ID, 0, raw, records * kRecordLen);
    if (rc) return rc;
    uint32_t n = 0;
    for (; n < records; ++n) {
        const unsigned char* rec = raw + n * kRecordLen;
        tagCONTAINER& c = pContainers[n];
        memset(&c, 0, sizeof(c));
        c.hDevice = hDevice;
        // Each slot is cleared and given the device before the marker test. The marker's slot
        // stays cleared and is not counted, so a marker at record 3 gives a count of 3.
        if (IsEndMarker(rec)) break;
        UnpackContainerRecord(rec, &c);
    }
    *pulCount = n;
    return 0;
}

uint32_t UpdateContainerFileEx(tagCONTAINER* pContainers, uint32_t ulCount) {
    if (!pContainers || !ulCount || ulCount > BSPEX_MAX_CONTAINERS || !pContainers[0].hDevice) return BSP_ERR_PARAM;
    unsigned char raw[BSPEX_MAX_CONTAINERS * kRecordLen];
    // Unused bytes of each record start as zero.
    memset(raw, 0, sizeof(raw));
    for (uint32_t i = 0; i < ulCount; ++i) {
        const tagCONTAINER& c = pContainers[i];
        unsigned char* rec = raw + i * kRecordLen;
        if (static_cast<unsigned char>(c.szContainerName[0]) == 0xFF) {
            memset(rec, 0xFF, BSP_CONTAINER_NAME_LEN);  // keep an end marker as it was
        } else {
            // Names are copied up to BSP_CONTAINER_NAME_LEN with no terminator needed; shorter
            // names leave zero bytes after them.
            memcpy(rec, c.szContainerName, strnlen(c.szContainerName, BSP_CONTAINER_NAME_LEN));
        }
        PackContainerKeys(c, rec);
    }
    // Only ulCount records are written, from offset 0, so file bytes past them stay as they were.
    // The write uses the device of record 0.
    return bspb::WriteFileBytes(pContainers[0].hDevice, BSP_CONTAINER_FILE_ID, 0, raw, ulCount * kRecordLen);
}

// ---------------------------------------------------------------------------
// Data objects

uint32_t BSPEx_FindDataFileID(HDEVICE hDevice, unsigned char* pbNumber) {
    if (!hDevice || !hDevice->hToken || !pbNumber) return BSPEX_ERR_HANDLE;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    unsigned char map[BSPEX_BITMAP_SIZE];
    // With a bitmap, the lowest clear number from 1 is offered. It is not marked here; only
    // BSPEx_WriteDataFile marks it, so the same number is offered again until a value is written.
    if (ASP_SelectFile(TokenOf(hDevice), BSPEX_BITMAP_FILE) == BSP_SW_OK) {
        uint32_t rc = ReadBitmap(hDevice, map);
        if (rc) return rc;
        for (unsigned n = 1; n <= 255; ++n) {
            if (!BitSet(map, n)) {
                *pbNumber = static_cast<unsigned char>(n);
                return 0;
            }
        }
        return BSPEX_ERR_NO_NUMBER;
    }
    // Without a bitmap, an all-zero one is created and number 1 is offered.
    memset(map, 0, sizeof(map));
    unsigned long len = sizeof(map);
    uint32_t rc = WriteFile(hDevice, BSPEX_BITMAP_FILE, map, &len);
    if (rc) return rc;
    *pbNumber = 1;
    return 0;
}

uint32_t BSPEx_WriteDataFile(HDEVICE hDevice, unsigned char bNumber, unsigned char bIsAttr,
                             const unsigned char* pbData, unsigned long* pulLen) {
    if (!hDevice || !hDevice->hToken || bIsAttr > 1) return BSPEX_ERR_HANDLE;
    if (bNumber == 0 || !pulLen) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    // Attribute writes leave the bitmap alone; only a value write marks the number as used.
    if (bIsAttr) return WriteFile(hDevice, static_cast<uint16_t>(BSPEX_ATTR_BASE + bNumber), pbData, pulLen);
    uint32_t rc = WriteFile(hDevice, static_cast<uint16_t>(BSPEX_VALUE_BASE + bNumber), pbData, pulLen);
    if (rc) return rc;
    unsigned char map[BSPEX_BITMAP_SIZE];
    rc = ReadBitmap(hDevice, map);
    if (rc == 0x6A82) {
        // No bitmap yet: make one holding this number.
        memset(map, 0, sizeof(map));
        SetBit(map, bNumber, true);
        unsigned long len = sizeof(map);
        return WriteFile(hDevice, BSPEX_BITMAP_FILE, map, &len);
    }
    if (rc) return rc;
    SetBit(map, bNumber, true);
    return WriteBitmap(hDevice, map);
}

uint32_t BSPEx_ReadDataFile(HDEVICE hDevice, unsigned char bNumber, unsigned char bIsAttr, unsigned char* pbData,
                            unsigned long* pulLen) {
    if (!hDevice || !hDevice->hToken || bIsAttr > 1) return BSPEX_ERR_HANDLE;
    if (bNumber == 0 || !pulLen) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    uint16_t fid = static_cast<uint16_t>((bIsAttr ? BSPEX_ATTR_BASE : BSPEX_VALUE_BASE) + bNumber);
    return ReadFile(hDevice, fid, pbData, pulLen);
}

uint32_t BSPEx_DeleteDataFile(HDEVICE hDevice, unsigned char bNumber) {
    if (!hDevice || !hDevice->hToken) return BSPEX_ERR_HANDLE;
    if (bNumber == 0) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    HTOKEN hToken = TokenOf(hDevice);
    // Both erases run unchecked, so a missing value or attribute file does not stop the bit from
    // being cleared.
    ASP_EraseFile(hToken, static_cast<uint16_t>(BSPEX_VALUE_BASE + bNumber));
    ASP_EraseFile(hToken, static_cast<uint16_t>(BSPEX_ATTR_BASE + bNumber));
    unsigned char map[BSPEX_BITMAP_SIZE];
    uint32_t rc = ReadBitmap(hDevice, map);
    if (rc) return rc;
    SetBit(map, bNumber, false);
    return WriteBitmap(hDevice, map);
}

uint32_t BSPEx_EnumDataFiles(HDEVICE hDevice, unsigned char* pbNumbers, unsigned long* pulCount) {
    if (!hDevice || !hDevice->hToken) return BSPEX_ERR_HANDLE;
    if (!pulCount) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    unsigned char map[BSPEX_BITMAP_SIZE];
    uint32_t rc = ReadBitmap(hDevice, map);
    if (rc) return rc;
    // With a list, counting stops at *pulCount entries and the call still returns 0. With none,
    // every set bit is counted, so a null list is a count query.
    unsigned long n = 0;
    for (unsigned num = 1; num <= 255; ++num) {
        if (!BitSet(map, num)) continue;
        if (pbNumbers) {
            if (n >= *pulCount) break;
            pbNumbers[n] = static_cast<unsigned char>(num);
        }
        ++n;
    }
    *pulCount = n;
    return 0;
}

// ---------------------------------------------------------------------------
// Attribute files of keys and certificates

uint32_t BSPEx_WriteAttributeFile(HCONTAINER hContainer, unsigned char bUsage, unsigned char bWhich,
                                  const unsigned char* pbData, unsigned long* pulLen) {
    if (!hContainer || !hContainer->hDevice || !pulLen || (*pulLen && !pbData) || (bUsage != 1 && bUsage != 2) ||
        !ValidWhich(bWhich))
        return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    Table15 t;
    uint32_t rc = FindContainer15(hContainer, &t);
    if (rc) return rc;
    const tagCONTAINER* c = &t.items[t.index];
    uint8_t target = FileOf(c, bUsage, bWhich);
    if (bWhich == 1) {
        // Certificate attributes go beside the certificate and beside its public key.
        if (!FileExists(hDevice, target)) return BSPEX_ERR_NO_KEYFILE;
        // A copy of the length is passed, so the second write gets the caller's value whatever the
        // first does to it.
        unsigned long len = *pulLen;
        rc = WriteFile(hDevice, BSPEX_ATTR_OF(target), pbData, &len);
        if (rc) return rc;
        target = FileOf(c, bUsage, 2);
    }
    // For which 2 and 3, and for the second certificate write, the target key file must exist.
    if (!FileExists(hDevice, target)) return BSPEX_ERR_NO_KEYFILE;
    return WriteFile(hDevice, BSPEX_ATTR_OF(target), pbData, pulLen);
}

uint32_t BSPEx_ReadAttributeFile(HCONTAINER hContainer, unsigned char bUsage, unsigned char bWhich,
                                 unsigned char* pbData, unsigned long* pulLen) {
    if (!hContainer || !hContainer->hDevice || !pulLen || (bUsage != 1 && bUsage != 2) || !ValidWhich(bWhich))
        return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    Table15 t;
    uint32_t rc = FindContainer15(hContainer, &t);
    if (rc) return rc;
    uint8_t id = FileOf(&t.items[t.index], bUsage, bWhich);
    // Only a zero identifier is refused here; an absent file shows up as the select status from
    // ReadFile.
    if (!id) return BSPEX_ERR_NO_KEYFILE;
    return ReadFile(hDevice, BSPEX_ATTR_OF(id), pbData, pulLen);
}

uint32_t BSPEx_DeleteFile(HCONTAINER hContainer, unsigned char bUsage, unsigned char bWhich) {
    if (!hContainer || !hContainer->hDevice || (bUsage != 1 && bUsage != 2) || !ValidWhich(bWhich))
        return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    Table15 t;
    uint32_t rc = FindContainer15(hContainer, &t);
    if (rc) return rc;
    uint8_t id = FileOf(&t.items[t.index], bUsage, bWhich);
    if (id) {
        // Erase results are ignored, so a missing key file or attribute file does not stop the
        // call.
        ASP_EraseFile(TokenOf(hDevice), id);
        ASP_EraseFile(TokenOf(hDevice), BSPEX_ATTR_OF(id));
    }
    // The table is rewritten from the parsed records, at least one, and any failure there becomes
    // BSP_ERR_FAIL.
    return UpdateContainerFileEx(t.items, t.count ? t.count : 1) == 0 ? 0 : BSP_ERR_FAIL;
}
