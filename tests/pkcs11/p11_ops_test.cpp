// Operations through the module file: signatures checked by OpenSSL, digests,
// ciphers, wrapping, random numbers, threads and fork, token-side digests.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "p11_fixture.h"

namespace p11t {
namespace {

class OpsTest : public P11Test {};

Bytes Data(size_t n) {
    Bytes d(n);
    // Fills a deterministic pattern where byte i is (i*31+7) mod 256; for example i=0 gives 7 and
    // i=9 gives 286-256=30. The same length therefore always gives the same bytes, so a thread or
    // a child process can rebuild the exact data the parent signed.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(i * 31 + 7);
    return d;
}

TEST_F(OpsTest, RsaSignaturesCheckedByOpenSSL) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    CK_OBJECT_HANDLE pub, pri;
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "1", "sig", 1024, &pub, &pri));
    const Bytes mod = Attr(F(), s, pub, CKA_MODULUS);
    // A 1024-bit key gives a 128-byte modulus. That is also the signature length that the later
    // buffers assume.
    ASSERT_EQ(128u, mod.size());
    const Bytes data = Data(1000);
    struct Row {
        CK_MECHANISM_TYPE mech;
        const char* digest;
    } rows[] = {{CKM_SHA256_RSA_PKCS, "SHA256"}, {CKM_SHA1_RSA_PKCS, "SHA1"}, {CKM_SHA512_RSA_PKCS, "SHA512"},
                {CKM_MD5_RSA_PKCS, "MD5"}, {CKM_SHA384_RSA_PKCS, "SHA384"}};
    for (const Row& r : rows) {
        CK_RV rv;
        // Each row signs the same 1000 bytes. OpenSSL then checks the signature against the public
        // modulus using the digest named in that row.
        const Bytes sig = Sign(s, r.mech, pri, data, &rv);
        ASSERT_EQ(CKR_OK, rv) << r.digest;
        EXPECT_TRUE(RsaVerify(mod, r.digest, data, sig)) << r.digest;
        // The module verifies its own signature and refuses a changed one.
        CK_MECHANISM m = {r.mech, nullptr, 0};
        ASSERT_EQ(CKR_OK, F()->C_VerifyInit(s, &m, pub));
        EXPECT_EQ(CKR_OK, F()->C_Verify(s, const_cast<unsigned char*>(data.data()), data.size(),
                                        const_cast<unsigned char*>(sig.data()), sig.size()));
        Bytes bad = sig;
        // Flipping one bit inside the signature must be enough for the module's verify to reject
        // it.
        bad[5] ^= 1;
        ASSERT_EQ(CKR_OK, F()->C_VerifyInit(s, &m, pub));
        EXPECT_EQ(CKR_SIGNATURE_INVALID, F()->C_Verify(s, const_cast<unsigned char*>(data.data()), data.size(),
                                                       bad.data(), bad.size()));
    }
    // Multi-part signing gives the one-shot result.
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, F()->C_SignInit(s, &m, pri));
    ASSERT_EQ(CKR_OK, F()->C_SignUpdate(s, const_cast<unsigned char*>(data.data()), 300));
    ASSERT_EQ(CKR_OK, F()->C_SignUpdate(s, const_cast<unsigned char*>(data.data()) + 300, 700));
    Bytes sig(128);
    // A length of 10 is too short for a 128-byte signature. PKCS#11 answers with
    // CKR_BUFFER_TOO_SMALL, writes the needed length into n and keeps the operation open. The next
    // call with n=128 can therefore still finish it.
    CK_ULONG n = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, F()->C_SignFinal(s, sig.data(), &n));
    EXPECT_EQ(128u, n);
    ASSERT_EQ(CKR_OK, F()->C_SignFinal(s, sig.data(), &n));
    // The 300-byte and 700-byte parts together give the same bytes as the one-shot input, so
    // OpenSSL must accept this signature too.
    EXPECT_TRUE(RsaVerify(mod, "SHA256", data, sig));
    // Raw PKCS#1 over a DigestInfo the caller built, recovered again.
    const Bytes h = OsslDigest("SHA256", data);
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The buffer holds kPrefix followed by the 32-byte SHA-256 digest, giving the block that raw
    // CKM_RSA_PKCS pads and signs.
    Bytes di(sizeof kPrefix + h.size());
    std::memcpy(di.data(), kPrefix, sizeof kPrefix);
    std::memcpy(di.data() + sizeof kPrefix, h.data(), h.size());
    CK_RV rv;
    const Bytes raw = Sign(s, CKM_RSA_PKCS, pri, di, &rv);
    ASSERT_EQ(CKR_OK, rv);
    // PKCS#1 v1.5 padding is deterministic. Signing the caller-built block must therefore
    // reproduce the multi-part hashed signature byte for byte.
    EXPECT_EQ(sig, raw);
    CK_MECHANISM rm = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, F()->C_VerifyRecoverInit(s, &rm, pub));
    Bytes back(128);
    n = back.size();
    // Verify-recover undoes the RSA operation and strips the padding. It must hand back the exact
    // block that was signed, with n shrunk to its length.
    ASSERT_EQ(CKR_OK, F()->C_VerifyRecover(s, const_cast<unsigned char*>(raw.data()), raw.size(), back.data(), &n));
    back.resize(n);
    EXPECT_EQ(di, back);
    // Wrong key classes and mechanisms.
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, F()->C_SignInit(s, &m, pub));
    CK_MECHANISM sm = {0x80000081UL, nullptr, 0};
    // This is the mechanism that the SM2 test signs with. Against the RSA private key it is
    // refused as the wrong key type, not as an unknown mechanism.
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, F()->C_SignInit(s, &sm, pri));
    CK_MECHANISM des = {CKM_DES_CBC, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, F()->C_SignInit(s, &des, pri));
    // 0x7777 is not a handle returned to this test, so the module reports an invalid key handle.
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, F()->C_SignInit(s, &m, 0x7777));
    // Signing needs the login.
    ASSERT_EQ(CKR_OK, F()->C_Logout(s));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, F()->C_SignInit(s, &m, pri));
}

