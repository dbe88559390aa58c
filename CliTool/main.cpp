// tolva-tool: command-line access to TOLVA tokens for owners and support staff.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "Tool.h"

namespace {

using tool::Args;

// Options a subcommand accepts (besides --help).
enum Opt : unsigned {
    // One bit per option group; kCommands ORs them per command, and Parse accepts an option, and
    // PrintCommandHelp describes it, only when its bit is set.
    kToken = 1u << 0,
    kYes = 1u << 1,
    kLabel = 1u << 2,
    kSo = 1u << 3,
    kPin = 1u << 4,     // --pin-stdin, --pin-env
    kNewPin = 1u << 5,  // --new-pin-env
    kKeyAlg = 1u << 6,  // --sm2, --rsa1024, --rsa2048, --exchange, --force
    kKeep = 1u << 7,    // --keep-going
};

// One row of kCommands. minPos and maxPos bound the positional arguments; when tokenPositional is
// set, maxPos counts the TOKEN as well.
struct Command {
    const char* name;
    int (*run)(const Args&);
    unsigned opts;
    size_t minPos, maxPos;
    bool tokenPositional;  // the first positional is TOKEN
    const char* synopsis;
    const char* help;
};

// Printed by PrintCommandHelp only for commands that have kPin.
const char kPinHelp[] =
    "PINs are never taken from the command line. By default they are asked for on\n"
    "the terminal without echo; without a terminal a source must be given:\n"
    "  --pin-stdin         read the PIN from the first line of standard input\n"
    "                      (change-pin and format: the new PIN from the next line)\n"
    "  --pin-env VAR       take the PIN from environment variable VAR\n";

// main finds a command by a linear search on name. The global command list in kGlobalHelp is
// separate text, so a new row here needs a line there too.
const Command kCommands[] = {
    {"list", tool::CmdList, 0, 0, 0, false, "list",
     "Lists the attached tokens: index, device, transport, label, key serial\n"
     "number, COS version and family, and the state of the encrypted link.\n"},
    {"info", tool::CmdInfo, kToken, 0, 1, true, "info [TOKEN]",
     "Shows the token's device information: label, friendly name, serial numbers,\n"
     "COS version, device type, link state and the user PIN's tries left.\n"},
    {"format", tool::CmdFormat, kToken | kYes | kLabel | kPin | kNewPin, 0, 1, true,
     "format [TOKEN] [--label L] [--yes] [--new-pin-env VAR | --pin-stdin]",
     "Formats (initialises) the token: every container, key, certificate and file\n"
     "is erased. Asks for confirmation unless --yes is given. A COS 4 token may ask\n"
     "for its key to be pressed and returns to its default PINs; a legacy token is\n"
     "rebuilt with a new user PIN (asked for, or --new-pin-env VAR / --pin-stdin).\n"
     "  --label L           friendly name written after formatting (1-32 characters)\n"
     "  --yes               do not ask for confirmation\n"},
    {"verify-pin", tool::CmdVerifyPin, kToken | kSo | kPin, 0, 0, false, "verify-pin [--so] [PIN SOURCE]",
     "Verifies the user PIN (or the SO PIN with --so) and reports the tries left\n"
     "when it is wrong.\n"},
    {"change-pin", tool::CmdChangePin, kToken | kSo | kPin | kNewPin, 0, 0, false,
     "change-pin [--so] [--pin-env VAR] [--new-pin-env VAR2 | --pin-stdin]",
     "Changes the user PIN (or the SO PIN with --so). The new PIN has 6 to 20\n"
     "characters; typed on the terminal it is asked for twice.\n"
     "  --new-pin-env VAR   take the new PIN from environment variable VAR\n"},
    {"containers", tool::CmdContainers, kToken, 0, 0, false, "containers",
     "Lists the containers with the type of their signing and exchange key pairs\n"
     "and the subject CN of their certificates.\n"},
    {"apps", tool::CmdApps, kToken, 0, 0, false, "apps", "Lists the applications on the token.\n"},
    {"files", tool::CmdFiles, kToken, 0, 1, false, "files [APP]",
     "Lists the named files of application APP (default: the first one) with\n"
     "their sizes and access rights.\n"},
    {"gen-key", tool::CmdGenKey, kToken | kPin | kKeyAlg, 1, 1, false,
     "gen-key CONTAINER --sm2|--rsa1024|--rsa2048 [--exchange] [--force]",
     "Verifies the user PIN, creates the container when it does not exist and\n"
     "generates a key pair on the token (the signing pair; --exchange: the\n"
     "exchange pair). Prints the public key.\n"
     "  --force             replace a key pair the container already holds\n"},
    {"apdu", tool::CmdApdu, kToken | kKeep, 1, 64, false, "apdu [--keep-going] HEX...",
     "Sends raw command APDUs (hex, spaces allowed inside one argument) in one\n"
     "transaction and prints each reply and status word. Stops at the first status\n"
     "word other than 9000/61xx unless --keep-going; exits 4 if there was one.\n"
     "Commands carrying PINs or keys are echoed with their data masked.\n"},
};

// Printed on standard output when help is asked for, and on standard error when no command is
// given.
const char kGlobalHelp[] =
    "Usage: tolva-tool COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Commands:\n"
    "  list                 list the attached tokens\n"
    "  info [TOKEN]         device information\n"
    "  format [TOKEN]       erase and initialise a token\n"
    "  verify-pin           verify the user (or SO) PIN\n"
    "  change-pin           change the user (or SO) PIN\n"
    "  containers           containers, key pairs and certificates\n"
    "  apps                 applications\n"
    "  files [APP]          files of an application\n"
    "  gen-key CONTAINER    generate a key pair on the token\n"
    "  apdu HEX...          send raw APDUs\n"
    "\n"
    "Every command that works on one token takes -t/--token TOKEN: the index shown\n"
    "by 'list' (from 1) or the device string. Without it the only attached token\n"
    "is used.\n"
    "'tolva-tool COMMAND --help' describes a command.\n"
    "\n"
    "Exit codes: 0 success, 1 usage error, 2 no token or several without a choice,\n"
    "3 wrong or locked PIN, 4 token error (the status word is shown).\n";

// Prints the synopsis and help text, then generic lines for the token, SO, key-type and PIN
// options; the label, yes, new-PIN and keep-going options are described only in each command's own
// help text.
void PrintCommandHelp(const Command& c) {
    printf("Usage: tolva-tool %s\n\n%s", c.synopsis, c.help);
    if (c.opts & kToken) printf("  -t, --token TOKEN   index from 'list' (from 1) or device string\n");
    if (c.opts & kSo) printf("  --so                the SO PIN in place of the user PIN\n");
    if (c.opts & kKeyAlg)
        printf("  --sm2 | --rsa1024 | --rsa2048   key type\n  --exchange          the exchange key pair\n");
    if (c.opts & kPin) printf("\n%s", kPinHelp);
    printf("\nExit codes: 0 success, 1 usage, 2 no/ambiguous token, 3 wrong/locked PIN, 4 token error.\n");
}

// c is null for an unknown command, and then only the global help is pointed to. Always returns
// kExitUsage.
int Usage(const Command* c, const std::string& msg) {
    tool::Error("%s", msg.c_str());
    if (c)
        fprintf(stderr, "Usage: tolva-tool %s\nSee 'tolva-tool %s --help'.\n", c->synopsis, c->name);
    else
        fprintf(stderr, "See 'tolva-tool --help'.\n");
    return tool::kExitUsage;
}

// argv[1] is the command name, so options start at argv[2]. A lone "-" and anything not starting
// with '-' are positional, as is everything after "--". Only long options split "--opt=value";
// otherwise a value is the next argument.
int Parse(const Command& c, int argc, char** argv, Args* a) {
    bool optionsDone = false;
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        if (optionsDone || s.size() < 2 || s[0] != '-') {
            a->positional.push_back(s);
            continue;
        }
        if (s == "--") {
            optionsDone = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        size_t eq = s.find('=');
        if (s.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = s.substr(eq + 1);
            s = s.substr(0, eq);
            hasValue = true;
        }
        // Takes the "=value" part if there was one, else consumes the next argument by advancing
        // i; fails when no argument is left.
        auto needValue = [&](std::string* out) -> bool {
            if (hasValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        // A flag option given with "=value", such as "--yes=1", is not accepted and ends as an
        // unknown option.
        auto flag = [&](unsigned opt) { return (c.opts & opt) != 0 && !hasValue; };
        // Parsing goes on after --help, so a later bad option still gives a usage error rather
        // than the help.
        if (s == "-h" || s == "--help") {
            a->help = true;
        } else if ((s == "-t" || s == "--token") && (c.opts & kToken)) {
            // "--token=" gives an empty value and is refused like a missing one.
            if (!needValue(&a->token) || a->token.empty()) return Usage(&c, s + " needs a TOKEN");
        } else if (s == "--yes" && flag(kYes)) {
            a->yes = true;
        } else if (s == "--label" && (c.opts & kLabel)) {
            if (!needValue(&a->label)) return Usage(&c, "--label needs a value");
            a->hasLabel = true;
        } else if (s == "--so" && flag(kSo)) {
            a->so = true;
        } else if (s == "--pin-stdin" && flag(kPin)) {
            a->pinStdin = true;
        } else if (s == "--pin-env" && (c.opts & kPin)) {
            if (!needValue(&a->pinEnv) || a->pinEnv.empty()) return Usage(&c, "--pin-env needs a variable name");
        } else if (s == "--new-pin-env" && (c.opts & kNewPin)) {
            if (!needValue(&a->newPinEnv) || a->newPinEnv.empty())
                return Usage(&c, "--new-pin-env needs a variable name");
        } else if ((s == "--sm2" || s == "--rsa1024" || s == "--rsa2048") && flag(kKeyAlg)) {
            // "--rsa1024" sets 1024 and "--sm2" sets 15.
            uint32_t len = s == "--sm2" ? 15 : s == "--rsa1024" ? 1024 : 2048;
            // Repeating the same key type is accepted; two different ones are refused.
            if (a->keyLen != 0 && a->keyLen != len) return Usage(&c, "give one key type");
            a->keyLen = len;
        } else if (s == "--exchange" && flag(kKeyAlg)) {
            a->exchange = true;
        } else if (s == "--force" && flag(kKeyAlg)) {
            a->force = true;
        } else if (s == "--keep-going" && flag(kKeep)) {
            a->keepGoing = true;
        } else if (s.compare(0, 5, "--pin") == 0 && s != "--pin-stdin" && s != "--pin-env") {
            return Usage(&c, "PINs are not taken from the command line: use --pin-stdin or --pin-env VAR");
        } else {
            return Usage(&c, "unknown option " + s + " for '" + c.name + "'");
        }
    }
    // With --help the positional and combination checks are skipped.
    if (a->help) return tool::kExitOk;
    // For info and format the first positional becomes the token, clashing with -t. "info 2" is
    // accepted; "info 2 x" is too many, since 1 + 1 exceeds maxPos 1. This branch returns at once,
    // so the checks below are not applied when it is taken.
    if (c.tokenPositional && !a->positional.empty()) {
        if (!a->token.empty()) return Usage(&c, "the token is given twice");
        a->token = a->positional[0];
        a->positional.erase(a->positional.begin());
        if (a->positional.size() + 1 > c.maxPos) return Usage(&c, "too many arguments");
        return tool::kExitOk;
    }
    if (a->positional.size() < c.minPos) return Usage(&c, "missing argument");
    if (a->positional.size() > c.maxPos) return Usage(&c, "too many arguments");
    // A command with key-type options needs exactly one of them.
    if ((c.opts & kKeyAlg) && a->keyLen == 0) return Usage(&c, "choose the key type: --sm2, --rsa1024 or --rsa2048");
    // Refused only when all three are given together.
    if (a->pinStdin && !a->pinEnv.empty() && !a->newPinEnv.empty())
        return Usage(&c, "--pin-stdin is not needed when both PINs come from the environment");
    return tool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Output goes to pipes in scripts: keep the order of stdout and stderr lines.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // With no command the global help goes to standard error and the exit code is the usage error.
    if (argc < 2) {
        fputs(kGlobalHelp, stderr);
        return tool::kExitUsage;
    }
    std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        // "help COMMAND" prints that command's help; an unknown name after "help" falls back to
        // the global help, still with exit code 0.
        if (name == "help" && argc > 2) {
            for (const Command& c : kCommands)
                if (c.name == std::string(argv[2])) {
                    PrintCommandHelp(c);
                    return tool::kExitOk;
                }
        }
        fputs(kGlobalHelp, stdout);
        return tool::kExitOk;
    }
    // A command runs only after Parse succeeds and no help was asked for; Parse's own exit code is
    // returned otherwise.
    for (const Command& c : kCommands) {
        if (name != c.name) continue;
        Args a;
        a.command = name;
        int rc = Parse(c, argc, argv, &a);
        if (rc != tool::kExitOk) return rc;
        if (a.help) {
            PrintCommandHelp(c);
            return tool::kExitOk;
        }
        return c.run(a);
    }
    return Usage(nullptr, "unknown command '" + name + "'");
}
