// RSA key pairs, signing, verification and external-key operations; the
// key-pair generation here serves SM2 as well.
#include <cstring>
#include <vector>

#include "AsymUtil.h"
#include "SKFFrame.h"
#include "engines/KHash.h"
#include "uRSA.h"

using namespace kasym;

namespace {

// AlgID written to RSA key blobs and required of an imported private-key blob.
constexpr uint32_t kBlobAlgRsa = 0x00010000;

// One DER element's content; false when it does not fit.
bool DerTake(const unsigned char*& p, const unsigned char* end, unsigned char tag, const unsigned char*& body,
             size_t& len) {
    // Reads the tag, then either a short length byte or, with bit 7 set, up to three big-endian
    // length bytes; 02 82 01 00 gives 256 bytes of content. On success p moves past the element,
    // and on failure p may already have moved.
    if (end - p < 2 || p[0] != tag) return false;
    size_t n = p[1];
    p += 2;
    if (n & 0x80) {
        size_t bytes = n & 0x7F;
        if (bytes == 0 || bytes > 3 || static_cast<size_t>(end - p) < bytes) return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i) n = n << 8 | *p++;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    body = p;
    len = n;
    p += n;
    return true;
}

bool DerInt(const unsigned char*& p, const unsigned char* end, std::vector<unsigned char>& v) {
    const unsigned char* body = nullptr;
    size_t len = 0;
    // An INTEGER must have content. Leading zero bytes are dropped but one byte is always kept, so
    // 00 80 becomes 80 and 00 stays 00.
    if (!DerTake(p, end, 0x02, body, len) || len == 0) return false;
    while (len > 1 && *body == 0) ++body, --len;
    v.assign(body, body + len);
    return true;
}

struct RsaParts {
    std::vector<unsigned char> n, e, p, q, dp, dq, qinv;
    ~RsaParts() {
        // Every part is zeroed when the holder leaves scope, on every return path of its caller.
        for (auto* v : {&n, &e, &p, &q, &dp, &dq, &qinv}) Wipe(v->data(), v->size());
    }
};

// The decrypted private key: a PKCS#1 RSAPrivateKey (DER; bytes behind it,
// such as block padding, are ignored) or a private-key blob.
bool ParsePrivate(const std::vector<unsigned char>& plain, RsaParts& k) {
    // A leading 0x30 selects the DER form. Anything else is read as a blob, which needs at least
    // the blob's size.
    if (!plain.empty() && plain[0] == 0x30) {
        const unsigned char* p = plain.data();
        const unsigned char* end = p + plain.size();
        const unsigned char* seq = nullptr;
        size_t seqLen = 0;
        if (!DerTake(p, end, 0x30, seq, seqLen)) return false;
        const unsigned char* q = seq;
        const unsigned char* qend = seq + seqLen;
        std::vector<unsigned char> version, d;
        // Fields are read in RSAPrivateKey order: version, n, e, d, p, q, dp, dq, qinv. The
        // version's value is not checked, and d is read only to reach the primes and then wiped.
        bool ok = DerInt(q, qend, version) && DerInt(q, qend, k.n) && DerInt(q, qend, k.e) && DerInt(q, qend, d) &&
                  DerInt(q, qend, k.p) && DerInt(q, qend, k.q) && DerInt(q, qend, k.dp) && DerInt(q, qend, k.dq) &&
                  DerInt(q, qend, k.qinv);
        Wipe(d.data(), d.size());
        return ok;
    }
    if (plain.size() < sizeof(RSAPRIVATEKEYBLOB)) return false;
    RSAPRIVATEKEYBLOB b;
    std::memcpy(&b, plain.data(), sizeof b);
    bool ok = false;
    // The bit length must be a multiple of 16 so that each CRT part is a whole number of bytes.
    // For example, 1024 bits give K = 128 and H = 64, taken from the right of the 256- and
    // 128-byte fields.
    if (b.AlgID == kBlobAlgRsa && b.BitLen >= 512 && b.BitLen <= 2048 && b.BitLen % 16 == 0) {
        const size_t K = b.BitLen / 8, H = K / 2;
        k.n.assign(b.Modulus + 256 - K, b.Modulus + 256);
        k.e.assign(b.PublicExponent, b.PublicExponent + 4);
        while (k.e.size() > 1 && k.e[0] == 0) k.e.erase(k.e.begin());
        k.p.assign(b.Prime1 + 128 - H, b.Prime1 + 128);
        k.q.assign(b.Prime2 + 128 - H, b.Prime2 + 128);
        k.dp.assign(b.Prime1Exponent + 128 - H, b.Prime1Exponent + 128);
        k.dq.assign(b.Prime2Exponent + 128 - H, b.Prime2Exponent + 128);
        k.qinv.assign(b.Coefficient + 128 - H, b.Coefficient + 128);
        ok = true;
    }
    Wipe(&b, sizeof b);
    return ok;
}

// The token's records: private C1..C5 (p, q, dp, dq, qinv, each bits/16
// bytes), public 81 L n 82 03 01 00 01.
bool BuildRecords(const RsaParts& k, uint32_t* pBits, std::vector<unsigned char>& pri,
                  std::vector<unsigned char>& pub) {
    const size_t K = k.n.size();
    // Only moduli of 64, 96, 128 or 256 bytes (512 to 2048 bits) are accepted. A part longer than
    // H is refused.
    if (K != 64 && K != 96 && K != 128 && K != 256) return false;
    const size_t H = K / 2;
    pri.clear();
    const std::vector<unsigned char>* parts[] = {&k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    for (int i = 0; i < 5; ++i) {
        if (parts[i]->size() > H) return false;
        pri.push_back(static_cast<unsigned char>(0xC1 + i));
        // Each record is tag C1+i, then length H, then the part left-padded with zeros to H bytes.
        pri.push_back(static_cast<unsigned char>(H));
        pri.insert(pri.end(), H - parts[i]->size(), 0);
        pri.insert(pri.end(), parts[i]->begin(), parts[i]->end());
    }
    // The length byte keeps only the low 8 bits, so a 2048-bit modulus is written with length 0.
    // KAsym_GenKeyPair reads 0 back as 256.
    pub = {0x81, static_cast<unsigned char>(K & 0xFF)};
    pub.insert(pub.end(), k.n.begin(), k.n.end());
    // The exponent record is fixed, which is why the caller checks the key's exponent before
    // building.
    pub.insert(pub.end(), {0x82, 0x03, 0x01, 0x00, 0x01});
    *pBits = static_cast<uint32_t>(8 * K);
    return true;
}

bool IsE65537(const std::vector<unsigned char>& e) {
    return e.size() == 3 && e[0] == 0x01 && e[1] == 0x00 && e[2] == 0x01;
}

}  // namespace

ULONG KAsym_GenKeyPair(tagContCtx* c, ULONG ulBits, ULONG ulUsage, void* pBlob) {
    SkfLog(4, "KAsym_GenKeyPair start...\n");
    // Only the container handle is needed, and generation runs here without a transaction.
    if (ULONG rv = ContChain(c, nullptr, false)) return rv;
    uint32_t rv = BSP_GenerateKeyPair(c->hCon, ulBits, static_cast<unsigned char>(ulUsage));
    if (rv) {
        SkfLog(1, "BSP_GenerateKeyPair err[%#x]\n", rv);
        return rv;
    }
    unsigned char rec[1024];
    uint32_t len = sizeof rec;
    // The public half comes back as a token record: 0x81, a length byte and the modulus for RSA,
    // or two length-prefixed coordinates for SM2.
    rv = BSP_ExportKey(c->hCon, static_cast<unsigned char>(ulUsage), 0, rec, &len);
    if (rv) {
        SkfLog(1, "BSP_ExportKey err[%#x]\n", rv);
        return rv;
    }
    SkfLogHex(4, "pubkey:", rec, len);
    if (ulBits != BSP_KEYLEN_SM2) {
        // A length byte of 0 stands for 256 (a 2048-bit key). The exponent bytes are written as 00
        // 01 00 01 rather than read from the record.
        const uint32_t L = rec[1] ? rec[1] : 256;
        if (len < 2 + L) return SAR_FAIL;
        auto* b = static_cast<RSAPUBLICKEYBLOB*>(pBlob);
        std::memset(b, 0, sizeof *b);
        b->AlgID = kBlobAlgRsa;
        b->BitLen = 8 * L;
        std::memcpy(b->Modulus + MAX_RSA_MODULUS_LEN - L, rec + 2, L);
        b->PublicExponent[1] = 0x01;
        b->PublicExponent[3] = 0x01;
    } else {
        const uint32_t L = rec[1];
        // X's length sits at rec[1] and Y's at rec[3 + L]. Both must agree and fit the 64-byte
        // fields, and the coordinates are stored right-aligned.
        if (L == 0 || L > 64 || len < 4 + 2 * L || rec[3 + L] != L) return SAR_FAIL;
        auto* b = static_cast<ECCPUBLICKEYBLOB*>(pBlob);
        std::memset(b, 0, sizeof *b);
        b->BitLen = 8 * L;
        std::memcpy(b->XCoordinate + 64 - L, rec + 2, L);
        std::memcpy(b->YCoordinate + 64 - L, rec + 4 + L, L);
    }
    SkfLog(4, "KAsym_GenKeyPair end...\n");
    return 0;
}

ULONG KAsym_GenExtRSAKey(tagDevCtx* d, ULONG ulBits, RSAPRIVATEKEYBLOB* b) {
    if (!d || !d->hDev) {
        SkfLog(1, "[%s]Null Pointer: \n", "pDevCtx->hDev");
        return SAR_INVALIDPARAMERR;
    }
    // The library writes n, then p, q, dp, dq and qinv, which is K + 5H = 7 * bits / 16 bytes;
    // 1024 bits give 448.
    std::vector<unsigned char> rec(7 * ulBits / 16);
    WipeOnExit w{rec};
    // A result of 0 means failure here.
    if (RSAGenerateKeyPair(ulBits, rec.data()) == 0) {
        SkfLog(1, "RSAGenerateKeyPair err\n");
        return SAR_GENRSAKEYERR;
    }
    const uint32_t K = ulBits / 8, H = K / 2;
    std::memset(b, 0, sizeof *b);
    b->AlgID = kBlobAlgRsa;
    b->BitLen = ulBits;
    std::memcpy(b->Modulus + 256 - K, rec.data(), K);
    b->PublicExponent[1] = 0x01;
    b->PublicExponent[3] = 0x01;
    BYTE* fields[] = {b->Prime1, b->Prime2, b->Prime1Exponent, b->Prime2Exponent, b->Coefficient};
    for (int i = 0; i < 5; ++i) std::memcpy(fields[i] + 128 - H, rec.data() + K + i * H, H);
    SkfLog(4, "gen rsa pri key:\n");
    SkfLog(4, "bitlen:[%d]\n", static_cast<int>(ulBits));
    SkfLogHex(4, "Modulus:", rec.data(), K);
    return 0;
}

ULONG KAsym_ImportRSAKeyPair(tagContCtx* c, ULONG ulSymAlgId, BYTE* pbWrapped, ULONG ulWrappedLen,
                             BYTE* pbEncrypted, ULONG ulEncryptedLen) {
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    uint32_t rv = 0;
    // The wrapped session key is opened with the signature key, so that key must exist and the
    // wrapped data must be exactly its length.
    const uint32_t bits = KeyBits(c->hCon, KASYM_SIGN, &rv);
    if (rv) {
        SkfLog(1, "BSP_GetKeyLen err[%#x]\n", rv);
        return rv;
    }
    if (bits == 0) {
        SkfLog(1, "not exist sign key\n");
        return 2;
    }
    const uint32_t K = bits / 8;
    if (ulWrappedLen != K) return SAR_INVALIDPARAMERR;
    // 256 bytes cover the largest accepted modulus.
    std::vector<unsigned char> block(256);
    WipeOnExit wb{block};
    {
        CBSPTransaction tx(hDev);
        if (!tx.ok()) return 0x80000010;
        uint32_t outLen = static_cast<uint32_t>(block.size());
        // The private operation runs inside its own transaction block, which closes before the
        // host-side steps that follow.
        rv = RsaPrivate(c->hCon, KASYM_SIGN, pbWrapped, ulWrappedLen, block.data(), &outLen);
        if (rv) {
            SkfLog(1, "FSP_RSAPriKeyOperate err[%#x]\n", rv);
            return rv;
        }
        if (outLen != K) return SAR_FAIL;
    }
    std::vector<unsigned char> key;
    WipeOnExit wk{key};
    // A block without type-2 padding returns the raw 1.
    if (!Pkcs1Type2Strip(block.data(), K, key)) {
        SkfLog(1, "CF_PKCS_Enc_Padding_Del err");
        return 1;
    }
    SkfLog(4, "SessionKey: (%u bytes)\n", static_cast<unsigned>(key.size()));
    std::vector<unsigned char> plain;
    WipeOnExit wp{plain};
    // ContChain has already checked hAppCtx and its device context, so the device handle is passed
    // to the cipher's Init.
    rv = SymmDecrypt(c->hAppCtx->hDevCtx, ulSymAlgId, key.data(), static_cast<uint32_t>(key.size()), pbEncrypted,
                     ulEncryptedLen, plain);
    if (rv) return rv;

    RsaParts parts;
    std::vector<unsigned char> pri, pub;
    WipeOnExit wr{pri};
    uint32_t keyBits = 0;
    // Either form of the private key yields the same parts, which are wiped when parts leaves
    // scope. pub carries no secret and gets no wipe.
    if (!ParsePrivate(plain, parts)) {
        SkfLog(1, "prikey data is not an RSA private key\n");
        return SAR_INVALIDPARAMERR;
    }
    // The token computes with 65537 only: another exponent would give a key
    // that signs and decrypts wrongly.
    if (!IsE65537(parts.e) || !BuildRecords(parts, &keyBits, pri, pub)) {
        SkfLog(1, "prikey data err\n");
        return SAR_INVALIDPARAMERR;
    }
    // The pair goes into the exchange slot with the private record first. A failure on the public
    // record returns with the private record already imported.
    rv = BSP_ImportKey(c->hCon, KASYM_EXCHANGE, 1, pri.data(), static_cast<uint32_t>(pri.size()), keyBits);
    if (rv) {
        SkfLog(1, "BSP_ImportKey prikey err[%#x]\n", rv);
        return rv;
    }
    rv = BSP_ImportKey(c->hCon, KASYM_EXCHANGE, 0, pub.data(), static_cast<uint32_t>(pub.size()), keyBits);
    if (rv) {
        SkfLog(1, "BSP_ImportKey prikey err[%#x]\n", rv);
        return rv;
    }
    SkfLog(4, "KAsym_ImportRSAKeyPair end...\n");
    return 0;
}

namespace {

// Signing key of an RSA container: signature set first, else the exchange set.
ULONG RsaSignUsage(tagContCtx* c, uint8_t* pUsage, uint32_t* pBits) {
    unsigned char type = 0;
    // A failed type read is returned as is. A non-RSA container gets the raw 1, and a container
    // with neither key gets the raw 2.
    uint32_t rv = BSP_GetContainerType(c->hCon, &type);
    if (rv) {
        SkfLog(1, "BSP_GetContainerType err[%#x]\n", rv);
        return rv;
    }
    if (type != KASYM_CONT_RSA) {
        SkfLog(1, "the cont is not rsa type bContType=[%d]\n", type);
        return 1;
    }
    uint32_t bits = KeyBits(c->hCon, KASYM_SIGN);
    *pUsage = KASYM_SIGN;
    if (bits == 0) {
        SkfLog(1, "not exist sign key\n");
        bits = KeyBits(c->hCon, KASYM_EXCHANGE);
        *pUsage = KASYM_EXCHANGE;
        if (bits == 0) {
            SkfLog(1, "not exist exchange key\n");
            return 2;
        }
    }
    *pBits = bits;
    return 0;
}

// A signature the token prepared from its own digest, collected after the
// owner's key press where the token asks for one.
uint32_t CollectPrepared(HDEVICE hDev, BSP_HCONTAINER hCon, uint8_t usage, unsigned char* out, uint32_t* outLen) {
    // The token's wait time is set to KASYM_PRESS_SECONDS before waiting, inside the caller's
    // transaction.
    uint32_t rv = FSP_SetWaitTimeForKeyPress(hDev, KASYM_PRESS_SECONDS);
    if (rv) return rv;
    unsigned int len = 256;
    rv = FSP_WaitForKeyPress(hCon, usage, out, &len);
    if (rv == 0) {
        *outLen = len;
        return 0;
    }
    // A status that asks for a press goes to CollectAfterPress with the same 256-byte capacity.
    if (WaitsForPress(rv)) return CollectAfterPress(hCon, usage, rv, out, 256, outLen);
    return rv;
}

}  // namespace

ULONG KAsym_RSASignData(tagContCtx* c, BYTE* pbData, ULONG ulDataLen, BYTE* pbSig, ULONG* pulSigLen) {
    SkfLog(4, "KAsym_RSASignData start...\n");
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    uint8_t usage = 0;
    uint32_t bits = 0;
    if (ULONG rv = RsaSignUsage(c, &usage, &bits)) return rv;
    const uint32_t K = bits / 8;
    SkfLog(4, "KeyLen=[%d]\n", static_cast<int>(K));
    // ulDataLen must stay below K - 11, so a 1024-bit key takes at most 116 bytes. Longer data
    // returns the raw 2.
    if (ulDataLen >= K - 11) {
        SkfLog(1, "data len err ulKeyLen=[%d], ulDataLen=[%d]\n", static_cast<int>(K), static_cast<int>(ulDataLen));
        return 2;
    }
    // A null pbSig is a length query that returns K without touching the token.
    if (!pbSig) {
        *pulSigLen = K;
        SkfLog(4, "KAsym_RSASignData end len...\n");
        return 0;
    }
    if (*pulSigLen < K) {
        SkfLog(1, "buffer too small, need [%d] act[%d]\n", static_cast<int>(K), static_cast<int>(*pulSigLen));
        return SAR_INDATALENERR;
    }
    // The signer is announced before the transaction opens.
    if (ULONG rv = AnnounceSigner(c)) return rv;
    unsigned char out[256];
    uint32_t outLen = sizeof out;
    uint32_t s = 0;
    {
        CBSPTransaction tx(hDev);
        if (!tx.ok()) return 0x80000010;
        // With data, the block is padded on the host and put through the raw private operation.
        // Without data, the token's prepared signature is collected instead.
        if (pbData && ulDataLen > 0) {
            unsigned char block[256];
            Pkcs1Type1(pbData, ulDataLen, K, block);
            s = RsaPrivate(c->hCon, usage, block, K, out, &outLen);
        } else {
            s = CollectPrepared(hDev, c->hCon, usage, out, &outLen);
        }
    }
    if (s) {
        SkfLog(1, "FSP_RSAPriKeyOperate err[%#x]\n", s);
        return s;
    }
    // The signature must be exactly the key's length before it is copied out.
    if (outLen != K) return SAR_FAIL;
    std::memcpy(pbSig, out, K);
    *pulSigLen = K;
    SkfLog(4, "KAsym_RSASignData end...\n");
    return 0;
}

ULONG KAsym_RSASignHash(tagContCtx* c, BOOL bSign, tagHashCtx* pHash, BYTE* pbSig, ULONG* pulSigLen) {
    SkfLog(4, "%s:%d: [KAsym_RSASignHash:in]\n", __FILE__, __LINE__);
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    unsigned char type = 0;
    uint32_t rv = BSP_GetContainerType(c->hCon, &type);
    if (rv || type != KASYM_CONT_RSA) {
        SkfLog(1, "the cont is not rsa type bContType=[%d]\n", type);
        return SAR_KEYINFOTYPEERR;
    }
    uint8_t usage = 0;
    // Signing prefers the signature key and falls back to the exchange key. With bSign other than
    // 1 the preference is reversed.
    if (bSign == 1)
        usage = KeyBits(c->hCon, KASYM_SIGN) ? KASYM_SIGN : KASYM_EXCHANGE;
    else
        usage = KeyBits(c->hCon, KASYM_EXCHANGE) ? KASYM_EXCHANGE : KASYM_SIGN;
    const uint32_t bits = KeyBits(c->hCon, usage, &rv);
    if (rv || bits == 0) {
        SkfLog(1, rv ? "BSP_GetKeyLen second err[%#x]\n" : "BSP_GetKeyLen ulKeyLen = 0\n", rv);
        return SAR_KEYNOTFOUNTERR;
    }
    const uint32_t K = bits / 8;
    if (!pbSig) {
        *pulSigLen = K;
        return 0;
    }
    // Unlike KAsym_RSASignData, a short buffer here also reports the needed length.
    if (*pulSigLen < K) {
        *pulSigLen = K;
        return SAR_INDATALENERR;
    }
    // The cached PIN is presented again before signing when the token shows none verified.
    if ((rv = ReverifyCachedPin(hDev)) != 0) return rv;
    // A digest of the host is signed here; one of the token's engine was
    // kept by the token, which prepares the signature itself.
    std::vector<unsigned char> info;
    if (pHash && !KHash_IsOnToken(pHash)) {
        unsigned char dg[64];
        unsigned int dl = sizeof dg;
        if ((rv = KHash_GetDigest(pHash, dg, &dl)) != 0) return rv;
        // Only SHA-1 and SHA-256 digests of matching length are wrapped, and the wrapped digest
        // must stay below K - 11 bytes.
        if (!DigestInfo(pHash->ulAlgID, dg, dl, info) || info.size() >= K - 11) return SAR_HASHOBJERR;
    }
    unsigned char out[256];
    uint32_t outLen = sizeof out;
    {
        CBSPTransaction tx(hDev);
        if (!tx.ok()) return 0x80000010;
        // A null pHash, or a digest kept on the token, leaves info empty and takes the
        // prepared-signature path.
        if (!info.empty()) {
            unsigned char block[256];
            Pkcs1Type1(info.data(), static_cast<uint32_t>(info.size()), K, block);
            rv = RsaPrivate(c->hCon, usage, block, K, out, &outLen);
        } else {
            rv = CollectPrepared(hDev, c->hCon, usage, out, &outLen);
        }
    }
    if (rv) {
        SkfLog(1, "FSP_RSAPriKeyOperate err[%#x]\n", rv);
        return rv;
    }
    if (outLen != K) return SAR_FAIL;
    std::memcpy(pbSig, out, K);
    *pulSigLen = K;
    SkfLog(4, "%s:%d: [KAsym_RSASignHash:out]", __FILE__, __LINE__);
    return 0;
}

// The device context is unused, and verification runs on the host.
ULONG KAsym_RSAVerify(tagDevCtx*, RSAPUBLICKEYBLOB* pub, BYTE* pbData, ULONG ulDataLen, BYTE* pbSig, ULONG ulSigLen) {
    if (ULONG rv = CheckRsaPublic(pub)) return rv;
    const uint32_t K = pub->BitLen / 8;
    if (ulSigLen != K) {
        SkfLog(1, "PublicDecrypt err\n");
        return 1;
    }
    unsigned char out[256];
    // n is compared below with ulDataLen, so the result is expected without its padding.
    int n = PublicDecrypt(pub->BitLen, RsaModulus(pub), pbSig, ulSigLen, out, RSA_MODE_PKCS1);
    // A signature of another key opens to no type-1 block: a wrong signature.
    if (n <= 0) {
        SkfLog(1, "PublicDecrypt err\n");
        return 2;
    }
    SkfLogHex(4, "公钥解密后结果：", out, static_cast<size_t>(n));
    // Recovered data must match pbData in length and in every byte, and a mismatch returns the raw
    // 2.
    if (static_cast<ULONG>(n) != ulDataLen || std::memcmp(out, pbData, ulDataLen) != 0) {
        SkfLog(1, "data not same, verify err\n");
        return 2;
    }
    return 0;
}

ULONG KAsym_RSAExportSessionKey(tagContCtx* c, ULONG ulAlgId, RSAPUBLICKEYBLOB* pub, BYTE* pbOut, ULONG* pulOutLen,
                                tagKeyCtx* k) {
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    const uint32_t keyLen = SessionKeyLen(ulAlgId);
    if (!keyLen) {
        SkfLog(1, "not support alg[%#x]\n", static_cast<unsigned>(ulAlgId));
        return 1;
    }
    if (ULONG rv = CheckRsaPublic(pub)) return rv;
    const uint32_t K = pub->BitLen / 8;
    // There is no length-query form here: a short buffer returns K together with
    // SAR_BUFFER_TOO_SMALL.
    if (*pulOutLen < K) {
        *pulOutLen = K;
        return SAR_BUFFER_TOO_SMALL;
    }
    unsigned char key[32];
    uint32_t len = keyLen;
    // A short random read with rv 0 still fails, as SAR_GENRANDERR.
    uint32_t rv = BSP_GenerateRandom(hDev, key, &len);
    if (rv || len != keyLen) {
        SkfLog(1, "BSP_GenerateRandom err[%#x]\n", rv);
        Wipe(key, sizeof key);
        return rv ? rv : SAR_GENRANDERR;
    }
    SkfLog(4, "session key: (%u bytes)\n", static_cast<unsigned>(keyLen));
    // The key context receives a retained device context and the plain key before encryption, so
    // it is already filled if the encryption below fails.
    k->hDevCtx = skf_retain(c->hAppCtx->hDevCtx);
    k->ulAlgID = ulAlgId;
    std::memcpy(k->bKey, key, keyLen);
    k->ulKeyLen = keyLen;
    unsigned char out[256];
    int n = PublicEncrypt(pub->BitLen, RsaModulus(pub), key, keyLen, out, RSA_MODE_PKCS1);
    Wipe(key, sizeof key);
    // The ciphertext must be exactly K bytes.
    if (n <= 0 || static_cast<uint32_t>(n) != K) {
        SkfLog(1, "PublicEncrypt err[%#x]\n", static_cast<unsigned>(GetLastRSAResult()));
        return 1;
    }
    std::memcpy(pbOut, out, K);
    *pulOutLen = K;
    return 0;
}

ULONG KAsym_ExtRSAPubKeyOperation(tagDevCtx*, RSAPUBLICKEYBLOB* pub, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                  ULONG* pulOutLen) {
    if (ULONG rv = CheckRsaPublic(pub)) return rv;
    const uint32_t K = pub->BitLen / 8;
    if (!pbOut) {
        *pulOutLen = K;
        return 0;
    }
    if (*pulOutLen < K) {
        *pulOutLen = K;
        return SAR_BUFFER_TOO_SMALL;
    }
    *pulOutLen = K;
    unsigned char out[256];
    // Input beginning 00 02 goes to PublicEncrypt and anything else to PublicDecrypt. Both run in
    // raw mode, so any padding is the caller's.
    int n = (ulInLen >= 2 && pbIn[0] == 0x00 && pbIn[1] == 0x02)
                ? PublicEncrypt(pub->BitLen, RsaModulus(pub), pbIn, ulInLen, out, RSA_MODE_RAW)
                : PublicDecrypt(pub->BitLen, RsaModulus(pub), pbIn, ulInLen, out, RSA_MODE_RAW);
    // *pulOutLen was already set to K above, so a failure leaves K in it.
    if (n <= 0) {
        SkfLog(1, "PublicCalc err[%#x]\n", static_cast<unsigned>(GetLastRSAResult()));
        return SAR_FAIL;
    }
    std::memcpy(pbOut, out, static_cast<size_t>(n));
    *pulOutLen = static_cast<ULONG>(n);
    SkfLogHex(4, "enc data:", out, static_cast<size_t>(n));
    return 0;
}

ULONG KAsym_ExtRSAPriKeyOperation(tagDevCtx*, RSAPRIVATEKEYBLOB* pri, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                  ULONG* pulOutLen) {
    // The same bit-length rule as the blob import: 512 to 2048 in multiples of 16.
    if (pri->BitLen < 512 || pri->BitLen > 2048 || pri->BitLen % 16) return SAR_INVALIDPARAMERR;
    const uint32_t K = pri->BitLen / 8, H = K / 2;
    if (!pbOut) {
        *pulOutLen = K;
        return 0;
    }
    if (*pulOutLen < K) {
        *pulOutLen = K;
        return SAR_BUFFER_TOO_SMALL;
    }
    *pulOutLen = K;
    // The record follows the layout KAsym_GenExtRSAKey reads: n in K bytes, then p, q, dp, dq and
    // qinv in H bytes each, taken from the right of their fields.
    std::vector<unsigned char> rec(K + 5 * H);
    WipeOnExit w{rec};
    std::memcpy(rec.data(), pri->Modulus + 256 - K, K);
    const BYTE* fields[] = {pri->Prime1, pri->Prime2, pri->Prime1Exponent, pri->Prime2Exponent, pri->Coefficient};
    for (int i = 0; i < 5; ++i) std::memcpy(rec.data() + K + i * H, fields[i] + 128 - H, H);
    unsigned char out[256];
    int n = PrivateEncrypt(pri->BitLen, rec.data(), pbIn, ulInLen, out, RSA_MODE_RAW);
    if (n <= 0) return 1;
    std::memcpy(pbOut, out, static_cast<size_t>(n));
    *pulOutLen = static_cast<ULONG>(n);
    // The stack copy of the result is zeroed after it is copied out, and rec is wiped by w.
    Wipe(out, sizeof out);
    return 0;
}
