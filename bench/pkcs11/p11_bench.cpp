// C_Sign SHA256-RSA-2048, C_Sign SM2 with SM3, C_Verify SHA256-RSA-2048 and
// C_Digest SHA-256 over 1 MiB through our module (a bulk-only virtual token
// without an owner's key, in this process) and through SoftHSM2 in the same
// run. Prints time per operation, the ratio SoftHSM2 / ours (1.0 or more:
// ours is as fast or faster) and the APDUs each of our operations sends.
// SoftHSM2 has no SM2: its ECDSA P-256 over a SHA-256 digest stands beside ours.
//
//   umockdev-wrapper p11_bench [SOFTHSM2_MODULE]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "Testbed.h"
#include "p11_module.h"

using p11t::Bytes;
using p11t::Module;

namespace {

const char kPin[] = "36052917";

struct Side {
    Module* mod = nullptr;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0, ecPri = 0;
};

CK_FUNCTION_LIST* F(const Side& side) { return side.mod->get(); }

bool OpenLogin(Side& side, CK_SLOT_ID slot, const char* pin) {
    CK_FUNCTION_LIST* f = F(side);
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &side.s) != CKR_OK) return false;
    return f->C_Login(side.s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin)) ==
           CKR_OK;
}

bool GenRsa(Side& side) {
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, const_cast<char*>("1"), 1},
                          {CKA_LABEL, const_cast<char*>("bench"), 5}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, e, 3}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, const_cast<char*>("1"), 1}, {CKA_SIGN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1}};
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return F(side)->C_GenerateKeyPair(side.s, &m, pub, 6, pri, 4, &side.rsaPub, &side.rsaPri) == CKR_OK;
}

bool GenEc(Side& side, bool ours) {
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_HANDLE pub = 0;
    // P-256 for the reference.
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pubOurs[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, const_cast<char*>("2"), 1},
                              {CKA_LABEL, const_cast<char*>("bench"), 5}};
    CK_ATTRIBUTE pubRef[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, const_cast<char*>("2"), 1}, {CKA_EC_PARAMS, p256, 10},
                             {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, const_cast<char*>("2"), 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM m = {ours ? 0x80000080UL : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return F(side)->C_GenerateKeyPair(side.s, &m, ours ? pubOurs : pubRef, ours ? 3 : 4, pri, 3, &pub, &side.ecPri) ==
           CKR_OK;
}

// Mean milliseconds per call over a fixed number of rounds.
double Time(int rounds, const std::function<bool()>& op) {
    if (!op()) return -1;  // warm-up, and a failing operation is reported as such
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!op()) return -1;
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / rounds;
}

bool Sign(const Side& side, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data, Bytes* sig) {
    CK_MECHANISM m = {mech, nullptr, 0};
    CK_RV rv = F(side)->C_SignInit(side.s, &m, key);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "C_SignInit %#lx\n", rv);
        return false;
    }
    sig->resize(512);
    CK_ULONG n = sig->size();
    rv = F(side)->C_Sign(side.s, const_cast<unsigned char*>(data.data()), data.size(), sig->data(), &n);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "C_Sign %#lx\n", rv);
        return false;
    }
    sig->resize(n);
    return true;
}

bool Verify(const Side& side, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (F(side)->C_VerifyInit(side.s, &m, key) != CKR_OK) return false;
    return F(side)->C_Verify(side.s, const_cast<unsigned char*>(data.data()), data.size(),
                             const_cast<unsigned char*>(sig.data()), sig.size()) == CKR_OK;
}

bool Digest(const Side& side, const Bytes& data) {
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    if (F(side)->C_DigestInit(side.s, &m) != CKR_OK) return false;
    unsigned char out[32];
    CK_ULONG n = sizeof out;
    return F(side)->C_Digest(side.s, const_cast<unsigned char*>(data.data()), data.size(), out, &n) == CKR_OK;
}

