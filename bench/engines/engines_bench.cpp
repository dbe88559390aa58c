// SM4-CBC and SM3 over 1 MiB through the SKF exports, next to OpenSSL in
// the same run. Two ways to the card: an in-process transport that hands
// each frame to the card simulator (what is measured is the host stack plus
// the card's own work) and the virtual token under umockdev (the real
// transport). SM4 is always computed on the host; SM3 on the host for a
// token below COS version 64 (legacy) and on the token's engine above.
// Prints MiB/s, the ratio to OpenSSL and the APDUs per operation.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MSP.h"
#include "SKFContext.h"
#include "SKFInit.h"
#include "Testbed.h"
#include "VirtualCard.h"
#include "card_transport.h"

bool BenchFormatLegacy(const std::string& devStr, const char* userPin);

// Where the figures go.
static FILE* g_report = stderr;

namespace {

constexpr size_t kMiB = 1 << 20;

// Hands frames straight to the card and counts them.
// Counts the frames the engines send.
class CTSPDirect : public tolva_test::CardTransport {
public:
    using CardTransport::CardTransport;
    unsigned long frames = 0;

private:
    vt::Bytes Exchange(const vt::Bytes& frame) override {
        ++frames;
        return CardTransport::Exchange(frame);
    }
};

// The two operations alternate so that both see the same machine load;
// the medians of the run times, {ours, OpenSSL}, and of the per-round ratio.
struct Timing {
    double ours, theirs, ratio;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Timing SideBySide(const std::function<bool()>& ours, const std::function<void()>& theirs, int rounds, bool* ok) {
    std::vector<double> a, b, r;
    *ok = true;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        theirs();
        auto t1 = std::chrono::steady_clock::now();
        *ok = ours() && *ok;
        auto t2 = std::chrono::steady_clock::now();
        double o = std::chrono::duration<double>(t1 - t0).count(), m = std::chrono::duration<double>(t2 - t1).count();
        a.push_back(m);
        b.push_back(o);
        r.push_back(o / m);
    }
    return {Median(a), Median(b), Median(r)};
}

double MiBps(double sec, size_t bytes) { return bytes / double(kMiB) / sec; }

std::vector<uint8_t> g_data(kMiB);
std::vector<uint8_t> g_out(kMiB + 32);
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {9};

void OpensslSm4Cbc(bool enc) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, kKey, kIv, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, g_out.data(), &n1, g_data.data(), static_cast<int>(kMiB));
    EVP_CipherFinal_ex(c, g_out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
}

void OpensslSm3(size_t bytes) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(g_data.data(), bytes, md, &n, EVP_sm3(), nullptr);
}

void Row(const char* what, const char* path, size_t bytes, Timing t, bool ok, double apdus) {
    if (!ok) {
        std::fprintf(g_report, "%-28s %-8s failed\n", what, path);
        return;
    }
    const double mine = MiBps(t.ours, bytes), theirs = MiBps(t.theirs, bytes);
    std::fprintf(g_report, "%-28s %-8s %9.1f MiB/s   OpenSSL %9.1f MiB/s   ratio %5.2f   APDUs/op %7.1f\n", what,
                 path, mine, theirs, t.ratio, apdus);
}

// SM4-CBC over 1 MiB through SKF_EncryptInit/SKF_Encrypt (or decrypt).
void BenchSm4(DEVHANDLE dev, bool enc, const char* path, const std::function<unsigned long()>& counter) {
    HANDLE h = nullptr;
    if (SKF_SetSymmKey(dev, const_cast<BYTE*>(kKey), 0x402, &h) != SAR_OK) {
        Row(enc ? "SM4-CBC encrypt 1 MiB" : "SM4-CBC decrypt 1 MiB", path, kMiB, {1, 1, 1}, false, 0);
        return;
    }
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    memcpy(p.IV, kIv, 16);
    p.IVLen = 16;
    const int rounds = 25;
    unsigned long a0 = counter();
    bool ok = false;
    auto t = SideBySide(
        [&] {
            ULONG len = static_cast<ULONG>(g_out.size());
            if ((enc ? SKF_EncryptInit(h, p) : SKF_DecryptInit(h, p)) != SAR_OK) return false;
            return (enc ? SKF_Encrypt(h, g_data.data(), kMiB, g_out.data(), &len)
                        : SKF_Decrypt(h, g_data.data(), kMiB, g_out.data(), &len)) == SAR_OK &&
                   len == kMiB;
        },
        [&] { OpensslSm4Cbc(enc); }, rounds, &ok);
    Row(enc ? "SM4-CBC encrypt 1 MiB" : "SM4-CBC decrypt 1 MiB", path, kMiB, t, ok,
        double(counter() - a0) / rounds);
    SKF_CloseHandle(h);
}

