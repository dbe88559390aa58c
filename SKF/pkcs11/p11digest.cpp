// Digests in software; the dual-function and key-digest calls are not offered.
#include <cstring>

#include "algtables.h"
#include "p11frame.h"
#include "p11ops.h"

using namespace p11;

namespace {

// A null out or a short buffer only reports Length() and leaves the digest active. After a
// successful Final the digest is reset, so a new C_DigestInit may follow.
CK_RV Final(Session& s, uint8_t* out, CK_ULONG_PTR outLen) {
    if (!s.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!outLen) return CKR_ARGUMENTS_BAD;
    const size_t n = s.digest.sw->Length();
    if (!out) {
        *outLen = n;
        return CKR_OK;
    }
    if (*outLen < n) {
        *outLen = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    s.digest.sw->Final(out);
    *outLen = n;
    s.digest.Reset();
    return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMech) {
    return RunSession("C_DigestInit", h, [&](Session& s) -> CK_RV {
        if (!pMech) return CKR_ARGUMENTS_BAD;
        if (s.digest.active) return CKR_OPERATION_ACTIVE;
        const tagHASH_ALG* alg = GetHashAlgFromMechanish(pMech->mechanism);
        if (!alg || alg->bHmac) return CKR_MECHANISM_INVALID;
        std::unique_ptr<CDigest> d;
        const CK_MECHANISM_TYPE m = pMech->mechanism;
        // The two SM2-with-SM3 mechanisms need a one-byte parameter, and whether it is nonzero is
        // passed to Sm2DigestStart as its flag.
        if (m == CKM_TOLVA_SM2_SM3_SIGN || m == CKM_TOLVA_SM2_SM3_SIGN2) {
            if (pMech->ulParameterLen != 1 || !pMech->pParameter) {
                P11Log(1, "ulParameterLen:%d\n", static_cast<int>(pMech->ulParameterLen));
                return CKR_MECHANISM_PARAM_INVALID;
            }
            // The signer's Z: the session's current key must be an SM2 key.
            if (!s.op.key || !IsSm2Key(*s.op.key)) return CKR_SESSION_HANDLE_INVALID;
            d = Sm2DigestStart(*s.op.key, *static_cast<const uint8_t*>(pMech->pParameter) != 0);
        } else {
            // Other hashes are built from the table's hash id; a null result is refused below as
            // an invalid mechanism.
            d = CDigest::Create(static_cast<unsigned>(alg->lHashId));
        }
        if (!d) return CKR_MECHANISM_INVALID;
        // Reset before storing, so nothing from an earlier digest remains.
        s.digest.Reset();
        s.digest.sw = std::move(d);
        s.digest.hashId = static_cast<unsigned>(alg->lHashId);
        s.digest.active = true;
        return CKR_OK;
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_Digest", h, [&](Session& s) -> CK_RV {
        if (!s.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (!data && len) return CKR_ARGUMENTS_BAD;
        if (!outLen) return CKR_ARGUMENTS_BAD;
        // Asking for the length (or too small a buffer) keeps the data out.
        if (!out || *outLen < s.digest.sw->Length()) return Final(s, out, outLen);
        // Data is fed only once the output is known to fit, so a first call that asks for the
        // length can be repeated with the same data.
        s.digest.sw->Update(data, len);
        return Final(s, out, outLen);
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return RunSession("C_DigestUpdate", h, [&](Session& s) -> CK_RV {
        if (!s.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (!data && len) return CKR_ARGUMENTS_BAD;
        // Empty updates are allowed; the digest stays active until Final writes a result.
        s.digest.sw->Update(data, len);
        return CKR_OK;
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_DigestFinal", h, [&](Session& s) { return Final(s, out, outLen); });
}

// These exports answer CKR_FUNCTION_NOT_SUPPORTED through Run, so an uninitialised module reports
// CKR_CRYPTOKI_NOT_INITIALIZED instead.
CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotSupported("C_DigestKey"); }
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return NotSupported("C_DigestEncryptUpdate");
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return NotSupported("C_DecryptDigestUpdate");
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return NotSupported("C_SignEncryptUpdate");
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return NotSupported("C_DecryptVerifyUpdate");
}

}  // extern "C"
