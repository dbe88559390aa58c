// Objects: create, destroy, attributes, find.
#include "objstore.h"
#include "p11frame.h"

using namespace p11;

extern "C" {

// A template whose CKA_CLASS reads as private key goes to private-key import. Every other
// template, including one with no readable class, goes to CreateObject.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
    return RunSession("C_CreateObject", hSession, [&](Session& s) -> CK_RV {
        CK_ULONG cls = 0;
        if (AttrUlong(FindAttr(pTemplate, ulCount, CKA_CLASS), &cls) && cls == CKO_PRIVATE_KEY)
            return CreatePrivateKey(s, pTemplate, ulCount, phObject);
        return CreateObject(s, pTemplate, ulCount, phObject);
    });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return NotSupported("C_CopyObject");
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return RunSession("C_DestroyObject", hSession, [&](Session& s) -> CK_RV {
        // Handle 0 is CK_INVALID_HANDLE and is refused before any lookup.
        if (!hObject) return CKR_OBJECT_HANDLE_INVALID;
        return DestroyObject(s, hObject);
    });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return NotSupported("C_GetObjectSize"); }

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
    return RunSession("C_GetAttributeValue", hSession, [&](Session&) -> CK_RV {
        ObjectPtr o = FindObject(hObject);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        return GetObjAttributeValue(*o, pTemplate, ulCount);
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
    return RunSession("C_SetAttributeValue", hSession, [&](Session& s) -> CK_RV {
        ObjectPtr o = FindObject(hObject);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        return SetAttributeValue(s, *o, pTemplate, ulCount);
    });
}

// Collects token objects and the session objects of every session on the slot, and hides private
// ones before login. The rest is filtered by the template into s.found, with the cursor set to the
// start.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return RunSession("C_FindObjectsInit", hSession, [&](Session& s) -> CK_RV {
        if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
        // Each session runs one search at a time; C_FindObjectsFinal must end it before a new one
        // starts.
        if (s.findActive) return CKR_OPERATION_ACTIVE;
        Slot* slot = FindSlot(s.slot);
        if (!slot) return CKR_DEVICE_ERROR;
        std::vector<CK_OBJECT_HANDLE> all;
        const CK_RV rv = EnumTokenObj(*slot, &all);
        if (rv != CKR_OK) return rv;
        // Session objects of every session on the slot.
        for (CK_SESSION_HANDLE h : slot->sessions)
            if (Session* other = FindSession(h)) all.insert(all.end(), other->objects.begin(), other->objects.end());
        // Private objects stay out of sight until the user logs in: clients
        // (the OpenSSL engine among them) log in only when they miss a key.
        if (!IsLoggedIn(&s)) {
            std::vector<CK_OBJECT_HANDLE> visible;
            for (CK_OBJECT_HANDLE h : all) {
                ObjectPtr o = FindObject(h);
                if (o && !o->bPrivate) visible.push_back(h);
            }
            all.swap(visible);
        }
        s.found.clear();
        PVSearchObject(all, &s.found, pTemplate, ulCount);
        s.cursor = 0;
        s.findActive = true;
        return CKR_OK;
    });
}

// Hands out up to ulMaxCount handles from the cursor onward; once the list is used up, it returns
// CKR_OK with a count of 0. With 5 found and a maximum of 2, calls return 2, 2, 1, then 0.
CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxCount,
                    CK_ULONG_PTR pulCount) {
    return RunSession("C_FindObjects", hSession, [&](Session& s) -> CK_RV {
        if (!s.findActive) return CKR_OPERATION_NOT_INITIALIZED;
        if (!pulCount || (!phObject && ulMaxCount)) return CKR_ARGUMENTS_BAD;
        CK_ULONG n = 0;
        while (n < ulMaxCount && s.cursor < s.found.size()) phObject[n++] = s.found[s.cursor++];
        *pulCount = n;
        return CKR_OK;
    });
}

// Ends the search and drops its results; with no search active it fails.
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return RunSession("C_FindObjectsFinal", hSession, [&](Session& s) -> CK_RV {
        if (!s.findActive) return CKR_OPERATION_NOT_INITIALIZED;
        s.found.clear();
        s.cursor = 0;
        s.findActive = false;
        return CKR_OK;
    });
}

}  // extern "C"