// SM3 through SKF_DigestInit/SKF_Digest.
void BenchSm3(DEVHANDLE dev, size_t bytes, int rounds, const char* what, const char* path,
              const std::function<unsigned long()>& counter) {
    unsigned long a0 = counter();
    bool ok = false;
    auto t = SideBySide(
        [&] {
            HANDLE h = nullptr;
            BYTE md[32];
            ULONG len = sizeof md;
            bool good = SKF_DigestInit(dev, 1, nullptr, nullptr, 0, &h) == SAR_OK &&
                        SKF_Digest(h, g_data.data(), static_cast<ULONG>(bytes), md, &len) == SAR_OK;
            if (h) SKF_CloseHandle(h);
            return good;
        },
        [&] { OpensslSm3(bytes); }, rounds, &ok);
    Row(what, path, bytes, t, ok, double(counter() - a0) / rounds);
}

// A token reached through the direct transport.
struct DirectToken {
    std::unique_ptr<vt::VirtualCard> card;
    CTSPDirect* tsp = nullptr;  // owned by msp once registered
    std::string name;
    DEVHANDLE dev = nullptr;

    bool Open(const char* profile, int seq) {
        vt::CardOptions opt;
        opt.profile = profile;
        opt.name = "enginebench" + std::to_string(getpid()) + "_" + std::to_string(seq);
        card = vt::CreateVirtualCard(opt);
        if (!card) return false;
        tsp = new CTSPDirect(card.get());
        tsp->ADeviceType = static_cast<unsigned>(9 - seq);
        tolva_test::InstallTransport(tsp);
        char type[3];
        snprintf(type, sizeof type, "%02u", tsp->ADeviceType);
        name = "#/dev/enginebench" + std::to_string(getpid()) + "_" + std::to_string(seq) + type;
        if (std::string(profile).compare(0, 6, "legacy") == 0) {
            if (!BenchFormatLegacy(name, "12345678")) return false;
            card->PowerCycle();
        }
        return SKF_ConnectDev(&name[0], &dev) == SAR_OK;
    }
    ~DirectToken() {
        if (dev) SKF_DisConnectDev(dev);
    }
};

}  // namespace

int main() {
    for (size_t i = 0; i < kMiB; ++i) g_data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    // The engines print progress lines on standard output: the figures go
    // to the original standard output, everything else to /dev/null.
    g_report = fdopen(dup(1), "w");
    if (FILE* null = fopen("/dev/null", "w")) {
        dup2(fileno(null), 1);
        fclose(null);
    }
    setvbuf(g_report, nullptr, _IOLBF, 0);
    SkfLayerInit();
    std::fprintf(g_report, "medians of several runs, each beside an OpenSSL run of the same operation\n");
    {
        DirectToken cur, leg;
        if (!cur.Open("current", 0) || !leg.Open("legacy", 1)) {
            std::fprintf(g_report, "direct transport: tokens cannot be opened\n");
        } else {
            auto cc = [&] { return cur.tsp->frames; };
            auto lc = [&] { return leg.tsp->frames; };
            BenchSm4(cur.dev, true, "direct", cc);
            BenchSm4(cur.dev, false, "direct", cc);
            BenchSm3(leg.dev, kMiB, 40, "SM3 1 MiB (host, legacy)", "direct", lc);
            BenchSm3(cur.dev, kMiB, 2, "SM3 1 MiB (token engine)", "direct", cc);
        }
    }
    vt::Testbed bed;
    if (!bed.Ok()) {
        std::fprintf(g_report, "virtual token: run under umockdev-wrapper (%s)\n", bed.Error().c_str());
        return 0;
    }
    int ids[2] = {-1, -1};
    DEVHANDLE devs[2] = {nullptr, nullptr};
    const char* profiles[2] = {"current", "legacy"};
    for (int i = 0; i < 2; ++i) {
        vt::TokenConfig cfg;
        cfg.name = "engbench" + std::to_string(getpid()) + "_" + std::to_string(i);
        cfg.card.name = cfg.name;
        cfg.card.profile = profiles[i];
        ids[i] = bed.AddToken(cfg);
        std::string name = bed.DeviceString(ids[i]) + "01";
        if (i == 1) {
            if (!BenchFormatLegacy(name, "12345678")) std::fprintf(g_report, "legacy token not formatted\n");
            bed.Card(ids[i])->PowerCycle();
        }
        if (ids[i] < 0 || SKF_ConnectDev(&name[0], &devs[i]) != SAR_OK) {
            std::fprintf(g_report, "virtual token %s cannot be connected\n", profiles[i]);
            return 1;
        }
    }
    bed.ClearTrace();
    auto cc = [&] { return static_cast<unsigned long>(bed.Trace(ids[0]).size()); };
    auto lc = [&] { return static_cast<unsigned long>(bed.Trace(ids[1]).size()); };
    BenchSm4(devs[0], true, "vtoken", cc);
    BenchSm4(devs[0], false, "vtoken", cc);
    BenchSm3(devs[1], kMiB, 40, "SM3 1 MiB (host, legacy)", "vtoken", lc);
    // 8194 exchanges per MiB on the token's engine: timed over 64 KiB.
    BenchSm3(devs[0], kMiB / 16, 2, "SM3 64 KiB (token engine)", "vtoken", cc);
    for (DEVHANDLE d : devs) SKF_DisConnectDev(d);
    return 0;
}
