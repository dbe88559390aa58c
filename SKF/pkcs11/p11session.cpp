// Sessions, login and logout, PIN change.
#include <cstring>

#include "p11bridge.h"
#include "p11frame.h"

using namespace p11;

namespace {

// Session state comes from two facts only: the RW flag given at open and the slot-wide login flag.
// For example, after C_Login on another session of the same slot, a read-only session reports
// CKS_RO_USER_FUNCTIONS.
CK_STATE StateOf(const Session& s) {
    const bool rw = s.flags & CKF_RW_SESSION;
    if (IsLoggedIn(&s)) return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

}  // namespace

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
    return Run("C_OpenSession", [&]() -> CK_RV {
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (!phSession) return CKR_ARGUMENTS_BAD;
        // Slot ids are 1-based indexes into slotNames. Id 0, or any id past the list, is refused
        // before a device is opened.
        if (slotID < 1 || slotID > M().slotNames.size()) return CKR_SLOT_ID_INVALID;
        Slot* slot = FindSlot(slotID);
        // Only the first session of a slot opens the device. Later sessions of that slot share the
        // stored hDevice.
        if (!slot) {
            HDEVICE dev = nullptr;
            const int rc = KOpenDevice(M().slotNames[slotID - 1].c_str(), &dev);
            // A locked PIN returns the token's own code cast to CK_RV, not a CKR_ value, after the
            // notice has been shown.
            if (rc == K_PIN_LOCKED) {
                ShowLockNotice();
                return static_cast<CK_RV>(K_PIN_LOCKED);
            }
            if (rc != 0) return CKR_DEVICE_ERROR;
            Slot fresh;
            fresh.id = slotID;
            fresh.device = M().slotNames[slotID - 1];
            fresh.hDevice = dev;
            // The pointer is taken from the map entry, not from the local copy, so the session
            // pushed below lands in the stored slot.
            slot = &(M().slots[slotID] = fresh);
        }
        auto s = std::make_unique<Session>();
        // Session handles and object handles come from the same counter, nextHandle, which
        // AddObject also uses. A session handle therefore never equals an object handle.
        s->handle = M().nextHandle++;
        s->slot = slotID;
        s->flags = flags;
        const CK_SESSION_HANDLE h = s->handle;
        M().sessions[h] = std::move(s);
        slot->sessions.push_back(h);
        *phSession = h;
        return CKR_OK;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return RunSession("C_CloseSession", hSession, [&](Session& s) -> CK_RV {
        // When this is the slot's last session, CloseSession also closes the slot and its device.
        CloseSession(&s);
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return Run("C_CloseAllSessions", [&]() -> CK_RV {
        // An unknown slot id does nothing and still returns CKR_OK.
        CloseSlot(slotID);
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return RunSession("C_GetSessionInfo", hSession, [&](Session& s) -> CK_RV {
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        pInfo->slotID = s.slot;
        pInfo->state = StateOf(s);
        pInfo->flags = s.flags;
        pInfo->ulDeviceError = s.ulDeviceError;
        return CKR_OK;
    });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return NotSupported("C_GetOperationState");
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return NotSupported("C_SetOperationState");
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return RunSession("C_Login", hSession, [&](Session& s) -> CK_RV {
        // Only CKU_USER may log in; a security-officer login is refused.
        if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
        Slot* slot = FindSlot(s.slot);
        if (!slot || !slot->hDevice) return CKR_DEVICE_ERROR;
        if (!pPin || ulPinLen == 0) {
            // No PIN from the client: the owner is asked through the manager.
            if (AskPinAndCheck(slot->hDevice) != 0) return CKR_PIN_INCORRECT;
        } else {
            // remaining stays -1 unless the token reports a count. Only a reported 0 becomes
            // CKR_PIN_LOCKED.
            int remaining = -1;
            if (KVerifyPass(slot->hDevice, pPin, static_cast<uint32_t>(ulPinLen), 0, &remaining) != 0)
                return remaining == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        }
        // Login is kept on the slot, so every session of the slot turns into a user session (see
        // StateOf).
        slot->loggedIn = true;
        return CKR_OK;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return RunSession("C_Logout", hSession, [&](Session& s) -> CK_RV {
        Slot* slot = FindSlot(s.slot);
        // The token's own state ends too, whoever verified the PIN.
        if (slot) {
            slot->loggedIn = false;
            KLogout(slot->hDevice);
        }
        // The cached PIN is forgotten even when the slot is no longer found.
        ForgetCachedPin();
        return CKR_OK;
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOld, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNew,
               CK_ULONG ulNewLen) {
    return RunSession("C_SetPIN", hSession, [&](Session& s) -> CK_RV {
        if (!pOld || !pNew) return CKR_ARGUMENTS_BAD;
        Slot* slot = FindSlot(s.slot);
        if (!slot || !slot->hDevice) return CKR_DEVICE_ERROR;
        // No login is required here; the token checks the old PIN in the same call. A failure maps
        // to a result the same way as in C_Login.
        int remaining = -1;
        if (KModifyPass(slot->hDevice, pOld, static_cast<uint32_t>(ulOldLen), pNew, static_cast<uint32_t>(ulNewLen), 0,
                        &remaining) != 0)
            return remaining == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        return CKR_OK;
    });
}

}  // extern "C"
