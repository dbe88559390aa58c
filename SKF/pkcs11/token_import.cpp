// Key pairs imported into a container: DER read with the INTEGER header
// reader, written as the token's own key records (private first, so a set is
// never left with a public key whose private half is missing).
#include "token_import.h"

#include <tommath.h>

#include <cstring>

#include "KeyPair.h"
#include "der/uASN1.h"
#include "p11log.h"
#include "sm2.h"
#include "uRSA.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Walks DER elements over a private copy with slack behind it: the header
// reader looks at up to eight bytes past an element's start before the
// lengths are checked against what is really there.
class DerWalk {
public:
    // Copies the input and appends eight zero bytes, so the header reader never reads past the
    // allocation; end_ keeps the real input length. Copying a walk is forbidden so key bytes exist
    // in one buffer only, and the destructor wipes that buffer, slack included.
    DerWalk(const uint8_t* p, uint32_t n) : buf_(p, p + n), end_(n) { buf_.resize(n + 8, 0); }
    ~DerWalk() { KWipe(buf_.data(), buf_.size()); }
    DerWalk(const DerWalk&) = delete;
    DerWalk& operator=(const DerWalk&) = delete;

    // The next element must have the tag; its content becomes [*from, *to).
    bool Take(uint8_t tag, size_t limit, size_t* from, size_t* to) {
        // Tag and first length byte must both lie before limit before the header reader runs. The
        // tag is compared first, and pos_ moves only on success, so a failed Take consumes
        // nothing.
        if (pos_ + 2 > limit || buf_[pos_] != tag) return false;
        int hdr = 0;
        const int len = PraseASN1(&hdr, buf_.data() + pos_);
        // A negative length is the reader's refusal. Header plus content must end at or before
        // limit, so a child can never run past its parent's end.
        if (len < 0 || pos_ + static_cast<size_t>(hdr) + static_cast<size_t>(len) > limit) return false;
        *from = pos_ + static_cast<size_t>(hdr);
        *to = *from + static_cast<size_t>(len);
        // Steps over the whole element, so the next call reads its sibling.
        pos_ = *to;
        return true;
    }
    // Steps into a constructed element: its content is read next.
    bool Enter(uint8_t tag, size_t limit, size_t* to) {
        size_t from = 0;
        if (!Take(tag, limit, &from, to)) return false;
        // Rewinds to the start of the content so the children are read next; *to is the parent's
        // end, which callers pass as the limit for those children.
        pos_ = from;
        return true;
    }
    bool Integer(size_t limit, Bytes* v) {
        size_t a = 0, b = 0;
        // An INTEGER with no content bytes is refused.
        if (!Take(0x02, limit, &a, &b) || a == b) return false;
        while (b - a > 1 && buf_[a] == 0) ++a;
        // Leading zero bytes are stripped, but one byte is always kept. Content 00 80 yields 80,
        // and content 00 yields 00, which is what the version checks compare with Bytes{0}.
        v->assign(buf_.begin() + static_cast<long>(a), buf_.begin() + static_cast<long>(b));
        return true;
    }
    const uint8_t* At(size_t i) const { return buf_.data() + i; }
    size_t Pos() const { return pos_; }
    size_t End() const { return end_; }

private:
    Bytes buf_;
    size_t end_;
    size_t pos_ = 0;
};

