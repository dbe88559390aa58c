// General functions, slots, tokens and mechanisms; the function list.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "algtables.h"
#include "p11bridge.h"
#include "p11frame.h"

using namespace p11;

namespace {

// Fills a fixed PKCS#11 text field with spaces and copies in at most cap bytes of src, with no
// terminator, so a longer string is cut at cap.
void Pad(unsigned char* dst, size_t cap, const char* src) {
    std::memset(dst, ' ', cap);
    const size_t n = strnlen(src, cap);
    std::memcpy(dst, src, n);
}

// Slot identifiers of the tokens present now.
CK_RV PresentSlots(std::vector<CK_SLOT_ID>* out) {
    // KEnumDevice is handed the capacity in count and returns the number of devices found; a count
    // above K_MAX_SLOTS is refused before ids is read.
    const char* ids[K_MAX_SLOTS];
    uint32_t count = K_MAX_SLOTS;
    if (KEnumDevice(ids, &count) != 0) return CKR_FUNCTION_FAILED;
    if (count > K_MAX_SLOTS) return CKR_FUNCTION_FAILED;
    for (uint32_t i = 0; i < count; ++i) out->push_back(SlotIdOf(ids[i]));
    return CKR_OK;
}

// Slot IDs are 1-based indexes into slotNames: ID 1 is slotNames[0].
bool KnownSlot(CK_SLOT_ID id) { return id >= 1 && id <= M().slotNames.size(); }

}  // namespace

