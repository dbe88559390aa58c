// SKF_ConnectDev + SKF_GetDevInfo + SKF_DisConnectDev, SKF_EnumDev with one
// and with four tokens (side by side), and the CPU share of a thread that
// waits in SKF_WaitForDevEvent while nothing happens, with bulk-only tokens
// and with a HID token present (side by side).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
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

// Idle window of the wait measurement (seconds); SKF_BENCH_IDLE_SECONDS changes it.
int IdleSeconds() {
    const char* s = getenv("SKF_BENCH_IDLE_SECONDS");
    int n = s ? atoi(s) : 0;
    return n > 0 ? n : 5;
}

struct IdleShare {
    // CPU seconds of the waiting thread and of the whole process over the
    // window, and the same after the wait's first look at the tokens.
    double waiterCpu = 0, processCpu = 0, wall = 0;
    double steadyWaiterCpu = 0, steadyProcessCpu = 0, steadyWall = 0;
    ULONG event = 0;  // an event during the window spoils the figure
};

double ClockSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Takes every present token as an event (a cancel forgets them), then one
// waiter with no change for a few seconds, then a cancel. The waiter's own
// thread is the library's part; the rest of the process (umockdev's worker
// thread answering the emulated nodes' ioctls, the main thread asleep) is
// the emulation's. The steady figures leave out the first 2 s, in which the
// wait looks at the tokens once.
IdleShare MeasureIdleWait(size_t present) {
    for (size_t i = 0; i < present; ++i) {
        char name[260];
        ULONG len = sizeof name, ev = 0;
        SKF_WaitForDevEvent(name, &len, &ev);
    }
    IdleShare out;
    std::thread waiter([&out] {
        char n[260];
        ULONG l = sizeof n, e = 0;
        SKF_WaitForDevEvent(n, &l, &e);
        out.event = e;
    });
    clockid_t waiterClock;
    if (pthread_getcpuclockid(waiter.native_handle(), &waiterClock) != 0) waiterClock = CLOCK_THREAD_CPUTIME_ID;
    using Clock = std::chrono::steady_clock;
    double w0 = ClockSeconds(waiterClock), p0 = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double w1 = ClockSeconds(waiterClock), p1 = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds()));
    double w2 = ClockSeconds(waiterClock), p2 = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto t2 = Clock::now();
    SKF_CancelWaitForDevEvent();
    waiter.join();
    out.waiterCpu = w2 - w0;
    out.processCpu = p2 - p0;
    out.wall = std::chrono::duration<double>(t2 - t0).count();
    out.steadyWaiterCpu = w2 - w1;
    out.steadyProcessCpu = p2 - p1;
    out.steadyWall = std::chrono::duration<double>(t2 - t1).count();
    return out;
}

void IdleWaitShares() {
    EnsureTokens(1);
    IdleShare bot = MeasureIdleWait(1);
    int hid = Bed().AddHid("skfbenchhid" + std::to_string(getpid()));
    IdleShare mixed = MeasureIdleWait(hid >= 0 ? 2 : 1);
    if (hid >= 0) Bed().Unplug(hid);
    auto pct = [](double cpu, double wall) { return wall > 0 ? 100.0 * cpu / wall : 0.0; };
    std::printf("SKF_WaitForDevEvent idle, %d s + 2 s (goal < 1%% of a core with HID tokens present):\n",
                IdleSeconds());
    std::printf("  %-36s %14s %14s\n", "share of a core", "bulk-only", "bulk-only+HID");
    std::printf("  %-36s %13.2f%% %13.2f%%\n", "waiting thread (library), whole", pct(bot.waiterCpu, bot.wall),
                pct(mixed.waiterCpu, mixed.wall));
    std::printf("  %-36s %13.2f%% %13.2f%%\n", "waiting thread (library), after 2 s",
                pct(bot.steadyWaiterCpu, bot.steadyWall), pct(mixed.steadyWaiterCpu, mixed.steadyWall));
    std::printf("  %-36s %13.2f%% %13.2f%%\n", "whole process, whole", pct(bot.processCpu, bot.wall),
                pct(mixed.processCpu, mixed.wall));
    std::printf("  %-36s %13.2f%% %13.2f%%\n", "whole process, after 2 s", pct(bot.steadyProcessCpu, bot.steadyWall),
                pct(mixed.steadyProcessCpu, mixed.steadyWall));
    if (bot.event || mixed.event) std::printf("  (an event came during the window: figures not valid)\n");
    if (hid < 0) std::printf("  (no HID token could be plugged: %s)\n", Bed().Error().c_str());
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
    IdleWaitShares();
    EnsureTokens(0);
    return 0;
}
