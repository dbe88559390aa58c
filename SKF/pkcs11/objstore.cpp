/*
 * Presents device objects and session objects as PKCS#11 objects held in the shared handle table
 * M().objects. EnumTokenObj reads every container and data object, wraps each in an Object through
 * NewTokenObject, and keeps handles stable by matching an identity string in Publish. A byte
 * picture of the token is cached on the Slot; every token write calls ForgetTokenPicture first, so
 * the next enumeration rebuilds. AttrValue answers single attributes by class, and the get,
 * search, create, set and destroy entry points all go through it or through the TLV attribute
 * record that LoadRecord and WriteObjAttr read and write.
 */
#include "objstore.h"

#include <algorithm>
#include <cstring>

#include "algtables.h"
#include "der/uASN1.h"
#include "der/uGetCerInfo.h"
#include "p11log.h"

namespace p11 {

namespace {

// Record entries are one tag byte, a two-byte little-endian length, then the value.
constexpr uint8_t kTagId = 0xF1, kTagLabel = 0xF2, kTagApplication = 0xF3, kTagObjectId = 0xF4;

// Host byte order, sizeof(CK_ULONG) bytes, as PKCS#11 CK_ULONG attributes are passed.
Bytes UlongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
Bytes BoolBytes(bool v) { return Bytes(1, v ? CK_TRUE : CK_FALSE); }
Bytes StrBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The record's values, or the defaults of a token object without one.
void LoadRecord(Object& o) {
    // Session objects have no token object and keep whatever values they already hold.
    if (!o.tok) return;
    Bytes buf(kAttrRecordMax);
    uint32_t n = static_cast<uint32_t>(buf.size());
    // If the read fails, the defaults set by NewTokenObject, such as the container-name label,
    // stay.
    if (KGetObjAttr(o.tok, buf.data(), &n) != 0) return;
    AttrRecord r = ParseAttrRecord(buf.data(), n);
    // Empty id and label in the record leave the defaults; application and objectId are replaced
    // outright, so an absent tag leaves them empty.
    if (!r.id.empty()) o.id = r.id;
    if (!r.label.empty()) o.label = r.label;
    o.application = r.application;
    o.objectId = r.objectId;
}

// Builds one Object around a device object and stores tok in it. knownPublic lets the caller pass
// a public key it has already read so the device is not asked again.
ObjectPtr NewTokenObject(CK_SLOT_ID slot, KOBJ* tok, const std::string& container, const std::string& identity,
                         const Bytes* knownPublic = nullptr) {
    auto o = std::make_shared<Object>();
    o->bToken = true;
    o->tok = tok;
    o->slot = slot;
    o->container = container;
    o->identity = identity;
    o->bModifiable = true;
    // Any kind other than data, certificate or public key is treated as a private key.
    switch (tok->nKind) {
        case KOBJ_DATA: o->cls = CKO_DATA; break;
        case KOBJ_CERT: o->cls = CKO_CERTIFICATE; break;
        case KOBJ_PUB: o->cls = CKO_PUBLIC_KEY; break;
        default: o->cls = CKO_PRIVATE_KEY; break;
    }
    // usage holds bKeySpec; AttrValue treats 1 as exchange, and IdentityOf treats 2 as signature.
    o->usage = tok->bKeySpec;
    // Only private keys need a login; certificates, public keys and data are
    // readable before it, and clients look for them then.
    o->bPrivate = tok->nKind == KOBJ_PRI;
    if (tok->nKind == KOBJ_PUB || tok->nKind == KOBJ_PRI) {
        const int t = KGetObjKeyType(tok);
        // Key type 2 from the device means SM2, reported as CKK_EC; every other value is taken as
        // RSA.
        o->keyType = t == 2 ? CKK_EC : CKK_RSA;
        o->algId = t == 2 ? ALG_SM2 : ALG_TYPE_RSA;
        const int bits = KGetBits(tok);
        // Bits become bytes, e.g. 2048 gives 256; a zero or negative count gives 0.
        o->keyLen = bits > 0 ? static_cast<CK_ULONG>(bits) / 8 : 0;
        if (knownPublic && !knownPublic->empty()) {
            o->publicKey = *knownPublic;
        } else {
            // n is updated to the actual key length; if the read fails, publicKey stays empty.
            Bytes pub(256);
            uint32_t n = static_cast<uint32_t>(pub.size());
            if (KGetPublicKey(tok, pub.data(), &n) == 0) {
                pub.resize(n);
                o->publicKey = pub;
            }
        }
        o->pressSign = tok->nKind == KOBJ_PRI && KWillPress(tok->hDevice);
    } else if (tok->nKind == KOBJ_CERT) {
        // A size query first, then the read. On a failed read the value is cleared and valueLoaded
        // stays false; data objects are not read here but on demand in AttrValue.
        uint32_t n = 0;
        if (KGetObjData(tok, nullptr, &n) == 0 && n) {
            o->value.resize(n);
            if (KGetObjData(tok, o->value.data(), &n) == 0) {
                o->value.resize(n);
                o->valueLoaded = true;
            } else {
                o->value.clear();
            }
        }
    }
    // The label defaults to the container name, which a record label then overrides. Data objects
    // pass an empty container and get a label only from their record.
    if (!container.empty()) o->label = StrBytes(container);
    LoadRecord(*o);
    return o;
}

// Keeps the handle of an object the slot already knows.
CK_OBJECT_HANDLE Publish(ObjectPtr o) {
    // Linear search for a token object of the same slot and identity. Its pointer is replaced
    // under the old handle, so handles held by clients stay valid across re-enumeration. Otherwise
    // AddObject issues a new handle.
    for (auto& kv : M().objects) {
        if (kv.second->bToken && kv.second->slot == o->slot && kv.second->identity == o->identity) {
            kv.second = std::move(o);
            return kv.first;
        }
    }
    return AddObject(std::move(o));
}

// Both key types count as SM2, since token and created keys are stored as CKK_EC but a client may
// use the vendor type.
bool IsSm2(const Object& o) { return o.keyType == CKK_EC || o.keyType == CKK_TOLVA_SM2; }

}  // namespace

AttrRecord ParseAttrRecord(const uint8_t* p, size_t len) {
    AttrRecord r;
    size_t pos = 0;
    // An entry needs its three header bytes; a null pointer or a short tail ends parsing.
    while (p && pos + 3 <= len) {
        const uint8_t tag = p[pos];
        // Little-endian length, e.g. bytes 05 01 give 0x105 = 261.
        const size_t n = p[pos + 1] | static_cast<size_t>(p[pos + 2]) << 8;
        // A truncated entry ends the parse, and entries before it are kept.
        if (pos + 3 + n > len) break;
        const uint8_t* v = p + pos + 3;
        // Values longer than kAttrValueMax are cut, but pos still advances by the full n so later
        // entries stay aligned.
        Bytes val(v, v + std::min(n, kAttrValueMax));
        // Unknown tags are skipped; for a repeated tag, the later value wins.
        switch (tag) {
            case kTagId: r.id = val; break;
            case kTagLabel: r.label = val; break;
            case kTagApplication: r.application = val; break;
            case kTagObjectId: r.objectId = val; break;
            default: break;
        }
        pos += 3 + n;
    }
    return r;
}

Bytes BuildAttrRecord(const AttrRecord& r) {
    Bytes out;
    // Empty values are omitted, which ParseAttrRecord reads back as empty. Lengths are cut to
    // kAttrValueMax and written low byte first, matching the parser.
    auto put = [&](uint8_t tag, const Bytes& v) {
        if (v.empty()) return;
        const size_t n = std::min(v.size(), kAttrValueMax);
        out.push_back(tag);
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), v.begin(), v.begin() + static_cast<long>(n));
    };
    put(kTagId, r.id);
    put(kTagLabel, r.label);
    put(kTagApplication, r.application);
    put(kTagObjectId, r.objectId);
    return out;
}

