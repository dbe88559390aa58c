// Key generation (secret keys in software, key pairs on the token), wrap and
// unwrap, random numbers.
#include <cstring>

#include "algtables.h"
#include "objstore.h"
#include "p11crypt.h"
#include "p11frame.h"
#include "p11ops.h"

using namespace p11;

namespace {

// The largest secret key value, in bytes, that C_WrapKey will wrap; a larger one gets
// CKR_KEY_SIZE_RANGE.
constexpr size_t kMaxWrapValue = 96;

// Parameter block of the password-based mechanisms (not in the system header).
struct PbeParams {
    // The layout must match the caller's structure exactly: DerivePbe accepts the parameter only
    // when its length equals sizeof(PbeParams).
    CK_BYTE_PTR pInitVector;
    CK_UTF8CHAR_PTR pPassword;
    CK_ULONG ulPasswordLen;
    CK_BYTE_PTR pSalt;
    CK_ULONG ulSaltLen;
    CK_ULONG ulIteration;
};

// Key length in bytes a generation mechanism gives, from CKA_VALUE_LEN where the key size varies.
CK_RV SecretLength(unsigned alg, const CK_ATTRIBUTE* tmpl, CK_ULONG count, size_t* len) {
    CK_ULONG v = 0;
    const bool given = AttrUlong(FindAttr(tmpl, count, CKA_VALUE_LEN), &v);
    // DES and 3DES ignore CKA_VALUE_LEN. RC2 accepts 5..16 bytes, and RC4 and generic (alg 0)
    // accept 5..48, each defaulting to 16. The bound of 48 matches the random material
    // C_GenerateKey draws.
    switch (alg) {
        case ALG_DES: *len = 8; return CKR_OK;
        case ALG_3DES: *len = 24; return CKR_OK;
        case ALG_RC2:
            *len = given ? v : 16;
            return *len >= 5 && *len <= 16 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
        case ALG_RC4:
        case 0:
            *len = given ? v : 16;
            return *len >= 5 && *len <= 48 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
        default: return CKR_MECHANISM_INVALID;
    }
}

// Key (and IV) from a password: PBKDF1 or the PKCS#12 derivation.
CK_RV DerivePbe(const tagPBE_MECHANISM* pbe, unsigned alg, CK_MECHANISM_PTR m, size_t keyLen, Bytes* key,
                Bytes* iv) {
    // Password and salt pointers must be set and the iteration count nonzero; a zero-length
    // password or salt is still accepted.
    if (!m->pParameter || m->ulParameterLen != sizeof(PbeParams)) return CKR_MECHANISM_PARAM_INVALID;
    const auto* p = static_cast<const PbeParams*>(m->pParameter);
    if (!p->pPassword || !p->pSalt || p->ulIteration == 0) return CKR_MECHANISM_PARAM_INVALID;
    const Bytes pw(p->pPassword, p->pPassword + p->ulPasswordLen);
    const Bytes salt(p->pSalt, p->pSalt + p->ulSaltLen);
    // RC4 is a stream cipher and gets no IV; every other algorithm gets 8 bytes.
    const size_t ivLen = alg == ALG_RC4 ? 0 : 8;
    if (pbe->nDerive == 0) {
        // PBKDF1: key then IV from one 16-byte result (DES with MD2 or MD5).
        Bytes dk;
        // PBKDF1 always yields 16 bytes, so keyLen is ignored: bytes 0..7 become the key and bytes
        // 8..15 the IV.
        if (!PBKDF1(static_cast<unsigned>(pbe->lHashId), pw, salt, static_cast<unsigned>(p->ulIteration), 16, &dk))
            return CKR_MECHANISM_PARAM_INVALID;
        key->assign(dk.begin(), dk.begin() + 8);
        iv->assign(dk.begin() + 8, dk.end());
    } else {
        // PKCS#12 derivation uses ID 1 for the key (keyLen bytes) and ID 2 for the IV.
        if (!PKCS12_key_gen(pw, salt, static_cast<unsigned>(p->ulIteration), 1, keyLen, key))
            return CKR_MECHANISM_PARAM_INVALID;
        if (ivLen && !PKCS12_key_gen(pw, salt, static_cast<unsigned>(p->ulIteration), 2, ivLen, iv))
            return CKR_MECHANISM_PARAM_INVALID;
    }
    // The derived IV is also written back to the caller's pInitVector when one is given; that
    // buffer must hold 8 bytes.
    if (ivLen && p->pInitVector) std::memcpy(p->pInitVector, iv->data(), ivLen);
    return CKR_OK;
}

// Key usage from the last byte of CKA_ID: "1" (or 1) the signature set, "2" (or 2) the exchange set.
int UsageOfId(const Bytes& id) {
    // Returns 2 (signature set) for a last byte of '1' or 1, and 1 (exchange set) for '2' or 2.
    // Anything else, including an empty ID, gives 0, which makes key-pair generation fail.
    if (id.empty()) return 0;
    const uint8_t c = id.back();
    if (c == '1' || c == 1) return 2;
    if (c == '2' || c == 2) return 1;
    return 0;
}

}  // namespace

