// The shared library as a client sees it: its export list, name resolution
// with lazy and immediate binding, clean load and unload, self-binding, and
// the manager start at load.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "skfapi.h"

namespace {

struct ExportList {
    std::vector<std::string> required;
    std::vector<std::string> patterns;
};

ExportList ReadExportList() {
    ExportList l;
    std::ifstream in(SKF_EXPORT_LIST);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '?')
            l.patterns.push_back(line.substr(1));
        else
            l.required.push_back(line);
    }
    return l;
}

// A C++ symbol as the demangler shows it ("f(int)"); other names unchanged.
std::string Demangled(const std::string& name) {
    if (name.rfind("_Z", 0) != 0) return name;
    int status = -1;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    free(d);
    return out;
}

// Defined dynamic symbols: shown name (demangled) -> raw name.
std::map<std::string, std::string> DefinedDynamicSymbols(const char* lib) {
    std::map<std::string, std::string> out;
    std::string cmd = std::string("nm -D --defined-only ") + lib;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) {
        std::istringstream ss(buf);
        std::string addr, type, name;
        ss >> addr >> type >> name;
        if (name.empty()) continue;
        name = name.substr(0, name.find('@'));
        out[Demangled(name)] = name;
    }
    pclose(p);
    return out;
}

int ThreadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

TEST(Library, ExportListMatchesTheInterface) {
    ExportList l = ReadExportList();
    ASSERT_GT(l.required.size(), 120u);
    std::map<std::string, std::string> syms = DefinedDynamicSymbols(SKF_LIB);
    ASSERT_FALSE(syms.empty());
    for (const auto& name : l.required) EXPECT_TRUE(syms.count(name)) << "missing export " << name;
    std::set<std::string> required(l.required.begin(), l.required.end());
    for (const auto& [s, raw] : syms) {
        // Compiler and runtime names (_init, _fini, ...) are not ours; C++
        // names are checked demangled, like any other.
        if (required.count(s) || s == "SKF_VERSION_5" || (s.rfind("_", 0) == 0 && raw.rfind("_Z", 0) != 0))
            continue;
        bool allowed = false;
        for (const auto& p : l.patterns) allowed = allowed || fnmatch(p.c_str(), s.c_str(), 0) == 0;
        EXPECT_TRUE(allowed) << "stray export " << s;
    }
}

TEST(Library, EveryExportResolvesLazyAndNow) {
    ExportList l = ReadExportList();
    // C++ entries resolve under their mangled names.
    std::map<std::string, std::string> syms = DefinedDynamicSymbols(SKF_TEST_LIB);
    size_t cxx = 0;
    for (int mode : {RTLD_LAZY, RTLD_NOW}) {
        void* h = dlopen(SKF_TEST_LIB, mode | RTLD_LOCAL);
        ASSERT_NE(nullptr, h) << dlerror();
        for (const auto& name : l.required) {
            bool isCxx = name.find('(') != std::string::npos;
            auto it = syms.find(name);
            std::string raw = isCxx ? (it == syms.end() ? std::string() : it->second) : name;
            EXPECT_FALSE(raw.empty()) << "no symbol for " << name;
            if (raw.empty()) continue;
            if (isCxx && mode == RTLD_LAZY) ++cxx;
            EXPECT_NE(nullptr, dlsym(h, raw.c_str())) << name;
        }
        EXPECT_EQ(nullptr, dlsym(h, "CF_GetRet"));
        EXPECT_EQ(nullptr, dlsym(h, "noblock_system"));
        dlclose(h);
    }
    EXPECT_EQ(2u, cxx) << "both ASP_SelectApp overloads are listed";
}

// Writes the scratch start script: it counts its runs in the file named by
// SKF_START_COUNTER (set by this test only).
void InstallStartScript() {
    std::filesystem::create_directories(SKF_MANAGER_DIR);
    std::string path = std::string(SKF_MANAGER_DIR) + "/TOLVAUserTool.sh";
    std::string tmp = path + "." + std::to_string(getpid());
    {
        std::ofstream out(tmp);
        out << "#!/bin/sh\n[ -n \"$SKF_START_COUNTER\" ] && echo started >> \"$SKF_START_COUNTER\"\nexit 0\n";
    }
    chmod(tmp.c_str(), 0755);
    ASSERT_EQ(0, rename(tmp.c_str(), path.c_str()));
}

int Lines(const std::string& file) {
    std::ifstream in(file);
    int n = 0;
    std::string l;
    while (std::getline(in, l)) ++n;
    return n;
}

// Waits (bounded) until the counter reaches `want`; returns the last count.
int WaitForLines(const std::string& file, int want) {
    int n = 0;
    for (int i = 0; i < 100 && (n = Lines(file)) < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return n;
}

TEST(Library, LoadStartsManagerOnceUnlessItRuns) {
    InstallStartScript();
    std::string counter = std::string(SKF_MANAGER_DIR) + "/starts." + std::to_string(getpid());
    unlink(counter.c_str());
    setenv("SKF_START_COUNTER", counter.c_str(), 1);

    for (int load = 1; load <= 2; ++load) {
        int threads = ThreadCount();
        void* h = dlopen(SKF_TEST_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, h) << dlerror();
        dlclose(h);
        EXPECT_EQ(nullptr, dlopen(SKF_TEST_LIB, RTLD_NOW | RTLD_NOLOAD)) << "library stayed loaded";
        EXPECT_EQ(threads, ThreadCount()) << "thread left behind";
        EXPECT_EQ(load, WaitForLines(counter, load));
    }

    // A running manager holds a lock on its lock file: nothing is started.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        int fd = open(SKF_MANAGER_DIR "/qxtolvalockfile", O_WRONLY | O_CREAT, 0644);
        char ok = (fd >= 0 && lockf(fd, F_LOCK, 0) == 0) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    ASSERT_EQ(1, ok);
    void* h = dlopen(SKF_TEST_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    dlclose(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(2, Lines(counter));
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    unlink(counter.c_str());
    unsetenv("SKF_START_COUNTER");
}

}  // namespace

// An executable that has an inner operation of the same name: the library's
// own calls must not come here.
static bool g_clientKDevEnumCalled = false;
extern "C" __attribute__((visibility("default"))) ULONG KDev_Enum(char*, ULONG*) {
    g_clientKDevEnumCalled = true;
    return 0x0A000001;
}

namespace {

TEST(Library, OwnCallsBindInsideTheLibrary) {
    void* h = dlopen(SKF_TEST_LIB, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, h) << dlerror();
    auto enumDev = reinterpret_cast<ULONG (*)(BOOL, LPSTR, ULONG*)>(dlsym(h, "SKF_EnumDev"));
    ASSERT_NE(nullptr, enumDev);
    ULONG size = 77;
    EXPECT_EQ(SAR_OK, enumDev(TRUE, nullptr, &size));
    EXPECT_FALSE(g_clientKDevEnumCalled);
    dlclose(h);
}

}  // namespace
