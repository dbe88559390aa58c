// Device filter, enumeration, open/close and the token's descriptive records.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "GenUtil.h"
#include "Log.h"

// The filter is kept as upper-case text with a leading ';', so "abc;DEF;" is stored as
// ";ABC;DEF;". An empty filter lets every device pass. It is read and written only under
// g_filterMutex.
char g_szFilter[256] = "";

namespace {

std::mutex g_filterMutex;

// Returns a copy taken under the lock, so callers scan a snapshot while BSP_SetDeviceFilter may
// replace it.
std::string CurrentFilter() {
    std::lock_guard<std::mutex> lk(g_filterMutex);
    return std::string(g_szFilter, strnlen(g_szFilter, sizeof(g_szFilter)));
}

void UpperAscii(std::string* s) {
    for (char& c : *s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// Device string less its two-digit transport suffix, bounded to the path field.
bool DevicePathOf(const char* szDeviceStr, char (&path)[260]) {
    // For example, "XYZ01" (5 characters) gives the path "XYZ". Strings under 3 characters, or 300
    // or longer, are refused, and longer paths are cut to 259 characters.
    size_t n = strnlen(szDeviceStr, 300);
    if (n < 3 || n >= 300) return false;
    n -= 2;
    if (n >= sizeof(path)) n = sizeof(path) - 1;
    memcpy(path, szDeviceStr, n);
    path[n] = '\0';
    return true;
}

// Label of file 0001 (76 bytes): byte 4 is its length, 0 or 0xFF for none.
bool LabelOf(const unsigned char* rec, size_t recLen, std::string* label) {
    if (recLen < 5) return false;
    unsigned len = rec[4];
    if (len == 0 || len == 0xFF) return false;
    // Clamps the stated length to the bytes present after the 5-byte header; strnlen then also
    // stops at an embedded zero.
    if (len > recLen - 5) len = static_cast<unsigned>(recLen - 5);
    const char* p = reinterpret_cast<const char*>(rec + 5);
    label->assign(p, strnlen(p, len));
    return true;
}

// Selects file 0001 and reads its 76 bytes.
uint32_t ReadLabelFile(HTOKEN hToken, unsigned char (&rec)[76], ULONG* pulLen) {
    uint32_t sw = ASP_SelectFile(hToken, 0x0001);
    if (sw != 0x9000) return sw;
    *pulLen = sizeof(rec);
    return ASP_ReadBinary(hToken, 0, rec, pulLen);
}

int HexByte(const std::string& s, size_t pos) {
    // Reads two hex characters at pos as a byte 0..255, or gives -1 when fewer than two remain or
    // HexToAsc converts no byte.
    if (pos + 2 > s.size()) return -1;
    unsigned char b = 0;
    if (CGenUtil::HexToAsc(&b, s.c_str() + pos, 2) != 1) return -1;
    return b;
}

void CopyText(char* dst, size_t cap, const char* src, size_t n) {
    // Truncates to cap - 1 characters and always terminates, so cap must be at least 1.
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

void BSP_SetDeviceFilter(const char* szFilter) {
    if (szFilter == nullptr) return;
    // Filters of up to 253 characters are accepted. With the leading ';' the text stays within the
    // 256-byte buffer, and strnlen's bound of 254 exposes any longer input.
    size_t n = strnlen(szFilter, 254);
    if (n > 253) return;  // too long: keep the previous filter
    std::string f = ";";
    f.append(szFilter, n);
    UpperAscii(&f);
    std::lock_guard<std::mutex> lk(g_filterMutex);
    CopyText(g_szFilter, sizeof(g_szFilter), f.data(), f.size());
}

// Opens the device briefly to read its label and looks for ";LABEL;" in the filter. A device
// passes when no filter is set, when its transaction cannot start, when selecting the application
// answers 0x6985, or when the label is empty. It fails on a null string, a bad path, an open
// failure, any other select answer or a failed label read.
bool FilterDevice(const char* szDeviceStr) {
    const std::string filter = CurrentFilter();
    if (filter.empty()) return true;
    if (szDeviceStr == nullptr) return false;

    std::unique_ptr<tagDEVICE> dev(new tagDEVICE());
    if (!DevicePathOf(szDeviceStr, dev->szDevicePath)) return false;
    HTOKEN hToken = MSP_OpenDevice(const_cast<char*>(szDeviceStr));
    if (hToken == nullptr) return false;
    dev->hToken = hToken;

    bool pass = false;
    {
        CBSPTransaction trans(dev.get());
        if (!trans.ok()) {
            pass = true;  // busy elsewhere: show it rather than hide it
        } else {
            MSP_CreateSessionKey(hToken);
            unsigned char resp[256] = {0};
            ULONG respLen = sizeof(resp);
            uint32_t sw = ASP_SelectApp(hToken, static_cast<unsigned short>(BSP_APP_DF_ID), resp, &respLen);
            if (sw == 0x6985) {
                pass = true;
            } else if (sw == 0x9000) {
                unsigned char rec[76] = {0};
                ULONG recLen = 0;
                if (ReadLabelFile(hToken, rec, &recLen) == 0x9000) {
                    std::string label;
                    if (!LabelOf(rec, recLen > sizeof(rec) ? sizeof(rec) : recLen, &label)) {
                        pass = true;
                    } else {
                        // Both sides are upper-cased and wrapped in ';', so only a whole entry
                        // matches: label "abc" is found in ";ABC;DEF;" but label "AB" is not.
                        std::string item = ";" + label + ";";
                        UpperAscii(&item);
                        pass = filter.find(item) != std::string::npos;
                    }
                }
            }
        }
    }
    // Closed after the transaction has ended; the tagDEVICE itself is freed by the unique_ptr.
    MSP_CloseDevice(hToken);
    return pass;
}

namespace {

// The message service writes its list without a bound; give it room for
// what both transports can list.
constexpr size_t kMspListSize = 2 * 33147 + 64;

// Copies the service's zero-separated list into szDeviceList in the same format, skipping empty
// entries and, when bFilter is set, devices that FilterDevice rejects. szDeviceList must have room
// for every copied entry with its terminator, and *pulCount gets the number copied.
uint32_t EnumDevicesImpl(char* szDeviceList, uint32_t* pulCount, bool bFilter) {
    if (szDeviceList == nullptr || pulCount == nullptr) return BSP_ERR_PARAM;
    std::vector<char> list(kMspListSize, 0);
    int count = MSP_EnumDevices(list.data());
    uint32_t out = 0;
    size_t pos = 0;
    char* dst = szDeviceList;
    for (int i = 0; i < count && pos < list.size(); ++i) {
        const char* s = list.data() + pos;
        size_t n = strnlen(s, list.size() - pos);
        // An entry with no terminator inside the buffer ends the walk.
        if (n == list.size() - pos) break;
        pos += n + 1;
        if (n == 0) continue;
        if (bFilter && !FilterDevice(s)) continue;
        memcpy(dst, s, n + 1);
        dst += n + 1;
        ++out;
    }
    *pulCount = out;
    return BSP_OK;
}

}  // namespace

uint32_t BSP_EnumDevices(char* szDeviceList, uint32_t* pulCount) {
    return EnumDevicesImpl(szDeviceList, pulCount, true);
}

uint32_t BSP_EnumDevices_NoFilter(char* szDeviceList, uint32_t* pulCount) {
    return EnumDevicesImpl(szDeviceList, pulCount, false);
}

// Inside one transaction it selects the application, loads the device records, reads the label
// from file 0001 and the friendly name from file 0003. The caller gets the handle only on success;
// on failure the token is closed and the unique_ptr frees the record.
uint32_t BSP_OpenDevice(const char* szDeviceStr, HDEVICE* phDevice) {
    if (phDevice == nullptr || szDeviceStr == nullptr) return BSP_ERR_PARAM;
    *phDevice = nullptr;
    std::unique_ptr<tagDEVICE> dev(new tagDEVICE());
    if (!DevicePathOf(szDeviceStr, dev->szDevicePath)) return BSP_ERR_PARAM;
    HTOKEN hToken = MSP_OpenDevice(const_cast<char*>(szDeviceStr));
    if (hToken == nullptr) return BSP_ERR_OPEN;
    dev->hToken = hToken;

    uint32_t rv = BSP_OK;
    {
        CBSPTransaction trans(dev.get());
        if (!trans.ok()) {
            MSP_CloseDevice(hToken);
            return BSP_ERR_TRANSACTION;
        }
        // The result of session-key creation is stored but not checked here.
        dev->ulEnTransStatus = static_cast<unsigned long>(MSP_CreateSessionKey(hToken));
        unsigned char resp[256] = {0};
        ULONG respLen = sizeof(resp);
        uint32_t sw = ASP_SelectApp(hToken, static_cast<unsigned short>(BSP_APP_DF_ID), resp, &respLen);
        if (sw == 0x9000) {
            GetDeviceInfo(dev.get());  // a partial record still opens
            unsigned char rec[76] = {0};
            ULONG recLen = 0;
            sw = ReadLabelFile(hToken, rec, &recLen);
            if (sw == 0x9000) {
                memset(dev->szVenderLabel, 0, sizeof(dev->szVenderLabel));
                std::string label;
                if (LabelOf(rec, recLen > sizeof(rec) ? sizeof(rec) : recLen, &label))
                    CopyText(dev->szVenderLabel, sizeof(dev->szVenderLabel), label.data(), label.size());
            }
        }
        // A failed select or label read fails the open with that status word, while a missing or
        // unreadable file 0003 only leaves the friendly name empty.
        if (sw != 0x9000) {
            rv = sw;
        } else {
            memset(dev->szFriendName, 0, sizeof(dev->szFriendName));
            if (ASP_SelectFile(hToken, 0x0003) == 0x9000) {
                unsigned char name[32] = {0};
                ULONG nameLen = sizeof(name);
                if (ASP_ReadBinary(hToken, 0, name, &nameLen) == 0x9000)
                    memcpy(dev->szFriendName, name, nameLen < sizeof(name) ? nameLen : sizeof(name));
            }
        }
    }
    if (rv != BSP_OK) {
        MSP_CloseDevice(hToken);
        return rv;
    }
    *phDevice = dev.release();
    return BSP_OK;
}

// Closes the token and frees the record made by BSP_OpenDevice; the handle is dead afterwards.
void BSP_CloseDevice(HDEVICE hDevice) {
    if (hDevice == nullptr) return;
    MSP_CloseDevice(static_cast<HTOKEN>(hDevice->hToken));
    delete hDevice;
}

uint32_t BSP_GetDeviceInfo(HDEVICE hDevice, tagDEVICE_INFOMATION* pDevInfo) {
    if (hDevice == nullptr || pDevInfo == nullptr) return BSP_ERR_PARAM;
    memcpy(pDevInfo->szKeySerialNumber, hDevice->szKeySerialNumber, 64);
    memcpy(pDevInfo->szCFCASerialNumber, hDevice->szCFCASerialNumber, 64);
    memcpy(pDevInfo->szChipSerialNumber, hDevice->szChipSerialNumber, 64);
    memcpy(pDevInfo->szFriendName, hDevice->szFriendName, 64);
    memcpy(pDevInfo->szVenderLabel, hDevice->szVenderLabel, 64);
    pDevInfo->ulCOSVersion = hDevice->ulCOSVersion;
    pDevInfo->ulCOSBranchVersion = hDevice->ulCOSBranchVersion;
    pDevInfo->ulCOSType = hDevice->ulCOSType;
    pDevInfo->ulDeviceType = hDevice->ulDeviceType;
    return BSP_OK;
}

// Parses the device-info reply after converting it to hex text, so offsets count characters, two
// per byte. Tags 01 and 02 each take 8 characters, tag 03 is a length byte plus the serial number,
// tag 04 takes 12 characters and tag 05 is optional.
uint32_t GetDeviceInfo(HDEVICE hDevice) {
    if (hDevice == nullptr) return BSP_ERR_PARAM;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    unsigned char buf[256] = {0};
    ULONG len = sizeof(buf);
    uint32_t sw = ASP_GetDeviceInfo(hToken, buf, &len);
    if (sw != 0x9000) return sw;
    if (len > sizeof(buf)) len = sizeof(buf);
    char hex[2 * sizeof(buf) + 1];
    CGenUtil::AscToHex(hex, buf, static_cast<int>(len));
    const std::string rec(hex);

    // Tags 01 and 02: two bytes each, values unused.
    if (rec.compare(0, 4, "0102") != 0 || rec.size() < 8) return BSP_ERR_FAIL;
    size_t pos = 8;
    if (rec.compare(pos, 4, "0202") != 0 || rec.size() < pos + 8) return BSP_ERR_FAIL;
    pos += 8;
    // Tag 03: key serial number, copied as hex text.
    if (rec.compare(pos, 2, "03") != 0) return BSP_ERR_FAIL;
    int snLen = HexByte(rec, pos + 2);
    if (snLen < 0) return BSP_ERR_FAIL;
    pos += 4;
    // For example, a length byte of 0x08 gives 16 hex characters, copied as the serial number
    // text.
    size_t snChars = 2 * static_cast<size_t>(snLen);
    if (pos + snChars > rec.size()) return BSP_ERR_FAIL;
    CopyText(hDevice->szKeySerialNumber, sizeof(hDevice->szKeySerialNumber), rec.data() + pos, snChars);
    pos += snChars;
    // Tag 04: four bytes, value unused.
    if (rec.compare(pos, 4, "0404") != 0 || rec.size() < pos + 12) return BSP_ERR_FAIL;
    pos += 12;
    // Optional tag 05: device type and the CA serial number.
    if (rec.compare(pos, 2, "05") == 0) {
        int l5 = HexByte(rec, pos + 2);
        size_t val = pos + 4;
        if (l5 >= 2 && val + 2 * static_cast<size_t>(l5) <= rec.size()) {
            hDevice->ulDeviceType = static_cast<uint32_t>(HexByte(rec, val + 2));
            if (l5 > 6) {
                size_t n = static_cast<size_t>(l5) - 6;
                if (n > sizeof(hDevice->szCFCASerialNumber) - 1) n = sizeof(hDevice->szCFCASerialNumber) - 1;
                memset(hDevice->szCFCASerialNumber, 0, sizeof(hDevice->szCFCASerialNumber));
                CGenUtil::HexToAsc(reinterpret_cast<unsigned char*>(hDevice->szCFCASerialNumber),
                                   rec.c_str() + val + 12, static_cast<int>(2 * n));
            }
        }
    }

    unsigned char cos[256] = {0};
    ULONG cosLen = sizeof(cos);
    // Where the versions sit depends on the device type and the reply length. Type 0x30 uses bytes
    // 0, 2 and 3. Otherwise a reply under 11 bytes uses bytes 0 and 2, one over 14 bytes uses byte
    // 14, and 11 to 14 bytes is an error. A failed query leaves the fields as they were.
    if (ASP_GetCOSVersionInfo(hToken, cos, &cosLen) == 0x9000) {
        if (hDevice->ulDeviceType == 0x30) {
            hDevice->ulCOSVersion = cos[0];
            hDevice->ulCOSBranchVersion = cos[2];
            hDevice->ulCOSType = cos[3];
        } else if (cosLen < 11) {
            hDevice->ulCOSVersion = cos[0];
            hDevice->ulCOSBranchVersion = cos[2];
        } else if (cosLen > 14) {
            hDevice->ulCOSVersion = cos[14];
        } else {
            // Too short to carry the version at byte 14: unknown, which must
            // not read as a legacy token (formatting would take the wrong way).
            hDevice->ulCOSVersion = 0;
            return BSP_ERR_FAIL;
        }
    }

    unsigned char sn[256] = {0};
    ULONG snBufLen = sizeof(sn);
    sw = ASP_GetChipSN(hToken, sn, &snBufLen);
    if (sw != 0x9000) return sw;
    // The hex text needs two characters per byte plus a terminator, so the byte count is capped at
    // (size - 1) / 2.
    if (snBufLen > (sizeof(hDevice->szChipSerialNumber) - 1) / 2)
        snBufLen = (sizeof(hDevice->szChipSerialNumber) - 1) / 2;
    CGenUtil::AscToHex(hDevice->szChipSerialNumber, sn, static_cast<int>(snBufLen));
    return BSP_OK;
}

// Decodes the reply as three big-endian 16-bit sizes in bytes 0..5, followed by type and access
// bytes 6..9. It returns 0x9000 rather than BSP_OK on success.
uint32_t GetFileInfo(void* hToken, unsigned char bFileFlag, struct _FILE_INFO* pFileInfo) {
    if (hToken == nullptr || pFileInfo == nullptr) return BSP_ERR_PARAM;
    unsigned char buf[128] = {0};
    ULONG len = sizeof(buf);
    uint32_t sw = ASP_GetFileInfo(static_cast<HTOKEN>(hToken), bFileFlag, buf, &len);
    if (sw != 0x9000) return sw;
    pFileInfo->wTotalSpareSize = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    pFileInfo->wFileSpareSize = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
    pFileInfo->wFileRemainSpareSize = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
    pFileInfo->bFileType = buf[6];
    pFileInfo->bCreateOrReadRight = buf[7];
    pFileInfo->bDeleteOrWriteRight = buf[8];
    pFileInfo->bAppOrSafe = buf[9];
    return 0x9000;
}
