// C_Sign SHA256-RSA-2048, C_Sign SM2 with SM3, C_Verify SHA256-RSA-2048 and
// C_Digest SHA-256 over 1 MiB through our PKCS#11 module, side by side in one
// run with SoftHSM2 doing the same work:
//   direct  - the module (linked in) with one more transport that hands each
//             frame to the card simulator in this process: the host stack
//             plus the card's own work; the card's share is timed apart
//             (thread CPU time), so host/card is what the host adds;
//   vtoken  - the same module over the bulk-only virtual token under
//             umockdev (only when run under umockdev-wrapper);
//   SoftHSM2 - the reference (package softhsm2). It has no SM2: its ECDSA
//             P-256 over a SHA-256 digest made in the same process stands
//             beside our SM2 row.
// The three run in turn within each round; the medians of the rounds are
// printed with the ratios SoftHSM2 / ours (1.0 or more: ours is as fast or
// faster) and the APDUs each of our operations sends.
//
//   [umockdev-wrapper] p11_bench [SOFTHSM2_MODULE] [ROUNDS_FACTOR]
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "MSPProvider.h"
#include "SKFInit.h"
#include "Testbed.h"
#include "VirtualCard.h"
#include "card_transport.h"
#include "p11_module.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

using p11t::Bytes;
using p11t::Module;

namespace {

const char kPin[] = "36052917";

double ThreadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Hands frames straight to the card, counts them and times the card.
// Times the card's own work on this thread's CPU clock.
class CTSPDirect : public tolva_test::CardTransport {
public:
    using CardTransport::CardTransport;
    double cardCpu = 0;
    unsigned long frames = 0;

private:
    vt::Bytes Exchange(const vt::Bytes& frame) override {
        const double t0 = ThreadCpu();
        vt::Bytes r = CardTransport::Exchange(frame);
        cardCpu += ThreadCpu() - t0;
        ++frames;
        return r;
    }
};

struct Side {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0, ecPri = 0;
    bool ok = false;
};

bool OpenLogin(Side& side, CK_SLOT_ID slot, const char* pin) {
    if (side.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &side.s) != CKR_OK)
        return false;
    return side.f->C_Login(side.s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                           strlen(pin)) == CKR_OK;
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
    return side.f->C_GenerateKeyPair(side.s, &m, pub, 6, pri, 4, &side.rsaPub, &side.rsaPri) == CKR_OK;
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
    return side.f->C_GenerateKeyPair(side.s, &m, ours ? pubOurs : pubRef, ours ? 3 : 4, pri, 3, &pub,
                                     &side.ecPri) == CKR_OK;
}

bool Sign(const Side& side, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data, Bytes* sig) {
    CK_MECHANISM m = {mech, nullptr, 0};
    CK_RV rv = side.f->C_SignInit(side.s, &m, key);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "C_SignInit %#lx\n", rv);
        return false;
    }
    sig->resize(512);
    CK_ULONG n = sig->size();
    rv = side.f->C_Sign(side.s, const_cast<unsigned char*>(data.data()), data.size(), sig->data(), &n);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "C_Sign %#lx\n", rv);
        return false;
    }
    sig->resize(n);
    return true;
}

bool Verify(const Side& side, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (side.f->C_VerifyInit(side.s, &m, key) != CKR_OK) return false;
    return side.f->C_Verify(side.s, const_cast<unsigned char*>(data.data()), data.size(),
                            const_cast<unsigned char*>(sig.data()), sig.size()) == CKR_OK;
}