const uint8_t kRsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const uint8_t kSm2Oid[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
const uint8_t kEcOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
// n - 1 of the SM2 curve: d must stay below it.
const uint8_t kSm2NMinus1[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                                 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x22};

// True only when the content [a, b) has exactly n bytes equal to v.
bool Is(const DerWalk& w, size_t a, size_t b, const uint8_t* v, size_t n) {
    return b - a == n && std::memcmp(w.At(a), v, n) == 0;
}

// PKCS#8 PrivateKeyInfo header; on success the walk stands on the inner key.
// curve: the OID the parameters must name (null: NULL parameters or none).
bool EnterPkcs8(DerWalk& w, const uint8_t* oid, size_t oidLen, const uint8_t* curve, size_t curveLen,
                size_t* innerEnd) {
    size_t seqEnd = 0, a = 0, b = 0, algEnd = 0;
    Bytes version;
    // PrivateKeyInfo must open with version 0, read within the outer SEQUENCE.
    if (!w.Enter(0x30, w.End(), &seqEnd) || !w.Integer(seqEnd, &version) || version != Bytes{0}) return false;
    // The AlgorithmIdentifier's OID must be exactly oid.
    if (!w.Enter(0x30, seqEnd, &algEnd) || !w.Take(0x06, algEnd, &a, &b) || !Is(w, a, b, oid, oidLen)) return false;
    if (curve) {
        if (!w.Take(0x06, algEnd, &a, &b) || !Is(w, a, b, curve, curveLen)) return false;
    } else if (w.Pos() < algEnd && (!w.Take(0x05, algEnd, &a, &b) || a != b)) {
        return false;  // RSA: NULL parameters or none
    }
    // Any further field inside the AlgorithmIdentifier is refused.
    if (w.Pos() != algEnd) return false;
    // Enters the OCTET STRING; innerEnd is its content end, which the caller uses as the limit for
    // the inner key instead of the buffer end.
    return w.Enter(0x04, seqEnd, innerEnd);
}

Bytes Integer(const Bytes& v) {
    Bytes c;
    // A zero byte is prefixed when the top bit is set, keeping the value non-negative: 80 becomes
    // 00 80.
    if (v.empty() || (v[0] & 0x80)) c.push_back(0);
    c.insert(c.end(), v.begin(), v.end());
    // First call with a null output returns the encoded size, second call writes into a buffer of
    // that size.
    Bytes out(static_cast<size_t>(ComposeDERBigInteger(c.data(), static_cast<uint32_t>(c.size()), nullptr)));
    ComposeDERBigInteger(c.data(), static_cast<uint32_t>(c.size()), out.data());
    KWipe(c.data(), c.size());
    return out;
}

// The same size-then-write pattern, with the composer passed in.
Bytes Wrap(int (*compose)(const uint8_t*, uint32_t, uint8_t*), const Bytes& content) {
    Bytes out(static_cast<size_t>(compose(content.data(), static_cast<uint32_t>(content.size()), nullptr)));
    compose(content.data(), static_cast<uint32_t>(content.size()), out.data());
    return out;
}

// d against the CRT exponents: the token computes with those, but d is part
// of the key a client gave and may read back elsewhere.
bool PrivateExponentAgrees(const KRsaKey& k) {
    mp_int d, p, q, dp, dq, t;
    if (mp_init_multi(&d, &p, &q, &dp, &dq, &t, nullptr) != MP_OKAY) return false;
    auto load = [](mp_int* m, const Bytes& v) { return mp_from_ubin(m, v.data(), v.size()) == MP_OKAY; };
    // p and q are reduced to p - 1 and q - 1 in place. The key agrees only if d mod (p - 1) equals
    // dp and d mod (q - 1) equals dq; any failing library call also yields false.
    bool ok = load(&d, k.d) && load(&p, k.p) && load(&q, k.q) && load(&dp, k.dp) && load(&dq, k.dq) &&
              mp_sub_d(&p, 1, &p) == MP_OKAY && mp_mod(&d, &p, &t) == MP_OKAY && mp_cmp(&t, &dp) == MP_EQ &&
              mp_sub_d(&q, 1, &q) == MP_OKAY && mp_mod(&d, &q, &t) == MP_OKAY && mp_cmp(&t, &dq) == MP_EQ;
    // Reached on every path once initialisation succeeded, so all six numbers are released.
    mp_clear_multi(&d, &p, &q, &dp, &dq, &t, nullptr);
    return ok;
}

void Append(Bytes* to, Bytes&& part) {
    to->insert(to->end(), part.begin(), part.end());
    // The temporary part is wiped after its bytes are copied over.
    KWipe(part.data(), part.size());
}

// Both records into the set, then the objects of the set.
int ImportRecords(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, uint32_t ulBits, const Bytes& pri,
                  const Bytes& pub, KOBJ** ppPub, KOBJ** ppPri) {
    HCONTAINER h = nullptr;
    if (KOpenOrCreateContainer(hDevice, szName, "KWritePubPriObj", &h) != 0) return K_FAIL;
    // The private record is imported first, and the public one only if that succeeded.
    uint32_t rc = BSP_ImportKey(h, bKeySpec, 1, pri.data(), static_cast<uint32_t>(pri.size()), ulBits);
    if (rc == 0) rc = BSP_ImportKey(h, bKeySpec, 0, pub.data(), static_cast<uint32_t>(pub.size()), ulBits);
    // The container handle is released before the result is checked, on both paths.
    BSP_FreeContainer(h);
    if (rc != 0) {
        P11Log(1, "KWritePubPriObj BSP_ImportKey %#x\n", rc);
        return K_FAIL;
    }
    // Without both output pointers the import counts as done and no objects are fetched.
    if (!ppPub || !ppPri) return 0;
    return KGetKeySetObjs(hDevice, szName, bKeySpec, ppPub, ppPri);
}

bool StartOk(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, const uint8_t* pbDer, KOBJ** ppPub,
             KOBJ** ppPri) {
    // Outputs are cleared first, so every early failure leaves the caller with nulls.
    if (ppPub) *ppPub = nullptr;
    if (ppPri) *ppPri = nullptr;
    return hDevice && szName && *szName && pbDer && (bKeySpec == 1 || bKeySpec == 2);
}

}  // namespace