// Fixed DER bytes returned as CKA_EC_PARAMS for every SM2 key.
Bytes Sm2EcParams() { return {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D}; }

// Prefixes 0x04 to X||Y and wraps the result as a DER OCTET STRING through ComposeDEROCTString.
// The 6 spare bytes leave room for its header; a 64-byte key gives a 65-byte point. A non-positive
// result gives an empty value.
Bytes EcPointOf(const Bytes& xy) {
    Bytes point;
    point.push_back(0x04);
    point.insert(point.end(), xy.begin(), xy.end());
    Bytes out(point.size() + 6);
    const int n = ComposeDEROCTString(point.data(), static_cast<uint32_t>(point.size()), out.data());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The identity is "c:<container>:<kind>", with kind chosen from nKind and from whether bKeySpec is
// 2 (signature) or not (exchange). Anything neither public nor private counts as a certificate.
// Data objects use "d:<number>", so the two forms never collide.
std::string IdentityOf(const KOBJ* tok, const std::string& container) {
    const bool sign = tok->bKeySpec == 2;
    const int kind = tok->nKind == KOBJ_PUB   ? (sign ? KOBJ_SIGN_PUB : KOBJ_EXCH_PUB)
                     : tok->nKind == KOBJ_PRI ? (sign ? KOBJ_SIGN_PRI : KOBJ_EXCH_PRI)
                                              : (sign ? KOBJ_SIGN_CERT : KOBJ_EXCH_CERT);
    return "c:" + container + ":" + std::to_string(kind);
}

CK_RV EnumTokenObj(Slot& slot, std::vector<CK_OBJECT_HANDLE>* out) {
    if (!slot.hDevice) return CKR_DEVICE_ERROR;
    // KEnumContainer fills this with count names, each ended by a NUL.
    char names[BSP_MAX_CONTAINERS * (BSP_CONTAINER_NAME_LEN + 1)];
    uint32_t count = 0;
    if (KEnumContainer(slot.hDevice, names, sizeof names, &count) != 0) return CKR_DEVICE_ERROR;
    // One read of each container's record gives its objects and the picture
    // that tells whether anything changed since the last enumeration.
    struct Found {
        std::string name;
        KOBJ* objs[6];
    };
    std::vector<Found> found;
    std::string picture;
    const char* p = names;
    // p steps over each name and its terminator through the packed list.
    for (uint32_t i = 0; i < count; ++i, p += std::strlen(p) + 1) {
        Found f{p, {}};
        tagCONTAINER rec{};
        // A container whose objects cannot be read is left out of both the picture and found, so
        // its objects are pruned below.
        if (KGetContainerObjs(slot.hDevice, p, f.objs, &rec) != 0) continue;
        // Per container the picture holds the name, a NUL, the six file IDs and both key lengths
        // low byte first; a change in any of them makes the picture differ.
        picture += f.name;
        picture.push_back('\0');
        const uint8_t ids[] = {rec.bSignPublicKeyFileID,     rec.bSignPrivateKeyFileID,     rec.bSignCertificateFileID,
                               rec.bExchangePublicKeyFileID, rec.bExchangePrivateKeyFileID, rec.bExchangeCertificateFileID,
                               static_cast<uint8_t>(rec.wSignKeyLen), static_cast<uint8_t>(rec.wSignKeyLen >> 8),
                               static_cast<uint8_t>(rec.wExchangeKeyLen), static_cast<uint8_t>(rec.wExchangeKeyLen >> 8)};
        picture.append(reinterpret_cast<const char*>(ids), sizeof ids);
        found.push_back(f);
    }
    unsigned char numbers[255];
    uint32_t n = sizeof numbers;
    // A failed data-object listing counts as no data objects.
    if (KEnumDataObj(slot.hDevice, numbers, &n) != 0) n = 0;
    // This separator byte keeps the data numbers apart from the container part.
    picture.push_back('\1');
    picture.append(reinterpret_cast<const char*>(numbers), n);

    // The cache is reused only if a picture exists and every handle from the last run still
    // resolves; a handle removed by DestroyObject forces a rebuild.
    bool same = !slot.tokenPicture.empty() && picture == slot.tokenPicture;
    for (CK_OBJECT_HANDLE h : slot.tokenObjects) same = same && FindObject(h) != nullptr;
    // Nothing takes the freshly read device objects on this path, so they are freed here and the
    // cached handles are returned.
    if (same) {
        for (Found& f : found)
            for (KOBJ* k : f.objs) KFreeObj(k);
        if (out) out->insert(out->end(), slot.tokenObjects.begin(), slot.tokenObjects.end());
        return CKR_OK;
    }

    std::vector<std::string> live;
    std::vector<CK_OBJECT_HANDLE> handles;
    for (Found& f : found) {
        // Objects of one set share their CKA_ID when only one of them has a record.
        ObjectPtr set[2][3];  // [signature, exchange][private, public, certificate]
        for (int u = 0; u < 2; ++u) {
            Bytes pub;  // one read of the set's public key serves both halves
            for (int k = 0; k < 3; ++k) {
                // objs is indexed u*3+k, so signature objects sit at 0..2 and exchange objects at
                // 3..5, in the [private, public, certificate] order of set.
                KOBJ* tok = f.objs[u * 3 + k];
                if (!tok) continue;
                const std::string identity = IdentityOf(tok, f.name);
                set[u][k] = NewTokenObject(slot.id, tok, f.name, identity, &pub);
                // The first key object read (private, then public) supplies the key to the next
                // one through &pub. The certificate at k 2 ignores it.
                if (pub.empty() && k < 2) pub = set[u][k]->publicKey;
            }
        }
        // Only the record supplies ids here, so the first non-empty one in the set becomes shared.
        // Without any, it is the container name plus '1' for signature or '2' for exchange, e.g.
        // "abc" gives "abc1". Objects with their own id keep it.
        for (int u = 0; u < 2; ++u) {
            Bytes shared;
            for (auto& o : set[u])
                if (o && !o->id.empty() && shared.empty()) shared = o->id;
            if (shared.empty()) {
                shared = StrBytes(f.name);
                shared.push_back(u == 0 ? '1' : '2');
            }
            for (auto& o : set[u]) {
                if (!o) continue;
                if (o->id.empty()) o->id = shared;
                // live collects every identity seen so the pruning loop below can drop the rest.
                live.push_back(o->identity);
                handles.push_back(Publish(o));
            }
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        // A device object is made for each data number and handed to NewTokenObject, which keeps
        // it in the Object.
        auto* tok = new KOBJ{KOBJ_DATA, 0, slot.hDevice, nullptr, numbers[i]};
        const std::string identity = "d:" + std::to_string(numbers[i]);
        ObjectPtr o = NewTokenObject(slot.id, tok, "", identity);
        live.push_back(identity);
        handles.push_back(Publish(o));
    }
    // Token objects that are gone lose their handles.
    for (auto it = M().objects.begin(); it != M().objects.end();) {
        const Object& o = *it->second;
        if (o.bToken && o.slot == slot.id && std::find(live.begin(), live.end(), o.identity) == live.end())
            it = M().objects.erase(it);
        else
            ++it;
    }
    // Stored for the next call's comparison.
    slot.tokenPicture = picture;
    slot.tokenObjects = handles;
    if (out) out->insert(out->end(), handles.begin(), handles.end());
    P11Log(4, "EnumTokenObj %u containers\n", count);
    return CKR_OK;
}

// An empty picture makes the next EnumTokenObj rebuild, because its cache check needs a non-empty
// one. Every token write calls this first.
void ForgetTokenPicture(CK_SLOT_ID id) {
    if (Slot* slot = FindSlot(id)) {
        slot->tokenPicture.clear();
        slot->tokenObjects.clear();
    }
}

// Writes one attribute into *out and returns Ok, Missing or Sensitive. Checks run in order:
// attributes common to all classes, then data, certificate, attributes common to keys, secret key,
// those shared by a key pair, public key, and private key last.
AttrState AttrValue(Object& o, CK_ATTRIBUTE_TYPE type, Bytes* out) {
    const bool isKey = o.cls == CKO_PUBLIC_KEY || o.cls == CKO_PRIVATE_KEY || o.cls == CKO_SECRET_KEY;
    const bool rsa = o.keyType == CKK_RSA;
    const bool sm2 = IsSm2(o);
    // A boolean set from a template wins; otherwise def, the class default.
    auto flag = [&](CK_ATTRIBUTE_TYPE t, bool def) {
        auto it = o.flags.find(t);
        *out = BoolBytes(it != o.flags.end() ? it->second : def);
        return AttrState::Ok;
    };
    switch (type) {
        case CKA_CLASS: *out = UlongBytes(o.cls); return AttrState::Ok;
        case CKA_TOKEN: *out = BoolBytes(o.bToken); return AttrState::Ok;
        case CKA_PRIVATE: *out = BoolBytes(o.bPrivate); return AttrState::Ok;
        case CKA_MODIFIABLE: *out = BoolBytes(o.bModifiable); return AttrState::Ok;
        case CKA_LABEL: *out = o.label; return AttrState::Ok;
        default: break;
    }
    if (o.cls == CKO_DATA) {
        switch (type) {
            case CKA_APPLICATION: *out = o.application; return AttrState::Ok;
            case CKA_OBJECT_ID: *out = o.objectId; return AttrState::Ok;
            case CKA_VALUE:
                // Read once from the device with a size query, then cached; a zero-length value is
                // valid and skips the second read.
                if (o.tok && !o.valueLoaded) {
                    uint32_t n = 0;
                    if (KGetObjData(o.tok, nullptr, &n) != 0) return AttrState::Missing;
                    Bytes v(n);
                    if (n && KGetObjData(o.tok, v.data(), &n) != 0) return AttrState::Missing;
                    v.resize(n);
                    o.value = v;
                    o.valueLoaded = true;
                }
                *out = o.value;
                return AttrState::Ok;
            default: return AttrState::Missing;
        }
    }
    if (o.cls == CKO_CERTIFICATE) {
        // Certificate fields are parsed from the stored value on each request.
        const auto* c = o.value.data();
        const auto n = static_cast<uint32_t>(o.value.size());
        // The getter runs twice, first for the length with a null buffer, then to copy. An empty
        // value or a non-positive result gives Missing.
        auto field = [&](int (*get)(const uint8_t*, uint32_t, uint8_t*, uint32_t*)) {
            uint32_t len = 0;
            if (o.value.empty() || get(c, n, nullptr, &len) <= 0) return AttrState::Missing;
            out->resize(len);
            get(c, n, out->data(), &len);
            return AttrState::Ok;
        };
        switch (type) {
            case CKA_CERTIFICATE_TYPE: *out = UlongBytes(CKC_X_509); return AttrState::Ok;
            case CKA_CERTIFICATE_CATEGORY: *out = UlongBytes(0); return AttrState::Ok;
            case CKA_TRUSTED: *out = BoolBytes(true); return AttrState::Ok;
            case CKA_ID: *out = o.id; return AttrState::Ok;
            case CKA_VALUE: *out = o.value; return AttrState::Ok;
            // GetCerIsUser supplies the issuer.
            case CKA_ISSUER: return field(GetCerIsUser);
            case CKA_SERIAL_NUMBER: return field(GetCerSerialNumber);
            case CKA_SUBJECT: return field(GetCerSubject);
            default: return AttrState::Missing;
        }
    }
    // Classes other than data, certificate and the keys end here.
    if (!isKey) return AttrState::Missing;
    switch (type) {
        case CKA_KEY_TYPE: *out = UlongBytes(o.keyType); return AttrState::Ok;
        case CKA_ID: *out = o.id; return AttrState::Ok;
        // True for every token object, false for objects made by CreateObject.
        case CKA_LOCAL: *out = BoolBytes(o.bToken); return AttrState::Ok;
        case CKA_DERIVE: return flag(type, false);
        case CKA_START_DATE:
        case CKA_END_DATE: out->clear(); return AttrState::Ok;
        default: break;
    }
    if (o.cls == CKO_SECRET_KEY) {
        switch (type) {
            case CKA_VALUE: *out = o.value; return AttrState::Ok;
            case CKA_VALUE_LEN: *out = UlongBytes(o.value.size()); return AttrState::Ok;
            case CKA_ENCRYPT:
            case CKA_DECRYPT:
            case CKA_WRAP:
            case CKA_UNWRAP: return flag(type, true);
            case CKA_SIGN:
            case CKA_VERIFY: return flag(type, false);
            case CKA_SENSITIVE: return flag(type, false);
            case CKA_EXTRACTABLE: return flag(type, true);
            case CKA_ALWAYS_SENSITIVE: *out = BoolBytes(false); return AttrState::Ok;
            case CKA_NEVER_EXTRACTABLE: *out = BoolBytes(false); return AttrState::Ok;
            default: return AttrState::Missing;
        }
    }
    // Public keys made by CreateObject get usage 2, so their encrypt and wrap defaults are false.
    const bool exchange = o.usage == 1;
    // Key values shared by both halves of a pair.
    switch (type) {
        case CKA_MODULUS:
            if (!rsa || o.publicKey.empty()) return AttrState::Missing;
            *out = o.publicKey;
            return AttrState::Ok;
        case CKA_PUBLIC_EXPONENT:
            if (!rsa) return AttrState::Missing;
            *out = {0x01, 0x00, 0x01};
            return AttrState::Ok;
        case CKA_MODULUS_BITS:
            if (!rsa) return AttrState::Missing;
            *out = UlongBytes((o.publicKey.empty() ? o.keyLen : o.publicKey.size()) * 8);
            return AttrState::Ok;
        case CKA_EC_PARAMS:
            if (!sm2) return AttrState::Missing;
            *out = Sm2EcParams();
            return AttrState::Ok;
        case CKA_EC_POINT:
            // Needs exactly 64 bytes of X||Y: X is the first 32 and Y the last 32.
            if (!sm2 || o.publicKey.size() != 64) return AttrState::Missing;
            *out = EcPointOf(o.publicKey);
            return AttrState::Ok;
        case CKA_TOLVA_SM2_X:
        case CKA_TOLVA_SM2_Y:
            if (!sm2 || o.publicKey.size() != 64) return AttrState::Missing;
            out->assign(o.publicKey.begin() + (type == CKA_TOLVA_SM2_X ? 0 : 32),
                        o.publicKey.begin() + (type == CKA_TOLVA_SM2_X ? 32 : 64));
            return AttrState::Ok;
        case CKA_SUBJECT: out->clear(); return AttrState::Ok;
        default: break;
    }
    if (o.cls == CKO_PUBLIC_KEY) {
        switch (type) {
            case CKA_VERIFY: return flag(type, true);
            // Recovery defaults to true only for RSA.
            case CKA_VERIFY_RECOVER: return flag(type, rsa);
            case CKA_ENCRYPT:
            case CKA_WRAP: return flag(type, exchange && rsa);
            case CKA_TRUSTED: *out = BoolBytes(true); return AttrState::Ok;
            default: return AttrState::Missing;
        }
    }
    // Only private keys reach this switch.
    switch (type) {
        case CKA_SIGN: return flag(type, true);
        case CKA_SIGN_RECOVER: return flag(type, rsa);
        case CKA_DECRYPT:
        case CKA_UNWRAP: return flag(type, exchange && rsa);
        case CKA_SENSITIVE: *out = BoolBytes(true); return AttrState::Ok;
        // A session key given by the caller has been outside the module.
        case CKA_ALWAYS_SENSITIVE: *out = BoolBytes(o.secret.empty()); return AttrState::Ok;
        case CKA_EXTRACTABLE: *out = BoolBytes(true); return AttrState::Ok;
        case CKA_NEVER_EXTRACTABLE: *out = BoolBytes(false); return AttrState::Ok;
        case CKA_ALWAYS_AUTHENTICATE: *out = BoolBytes(false); return AttrState::Ok;
        case CKA_WRAP_WITH_TRUSTED: *out = BoolBytes(false); return AttrState::Ok;
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            // RSA private components are Sensitive; for SM2 keys they are Missing. CKA_VALUE is
            // Sensitive for every private key.
            return rsa ? AttrState::Sensitive : AttrState::Missing;
        case CKA_VALUE: return AttrState::Sensitive;
        default: return AttrState::Missing;
    }
}

// Each entry is processed even after an error, and a failed entry gets CK_UNAVAILABLE_INFORMATION.
// A Sensitive or TYPE_INVALID result replaces OK or BUFFER_TOO_SMALL; BUFFER_TOO_SMALL only
// replaces OK. For example, entries [too small, missing] return CKR_ATTRIBUTE_TYPE_INVALID.
CK_RV GetObjAttributeValue(Object& o, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (!tmpl && count) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        Bytes v;
        const AttrState st = AttrValue(o, a.type, &v);
        if (st != AttrState::Ok) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            // The sensitive answer takes precedence over a missing one elsewhere.
            const CK_RV mine = st == AttrState::Sensitive ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
            if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) rv = mine;
            continue;
        }
        // A null pValue is a length query.
        if (!a.pValue) {
            a.ulValueLen = v.size();
        } else if (a.ulValueLen < v.size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
        } else {
            // An empty value copies nothing and reports length 0.
            if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
            a.ulValueLen = v.size();
        }
    }
    return rv;
}

