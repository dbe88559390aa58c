// Start-up and shutdown of the SKF layer (one object per loaded library).
#pragma once

#include <cstddef>

// Where the manager's lock file and start script are; the defaults come from
// the installation directory. A test build of the library points them at a
// scratch directory.
struct SkfStartConfig {
    const char* szLockFile;
    const char* szStartCommand;
};

class CMInti {
public:
    explicit CMInti(const SkfStartConfig& config);
    ~CMInti();
    CMInti(const CMInti&) = delete;
    CMInti& operator=(const CMInti&) = delete;
};

// Points the manager probe at another lock file and start command (tests).
void SkfSetManagerConfig(const SkfStartConfig& config);

// Sets filter and handle table without probing the manager (static test builds).
void SkfLayerInit();

// Helper threads of noblock_system not yet joined (finished ones are joined
// at the next start).
size_t NoblockSystemThreads();