bool KParseRSAPrivateDER(const uint8_t* pbDer, uint32_t ulLen, KRsaKey* k) {
    if (!pbDer || !k || ulLen < 2) return false;
    DerWalk w(pbDer, ulLen);
    size_t end = w.End();
    // PrivateKeyInfo starts SEQUENCE { INTEGER 0, SEQUENCE ...; RSAPrivateKey SEQUENCE { INTEGER 0, INTEGER n ...
    {
        // A separate walk probes the shape, leaving w at the start when the input is not PKCS#8.
        DerWalk probe(pbDer, ulLen);
        size_t e = 0, a = 0, b = 0;
        Bytes v;
        // Input shaped like PrivateKeyInfo (SEQUENCE, INTEGER, SEQUENCE) must then pass as PKCS#8.
        // Any other shape falls through to PKCS#1 parsing from the first byte, with end still the
        // buffer end.
        if (probe.Enter(0x30, probe.End(), &e) && probe.Integer(e, &v) && probe.Take(0x30, e, &a, &b) &&
            !EnterPkcs8(w, kRsaOid, sizeof kRsaOid, nullptr, 0, &end))
            return false;
    }
    size_t seqEnd = 0;
    Bytes version;
    // RSAPrivateKey version must be 0.
    if (!w.Enter(0x30, end, &seqEnd) || !w.Integer(seqEnd, &version) || version != Bytes{0}) return false;
    Bytes* parts[] = {&k->n, &k->e, &k->d, &k->p, &k->q, &k->dp, &k->dq, &k->qinv};
    for (Bytes* v : parts)
        if (!w.Integer(seqEnd, v)) return false;
    // The eight integers must fill the SEQUENCE exactly. Bytes after its end are not looked at.
    return w.Pos() == seqEnd;
}

Bytes KComposeRSAPrivateDER(const KRsaKey& k) {
    Bytes content = Integer(Bytes{0});
    for (const Bytes* v : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) Append(&content, Integer(*v));
    Bytes out = Wrap(ComposeDERSquence, content);
    KWipe(content.data(), content.size());
    return out;
}

