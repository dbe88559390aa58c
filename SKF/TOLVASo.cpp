// Load and unload hooks of the shared library.
#include "SKFInit.h"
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
}  // namespace

CMInti g_myInit(kStartConfig);
