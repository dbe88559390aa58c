// Sign and verify, RSA on the token and SM2 with SM3; recover variants.
#include <cstring>

#include "algtables.h"
#include "der/uASN1.h"
#include "p11frame.h"
#include "p11ops.h"
#include "sm2.h"

using namespace p11;

namespace {

// This is the buffer size asked of the caller for an SM2 signature. The DER actually written can
// be shorter, and *outLen then gives its real length.
constexpr size_t kSm2DerMax = 72;
// Caps the data gathered for CKM_RSA_PKCS and CKM_RSA_X_509, which is kept whole instead of
// hashed.
constexpr size_t kCollectMax = 4096;

// Checks run in order: no operation active, key found, key class fits the direction, mechanism
// maps to RSA or SM2 and matches the key, then the digest is prepared. s.op is replaced only after
// all of them pass, so a failed Init leaves the session as it was.
CK_RV Init(Session& s, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey, OpKind kind, bool recover) {
    if (s.op.kind != OpKind::None) return CKR_OPERATION_ACTIVE;
    if (!pMech) return CKR_ARGUMENTS_BAD;
    ObjectPtr key = FindObject(hKey);
    if (!key) return CKR_KEY_HANDLE_INVALID;
    const bool sign = kind == OpKind::Sign;
    // Signing takes only private keys. Verification accepts a public or a private key, since it
    // needs only publicKey.
    if (sign ? key->cls != CKO_PRIVATE_KEY : (key->cls != CKO_PUBLIC_KEY && key->cls != CKO_PRIVATE_KEY))
        return CKR_KEY_TYPE_INCONSISTENT;
    const CK_MECHANISM_TYPE mech = pMech->mechanism;
    // Recover modes need the raw RSA mechanisms, because the data itself sits in the block.
    if (recover && mech != CKM_RSA_PKCS && mech != CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
    const tagKEY_MECHANISM* km = GetKeyAlgFromMechanish(mech);
    if (!km || (km->uAlgId != ALG_TYPE_RSA && km->uAlgId != ALG_SM2)) return CKR_MECHANISM_INVALID;
    const bool sm2 = km->uAlgId == ALG_SM2;
    // An SM2 mechanism needs an SM2 key. An RSA mechanism needs keyType CKK_RSA.
    if (sm2 != IsSm2Key(*key) || (!sm2 && key->keyType != CKK_RSA)) return CKR_KEY_TYPE_INCONSISTENT;
    if (sign) {
        // A key can sign only if it has a token object or a session secret. The login check comes
        // after the key checks.
        if (!key->tok && key->secret.empty()) return CKR_KEY_HANDLE_INVALID;
        const CK_RV rv = NeedLogin(s);
        if (rv != CKR_OK) return rv;
    } else if (key->publicKey.empty()) {
        return CKR_KEY_HANDLE_INVALID;
    }
    std::unique_ptr<CDigest> dig;
    if (sm2) {
        // Without a parameter the signer's Z leads the data; a one-byte parameter of 0 leaves it out.
        if (pMech->ulParameterLen > 1 || (pMech->ulParameterLen == 1 && !pMech->pParameter)) {
            P11Log(1, "ulParameterLen:%d\n", static_cast<int>(pMech->ulParameterLen));
            return CKR_MECHANISM_PARAM_INVALID;
        }
        const bool withZ = pMech->ulParameterLen == 0 || *static_cast<const uint8_t*>(pMech->pParameter) != 0;
        dig = Sm2DigestStart(*key, withZ);
        if (!dig) return CKR_KEY_HANDLE_INVALID;
    } else if (mech != CKM_RSA_PKCS && mech != CKM_RSA_X_509) {
        const tagHASH_ALG* h = GetHashAlgFromMechanish(mech);
        if (!h) return CKR_MECHANISM_INVALID;
        dig = CDigest::Create(static_cast<unsigned>(h->lHashId));
        if (!dig) return CKR_MECHANISM_INVALID;
    }
    s.op.Reset();
    s.op.kind = kind;
    s.op.mech = mech;
    s.op.key = key;
    s.op.withDigest = dig != nullptr;
    s.op.dig = std::move(dig);
    return CKR_OK;
}

// With a digest, data streams in without limit. Otherwise it is appended to collected, and a call
// that would pass 4096 bytes fails and leaves the earlier data in place: 4000 bytes, then 200
// more, gives CKR_DATA_LEN_RANGE with 4000 kept. A null pointer with length 0 is accepted.
CK_RV Update(Session& s, OpKind kind, const uint8_t* data, CK_ULONG len) {
    if (s.op.kind != kind) return CKR_OPERATION_NOT_INITIALIZED;
    if (!data && len) return CKR_ARGUMENTS_BAD;
    if (s.op.withDigest) {
        s.op.dig->Update(data, len);
        return CKR_OK;
    }
    if (s.op.collected.size() + len > kCollectMax) return CKR_DATA_LEN_RANGE;
    s.op.collected.insert(s.op.collected.end(), data, data + len);
    return CKR_OK;
}

// For RSA this is the modulus length, for example 256 for a 2048-bit modulus. It is 0 when an RSA
// key has no publicKey, which SignFinal refuses.
size_t SignatureLen(const CryptOp& op) { return IsSm2Key(*op.key) ? kSm2DerMax : op.key->publicKey.size(); }

// The bytes the RSA key transforms, or the SM2 digest e.
CK_RV Message(CryptOp& op, Bytes* msg) {
    if (!op.withDigest) {
        *msg = op.collected;
        return CKR_OK;
    }
    // Final consumes the digest, so Message runs once per operation. Its callers have already
    // moved the operation out of the session.
    Bytes h(op.dig->Length());
    op.dig->Final(h.data());
    if (IsSm2Key(*op.key)) {
        *msg = h;
        return CKR_OK;
    }
    // For RSA the hash is wrapped as DigestInfo: the prefix for the hash id followed by the hash
    // bytes. A hash with no known prefix is refused.
    size_t n = 0;
    const unsigned char* prefix = DigestInfoPrefix(op.dig->HashId(), &n);
    if (!prefix) return CKR_MECHANISM_INVALID;
    msg->assign(prefix, prefix + n);
    msg->insert(msg->end(), h.begin(), h.end());
    return CKR_OK;
}

CK_RV RsaBlock(const CryptOp& op, const Bytes& msg, Bytes* block) {
    // k is the modulus length, or keyLen when no publicKey is stored. For X_509 the message is
    // left-padded with zeros to k bytes; for example, 20 bytes with k = 128 gives 108 zeros
    // followed by the data.
    const size_t k = op.key->publicKey.size() ? op.key->publicKey.size() : op.key->keyLen;
    if (op.mech == CKM_RSA_X_509) {
        if (msg.size() > k) return CKR_DATA_LEN_RANGE;
        block->assign(k - msg.size(), 0);
        block->insert(block->end(), msg.begin(), msg.end());
        return CKR_OK;
    }
    return Pkcs1SignBlock(msg, k, block) ? CKR_OK : CKR_DATA_LEN_RANGE;
}

// The size query and the too-small buffer both return before s.op is touched, so the caller can
// retry. From the move below onward the session's operation has ended, and any later failure ends
// it too.
CK_RV SignFinal(Session& s, uint8_t* out, CK_ULONG_PTR outLen) {
    if (s.op.kind != OpKind::Sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (!outLen) return CKR_ARGUMENTS_BAD;
    const size_t need = SignatureLen(s.op);
    if (need == 0) {
        s.op.Reset();
        return CKR_MECHANISM_INVALID;
    }
    if (!out) {
        *outLen = need;
        return CKR_OK;
    }
    if (*outLen < need) {
        *outLen = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    CryptOp op = std::move(s.op);
    s.op.Reset();
    Bytes msg;
    CK_RV rv = Message(op, &msg);
    if (rv != CKR_OK) return rv;
    if (IsSm2Key(*op.key)) {
        uint8_t rs[64];
        // A token key signs the 32-byte digest on the token, which returns raw r followed by s in
        // 64 bytes.
        if (op.key->tok) {
            uint32_t n = sizeof rs;
            if (KSM2Cal(op.key->tok, msg.data(), 32, rs, &n, 2) != 0) return TokenFailure();
        } else {
            // A session key signs here.
            if (op.key->secret.size() != 32) return CKR_KEY_HANDLE_INVALID;
            SM2_PRIKEY pri;
            pri.bits = 256;
            std::memcpy(pri.d, op.key->secret.data(), 32);
            unsigned int n = sizeof rs;
            const int r = SM2_Sign(&pri, msg.data(), 32, rs, &n);
            // The copied d is cleared through a volatile pointer, so the stores are not dropped as
            // dead. Only then is the result checked.
            volatile uint8_t* p = pri.d;
            for (size_t i = 0; i < sizeof pri.d; ++i) p[i] = 0;
            if (r != SM2_OK || n != 64) return CKR_FUNCTION_FAILED;
        }
        *outLen = static_cast<CK_ULONG>(EncodeSM2SignatureDER(rs, rs + 32, out));
        return CKR_OK;
    }
    Bytes block, sig;
    rv = RsaBlock(op, msg, &block);
    if (rv != CKR_OK) return rv;
    rv = RsaPrivate(*op.key, block, &sig);
    if (rv != CKR_OK) return rv;
    std::memcpy(out, sig.data(), sig.size());
    *outLen = sig.size();
    return CKR_OK;
}

CK_RV VerifyFinal(Session& s, const uint8_t* sig, CK_ULONG sigLen) {
    if (s.op.kind != OpKind::Verify) return CKR_OPERATION_NOT_INITIALIZED;
    if (!sig && sigLen) return CKR_ARGUMENTS_BAD;
    // The operation ends before any check, so a wrong signature also ends it.
    CryptOp op = std::move(s.op);
    s.op.Reset();
    Bytes msg;
    CK_RV rv = Message(op, &msg);
    if (rv != CKR_OK) return rv;
    if (IsSm2Key(*op.key)) {
        uint8_t rs[64];
        // A 64-byte signature is taken as raw r followed by s; any other length is decoded as DER.
        if (sigLen == 64)
            std::memcpy(rs, sig, 64);
        else if (!DecodeSM2SignatureDER(sig, static_cast<uint32_t>(sigLen), rs))
            return CKR_SIGNATURE_INVALID;
        SM2_PUBKEY pub;
        pub.bits = 256;
        // publicKey holds X followed by Y, 32 bytes each.
        std::memcpy(pub.x, op.key->publicKey.data(), 32);
        std::memcpy(pub.y, op.key->publicKey.data() + 32, 32);
        return SM2_Verify(&pub, msg.data(), 32, rs, 64) == SM2_OK ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    // The signature must be as long as the modulus. The expected block is rebuilt and compared
    // byte for byte with sig^e mod n, instead of parsing the recovered block.
    if (sigLen != op.key->publicKey.size()) return CKR_SIGNATURE_LEN_RANGE;
    Bytes expect, got;
    rv = RsaBlock(op, msg, &expect);
    if (rv != CKR_OK) return rv;
    rv = RsaPublic(*op.key, Bytes(sig, sig + sigLen), &got);
    // Any failure of the public operation is reported as a bad signature.
    if (rv != CKR_OK) return CKR_SIGNATURE_INVALID;
    return got == expect ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace

extern "C" {

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return RunSession("C_SignInit", h, [&](Session& s) { return Init(s, m, k, OpKind::Sign, false); });
}

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    return RunSession("C_Sign", h, [&](Session& s) -> CK_RV {
        if (s.op.kind != OpKind::Sign) return CKR_OPERATION_NOT_INITIALIZED;
        if (!sigLen) return CKR_ARGUMENTS_BAD;
        // A size query returns the length without feeding the data, so the same data can be passed
        // again.
        if (!sig) return SignFinal(s, nullptr, sigLen);
        // A too-small buffer leaves the operation as it was, data not yet taken.
        if (*sigLen < SignatureLen(s.op)) return SignFinal(s, sig, sigLen);
        // A failed update, such as data over the collect limit, ends the operation.
        const CK_RV rv = Update(s, OpKind::Sign, data, len);
        if (rv != CKR_OK) {
            s.op.Reset();
            return rv;
        }
        return SignFinal(s, sig, sigLen);
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return RunSession("C_SignUpdate", h, [&](Session& s) { return Update(s, OpKind::Sign, data, len); });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    return RunSession("C_SignFinal", h, [&](Session& s) { return SignFinal(s, sig, sigLen); });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return RunSession("C_SignRecoverInit", h, [&](Session& s) { return Init(s, m, k, OpKind::Sign, true); });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    // For the raw RSA mechanisms that recover mode allows, the data sits whole in the signed
    // block, so this is plain signing; C_VerifyRecover reads it back.
    return C_Sign(h, data, len, sig, sigLen);
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return RunSession("C_VerifyInit", h, [&](Session& s) { return Init(s, m, k, OpKind::Verify, false); });
}

CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    return RunSession("C_Verify", h, [&](Session& s) -> CK_RV {
        const CK_RV rv = Update(s, OpKind::Verify, data, len);
        if (rv != CKR_OK) {
            // A call with no operation leaves the session alone; every other failure ends the
            // operation.
            if (rv != CKR_OPERATION_NOT_INITIALIZED) s.op.Reset();
            return rv;
        }
        return VerifyFinal(s, sig, sigLen);
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return RunSession("C_VerifyUpdate", h, [&](Session& s) { return Update(s, OpKind::Verify, data, len); });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    return RunSession("C_VerifyFinal", h, [&](Session& s) { return VerifyFinal(s, sig, sigLen); });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return RunSession("C_VerifyRecoverInit", h, [&](Session& s) { return Init(s, m, k, OpKind::Verify, true); });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen, CK_BYTE_PTR data, CK_ULONG_PTR dataLen) {
    return RunSession("C_VerifyRecover", h, [&](Session& s) -> CK_RV {
        if (s.op.kind != OpKind::Verify) return CKR_OPERATION_NOT_INITIALIZED;
        if (!sig || !dataLen) return CKR_ARGUMENTS_BAD;
        // The operation is taken out first, so any result below, including a size query, ends it.
        CryptOp op = std::move(s.op);
        s.op.Reset();
        if (sigLen != op.key->publicKey.size()) return CKR_SIGNATURE_LEN_RANGE;
        Bytes block;
        if (RsaPublic(*op.key, Bytes(sig, sig + sigLen), &block) != CKR_OK) return CKR_SIGNATURE_INVALID;
        size_t from = 0;
        if (op.mech == CKM_RSA_PKCS) {
            // A PKCS#1 block must be 00 01, at least eight FF bytes, then 00, with the data after
            // it. For example, a 128-byte block of 00 01, 100 FF bytes, 00 and 25 data bytes gives
            // i = 102, from = 103 and n = 25.
            if (block.size() < 11 || block[0] != 0 || block[1] != 1) return CKR_SIGNATURE_INVALID;
            size_t i = 2;
            while (i < block.size() && block[i] == 0xFF) ++i;
            if (i < 10 || i >= block.size() || block[i] != 0) return CKR_SIGNATURE_INVALID;
            from = i + 1;
        }
        // For CKM_RSA_X_509, from stays 0 and the whole block is returned, leading zeros included.
        const size_t n = block.size() - from;
        if (!data) {
            *dataLen = n;
            return CKR_OK;
        }
        if (*dataLen < n) {
            *dataLen = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(data, block.data() + from, n);
        *dataLen = n;
        return CKR_OK;
    });
}

}  // extern "C"
