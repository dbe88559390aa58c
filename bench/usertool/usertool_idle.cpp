// CPU time of the running manager while nothing happens: without a token
// and with two tokens carrying certificates. The manager runs as a child
// process on the offscreen platform; the tokens are served from here.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "BSPProvider.h"
#include "KeyPair.h"
#include "Testbed.h"
#include "test_certs.h"

namespace {

// utime + stime of the process in clock ticks.
long long CpuTicks(pid_t pid) {
    // Reads the whole /proc/<pid>/stat line at once; -1 when the process is gone or the file
    // cannot be opened.
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name sits in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last ')'; p + 2 skips ") " and lands on the state field.
    const char* p = strrchr(buf, ')');
    if (!p) return -1;
    long long ut = 0, st = 0;
    // Fields after the command: state is 3rd, utime 14th, stime 15th.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &ut, &st) != 2) return -1;
    // The sum is in clock ticks; MeasurePercent turns it into seconds with sysconf(_SC_CLK_TCK).
    return ut + st;
}

// Returns the child's pid, or -1 when fork fails. The child runs in the scratch folder that main
// fills with QXRes and QXTOLVA.ini, with stderr sent to /dev/null, and exits with 127 when any
// step before or including exec fails.
pid_t StartManager(const std::string& dir) {
    pid_t p = fork();
    if (p == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!freopen("/dev/null", "w", stderr)) _exit(127);
        execl(USERTOOL_TEST_PROGRAM, USERTOOL_TEST_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    return p;
}

double MeasurePercent(const std::string& dir, int seconds) {
    pid_t p = StartManager(dir);
    if (p <= 0) return -1;
    // The three seconds of start-up fall before the first sample, so only the quiet period is
    // counted.
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up and first tree
    long long t0 = CpuTicks(p);
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long t1 = CpuTicks(p);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    // Both samples are taken before the child is terminated; waitpid reaps it so the next run
    // starts a fresh process.
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
    // A failed sample (for example a child that exited early) gives -1, which main prints as it
    // stands.
    if (t0 < 0 || t1 < 0) return -1;
    // Example: 20 ticks over 20.0 s of wall time with 100 ticks per second give 100 * 20 / 100 /
    // 20 = 1 percent of one core.
    return 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
}

// Once a step fails, ok short-circuits every later card call, while the container and device are
// still released. A failed AddToken or OpenDevice returns at once with nothing to close.
bool PlugWithCerts(vt::Testbed& bed, const std::string& name) {
    vt::TokenConfig cfg;
    cfg.name = name;
    cfg.card.profile = "current";
    cfg.card.name = name;
    int id = bed.AddToken(cfg);
    if (id < 0) return false;
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(bed.MspDeviceString(id).c_str(), &h) != 0) return false;
    bool ok = BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>("36052917"), 8) == 0;
    HCONTAINER c = nullptr;
    ok = ok && BSP_CreateContainer(h, ("c-" + name).c_str(), &c) == 0;
    uttest::CertFields s;
    s.subjectCN = name + " owner";
    // Each of the two usages gets its own freshly made certificate with the same subject.
    for (unsigned char usage : {2, 1}) {
        uttest::Bytes der = uttest::MakeCert(s);
        ok = ok && BSP_ImportCert(c, usage, der.data(), static_cast<uint32_t>(der.size())) == 0;
    }
    if (c) BSP_FreeContainer(c);
    BSP_CloseDevice(h);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument (atoi gives 0) or one outside 1..60 falls back to 20 seconds.
    int seconds = argc > 1 ? atoi(argv[1]) : 20;
    if (seconds < 1 || seconds > 60) seconds = 20;
    vt::Testbed bed;
    if (!bed.Ok()) {
        fprintf(stderr, "usertool_idle: %s\n", bed.Error().c_str());
        return 1;
    }
    const std::string dir = USERTOOL_SCRATCH;
    // Any failure of mkdir or either copy ends the run with status 1 before anything is measured.
    std::string cmd = "mkdir -p '" + dir + "/QXRes' && cp '" USERTOOL_SOURCE_DIR "/QXRes/lumera.bmp' '" + dir +
                      "/QXRes/' && cp '" USERTOOL_SOURCE_DIR "/QXTOLVA.ini' '" + dir + "/'";
    if (system(cmd.c_str()) != 0) return 1;

    // The first run sees no token; the two tokens stay plugged for the second run.
    double none = MeasurePercent(dir, seconds);
    if (!PlugWithCerts(bed, "idleA") || !PlugWithCerts(bed, "idleB")) {
        fprintf(stderr, "usertool_idle: tokens not prepared\n");
        return 1;
    }
    double two = MeasurePercent(dir, seconds);
    printf("manager idle CPU over %d s (percent of one core)\n", seconds);
    printf("  no token:   %.3f %%\n", none);
    printf("  two tokens: %.3f %%\n", two);
    printf("  goal: below 1 %%\n");
    return 0;
}