// Every entry must be answerable and equal byte for byte, so an empty template matches any object.
bool IsValidObj(Object& o, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        Bytes v;
        if (AttrValue(o, a.type, &v) != AttrState::Ok) return false;
        const Bytes want = AttrBytes(&a);
        // AttrValue reports the stored key type, CKK_EC for every SM2 key made here, so either SM2
        // type in the template is accepted.
        if (a.type == CKA_KEY_TYPE && IsSm2(o)) {
            CK_ULONG t = 0;
            if (AttrUlong(&a, &t) && (t == CKK_EC || t == CKK_TOLVA_SM2)) continue;
            P11Log(4, "IsValidObj CKA_KEY_TYPE error\n");
            return false;
        }
        if (v != want) {
            if (a.type == CKA_KEY_TYPE) P11Log(4, "IsValidObj CKA_KEY_TYPE error\n");
            return false;
        }
    }
    return true;
}

void PVSearchObject(const std::vector<CK_OBJECT_HANDLE>& all, std::vector<CK_OBJECT_HANDLE>* matches,
                    const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    P11Log(4, "PVSearchObject ulCount = %lx\n", count);
    // Handles whose objects are gone are skipped; matches keep the order of all.
    for (CK_OBJECT_HANDLE h : all) {
        ObjectPtr o = FindObject(h);
        if (o && IsValidObj(*o, tmpl, count)) matches->push_back(h);
    }
}

