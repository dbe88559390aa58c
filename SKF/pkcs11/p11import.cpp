// Private keys from outside the token: C_CreateObject of a private key and
// C_UnwrapKey of one. A token key (CKA_TOKEN true) goes into a container set
// as a DER-coded key pair through the token frame; a session key stays in
// this process and is used in software.
#include <cstring>

#include "algtables.h"
#include "objstore.h"
#include "p11crypt.h"
#include "p11frame.h"
#include "p11ops.h"
#include "swcrypto.h"
#include "token_import.h"

namespace p11 {

namespace {

// Wipes a byte string when it goes out of scope.
struct Wiper {
    // A reference, so what gets wiped is whatever the vector holds at scope exit; a vector emptied
    // by swap or move is wiped as zero bytes.
    Bytes& b;
    ~Wiper() { KWipe(b.data(), b.size()); }
};

// Copies an attribute value and strips leading zero bytes, but keeps at least one byte: {00 00 05}
// gives {05} and {00 00} gives {00}. The intermediate copy is wiped because it can hold key
// material.
Bytes Unsigned(const CK_ATTRIBUTE* a) {
    Bytes v = AttrBytes(a);
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    Bytes out(v.begin() + static_cast<long>(i), v.end());
    KWipe(v.data(), v.size());
    return out;
}

// Fills all eight RSA parts of k. Any part that is missing, null or empty fails with
// CKR_TEMPLATE_INCOMPLETE, and parts read before that failure stay in k.
CK_RV RsaFromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, KRsaKey* k) {
    // Pairs each attribute type with the KRsaKey field it fills, so the loop needs no code for
    // each part.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        Bytes* v;
    } parts[] = {{CKA_MODULUS, &k->n},   {CKA_PUBLIC_EXPONENT, &k->e}, {CKA_PRIVATE_EXPONENT, &k->d},
                 {CKA_PRIME_1, &k->p},   {CKA_PRIME_2, &k->q},         {CKA_EXPONENT_1, &k->dp},
                 {CKA_EXPONENT_2, &k->dq}, {CKA_COEFFICIENT, &k->qinv}};
    for (const auto& part : parts) {
        const CK_ATTRIBUTE* a = FindAttr(tmpl, count, part.type);
        if (!a || !a->pValue || a->ulValueLen == 0) return CKR_TEMPLATE_INCOMPLETE;
        *part.v = Unsigned(a);
    }
    return CKR_OK;
}

// Fills the 32-byte scalar d from CKA_VALUE, left-padded with zeros: a 31-byte value lands in
// d[1..31] with d[0] = 0. d must have room for 32 bytes and is untouched on every failure.
CK_RV Sm2FromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_KEY_TYPE kt, uint8_t* d) {
    const CK_ATTRIBUTE* params = FindAttr(tmpl, count, CKA_EC_PARAMS);
    if (!params && kt == CKK_EC) return CKR_TEMPLATE_INCOMPLETE;  // an EC key names its curve
    // CKK_TOLVA_SM2 may leave CKA_EC_PARAMS out, but when present they must equal the SM2 curve
    // encoding byte for byte.
    if (params && AttrBytes(params) != Sm2EcParams()) return CKR_ATTRIBUTE_VALUE_INVALID;
    const CK_ATTRIBUTE* value = FindAttr(tmpl, count, CKA_VALUE);
    if (!value || !value->pValue || value->ulValueLen == 0) return CKR_TEMPLATE_INCOMPLETE;
    Bytes v = Unsigned(value);
    Wiper w{v};
    // After leading zeros are stripped, a value longer than 32 bytes cannot fit. The Wiper clears
    // v on this return too.
    if (v.size() > 32) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memset(d, 0, 32);
    std::memcpy(d + 32 - v.size(), v.data(), v.size());
    return CKR_OK;
}

// The set a key goes into: an ID ending in "2" (or byte 2) the exchange set,
// any other the signature set.
int ImportUsage(const Bytes& id) { return !id.empty() && (id.back() == '2' || id.back() == 2) ? 1 : 2; }

