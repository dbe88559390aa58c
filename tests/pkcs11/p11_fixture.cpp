/*
 * Provides the gtest fixture and helpers that the PKCS#11 tests run against one loaded module and
 * a virtual testbed of tokens. The testbed and module are process-wide singletons, while each test
 * gets fresh module state: SetUp initializes the module, Plug adds a token and records its id in
 * ids_, SlotOf finds its slot, Open and Login give a session, and GenPair and Sign work through
 * the module's function list. TearDown finalizes the module and unplugs every token recorded in
 * ids_. RsaVerify, Sm2Verify and OsslDigest recompute results with OpenSSL alone, so the module's
 * signatures are checked by code outside it.
 */
#include "p11_fixture.h"

#include "ossl_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <unistd.h>

namespace p11t {

vt::Testbed& Bed() {
    // Allocated on the heap and never deleted, so no static destructor ever runs on it at exit.
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

Module& Mod() {
    // Loaded on the first call only; later calls and every test share the same module object.
    static Module* m = new Module(P11_TEST_MODULE);
    return *m;
}

void P11Test::SetUp() {
    // An assertion failure in SetUp stops the test before its body runs, so no test runs without a
    // working testbed and module.
    ASSERT_TRUE(Bed().Ok()) << Bed().Error();
    ASSERT_NE(nullptr, Mod().get()) << Mod().Error();
    // Each test initializes the module afresh; TearDown pairs this with C_Finalize.
    ASSERT_EQ(CKR_OK, F()->C_Initialize(nullptr));
}

void P11Test::TearDown() {
    // Finalize comes first, then each token this test plugged and that is still present is
    // unplugged, so the next test starts with no tokens from this one and SlotOf there sees a
    // single slot.
    F()->C_Finalize(nullptr);
    for (int id : ids_)
        if (Bed().IsPlugged(id)) Bed().Unplug(id);
    ids_.clear();
}

int P11Test::Plug(const std::string& profile, vt::Link link) {
    static int seq = 0;
    vt::TokenConfig cfg;
    // The process id and a counter kept across all tests give each token a distinct name, for
    // example p11<pid>_0, then p11<pid>_1 for the next Plug.
    cfg.name = "p11" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    cfg.link = link;
    cfg.card.profile = profile;
    cfg.card.name = cfg.name;
    const int id = Bed().AddToken(cfg);
    // A negative id means the testbed refused the token; it is returned but not recorded, so
    // TearDown never tries to unplug it.
    if (id >= 0) {
        ids_.push_back(id);
        Bed().SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 0);
    }
    return id;
}

CK_SLOT_ID P11Test::SlotOf(int id) {
    // Each test plugs its own token and the others are gone: the one slot is it.
    if (!Bed().IsPlugged(id)) return 0;
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    // Any failure, including more than four present slots or a count other than one, yields 0,
    // which callers treat as no slot.
    if (F()->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n != 1) return 0;
    return slots[0];
}

CK_SESSION_HANDLE P11Test::Open(CK_SLOT_ID slot, bool login) {
    CK_SESSION_HANDLE h = 0;
    // A result of 0 means either the open or the login failed; callers assert on it.
    if (F()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return 0;
    if (login && Login(h) != CKR_OK) return 0;
    return h;
}

CK_RV P11Test::Login(CK_SESSION_HANDLE s, const char* pin) {
    // The PIN length comes from strlen, so the PIN must be a NUL-terminated string.
    return F()->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin));
}

CK_RV P11Test::GenPair(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, const std::string& id, const std::string& label,
                       CK_ULONG bits, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof yes},
                           {CKA_ID, const_cast<char*>(id.data()), id.size()},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                           {CKA_MODULUS_BITS, &bits, sizeof bits}};
    // The private template carries only the token flag and the same CKA_ID, so both halves share
    // the ID that FindOne later searches by.
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_MECHANISM m = {mech, nullptr, 0};
    // CKA_MODULUS_BITS is the last row of the public template, so passing 3 instead of 4 drops it
    // for any mechanism other than RSA key generation.
    return F()->C_GenerateKeyPair(s, &m, pubT, mech == CKM_RSA_PKCS_KEY_PAIR_GEN ? 4 : 3, priT, 2, pub, pri);
}

Bytes P11Test::Sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv) {
    CK_MECHANISM m = {mech, nullptr, 0};
    *rv = F()->C_SignInit(s, &m, key);
    if (*rv != CKR_OK) return {};
    CK_ULONG n = 0;
    *rv = F()->C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), nullptr, &n);
    if (*rv != CKR_OK) return {};
    Bytes sig(n);
    *rv = F()->C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), sig.data(), &n);
    sig.resize(*rv == CKR_OK ? n : 0);
    return sig;
}

bool RsaVerify(const Bytes& modulus, const char* digest, const Bytes& data, const Bytes& sig) {
    EVP_PKEY* key = tolva_test::RsaPublicKey(modulus);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Any null handle or failed step leaves ok false; the free calls below accept null, so cleanup
    // is the same on every path.
    const bool ok = key && md && EVP_DigestVerifyInit_ex(md, nullptr, digest, nullptr, nullptr, key, nullptr) > 0 &&
                    EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

bool Sm2Verify(const Bytes& ecPoint, const Bytes& data, const Bytes& derSig) {
    // Only a 67-byte value passes: tag 0x04 and length 0x41 (65) followed by the 65-byte
    // uncompressed point, which is handed on without those two header bytes.
    if (ecPoint.size() != 67 || ecPoint[0] != 0x04 || ecPoint[1] != 0x41) return false;
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, ecPoint.data() + 2, 65);
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = kc && EVP_PKEY_fromdata_init(kc) > 0 && EVP_PKEY_fromdata(kc, &key, EVP_PKEY_PUBLIC_KEY, p) > 0;
    // The signer's identity enters Z; it is set on the key context before the digest starts.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The key context is made only after the key was built; with ok false every later step is
    // skipped and only the frees run.
    EVP_PKEY_CTX* pc = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    static const char kId[] = "1234567812345678";
    // The identity length is passed as 16 explicitly, so the string's terminator never enters Z.
    ok = ok && pc && EVP_PKEY_CTX_set1_id(pc, kId, 16) > 0;
    if (ok) EVP_MD_CTX_set_pkey_ctx(md, pc);
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) > 0 &&
         EVP_DigestVerify(md, derSig.data(), derSig.size(), data.data(), data.size()) == 1;
    // md is freed before pc, which it uses.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(kc);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    return ok;
}

Bytes OsslDigest(const char* name, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    // On a failed fetch or digest n is set to 0, so the result is empty rather than
    // EVP_MAX_MD_SIZE bytes of zeros.
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) n = 0;
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

}  // namespace p11t