const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    // The first entry of the type wins if the template repeats it.
    for (CK_ULONG i = 0; tmpl && i < count; ++i)
        if (tmpl[i].type == type) return &tmpl[i];
    return nullptr;
}

bool AttrUlong(const CK_ATTRIBUTE* a, CK_ULONG* v) {
    // The length must be exactly sizeof(CK_ULONG).
    if (!a || !a->pValue || a->ulValueLen != sizeof(CK_ULONG)) return false;
    std::memcpy(v, a->pValue, sizeof(CK_ULONG));
    return true;
}

Bytes AttrBytes(const CK_ATTRIBUTE* a) {
    // Null pointer, zero length and unavailable length all give an empty value.
    if (!a || !a->pValue || a->ulValueLen == 0 || a->ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    const auto* p = static_cast<const uint8_t*>(a->pValue);
    return Bytes(p, p + a->ulValueLen);
}

bool AttrBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool def, CK_RV* rv) {
    const CK_ATTRIBUTE* a = FindAttr(tmpl, count, type);
    // When the attribute is absent, def is returned and rv is left alone.
    if (!a) return def;
    // A bad size sets *rv but still returns def, so callers must check rv.
    if (!a->pValue || a->ulValueLen != sizeof(CK_BBOOL)) {
        if (rv) *rv = CKR_ATTRIBUTE_VALUE_INVALID;
        return def;
    }
    // Any nonzero byte counts as true.
    return *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
}

