/*
 * Adapts the token's BSP, BSPEx and FSP calls to the module's K-prefixed interface. It covers
 * device enumeration and opening, PIN checks, container and data-file objects (KOBJ), RSA and SM2
 * computations and token-side hashing. Private-key work runs on the token inside a
 * CBSPTransaction, while public-key encryption and verification run on the host from the exported
 * public key. Three pieces of state are shared: g_szDeviceNameList holds the last enumeration that
 * returned names point into, g_lastPressStatus keeps the last failed private-key status, and
 * g_IsVerifyedPIN is set by a PIN check and cleared by KLogout. Objects are released with
 * KFreeObj, and hash records follow KInitHash, KUpdateHash, KEndHash, KReleaseHash.
 */
#include "token_comm.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "BSPExProvider.h"
#include "BSPProvider_ECC.h"
#include "FSPProvider.h"
#include "KeyPair.h"
#include "device.h"
#include "p11log.h"
#include "p11press.h"
#include "sm2.h"
#include "uRSA.h"

namespace {

// Installed as the device filter before every enumeration in KEnumDevice, so only devices that
// pass it are listed.
constexpr char kFilter[] = "Marvole Quorvanta CSP V5.0 For TOLVA;TOLVA;";
// Capacity of the zero-filled buffer that each enumeration fills with NUL-separated device names.
constexpr size_t kDeviceListSize = 2 * 33147 + 64;

// The last enumeration; slot lists point into it.
std::vector<char> g_szDeviceNameList;
// Status of the last failed private-key or SM2 signing operation, read through KLastPressStatus;
// the success paths never reset it.
uint32_t g_lastPressStatus = 0;


// File selector for attribute and delete calls: 1 for a certificate, 2 for a public key, 3 for
// every other kind.
unsigned char Which(const KOBJ* o) { return o->nKind == KOBJ_CERT ? 1 : o->nKind == KOBJ_PUB ? 2 : 3; }

// Returns null when allocation fails, and then the caller still owns the container handle and must
// free it.
KOBJ* NewObj(int kind, unsigned char usage, HDEVICE dev, HCONTAINER cont, unsigned char no) {
    KOBJ* o = new (std::nothrow) KOBJ;
    if (!o) return nullptr;
    o->nKind = kind;
    o->bKeySpec = usage;
    o->hDevice = dev;
    o->hContainer = cont;
    o->bDataNo = no;
    return o;
}

// A container object of the kind, when the container holds it.
int ContainerObj(HDEVICE dev, const char* name, int kind, unsigned char usage, bool mustExist, KOBJ** pp) {
    // On K_NO_CONTAINER and K_NO_OBJECT no object is made and *pp stays null; on success the
    // object takes over the container handle, which KFreeObj releases.
    if (!dev || !name || !pp) return K_FAIL;
    *pp = nullptr;
    HCONTAINER h = nullptr;
    if (BSP_FindContainer(dev, name, &h) != 0 || !h) return K_NO_CONTAINER;
    // Usage 2 selects the signing set and any other value the exchange set; a key needs both a
    // file ID and a nonzero key length, a certificate only a file ID.
    if (mustExist) {
        const bool sign = usage == 2;
        const uint8_t id = kind == KOBJ_PRI   ? (sign ? h->bSignPrivateKeyFileID : h->bExchangePrivateKeyFileID)
                           : kind == KOBJ_PUB ? (sign ? h->bSignPublicKeyFileID : h->bExchangePublicKeyFileID)
                                              : (sign ? h->bSignCertificateFileID : h->bExchangeCertificateFileID);
        const uint16_t bits = sign ? h->wSignKeyLen : h->wExchangeKeyLen;
        if (id == 0 || (kind != KOBJ_CERT && bits == 0)) {
            BSP_FreeContainer(h);
            return K_NO_OBJECT;
        }
    }
    *pp = NewObj(kind, usage, dev, h, 0);
    if (!*pp) {
        BSP_FreeContainer(h);
        return K_FAIL;
    }
    return 0;
}

// Private-key block on the token; waits for the owner's key when the token asks for it.
int PrivateOperate(const KOBJ* o, const unsigned char* in, uint32_t inLen, unsigned char* out, uint32_t* outLen) {
    CBSPTransaction tx(o->hDevice);
    if (!tx.ok()) return K_FAIL;
    unsigned char buf[512];
    unsigned int n = sizeof buf;
    // The raw result is first written to a local buffer, so a short caller buffer cannot be
    // overrun before the length checks below.
    uint32_t sw = FSP_RSAPriKeyOperate(o->hContainer, o->bKeySpec, const_cast<unsigned char*>(in), inLen, buf, &n,
                                       nullptr);
    if (sw != 0) {  // a status other than the key wait comes back unchanged
        uint32_t m = sizeof buf;
        sw = p11::CollectPress(o, tx, sw, buf, sizeof buf, &m);
        n = m;
    }
    if (sw != 0) {
        g_lastPressStatus = sw;
        P11Log(1, "KRSACal private operation failed %#x\n", sw);
        return K_FAIL;
    }
    // A raw RSA block comes back the same length as its input, for example 256 bytes for a
    // 2048-bit key; any other length, or a caller buffer smaller than the result, is a failure.
    if (n != inLen || *outLen < n) return K_FAIL;
    std::memcpy(out, buf, n);
    *outLen = n;
    return 0;
}

int Sm2Sign(const KOBJ* o, const unsigned char* e, unsigned char* rs) {
    CBSPTransaction tx(o->hDevice);
    if (!tx.ok()) return K_FAIL;
    unsigned char buf[256];
    uint32_t n = sizeof buf;
    // The digest e is always 32 bytes, and the token must answer with exactly 64 bytes of
    // signature (r then s).
    uint32_t sw = BSP_ECC_SignData(o->hContainer, o->bKeySpec, const_cast<unsigned char*>(e), 32, buf, &n);
    if (sw != 0) {  // a status other than the key wait comes back unchanged
        n = sizeof buf;
        sw = p11::CollectPress(o, tx, sw, buf, sizeof buf, &n);
    }
    // A wrong length with status 0 still fails, and in that case 0 is what ends up in
    // g_lastPressStatus.
    if (sw != 0 || n != 64) {
        g_lastPressStatus = sw;
        P11Log(1, "KSM2Cal sign failed %#x\n", sw);
        return K_FAIL;
    }
    std::memcpy(rs, buf, 64);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Devices and PINs

int KEnumDevice(const char** ids, uint32_t* pulCount) {
    if (!pulCount) return K_FAIL;
    BSP_SetDeviceFilter(kFilter);
    std::vector<char> list(kDeviceListSize, 0);
    uint32_t count = 0;
    // On failure the previous list stays in place, so pointers from the last successful call stay
    // usable.
    if (BSP_EnumDevices(list.data(), &count) != 0) return K_FAIL;
    // The swap replaces the old list, so pointers handed out by an earlier enumeration become
    // invalid when this call succeeds.
    g_szDeviceNameList.swap(list);
    if (ids) {
        const char* p = g_szDeviceNameList.data();
        // At most *pulCount pointers are filled, but *pulCount is then set to the full device
        // count, so a caller can see that its array was too small.
        const uint32_t n = count < *pulCount ? count : *pulCount;
        for (uint32_t i = 0; i < n; ++i) {
            ids[i] = p;
            p += std::strlen(p) + 1;
        }
    }
    *pulCount = count;
    return 0;
}

int KOpenDevice(const char* szDevice, HDEVICE* phDevice) {
    if (!szDevice || !phDevice) return K_FAIL;
    *phDevice = nullptr;
    HDEVICE h = nullptr;
    const uint32_t rc = BSP_OpenDevice(szDevice, &h);
    // A nonzero BSP status is passed through unchanged; K_FAIL is used only when the open
    // succeeded but gave no handle.
    if (rc != 0 || !h) return rc ? static_cast<int>(rc) : K_FAIL;
    // A device whose user PIN has no tries left is closed again and reported as K_PIN_LOCKED.
    if (CheckUserPinLeft(h, h->ulCOSVersion) == 0) {
        BSP_CloseDevice(h);
        return K_PIN_LOCKED;
    }
    *phDevice = h;
    return 0;
}

void KCloseDevice(HDEVICE hDevice) {
    P11Log(4, "KCloseDevice In\n");
    if (hDevice) BSP_CloseDevice(hDevice);
    P11Log(4, "KCloseDevice Out\n");
}

int KGetKeyInfo(HDEVICE hDevice, char* szSerial, char* szLabel) {
    if (!hDevice) return K_FAIL;
    tagDEVICE_INFOMATION info;
    std::memset(&info, 0, sizeof info);
    if (BSP_GetDeviceInfo(hDevice, &info) != 0) return K_FAIL;
    if (szSerial) {
        // Each caller buffer must hold the whole fixed-size field plus one byte for the terminator
        // added after it.
        std::memcpy(szSerial, info.szKeySerialNumber, sizeof info.szKeySerialNumber);
        szSerial[sizeof info.szKeySerialNumber] = '\0';
    }
    if (szLabel) {
        std::memcpy(szLabel, info.szFriendName, sizeof info.szFriendName);
        szLabel[sizeof info.szFriendName] = '\0';
    }
    return 0;
}

int KVerifyPass(HDEVICE hDevice, const unsigned char* pbPin, uint32_t ulLen, int flag, int* pRemaining) {
    if (!hDevice || !pbPin) return -1;
    const uint32_t sw = BSP_VerifyPIN(hDevice, 1, static_cast<unsigned char>(flag ? 1 : 0), pbPin, ulLen);
    // Both 0 and 0x9000 count as success here. The flag is process-wide and is cleared only by
    // KLogout.
    if (sw == 0 || sw == 0x9000) {
        g_IsVerifyedPIN = true;
        return 0;
    }
    if (pRemaining) {
        // Remaining tries: 0x63C0 and 0x6983 mean none, a 0x63Cx status gives its low nibble
        // (0x63C3 gives 3), and for any other status the token is asked.
        if (sw == 0x63C0 || sw == 0x6983)
            *pRemaining = 0;
        else if ((sw & 0xFFF0) == 0x63C0)
            *pRemaining = static_cast<int>(sw & 0x0F);
        else
            *pRemaining = CheckUserPinLeft(hDevice, hDevice->ulCOSVersion);
    }
    return -1;
}

int KModifyPass(HDEVICE hDevice, const unsigned char* pbOld, uint32_t ulOldLen, const unsigned char* pbNew,
                uint32_t ulNewLen, int flag, int* pRemaining) {
    if (!hDevice || !pbOld || !pbNew) return -1;
    const uint32_t sw =
        BSP_ChangePIN(hDevice, 1, static_cast<unsigned char>(flag ? 1 : 0), pbOld, ulOldLen, pbNew, ulNewLen);
    if (sw == 0 || sw == 0x9000) {
        // The owner has replaced the initial PIN: the manager's PIN prompt may be used from now on.
        WriteInitPinFlg(hDevice);
        return 0;
    }
    if (pRemaining) {
        if (sw == 0x63C0 || sw == 0x6983)
            *pRemaining = 0;
        else if ((sw & 0xFFF0) == 0x63C0)
            *pRemaining = static_cast<int>(sw & 0x0F);
        else
            *pRemaining = CheckUserPinLeft(hDevice, hDevice->ulCOSVersion);
    }
    return -1;
}

int KUnLockPin(HDEVICE hDevice, const unsigned char* pbPin, uint32_t ulLen) {
    if (!hDevice || !pbPin) return K_FAIL;
    // Verifies with the flag byte fixed at 1; only status 0 counts as success, and g_IsVerifyedPIN
    // is not changed.
    return BSP_VerifyPIN(hDevice, 1, 1, pbPin, ulLen) == 0 ? 0 : K_FAIL;
}

int KLogout(HDEVICE hDevice) {
    if (!hDevice) return K_FAIL;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return K_FAIL;
    // The flag is cleared before the token call, so it stays false even when clearing the security
    // state fails.
    g_IsVerifyedPIN = false;
    return FSP_ClearCurrentSafeState(hDevice) == 0 ? 0 : K_FAIL;
}

int KWillPress(HDEVICE hDevice) {
    if (!hDevice) return 0;
    const uint32_t t = hDevice->ulDeviceType;
    // Yields 1 only for device types 32, 40 and 48, and 0 otherwise or for a null handle.
    return t == 32 || t == 40 || t == 48;
}

int KGetKeyID(HDEVICE hDevice, int which, char* out, uint32_t cap) {
    if (!hDevice || !out || cap == 0) return K_FAIL;
    tagDEVICE_INFOMATION info;
    std::memset(&info, 0, sizeof info);
    if (BSP_GetDeviceInfo(hDevice, &info) != 0) return K_FAIL;
    const char* src = which == 0 ? info.szKeySerialNumber : which == 1 ? info.szCFCASerialNumber
                                                                       : info.szChipSerialNumber;
    // The key serial is capped at 16 characters and the other IDs at 64, then at cap - 1 to leave
    // room for the terminator; with cap 10 and which 0 at most 9 characters are copied.
    uint32_t limit = which == 0 ? 16 : 64;
    if (limit > cap - 1) limit = cap - 1;
    const size_t n = strnlen(src, limit);
    std::memcpy(out, src, n);
    out[n] = '\0';
    return 0;
}

int SetPriFileProperty(HDEVICE hDevice, HCONTAINER hContainer, unsigned char bAttribute) {
    // On device types for which KWillPress gives 0, nothing is sent to the token and 0 is
    // returned.
    if (!KWillPress(hDevice)) return 0;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return K_FAIL;
    return FSP_SetPriKeyAttribute(hContainer, bAttribute) == 0 ? 0 : K_FAIL;
}

// ---------------------------------------------------------------------------
// Objects

int KEnumContainer(HDEVICE hDevice, char* szNames, uint32_t cap, uint32_t* pulCount) {
    if (!hDevice || !szNames || !pulCount) return K_FAIL;
    char list[BSP_MAX_CONTAINERS * (BSP_CONTAINER_NAME_LEN + 1)];
    uint32_t count = BSP_MAX_CONTAINERS;
    if (BSP_EnumContainers(hDevice, list, &count) != 0) return K_FAIL;
    size_t used = 0;
    const char* p = list;
    uint32_t n = 0;
    // Names are copied whole, in order, until the next one would pass cap; the call still returns
    // 0, and *pulCount is the number copied, not the number on the token.
    for (; n < count; ++n) {
        const size_t len = std::strlen(p) + 1;
        if (used + len > cap) break;
        std::memcpy(szNames + used, p, len);
        used += len;
        p += len;
    }
    *pulCount = n;
    return 0;
}

int KGetObjFromContainer(HDEVICE hDevice, const char* szName, int nKind, KOBJ** ppObj) {
    switch (nKind) {
        // Usage 2 is the signing set and 1 the exchange set; each kind must already exist in the
        // container.
        case KOBJ_SIGN_PRI: return ContainerObj(hDevice, szName, KOBJ_PRI, 2, true, ppObj);
        case KOBJ_SIGN_PUB: return ContainerObj(hDevice, szName, KOBJ_PUB, 2, true, ppObj);
        case KOBJ_SIGN_CERT: return ContainerObj(hDevice, szName, KOBJ_CERT, 2, true, ppObj);
        case KOBJ_EXCH_PRI: return ContainerObj(hDevice, szName, KOBJ_PRI, 1, true, ppObj);
        case KOBJ_EXCH_PUB: return ContainerObj(hDevice, szName, KOBJ_PUB, 1, true, ppObj);
        case KOBJ_EXCH_CERT: return ContainerObj(hDevice, szName, KOBJ_CERT, 1, true, ppObj);
        default: return K_FAIL;
    }
}

int KGetContainerObjs(HDEVICE hDevice, const char* szName, KOBJ* ppObjs[6], tagCONTAINER* pRecord) {
    if (!hDevice || !szName || !ppObjs) return K_FAIL;
    for (int i = 0; i < 6; ++i) ppObjs[i] = nullptr;
    HCONTAINER h = nullptr;
    // Slots with nothing stored stay null, and the call returns 0 even when every slot is empty.
    if (BSP_FindContainer(hDevice, szName, &h) != 0 || !h) return K_NO_CONTAINER;
    if (pRecord) *pRecord = *h;
    // Slots 0 to 2 hold the signing private key, public key and certificate; slots 3 to 5 hold the
    // same three for the exchange set.
    for (int i = 0; i < 6; ++i) {
        const bool sign = i < 3;
        const int kind = i % 3 == 0 ? KOBJ_PRI : i % 3 == 1 ? KOBJ_PUB : KOBJ_CERT;
        const uint8_t id = kind == KOBJ_PRI   ? (sign ? h->bSignPrivateKeyFileID : h->bExchangePrivateKeyFileID)
                           : kind == KOBJ_PUB ? (sign ? h->bSignPublicKeyFileID : h->bExchangePublicKeyFileID)
                                              : (sign ? h->bSignCertificateFileID : h->bExchangeCertificateFileID);
        const uint16_t bits = sign ? h->wSignKeyLen : h->wExchangeKeyLen;
        if (id == 0 || (kind != KOBJ_CERT && bits == 0)) continue;
        // Each object owns a copy of the container record.
        HCONTAINER copy = new (std::nothrow) tagCONTAINER(*h);
        if (!copy) continue;
        ppObjs[i] = NewObj(kind, sign ? 2 : 1, hDevice, copy, 0);
        if (!ppObjs[i]) delete copy;
    }
    // The record found here is released in every case, because each object made above holds its
    // own copy instead.
    BSP_FreeContainer(h);
    return 0;
}

// These three skip the existence check, so an object can be made for a key or certificate that is
// not written yet.
int KCreatePubObj(HDEVICE d, const char* n, unsigned char s, KOBJ** pp) { return ContainerObj(d, n, KOBJ_PUB, s, false, pp); }
int KCreatePriObj(HDEVICE d, const char* n, unsigned char s, KOBJ** pp) { return ContainerObj(d, n, KOBJ_PRI, s, false, pp); }
int KCreateCerObj(HDEVICE d, const char* n, unsigned char s, KOBJ** pp) { return ContainerObj(d, n, KOBJ_CERT, s, false, pp); }

int KCreateDataObj(HDEVICE hDevice, KOBJ** ppObj) {
    if (!hDevice || !ppObj) return K_FAIL;
    *ppObj = nullptr;
    unsigned char no = 0;
    // Asks the token for a free data-file number; 0 counts as none available. The object has no
    // container.
    if (BSPEx_FindDataFileID(hDevice, &no) != 0 || no == 0) return K_FAIL;
    *ppObj = NewObj(KOBJ_DATA, 0, hDevice, nullptr, no);
    return *ppObj ? 0 : K_FAIL;
}

void KFreeObj(KOBJ* pObj) {
    if (!pObj) return;
    // The container handle is released before the object that holds it.
    if (pObj->hContainer) BSP_FreeContainer(pObj->hContainer);
    delete pObj;
}

int KGetObjKeyType(const KOBJ* pObj) {
    if (!pObj || !pObj->hContainer) return -1;
    // The set's own key length first: a container may hold an RSA set and an SM2 set.
    const uint16_t bits = pObj->bKeySpec == 2 ? pObj->hContainer->wSignKeyLen : pObj->hContainer->wExchangeKeyLen;
    // A nonzero key length decides the type: BSP_KEYLEN_SM2 gives 2 and any other length gives 1.
    // Only when the set is empty is the container type asked for, and just 1 or 2 is accepted.
    if (bits) return bits == BSP_KEYLEN_SM2 ? 2 : 1;
    unsigned char t = 0;
    if (BSP_GetContainerType(pObj->hContainer, &t) != 0) return -1;
    return t == 1 || t == 2 ? t : -1;
}

int KGetBits(const KOBJ* pObj) {
    if (!pObj || !pObj->hContainer) return -1;
    uint32_t bits = 0;
    if (BSP_GetKeyLen(pObj->hContainer, pObj->bKeySpec, &bits) != 0 || bits == 0) return -1;
    return static_cast<int>(bits);
}

int KGetObjData(const KOBJ* pObj, unsigned char* pbBuf, uint32_t* pulLen) {
    if (!pObj || !pulLen) return K_FAIL;
    switch (pObj->nKind) {
        case KOBJ_PUB:
        case KOBJ_PRI:
            // Key objects export the key record with the private flag set only for private keys;
            // the record layout is parsed in KGetPublicKey.
            return BSP_ExportKey(pObj->hContainer, pObj->bKeySpec, pObj->nKind == KOBJ_PRI ? 1 : 0, pbBuf, pulLen) == 0
                       ? 0
                       : K_FAIL;
        case KOBJ_CERT:
            return BSP_ExportCert(pObj->hContainer, pObj->bKeySpec, pbBuf, pulLen) == 0 ? 0 : K_FAIL;
        case KOBJ_DATA: {
            // With a null buffer the length passed in is 0, and a too-small status then counts as
            // success, so the call reports the stored size without reading data.
            unsigned long n = pbBuf ? *pulLen : 0;
            const uint32_t rc = BSPEx_ReadDataFile(pObj->hDevice, pObj->bDataNo, 0, pbBuf, &n);
            *pulLen = static_cast<uint32_t>(n);
            return rc == 0 || (!pbBuf && rc == BSP_ERR_BUFFER_TOO_SMALL) ? 0 : K_FAIL;
        }
        default: return K_FAIL;
    }
}

int KSetObjData(const KOBJ* pObj, const unsigned char* pbBuf, uint32_t ulLen) {
    if (!pObj || (!pbBuf && ulLen)) return K_FAIL;
    // Only certificates and data files can be written this way; key objects always give K_FAIL.
    if (pObj->nKind == KOBJ_CERT)
        return BSP_ImportCert(pObj->hContainer, pObj->bKeySpec, pbBuf, ulLen) == 0 ? 0 : K_FAIL;
    if (pObj->nKind == KOBJ_DATA) {
        unsigned long n = ulLen;
        // An empty value still needs its file: the object exists once its value file does.
        static const unsigned char kEmpty = 0;
        return BSPEx_WriteDataFile(pObj->hDevice, pObj->bDataNo, 0, ulLen ? pbBuf : &kEmpty, &n) == 0 ? 0 : K_FAIL;
    }
    return K_FAIL;
}

int KGetObjAttr(const KOBJ* pObj, unsigned char* pbBuf, uint32_t* pulLen) {
    if (!pObj || !pbBuf || !pulLen) return K_FAIL;
    unsigned long n = *pulLen;
    uint32_t rc;
    // A data object keeps its attributes in part 1 of its own file, with the value in part 0;
    // container objects use the attribute file chosen by key spec and Which.
    if (pObj->nKind == KOBJ_DATA)
        rc = BSPEx_ReadDataFile(pObj->hDevice, pObj->bDataNo, 1, pbBuf, &n);
    else
        rc = BSPEx_ReadAttributeFile(pObj->hContainer, pObj->bKeySpec, Which(pObj), pbBuf, &n);
    if (rc != 0) return K_FAIL;
    *pulLen = static_cast<uint32_t>(n);
    return 0;
}

int KSetObjAttr(const KOBJ* pObj, const unsigned char* pbBuf, uint32_t ulLen) {
    if (!pObj) return K_FAIL;
    // Writing zero attribute bytes succeeds without a token call, even with a null buffer.
    if (ulLen == 0) return 0;
    if (!pbBuf) return K_FAIL;
    unsigned long n = ulLen;
    uint32_t rc;
    if (pObj->nKind == KOBJ_DATA)
        rc = BSPEx_WriteDataFile(pObj->hDevice, pObj->bDataNo, 1, pbBuf, &n);
    else
        rc = BSPEx_WriteAttributeFile(pObj->hContainer, pObj->bKeySpec, Which(pObj), pbBuf, &n);
    return rc == 0 ? 0 : K_FAIL;
}

int KEnumCerObj(HDEVICE, KOBJ**, uint32_t* pulCount) {
    // Always reports zero certificates and fails.
    if (pulCount) *pulCount = 0;
    return K_FAIL;
}

int KEnumDataObj(HDEVICE hDevice, unsigned char* pbNumbers, uint32_t* pulCount) {
    if (!hDevice || !pbNumbers || !pulCount) return K_FAIL;
    unsigned long n = *pulCount;
    const uint32_t rc = BSPEx_EnumDataFiles(hDevice, pbNumbers, &n);
    if (rc != 0) {
        *pulCount = 0;
        // No bitmap yet: no data objects.
        return (rc & 0xFF00) == 0x6A00 ? 0 : K_FAIL;
    }
    *pulCount = static_cast<uint32_t>(n);
    return 0;
}

int KDeleteObj(const KOBJ* pObj) {
    if (!pObj) return K_FAIL;
    // Data objects delete their numbered file; container objects delete the file chosen by key
    // spec and Which.
    if (pObj->nKind == KOBJ_DATA) return BSPEx_DeleteDataFile(pObj->hDevice, pObj->bDataNo) == 0 ? 0 : K_FAIL;
    return BSPEx_DeleteFile(pObj->hContainer, pObj->bKeySpec, Which(pObj)) == 0 ? 0 : K_FAIL;
}

int KOpenOrCreateContainer(HDEVICE hDevice, const char* szName, const char* szCaller, HCONTAINER* ph) {
    *ph = nullptr;
    // An existing container is reused; only when the lookup fails is a new one created. ph must
    // not be null, since it is written before any check.
    if (BSP_FindContainer(hDevice, szName, ph) == 0 && *ph) return 0;
    *ph = nullptr;
    // szCaller only labels the log line on failure.
    const uint32_t rc = BSP_CreateContainer(hDevice, szName, ph);
    if (rc != 0 || !*ph) {
        P11Log(1, "%s create container %#x\n", szCaller, rc);
        *ph = nullptr;
        return K_FAIL;
    }
    return 0;
}

int KGetKeySetObjs(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, KOBJ** ppPub, KOBJ** ppPri) {
    const int kindPub = bKeySpec == 2 ? KOBJ_SIGN_PUB : KOBJ_EXCH_PUB;
    const int kindPri = bKeySpec == 2 ? KOBJ_SIGN_PRI : KOBJ_EXCH_PRI;
    // Both objects must exist. If either lookup fails, whatever was made is freed, so callers must
    // pass both outputs set to null.
    if (KGetObjFromContainer(hDevice, szName, kindPub, ppPub) != 0 ||
        KGetObjFromContainer(hDevice, szName, kindPri, ppPri) != 0) {
        KFreeObj(*ppPub);
        KFreeObj(*ppPri);
        *ppPub = *ppPri = nullptr;
        return K_FAIL;
    }
    return 0;
}

int KGenerateKeyPairs(HDEVICE hDevice, const char* szName, uint32_t ulBits, unsigned char bKeySpec, KOBJ** ppPub,
                      KOBJ** ppPri) {
    if (!hDevice || !szName || !*szName || !ppPub || !ppPri) return K_FAIL;
    *ppPub = *ppPri = nullptr;
    if (bKeySpec != 1 && bKeySpec != 2) return K_FAIL;
    HCONTAINER h = nullptr;
    if (KOpenOrCreateContainer(hDevice, szName, "KGenerateKeyPairs", &h) != 0) return K_FAIL;
    // The container handle is freed right after generation, and both objects are then read again
    // from the token so they carry the new file IDs and key length.
    const uint32_t rc = BSP_GenerateKeyPair(h, ulBits, bKeySpec);
    BSP_FreeContainer(h);
    if (rc != 0) {
        P11Log(1, "KGenerateKeyPairs BSP_GenerateKeyPair %#x\n", rc);
        return K_FAIL;
    }
    return KGetKeySetObjs(hDevice, szName, bKeySpec, ppPub, ppPri);
}

int KGetPublicKey(const KOBJ* pObj, unsigned char* pbOut, uint32_t* pulLen) {
    if (!pObj || !pbOut || !pulLen || (pObj->nKind != KOBJ_PUB && pObj->nKind != KOBJ_PRI)) return K_FAIL;
    unsigned char rec[600];
    uint32_t n = sizeof rec;
    if (BSP_ExportKey(pObj->hContainer, pObj->bKeySpec, 0, rec, &n) != 0) return K_FAIL;
    // SM2: 78 20 X 79 20 Y.
    if (n == 68 && rec[0] == 0x78 && rec[1] == 0x20 && rec[34] == 0x79 && rec[35] == 0x20) {
        if (*pulLen < 64) return K_FAIL;
        std::memcpy(pbOut, rec + 2, 32);
        std::memcpy(pbOut + 32, rec + 36, 32);
        *pulLen = 64;
        return 0;
    }
    // RSA: 81 L (0 = 256) modulus 82 03 01 00 01.
    if (n >= 2 && rec[0] == 0x81) {
        // The modulus length byte: 0x80 gives 128 bytes for a 1024-bit key, and 0 gives 256 for a
        // 2048-bit key. Everything after the modulus is ignored.
        const uint32_t m = rec[1] ? rec[1] : 256;
        if (2 + m > n || m > *pulLen) return K_FAIL;
        std::memcpy(pbOut, rec + 2, m);
        *pulLen = m;
        return 0;
    }
    return K_FAIL;
}

// ---------------------------------------------------------------------------
// Computations

int KRSACal(const KOBJ* pObj, const unsigned char* pbIn, uint32_t ulInLen, unsigned char* pbOut, uint32_t* pulOutLen) {
    if (!pObj || !pbIn || !pbOut || !pulOutLen) return K_FAIL;
    const int bits = KGetBits(pObj);
    // The input must be exactly the key length in bytes (256 for a 2048-bit key), and the output
    // buffer must hold at least that much.
    if (bits <= 0 || static_cast<uint32_t>(bits) / 8 != ulInLen || *pulOutLen < ulInLen) return K_FAIL;
    if (pObj->nKind == KOBJ_PRI) return PrivateOperate(pObj, pbIn, ulInLen, pbOut, pulOutLen);
    // The modulus buffer holds 256 bytes, so public operations on keys longer than 2048 bits fail
    // in KGetPublicKey.
    unsigned char mod[256];
    uint32_t m = sizeof mod;
    if (KGetPublicKey(pObj, mod, &m) != 0 || m != ulInLen) return K_FAIL;
    // Public-key objects run raw RSA on the host with the exported modulus; the result must be
    // exactly as long as the input.
    const int n = PublicEncrypt(static_cast<unsigned>(bits), mod, pbIn, ulInLen, pbOut, RSA_MODE_RAW);
    if (n != static_cast<int>(ulInLen)) return K_FAIL;
    *pulOutLen = ulInLen;
    return 0;
}

int KSM2Cal(const KOBJ* pObj, const unsigned char* pbIn, uint32_t ulInLen, unsigned char* pbOut, uint32_t* pulOutLen,
            int nOperation) {
    if (!pObj || !pbIn || !pbOut || !pulOutLen || (pObj->bKeySpec != 1 && pObj->bKeySpec != 2)) return K_FAIL;
    SM2_PUBKEY pub;
    pub.bits = 256;
    // nOperation 0 encrypts and 3 verifies, both on the host with the exported public key; 1
    // decrypts and 2 signs on the token. The public key is loaded only for 0 and 3.
    if (nOperation == 0 || nOperation == 3) {
        unsigned char xy[64];
        uint32_t n = sizeof xy;
        if (KGetPublicKey(pObj, xy, &n) != 0 || n != 64) return K_FAIL;
        std::memcpy(pub.x, xy, 32);
        std::memcpy(pub.y, xy + 32, 32);
    }
    switch (nOperation) {
        case 0: {
            unsigned int n = *pulOutLen;
            if (SM2_Enc(&pub, pbIn, ulInLen, pbOut, &n) != SM2_OK) return K_FAIL;
            *pulOutLen = n;
            return 0;
        }
        case 1: {
            CBSPTransaction tx(pObj->hDevice);
            if (!tx.ok()) return K_FAIL;
            uint32_t n = *pulOutLen;
            if (BSP_ECC_AsyDecrypt(pObj->hContainer, pObj->bKeySpec, const_cast<unsigned char*>(pbIn), ulInLen, pbOut,
                                   &n) != 0)
                return K_FAIL;
            *pulOutLen = n;
            return 0;
        }
        case 2:
            if (ulInLen != 32 || *pulOutLen < 64) return K_FAIL;
            if (Sm2Sign(pObj, pbIn, pbOut) != 0) return K_FAIL;
            *pulOutLen = 64;
            return 0;
        case 3:
            // In a verify, pbOut carries the 64-byte signature to check, so *pulOutLen must be
            // exactly 64; nothing is written.
            if (ulInLen != 32 || *pulOutLen != 64) return K_FAIL;
            return SM2_Verify(&pub, pbIn, 32, pbOut, 64) == SM2_OK ? 0 : K_FAIL;
        default: return K_FAIL;
    }
}

int KSM2GetZ(const KOBJ* pObj, const unsigned char* pbId, uint32_t ulIdLen, unsigned char* pbZ, uint32_t* pulZLen) {
    // The caller's buffer must hold at least 32 bytes, the length of the Z value produced.
    if (!pObj || !pbId || !pbZ || !pulZLen || *pulZLen < 32) return K_FAIL;
    unsigned char xy[64];
    uint32_t n = sizeof xy;
    if (KGetPublicKey(pObj, xy, &n) != 0 || n != 64) return K_FAIL;
    SM2_PUBKEY pub;
    pub.bits = 256;
    std::memcpy(pub.x, xy, 32);
    std::memcpy(pub.y, xy + 32, 32);
    if (SM2_GetZVal(&pub, pbId, ulIdLen, pbZ) != SM2_OK) return K_FAIL;
    *pulZLen = 32;
    return 0;
}

uint32_t KLastPressStatus(void) { return g_lastPressStatus; }

int KInternalHash(HDEVICE hDevice, unsigned hashId) {
    if (!hDevice) return 0;
    const uint32_t t = hDevice->ulDeviceType;
    // True only for device types 40 and 48 with the three hash IDs that KInitHash accepts.
    return (t == 40 || t == 48) && (hashId == 0x8004 || hashId == 0x800C || hashId == 0x800F);
}

int KInitHash(KHASH** ppRecord, HDEVICE hDevice, unsigned hashId, int bWithZ, const KOBJ* pKey) {
    if (!ppRecord || !hDevice) return -1;
    *ppRecord = nullptr;
    unsigned char alg;
    // Maps the module's hash ID to the token's algorithm code. Unknown IDs and bad arguments give
    // -1, every other failure K_FAIL.
    switch (hashId) {
        case 0x8004: alg = 0; break;
        case 0x800C: alg = 1; break;
        case 0x800F: alg = 4; break;
        default: return -1;
    }
    std::unique_ptr<KHASH> rec(new (std::nothrow) KHASH);
    if (!rec) return K_FAIL;
    std::memset(rec.get(), 0, sizeof(KHASH));
    rec->hDevice = hDevice;
    rec->bAlg = alg;
    unsigned char z[32];
    uint32_t zLen = sizeof z;
    // A Z prefix is hashed only for algorithm code 4 when bWithZ is set. It is computed from pKey
    // and a fixed 16-byte ID before the token's digest starts.
    const bool withZ = alg == 4 && bWithZ;
    if (withZ && KSM2GetZ(pKey, reinterpret_cast<const unsigned char*>("1234567812345678"), 16, z, &zLen) != 0)
        return K_FAIL;
    {
        // The block ends this transaction before KUpdateHash opens its own for the Z prefix.
        CBSPTransaction tx(hDevice);
        if (!tx.ok() || FSP_DigestInit(hDevice, alg) != 0) return K_FAIL;
    }
    if (withZ && KUpdateHash(rec.get(), z, zLen) != 0) return K_FAIL;
    *ppRecord = rec.release();
    return 0;
}

int KUpdateHash(KHASH* r, const unsigned char* pbData, uint32_t ulLen) {
    if (!r || (!pbData && ulLen) || r->bFinished) return K_FAIL;
    // Fill the carry first; whole 128-byte blocks go to the token, the rest stays.
    CBSPTransaction tx(r->hDevice);
    if (!tx.ok()) return K_FAIL;
    // Example: with 100 bytes carried and 300 new, 28 bytes fill the carry, which is sent; 256
    // whole bytes then go straight from the caller's buffer, and the last 16 become the new carry.
    while (ulLen) {
        const uint32_t take = ulLen < 128 - r->ulCarry ? ulLen : 128 - r->ulCarry;
        std::memcpy(r->carry + r->ulCarry, pbData, take);
        r->ulCarry += take;
        pbData += take;
        ulLen -= take;
        if (r->ulCarry == 128 && ulLen) {
            // Whole blocks straight from the caller's buffer after the carry.
            if (FSP_DigestUpdate(r->hDevice, r->bAlg, r->carry, 128) != 0) return K_FAIL;
            r->ulCarry = 0;
            const uint32_t whole = ulLen / 128 * 128;
            // When the rest is an exact multiple of 128, it is not sent here but passes through
            // the carry block by block.
            if (whole && whole < ulLen) {
                if (FSP_DigestUpdate(r->hDevice, r->bAlg, const_cast<unsigned char*>(pbData), whole) != 0)
                    return K_FAIL;
                pbData += whole;
                ulLen -= whole;
            }
        }
    }
    // A carry that ends exactly full is sent now, so KEndHash always gets fewer than 128 carried
    // bytes.
    if (r->ulCarry == 128) {
        if (FSP_DigestUpdate(r->hDevice, r->bAlg, r->carry, 128) != 0) return K_FAIL;
        r->ulCarry = 0;
    }
    return 0;
}

int KEndHash(KHASH* r, unsigned char* pbDigest, uint32_t* pulLen) {
    if (!r || !pbDigest) return K_FAIL;
    // A finished record returns 0 without writing the digest or its length again.
    if (r->bFinished) return 0;
    CBSPTransaction tx(r->hDevice);
    if (!tx.ok()) return K_FAIL;
    // The digest buffer must hold 32 bytes, the capacity given to the token.
    unsigned int n = 32;
    if (FSP_DigestFinal(r->hDevice, r->bAlg, r->carry, r->ulCarry, pbDigest, &n) != 0) return K_FAIL;
    r->bFinished = 1;
    r->ulCarry = 0;
    if (pulLen) *pulLen = n;
    return 0;
}

void KReleaseHash(KHASH* pRecord) { delete pRecord; }

int KGenRandom(HDEVICE hDevice, unsigned char* pbOut, uint32_t ulLen) {
    if (!hDevice || (!pbOut && ulLen)) return K_FAIL;
    // A zero-length request succeeds without a token call.
    if (ulLen == 0) return 0;
    uint32_t n = ulLen;
    return BSP_GenerateRandom(hDevice, pbOut, &n) == 0 ? 0 : K_FAIL;
}

// These entry points do nothing and always return 0.
int KGetSealNo(void) { return 0; }
int KGetSealData(void) { return 0; }
int KSetSealData(void) { return 0; }
int KDelSeal(void) { return 0; }
int KDelSealAll(void) { return 0; }
int KGetPinStatus(void) { return 0; }
int KInternalCal(void) { return 0; }
int KInitEnv(void) { return 0; }
int KUnInitEnv(void) { return 0; }

int DLX_InitToken(const char* szDeviceName) {
    if (!szDeviceName) return -1;
    const char* ids[K_MAX_SLOTS];
    uint32_t count = K_MAX_SLOTS;
    // Return codes: -1 for a null name or no matching device, -5 when enumeration fails, -2 when
    // no device is found, -3 when a device will not open, -4 when formatting fails.
    if (KEnumDevice(ids, &count) != 0) return -5;
    if (count == 0) return -2;
    // KEnumDevice reports the full count, but only K_MAX_SLOTS pointers were filled.
    if (count > K_MAX_SLOTS) count = K_MAX_SLOTS;
    for (uint32_t i = 0; i < count; ++i) {
        HDEVICE h = nullptr;
        // A device that will not open ends the whole scan with -3 instead of being skipped.
        if (BSP_OpenDevice(ids[i], &h) != 0 || !h) return -3;
        // A device matches by path, by enumerated name, or by friendly name compared up to that
        // field's size.
        const bool match = std::strcmp(h->szDevicePath, szDeviceName) == 0 || std::strcmp(ids[i], szDeviceName) == 0 ||
                           std::strncmp(h->szFriendName, szDeviceName, sizeof h->szFriendName) == 0;
        if (!match) {
            BSP_CloseDevice(h);
            continue;
        }
        char pin[] = K_DEFAULT_USER_PIN;
        // The token's own generation decides the script: the current one
        // would fail on a legacy token. 96 only when the version is unknown.
        const unsigned cos = h->ulCOSVersion ? h->ulCOSVersion : 96;
        // Only the first matching device is formatted, with the default user PIN passed as 8
        // bytes; the call returns after it either way.
        const bool ok = FormatDevice(h, pin, 8, cos, nullptr);
        BSP_CloseDevice(h);
        return ok ? 0 : -4;
    }
    return -1;
}
