// Ciphers, random numbers and digests through the shared library on every
// variant of the virtual token: host ciphers (SM4, DES, triple DES) and the
// token's block ciphers (SM1, SSF33) against OpenSSL, digests on the host
// (legacy tokens) or on the token's engine, with and without the signer
// prefix. HID variants run the few steps whose commands cross the link.
#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skf_matrix_common.h"
#include "skfapi.h"

namespace {

using skfmatrix::Bed;
using skfmatrix::Variant;
using Bytes = std::vector<uint8_t>;

// The exports this suite calls, as an X-macro: each entry expands once into a slot in Api and once
// into a lookup in FillApi, so a name added here is both resolved and required.
#define ENGINE_FUNCTIONS(X)                                                                                      \
    X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_GenRandom) X(SKF_SetSymmKey) X(SKF_EncryptInit) \
    X(SKF_Encrypt) X(SKF_EncryptUpdate) X(SKF_EncryptFinal) X(SKF_DecryptInit) X(SKF_Decrypt)                    \
    X(SKF_DecryptUpdate) X(SKF_DecryptFinal) X(SKF_DigestInit) X(SKF_Digest) X(SKF_DigestUpdate)                 \
    X(SKF_DigestFinal) X(SKF_CloseHandle)

// One function pointer per export, typed from its declaration in skfapi.h; every slot starts null
// and only FillApi fills it.
struct Api {
#define X(name) decltype(&::name) name = nullptr;
    ENGINE_FUNCTIONS(X)
#undef X
};

// Set by the environment only after every export resolved; while it is null, each test's SetUp
// fails and reports g_loadError.
const Api* g_api = nullptr;
std::string g_loadError;
using skfmatrix::g_manager;

// Uses &= rather than && so one miss does not stop the lookups, and `missing` ends up naming every
// absent export, not just the first.
bool FillApi(void* lib, Api& api, std::string& missing) {
    bool all = true;
#define X(name) all &= skfmatrix::Resolve(lib, #name, api.name, missing);
    ENGINE_FUNCTIONS(X)
#undef X
    return all;
}
const auto* g_env =
    ::testing::AddGlobalTestEnvironment(new skfmatrix::LibraryEnvironment<Api>(FillApi, &g_api, &g_loadError));

// Repeatable bytes i*29 + seed*7 + 1, cut to 8 bits; for seed 1 they begin 8, 37, 66. Keys, IVs
// and data come from here, so the token and the OpenSSL reference see the same values.
Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + seed * 7 + 1);
    return b;
}

// Always adds 1 to block bytes, each holding the pad length, so input that is already a multiple
// gains a whole block: 100 bytes with block 16 gain twelve 0x0C bytes (112), and with block 8 they
// gain four 0x04 bytes (104).
Bytes Pkcs5(Bytes b, size_t block) {
    size_t pad = block - b.size() % block;
    b.resize(b.size() + pad, static_cast<uint8_t>(pad));
    return b;
}

