// Independent cryptography for the engine tests: OpenSSL EVP with the
// default and legacy providers (single DES lives in the legacy one).
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <string>
#include <vector>

namespace enginetest {

using Bytes = std::vector<uint8_t>;

// Returns one library context, built on the first call through a function-local static and then
// shared by every helper here and never freed. It loads the default provider and also the legacy
// one, which holds single DES.
inline OSSL_LIB_CTX* Libctx() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}

// One whole operation; an empty result (and ok = false) when OpenSSL fails.
inline Bytes EvpCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad,
                       bool* ok = nullptr) {
    // Update and Final together add at most one block to the input, so 64 spare bytes are enough
    // for every cipher used in these tests.
    Bytes out(in.size() + 64);
    int n1 = 0, n2 = 0;
    bool good = false;
    EVP_CIPHER* c = EVP_CIPHER_fetch(Libctx(), name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The && chain stops at the first failing step, leaving good false. An empty IV is passed as
    // null for ECB, and padding can only be set after the context is initialised.
    if (c && ctx && EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0, nullptr) &&
        EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) &&
        EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) &&
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2))
        good = true;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    // On success the length is n1 + n2, the bytes from Update plus Final. On failure the length is
    // 0.
    out.resize(good ? static_cast<size_t>(n1 + n2) : 0);
    if (ok) *ok = good;
    return out;
}

// Sized for the largest digest, then shrunk to the length OpenSSL reports. A failed fetch or
// digest sets n to 0 and so returns an empty vector.
inline Bytes EvpDigest(const char* name, const Bytes& in) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_MD* md = EVP_MD_fetch(Libctx(), name, nullptr);
    if (!md || !EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr)) n = 0;
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

// Deterministic filler bytes built from the index and the seed. For n = 2 and seed 0 it gives b[0]
// = 0 and b[1] = 131.
inline Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    return b;
}

// Reads two characters per byte, so "4E6F" gives {0x4E, 0x6F}. A trailing odd character is
// dropped.
inline Bytes Unhex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

}  // namespace enginetest