// A SoftHSM2 token in a private directory.
bool PrepareSoftHsm(std::string* dir) {
    char tmpl[] = "/tmp/p11bench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    *dir = tmpl;
    mkdir((*dir + "/tokens").c_str(), 0700);
    std::ofstream conf(*dir + "/softhsm2.conf");
    conf << "directories.tokendir = " << *dir << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    conf.close();
    setenv("SOFTHSM2_CONF", (*dir + "/softhsm2.conf").c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* refPath = argc > 1 ? argv[1] : "/usr/lib/softhsm/libsofthsm2.so";
    vt::Testbed bed;
    if (!bed.Ok()) {
        std::fprintf(stderr, "p11_bench: run under umockdev-wrapper (%s)\n", bed.Error().c_str());
        return 2;
    }
    vt::TokenConfig cfg;
    cfg.name = "p11bench" + std::to_string(getpid());
    cfg.card.name = cfg.name;
    cfg.card.profile = "current+nokey";
    const int tok = bed.AddToken(cfg);

    Module ours(P11_TEST_MODULE);
    std::string hsmDir;
    if (!PrepareSoftHsm(&hsmDir)) return 1;
    Module ref(refPath);
    if (!ours.get() || !ref.get()) {
        std::fprintf(stderr, "p11_bench: cannot load %s\n", !ours.get() ? P11_TEST_MODULE : refPath);
        return 1;
    }
    Side a{&ours}, b{&ref};
    if (ours->C_Initialize(nullptr) != CKR_OK || ref->C_Initialize(nullptr) != CKR_OK) return 1;
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    if (ours->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n != 1 || !OpenLogin(a, slot, kPin)) return 1;
    // SoftHSM2: initialise a token in the first free slot.
    CK_SLOT_ID slots[8];
    n = 8;
    ref->C_GetSlotList(CK_FALSE, slots, &n);
    unsigned char label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "bench", 5);
    CK_UTF8CHAR so[] = "12345678";
    if (n == 0 || ref->C_InitToken(slots[0], so, 8, label) != CKR_OK) return 1;
    n = 8;
    ref->C_GetSlotList(CK_TRUE, slots, &n);
    CK_SESSION_HANDLE init = 0;
    ref->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &init);
    ref->C_Login(init, CKU_SO, so, 8);
    ref->C_InitPIN(init, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8);
    ref->C_Logout(init);
    ref->C_CloseSession(init);
    if (!OpenLogin(b, slots[0], kPin)) return 1;
    if (!GenRsa(a) || !GenRsa(b) || !GenEc(a, true) || !GenEc(b, false)) {
        std::fprintf(stderr, "p11_bench: key generation failed\n");
        return 1;
    }

    const Bytes msg(1000, 0x5A), mib(1 << 20, 0xA5);
    Bytes sigA, sigB;
    Sign(a, CKM_SHA256_RSA_PKCS, a.rsaPri, msg, &sigA);
    Sign(b, CKM_SHA256_RSA_PKCS, b.rsaPri, msg, &sigB);
    struct Row {
        const char* name;
        int rounds;
        std::function<bool()> ours, ref;
    } rows[] = {
        {"C_Sign SHA256-RSA-2048", 20, [&] { Bytes s; return Sign(a, CKM_SHA256_RSA_PKCS, a.rsaPri, msg, &s); },
         [&] { Bytes s; return Sign(b, CKM_SHA256_RSA_PKCS, b.rsaPri, msg, &s); }},
        {"C_Sign SM2-SM3 (ref: ECDSA-SHA256 P-256)", 50,
         [&] { Bytes s; return Sign(a, 0x80000081UL, a.ecPri, msg, &s); },
         [&] {
             // SoftHSM2 signs a digest with CKM_ECDSA: hash in the same process first.
             Bytes s, h(32);
             CK_MECHANISM dm = {CKM_SHA256, nullptr, 0};
             CK_ULONG hn = 32;
             if (ref->C_DigestInit(b.s, &dm) != CKR_OK ||
                 ref->C_Digest(b.s, const_cast<unsigned char*>(msg.data()), msg.size(), h.data(), &hn) != CKR_OK)
                 return false;
             return Sign(b, CKM_ECDSA, b.ecPri, h, &s);
         }},
        {"C_Verify SHA256-RSA-2048", 200, [&] { return Verify(a, a.rsaPub, msg, sigA); },
         [&] { return Verify(b, b.rsaPub, msg, sigB); }},
        {"C_Digest SHA-256 1 MiB", 20, [&] { return Digest(a, mib); }, [&] { return Digest(b, mib); }},
    };
    std::printf("%-42s %12s %12s %8s %8s\n", "operation", "ours ms", "SoftHSM2 ms", "ratio", "APDUs");
    for (const Row& r : rows) {
        bed.ClearTrace();
        const bool one = r.ours();
        const size_t apdus = one ? bed.Trace(tok).size() : 0;
        const double tOurs = Time(r.rounds, r.ours);
        const double tRef = Time(r.rounds, r.ref);
        if (tOurs < 0 || tRef < 0) {
            std::printf("%-42s %12s\n", r.name, tOurs < 0 ? "ours failed" : "SoftHSM2 failed");
            continue;
        }
        std::printf("%-42s %12.3f %12.3f %8.2f %8zu\n", r.name, tOurs, tRef, tRef / tOurs, apdus);
    }
    ours->C_Finalize(nullptr);
    ref->C_Finalize(nullptr);
    std::string cmd = "rm -rf -- '" + hsmDir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