CK_RV WriteObjAttr(Session& s, Object& o) {
    // Session objects have nothing to persist.
    if (!o.tok) return CKR_OK;
    if (!IsLoggedIn(&s)) return CKR_USER_NOT_LOGGED_IN;
    // Forget first, so the next enumeration rereads the record being written.
    ForgetTokenPicture(o.slot);
    // Only these four fields are persisted; flags live only in memory.
    AttrRecord r{o.id, o.label, o.application, o.objectId};
    const Bytes rec = BuildAttrRecord(r);
    return KSetObjAttr(o.tok, rec.data(), static_cast<uint32_t>(rec.size())) == 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

// The attributes every class maps from a template onto the record.
CK_RV SetObjectCommAttr(Object& o, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // Types outside the four record fields and the flags below are ignored; callers handle CLASS,
    // TOKEN and VALUE.
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        // A null pointer with a nonzero length is rejected; with zero length AttrBytes gives an
        // empty value.
        if (!a.pValue && a.ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
        switch (a.type) {
            case CKA_LABEL: o.label = AttrBytes(&a); break;
            case CKA_ID: o.id = AttrBytes(&a); break;
            case CKA_APPLICATION: o.application = AttrBytes(&a); break;
            case CKA_OBJECT_ID: o.objectId = AttrBytes(&a); break;
            case CKA_PRIVATE:
            case CKA_MODIFIABLE:
            case CKA_ENCRYPT:
            case CKA_DECRYPT:
            case CKA_SIGN:
            case CKA_VERIFY:
            case CKA_WRAP:
            case CKA_UNWRAP:
            case CKA_DERIVE:
            case CKA_SENSITIVE:
            case CKA_EXTRACTABLE:
                // Booleans must be exactly one CK_BBOOL; the check above means pValue is non-null
                // here.
                if (a.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
                o.flags[a.type] = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
                // PRIVATE and MODIFIABLE also update the fields that AttrValue reports.
                if (a.type == CKA_PRIVATE) o.bPrivate = o.flags[a.type];
                if (a.type == CKA_MODIFIABLE) o.bModifiable = o.flags[a.type];
                break;
            default: break;
        }
    }
    return CKR_OK;
}

namespace {

// The container whose key set a certificate belongs to: same CKA_ID, else same modulus.
bool FindCertHome(Session& s, Object& cert, std::string* container, int* usage) {
    Slot* slot = FindSlot(s.slot);
    if (!slot) return false;
    std::vector<CK_OBJECT_HANDLE> all;
    // Enumerating first makes the object table current before searching it.
    if (EnumTokenObj(*slot, &all) != CKR_OK) return false;
    uint8_t mod[520];
    const int m = cert.value.empty() ? -1
                                     : GetPublicModuleFromCert(cert.value.data(),
                                                               static_cast<uint32_t>(cert.value.size()), mod);
    Bytes modulus;
    if (m > 0) {
        // Leading zeros are dropped but one byte is kept, so a certificate modulus 00 C1 ... of
        // 257 bytes compares as 256 bytes.
        int skip = 0;
        while (skip < m - 1 && mod[skip] == 0) ++skip;
        modulus.assign(mod + skip, mod + m);
    }
    // Pass 0 matches by CKA_ID and pass 1 by modulus, so an id match anywhere wins over any
    // modulus match. Only public keys count, and the first hit gives container and usage.
    for (int pass = 0; pass < 2; ++pass) {
        for (CK_OBJECT_HANDLE h : all) {
            ObjectPtr o = FindObject(h);
            if (!o || o->cls != CKO_PUBLIC_KEY) continue;
            const bool hit = pass == 0 ? (!cert.id.empty() && o->id == cert.id)
                                       : (!modulus.empty() && o->publicKey == modulus);
            if (hit) {
                *container = o->container;
                *usage = o->usage;
                return true;
            }
        }
    }
    return false;
}

CK_RV CreateTokenData(Session& s, ObjectPtr o, const Bytes& value, CK_OBJECT_HANDLE* ph) {
    Slot* slot = FindSlot(s.slot);
    if (!slot || !slot->hDevice) return CKR_DEVICE_ERROR;
    KOBJ* tok = nullptr;
    // A failed creation is reported as CKR_DEVICE_MEMORY.
    if (KCreateDataObj(slot->hDevice, &tok) != 0) return CKR_DEVICE_MEMORY;
    o->tok = tok;
    if (KSetObjData(tok, value.data(), static_cast<uint32_t>(value.size())) != 0) return CKR_DEVICE_ERROR;
    o->value = value;
    o->valueLoaded = true;
    // The same "d:<number>" form as EnumTokenObj, so a later enumeration keeps this handle.
    o->identity = "d:" + std::to_string(tok->bDataNo);
    CK_RV rv = WriteObjAttr(s, *o);
    // If the record cannot be written, the device object is deleted.
    if (rv != CKR_OK) {
        KDeleteObj(tok);
        return rv;
    }
    *ph = Publish(o);
    return CKR_OK;
}

CK_RV CreateTokenCert(Session& s, ObjectPtr o, CK_OBJECT_HANDLE* ph) {
    std::string container;
    int usage = 0;
    // A certificate with no matching public key has no container to go in.
    if (!FindCertHome(s, *o, &container, &usage)) return CKR_TEMPLATE_INCONSISTENT;
    Slot* slot = FindSlot(s.slot);
    KOBJ* tok = nullptr;
    if (KCreateCerObj(slot->hDevice, container.c_str(), static_cast<unsigned char>(usage), &tok) != 0)
        return CKR_DEVICE_ERROR;
    o->tok = tok;
    o->container = container;
    o->usage = usage;
    if (KSetObjData(tok, o->value.data(), static_cast<uint32_t>(o->value.size())) != 0) return CKR_DEVICE_ERROR;
    // Computed from the new device object so it matches the identity a later enumeration derives.
    o->identity = IdentityOf(tok, container);
    const CK_RV rv = WriteObjAttr(s, *o);
    if (rv != CKR_OK) return rv;
    *ph = Publish(o);
    return CKR_OK;
}

}  // namespace

CK_RV CreateObject(Session& s, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* ph) {
    if (!tmpl || !ph) return CKR_ARGUMENTS_BAD;
    CK_ULONG cls = 0;
    // CKA_CLASS must be a CK_ULONG-sized value no higher than CKO_SECRET_KEY.
    if (!AttrUlong(FindAttr(tmpl, count, CKA_CLASS), &cls) || cls > CKO_SECRET_KEY) return CKR_ATTRIBUTE_TYPE_INVALID;
    CK_RV rv = CKR_OK;
    // CKA_TOKEN defaults to false; a malformed value returns its error.
    const bool token = AttrBool(tmpl, count, CKA_TOKEN, false, &rv);
    if (rv != CKR_OK) return rv;
    auto o = std::make_shared<Object>();
    o->cls = cls;
    o->slot = s.slot;
    o->bToken = token;
    // Attribute errors are reported before login and read-only checks.
    rv = SetObjectCommAttr(*o, tmpl, count);
    if (rv != CKR_OK) return rv;
    if (token && !IsLoggedIn(&s)) return CKR_USER_NOT_LOGGED_IN;
    if (token && !(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    // Empty when CKA_VALUE is absent; each class decides whether that is allowed.
    const Bytes value = AttrBytes(FindAttr(tmpl, count, CKA_VALUE));
    switch (cls) {
        case CKO_DATA:
            if (token) return CreateTokenData(s, o, value, ph);
            o->value = value;
            break;
        case CKO_CERTIFICATE: {
            CK_ULONG ct = CKC_X_509;
            const CK_ATTRIBUTE* t = FindAttr(tmpl, count, CKA_CERTIFICATE_TYPE);
            // The certificate type is optional, but if present it must be X.509.
            if (t && (!AttrUlong(t, &ct) || ct != CKC_X_509)) return CKR_ATTRIBUTE_VALUE_INVALID;
            if (value.empty()) return CKR_TEMPLATE_INCOMPLETE;
            o->value = value;
            o->valueLoaded = true;
            if (token) return CreateTokenCert(s, o, ph);
            break;
        }
        case CKO_PUBLIC_KEY: {
            // Public and secret keys can only be session objects.
            if (token) return CKR_TEMPLATE_INCONSISTENT;
            CK_ULONG kt = 0;
            if (!AttrUlong(FindAttr(tmpl, count, CKA_KEY_TYPE), &kt)) return CKR_TEMPLATE_INCOMPLETE;
            if (kt == CKK_RSA) {
                Bytes mod = AttrBytes(FindAttr(tmpl, count, CKA_MODULUS));
                const Bytes e = AttrBytes(FindAttr(tmpl, count, CKA_PUBLIC_EXPONENT));
                while (mod.size() > 1 && mod[0] == 0) mod.erase(mod.begin());
                const Bytes f4{0x01, 0x00, 0x01};
                if (mod.size() != 128 && mod.size() != 256) return CKR_ATTRIBUTE_VALUE_INVALID;
                // The exponent is optional, but if given it must equal f4 byte for byte.
                if (!e.empty() && e != f4) return CKR_ATTRIBUTE_VALUE_INVALID;
                o->publicKey = mod;
                o->keyType = CKK_RSA;
                o->algId = ALG_TYPE_RSA;
                o->keyLen = mod.size();
            } else if (kt == CKK_EC || kt == CKK_TOLVA_SM2) {
                const Bytes point = AttrBytes(FindAttr(tmpl, count, CKA_EC_POINT));
                // 04 41 04 X Y, or the bare 04 X Y.
                size_t at = point.size() == 67 && point[0] == 0x04 && point[1] == 0x41 ? 3
                            : point.size() == 65 && point[0] == 0x04                 ? 1
                                                                                     : 0;
                if (!at) return CKR_ATTRIBUTE_VALUE_INVALID;
                o->publicKey.assign(point.begin() + static_cast<long>(at), point.end());
                // Stored as CKK_EC even when CKK_TOLVA_SM2 was given; IsValidObj accepts both.
                o->keyType = CKK_EC;
                o->algId = ALG_SM2;
                o->keyLen = 32;
            } else {
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            // Usage 2 makes AttrValue treat the key as not exchange.
            o->usage = 2;
            break;
        }
        case CKO_SECRET_KEY: {
            if (token) return CKR_TEMPLATE_INCONSISTENT;
            CK_ULONG kt = 0;
            if (!AttrUlong(FindAttr(tmpl, count, CKA_KEY_TYPE), &kt)) return CKR_TEMPLATE_INCOMPLETE;
            const unsigned alg = GetAlgIdFromKeyType(kt);
            // The key type must map to an algorithm that is neither RSA nor SM2.
            if (!alg || (alg & ALG_TYPE_MASK) == ALG_TYPE_RSA || alg == ALG_SM2) return CKR_ATTRIBUTE_VALUE_INVALID;
            if (value.empty()) return CKR_TEMPLATE_INCOMPLETE;
            o->value = value;
            o->keyType = kt;
            o->algId = alg;
            o->keyLen = value.size();
            break;
        }
        default: return CKR_TEMPLATE_INCONSISTENT;  // private keys: CreatePrivateKey
    }
    // Session objects belong to the creating session and are listed in s.objects, which
    // DestroyObject cleans up.
    o->owner = s.handle;
    o->bPrivate = o->flags.count(CKA_PRIVATE) ? o->flags[CKA_PRIVATE] : false;
    const CK_OBJECT_HANDLE h = AddObject(o);
    s.objects.push_back(h);
    *ph = h;
    return CKR_OK;
}

CK_RV SetAttributeValue(Session& s, Object& o, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (!tmpl && count) return CKR_ARGUMENTS_BAD;
    // Token objects need a login before any change.
    if (o.bToken && !IsLoggedIn(&s)) return CKR_USER_NOT_LOGGED_IN;
    // A first pass rejects the whole template before anything changes. Only the four record
    // fields, plus CKA_VALUE of data objects, may be set.
    for (CK_ULONG i = 0; i < count; ++i) {
        switch (tmpl[i].type) {
            case CKA_LABEL:
            case CKA_ID:
            case CKA_APPLICATION:
            case CKA_OBJECT_ID: break;
            case CKA_VALUE:
                if (o.cls == CKO_DATA) break;
                return CKR_ATTRIBUTE_READ_ONLY;
            default: return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    // copy carries only the four record fields.
    Object copy;  // the update is applied only when the token takes it
    copy.label = o.label;
    copy.id = o.id;
    copy.application = o.application;
    copy.objectId = o.objectId;
    CK_RV rv = SetObjectCommAttr(copy, tmpl, count);
    if (rv != CKR_OK) return rv;
    const CK_ATTRIBUTE* v = FindAttr(tmpl, count, CKA_VALUE);
    // For token objects the value is written to the device before the record.
    if (o.tok && v) {
        ForgetTokenPicture(o.slot);
        const Bytes value = AttrBytes(v);
        if (KSetObjData(o.tok, value.data(), static_cast<uint32_t>(value.size())) != 0) return CKR_DEVICE_ERROR;
        o.value = value;
        o.valueLoaded = true;
    } else if (v) {
        o.value = AttrBytes(v);
    }
    // After the swaps, o holds the new fields and copy the old ones; a failed write swaps them
    // back. For session objects WriteObjAttr writes nothing and returns OK.
    std::swap(o.label, copy.label);
    std::swap(o.id, copy.id);
    std::swap(o.application, copy.application);
    std::swap(o.objectId, copy.objectId);
    rv = WriteObjAttr(s, o);
    if (rv != CKR_OK) {
        std::swap(o.label, copy.label);
        std::swap(o.id, copy.id);
        std::swap(o.application, copy.application);
        std::swap(o.objectId, copy.objectId);
    }
    return rv;
}

CK_RV DestroyObject(Session& s, CK_OBJECT_HANDLE h) {
    ObjectPtr o = FindObject(h);
    // The object must belong to the session's slot.
    if (!o || o->slot != s.slot) return CKR_OBJECT_HANDLE_INVALID;
    if (o->bToken) {
        if (!IsLoggedIn(&s)) return CKR_USER_NOT_LOGGED_IN;
        ForgetTokenPicture(o->slot);
        // If the device delete fails, the handle stays.
        if (KDeleteObj(o->tok) != 0) return CKR_DEVICE_ERROR;
    } else {
        // Every session's list drops the handle, not only the caller's.
        for (auto& kv : M().sessions) {
            auto& v = kv.second->objects;
            v.erase(std::remove(v.begin(), v.end(), h), v.end());
        }
    }
    RemoveObject(h);
    return CKR_OK;
}

}  // namespace p11
