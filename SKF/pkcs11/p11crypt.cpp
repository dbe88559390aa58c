// Encrypt and decrypt: RSA PKCS#1 v1.5 and raw, and the secret-key ciphers.
#include <cstring>

#include "algtables.h"
#include "p11crypt.h"
#include "p11frame.h"
#include "p11ops.h"
#include "uRSA.h"

using namespace p11;

namespace p11 {

// Sets up the session's one crypt operation and refuses while any is active. Mechanism, kind and
// key are stored only after every check passes. RSA work is left to RsaCrypt, while block and
// stream ciphers get their CSecretCipher built here.
CK_RV CryptInit(Session& s, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey, bool encrypt) {
    if (s.op.kind != OpKind::None) return CKR_OPERATION_ACTIVE;
    if (!pMech) return CKR_ARGUMENTS_BAD;
    ObjectPtr key = FindObject(hKey);
    if (!key || (key->cls != CKO_PUBLIC_KEY && key->cls != CKO_PRIVATE_KEY && key->cls != CKO_SECRET_KEY))
        return CKR_KEY_HANDLE_INVALID;
    CK_MECHANISM_TYPE mech = pMech->mechanism;
    // From here on this value is handled as CKM_RSA_PKCS, including the mechanism stored in
    // s.op.mech.
    if (mech == 0x10001) mech = CKM_RSA_PKCS;
    const tagKEY_MECHANISM* km = GetKeyAlgFromMechanish(mech);
    if (!km) return CKR_MECHANISM_INVALID;
    // The algorithm type from the mechanism table picks the branch; any other type is an invalid
    // mechanism.
    const unsigned type = km->uAlgId & ALG_TYPE_MASK;
    s.op.Reset();
    if (type == ALG_TYPE_RSA) {
        if (mech != CKM_RSA_PKCS && mech != CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
        if (key->keyType != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
        if (encrypt && key->publicKey.empty()) return CKR_KEY_HANDLE_INVALID;
        if (!encrypt) {
            // Decryption needs a private key that has material: either a token-held key or a
            // session key with its secret bytes. It also needs the login check of NeedLogin.
            if (key->cls != CKO_PRIVATE_KEY || (!key->tok && key->secret.empty())) return CKR_KEY_TYPE_INCONSISTENT;
            const CK_RV rv = NeedLogin(s);
            if (rv != CKR_OK) return rv;
        }
    } else if (type == ALG_TYPE_BLOCK || type == ALG_TYPE_STREAM) {
        if (key->cls != CKO_SECRET_KEY || key->algId != km->uAlgId) return CKR_KEY_TYPE_INCONSISTENT;
        Bytes iv;
        // Mode 1 takes exactly an 8-byte IV from the mechanism parameter; other modes start with
        // an empty IV.
        if (km->nMode == 1) {
            if (!pMech->pParameter || pMech->ulParameterLen != 8) return CKR_MECHANISM_PARAM_INVALID;
            const auto* p = static_cast<const uint8_t*>(pMech->pParameter);
            iv.assign(p, p + 8);
        }
        // A null cipher from Create is reported as CKR_KEY_SIZE_RANGE.
        s.op.cipher = CSecretCipher::Create(km->uAlgId, km->nMode, km->uFlag & 1, key->value, iv, encrypt);
        if (!s.op.cipher) return CKR_KEY_SIZE_RANGE;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    s.op.kind = encrypt ? OpKind::Encrypt : OpKind::Decrypt;
    s.op.mech = mech;
    s.op.key = key;
    return CKR_OK;
}

// The modulus length k comes from the public key bytes when present, else from keyLen. Example: a
// 256-byte modulus lets PKCS#1 encryption take at most 245 bytes and raw encryption at most 256.
CK_RV RsaCrypt(const CryptOp& op, const Bytes& in, Bytes* out) {
    const Object& key = *op.key;
    const size_t k = key.publicKey.size() ? key.publicKey.size() : key.keyLen;
    if (op.kind == OpKind::Encrypt) {
        if (op.mech == CKM_RSA_X_509) {
            if (in.size() > k) return CKR_DATA_LEN_RANGE;
            // Raw RSA left-pads the input with zeros to k bytes: 20 bytes with k = 256 gets 236
            // zero bytes in front.
            Bytes block(k - in.size(), 0);
            block.insert(block.end(), in.begin(), in.end());
            return RsaPublic(key, block, out);
        }
        if (in.size() + 11 > k) return CKR_DATA_LEN_RANGE;
        out->assign(k, 0);
        // PublicEncrypt is given the length in bits (k * 8), and anything but exactly k output
        // bytes counts as failure.
        const int n = PublicEncrypt(static_cast<unsigned>(k * 8), key.publicKey.data(), in.data(),
                                    static_cast<unsigned>(in.size()), out->data(), RSA_MODE_PKCS1);
        return n == static_cast<int>(k) ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // Ciphertext must be exactly k bytes for both mechanisms.
    if (in.size() != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    Bytes block;
    const CK_RV rv = RsaPrivate(key, in, &block);
    if (rv != CKR_OK) return rv;
    if (op.mech == CKM_RSA_X_509) {
        *out = block;
        return CKR_OK;
    }
    // 00 02, at least eight non-zero bytes, 00, data.
    if (block.size() < 11 || block[0] != 0 || block[1] != 2) return CKR_ENCRYPTED_DATA_INVALID;
    // The zero separator is searched from index 2. If i < 10, fewer than eight pad bytes sit at
    // indices 2 to 9, and if i reaches the end there is no separator. Example: a separator at
    // index 10 returns the data from index 11 on.
    size_t i = 2;
    while (i < block.size() && block[i] != 0) ++i;
    if (i < 10 || i >= block.size()) return CKR_ENCRYPTED_DATA_INVALID;
    out->assign(block.begin() + static_cast<long>(i) + 1, block.end());
    return CKR_OK;
}

}  // namespace p11

namespace {

// The length reported when the caller passes no output buffer. RSA gives the modulus length. A
// block cipher rounds inLen up to whole blocks, adding a full block when inLen is already aligned
// (16-byte blocks, 32 in gives 48). A stream cipher (BlockLen 0) gives inLen.
size_t SizeHint(const CryptOp& op, size_t inLen) {
    if (!op.cipher) return op.key->publicKey.size() ? op.key->publicKey.size() : op.key->keyLen;
    const size_t b = op.cipher->BlockLen();
    return b ? b * (inLen / b + 1) : inLen;
}

// The PKCS#11 length convention: a short buffer gets the needed size and CKR_BUFFER_TOO_SMALL, and
// nothing is written.
CK_RV Deliver(const Bytes& r, uint8_t* out, CK_ULONG_PTR outLen) {
    if (*outLen < r.size()) {
        *outLen = r.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!r.empty()) std::memcpy(out, r.data(), r.size());
    *outLen = r.size();
    return CKR_OK;
}

// A one-shot call. A null out only reports SizeHint and keeps the operation. Otherwise the
// operation is moved out of the session before running, so any failure ends it; only a too-small
// buffer puts it back.
CK_RV Single(Session& s, OpKind kind, const uint8_t* in, CK_ULONG inLen, uint8_t* out, CK_ULONG_PTR outLen) {
    if (s.op.kind != kind) return CKR_OPERATION_NOT_INITIALIZED;
    if ((!in && inLen) || !outLen) return CKR_ARGUMENTS_BAD;
    if (!out) {
        *outLen = SizeHint(s.op, inLen);
        return CKR_OK;
    }
    CryptOp op = std::move(s.op);
    s.op.Reset();
    Bytes r;
    if (!op.cipher) {
        const CK_RV rv = RsaCrypt(op, Bytes(in, in + inLen), &r);
        if (rv != CKR_OK) return rv;
    } else if (!op.cipher->Update(in, inLen, &r) || !op.cipher->Final(&r)) {
        // A cipher failure maps to an error by direction: invalid ciphertext on decrypt, a data
        // length error on encrypt.
        return kind == OpKind::Decrypt ? CKR_ENCRYPTED_DATA_INVALID : CKR_DATA_LEN_RANGE;
    }
    const CK_RV rv = Deliver(r, out, outLen);
    if (rv == CKR_BUFFER_TOO_SMALL) s.op = std::move(op);  // the caller may retry with a larger buffer
    return rv;
}

// RSA input is only gathered here, capped at 512 bytes over all parts, and reports an output
// length of 0; the RSA step itself runs in Last.
CK_RV Part(Session& s, OpKind kind, const uint8_t* in, CK_ULONG inLen, uint8_t* out, CK_ULONG_PTR outLen) {
    if (s.op.kind != kind) return CKR_OPERATION_NOT_INITIALIZED;
    if ((!in && inLen) || !outLen) return CKR_ARGUMENTS_BAD;
    if (!s.op.cipher) {  // RSA is single-part: collect
        if (s.op.collected.size() + inLen > 512) return CKR_DATA_LEN_RANGE;
        s.op.collected.insert(s.op.collected.end(), in, in + inLen);
        *outLen = 0;
        return CKR_OK;
    }
    // For ciphers the Update output must be delivered at once, so a failure, a null out or a short
    // buffer each end the operation.
    Bytes r;
    if (!s.op.cipher->Update(in, inLen, &r)) {
        s.op.Reset();
        return CKR_FUNCTION_FAILED;
    }
    if (!out || *outLen < r.size()) {
        s.op.Reset();  // the output was consumed; a short buffer ends the operation
        *outLen = r.size();
        return out ? CKR_BUFFER_TOO_SMALL : CKR_ARGUMENTS_BAD;
    }
    return Deliver(r, out, outLen);
}

// A null out reports one block (0 for stream ciphers) or the RSA modulus length, and keeps the
// operation. Otherwise the operation leaves the session before the final step, so every result,
// CKR_BUFFER_TOO_SMALL included, ends it.
CK_RV Last(Session& s, OpKind kind, uint8_t* out, CK_ULONG_PTR outLen) {
    if (s.op.kind != kind) return CKR_OPERATION_NOT_INITIALIZED;
    if (!outLen) return CKR_ARGUMENTS_BAD;
    if (!out) {
        *outLen = s.op.cipher ? (s.op.cipher->BlockLen() ? s.op.cipher->BlockLen() : 0) : SizeHint(s.op, 0);
        return CKR_OK;
    }
    CryptOp op = std::move(s.op);
    s.op.Reset();
    Bytes r;
    if (!op.cipher) {
        // The collected parts go through RsaCrypt as a single input.
        const CK_RV rv = RsaCrypt(op, op.collected, &r);
        if (rv != CKR_OK) return rv;
    } else if (!op.cipher->Final(&r)) {
        return kind == OpKind::Decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    }
    return Deliver(r, out, outLen);
}

}  // namespace

extern "C" {

// Each export runs its body through RunSession, which takes the module lock, looks up the session
// and turns exceptions into return values.
CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return RunSession("C_EncryptInit", h, [&](Session& s) { return CryptInit(s, m, k, true); });
}
CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_Encrypt", h, [&](Session& s) { return Single(s, OpKind::Encrypt, in, inLen, out, outLen); });
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_EncryptUpdate", h,
                      [&](Session& s) { return Part(s, OpKind::Encrypt, in, inLen, out, outLen); });
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_EncryptFinal", h, [&](Session& s) { return Last(s, OpKind::Encrypt, out, outLen); });
}
CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return RunSession("C_DecryptInit", h, [&](Session& s) { return CryptInit(s, m, k, false); });
}
CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_Decrypt", h, [&](Session& s) { return Single(s, OpKind::Decrypt, in, inLen, out, outLen); });
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_DecryptUpdate", h,
                      [&](Session& s) { return Part(s, OpKind::Decrypt, in, inLen, out, outLen); });
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_DecryptFinal", h, [&](Session& s) { return Last(s, OpKind::Decrypt, out, outLen); });
}

}  // extern "C"