extern "C" {

// Makes a session secret key, either from a password with the PBE mechanisms or from token random
// bytes. Token keys and RSA or SM2 mechanisms are refused.
CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMech, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR phKey) {
    return RunSession("C_GenerateKey", h, [&](Session& s) -> CK_RV {
        if (!pMech || !phKey || (!tmpl && count)) return CKR_ARGUMENTS_BAD;
        const tagKEY_MECHANISM* km = GetKeyAlgFromMechanish(pMech->mechanism);
        if (!km || (km->uAlgId & ALG_TYPE_MASK) == ALG_TYPE_RSA || km->uAlgId == ALG_SM2) return CKR_MECHANISM_INVALID;
        CK_RV rv = CKR_OK;
        if (AttrBool(tmpl, count, CKA_TOKEN, false, &rv)) return CKR_TEMPLATE_INCONSISTENT;  // software keys only
        if (rv != CKR_OK) return rv;
        size_t len = 0;
        const tagPBE_MECHANISM* pbe = GetPBEMechansim(pMech->mechanism);
        if (pbe) {
            // PBE mechanisms fix the length and CKA_VALUE_LEN is not read. 3DES gets 24 bytes; RC4
            // gets 5 for mechanism 0x3A7 and 16 otherwise; RC2 gets 16 for 0x3AA and 5 otherwise;
            // anything else gets 8.
            len = km->uAlgId == ALG_3DES ? 24 : km->uAlgId == ALG_RC4 ? (pMech->mechanism == 0x3A7 ? 5 : 16)
                  : km->uAlgId == ALG_RC2 ? (pMech->mechanism == 0x3AA ? 16 : 5) : 8;
        } else if ((rv = SecretLength(km->uAlgId, tmpl, count, &len)) != CKR_OK) {
            return rv;
        }
        auto o = std::make_shared<Object>();
        o->cls = CKO_SECRET_KEY;
        o->slot = s.slot;
        o->owner = s.handle;
        // Generated secret keys are never marked private, so searches show them before login.
        o->bPrivate = false;
        if (pbe) {
            rv = DerivePbe(pbe, km->uAlgId, pMech, len, &o->value, &o->iv);
            if (rv != CKR_OK) return rv;
        } else {
            // 48 bytes from the token; the key takes what it needs.
            Bytes material(48);
            rv = RandomBytes(s, material.data(), material.size());
            if (rv != CKR_OK) return rv;
            // Only the first len bytes are kept; SecretLength limits len to 48.
            o->value.assign(material.begin(), material.begin() + static_cast<long>(len));
        }
        o->algId = km->uAlgId;
        // alg 0 becomes a generic secret key.
        o->keyType = km->uAlgId ? getAlgIdFromType(km->uAlgId) : CKK_GENERIC_SECRET;
        o->keyLen = o->value.size();
        // Only CKA_LABEL and CKA_ID are copied; if an attribute is repeated, the last value wins.
        for (CK_ULONG i = 0; i < count; ++i)
            if (tmpl[i].type == CKA_LABEL) o->label = AttrBytes(&tmpl[i]);
            else if (tmpl[i].type == CKA_ID) o->id = AttrBytes(&tmpl[i]);
        const CK_OBJECT_HANDLE hk = AddObject(o);
        s.objects.push_back(hk);
        *phKey = hk;
        return CKR_OK;
    });
}

