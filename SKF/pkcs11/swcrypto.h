// Host-side cryptography of the module: digests, the secret-key ciphers
// (DES, triple DES, RC2, RC4 from libtomcrypt) and the password-based key
// derivations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace p11 {

using Bytes = std::vector<uint8_t>;

// One digest in progress (hash identifiers of algtables.h).
class CDigest {
public:
    static std::unique_ptr<CDigest> Create(unsigned hashId);
    virtual ~CDigest() = default;
    virtual void Update(const uint8_t* data, size_t len) = 0;
    virtual void Final(uint8_t* out) = 0;
    virtual std::unique_ptr<CDigest> Clone() const = 0;
    size_t Length() const { return m_len; }
    unsigned HashId() const { return m_id; }

protected:
    CDigest(unsigned id, size_t len) : m_id(id), m_len(len) {}
    unsigned m_id;
    size_t m_len;
};

Bytes DigestOf(unsigned hashId, const uint8_t* data, size_t len);

// A secret-key cipher in ECB, CBC or stream mode; the padded CBC mechanisms
// add or strip PKCS#7 padding.
class CSecretCipher {
public:
    // algId: ALG_DES, ALG_3DES, ALG_RC2, ALG_RC4; mode 1 CBC, 2 ECB, 0 stream.
    static std::unique_ptr<CSecretCipher> Create(unsigned algId, int mode, bool padded, const Bytes& key,
                                                 const Bytes& iv, bool encrypt);
    ~CSecretCipher();
    size_t BlockLen() const { return m_block; }
    // Whole blocks out as they fill; false on a cipher failure.
    bool Update(const uint8_t* in, size_t len, Bytes* out);
    // The rest: padding (encrypt) or its removal (decrypt); false on a bad length or padding.
    bool Final(Bytes* out);

private:
    CSecretCipher() = default;
    struct State;
    std::unique_ptr<State> m_s;
    size_t m_block = 0;
    bool m_encrypt = true, m_padded = false;
    Bytes m_pending;
};

// RFC 2898 PBKDF1 (MD2, MD5 or SHA-1): dkLen bytes, at most the digest length.
bool PBKDF1(unsigned hashId, const Bytes& password, const Bytes& salt, unsigned iterations, size_t dkLen, Bytes* out);
// RFC 7292 appendix B with SHA-1: id 1 key, 2 IV, 3 MAC key. The password is
// taken as UTF-8 text and turned into BMPString with a trailing zero.
bool PKCS12_key_gen(const Bytes& password, const Bytes& salt, unsigned iterations, int id, size_t n, Bytes* out);

}  // namespace p11
