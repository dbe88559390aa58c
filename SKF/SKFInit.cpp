// Process-wide SKF state, the manager probe and the library's start-up object.
#include "SKFInit.h"
#include "engines/KeyFactory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SKFFrame.h"
#include "bridge/BridgeConfig.h"
#include "tolva_build.h"

std::atomic<int> g_bSystemOpenUserTool{0};
std::atomic<int> g_bIsCachePIN{0};
std::atomic<int> g_bGenEccKeyPair{0};

namespace {

// Function-local so that the start-up object of another unit may set them.
std::string& lockFile() {
    static std::string s = "/tmp/qxtolvalockfile";
    return s;
}
std::string& startCommand() {
    static std::string s = "nohup " TOLVA_INSTALL_DIR "/bin/TOLVAUserTool.sh > /dev/null 2>&1 &";
    return s;
}

// Helper threads of noblock_system. Each is joined once its command has
// returned (at the next start) and the rest before the library goes away, so
// that threads and their stacks do not pile up and none returns into
// unmapped code.
struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_threadsMutex;
// Allocated on first use and freed by the unload's final join, so that it
// outlives every other static that may start a helper.
std::vector<Helper>* g_helperThreads = nullptr;
std::vector<Helper>& helperThreads() {
    if (!g_helperThreads) g_helperThreads = new std::vector<Helper>();
    return *g_helperThreads;
}

// Takes the finished helpers out of the list (caller holds the mutex).
std::vector<Helper> takeFinished() {
    std::vector<Helper> finished;
    if (!g_helperThreads) return finished;
    auto& v = *g_helperThreads;
    for (auto it = v.begin(); it != v.end();) {
        if (it->done->load()) {
            finished.push_back(std::move(*it));
            it = v.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void joinHelperThreads() {
    std::vector<Helper>* done = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        std::swap(done, g_helperThreads);
    }
    if (!done) return;
    for (auto& h : *done)
        if (h.thread.joinable()) h.thread.join();
    delete done;
}

}  // namespace

size_t NoblockSystemThreads() {
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    return g_helperThreads ? g_helperThreads->size() : 0;
}

void noblock_system(const char* szCommand) {
    SkfLog(4, "noblock_system in...\n");
    std::vector<Helper> finished;
    if (szCommand) {
        std::string cmd(szCommand);
        try {
            std::lock_guard<std::mutex> lock(g_threadsMutex);
            finished = takeFinished();
            auto done = std::make_shared<std::atomic<bool>>(false);
            helperThreads().push_back(Helper{std::thread([cmd, done] {
                                                int rc = system(cmd.c_str());
                                                (void)rc;
                                                done->store(true);
                                            }),
                                             done});
        } catch (...) {
            SkfLog(1, "noblock_system: cannot start a thread\n");
        }
    }
    // Their commands have returned: the joins do not wait.
    for (auto& h : finished)
        if (h.thread.joinable()) h.thread.join();
    SkfLog(4, "noblock_system out...\n");
}

bool ManagerHoldsLock() {
    int fd = open(lockFile().c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool held = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lockf(fd, F_TEST, 0) != 0;
    close(fd);
    return held;
}

bool CheckManagerIsRuning() {
    // The manager holds a lock on this file while it runs. O_NONBLOCK: a
    // FIFO planted under the name must not hang the client at load; what is
    // not a regular file tells nothing, so nothing is started.
    int fd = open(lockFile().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return true;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return true;
    }
    bool running = true;
    if (lockf(fd, F_TEST, 0) == 0) {
        lockf(fd, F_ULOCK, 0);
        running = false;
    }
    close(fd);
    return running;
}

void StartManagerIfNeeded() {
    if (CheckManagerIsRuning()) return;
    noblock_system(startCommand().c_str());
    g_bSystemOpenUserTool = 1;
    sleep(1);
}

void SkfSetManagerConfig(const SkfStartConfig& config) {
    if (config.szLockFile) lockFile() = config.szLockFile;
    if (config.szStartCommand) startCommand() = config.szStartCommand;
}

void SkfLayerInit() {
    BSP_SetDeviceFilter(SKF_PRODUCT_FILTER);
    static std::once_flag once;
    std::call_once(once, [] { init_handle_table(&g_HandleTable); });
}

CMInti::CMInti(const SkfStartConfig& config) {
    try {
        if (config.szLockFile) lockFile() = config.szLockFile;
        if (config.szStartCommand) startCommand() = config.szStartCommand;
        SkfLayerInit();
        StartManagerIfNeeded();
    } catch (...) {
        // A library that cannot start its helpers still loads.
    }
}

CMInti::~CMInti() {
    try {
        joinHelperThreads();
    } catch (...) {
    }
    destroy_handle_table(&g_HandleTable);
    CKeyFactory::DeleteInstance();
}
