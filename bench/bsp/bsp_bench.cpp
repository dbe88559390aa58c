// Base-layer operations over the bulk-only virtual token. Besides the time,
// each benchmark reports the APDUs one operation sends (from the testbed
// trace), so the cost can be read as "exchanges x exchange time".
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "Testbed.h"

namespace {

struct Bench {
    vt::Testbed bed;
    int id = -1;
    std::string devStr;
    Bench() {
        if (!bed.Ok()) return;
        vt::TokenConfig cfg;
        cfg.name = "bspbench" + std::to_string(getpid());
        cfg.link = vt::Link::Bot;
        id = bed.AddToken(cfg);
        if (id >= 0) devStr = bed.DeviceString(id) + "01";
    }
};

Bench& B() {
    static Bench* b = new Bench();
    return *b;
}

bool Ready(benchmark::State& state) {
    if (B().id < 0) {
        state.SkipWithError("no virtual token (run under umockdev-wrapper)");
        return false;
    }
    return true;
}

void Report(benchmark::State& state, size_t apdus, size_t ops) {
    state.counters["apdus_per_op"] = ops ? static_cast<double>(apdus) / static_cast<double>(ops) : 0;
}

void BM_OpenDevice(benchmark::State& state, bool filter) {
    if (!Ready(state)) return;
    BSP_SetDeviceFilter(filter ? "Marvole Quorvanta CSP V5.0 For TOLVA;TOLVA;" : "");
    size_t ops = 0;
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

HDEVICE OpenInApp(benchmark::State& state) {
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(B().devStr.c_str(), &h) != 0) {
        state.SkipWithError("open failed");
        return nullptr;
    }
    // The open leaves the application DF selected; the container file needs the user PIN.
    static const unsigned char kPin[] = "36052917";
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
        B().bed.ClearTrace();
        HCONTAINER c = nullptr;
        if (BSP_CreateContainer(h, "bench-container", &c) != 0) {
            state.SkipWithError("create failed (container file not writable?)");
            break;
        }
        createApdus += B().bed.Trace(B().id).size();
        B().bed.ClearTrace();
        BSP_DeleteContainer(c);
        deleteApdus += B().bed.Trace(B().id).size();
        BSP_FreeContainer(c);
        ++ops;
    }
    if (ops) {
        state.counters["create_apdus"] = static_cast<double>(createApdus) / static_cast<double>(ops);
        state.counters["delete_apdus"] = static_cast<double>(deleteApdus) / static_cast<double>(ops);
    }
    BSP_CloseDevice(h);
}

void BM_TransactionOnly(benchmark::State& state) {
    if (!Ready(state)) return;
    tagDEVICE dev{};
    snprintf(dev.szDevicePath, sizeof(dev.szDevicePath), "/dev/bspbench_lock_%d", getpid());
    for (auto _ : state) {
        HTRANSACTION t = BSP_BeginTransaction(&dev, 300000);
        benchmark::DoNotOptimize(t);
        BSP_EndTransaction(t);
    }
}

BENCHMARK_CAPTURE(BM_OpenDevice, no_filter, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDevice, with_filter, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateDeleteContainer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransactionOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