TEST_F(OpsTest, Sm2SignatureCheckedByOpenSSL) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    CK_OBJECT_HANDLE pub, pri;
    // The key size is 0 here because this generator is not RSA. The pair's public point is then
    // read back for OpenSSL's check.
    ASSERT_EQ(CKR_OK, GenPair(s, 0x80000080UL, "2", "sm2x", 0, &pub, &pri));
    const Bytes point = Attr(F(), s, pub, CKA_EC_POINT);
    const Bytes data = Data(333);
    for (CK_MECHANISM_TYPE mech : {0x80000081UL, 0x10004UL}) {
        CK_RV rv;
        const Bytes sig = Sign(s, mech, pri, data, &rv);
        ASSERT_EQ(CKR_OK, rv);
        // The signature must be a short-form DER structure. Byte 1 is its content length, and the
        // tag and length bytes add 2; for example, content of 70 bytes gives 72 bytes in total.
        EXPECT_EQ(sig.size(), static_cast<size_t>(sig[1]) + 2) << "DER length";
        EXPECT_TRUE(Sm2Verify(point, data, sig));
        CK_MECHANISM m = {mech, nullptr, 0};
        ASSERT_EQ(CKR_OK, F()->C_VerifyInit(s, &m, pub));
        EXPECT_EQ(CKR_OK, F()->C_Verify(s, const_cast<unsigned char*>(data.data()), data.size(),
                                        const_cast<unsigned char*>(sig.data()), sig.size()));
    }
    CK_BYTE two[2] = {1, 1};
    CK_MECHANISM bad = {0x80000081UL, two, 2};
    // The same signing mechanism with a 2-byte parameter attached is refused as a bad parameter.
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, F()->C_SignInit(s, &bad, pri));
}

