/*
 * Provides software hashing, secret-key ciphers and password-based key derivation. CDigest::Create
 * picks a CDigestOf adapter for the hash id; each adapter binds one C hash library's init, update
 * and final functions behind Update, Final and Clone. DigestOf, PBKDF1 and PKCS12_key_gen are
 * built on it. CSecretCipher::Create sets up DES, 3DES, RC2 or RC4 from libtomcrypt with its state
 * in a private State. Its Update processes whole blocks and keeps the rest pending, and Final,
 * called once at the end, adds or checks the padding.
 */
#include "swcrypto.h"

#include <tomcrypt.h>

#include <cstring>

#include "algtables.h"
#include "md5.h"
#include "sha.h"
#include "sha2.h"
#include "sm3.h"

namespace p11 {

namespace {

// Init, update and final are bound at compile time. kDigestFirst picks the argument order of the
// final call: true calls Fin(out, ctx), as the MD5 and SHA-2 wrappers expect, and false calls
// Fin(ctx, out).
template <class Ctx, void (*Init)(Ctx*), class UpdateFn, UpdateFn Upd, class FinalFn, FinalFn Fin, bool kDigestFirst>
class CDigestOf : public CDigest {
public:
    CDigestOf(unsigned id, size_t len) : CDigest(id, len) { Init(&m_ctx); }
    void Update(const uint8_t* data, size_t len) override {
        // The 32-bit length interfaces take the data in pieces.
        while (len) {
            // Each piece is at most 0x40000000 bytes, so its length fits the unsigned parameter.
            // For example, 3·2^30 + 5 bytes takes four calls.
            const size_t n = len > 0x40000000 ? 0x40000000 : len;
            Upd(&m_ctx, data, static_cast<unsigned>(n));
            data += n;
            len -= n;
        }
    }
    void Final(uint8_t* out) override { CallFinal(out); }
    // The copy constructor duplicates m_ctx, so the clone can be finalised while the original goes
    // on.
    std::unique_ptr<CDigest> Clone() const override { return std::unique_ptr<CDigest>(new CDigestOf(*this)); }

private:
    void CallFinal(uint8_t* out) {
        if constexpr (kDigestFirst)
            Fin(out, &m_ctx);
        else
            Fin(&m_ctx, out);
    }
    Ctx m_ctx;
};

// These wrappers give each library call the exact U, F1 or F2 signature the template parameters
// need.
void Sm3Update(SM3Context* c, const unsigned char* d, unsigned n) { SM3_Update(c, d, n); }
void Sm3Final(SM3Context* c, unsigned char* o) { SM3_Final(c, o); }
void ShaUpdate(A_SHA_CTX* c, const unsigned char* d, unsigned n) { A_SHAUpdate(c, d, n); }
void ShaFinal(A_SHA_CTX* c, unsigned char* o) { A_SHAFinal(c, o); }
void Md5Update(MD5Context* c, const unsigned char* d, unsigned n) { MD5Update(c, d, n); }
void Md5Final(unsigned char* o, MD5Context* c) { MD5Final(o, c); }
void S256Update(SHA256Context* c, const unsigned char* d, unsigned n) { SHA256_Update(c, d, n); }
void S256Final(unsigned char* o, SHA256Context* c) { SHA256_Final(o, c); }
void S384Update(SHA384Context* c, const unsigned char* d, unsigned n) { SHA384_Update(c, d, n); }
void S384Final(unsigned char* o, SHA384Context* c) { SHA384_Final(o, c); }
void S512Update(SHA512Context* c, const unsigned char* d, unsigned n) { SHA512_Update(c, d, n); }
void S512Final(unsigned char* o, SHA512Context* c) { SHA512_Final(o, c); }
void Md2Init(hash_state* c) { md2_init(c); }
void Md2Update(hash_state* c, const unsigned char* d, unsigned n) { md2_process(c, d, n); }
void Md2Final(hash_state* c, unsigned char* o) { md2_done(c, o); }

using UpdFn = void (*)(void*, const unsigned char*, unsigned);

template <class Ctx>
using U = void (*)(Ctx*, const unsigned char*, unsigned);
template <class Ctx>
using F1 = void (*)(Ctx*, unsigned char*);
template <class Ctx>
using F2 = void (*)(unsigned char*, Ctx*);

}  // namespace

// The second constructor argument is the digest length in bytes. An unknown id returns null.
std::unique_ptr<CDigest> CDigest::Create(unsigned hashId) {
    switch (hashId) {
        case HASH_MD2:
            return std::make_unique<CDigestOf<hash_state, Md2Init, U<hash_state>, Md2Update, F1<hash_state>, Md2Final,
                                              false>>(hashId, 16);
        case HASH_MD5:
            return std::make_unique<CDigestOf<MD5Context, MD5Init, U<MD5Context>, Md5Update, F2<MD5Context>, Md5Final,
                                              true>>(hashId, 16);
        case HASH_SHA1:
            return std::make_unique<CDigestOf<A_SHA_CTX, A_SHAInit, U<A_SHA_CTX>, ShaUpdate, F1<A_SHA_CTX>, ShaFinal,
                                              false>>(hashId, 20);
        case HASH_SHA256:
            return std::make_unique<CDigestOf<SHA256Context, SHA256_Init, U<SHA256Context>, S256Update,
                                              F2<SHA256Context>, S256Final, true>>(hashId, 32);
        case HASH_SHA384:
            return std::make_unique<CDigestOf<SHA384Context, SHA384_Init, U<SHA384Context>, S384Update,
                                              F2<SHA384Context>, S384Final, true>>(hashId, 48);
        case HASH_SHA512:
            return std::make_unique<CDigestOf<SHA512Context, SHA512_Init, U<SHA512Context>, S512Update,
                                              F2<SHA512Context>, S512Final, true>>(hashId, 64);
        case HASH_SM3:
            return std::make_unique<CDigestOf<SM3Context, SM3_Init, U<SM3Context>, Sm3Update, F1<SM3Context>, Sm3Final,
                                              false>>(hashId, 32);
        default: return nullptr;
    }
}

// An unknown hash id returns an empty result.
Bytes DigestOf(unsigned hashId, const uint8_t* data, size_t len) {
    auto d = CDigest::Create(hashId);
    if (!d) return {};
    d->Update(data, len);
    Bytes out(d->Length());
    d->Final(out.data());
    return out;
}

// ---------------------------------------------------------------------------
// Secret-key ciphers

struct CSecretCipher::State {
    unsigned alg = 0;
    // Mode 1 chains blocks through chain. Mode 2 processes each block alone. RC4 uses mode 0.
    int mode = 0;
    symmetric_key key;
    rc4_state rc4;
    // Holds the IV first, then the last ciphertext block.
    uint8_t chain[8];
    // Clears both key schedules when the cipher is destroyed.
    ~State() {
        std::memset(&key, 0, sizeof key);
        std::memset(&rc4, 0, sizeof rc4);
    }
};

CSecretCipher::~CSecretCipher() = default;

// Key lengths are checked per algorithm. RC4 is forced to mode 0 without padding. A block cipher
// needs mode 1 with an 8-byte IV, or mode 2; for example, DES in mode 1 with a 16-byte IV returns
// null.
std::unique_ptr<CSecretCipher> CSecretCipher::Create(unsigned algId, int mode, bool padded, const Bytes& key,
                                                     const Bytes& iv, bool encrypt) {
    std::unique_ptr<CSecretCipher> c(new CSecretCipher);
    c->m_s.reset(new State);
    State& s = *c->m_s;
    s.alg = algId;
    s.mode = mode;
    c->m_encrypt = encrypt;
    c->m_padded = padded;
    int rc = CRYPT_ERROR;
    switch (algId) {
        case ALG_DES:
            if (key.size() != 8) return nullptr;
            rc = des_setup(key.data(), 8, 0, &s.key);
            c->m_block = 8;
            break;
        case ALG_3DES:
            if (key.size() != 16 && key.size() != 24) return nullptr;
            rc = des3_setup(key.data(), static_cast<int>(key.size()), 0, &s.key);
            c->m_block = 8;
            break;
        case ALG_RC2:
            if (key.size() < 5 || key.size() > 128) return nullptr;
            rc = rc2_setup(key.data(), static_cast<int>(key.size()), 0, &s.key);
            c->m_block = 8;
            break;
        case ALG_RC4:
            if (key.size() < 5 || key.size() > 256) return nullptr;
            rc = rc4_stream_setup(&s.rc4, key.data(), key.size());
            c->m_block = 0;
            s.mode = 0;
            c->m_padded = false;
            break;
        default: return nullptr;
    }
    if (rc != CRYPT_OK) return nullptr;
    if (c->m_block && s.mode == 1) {
        if (iv.size() != 8) return nullptr;
        std::memcpy(s.chain, iv.data(), 8);
    } else if (c->m_block && s.mode != 2) {
        return nullptr;
    }
    return c;
}

namespace {
// Any algorithm other than DES and 3DES is RC2, the only other block algorithm Create accepts.
int BlockEnc(unsigned alg, const uint8_t* in, uint8_t* out, symmetric_key* k) {
    switch (alg) {
        case ALG_DES: return des_ecb_encrypt(in, out, k);
        case ALG_3DES: return des3_ecb_encrypt(in, out, k);
        default: return rc2_ecb_encrypt(in, out, k);
    }
}
int BlockDec(unsigned alg, const uint8_t* in, uint8_t* out, symmetric_key* k) {
    switch (alg) {
        case ALG_DES: return des_ecb_decrypt(in, out, k);
        case ALG_3DES: return des3_ecb_decrypt(in, out, k);
        default: return rc2_ecb_decrypt(in, out, k);
    }
}
}  // namespace

bool CSecretCipher::Update(const uint8_t* in, size_t len, Bytes* out) {
    State& s = *m_s;
    if (!m_block) {
        const size_t at = out->size();
        out->resize(at + len);
        if (len) std::memcpy(out->data() + at, in, len);
        // RC4 encrypts in place on the part just appended to out.
        return len == 0 || rc4_stream_crypt(&s.rc4, out->data() + at, len, out->data() + at) == CRYPT_OK;
    }
    m_pending.insert(m_pending.end(), in, in + len);
    // A padded decryption keeps the last block back: it may be the padding.
    size_t whole = m_pending.size() / m_block * m_block;
    // Example: a padded decryption given 24 bytes processes 16 and keeps 8. Given 20 bytes, it
    // processes 16 and keeps the 4 left over.
    if (!m_encrypt && m_padded && whole == m_pending.size() && whole) whole -= m_block;
    for (size_t i = 0; i < whole; i += m_block) {
        uint8_t blk[8], res[8];
        std::memcpy(blk, m_pending.data() + i, 8);
        if (m_encrypt) {
            // In chained encryption the block is XORed with chain before encryption, and the
            // ciphertext becomes the next chain.
            if (s.mode == 1)
                for (int j = 0; j < 8; ++j) blk[j] ^= s.chain[j];
            if (BlockEnc(s.alg, blk, res, &s.key) != CRYPT_OK) return false;
            if (s.mode == 1) std::memcpy(s.chain, res, 8);
        } else {
            if (BlockDec(s.alg, blk, res, &s.key) != CRYPT_OK) return false;
            // In chained decryption the plaintext is XORed with chain after decryption, and chain
            // becomes this ciphertext, which was saved in blk.
            if (s.mode == 1) {
                for (int j = 0; j < 8; ++j) res[j] ^= s.chain[j];
                std::memcpy(s.chain, blk, 8);
            }
        }
        out->insert(out->end(), res, res + 8);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(whole));
    return true;
}

bool CSecretCipher::Final(Bytes* out) {
    if (!m_block) return true;
    if (m_encrypt) {
        if (!m_padded) return m_pending.empty();
        // The pad runs from 1 to 8 bytes of its own count. For example, 3 pending bytes get five
        // 05 bytes, and 0 pending bytes get a full block of 08.
        const uint8_t pad = static_cast<uint8_t>(m_block - m_pending.size() % m_block);
        Bytes p(pad, pad);
        return Update(p.data(), p.size(), out) && m_pending.empty();
    }
    if (!m_padded) return m_pending.empty();
    // Exactly the one block kept back must remain, or the decryption fails.
    if (m_pending.size() != m_block) return false;
    m_padded = false;  // the kept block goes through now
    Bytes last;
    if (!Update(nullptr, 0, &last) || last.size() != m_block) return false;
    const uint8_t pad = last.back();
    // The pad must be 1 to the block size, and every pad byte must equal it. For example, a block
    // ending 03 03 03 gives 5 bytes.
    if (pad == 0 || pad > m_block) return false;
    for (size_t i = m_block - pad; i < m_block; ++i)
        if (last[i] != pad) return false;
    out->insert(out->end(), last.begin(), last.end() - pad);
    return true;
}

// ---------------------------------------------------------------------------
// Password-based derivation

bool PBKDF1(unsigned hashId, const Bytes& password, const Bytes& salt, unsigned iterations, size_t dkLen, Bytes* out) {
    // The first hash is of password then salt; each later round hashes the previous result. dkLen
    // may not exceed the hash length, for example 20 for SHA-1.
    auto d = CDigest::Create(hashId);
    if (!d || iterations == 0 || dkLen > d->Length()) return false;
    Bytes t(d->Length());
    d->Update(password.data(), password.size());
    d->Update(salt.data(), salt.size());
    d->Final(t.data());
    for (unsigned i = 1; i < iterations; ++i) {
        auto e = CDigest::Create(hashId);
        e->Update(t.data(), t.size());
        e->Final(t.data());
    }
    out->assign(t.begin(), t.begin() + static_cast<long>(dkLen));
    return true;
}

bool PKCS12_key_gen(const Bytes& password, const Bytes& salt, unsigned iterations, int id, size_t n, Bytes* out) {
    // u is the SHA-1 output length and v its block length. id, 1 to 3, fills the 64-byte D block.
    constexpr size_t u = 20, v = 64;
    if (iterations == 0 || id < 1 || id > 3) return false;
    // BMPString of the password with a terminating zero character (ASCII passwords).
    Bytes pw;
    // Each password byte becomes two bytes, a zero then the byte. For example, "abc" becomes 8
    // bytes including the closing zero pair.
    for (uint8_t ch : password) {
        pw.push_back(0);
        pw.push_back(ch);
    }
    pw.push_back(0);
    pw.push_back(0);
    auto fill = [&](const Bytes& src) {
        Bytes r;
        if (src.empty()) return r;
        // The source is repeated up to a multiple of 64 bytes, so an 8-byte salt fills 64 bytes.
        // An empty source stays empty.
        const size_t len = v * ((src.size() + v - 1) / v);
        for (size_t i = 0; i < len; ++i) r.push_back(src[i % src.size()]);
        return r;
    };
    Bytes D(v, static_cast<uint8_t>(id));
    Bytes I = fill(salt);
    Bytes P = fill(pw);
    I.insert(I.end(), P.begin(), P.end());
    out->clear();
    while (out->size() < n) {
        Bytes A(u);
        auto d = CDigest::Create(HASH_SHA1);
        d->Update(D.data(), D.size());
        d->Update(I.data(), I.size());
        d->Final(A.data());
        for (unsigned i = 1; i < iterations; ++i) {
            auto e = CDigest::Create(HASH_SHA1);
            e->Update(A.data(), A.size());
            e->Final(A.data());
        }
        for (size_t i = 0; i < u && out->size() < n; ++i) out->push_back(A[i]);
        if (out->size() >= n) break;
        Bytes B(v);
        for (size_t i = 0; i < v; ++i) B[i] = A[i % u];
        // I_j = (I_j + B + 1) mod 2^(8v) for each v-byte block of I.
        for (size_t j = 0; j < I.size(); j += v) {
            // carry starts at 1 for the +1. It moves from the last byte toward the first, and a
            // carry out of the top byte is dropped.
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += static_cast<unsigned>(I[j + k]) + B[k];
                I[j + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    return true;
}

}  // namespace p11