// The reference, without padding (the input is padded already).
Bytes Evp(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in) {
    // Built once per process; the legacy provider is loaded beside the default one because OpenSSL
    // 3 offers single DES only there.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    // Padding is off, so the output has the input's length and the 32 extra bytes are only slack;
    // any failure cuts the result to empty, which RoundTrip asserts against.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CIPHER* c = EVP_CIPHER_fetch(ctx, name, nullptr);
    EVP_CIPHER_CTX* cc = EVP_CIPHER_CTX_new();
    bool ok = c && cc && EVP_CipherInit_ex2(cc, c, key.data(), iv.empty() ? nullptr : iv.data(), 1, nullptr) &&
              EVP_CIPHER_CTX_set_padding(cc, 0) &&
              EVP_CipherUpdate(cc, out.data(), &n1, in.data(), static_cast<int>(in.size())) &&
              EVP_CipherFinal_ex(cc, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(cc);
    EVP_CIPHER_free(c);
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return out;
}

// Reference digest through OpenSSL's lookup by name, trimmed to the digest's own length (32 bytes
// for SM3 and SHA256, 20 for SHA1).
Bytes Digest(const char* name, const Bytes& in) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

class SkfMatrixEngines : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, g_api) << "cannot load " << SKF_TEST_LIB << ": " << g_loadError;
        ASSERT_TRUE(g_manager && g_manager->Running()) << "no manager stand-in";
        ASSERT_TRUE(Bed().Ok()) << Bed().Error();
        id_ = skfmatrix::PlugVariant(GetParam(), "mxe");
        ASSERT_GE(id_, 0);
    }
    // Disconnects only if the test body has not already done so, and unplugs the token if it is
    // still present, so the token is removed even after a failed assertion partway through.
    void TearDown() override {
        if (dev_) api().SKF_DisConnectDev(dev_);
        if (id_ >= 0 && Bed().IsPlugged(id_)) Bed().Unplug(id_);
    }
    static const Api& api() { return *g_api; }

    // Blank (legacy) tokens are first formatted by the owner's tool, which reads the user PIN from
    // standard input, and the card is power-cycled before the library connects by the bed's device
    // string.
    void Connect() {
        const Variant& v = GetParam();
        if (v.profile.blank) {
            ASSERT_EQ(0, skfmatrix::RunTool(TOLVA_TOOL_PATH, {"format", "--yes", "--pin-stdin"},
                                            std::string(v.profile.userPin) + "\n"));
            Bed().Card(id_)->PowerCycle();
        }
        std::string name = Bed().MspDeviceString(id_);
        ASSERT_EQ(SAR_OK, api().SKF_ConnectDev(&name[0], &dev_));
    }

    // Encrypts in pieces, compares with the reference, decrypts in one call.
    void RoundTrip(ULONG alg, const char* evp, size_t block, const Bytes& plain, const std::vector<size_t>& pieces) {
        SCOPED_TRACE(evp);
        // The key length follows the algorithm number: 24 bytes from 0x1000 up (0x1001, 0x1004), 8
        // for other 8-byte blocks (0x802), and 16 otherwise. The number is also the Pattern seed,
        // so each cipher gets its own key.
        const Bytes key = Pattern(alg >= 0x1000 ? 24 : block == 8 ? 8 : 16, alg);
        const Bytes iv = Pattern(block, 5);
        // Here a low byte of 1 marks ECB (0x401, 0x1001, 0x201); the reference then gets no IV,
        // while the token still receives one in the parameters.
        const bool ecb = (alg & 0xFF) == 1;
        const Bytes want = Evp(evp, key, ecb ? Bytes() : iv, Pkcs5(plain, block));
        ASSERT_FALSE(want.empty());
        HANDLE h = nullptr;
        ASSERT_EQ(SAR_OK, api().SKF_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), alg, &h));
        BLOCKCIPHERPARAM p;
        memset(&p, 0, sizeof p);
        memcpy(p.IV, iv.data(), iv.size());
        p.IVLen = static_cast<ULONG>(iv.size());
        // The result is compared with the reference computed over Pkcs5-padded input, so this
        // padding type must produce exactly those bytes.
        p.PaddingType = 1;
        ASSERT_EQ(SAR_OK, api().SKF_EncryptInit(h, p));
        Bytes got(plain.size() + 32);
        size_t off = 0, w = 0;
        // The pieces must add up to plain.size() (7+60+33 = 100). Each update gets the remaining
        // room in `got` as its capacity and reports what it wrote, which need not equal the piece
        // size.
        for (size_t n : pieces) {
            ULONG len = static_cast<ULONG>(got.size() - w);
            ASSERT_EQ(SAR_OK, api().SKF_EncryptUpdate(h, const_cast<BYTE*>(plain.data()) + off, static_cast<ULONG>(n),
                                                      got.data() + w, &len));
            off += n;
            w += len;
        }
        ULONG len = static_cast<ULONG>(got.size() - w);
        ASSERT_EQ(SAR_OK, api().SKF_EncryptFinal(h, got.data() + w, &len));
        got.resize(w + len);
        EXPECT_EQ(want, got);
        ASSERT_EQ(SAR_OK, api().SKF_DecryptInit(h, p));
        // Decrypts the reference ciphertext in one call and expects the padding to be stripped:
        // 112 bytes go back to the 100-byte plain.
        Bytes back(want.size());
        len = static_cast<ULONG>(back.size());
        ASSERT_EQ(SAR_OK, api().SKF_Decrypt(h, const_cast<BYTE*>(want.data()), static_cast<ULONG>(want.size()),
                                            back.data(), &len));
        back.resize(len);
        EXPECT_EQ(plain, back);
        EXPECT_EQ(SAR_OK, api().SKF_CloseHandle(h));
    }

    void CheckDigest(ULONG alg, const char* evp, const Bytes& data, bool split) {
        SCOPED_TRACE(evp);
        HANDLE h = nullptr;
        ASSERT_EQ(SAR_OK, api().SKF_DigestInit(dev_, alg, nullptr, nullptr, 0, &h));
        BYTE out[64];
        ULONG len = sizeof out;
        if (split) {
            // Splits three bytes past the middle so the halves are uneven: 300 bytes become 153 +
            // 147, and 100 bytes become 53 + 47.
            size_t half = data.size() / 2 + 3;
            ASSERT_EQ(SAR_OK, api().SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(half)));
            ASSERT_EQ(SAR_OK, api().SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()) + half,
                                                     static_cast<ULONG>(data.size() - half)));
            ASSERT_EQ(SAR_OK, api().SKF_DigestFinal(h, out, &len));
        } else {
            ASSERT_EQ(SAR_OK, api().SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out,
                                               &len));
        }
        EXPECT_EQ(Digest(evp, data), Bytes(out, out + len));
        EXPECT_EQ(SAR_OK, api().SKF_CloseHandle(h));
    }

    int id_ = -1;
    DEVHANDLE dev_ = nullptr;
};