TEST_F(OpsTest, DigestsMatchOpenSSL) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id), false);
    ASSERT_NE(0u, s);
    // 70000 bytes span many hash blocks, so the module's internal buffering is exercised and not
    // just one block.
    const Bytes data = Data(70000);
    struct Row {
        CK_MECHANISM_TYPE mech;
        const char* name;
    } rows[] = {{CKM_MD5, "MD5"},         {CKM_SHA_1, "SHA1"},     {CKM_SHA256, "SHA256"},
                {CKM_SHA384, "SHA384"},   {CKM_SHA512, "SHA512"},  {0x10005, "SM3"}};
    for (const Row& r : rows) {
        CK_MECHANISM m = {r.mech, nullptr, 0};
        ASSERT_EQ(CKR_OK, F()->C_DigestInit(s, &m)) << r.name;
        CK_ULONG n = 0;
        // A null output pointer only asks for the digest length. PKCS#11 keeps the operation
        // active, so the second call digests the same input.
        ASSERT_EQ(CKR_OK, F()->C_Digest(s, const_cast<unsigned char*>(data.data()), data.size(), nullptr, &n));
        Bytes out(n);
        ASSERT_EQ(CKR_OK, F()->C_Digest(s, const_cast<unsigned char*>(data.data()), data.size(), out.data(), &n));
        EXPECT_EQ(OsslDigest(r.name, data), out) << r.name;
        // In parts.
        ASSERT_EQ(CKR_OK, F()->C_DigestInit(s, &m));
        // The 1-byte first part leaves every later block boundary misaligned with the update
        // calls.
        ASSERT_EQ(CKR_OK, F()->C_DigestUpdate(s, const_cast<unsigned char*>(data.data()), 1));
        ASSERT_EQ(CKR_OK, F()->C_DigestUpdate(s, const_cast<unsigned char*>(data.data()) + 1, data.size() - 1));
        // 4 bytes is shorter than every digest listed (the smallest is 16). The call must fail
        // without ending the operation, and n still holds the length from the one-shot call.
        CK_ULONG small = 4;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, F()->C_DigestFinal(s, out.data(), &small));
        ASSERT_EQ(CKR_OK, F()->C_DigestFinal(s, out.data(), &n));
        EXPECT_EQ(OsslDigest(r.name, data), out) << r.name;
    }
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, F()->C_DigestInit(s, &m));
    CK_ULONG n = 0;
    // The last digest already finished, so there is no operation left to finalise.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, F()->C_DigestFinal(s, nullptr, &n));
}

