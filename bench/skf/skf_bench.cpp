// SKF_ConnectDev + SKF_GetDevInfo + SKF_DisConnectDev, SKF_EnumDev with one
// and with four tokens (side by side), and the CPU share of a thread that
// waits in SKF_WaitForDevEvent while nothing happens.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SKFContext.h"
#include "SKFInit.h"
#include "Testbed.h"

namespace {

vt::Testbed& Bed() {
    static vt::Testbed* bed = new vt::Testbed();
    return *bed;
}

std::vector<int> g_tokens;

void EnsureTokens(size_t n) {
    static int seq = 0;
    while (g_tokens.size() < n) {
        vt::TokenConfig cfg;
        cfg.name = "skfbench" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        cfg.card.name = cfg.name;
        g_tokens.push_back(Bed().AddToken(cfg));
    }
    while (g_tokens.size() > n) {
        Bed().Unplug(g_tokens.back());
        g_tokens.pop_back();
    }
}

void BM_ConnectInfoDisconnect(benchmark::State& state) {
    EnsureTokens(1);
    std::string name = Bed().DeviceString(g_tokens[0]) + "01";
    for (auto _ : state) {
        DEVHANDLE h = nullptr;
        if (SKF_ConnectDev(&name[0], &h) != SAR_OK) {
            state.SkipWithError("connect failed");
            break;
        }
        DEVINFO info;
        benchmark::DoNotOptimize(SKF_GetDevInfo(h, &info));
        SKF_DisConnectDev(h);
    }
}
BENCHMARK(BM_ConnectInfoDisconnect)->Unit(benchmark::kMillisecond);

void BM_EnumDev(benchmark::State& state) {
    EnsureTokens(static_cast<size_t>(state.range(0)));
    std::vector<char> list(4096);
    for (auto _ : state) {
        ULONG size = static_cast<ULONG>(list.size());
        if (SKF_EnumDev(TRUE, list.data(), &size) != SAR_OK) {
            state.SkipWithError("enum failed");
            break;
        }
    }
    state.counters["tokens"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EnumDev)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One waiter, no change for a few seconds, then a cancel.
void IdleWaitShare() {
    EnsureTokens(1);
    char name[260];
    ULONG len = sizeof name, ev = 0;
    SKF_WaitForDevEvent(name, &len, &ev);  // takes the present token
    auto waiter = std::async(std::launch::async, [] {
        char n[260];
        ULONG l = sizeof n, e = 0;
        double cpu0 = ThreadCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        SKF_WaitForDevEvent(n, &l, &e);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return std::make_pair(ThreadCpuSeconds() - cpu0, wall);
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    SKF_CancelWaitForDevEvent();
    auto r = waiter.get();
    std::printf("SKF_WaitForDevEvent idle: %.3f s CPU in %.3f s waiting = %.2f%% of a core (goal < 1%%)\n", r.first,
                r.second, 100.0 * r.first / r.second);
}

}  // namespace

int main(int argc, char** argv) {
    if (!Bed().Ok()) {
        std::fprintf(stderr, "run under umockdev-wrapper: %s\n", Bed().Error().c_str());
        return 1;
    }
    SkfLayerInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    IdleWaitShare();
    EnsureTokens(0);
    return 0;
}
