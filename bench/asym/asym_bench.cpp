// SM2 sign and verify and RSA-2048 sign through the SKF exports; SM4-CBC
// and SM3 over 1 MiB through the SKF exports beside OpenSSL.
//
// Times are CPU time of the calling thread (the vtoken rows also spend time
// on umockdev's thread, which they do not count). "direct": a transport that hands each frame to the card simulator in this
// process; the time spent inside the card is measured apart, so
// host_share = (total - card) / card is what the host stack adds to the
// card's own work. "vtoken": the bulk-only virtual token under umockdev
// (run under umockdev-wrapper; skipped otherwise). "openssl": the same
// operation through OpenSSL EVP. apdus_per_op counts the exchanges.
// The 1 MiB rows run ours and OpenSSL in turn within each iteration and
// report both throughputs and ratio = ours / OpenSSL; SM4 is computed on the
// host, SM3 on the host for a legacy token and on the token's engine for a
// current one.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "Log.h"
#include "MSPProvider.h"
#include "SKFContext.h"
#include "SKFInit.h"
#include "Testbed.h"
#include "VirtualCard.h"
#include "card_transport.h"
#include "ossl_asym.h"

// Setup calls this for the legacy device and connects to it only when it returns true.
bool BenchFormatLegacy(const std::string& devStr, const char* userPin);

namespace {

// CPU time of the calling thread: the direct transport runs the card on it,
// so host and card shares stay apart even on a loaded machine.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    // Per-thread CPU time in nanoseconds: 2 s and 500 ns give 2000000500. tv_sec is widened to
    // int64_t before the multiplication so it cannot overflow a narrower type.
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};
using tolva_test::Bytes;

// Times the card's own work.
class CTSPDirect : public tolva_test::CardTransport {
public:
    using CardTransport::CardTransport;
    // Running totals that only grow; benchmarks read differences taken before and after their
    // loops.
    Clock::duration cardTime{};
    size_t exchanges = 0;

private:
    // Only the base Exchange is timed, so the counter holds the card's work and excludes the host
    // stack that called it.
    vt::Bytes Exchange(const vt::Bytes& frame) override {
        auto t0 = Clock::now();
        vt::Bytes r = CardTransport::Exchange(frame);
        cardTime += Clock::now() - t0;
        ++exchanges;
        return r;
    }
};

// One token opened through SKF: the user logged in, an SM2 and an RSA-2048
// container with signing keys.
struct Token {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER sm2 = nullptr, rsa = nullptr;
    ECCPUBLICKEYBLOB sm2Pub;
    RSAPUBLICKEYBLOB rsaPub;
    // Takes the name by value because SKF_ConnectDev wants a writable char*. The chain stops at
    // the first failing call and returns false, leaving later handles null.
    bool Open(std::string name) {
        if (SKF_ConnectDev(&name[0], &dev) != SAR_OK) return false;
        char appName[] = "QXKEY", pin[] = "36052917", c1[] = "bench-sm2", c2[] = "bench-rsa";
        ULONG retry = 0;
        return SKF_OpenApplication(dev, appName, &app) == SAR_OK &&
               SKF_VerifyPIN(app, USER_TYPE, pin, &retry) == SAR_OK &&
               SKF_CreateContainer(app, c1, &sm2) == SAR_OK && SKF_GenECCKeyPair(sm2, SGD_SM2_1, &sm2Pub) == SAR_OK &&
               SKF_CreateContainer(app, c2, &rsa) == SAR_OK && SKF_GenRSAKeyPair(rsa, 2048, &rsaPub) == SAR_OK;
    }
};

struct Setup {
    std::unique_ptr<vt::VirtualCard> card;
    CTSPDirect* tsp = nullptr;
    Token direct;
    bool directOk = false;
    std::unique_ptr<vt::Testbed> bed;
    int id = -1;
    Token vtoken;
    bool vtokenOk = false;
    // The 32-byte input that the SM2 operations sign and verify.
    Bytes e = Bytes(32, 0x5A);
    Bytes info;
    // A legacy token (SM3 on the host) behind a second direct transport.
    std::unique_ptr<vt::VirtualCard> legacyCard;
    CTSPDirect* legacyTsp = nullptr;
    DEVHANDLE legacy = nullptr;

    // mkdtemp fills in the Xs in place; main reads the finished name to delete the directory.
    char logDir[64] = "/tmp/asym-bench-log-XXXXXX";