TEST_F(OpsTest, CiphersWrapAndRsaEncryption) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    struct Row {
        CK_MECHANISM_TYPE gen, mech;
        bool iv;
    } rows[] = {{CKM_DES_KEY_GEN, CKM_DES_ECB, false}, {CKM_DES_KEY_GEN, CKM_DES_CBC_PAD, true},
                {CKM_DES3_KEY_GEN, CKM_DES3_ECB, false}, {CKM_DES3_KEY_GEN, CKM_DES3_CBC, true},
                {CKM_RC2_KEY_GEN, CKM_RC2_CBC, true},   {CKM_RC4_KEY_GEN, CKM_RC4, false}};
    const Bytes plain = Data(64);
    CK_BYTE iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Row& r : rows) {
        CK_MECHANISM g = {r.gen, nullptr, 0};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(CKR_OK, F()->C_GenerateKey(s, &g, nullptr, 0, &key)) << std::hex << r.gen;
        // Only the CBC rows take the 8-byte IV, which matches the 8-byte block of DES, 3DES and
        // RC2. The ECB and stream rows pass no parameter.
        CK_MECHANISM m = {r.mech, r.iv ? iv : nullptr, r.iv ? 8u : 0u};
        ASSERT_EQ(CKR_OK, F()->C_EncryptInit(s, &m, key)) << std::hex << r.mech;
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, F()->C_Encrypt(s, const_cast<unsigned char*>(plain.data()), plain.size(), nullptr, &n));
        Bytes ct(n);
        ASSERT_EQ(CKR_OK, F()->C_Encrypt(s, const_cast<unsigned char*>(plain.data()), plain.size(), ct.data(), &n));
        ct.resize(n);
        // Only the first 64 bytes are compared because padding can lengthen the ciphertext. With
        // CBC_PAD, 64 plaintext bytes become 72.
        EXPECT_NE(plain, Bytes(ct.begin(), ct.begin() + 64));
        ASSERT_EQ(CKR_OK, F()->C_DecryptInit(s, &m, key));
        // The output gets 8 bytes of headroom over the ciphertext size in case the module asks for
        // room for padding before stripping it.
        Bytes back(ct.size() + 8);
        CK_ULONG bn = back.size();
        ASSERT_EQ(CKR_OK, F()->C_Decrypt(s, ct.data(), ct.size(), back.data(), &bn)) << std::hex << r.mech;
        back.resize(bn);
        EXPECT_EQ(plain, back) << std::hex << r.mech;
    }
    // Wrap a 3DES key under the exchange RSA key and unwrap it again.
    CK_OBJECT_HANDLE pub, pri, des3 = 0, un = 0;
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "2", "xchg", 1024, &pub, &pri));
    CK_MECHANISM g = {CKM_DES3_KEY_GEN, nullptr, 0};
    ASSERT_EQ(CKR_OK, F()->C_GenerateKey(s, &g, nullptr, 0, &des3));
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(128);
    CK_ULONG wn = wrapped.size();
    // The exchange key pair (CKA_ID "2") wraps the fresh 3DES key. Under 1024-bit RSA PKCS#1 the
    // result must be exactly one 128-byte block.
    ASSERT_EQ(CKR_OK, F()->C_WrapKey(s, &rsa, pub, des3, wrapped.data(), &wn));
    ASSERT_EQ(128u, wn);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_DES3;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt}};
    // The template gives the recovered key its class and key type. The test then checks that its
    // value matches the original key's value.
    ASSERT_EQ(CKR_OK, F()->C_UnwrapKey(s, &rsa, pri, wrapped.data(), wn, t, 2, &un));
    EXPECT_EQ(Attr(F(), s, des3, CKA_VALUE), Attr(F(), s, un, CKA_VALUE));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, F()->C_WrapKey(s, &rsa, pub, pri, wrapped.data(), &wn)) << "only secret keys";
    EXPECT_EQ(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, F()->C_UnwrapKey(s, &rsa, pub, wrapped.data(), wn, t, 2, &un));
}

TEST_F(OpsTest, RandomFromTheTokenWithSeedMixedIn) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id), false);
    ASSERT_NE(0u, s);
    // sizeof counts the terminating NUL, so the 10 bytes of "same seed" plus NUL are passed.
    CK_BYTE seed[] = "same seed";
    Bytes a(64), b(64);
    ASSERT_EQ(CKR_OK, F()->C_SeedRandom(s, seed, sizeof seed));
    ASSERT_EQ(CKR_OK, F()->C_GenerateRandom(s, a.data(), a.size()));
    ASSERT_EQ(CKR_OK, F()->C_SeedRandom(s, seed, sizeof seed));
    ASSERT_EQ(CKR_OK, F()->C_GenerateRandom(s, b.data(), b.size()));
    // Seeding twice with the same bytes must still give different output. This shows the seed is
    // mixed into the generator's state rather than resetting it.
    EXPECT_NE(a, b) << "equal seeds must not give equal numbers";
    // The trace is cleared so that any entry found afterwards can only come from this
    // GenerateRandom call.
    Bed().ClearTrace();
    ASSERT_EQ(CKR_OK, F()->C_GenerateRandom(s, a.data(), a.size()));
    EXPECT_FALSE(Bed().Trace(id).empty()) << "the numbers come from the token";
}

