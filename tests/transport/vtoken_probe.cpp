// Started by tolva-vtoken as its command: looks for exactly one bulk-only
// token, exchanges one APDU with it and checks the control socket's modes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "TSPBot.h"

int main(int argc, char** argv) {
    bool verify = argc > 1 && std::string(argv[1]) == "verify";
    CTSPBot bot;
    std::vector<char> list(33147, 0);
    int n = bot.EnumDevices(list.data());
    if (n != 1) {
        fprintf(stderr, "probe: %d bulk-only tokens\n", n);
        return 10;
    }
    void* h = bot.OpenDevice(list.data());
    if (!h) return 11;
    char challenge[] = "0084000008", pin[] = "0020000106313233343536", reply[2049];
    int sw = 0;
    int r = bot.XSendAPDU(h, verify ? pin : challenge, reply, &sw);
    bot.CloseDevice(h);
    // Any answer of the card to the PIN will do; the challenge must succeed.
    if (r < 0 || (!verify && sw != 0x9000)) {
        fprintf(stderr, "probe: exchange %d sw %04x\n", r, sw);
        return 12;
    }
    const char* control = getenv("TOLVA_VTOKEN_CONTROL");
    struct stat sock, dir;
    if (!control || lstat(control, &sock) != 0 || !S_ISSOCK(sock.st_mode) || (sock.st_mode & 0777) != 0600)
        return 13;
    std::string parent(control);
    parent.erase(parent.rfind('/'));
    if (lstat(parent.c_str(), &dir) != 0 || (dir.st_mode & 0777) != 0700) return 14;
    printf("probe: %s ok\n", list.data());
    return 0;
}
