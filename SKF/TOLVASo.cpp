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

namespace {
const SkfStartConfig kStartConfig = {
    SKF_MANAGER_LOCKFILE,
    "nohup " SKF_MANAGER_START_SCRIPT " > /dev/null 2>&1 &",
};

// Before the start-up object: the bridge's placement of this build, and the
// owner questions of the PIN calls answered through it.
struct BridgeSetup {
    BridgeSetup() {
        BridgeSetConfig(BridgeConfig{SKF_BRIDGE_SFIFO, SKF_BRIDGE_CFIFO, SKF_BRIDGE_XLOCK, SKF_BRIDGE_WAIT_MS});
        InstallBridgeOwnerPrompt();
    }
};
const BridgeSetup g_bridgeSetup;
}  // namespace

CMInti g_myInit(kStartConfig);