TEST_F(OpsTest, FourThreadsSignAndFind) {
    const int id = Plug();
    const CK_SLOT_ID slot = SlotOf(id);
    CK_SESSION_HANDLE s = Open(slot);
    ASSERT_NE(0u, s);
    CK_OBJECT_HANDLE pub, pri;
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "1", "mt", 1024, &pub, &pri));
    const Bytes mod = Attr(F(), s, pub, CKA_MODULUS);
    std::atomic<int> good{0}, bad{0};
    // Each thread opens its own session but signs with the private-key handle from the main
    // session. This relies on object handles being shared across the application's sessions.
    auto work = [&](int t) {
        CK_SESSION_HANDLE mine = 0;
        if (F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) {
            ++bad;
            return;
        }
        for (int i = 0; i < 5; ++i) {
            // The lengths differ for every thread and round, from 100 for t=0, i=0 up to 134 for
            // t=3, i=4, so no two signatures cover the same data.
            const Bytes data = Data(100 + t * 10 + i);
            CK_RV rv;
            const Bytes sig = Sign(mine, CKM_SHA256_RSA_PKCS, pri, data, &rv);
            (rv == CKR_OK && RsaVerify(mod, "SHA256", data, sig)) ? ++good : ++bad;
            const CK_OBJECT_HANDLE found = FindOne(F(), mine, CKO_PUBLIC_KEY, Bytes{'1'});
            found == pub ? ++good : ++bad;
        }
        F()->C_CloseSession(mine);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work, t);
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, bad.load());
    // 4 threads times 5 rounds times 2 checks (signature and search) gives 40 good results.
    EXPECT_EQ(40, good.load());
}

