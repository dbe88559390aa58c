// Load and unload hooks of the shared library.
#include "SKFInit.h"
#include "bridge/BridgeConfig.h"
#include "bridge/BridgePaths.h"
#include "tolva_build.h"

#ifndef SKF_MANAGER_LOCKFILE
#define SKF_MANAGER_LOCKFILE "/tmp/qxtolvalockfile"
#endif
#ifndef SKF_MANAGER_START_SCRIPT
#define SKF_MANAGER_START_SCRIPT TOLVA_INSTALL_DIR "/bin/TOLVAUserTool.sh"
#endif

#include <cstdlib>
#include <string>

namespace {
const SkfStartConfig kStartConfig = {
    SKF_MANAGER_LOCKFILE,
    "nohup " SKF_MANAGER_START_SCRIPT " > /dev/null 2>&1 &",
};

#ifdef SKF_TEST_MANAGER_DIR_ENV
// Test build only: each test may give the library a scratch directory of its
// own for the lock file, start script and pipes, so tests run side by side.
struct TestPlacement {
    std::string lock, start, request, reply, xlock;
    bool set = false;
    TestPlacement() {
        const char* d = std::getenv(SKF_TEST_MANAGER_DIR_ENV);
        if (!d || d[0] != '/') return;
        const std::string dir(d);
        lock = dir + "/qxtolvalockfile";
        start = "nohup '" + dir + "/TOLVAUserTool.sh' > /dev/null 2>&1 &";
        request = dir + "/QX_TOLVA_SFIFO";
        reply = dir + "/QX_TOLVA_CFIFO";
        xlock = dir + "/QX_TOLVA_FIFO.lock";
        set = true;
    }
};
const TestPlacement g_testPlacement;
#endif

SkfStartConfig StartConfig() {
#ifdef SKF_TEST_MANAGER_DIR_ENV
    if (g_testPlacement.set) return SkfStartConfig{g_testPlacement.lock.c_str(), g_testPlacement.start.c_str()};
#endif
    return kStartConfig;
}

// Before the start-up object: the bridge's placement of this build, and the
// owner questions of the PIN calls answered through it.
struct BridgeSetup {
    BridgeSetup() {
        BridgeSetConfig(BridgeConfig{SKF_BRIDGE_SFIFO, SKF_BRIDGE_CFIFO, SKF_BRIDGE_XLOCK, SKF_BRIDGE_WAIT_MS});
#ifdef SKF_TEST_MANAGER_DIR_ENV
        if (g_testPlacement.set)
            BridgeSetConfig(BridgeConfig{g_testPlacement.request.c_str(), g_testPlacement.reply.c_str(),
                                         g_testPlacement.xlock.c_str(), 0});
#endif
        InstallBridgeOwnerPrompt();
    }
};
const BridgeSetup g_bridgeSetup;
}  // namespace

CMInti g_myInit(StartConfig());