extern "C" {

// Not wrapped in Run, since it must work before the module is initialised. A call from a process
// other than the one in g_initPid (a forked child) first resets the inherited state, and only then
// takes the lock.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    try {
        P11Log(4, "C_Initialize In\n");
        const pid_t me = getpid();
        const pid_t owner = g_initPid.load();
        if (owner != 0 && owner != me) ResetAfterFork();
        std::lock_guard<std::recursive_mutex> g(Lock());
        if (M().initialised) return Leave("C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED);
        if (pInitArgs) {
            auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
            if (a->pReserved) return Leave("C_Initialize", CKR_ARGUMENTS_BAD);
            // The four mutex callbacks must be given all together or not at all; here they are
            // only counted.
            const int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
            if (given != 0 && given != 4) return Leave("C_Initialize", CKR_ARGUMENTS_BAD);
        }
        // Any PIN remembered from an earlier run is forgotten before the module is marked
        // initialised.
        ForgetCachedPin();
        M().initialised = true;
        M().withArgs = pInitArgs != nullptr;
        // Recording the pid lets Run refuse calls that come from a forked child.
        g_initPid = me;
        return Leave("C_Initialize", CKR_OK);
    } catch (...) {
        return Leave("C_Initialize", CKR_GENERAL_ERROR);
    }
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return Run("C_Finalize", [&]() -> CK_RV {
        if (pReserved) return CKR_ARGUMENTS_BAD;
        // Slot IDs are copied out before closing, since closing a slot may change M().slots while
        // it is walked.
        std::vector<CK_SLOT_ID> ids;
        for (auto& kv : M().slots) ids.push_back(kv.first);
        for (CK_SLOT_ID id : ids) CloseSlot(id);
        M().objects.clear();
        M().sessions.clear();
        M().initialised = false;
        // Clearing the pid makes every later call except C_Initialize return
        // CKR_CRYPTOKI_NOT_INITIALIZED.
        g_initPid = 0;
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return Run("C_GetInfo", [&]() -> CK_RV {
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        std::memset(pInfo, 0, sizeof *pInfo);
        pInfo->cryptokiVersion = {2, 11};
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Marvole Co.LTD");
        pInfo->flags = 0;
        Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Quorvanta KEY");
        pInfo->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

// The tokenPresent flag is ignored, and the list always comes from the devices present now. A null
// list gets only the count; a short list gets the needed count and CKR_BUFFER_TOO_SMALL.
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return Run("C_GetSlotList", [&]() -> CK_RV {
        if (!pulCount) return CKR_ARGUMENTS_BAD;
        std::vector<CK_SLOT_ID> ids;
        const CK_RV rv = PresentSlots(&ids);
        if (rv != CKR_OK) return rv;
        if (pSlotList) {
            if (*pulCount < ids.size()) {
                *pulCount = ids.size();
                return CKR_BUFFER_TOO_SMALL;
            }
            for (size_t i = 0; i < ids.size(); ++i) pSlotList[i] = ids[i];
        }
        *pulCount = ids.size();
        return CKR_OK;
    });
}

// The answer does not depend on slotID: every slot reports a present hardware token.
CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return Run("C_GetSlotInfo", [&]() -> CK_RV {
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        std::memset(pInfo, 0, sizeof *pInfo);
        (void)slotID;
        Pad(pInfo->slotDescription, sizeof pInfo->slotDescription, "MARVOLE KEY");
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "MARVOLE Co.LTD");
        pInfo->flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
        pInfo->hardwareVersion = {1, 0};
        pInfo->firmwareVersion = {1, 0};
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return Run("C_GetTokenInfo", [&]() -> CK_RV {
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        if (!KnownSlot(slotID)) return CKR_SLOT_ID_INVALID;
        Slot* slot = FindSlot(slotID);
        // Uses the slot's open device when there is one. Otherwise the device is opened by name
        // just for this query and closed again right after.
        HDEVICE dev = slot ? slot->hDevice : nullptr;
        bool own = false;
        if (!dev) {
            if (KOpenDevice(M().slotNames[slotID - 1].c_str(), &dev) != 0) return CKR_FUNCTION_FAILED;
            own = true;
        }
        char serial[80] = {0}, label[80] = {0};
        const int rc = KGetKeyInfo(dev, serial, label);
        if (own) KCloseDevice(dev);
        if (rc != 0) return CKR_FUNCTION_FAILED;
        std::memset(pInfo, 0, sizeof *pInfo);
        const size_t labelLen = strnlen(label, sizeof label);
        // The token label is the device label when it has 1 to 32 characters, else the serial.
        Pad(pInfo->label, sizeof pInfo->label, labelLen && labelLen <= 32 ? label : serial);
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Marvole Co.LTD");
        Pad(pInfo->model, sizeof pInfo->model, "QVT51");
        // The serial number field holds 16 characters, so the serial is cut there.
        serial[16] = '\0';
        Pad(pInfo->serialNumber, sizeof pInfo->serialNumber, serial);
        pInfo->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        pInfo->ulMaxSessionCount = 20;
        // Session counts and memory sizes are fixed values, except the session count of an open
        // slot.
        pInfo->ulSessionCount = slot ? slot->sessions.size() : 0;
        pInfo->ulMaxRwSessionCount = 1;
        pInfo->ulRwSessionCount = 1;
        pInfo->ulMaxPinLen = 100;
        pInfo->ulMinPinLen = 0;
        pInfo->ulTotalPublicMemory = 20000;
        pInfo->ulFreePublicMemory = 10000;
        pInfo->ulTotalPrivateMemory = 20000;
        pInfo->ulFreePrivateMemory = 10000;
        pInfo->hardwareVersion = {3, 1};
        pInfo->firmwareVersion = {3, 1};
        const time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        char utc[64];
        // utcTime holds 16 characters: four for the year, five two-digit fields (month, day, hour,
        // minute, second) and two trailing zeros make 16. The fields come from local time, and
        // memcpy copies those 16 without the terminator.
        std::snprintf(utc, sizeof utc, "%04d%02d%02d%02d%02d%02d00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
        std::memcpy(pInfo->utcTime, utc, sizeof pInfo->utcTime);
        return CKR_OK;
    });
}

// The same two-call length convention as the slot list, over the fixed mechanism table; the slot
// ID is ignored.
CK_RV C_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
    return Run("C_GetMechanismList", [&]() -> CK_RV {
        if (!pulCount) return CKR_ARGUMENTS_BAD;
        if (pList) {
            if (*pulCount < PV_MECHANISM_COUNT) {
                *pulCount = PV_MECHANISM_COUNT;
                return CKR_BUFFER_TOO_SMALL;
            }
            for (int i = 0; i < PV_MECHANISM_COUNT; ++i) pList[i] = g_ProvEnumMECHANISM[i].type;
        }
        *pulCount = PV_MECHANISM_COUNT;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return Run("C_GetMechanismInfo", [&]() -> CK_RV {
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        // An unknown mechanism type fails with CKR_MECHANISM_INVALID; key sizes and flags come
        // straight from the table.
        const tagPV_MECHANISM* m = FindMechanism(type);
        if (!m) return CKR_MECHANISM_INVALID;
        pInfo->ulMinKeySize = m->ulMinKeySize;
        pInfo->ulMaxKeySize = m->ulMaxKeySize;
        pInfo->flags = m->flags;
        return CKR_OK;
    });
}

// Refused with CKR_FUNCTION_NOT_SUPPORTED after the usual check that the module is initialised.
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return NotSupported("C_InitToken"); }
CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return NotSupported("C_InitPIN"); }
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return NotSupported("C_WaitForSlotEvent"); }
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return NotSupported("C_GetFunctionStatus"); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return NotSupported("C_CancelFunction"); }

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // The entries must follow the member order of CK_FUNCTION_LIST. The list is static and not
    // wrapped in Run, so it can be fetched before C_Initialize.
    static CK_FUNCTION_LIST list = {
        {2, 11},
        C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
        C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
        C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
        C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
        C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
        C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
        C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
        C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
        C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
        C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
        C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
    };
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &list;
    return CKR_OK;
}

}  // extern "C"