// Generates RSA or SM2 pairs on the token only, in a container named from the public label or the
// ID. Both halves are then recorded through RecordKeySet.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMech, CK_ATTRIBUTE_PTR pub, CK_ULONG pubCount,
                        CK_ATTRIBUTE_PTR pri, CK_ULONG priCount, CK_OBJECT_HANDLE_PTR phPub,
                        CK_OBJECT_HANDLE_PTR phPri) {
    return RunSession("C_GenerateKeyPair", h, [&](Session& s) -> CK_RV {
        if (!pMech || !phPub || !phPri) return CKR_ARGUMENTS_BAD;
        const CK_MECHANISM_TYPE m = pMech->mechanism;
        const bool sm2 = m == CKM_TOLVA_SM2_KEY_PAIR_GEN || m == CKM_TOLVA_SM2_KEY_PAIR_GEN2;
        // Any other mechanism is answered with CKR_TEMPLATE_INCONSISTENT, not
        // CKR_MECHANISM_INVALID.
        if (m != CKM_RSA_PKCS_KEY_PAIR_GEN && !sm2) return CKR_TEMPLATE_INCONSISTENT;
        if (!pub || !pri) return CKR_TEMPLATE_INCOMPLETE;
        CK_RV rv = CKR_OK;
        // The public template must set CKA_TOKEN true; a missing or false value gives
        // CKR_ATTRIBUTE_VALUE_INVALID.
        if (!AttrBool(pub, pubCount, CKA_TOKEN, false, &rv) || rv != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
        const Bytes e = AttrBytes(FindAttr(pub, pubCount, CKA_PUBLIC_EXPONENT));
        // Only exponent 65537 is accepted, with or without leading zero bytes: {00 01 00 01}
        // passes and {03} fails.
        if (!e.empty()) {
            size_t i = 0;
            while (i < e.size() && e[i] == 0) ++i;
            if (Bytes(e.begin() + static_cast<long>(i), e.end()) != Bytes{0x01, 0x00, 0x01})
                return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // The modulus size defaults to 1024 bits; a value in the private template must equal the
        // public one.
        CK_ULONG bits = 1024, priBits = 0;
        const CK_ATTRIBUTE* b = FindAttr(pub, pubCount, CKA_MODULUS_BITS);
        if (b && !AttrUlong(b, &bits)) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (AttrUlong(FindAttr(pri, priCount, CKA_MODULUS_BITS), &priBits) && priBits != bits)
            return CKR_TEMPLATE_INCONSISTENT;
        const Bytes id = AttrBytes(FindAttr(pub, pubCount, CKA_ID));
        const CK_ATTRIBUTE* priIdAttr = FindAttr(pri, priCount, CKA_ID);
        // An ID is mandatory because its last byte picks the key set. The private template may
        // repeat it but must not differ.
        if (id.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (priIdAttr && AttrBytes(priIdAttr) != id) return CKR_TEMPLATE_INCONSISTENT;
        const int usage = UsageOfId(id);
        if (!usage) return CKR_ATTRIBUTE_VALUE_INVALID;
        const std::string container = ContainerNameFor(AttrBytes(FindAttr(pub, pubCount, CKA_LABEL)), id);
        if (!(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
        rv = NeedLogin(s);
        if (rv != CKR_OK) return rv;
        Slot* slot = FindSlot(s.slot);
        if (!slot || !slot->hDevice) return CKR_DEVICE_ERROR;
        KOBJ *tPub = nullptr, *tPri = nullptr;
        ForgetTokenPicture(s.slot);
        // For SM2, a fixed 15 is passed in place of the bit count.
        if (KGenerateKeyPairs(slot->hDevice, container.c_str(), sm2 ? 15u : static_cast<uint32_t>(bits),
                              static_cast<unsigned char>(usage), &tPub, &tPri) != 0)
            return CKR_FUNCTION_FAILED;
        // The container name also becomes the label of both halves.
        return RecordKeySet(*slot, tPub, tPri, container, id, Bytes(container.begin(), container.end()), phPub,
                            phPri);
    });
}

// Wraps only secret block or stream keys, by encrypting their value with the wrapping key through
// C_Encrypt. Any other key, private keys included, gets CKR_ARGUMENTS_BAD; outLen works in and out
// as in C_Encrypt.
CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hWrapping, CK_OBJECT_HANDLE hKey,
                CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return RunSession("C_WrapKey", h, [&](Session& s) -> CK_RV {
        if (!hWrapping || !outLen) return CKR_ARGUMENTS_BAD;
        ObjectPtr key = FindObject(hKey);
        if (!key) return CKR_KEY_HANDLE_INVALID;
        const unsigned type = key->algId & ALG_TYPE_MASK;
        if (key->cls != CKO_SECRET_KEY || (type != ALG_TYPE_BLOCK && type != ALG_TYPE_STREAM))
            return CKR_ARGUMENTS_BAD;
        if (key->value.size() > kMaxWrapValue) return CKR_KEY_SIZE_RANGE;
        CK_RV rv = CryptInit(s, pMech, hWrapping, true);
        if (rv != CKR_OK) return rv;
        CK_ULONG n = *outLen;
        rv = C_Encrypt(h, key->value.data(), key->value.size(), out, &n);
        *outLen = n;
        // A size query leaves nothing running.
        if (!out) s.op.Reset();
        return rv;
    });
}

// CKA_KEY_TYPE is required. A private class, or an RSA, EC or SM2 key type, goes to
// UnwrapPrivateKey; any other type becomes a session secret key holding the decrypted bytes.
CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hUnwrapping, CK_BYTE_PTR wrapped,
                  CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
    return RunSession("C_UnwrapKey", h, [&](Session& s) -> CK_RV {
        if (!pMech || !wrapped || !phKey || (!tmpl && count)) return CKR_ARGUMENTS_BAD;
        CK_ULONG kt = 0;
        if (!AttrUlong(FindAttr(tmpl, count, CKA_KEY_TYPE), &kt)) return CKR_TEMPLATE_INCOMPLETE;
        CK_ULONG cls = CKO_SECRET_KEY;
        // CKA_CLASS is optional and defaults to secret key; an unreadable value leaves that
        // default.
        AttrUlong(FindAttr(tmpl, count, CKA_CLASS), &cls);
        if (cls == CKO_PRIVATE_KEY || kt == CKK_RSA || kt == CKK_EC || kt == CKK_TOLVA_SM2)
            return UnwrapPrivateKey(s, pMech, hUnwrapping, wrapped, wrappedLen, tmpl, count, phKey);
        const unsigned alg = GetAlgIdFromKeyType(kt);
        if (!alg || (alg & ALG_TYPE_MASK) == ALG_TYPE_RSA || alg == ALG_SM2) return CKR_TEMPLATE_INCONSISTENT;
        // RSA unwrapping of a secret key also needs an exchange-set private key, but here its key
        // type is not checked.
        if (pMech->mechanism == CKM_RSA_PKCS || pMech->mechanism == 0x10001) {
            ObjectPtr uk = FindObject(hUnwrapping);
            if (!uk || uk->cls != CKO_PRIVATE_KEY || uk->usage != 1) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
        }
        CK_RV rv = CryptInit(s, pMech, hUnwrapping, false);
        if (rv != CKR_OK) return rv;
        // The key length is whatever C_Decrypt returns, within a buffer of the input length plus
        // 16 bytes.
        Bytes value(wrappedLen + 16);
        CK_ULONG n = value.size();
        rv = C_Decrypt(h, wrapped, wrappedLen, value.data(), &n);
        if (rv != CKR_OK) {
            s.op.Reset();
            return rv;
        }
        value.resize(n);
        auto o = std::make_shared<Object>();
        o->cls = CKO_SECRET_KEY;
        o->slot = s.slot;
        o->owner = s.handle;
        // Like generated keys, unwrapped secret keys are not private.
        o->bPrivate = false;
        o->value = value;
        o->algId = alg;
        o->keyType = kt;
        o->keyLen = value.size();
        for (CK_ULONG i = 0; i < count; ++i)
            if (tmpl[i].type == CKA_LABEL) o->label = AttrBytes(&tmpl[i]);
            else if (tmpl[i].type == CKA_ID) o->id = AttrBytes(&tmpl[i]);
        const CK_OBJECT_HANDLE hk = AddObject(o);
        s.objects.push_back(hk);
        *phKey = hk;
        return CKR_OK;
    });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
    return NotSupported("C_DeriveKey");
}

// Stores at most 200 seed bytes and replaces any earlier seed; RandomBytes mixes the seed into
// this session's later random output. A zero length clears the seed, which turns the mixing off.
CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
    return RunSession("C_SeedRandom", h, [&](Session& s) -> CK_RV {
        if (!seed && len) return CKR_ARGUMENTS_BAD;
        s.seed.assign(seed, seed + (len > 200 ? 200 : len));
        return CKR_OK;
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    return RunSession("C_GenerateRandom", h, [&](Session& s) -> CK_RV {
        if (!out && len) return CKR_ARGUMENTS_BAD;
        return RandomBytes(s, out, len);
    });
}

}  // extern "C"