    Setup() {
        // The library's log goes to a private directory, at its usual level.
        if (mkdtemp(logDir)) {
            std::string d = std::string(logDir) + "/";
            LOG_SetDirectory(d.c_str());
        }
        // Static so the string outlives the constructor for the whole run.
        static std::string noLock = "/nonexistent-asym-bench/qxtolvalockfile";
        SkfStartConfig cfg = {noLock.c_str(), "true"};
        SkfSetManagerConfig(cfg);
        SkfLayerInit();
        vt::CardOptions opt;
        opt.profile = "current+nokey";
        // The pid in the card and device names makes them differ between concurrent runs.
        opt.name = "asymbench" + std::to_string(getpid());
        card = vt::CreateVirtualCard(opt);
        tsp = new CTSPDirect(card.get());
        tolva_test::InstallTransport(tsp);
        directOk = direct.Open("#/dev/asymbench" + std::to_string(getpid()) + "09");

        vt::CardOptions lopt;
        lopt.profile = "legacy";
        lopt.name = "asymbenchleg" + std::to_string(getpid());
        legacyCard = vt::CreateVirtualCard(lopt);
        legacyTsp = new CTSPDirect(legacyCard.get());
        legacyTsp->ADeviceType = 8;
        tolva_test::InstallTransport(legacyTsp);
        std::string legName = "#/dev/asymbenchleg" + std::to_string(getpid()) + "08";
        // legacy stays null unless formatting succeeded, and the Sm3Host row then skips.
        if (BenchFormatLegacy(legName, "12345678")) {
            legacyCard->PowerCycle();
            if (SKF_ConnectDev(&legName[0], &legacy) != SAR_OK) legacy = nullptr;
        }

        // vtokenOk stays false if the testbed, AddToken or Open fails, and the vtoken rows then
        // skip.
        bed.reset(new vt::Testbed());
        if (bed->Ok()) {
            vt::TokenConfig tc;
            tc.name = "asymvt" + std::to_string(getpid());
            tc.link = vt::Link::Bot;
            tc.card.profile = "current+nokey";
            tc.card.name = tc.name;
            id = bed->AddToken(tc);
            if (id >= 0) vtokenOk = vtoken.Open(bed->DeviceString(id) + "01");
        }
        // The last 51 bytes of a 256-byte PKCS#1 SHA-256 block are the 19-byte DigestInfo header
        // plus the 32-byte digest; RSASignData receives this, while OpenSSL receives the bare
        // digest with the hash named.
        Bytes digest = tolva_test::Sha256(e);
        Bytes block = tolva_test::Pkcs1Sha256Block(digest.data(), 256);
        info.assign(block.end() - 51, block.end());
    }
};

// Read by main, so the log directory is removed only when a Setup was built.
Setup* g_setup = nullptr;  // once the first benchmark has run

Setup& S() {
    // The static initialiser runs once on first use and records the same pointer in g_setup.
    static Setup* s = g_setup = new Setup();
    return *s;
}

enum class Op { Sm2Sign, Sm2Verify, RsaSign };

// One signature is made before timing, which fails fast on a broken token and gives verify a valid
// signature. Counters come from differences, so earlier rows' exchanges are not counted: 3000
// exchanges over 1000 ops give apdus_per_op 3; total 2 ms against card 1.5 ms gives host_share
// 0.33.
void RunOp(benchmark::State& state, Token& t, Op op, CTSPDirect* tsp, vt::Testbed* bed, int id) {
    Setup& s = S();
    ECCSIGNATUREBLOB sig;
    Bytes rsig(256);
    if (SKF_ECCSignData(t.sm2, s.e.data(), 32, &sig) != SAR_OK) {
        state.SkipWithError("signing failed");
        return;
    }
    size_t ex0 = tsp ? tsp->exchanges : 0;
    Clock::duration card0 = tsp ? tsp->cardTime : Clock::duration{};
    // The signature above ran before this, so the trace counts only exchanges made in the loop.
    if (bed) bed->ClearTrace();
    auto t0 = Clock::now();
    size_t ops = 0;
    for (auto _ : state) {
        ULONG rv = SAR_OK;
        if (op == Op::Sm2Sign) {
            rv = SKF_ECCSignData(t.sm2, s.e.data(), 32, &sig);
        } else if (op == Op::Sm2Verify) {
            rv = SKF_ECCVerify(t.dev, &t.sm2Pub, s.e.data(), 32, &sig);
        } else {
            ULONG len = 256;
            rv = SKF_RSASignData(t.rsa, s.info.data(), ULONG(s.info.size()), rsig.data(), &len);
        }
        if (rv != SAR_OK) {
            state.SkipWithError("operation failed");
            return;
        }
        ++ops;
    }
    // Covers the whole loop, including the benchmark library's own per-iteration overhead.
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ops) return;
    if (tsp) {
        const double card = std::chrono::duration<double>(tsp->cardTime - card0).count();
        state.counters["apdus_per_op"] = double(tsp->exchanges - ex0) / double(ops);
        state.counters["card_us_per_op"] = 1e6 * card / double(ops);
        state.counters["host_us_per_op"] = 1e6 * (total - card) / double(ops);
        // Skipped when no card time was measured, avoiding a division by zero.
        if (card > 0) state.counters["host_share"] = (total - card) / card;
    }
    if (bed) state.counters["apdus_per_op"] = double(bed->Trace(id).size()) / double(ops);
}