int KCheckRSAKey(const KRsaKey& k, Bytes* pBlob) {
    const size_t K = k.n.size(), H = K / 2;
    // Moduli of 64, 96, 128 or 256 bytes, that is 512, 768, 1024 or 2048 bits.
    if (K != 64 && K != 96 && K != 128 && K != 256) return K_BAD_KEY;
    // The token computes with 65537 only.
    if (k.e != Bytes{0x01, 0x00, 0x01}) return K_BAD_KEY;
    if (k.d.size() > K) return K_BAD_KEY;
    Bytes blob(k.n);
    for (const Bytes* v : {&k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
        if (v->size() > H) {
            KWipe(blob.data(), blob.size());
            return K_BAD_KEY;
        }
        // Each CRT part is left-padded to half the modulus. For K = 128, a 63-byte p gets one zero
        // byte, and the blob ends up 128 + 5 * 64 = 448 bytes.
        blob.insert(blob.end(), H - v->size(), 0);
        blob.insert(blob.end(), v->begin(), v->end());
    }
    RSAKeyPairExam(static_cast<unsigned>(K * 8), blob.data());
    // The result is read through GetLastRSAResult after RSAKeyPairExam; the d check then covers
    // the part the blob leaves out.
    const bool ok = GetLastRSAResult() == 0 && PrivateExponentAgrees(k);
    // After the swap, blob holds the caller's former contents, and the next line wipes those.
    if (ok && pBlob) pBlob->swap(blob);
    KWipe(blob.data(), blob.size());
    return ok ? 0 : K_BAD_KEY;
}

bool KSM2PublicOf(const uint8_t* pbD, uint8_t* pbXY) {
    static const uint8_t zero[32] = {};
    // d is compared as a 32-byte big-endian number: zero, and anything at or above n - 1, is
    // refused.
    if (std::memcmp(pbD, zero, 32) == 0 || std::memcmp(pbD, kSm2NMinus1, 32) >= 0) return false;
    return SM2_Mult(pbD, nullptr, pbXY) == SM2_OK;
}

bool KParseSM2PrivateDER(const uint8_t* pbDer, uint32_t ulLen, uint8_t* pbD, uint8_t* pbXY) {
    if (!pbDer || !pbD || !pbXY || ulLen < 2) return false;
    DerWalk w(pbDer, ulLen);
    size_t end = w.End();
    {
        DerWalk probe(pbDer, ulLen);
        size_t e = 0, a = 0, b = 0;
        Bytes v;
        // Only version 0 counts as PKCS#8 here. ECPrivateKey starts with INTEGER 1, so a bare
        // ECPrivateKey does not match the probe.
        if (probe.Enter(0x30, probe.End(), &e) && probe.Integer(e, &v) && v == Bytes{0} &&
            probe.Take(0x30, e, &a, &b) && !EnterPkcs8(w, kEcOid, sizeof kEcOid, kSm2Oid, sizeof kSm2Oid, &end))
            return false;
    }
    // ECPrivateKey SEQUENCE { INTEGER 1, OCTET STRING d, [0] curve OPTIONAL, [1] BIT STRING point OPTIONAL }
    size_t seqEnd = 0, a = 0, b = 0;
    Bytes version;
    if (!w.Enter(0x30, end, &seqEnd) || !w.Integer(seqEnd, &version) || version != Bytes{1}) return false;
    // d must have 1 to 32 content bytes.
    if (!w.Take(0x04, seqEnd, &a, &b) || b - a > 32 || a == b) return false;
    uint8_t d[32] = {};
    // Shorter d is right-aligned: 31 bytes get one leading zero.
    std::memcpy(d + 32 - (b - a), w.At(a), b - a);
    // pbXY is filled here, before the optional fields are checked, so it may hold a value even
    // when false is returned.
    bool ok = KSM2PublicOf(d, pbXY);
    // The optional [0] field must hold exactly one OID equal to kSm2Oid.
    if (ok && w.Pos() < seqEnd && w.At(w.Pos())[0] == 0xA0) {
        size_t inner = 0;
        ok = w.Enter(0xA0, seqEnd, &inner) && w.Take(0x06, inner, &a, &b) && Is(w, a, b, kSm2Oid, sizeof kSm2Oid) &&
             w.Pos() == inner;
    }
    if (ok && w.Pos() < seqEnd && w.At(w.Pos())[0] == 0xA1) {
        size_t inner = 0;
        // The optional [1] BIT STRING must be 66 bytes: unused-bit count 0, then 04, then 64 bytes
        // equal to the X || Y computed from d.
        ok = w.Enter(0xA1, seqEnd, &inner) && w.Take(0x03, inner, &a, &b) && b - a == 66 && w.At(a)[0] == 0 &&
             w.At(a)[1] == 0x04 && std::memcmp(w.At(a + 2), pbXY, 64) == 0;
    }
    ok = ok && w.Pos() == seqEnd;
    // pbD is written only when every check passed.
    if (ok) std::memcpy(pbD, d, 32);
    KWipe(d, sizeof d);
    return ok;
}

Bytes KComposeSM2PrivateDER(const uint8_t* pbD, const uint8_t* pbXY) {
    Bytes content = Integer(Bytes{1});
    Bytes d(pbD, pbD + 32);
    Bytes oct(static_cast<size_t>(ComposeDEROCTString(d.data(), 32, nullptr)));
    ComposeDEROCTString(d.data(), 32, oct.data());
    KWipe(d.data(), d.size());
    Append(&content, std::move(oct));
    Bytes oid(kSm2Oid, kSm2Oid + sizeof kSm2Oid);
    Bytes oidDer(2 + oid.size());
    // The OID's element is built into a buffer of two header bytes plus content, then wrapped as
    // [0].
    ComposeDER(oid.data(), static_cast<uint32_t>(oid.size()), 6, ASN_UNIVERSAL, ASN_PRIMITIVE, oidDer.data());
    Bytes curve(static_cast<size_t>(
        ComposeDER(oidDer.data(), static_cast<uint32_t>(oidDer.size()), 0, ASN_CONTEXT, ASN_CONSTRUCTED, nullptr)));
    ComposeDER(oidDer.data(), static_cast<uint32_t>(oidDer.size()), 0, ASN_CONTEXT, ASN_CONSTRUCTED, curve.data());
    Append(&content, std::move(curve));
    Bytes point{0x04};
    point.insert(point.end(), pbXY, pbXY + 64);
    // 04 || X || Y, 65 bytes, with zero unused bits, then wrapped as [1].
    Bytes bits(static_cast<size_t>(ComposeDERBITString(point.data(), 65, 0, nullptr)));
    ComposeDERBITString(point.data(), 65, 0, bits.data());
    Bytes pub(static_cast<size_t>(
        ComposeDER(bits.data(), static_cast<uint32_t>(bits.size()), 1, ASN_CONTEXT, ASN_CONSTRUCTED, nullptr)));
    ComposeDER(bits.data(), static_cast<uint32_t>(bits.size()), 1, ASN_CONTEXT, ASN_CONSTRUCTED, pub.data());
    Append(&content, std::move(pub));
    Bytes out = Wrap(ComposeDERSquence, content);
    KWipe(content.data(), content.size());
    return out;
}

int KWritePubPriObj(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, const unsigned char* pbDer,
                    uint32_t ulDerLen, KOBJ** ppPub, KOBJ** ppPri) {
    if (!StartOk(hDevice, szName, bKeySpec, pbDer, ppPub, ppPri)) return K_FAIL;
    KRsaKey k;
    // Checked without a blob: only the verdict is needed before building records.
    if (!KParseRSAPrivateDER(pbDer, ulDerLen, &k) || KCheckRSAKey(k, nullptr) != 0) {
        P11Log(1, "KWritePubPriObj key material refused\n");
        return K_BAD_KEY;
    }
    // Private record C1..C5 (p, q, dp, dq, qinv, each half the modulus);
    // public record 81 L n 82 03 01 00 01 (L 0 for 256 bytes).
    const size_t K = k.n.size(), H = K / 2;
    Bytes pri;
    const Bytes* parts[] = {&k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    for (int i = 0; i < 5; ++i) {
        const Bytes& v = *parts[i];
        // Tags C1..C5, each followed by length H and the part left-padded to H bytes.
        pri.push_back(static_cast<uint8_t>(0xC1 + i));
        pri.push_back(static_cast<uint8_t>(H));
        pri.insert(pri.end(), H - v.size(), 0);
        pri.insert(pri.end(), v.begin(), v.end());
    }
    // The length byte keeps the low eight bits of K, so 256 gives 0 and 128 gives 0x80.
    Bytes pub{0x81, static_cast<uint8_t>(K & 0xFF)};
    pub.insert(pub.end(), k.n.begin(), k.n.end());
    pub.insert(pub.end(), {0x82, 0x03, 0x01, 0x00, 0x01});
    // The bit size passed on is K * 8, for example 1024 for a 128-byte modulus.
    const int rc = ImportRecords(hDevice, szName, bKeySpec, static_cast<uint32_t>(K * 8), pri, pub, ppPub, ppPri);
    KWipe(pri.data(), pri.size());
    return rc;
}

int KWriteSM2PubPriObj(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, const unsigned char* pbDer,
                       uint32_t ulDerLen, KOBJ** ppPub, KOBJ** ppPri) {
    if (!StartOk(hDevice, szName, bKeySpec, pbDer, ppPub, ppPri)) return K_FAIL;
    uint8_t d[32], xy[64];
    if (!KParseSM2PrivateDER(pbDer, ulDerLen, d, xy)) {
        P11Log(1, "KWriteSM2PubPriObj key material refused\n");
        return K_BAD_KEY;
    }
    // Private record 64 20 d; public record 78 20 X 79 20 Y.
    Bytes pri{0x64, 0x20};
    pri.insert(pri.end(), d, d + 32);
    // The local copy of d is wiped once it is in the record; the record is wiped after the import.
    KWipe(d, sizeof d);
    Bytes pub{0x78, 0x20};
    pub.insert(pub.end(), xy, xy + 32);
    pub.insert(pub.end(), {0x79, 0x20});
    pub.insert(pub.end(), xy + 32, xy + 64);
    // SM2 keys pass BSP_KEYLEN_SM2 as the size instead of a count derived from the key.
    const int rc = ImportRecords(hDevice, szName, bKeySpec, BSP_KEYLEN_SM2, pri, pub, ppPub, ppPri);
    KWipe(pri.data(), pri.size());
    return rc;
}
