// Cost of one APDU exchange through the emulated kernel interfaces: the
// bulk-only transport (two SG_IO calls) against the HID transport (about a
// thousand hiddev usage calls), both against an echo card so that only the
// transports are measured. Runs itself under umockdev-wrapper.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "EchoCard.h"
#include "TSPBot.h"
#include "TSPHid.h"
#include "Testbed.h"

namespace {

// Set by main once the testbed is up; the bulk-only and HID benchmarks add their emulated devices
// to it.
vt::Testbed* g_tb = nullptr;

// Opens the device through the given transport, then sends the same command on each iteration; the
// loop takes a return of 8 as the only success, and any other value ends the run as an error.
void Exchange(benchmark::State& state, CTSPBase& tsp, const std::string& dev) {
    std::string d = dev;
    void* h = tsp.OpenDevice(d.data());
    if (!h) {
        state.SkipWithError("open failed");
        return;
    }
    char cmd[] = "80CA000008A1A2A3A4A5A6A7A8";
    char reply[2049];
    int sw = 0;
    for (auto _ : state) {
        int r = tsp.XSendAPDU(h, cmd, reply, &sw);
        if (r != 8) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    tsp.CloseDevice(h);
}

void BM_CardOnly(benchmark::State& state) {
    // The echo card on its own, with no transport in between: main divides the bulk-only time by
    // this one.
    auto card = vt::CreateEchoCard();
    vt::Bytes apdu{0x80, 0xCA, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) benchmark::DoNotOptimize(card->Transmit(apdu));
}

void BM_BulkOnly(benchmark::State& state) {
    // Static so the emulated device is added only once, although the library may call this
    // function several times while it settles the iteration count.
    static int id = g_tb->AddBot("bench-bot", vt::CreateEchoCard());
    CTSPBot bot;
    Exchange(state, bot, g_tb->DeviceString(id));
}

void BM_Hid(benchmark::State& state) {
    static int id = g_tb->AddHid("bench-hid", vt::CreateEchoCard());
    CTSPHid hid;
    Exchange(state, hid, g_tb->DeviceString(id));
}

BENCHMARK(BM_CardOnly);
BENCHMARK(BM_BulkOnly)->Unit(benchmark::kMicrosecond);
// An HID exchange is slow, so it is shown in milliseconds and run for at least one second.
BENCHMARK(BM_Hid)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps the time per iteration of each benchmark for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Names are cut at the first '/', and times are scaled to nanoseconds by unit: a BM_Hid time
    // of 2.5 ms is kept as 2.5e6. Runs with no iterations are not kept.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.iterations > 0) ns[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime() *
                                                            (r.time_unit == benchmark::kMillisecond   ? 1e6
                                                             : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                                      : 1.0);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
    // Without umockdev's preload the program runs itself again under umockdev-wrapper; the flag
    // makes a second start that still lacks the preload return 2 instead of looping.
    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "umockdev-preload")) {
        if (getenv("TOLVA_BENCH_REEXEC")) return 2;
        setenv("TOLVA_BENCH_REEXEC", "1", 1);
        // umockdev's preload comes before ASan's runtime in sanitizer builds.
        const char* asan = getenv("ASAN_OPTIONS");
        // Existing options are kept and joined with a colon: "detect_leaks=0" becomes
        // "detect_leaks=0:verify_asan_link_order=0".
        std::string opts = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
        char self[PATH_MAX];
        // readlink does not add a terminator, so one byte is kept free for it.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 2;
        self[n] = '\0';
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("umockdev-wrapper", args.data());
        // Reached only when execvp could not start the wrapper.
        perror("umockdev-wrapper");
        return 2;
    }
    vt::Testbed tb;
    if (!tb.Ok()) {
        fprintf(stderr, "%s\n", tb.Error().c_str());
        return 2;
    }
    g_tb = &tb;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // operator[] gives 0 for a name that was never stored, so the checks below drop the lines
    // whose benchmark did not run.
    double bot = reporter.ns["BM_BulkOnly"], hid = reporter.ns["BM_Hid"], card = reporter.ns["BM_CardOnly"];
    // With 50000 ns for bulk-only and 5e6 ns for HID this prints 50.0 us, 5.0 ms and 100x.
    if (bot > 0 && hid > 0)
        printf("one exchange: bulk-only %.1f us, HID %.1f ms; HID/bulk-only = %.0fx\n", bot / 1e3, hid / 1e6,
               hid / bot);
    if (bot > 0 && card > 0) printf("bulk-only exchange / card alone = %.0fx\n", bot / card);
    benchmark::Shutdown();
    return 0;
}
