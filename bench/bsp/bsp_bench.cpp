// Base-layer operations over the bulk-only virtual token. Besides the time,
// each benchmark reports the APDUs one operation sends (from the testbed
// trace), so the cost can be read as "exchanges x exchange time".
// The virtual card computes in this process, so key generation and signing
// times include the simulated card's own arithmetic.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "BSPProvider_ECC.h"
#include "FSPProvider.h"
#include "KeyPair.h"
#include "Testbed.h"

namespace {

// Process-wide fixture holding the testbed and two tokens on the bulk-only link. The first uses
// the default card profile (id, devStr) and the second the key-less profile (keyId, keyDevStr). An
// id stays -1 when the testbed is unusable or AddToken fails; Ready and KeyCtx check for that.
struct Bench {
    vt::Testbed bed;
    int id = -1;
    std::string devStr;
    Bench() {
        // Without a working testbed both ids stay -1, so every benchmark skips instead of failing.
        if (!bed.Ok()) return;
        vt::TokenConfig cfg;
        // The process id in the name keeps the tokens of concurrent runs apart.
        cfg.name = "bspbench" + std::to_string(getpid());
        cfg.link = vt::Link::Bot;
        id = bed.AddToken(cfg);
        // The device string is the testbed's string with "01" appended; the key-less token below
        // gets the same suffix.
        if (id >= 0) devStr = bed.DeviceString(id) + "01";
        // Private-key use waits for the owner's key press on the default
        // profile; a token without the key measures the operation itself.
        vt::TokenConfig kc;
        kc.name = "bspbenchk" + std::to_string(getpid());
        kc.link = vt::Link::Bot;
        kc.card.profile = "current+nokey";
        kc.card.name = kc.name;
        // keyId and keyDevStr are declared after this constructor, but their initializers run
        // before the body, so these assignments are not overwritten.
        keyId = bed.AddToken(kc);
        if (keyId >= 0) keyDevStr = bed.DeviceString(keyId) + "01";
    }
    int keyId = -1;
    std::string keyDevStr;
};

// Built on first use and never deleted, so the testbed and its tokens live until the process ends.
Bench& B() {
    static Bench* b = new Bench();
    return *b;
}

// Checks only the default token; benchmarks that need the key-less token learn of its absence
// through KeyCtx.
bool Ready(benchmark::State& state) {
    if (B().id < 0) {
        state.SkipWithError("no virtual token (run under umockdev-wrapper)");
        return false;
    }
    return true;
}

void Report(benchmark::State& state, size_t apdus, size_t ops) {
    // Average APDUs per completed operation, and 0 when none finished; for example, 12 traced
    // APDUs over 4 operations give 3.
    state.counters["apdus_per_op"] = ops ? static_cast<double>(apdus) / static_cast<double>(ops) : 0;
}

void BM_OpenDevice(benchmark::State& state, bool filter) {
    if (!Ready(state)) return;
    // An empty filter string turns filtering off; with a filter, each iteration also times
    // FilterDevice before the open.
    BSP_SetDeviceFilter(filter ? "Marvole Quorvanta CSP V5.0 For TOLVA;TOLVA;" : "");
    size_t ops = 0;
    // The trace is cleared once, so its size at the end covers every iteration of the loop.
    B().bed.ClearTrace();
    for (auto _ : state) {
        if (filter && !FilterDevice(B().devStr.c_str())) {
            state.SkipWithError("token filtered out");
            break;
        }
        HDEVICE h = nullptr;
        if (BSP_OpenDevice(B().devStr.c_str(), &h) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        BSP_CloseDevice(h);
        ++ops;
    }
    Report(state, B().bed.Trace(B().id).size(), ops);
}

// The default argument is evaluated at each call. Returns an open handle with the user PIN
// verified, or nullptr after marking the benchmark skipped; the caller must close a non-null
// handle.
HDEVICE OpenInApp(benchmark::State& state, const std::string& devStr = B().devStr) {
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(devStr.c_str(), &h) != 0) {
        state.SkipWithError("open failed");
        return nullptr;
    }
    // The open leaves the application DF selected; the container file needs the user PIN.
    static const unsigned char kPin[] = "36052917";
    // The length 8 leaves out the terminating NUL that the string literal adds.
    if (BSP_VerifyPIN(h, 1, 0, kPin, 8) != 0) {
        state.SkipWithError("user PIN refused");
        BSP_CloseDevice(h);
        return nullptr;
    }
    return h;
}

void BM_CreateDeleteContainer(benchmark::State& state) {
    if (!Ready(state)) return;
    HDEVICE h = OpenInApp(state);
    if (!h) return;
    size_t createApdus = 0, deleteApdus = 0, ops = 0;
    for (auto _ : state) {
        // Clearing before the create and again before the delete splits each iteration's APDUs
        // between the two operations.
        B().bed.ClearTrace();
        HCONTAINER c = nullptr;
        // The same name is reused each iteration, which works because the previous iteration
        // deleted it.
        if (BSP_CreateContainer(h, "bench-container", &c) != 0) {
            state.SkipWithError("create failed (container file not writable?)");
            break;
        }
        createApdus += B().bed.Trace(B().id).size();
        B().bed.ClearTrace();
        BSP_DeleteContainer(c);
        deleteApdus += B().bed.Trace(B().id).size();
        // Releases the handle after the on-card delete; the handle is not used again.
        BSP_FreeContainer(c);
        ++ops;
    }
    // Without a completed iteration no counters are set.
    if (ops) {
        state.counters["create_apdus"] = static_cast<double>(createApdus) / static_cast<double>(ops);
        state.counters["delete_apdus"] = static_cast<double>(deleteApdus) / static_cast<double>(ops);
    }
    BSP_CloseDevice(h);
}

// A container on the key-less token, opened with the user PIN verified.
struct KeyCtx {
    HDEVICE dev = nullptr;
    HCONTAINER con = nullptr;
    // On any failure the benchmark is skipped and con stays null, so Ok() is false; dev may still
    // be open, and the destructor closes it.
    KeyCtx(benchmark::State& state, const char* name) {
        if (B().keyId < 0) {
            state.SkipWithError("no key-less virtual token");
            return;
        }
        dev = OpenInApp(state, B().keyDevStr);
        if (!dev) return;
        HCONTAINER old = nullptr;
        // Deleting a same-named container first lets CreateContainer start from a fresh one.
        if (BSP_FindContainer(dev, name, &old) == 0) {  // left by an earlier benchmark
            BSP_DeleteContainer(old);
            BSP_FreeContainer(old);
        }
        if (BSP_CreateContainer(dev, name, &con) != 0) {
            state.SkipWithError("create container failed");
            con = nullptr;
        }
    }
    // Deletes the container so the next run with this name starts clean, then closes the device;
    // null members are skipped.
    ~KeyCtx() {
        if (con) {
            BSP_DeleteContainer(con);
            BSP_FreeContainer(con);
        }
        if (dev) BSP_CloseDevice(dev);
    }
    bool Ok() const { return con != nullptr; }
};

// APDUs recorded for the key-less token since the last ClearTrace.
size_t KeyTraceSize() { return B().bed.Trace(B().keyId).size(); }

// keyLen: 15 (SM2), 1024 or 2048. Regenerating the same set reuses its files.
void BM_GenerateKeyPair(benchmark::State& state, uint32_t keyLen) {
    if (!Ready(state)) return;
    KeyCtx k(state, "bench-keygen");
    if (!k.Ok()) return;
    size_t apdus = 0, ops = 0;
    for (auto _ : state) {
        // Cleared per iteration so apdus sums only the key generation calls.
        B().bed.ClearTrace();
        if (BSP_GenerateKeyPair(k.con, keyLen, BSP_KEY_SIGN) != 0) {
            state.SkipWithError("key generation failed");
            break;
        }
        apdus += KeyTraceSize();
        ++ops;
    }
    Report(state, apdus, ops);
}

// SM2 signature of a 32-byte digest with the signature set's private key.
void BM_Sm2Sign(benchmark::State& state) {
    if (!Ready(state)) return;
    KeyCtx k(state, "bench-sm2sign");
    if (!k.Ok()) return;
    // The key is generated once, outside the timed loop, so only signing is measured.
    if (BSP_GenerateKeyPair(k.con, BSP_KEYLEN_SM2, BSP_KEY_SIGN) != 0) {
        state.SkipWithError("SM2 key generation failed");
        return;
    }
    unsigned char digest[32];
    // Fixed digest bytes 0xA0 through 0xBF (i = 0 gives 0xA0, i = 31 gives 0xBF), the same in
    // every iteration.
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(0xA0 + i);
    size_t apdus = 0, ops = 0;
    for (auto _ : state) {
        B().bed.ClearTrace();
        unsigned char sig[64];
        // sigLen is in/out, so it is reset to the buffer size each iteration; any returned length
        // other than 64 counts as a failure.
        uint32_t sigLen = sizeof(sig);
        if (BSP_ECC_SignData(k.con, BSP_KEY_SIGN, digest, 32, sig, &sigLen) != 0 || sigLen != 64) {
            state.SkipWithError("SM2 sign failed");
            break;
        }
        apdus += KeyTraceSize();
        ++ops;
    }
    Report(state, apdus, ops);
}

// Raw RSA private operation on a PKCS#1 v1.5 signature block (SHA-256 digest).
void BM_RsaSign(benchmark::State& state, uint32_t bits) {
    if (!Ready(state)) return;
    KeyCtx k(state, "bench-rsasign");
    if (!k.Ok()) return;
    if (BSP_GenerateKeyPair(k.con, bits, BSP_KEY_SIGN) != 0) {
        state.SkipWithError("RSA key generation failed");
        return;
    }
    static const unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // n is the modulus length in bytes and t the length of prefix plus digest; for 1024 bits, n =
    // 128 and t = 19 + 32 = 51.
    const size_t n = bits / 8, t = sizeof(kSha256Prefix) + 32;
    // The block is 0x00, 0x01, 0xFF padding, a 0x00 separator, the prefix, then the digest. With n
    // = 128 the separator sits at index 76, the prefix at 77..95 and the digest at 96..127.
    std::vector<unsigned char> block(n, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[n - t - 1] = 0x00;
    std::memcpy(&block[n - t], kSha256Prefix, sizeof(kSha256Prefix));
    // Fixed digest bytes, 0x5A XOR i.
    for (size_t i = 0; i < 32; ++i) block[n - 32 + i] = static_cast<unsigned char>(0x5A ^ i);
    std::vector<unsigned char> sig(n);
    size_t apdus = 0, ops = 0;
    for (auto _ : state) {
        B().bed.ClearTrace();
        // Reset each iteration because the call writes back the output length; any length other
        // than n counts as a failure.
        unsigned int sigLen = static_cast<unsigned int>(sig.size());
        if (FSP_RSAPriKeyOperate(k.con, BSP_KEY_SIGN, block.data(), static_cast<unsigned int>(n), sig.data(),
                                 &sigLen, nullptr) != 0 ||
            sigLen != n) {
            state.SkipWithError("RSA private operation failed");
            break;
        }
        apdus += KeyTraceSize();
        ++ops;
    }
    Report(state, apdus, ops);
}

void BM_TransactionOnly(benchmark::State& state) {
    if (!Ready(state)) return;
    tagDEVICE dev{};
    // A per-process lock path, so concurrent runs do not wait on each other's transaction.
    snprintf(dev.szDevicePath, sizeof(dev.szDevicePath), "/dev/bspbench_lock_%d", getpid());
    // Times only the begin and end of a transaction and touches no token, though Ready still
    // requires the default token.
    for (auto _ : state) {
        HTRANSACTION t = BSP_BeginTransaction(&dev, 300000);
        benchmark::DoNotOptimize(t);
        BSP_EndTransaction(t);
    }
}

// Times are reported in milliseconds, except the transaction benchmark, which uses microseconds.
BENCHMARK_CAPTURE(BM_OpenDevice, no_filter, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDevice, with_filter, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateDeleteContainer)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerateKeyPair, sm2, BSP_KEYLEN_SM2)->Unit(benchmark::kMillisecond);
// RSA key generation gets a longer minimum run time so that several of its slow iterations
// contribute.
BENCHMARK_CAPTURE(BM_GenerateKeyPair, rsa1024, 1024u)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_GenerateKeyPair, rsa2048, 2048u)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_Sm2Sign)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RsaSign, rsa1024, 1024u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RsaSign, rsa2048, 2048u)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransactionOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which parses the benchmark flags and runs everything registered above.
BENCHMARK_MAIN();