// Token key: DER key pair into the container, records of both halves, the
// private object as the enumeration sees it.
CK_RV ImportToToken(Session& s, const Object& proto, bool sm2, const Bytes& der, const Bytes& publicKey,
                    CK_OBJECT_HANDLE* ph) {
    // Checked here as well as in CreatePrivateKey, because the unwrap path reaches this point
    // without that check.
    if (!(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    std::string container = ContainerNameFor(proto.label, proto.id);
    if (container.empty()) {
        // Neither ID nor label: the key names its container itself.
        Bytes h = DigestOf(HASH_SHA1, publicKey.data(), publicKey.size());
        // Eight digest bytes give "p11-" plus 16 hex digits, so the same public key always names
        // the same container.
        h.resize(8);
        container = ContainerNameFor({}, h);
    }
    Slot* slot = FindSlot(s.slot);
    if (!slot || !slot->hDevice) return CKR_DEVICE_ERROR;
    // An empty ID counts as the signature set here, unlike UsageOfId in key-pair generation, which
    // rejects it.
    const int usage = ImportUsage(proto.id);
    KOBJ *tPub = nullptr, *tPri = nullptr;
    // Runs before the token is changed; RecordKeySet then enumerates the token again to find the
    // new objects.
    ForgetTokenPicture(s.slot);
    // The RSA and SM2 writers take the same arguments, so the function is picked by key type; der
    // is the encoding built in CreatePrivateKeyObject.
    const int rc = (sm2 ? KWriteSM2PubPriObj : KWritePubPriObj)(slot->hDevice, container.c_str(),
                                                                static_cast<unsigned char>(usage), der.data(),
                                                                static_cast<uint32_t>(der.size()), &tPub, &tPri);
    // K_BAD_KEY is reported as a bad attribute value; every other nonzero code is reported as a
    // device error.
    if (rc == K_BAD_KEY) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (rc != 0) return CKR_DEVICE_ERROR;
    // Without a label, the container name also serves as the label. No public handle is requested,
    // so only the private one comes back.
    return RecordKeySet(*slot, tPub, tPri, container, proto.id,
                        proto.label.empty() ? Bytes(container.begin(), container.end()) : proto.label, nullptr, ph);
}

// Session key: kept here, used in software.
CK_RV KeepInSession(Session& s, const Object& proto, bool sm2, Bytes&& secret, const Bytes& publicKey,
                    CK_OBJECT_HANDLE* ph) {
    auto o = std::make_shared<Object>();
    o->cls = CKO_PRIVATE_KEY;
    o->slot = s.slot;
    o->owner = s.handle;
    o->label = proto.label;
    o->id = proto.id;
    o->flags = proto.flags;
    o->bModifiable = proto.bModifiable;
    // Session keys are private unless the template set CKA_PRIVATE false, so C_FindObjectsInit
    // hides them before login.
    o->bPrivate = proto.flags.count(CKA_PRIVATE) ? proto.flags.at(CKA_PRIVATE) : true;
    o->keyType = sm2 ? CKK_EC : CKK_RSA;
    o->algId = sm2 ? ALG_SM2 : ALG_TYPE_RSA;
    // keyLen is in bytes: 32 for SM2, and the modulus length for RSA, for example 128 for a
    // 1024-bit key.
    o->keyLen = sm2 ? 32 : publicKey.size();
    o->usage = ImportUsage(proto.id);
    o->publicKey = publicKey;
    // The swap stores the secret without a second copy; the caller's vector gets this object's
    // empty buffer back for its Wiper.
    o->secret.swap(secret);
    // Registered both in the global store and in this session's list, which C_FindObjectsInit
    // reads for every session on the slot.
    const CK_OBJECT_HANDLE h = AddObject(o);
    s.objects.push_back(h);
    *ph = h;
    return CKR_OK;
}

}  // namespace

// Uses the label cut to 64 bytes. If the label is empty or holds a NUL, it uses "p11-" plus the ID
// in lowercase hex, also cut to 64. ID {01 AB} gives "p11-01ab"; a 31-byte ID gives 66 characters,
// trimmed to 64. An empty label with an empty ID gives an empty name, which callers must handle.
std::string ContainerNameFor(const Bytes& label, const Bytes& id) {
    static const char* digits = "0123456789abcdef";
    std::string name(label.begin(), label.begin() + static_cast<long>(std::min<size_t>(label.size(), 64)));
    if (name.empty() || name.find('\0') != std::string::npos) {
        if (id.empty()) return {};
        name = "p11-";
        for (uint8_t c : id) {
            name.push_back(digits[c >> 4]);
            name.push_back(digits[c & 15]);
        }
    }
    if (name.size() > 64) name.resize(64);
    return name;
}

// Writes one attribute record with ID and label to both token objects, frees both, then enumerates
// the token and matches each half to its handle by identity. phPub may be null when only the
// private handle is wanted; phPri is required.
CK_RV RecordKeySet(Slot& slot, KOBJ* tPub, KOBJ* tPri, const std::string& container, const Bytes& id,
                   const Bytes& label, CK_OBJECT_HANDLE* phPub, CK_OBJECT_HANDLE* phPri) {
    AttrRecord rec;
    rec.id = id;
    rec.label = label;
    const Bytes bytes = BuildAttrRecord(rec);
    // Identities are taken while the objects are still held, before KFreeObj below.
    const std::string idPub = IdentityOf(tPub, container), idPri = IdentityOf(tPri, container);
    const bool written = KSetObjAttr(tPub, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0 &&
                         KSetObjAttr(tPri, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
    // Both objects are freed on success and on failure alike, so no return may come before these
    // lines.
    KFreeObj(tPub);
    KFreeObj(tPri);
    if (!written) return CKR_DEVICE_ERROR;
    // Known objects keep their handles (a set written again in the same container).
    std::vector<CK_OBJECT_HANDLE> all;
    const CK_RV rv = EnumTokenObj(slot, &all);
    if (rv != CKR_OK) return rv;
    if (phPub) *phPub = CK_INVALID_HANDLE;
    *phPri = CK_INVALID_HANDLE;
    for (CK_OBJECT_HANDLE x : all) {
        ObjectPtr o = FindObject(x);
        if (o && phPub && o->identity == idPub) *phPub = x;
        if (o && o->identity == idPri) *phPri = x;
    }
    // Success needs a found private handle and, when asked for, a public one. This relies on
    // CK_INVALID_HANDLE being 0.
    return *phPri && (!phPub || *phPub) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The C_CreateObject path for private keys. CKA_TOKEN and the common attributes are read first, so
// a malformed template fails before the login check. The template itself, with no DER, then goes
// to CreatePrivateKeyObject.
CK_RV CreatePrivateKey(Session& s, const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* ph) {
    if (!tmpl || !ph) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    const bool token = AttrBool(tmpl, count, CKA_TOKEN, false, &rv);
    if (rv != CKR_OK) return rv;
    Object proto;
    rv = SetObjectCommAttr(proto, tmpl, count);
    if (rv != CKR_OK) return rv;
    if (!IsLoggedIn(&s)) return CKR_USER_NOT_LOGGED_IN;
    if (token && !(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    return CreatePrivateKeyObject(s, proto, tmpl, count, nullptr, ph);
}

// Builds the key from der when one is given (unwrap) or from the template (create), then checks it
// and encodes it as DER. It is stored on the token or in the session according to CKA_TOKEN.
CK_RV CreatePrivateKeyObject(Session& s, const Object& proto, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                             const Bytes* der, CK_OBJECT_HANDLE* ph) {
    if (!IsLoggedIn(&s)) return CKR_USER_NOT_LOGGED_IN;
    CK_ULONG kt = 0;
    if (!AttrUlong(FindAttr(tmpl, count, CKA_KEY_TYPE), &kt)) return CKR_TEMPLATE_INCOMPLETE;
    if (kt != CKK_RSA && kt != CKK_EC && kt != CKK_TOLVA_SM2) return CKR_ATTRIBUTE_VALUE_INVALID;
    // CKK_EC and CKK_TOLVA_SM2 both take the SM2 path; Sm2FromTemplate accepts no other curve.
    const bool sm2 = kt != CKK_RSA;
    // A wrapped key that does not decode is the caller's wrapped data, not the template.
    const CK_RV badKey = der ? CKR_WRAPPED_KEY_INVALID : CKR_ATTRIBUTE_VALUE_INVALID;
    Bytes encoded, secret, publicKey;
    // Both buffers can hold key material and are wiped on every return, including early ones.
    Wiper we{encoded}, ws{secret};
    if (sm2) {
        uint8_t d[32] = {}, xy[64];
        CK_RV rv = CKR_OK;
        if (der) {
            if (!KParseSM2PrivateDER(der->data(), static_cast<uint32_t>(der->size()), d, xy)) rv = badKey;
        } else if ((rv = Sm2FromTemplate(tmpl, count, kt, d)) == CKR_OK && !KSM2PublicOf(d, xy)) {
            rv = CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (rv == CKR_OK) {
            encoded = KComposeSM2PrivateDER(d, xy);
            secret.assign(d, d + 32);
            publicKey.assign(xy, xy + 64);
        }
        // d is wiped whether or not parsing succeeded, and before the early return.
        KWipe(d, sizeof d);
        if (rv != CKR_OK) return rv;
    } else {
        KRsaKey k;
        if (der) {
            if (!KParseRSAPrivateDER(der->data(), static_cast<uint32_t>(der->size()), &k)) return badKey;
        } else {
            const CK_RV rv = RsaFromTemplate(tmpl, count, &k);
            if (rv != CKR_OK) return rv;
        }
        // This also fills secret, which KeepInSession stores. RsaPrivate later requires it to be
        // 7/2 of the modulus length: 448 bytes for a 128-byte modulus.
        if (KCheckRSAKey(k, &secret) != 0) return badKey;
        encoded = KComposeRSAPrivateDER(k);
        // The modulus serves as the public key and sets keyLen and the RSA block size that unwrap
        // reads.
        publicKey = k.n;
    }
    CK_RV rv = CKR_OK;
    // Read here because the unwrap path never read CKA_TOKEN; when it is absent the key stays in
    // the session.
    const bool token = AttrBool(tmpl, count, CKA_TOKEN, false, &rv);
    if (rv != CKR_OK) return rv;
    if (token) return ImportToToken(s, proto, sm2, encoded, publicKey, ph);
    return KeepInSession(s, proto, sm2, std::move(secret), publicKey, ph);
}

// Rejects any template class other than private key, decrypts the wrapped bytes into DER, and
// passes der to CreatePrivateKeyObject. A DER that does not parse is therefore reported as
// CKR_WRAPPED_KEY_INVALID.
CK_RV UnwrapPrivateKey(Session& s, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hUnwrapping, const uint8_t* wrapped,
                       CK_ULONG wrappedLen, const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* ph) {
    CK_ULONG cls = CKO_PRIVATE_KEY;
    const CK_ATTRIBUTE* c = FindAttr(tmpl, count, CKA_CLASS);
    if (c && !AttrUlong(c, &cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (cls != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
    Object proto;
    CK_RV rv = SetObjectCommAttr(proto, tmpl, count);
    if (rv != CKR_OK) return rv;
    if (!IsLoggedIn(&s)) return CKR_USER_NOT_LOGGED_IN;
    Bytes der;
    Wiper wd{der};
    const CK_MECHANISM_TYPE m = pMech->mechanism;
    // Mechanism 0x10001 takes the same path as CKM_RSA_PKCS.
    if (m == CKM_RSA_PKCS || m == 0x10001) {
        // RSA block of a 16- or 24-byte triple-DES key for the private
        // exchange key, then the key pair (PKCS#1 or PKCS#8 DER) under it in ECB.
        ObjectPtr uk = FindObject(hUnwrapping);
        // The unwrapping key must be an RSA private key of the exchange set (usage 1, as
        // ImportUsage gives for an ID ending in 2).
        if (!uk || uk->cls != CKO_PRIVATE_KEY || uk->usage != 1 || uk->keyType != CKK_RSA)
            return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
        const size_t k = uk->publicKey.size();
        // The input is one k-byte RSA block followed by at least one 8-byte block. With k = 128
        // that means 128 + 8n bytes for n ≥ 1; 128 bytes or 131 bytes is rejected.
        if (k == 0 || wrappedLen <= k || (wrappedLen - k) % 8 != 0) return CKR_WRAPPED_KEY_LEN_RANGE;
        rv = CryptInit(s, pMech, hUnwrapping, false);
        if (rv != CKR_OK) return rv;
        Bytes sessionKey;
        Wiper wk{sessionKey};
        rv = RsaCrypt(s.op, Bytes(wrapped, wrapped + k), &sessionKey);
        // Reset at once, so the one-shot RSA step leaves no operation running in the session.
        s.op.Reset();
        if (rv != CKR_OK) return rv == CKR_ENCRYPTED_DATA_INVALID ? CKR_WRAPPED_KEY_INVALID : rv;
        auto cipher = CSecretCipher::Create(ALG_3DES, 2, false, sessionKey, {}, false);
        if (!cipher) return CKR_WRAPPED_KEY_INVALID;
        // Any cipher failure, in Update or in Final, is reported as CKR_WRAPPED_KEY_INVALID.
        if (!cipher->Update(wrapped + k, wrappedLen - k, &der) || !cipher->Final(&der)) return CKR_WRAPPED_KEY_INVALID;
    } else {
        // A secret key and its cipher over the DER key pair.
        rv = CryptInit(s, pMech, hUnwrapping, false);
        if (rv != CKR_OK) return rv;
        // The output buffer is the input length plus 16 bytes. n is in/out, and der is trimmed to
        // it after a successful decrypt.
        der.resize(wrappedLen + 16);
        CK_ULONG n = der.size();
        rv = C_Decrypt(s.handle, const_cast<uint8_t*>(wrapped), wrappedLen, der.data(), &n);
        if (rv != CKR_OK) {
            // On failure the operation is reset here. Data-length and data-content errors are
            // reported as CKR_WRAPPED_KEY_INVALID.
            s.op.Reset();
            return rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_ENCRYPTED_DATA_LEN_RANGE ? CKR_WRAPPED_KEY_INVALID
                                                                                          : rv;
        }
        der.resize(n);
    }
    return CreatePrivateKeyObject(s, proto, tmpl, count, &der, ph);
}

}  // namespace p11