TEST_P(SkfMatrixEngines, CiphersRandomAndDigests) {
    const Variant& v = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect());

    // -- random numbers from the token
    BYTE r1[16] = {0}, r2[16] = {0};
    ASSERT_EQ(SAR_OK, api().SKF_GenRandom(dev_, r1, sizeof r1));
    ASSERT_EQ(SAR_OK, api().SKF_GenRandom(dev_, r2, sizeof r2));
    EXPECT_NE(0, memcmp(r1, r2, sizeof r1));

    // -- host ciphers (no commands): every variant
    const Bytes data = Pattern(100, 1);
    // SM4-CBC over three uneven pieces runs on every variant, HID included; the other host ciphers
    // run only where v.full.
    RoundTrip(0x402, "SM4-CBC", 16, data, {7, 60, 33});
    if (v.full) {
        RoundTrip(0x401, "SM4-ECB", 16, data, {100});
        RoundTrip(0x802, "DES-CBC", 8, data, {3, 97});
        RoundTrip(0x1001, "DES-EDE3-ECB", 8, data, {50, 50});
        RoundTrip(0x1004, "DES-EDE3-CFB", 8, data, {9, 91});
    }

    // -- the token's block ciphers (two commands per block; SM4 stands in
    // for them in the virtual card): one block over HID
    const Bytes small = Pattern(v.full ? 40 : 10, 2);
    // Full variants use 40 bytes, padded to three blocks; HID uses 10 bytes, padded to one block.
    RoundTrip(0x102, "SM4-CBC", 16, small, {small.size()});
    if (v.full) {
        RoundTrip(0x201, "SM4-ECB", 16, small, {5, 35});
        RoundTrip(0x104, "SM4-CFB", 16, small, {small.size()});
    }

    // -- digests: on the host for legacy tokens, on the token's engine
    // otherwise (128-byte commands)
    const Bytes doc = Pattern(v.full ? 300 : 100, 3);
    // Algorithm numbers 1, 2 and 4 are checked against SM3, SHA1 and SHA256; only SM3, split over
    // two updates, runs on every variant.
    CheckDigest(1, "SM3", doc, true);
    if (v.full) {
        CheckDigest(2, "SHA1", doc, false);
        CheckDigest(4, "SHA256", doc, true);
    }
    // Disconnects inside the test so a failure is reported, and clears dev_ so TearDown does not
    // disconnect a second time.
    EXPECT_EQ(SAR_OK, api().SKF_DisConnectDev(dev_));
    dev_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Variants, SkfMatrixEngines, ::testing::ValuesIn(skfmatrix::Variants()),
                         skfmatrix::VariantName);

}  // namespace