bool Digest(const Side& side, const Bytes& data) {
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    if (side.f->C_DigestInit(side.s, &m) != CKR_OK) return false;
    unsigned char out[32];
    CK_ULONG n = sizeof out;
    return side.f->C_Digest(side.s, const_cast<unsigned char*>(data.data()), data.size(), out, &n) == CKR_OK;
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

bool InitSoftHsm(Side& b) {
    CK_FUNCTION_LIST* ref = b.f;
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    ref->C_GetSlotList(CK_FALSE, slots, &n);
    unsigned char label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "bench", 5);
    CK_UTF8CHAR so[] = "12345678";
    if (n == 0 || ref->C_InitToken(slots[0], so, 8, label) != CKR_OK) return false;
    n = 8;
    ref->C_GetSlotList(CK_TRUE, slots, &n);
    CK_SESSION_HANDLE init = 0;
    ref->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &init);
    ref->C_Login(init, CKU_SO, so, 8);
    ref->C_InitPIN(init, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8);
    ref->C_Logout(init);
    ref->C_CloseSession(init);
    return OpenLogin(b, slots[0], kPin);
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const char* refPath = argc > 1 ? argv[1] : "/usr/lib/softhsm/libsofthsm2.so";
    const int factor = argc > 2 ? std::max(1, atoi(argv[2])) : 1;  // longer runs for profiling
    // The module's log goes to a private directory, at its usual level.
    char logDir[] = "/tmp/p11bench-log-XXXXXX";
    if (mkdtemp(logDir)) LOG_SetDirectory((std::string(logDir) + "/").c_str());
    static std::string noLock = "/nonexistent-p11-bench/qxtolvalockfile";
    SkfSetManagerConfig(SkfStartConfig{noLock.c_str(), "true"});
    SkfLayerInit();

    // direct: the card simulator behind a transport of this process.
    vt::CardOptions opt;
    opt.profile = "current+nokey";
    opt.name = "p11direct" + std::to_string(getpid());
    std::unique_ptr<vt::VirtualCard> card = vt::CreateVirtualCard(opt);
    auto* tsp = new CTSPDirect(card.get(), "#/dev/p11direct" + std::to_string(getpid()));  // owned by msp
    tolva_test::InstallTransport(tsp);

    // vtoken: under umockdev-wrapper only.
    vt::Testbed bed;
    int tok = -1;
    if (bed.Ok()) {
        vt::TokenConfig cfg;
        cfg.name = "p11bench" + std::to_string(getpid());
        cfg.card.name = cfg.name;
        cfg.card.profile = "current+nokey";
        tok = bed.AddToken(cfg);
    } else {
        std::fprintf(stderr, "p11_bench: no virtual token (run under umockdev-wrapper for it): %s\n",
                     bed.Error().c_str());
    }

    CK_FUNCTION_LIST* ours = nullptr;
    std::string hsmDir;
    if (C_GetFunctionList(&ours) != CKR_OK || !PrepareSoftHsm(&hsmDir)) return 1;
    Module ref(refPath);
    if (!ref.get()) {
        std::fprintf(stderr, "p11_bench: cannot load %s\n", refPath);
        return 1;
    }
    if (ours->C_Initialize(nullptr) != CKR_OK || ref->C_Initialize(nullptr) != CKR_OK) return 1;

    // Our slots: the one whose token info reached the direct transport is
    // the direct card, any other the virtual token.
    Side direct{ours}, vtoken{ours}, hsm{ref.get()};
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    if (ours->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return 1;
    for (CK_ULONG i = 0; i < n; ++i) {
        const unsigned long before = tsp->frames;
        CK_TOKEN_INFO info;
        if (ours->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        Side& side = tsp->frames != before ? direct : vtoken;
        side.ok = OpenLogin(side, slots[i], kPin) && GenRsa(side) && GenEc(side, true);
    }
    hsm.ok = InitSoftHsm(hsm) && GenRsa(hsm) && GenEc(hsm, false);
    if (!direct.ok || !hsm.ok) {
        std::fprintf(stderr, "p11_bench: set-up failed (direct %d, SoftHSM2 %d)\n", direct.ok, hsm.ok);
        return 1;
    }

    const Bytes msg(1000, 0x5A), mib(1 << 20, 0xA5);
    Bytes sigDirect, sigVtoken, sigHsm;
    Sign(direct, CKM_SHA256_RSA_PKCS, direct.rsaPri, msg, &sigDirect);
    if (vtoken.ok) Sign(vtoken, CKM_SHA256_RSA_PKCS, vtoken.rsaPri, msg, &sigVtoken);
    Sign(hsm, CKM_SHA256_RSA_PKCS, hsm.rsaPri, msg, &sigHsm);

    using Op = std::function<bool(Side&)>;
    struct Row {
        const char* name;
        int rounds;
        Op ours, ref;
    } rows[] = {
        {"C_Sign SHA256-RSA-2048", 40,
         [&](Side& s) { Bytes sig; return Sign(s, CKM_SHA256_RSA_PKCS, s.rsaPri, msg, &sig); },
         [&](Side& s) { Bytes sig; return Sign(s, CKM_SHA256_RSA_PKCS, s.rsaPri, msg, &sig); }},
        {"C_Sign SM2-SM3 (ref: ECDSA-SHA256 P-256)", 60,
         [&](Side& s) { Bytes sig; return Sign(s, 0x80000081UL, s.ecPri, msg, &sig); },
         [&](Side& s) {
             // SoftHSM2 signs a digest with CKM_ECDSA: hash in the same process first.
             Bytes sig, h(32);
             CK_MECHANISM dm = {CKM_SHA256, nullptr, 0};
             CK_ULONG hn = 32;
             if (s.f->C_DigestInit(s.s, &dm) != CKR_OK ||
                 s.f->C_Digest(s.s, const_cast<unsigned char*>(msg.data()), msg.size(), h.data(), &hn) != CKR_OK)
                 return false;
             return Sign(s, CKM_ECDSA, s.ecPri, h, &sig);
         }},
        {"C_Verify SHA256-RSA-2048", 300,
         [&](Side& s) { return Verify(s, s.rsaPub, msg, &s == &direct ? sigDirect : sigVtoken); },
         [&](Side& s) { return Verify(s, s.rsaPub, msg, sigHsm); }},
        {"C_Digest SHA-256 1 MiB", 30, [&](Side& s) { return Digest(s, mib); },
         [&](Side& s) { return Digest(s, mib); }},
    };

    std::printf("%-42s %9s %9s %9s %9s %9s %6s %8s %8s %9s %6s\n", "operation", "direct ms", "vtoken ms", "SoftHSM2",
                "ratio/dir", "ratio/vt", "APDUs", "card us", "host us", "host/card", "vtAPDU");
    for (Row& r : rows) {
        r.rounds *= factor;
        // Warm-up, and a failing operation is reported as such.
        bool okD = r.ours(direct), okH = r.ref(hsm), okV = vtoken.ok && r.ours(vtoken);
        std::vector<double> tD, tV, tH;
        double cpuD = 0, cardD = 0;
        const unsigned long frames0 = tsp->frames;
        size_t vtApdus = 0;
        for (int i = 0; i < r.rounds && okD && okH; ++i) {
            const double card0 = tsp->cardCpu, cpu0 = ThreadCpu();
            auto t0 = std::chrono::steady_clock::now();
            okD = r.ours(direct);
            auto t1 = std::chrono::steady_clock::now();
            cpuD += ThreadCpu() - cpu0;
            cardD += tsp->cardCpu - card0;
            okH = r.ref(hsm) && okH;
            auto t2 = std::chrono::steady_clock::now();
            tD.push_back(Ms(t1 - t0));
            tH.push_back(Ms(t2 - t1));
            if (okV && i % 4 == 0) {  // the virtual token is slow: every fourth round
                if (tok >= 0) bed.ClearTrace();
                auto t3 = std::chrono::steady_clock::now();
                okV = r.ours(vtoken);
                tV.push_back(Ms(std::chrono::steady_clock::now() - t3));
                if (tok >= 0) vtApdus = bed.Trace(tok).size();
            }
        }
        if (!okD || !okH) {
            std::printf("%-42s %s\n", r.name, !okD ? "ours failed" : "SoftHSM2 failed");
            continue;
        }
        const double d = Median(tD), h = Median(tH), v = okV ? Median(tV) : -1;
        const double apdus = double(tsp->frames - frames0) / r.rounds;
        char vt[16] = "-", rv[16] = "-", hc[16] = "-", va[16] = "-";
        if (v > 0) {
            snprintf(vt, sizeof vt, "%.3f", v);
            snprintf(rv, sizeof rv, "%.2f", h / v);
            snprintf(va, sizeof va, "%zu", vtApdus);
        }
        if (cardD > 0) snprintf(hc, sizeof hc, "%.3f", (cpuD - cardD) / cardD);
        std::printf("%-42s %9.3f %9s %9.3f %9.2f %9s %6.1f %8.1f %8.1f %9s %6s\n", r.name, d, vt, h, h / d, rv, apdus,
                    1e6 * cardD / r.rounds, 1e6 * (cpuD - cardD) / r.rounds, hc, va);
    }
    ours->C_Finalize(nullptr);
    ref->C_Finalize(nullptr);
    std::string cmd = "rm -rf -- '" + hsmDir + "' '" + logDir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