TEST_F(OpsTest, ForkedChildInitialisesAndSigns) {
    const int id = Plug();
    const CK_SLOT_ID slot = SlotOf(id);
    CK_SESSION_HANDLE s = Open(slot);
    ASSERT_NE(0u, s);
    CK_OBJECT_HANDLE pub, pri;
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "1", "fork", 1024, &pub, &pri));
    const Bytes mod = Attr(F(), s, pub, CKA_MODULUS);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child inherits the parent's loaded module. It must see the library as not yet
    // initialised, in both C_GetSlotList and C_Finalize, before its own C_Initialize succeeds.
    if (child == 0) {
        // Exit codes name the step that failed.
        CK_ULONG n = 0;
        if (F()->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(10);
        if (F()->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(11);
        if (F()->C_Initialize(nullptr) != CKR_OK) _exit(12);
        CK_SESSION_HANDLE cs = Open(slot);
        if (!cs) _exit(13);
        // The key generated by the parent has to be found again through the child's freshly
        // initialised library by class and CKA_ID "1".
        const CK_OBJECT_HANDLE key = FindOne(F(), cs, CKO_PRIVATE_KEY, Bytes{'1'});
        if (!key) _exit(14);
        CK_RV rv;
        const Bytes data = Data(77);
        const Bytes sig = Sign(cs, CKM_SHA256_RSA_PKCS, key, data, &rv);
        if (rv != CKR_OK || !RsaVerify(mod, "SHA256", data, sig)) _exit(15);
        F()->C_Finalize(nullptr);
        // _exit leaves the child without running the test framework's or the parent's exit
        // handlers, which belong to the parent.
        _exit(0);
    }
    int status = 0;
    // The parent checks that the child exited normally with status 0. Any other code names the
    // step that failed.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The parent's session is untouched by the child's work.
    CK_RV rv;
    const Bytes data = Data(12);
    // After the child finalised its own copy of the library, the parent's session must still sign.
    EXPECT_TRUE(RsaVerify(mod, "SHA256", data, Sign(s, CKM_SHA256_RSA_PKCS, pri, data, &rv)));
}

// The token frame's digest on the token: whole 128-byte blocks go out as they fill.
TEST_F(OpsTest, TokenDigestCarriesTheRemainder) {
    const int id = Plug("current+nolink");  // plain commands in the trace
    using OpenFn = int (*)(const char*, void**);
    using InitFn = int (*)(void**, void*, unsigned, int, const void*);
    using UpdFn = int (*)(void*, const unsigned char*, uint32_t);
    using EndFn = int (*)(void*, unsigned char*, uint32_t*);
    using RelFn = void (*)(void*);
    using CloseFn = void (*)(void*);
    // The module is loaded by symbol name, so a missing symbol leaves a null pointer, and the
    // assertion below catches that before any call.
    auto kopen = reinterpret_cast<OpenFn>(Mod().Symbol("KOpenDevice"));
    auto kinit = reinterpret_cast<InitFn>(Mod().Symbol("KInitHash"));
    auto kupd = reinterpret_cast<UpdFn>(Mod().Symbol("KUpdateHash"));
    auto kend = reinterpret_cast<EndFn>(Mod().Symbol("KEndHash"));
    auto krel = reinterpret_cast<RelFn>(Mod().Symbol("KReleaseHash"));
    auto kclose = reinterpret_cast<CloseFn>(Mod().Symbol("KCloseDevice"));
    ASSERT_TRUE(kopen && kinit && kupd && kend && krel && kclose);
    void* dev = nullptr;
    ASSERT_EQ(0, kopen(Bed().MspDeviceString(id).c_str(), &dev));
    void* rec = nullptr;
    // rec receives the hash record. Every later call works on it, and it is released before the
    // device is closed.
    ASSERT_EQ(0, kinit(&rec, dev, 0x800C, 0, nullptr));
    const Bytes data = Data(200);
    Bed().ClearTrace();
    // 200 bytes cover one whole 128-byte block, which must go to the token now. The remaining
    // 200-128=72 bytes stay buffered in the record.
    ASSERT_EQ(0, kupd(rec, data.data(), 200));
    auto digestCommands = [&] {
        int n = 0;
        for (const vt::TraceEntry& e : Bed().Trace(id))
            if (e.command.substr(0, 4) == "80C0") ++n;
        return n;
    };
    EXPECT_EQ(1, digestCommands()) << "128 bytes sent, 72 kept";
    unsigned char out[32];
    uint32_t n = 0;
    Bed().ClearTrace();
    // The trace is cleared again, so the single count here is the final command carrying the
    // buffered 72 bytes.
    ASSERT_EQ(0, kend(rec, out, &n));
    EXPECT_EQ(1, digestCommands()) << "the 72 bytes with the final";
    // The 32 returned bytes must equal OpenSSL's SHA-256 of the full 200 bytes, which shows that
    // the kept remainder was not lost.
    EXPECT_EQ(OsslDigest("SHA256", data), Bytes(out, out + 32));
    EXPECT_EQ(0, kend(rec, out, &n)) << "a second end does nothing";
    krel(rec);
    kclose(dev);
}

}  // namespace
}  // namespace p11t

namespace p11t {
namespace {

// One short flow over a HID token (each command costs a report exchange):
// open, log in, token random numbers, an empty search, log out.
TEST_F(OpsTest, HidTokenSession) {
    // The token is attached over a HID link instead of the default link.
    const int id = Plug("current", vt::Link::Hid);
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    Bytes a(32), b(32);
    ASSERT_EQ(CKR_OK, F()->C_GenerateRandom(s, a.data(), a.size()));
    ASSERT_EQ(CKR_OK, F()->C_GenerateRandom(s, b.data(), b.size()));
    EXPECT_NE(a, b);
    // No private key was generated on this token, so the search must return CK_INVALID_HANDLE.
    EXPECT_EQ(CK_INVALID_HANDLE, FindOne(F(), s, CKO_PRIVATE_KEY));
    EXPECT_EQ(CKR_OK, F()->C_Logout(s));
    // After logout, a login with a wrong PIN must be refused. The login with the fixture's PIN
    // right after must still succeed.
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(s, "00000000"));
    EXPECT_EQ(CKR_OK, Login(s));
}

}  // namespace
}  // namespace p11t