void BM_Direct(benchmark::State& state, Op op) {
    if (!S().directOk) {
        state.SkipWithError("direct token not opened");
        return;
    }
    RunOp(state, S().direct, op, S().tsp, nullptr, -1);
}

// The same with the log at its error level: the debug lines' share.
void BM_DirectQuietLog(benchmark::State& state, Op op) {
    // The global level is restored afterwards, so later rows log at the usual level again.
    const int level = g_nLogLevel;
    g_nLogLevel = LOG_LEVEL_ERROR;
    BM_Direct(state, op);
    g_nLogLevel = level;
}

void BM_VToken(benchmark::State& state, Op op) {
    if (!S().vtokenOk) {
        state.SkipWithError("no virtual token (run under umockdev-wrapper)");
        return;
    }
    RunOp(state, S().vtoken, op, nullptr, S().bed.get(), S().id);
}

void BM_OpenSsl(benchmark::State& state, Op op) {
    // Generated once, on the first BM_OpenSsl call, and reused by every later row.
    static EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    static EVP_PKEY* rsa = tolva_test::OsslRsaGenerate(2048);
    Setup& s = S();
    Bytes digest = tolva_test::Sha256(s.e);
    EVP_PKEY* key = op == Op::RsaSign ? rsa : sm2;
    Bytes sig(512);
    size_t sigLen = sig.size();
    {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_sign_init(c);
        if (op == Op::RsaSign) {
            EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
            EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
        }
        // SM2 signs the 32-byte input itself, RSA the SHA-256 digest; sigLen is kept for the
        // verify loop.
        EVP_PKEY_sign(c, sig.data(), &sigLen, op == Op::RsaSign ? digest.data() : s.e.data(), 32);
        EVP_PKEY_CTX_free(c);
    }
    for (auto _ : state) {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        int ok = 0;
        if (op == Op::Sm2Verify) {
            EVP_PKEY_verify_init(c);
            ok = EVP_PKEY_verify(c, sig.data(), sigLen, s.e.data(), 32);
        } else {
            EVP_PKEY_sign_init(c);
            if (op == Op::RsaSign) {
                EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
                EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
            }
            size_t n = sig.size();
            ok = EVP_PKEY_sign(c, sig.data(), &n, op == Op::RsaSign ? digest.data() : s.e.data(), 32);
        }
        EVP_PKEY_CTX_free(c);
        if (ok != 1) {
            state.SkipWithError("OpenSSL failed");
            return;
        }
    }
}

// ---- 1 MiB through the exports beside OpenSSL.
constexpr size_t kMiB = 1 << 20;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Only the first byte is 9; the other fifteen are zero.
const uint8_t kIv[16] = {9};

enum class Sym { Sm4CbcEnc, Sm4CbcDec, Sm3Host, Sm3Token };

// The SM3 digest is thrown away, since only time is measured. Padding is off, so the input must be
// a multiple of 16 bytes, which 1 MiB and 64 KiB are.
void OpensslSym(Sym kind, const Bytes& in, Bytes& out) {
    if (kind == Sym::Sm3Host || kind == Sym::Sm3Token) {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_Digest(in.data(), in.size(), md, &n, EVP_sm3(), nullptr);
        return;
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, kKey, kIv, kind == Sym::Sm4CbcEnc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
}

// Each SM4 call starts again from kIv, so every iteration does the same work; the SM3 path is one
// Init and one Digest over the whole buffer.
bool OursSym(Sym kind, DEVHANDLE dev, HANDLE key, const Bytes& in, Bytes& out) {
    if (kind == Sym::Sm3Host || kind == Sym::Sm3Token) {
        HANDLE h = nullptr;
        BYTE md[32];
        ULONG len = sizeof md;
        bool ok = SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h) == SAR_OK &&
                  SKF_Digest(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), md, &len) == SAR_OK;
        if (h) SKF_CloseHandle(h);
        return ok;
    }
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    memcpy(p.IV, kIv, 16);
    p.IVLen = 16;
    // The capacity handed over is bytes + 32, room beyond the input size.
    ULONG len = static_cast<ULONG>(out.size());
    if (kind == Sym::Sm4CbcEnc)
        return SKF_EncryptInit(key, p) == SAR_OK &&
               SKF_Encrypt(key, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len) ==
                   SAR_OK;
    return SKF_DecryptInit(key, p) == SAR_OK &&
           SKF_Decrypt(key, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len) == SAR_OK;
}

