// tolva-vtoken: runs programs against virtual tokens presented as USB
// devices through umockdev, and drives a running testbed from outside.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Control.h"
#include "EchoCard.h"
#include "Testbed.h"

namespace {

// Printed to standard output when help is asked for, and to standard error after a usage mistake.
const char kUsage[] =
    "Usage:\n"
    "  tolva-vtoken run [OPTIONS] -- COMMAND [ARGS...]\n"
    "  tolva-vtoken ctl SOCKET COMMAND [ARGS...]\n"
    "\n"
    "run: plugs virtual tokens into an emulated USB bus (umockdev), runs COMMAND\n"
    "under it and exits with its status. The program re-executes itself through\n"
    "umockdev-wrapper when umockdev's preload is not active.\n"
    "  --token NAME:hid|bot[:PROFILE]  add a token (repeatable; default token:bot).\n"
    "                                  PROFILE: legacy, cos40, current (default),\n"
    "                                  or echo (no card OS: echoes data, 9000)\n"
    "  --state DIR        keep each token's contents in DIR/NAME.state\n"
    "  --control SOCKET   listen for ctl commands on SOCKET (mode 0600); without\n"
    "                     it a socket in a private directory is made. COMMAND\n"
    "                     finds the path in TOLVA_VTOKEN_CONTROL.\n"
    "  --trace FILE       append every APDU and response to FILE (secrets masked)\n"
    "  --policy P         how every token's key-press requests are answered at\n"
    "                     start: manual (default), confirm:MS, cancel, never\n"
    "  --verbose          print the tokens' nodes on standard error\n"
    "\n"
    "ctl: sends one command to a running testbed:\n"
    "  list                          tokens and their nodes\n"
    "  plug [NAME] | unplug [NAME]   replug (new node name) or pull a token\n"
    "  press [NAME] | cancel [NAME]  the owner presses or refuses the key\n"
    "  policy [NAME] manual|confirm MS|cancel|never\n"
    "                                how key-press requests are answered\n"
    "NAME may be left out when the testbed has one token.\n"
    "\n"
    "Example:\n"
    "  tolva-vtoken run --state ~/.vtoken --token a:bot --token b:hid -- ./client\n";

struct TokenArg {
    std::string name, profile;
    vt::Link link;
};

bool ValidName(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Examples: "a:bot" gives name a, Bot, profile current; "b:hid:legacy" gives Hid and legacy;
// "b:hid:" (empty profile), "b:usb" and "plain" are refused. Everything after the second colon is
// the profile, which is not checked here.
bool ParseToken(const std::string& arg, TokenArg* t) {
    size_t a = arg.find(':');
    if (a == std::string::npos) return false;
    t->name = arg.substr(0, a);
    std::string rest = arg.substr(a + 1);
    size_t b = rest.find(':');
    std::string link = rest.substr(0, b);
    t->profile = b == std::string::npos ? "current" : rest.substr(b + 1);
    if (link == "hid") {
        t->link = vt::Link::Hid;
    } else if (link == "bot") {
        t->link = vt::Link::Bot;
    } else {
        return false;
    }
    return ValidName(t->name) && !t->profile.empty();
}

// The preload counts as active when LD_PRELOAD merely contains umockdev-preload.
bool UnderUmockdev() {
    const char* p = getenv("LD_PRELOAD");
    return p && strstr(p, "umockdev-preload");
}

// Starts again under umockdev-wrapper, which sets up the preload.
int ReexecUnderWrapper(char** argv) {
    // The marker set below survives the exec, so a wrapper that still leaves the preload inactive
    // ends with an error rather than re-executing forever.
    if (getenv("TOLVA_VTOKEN_REEXEC")) {
        fprintf(stderr, "tolva-vtoken: umockdev's preload is not active even under umockdev-wrapper\n");
        return 2;
    }
    setenv("TOLVA_VTOKEN_REEXEC", "1", 1);
    // umockdev's preload comes before ASan's runtime in sanitizer builds.
    const char* asan = getenv("ASAN_OPTIONS");
    // Existing options are kept: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0"; unset or empty gives only the new option.
    std::string opts = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", opts.c_str(), 1);
    char self[PATH_MAX];
    // readlink does not NUL-terminate, so one byte is kept free for the terminator written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "tolva-vtoken: cannot find my own executable\n");
        return 2;
    }
    self[n] = '\0';
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    args.push_back(self);
    // Only argv[0] is replaced by the resolved executable, so the new process parses the same
    // options again.
    for (int i = 1; argv[i]; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("umockdev-wrapper", args.data());
    fprintf(stderr, "tolva-vtoken: cannot run umockdev-wrapper: %s\n", strerror(errno));
    return 2;
}

// argv[1] is "run", so options begin at index 2.
int Run(int argc, char** argv) {
    std::vector<TokenArg> tokens;
    std::string stateDir, control, trace, policyText = "manual";
    bool verbose = false;
    int i = 2;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument; when none is left the option falls through to "unexpected",
        // e.g. a trailing --state.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        // After the break, i indexes the command to execute.
        if (a == "--") {
            ++i;
            break;
        }
        std::string v;
        if (a == "--token" && value(&v)) {
            TokenArg t;
            if (!ParseToken(v, &t)) {
                fprintf(stderr, "tolva-vtoken: bad --token %s (NAME:hid|bot[:PROFILE])\n", v.c_str());
                return 2;
            }
            tokens.push_back(t);
        } else if (a == "--state" && value(&stateDir)) {
        } else if (a == "--control" && value(&control)) {
        } else if (a == "--trace" && value(&trace)) {
        } else if (a == "--policy" && value(&policyText)) {
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            fprintf(stderr, "tolva-vtoken: unexpected %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "tolva-vtoken: no command after --\n%s", kUsage);
        return 2;
    }
    vt::KeyPolicy policy;
    int policyDelayMs = 0;
    {
        // --policy uses a colon where ctl uses a space: "confirm:250" becomes confirm and 250,
        // "manual" stays one word.
        std::vector<std::string> words;
        size_t colon = policyText.find(':');
        words.push_back(policyText.substr(0, colon));
        if (colon != std::string::npos) words.push_back(policyText.substr(colon + 1));
        std::string err = vtool::ParseKeyPolicy(words, &policy, &policyDelayMs);
        if (!err.empty()) {
            fprintf(stderr, "tolva-vtoken: --policy %s: %s\n", policyText.c_str(), err.c_str());
            return 2;
        }
    }
    // Option and policy errors are reported before the re-exec; nothing is built before it, so the
    // wrapped process starts over from parsing.
    if (!UnderUmockdev()) return ReexecUnderWrapper(argv);
    if (tokens.empty()) tokens.push_back({"token", "current", vt::Link::Bot});
    for (size_t a = 0; a < tokens.size(); ++a)
        for (size_t b = 0; b < a; ++b)
            if (tokens[a].name == tokens[b].name) {
                fprintf(stderr, "tolva-vtoken: token %s given twice\n", tokens[a].name.c_str());
                return 2;
            }
    if (!stateDir.empty() && mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "tolva-vtoken: %s: %s\n", stateDir.c_str(), strerror(errno));
        return 2;
    }

    vt::Testbed tb;
    if (!tb.Ok()) {
        fprintf(stderr, "tolva-vtoken: %s\n", tb.Error().c_str());
        return 2;
    }
    if (!trace.empty() && !tb.SetTraceFile(trace)) {
        fprintf(stderr, "tolva-vtoken: %s\n", tb.Error().c_str());
        return 2;
    }
    for (const auto& t : tokens) {
        vt::TokenConfig c;
        c.name = t.name;
        c.link = t.link;
        c.card.name = t.name;
        c.card.profile = t.profile;
        if (!stateDir.empty()) c.card.stateFile = stateDir + "/" + t.name + ".state";
        std::unique_ptr<vt::VirtualCard> card;
        // Only the echo profile builds a card here; for every other profile a null pointer is
        // passed, with the profile name in c.card.
        if (t.profile == "echo") card = vt::CreateEchoCard();
        int id = tb.AddToken(c, std::move(card));
        if (id < 0) {
            fprintf(stderr, "tolva-vtoken: token %s: %s\n", t.name.c_str(), tb.Error().c_str());
            return 2;
        }
        tb.SetKeyPolicy(id, policy, policyDelayMs);
        if (verbose)
            fprintf(stderr, "tolva-vtoken: %s (%s, %s) at %s\n", t.name.c_str(),
                    t.link == vt::Link::Hid ? "hid" : "bot", t.profile.c_str(), tb.NodePath(id).c_str());
    }
    vtool::ControlServer server(tb);
    std::string error;
    if (!server.Start(control, &error)) {
        fprintf(stderr, "tolva-vtoken: control socket: %s\n", error.c_str());
        return 2;
    }
    // Set before fork so COMMAND inherits the socket path.
    setenv("TOLVA_VTOKEN_CONTROL", server.Path().c_str(), 1);
    if (verbose) fprintf(stderr, "tolva-vtoken: control socket %s\n", server.Path().c_str());

    // Like system(): the child takes the terminal's signals, we wait for it.
    struct sigaction ign = {}, oldInt = {}, oldQuit = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &oldInt);
    sigaction(SIGQUIT, &ign, &oldQuit);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "tolva-vtoken: fork: %s\n", strerror(errno));
        return 2;
    }
    if (pid == 0) {
        // Ignored dispositions survive exec, so the child restores the previous ones before
        // running COMMAND.
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        execvp(argv[i], argv + i);
        fprintf(stderr, "tolva-vtoken: %s: %s\n", argv[i], strerror(errno));
        // _exit skips destructors, so the child's copies of the server and testbed never run Stop
        // or remove the socket; 127 is the shell's code for a command that cannot be run.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    server.Stop();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by a signal maps to 128 plus its number, e.g. SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// argv[2] is the socket; argv[3] onward are joined with single spaces into one command line.
int Ctl(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::string line;
    for (int i = 3; i < argc; ++i) {
        // A newline would end the command early at the server, so such an argument is refused with
        // exit code 2.
        if (strchr(argv[i], '\n')) return 2;
        line += (i > 3 ? " " : "") + std::string(argv[i]);
    }
    return vtool::RunControlClient(argv[2], line);
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the usage goes to standard error with code 2; an explicit help request
    // prints it to standard output with code 0.
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h") || !strcmp(argv[1], "help")) {
        fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (!strcmp(argv[1], "run")) return Run(argc, argv);
    if (!strcmp(argv[1], "ctl")) return Ctl(argc, argv);
    fprintf(stderr, "tolva-vtoken: unknown command %s\n%s", argv[1], kUsage);
    return 2;
}