void BM_DirectVsOpenSsl(benchmark::State& state, Sym kind) {
    Setup& s = S();
    // Only Sm3Host uses the legacy device; the SM4 rows and Sm3Token use the current-profile
    // device.
    const bool legacy = kind == Sym::Sm3Host;
    DEVHANDLE dev = legacy ? s.legacy : s.direct.dev;
    CTSPDirect* tsp = legacy ? s.legacyTsp : s.tsp;
    if (!dev || (!legacy && !s.directOk)) {
        state.SkipWithError("direct token not opened");
        return;
    }
    // The token's engine takes 8194 exchanges per MiB: 64 KiB there.
    const size_t bytes = kind == Sym::Sm3Token ? kMiB / 16 : kMiB;
    Bytes in(bytes), out(bytes + 32);
    // A fixed, non-repeating fill, so every run hashes and encrypts the same data.
    for (size_t i = 0; i < bytes; ++i) in[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    HANDLE key = nullptr;
    if ((kind == Sym::Sm4CbcEnc || kind == Sym::Sm4CbcDec) &&
        SKF_SetSymmKey(dev, const_cast<BYTE*>(kKey), SGD_SMS4_CBC, &key) != SAR_OK) {
        state.SkipWithError("SKF_SetSymmKey failed");
        return;
    }
    // Both sides are timed within the same iteration, so a change in machine load affects them
    // alike; ratio = OpenSSL time / our time, which equals ours_MiBps / openssl_MiBps.
    Clock::duration ours{}, theirs{};
    const size_t ex0 = tsp->exchanges;
    size_t ops = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        OpensslSym(kind, in, out);
        auto t1 = Clock::now();
        const bool ok = OursSym(kind, dev, key, in, out);
        auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("operation failed");
            // break rather than return, so the key handle below is still closed.
            break;
        }
        theirs += t1 - t0;
        ours += t2 - t1;
        ++ops;
    }
    if (key) SKF_CloseHandle(key);
    if (!ops) return;
    const double o = std::chrono::duration<double>(ours).count(), t = std::chrono::duration<double>(theirs).count();
    // Data volume of all iterations: 100 Sm3Token ops give 0.0625 × 100 = 6.25 MiB.
    const double mib = double(bytes) / double(kMiB) * double(ops);
    state.counters["ours_MiBps"] = mib / o;
    state.counters["openssl_MiBps"] = mib / t;
    state.counters["ratio"] = t / o;
    state.counters["apdus_per_op"] = double(tsp->exchanges - ex0) / double(ops);
}

// The quiet-log variant is registered only for the two signing operations.
BENCHMARK_CAPTURE(BM_Direct, sm2_sign, Op::Sm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DirectQuietLog, sm2_sign, Op::Sm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VToken, sm2_sign, Op::Sm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenSsl, sm2_sign, Op::Sm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Direct, sm2_verify, Op::Sm2Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VToken, sm2_verify, Op::Sm2Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenSsl, sm2_verify, Op::Sm2Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Direct, rsa2048_sign, Op::RsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DirectQuietLog, rsa2048_sign, Op::RsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VToken, rsa2048_sign, Op::RsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenSsl, rsa2048_sign, Op::RsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DirectVsOpenSsl, sm4_cbc_encrypt_1MiB, Sym::Sm4CbcEnc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirectVsOpenSsl, sm4_cbc_decrypt_1MiB, Sym::Sm4CbcDec)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirectVsOpenSsl, sm3_1MiB_host_legacy, Sym::Sm3Host)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirectVsOpenSsl, sm3_64KiB_token_engine, Sym::Sm3Token)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The library's log of this run goes with it.
    if (g_setup) {
        std::error_code ec;
        std::filesystem::remove_all(g_setup->logDir, ec);
    }
    return 0;
}
