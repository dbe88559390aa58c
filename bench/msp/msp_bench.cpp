// Host cost of MSP_XSendAPDU for a 20-byte command, plain and over the
// encrypted link, next to the card simulator called directly on the same
// bytes; and, under umockdev-wrapper, one exchange through each transport.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "GenUtil.h"
#include "MSPProvider.h"
#include "Util.h"
#include "tolva_keptlog.h"
#include "VirtualCard.h"
#include "card_transport.h"
#ifdef MSP_BENCH_TESTBED
#include "Testbed.h"
#endif

namespace {

// Hands frames straight to the card: what is left of an exchange is the
// message service's own work.
// Keeps the last command the card was sent.
class CTSPDirect : public tolva_test::CardTransport {
 public:
  using CardTransport::CardTransport;
  const vt::Bytes& LastCommand() const { return last_; }

 private:
  vt::Bytes Exchange(const vt::Bytes& frame) override {
    last_ = frame;
    return CardTransport::Exchange(frame);
  }
  vt::Bytes last_;
};

// SELECT by an unknown 15-byte name: 20 bytes, no state change on the card.
const char kCommand[] = "00A404000FA00000000386000102030405060708";

vt::Bytes FromHexText(const char* s) {
  vt::Bytes b;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
  return b;
}

struct DirectSetup {
  std::unique_ptr<vt::VirtualCard> card;
  CTSPDirect* tsp = nullptr;  // owned by msp once registered
  HTOKEN plain = nullptr;
  HTOKEN link = nullptr;
  int linkState = -1;
  vt::Bytes linkFrame;  // the encrypted command as the card receives it
  std::string devStr;

  bool Init() {
    vt::CardOptions opt;
    opt.name = "mspbench" + std::to_string(getpid());
    card = vt::CreateVirtualCard(opt);
    if (!card) return false;
    tsp = new CTSPDirect(card.get());
    tolva_test::InstallTransport(tsp);
    devStr = "#/dev/mspbench" + std::to_string(getpid());
    std::string withType = devStr + "09";
    plain = MSP_OpenDevice(withType.data());
    link = MSP_OpenDevice(withType.data());
    if (!plain || !link) return false;
    linkState = MSP_CreateSessionKey(link);
    char reply[MSP_APDU_TEXT + 1];
    int sw = 0;
    std::string cmd = kCommand;
    MSP_XSendAPDU(link, cmd.data(), reply, &sw);
    linkFrame = tsp->LastCommand();
    return true;
  }
  ~DirectSetup() {
    if (plain) MSP_CloseDevice(plain);
    if (link) MSP_CloseDevice(link);
    DeleteFileMapping(devStr.data());
  }
};

DirectSetup* g_direct = nullptr;

void BM_CardDirect_Plain(benchmark::State& state) {
  vt::Bytes apdu = FromHexText(kCommand);
  for (auto _ : state) benchmark::DoNotOptimize(g_direct->card->Transmit(apdu));
}

void BM_MSP_Plain(benchmark::State& state) {
  char reply[MSP_APDU_TEXT + 1];
  std::string cmd = kCommand;
  int sw = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MSP_XSendAPDU(g_direct->plain, cmd.data(), reply, &sw));
}

void BM_CardDirect_Link(benchmark::State& state) {
  if (g_direct->linkState != ES_SUPPORT_AND_SET) {
    state.SkipWithError("the card did not set up the link");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(g_direct->card->Transmit(g_direct->linkFrame));
}

void BM_MSP_Link(benchmark::State& state) {
  if (g_direct->linkState != ES_SUPPORT_AND_SET) {
    state.SkipWithError("the card did not set up the link");
    return;
  }
  char reply[MSP_APDU_TEXT + 1];
  std::string cmd = kCommand;
  int sw = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MSP_XSendAPDU(g_direct->link, cmd.data(), reply, &sw));
}

// Reading the session key from the record: every exchange does it once.
void BM_ReadSessionKey(benchmark::State& state) {
  char key[65];
  for (auto _ : state) {
    unsigned int len = 64;
    benchmark::DoNotOptimize(ReadFileMapping(g_direct->devStr.data(), key, &len, FILEMAPPING_SESSIONKEY));
  }
}

// One trace line on its own (outside a call, its file checked every time).
void BM_TraceLine(benchmark::State& state) {
  for (auto _ : state) CUtil::DebugPrint(1, "%s:%d: bench", __FILE_NAME__, __LINE__);
}

// The trace of one exchange as the message service writes it: three lines
// in one scope, those before the token is asked in one write, the last in
// another.
void BM_ExchangeTrace(benchmark::State& state) {
  for (auto _ : state) {
    tolva::LogScope scope;
    CUtil::TraceBatch batch;
    CUtil::DebugPrint(1, "%s:%d: [bench:in]", __FILE_NAME__, __LINE__);
    CUtil::DebugPrint(1, "%s:%d:cmd=%s", __FILE_NAME__, __LINE__, kCommand);
    { CUtil::TraceUnbatched asked; }
    CUtil::DebugPrint(1, "%s:%d:rsp=9000", __FILE_NAME__, __LINE__);
  }
}

// The link cipher of one exchange: the 24-byte plaintext of the 20-byte
// command under a two-key triple-DES key, with a fresh engine per call.
void BM_GenUtilDes(benchmark::State& state) {
  const char* key = "0123456789ABCDEFFEDCBA9876543210";
  std::string data = std::string("0014") + kCommand;
  char out[128];
  for (auto _ : state) {
    unsigned long len = sizeof out;
    benchmark::DoNotOptimize(CGenUtil::DES(data.c_str(), key, 1, out, &len));
  }
}

// Iterations are fixed: every exchange appends to the shared trace file.
BENCHMARK(BM_CardDirect_Plain)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MSP_Plain)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardDirect_Link)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MSP_Link)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSessionKey)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TraceLine)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangeTrace)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenUtilDes)->Unit(benchmark::kMicrosecond);

#ifdef MSP_BENCH_TESTBED
vt::Testbed* g_tb = nullptr;
HTOKEN g_bot = nullptr, g_hid = nullptr;

void Exchange(benchmark::State& state, HTOKEN h) {
  if (!h) {
    state.SkipWithError("not under umockdev-wrapper");
    return;
  }
  char reply[MSP_APDU_TEXT + 1];
  std::string cmd = kCommand;
  int sw = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MSP_XSendAPDU(h, cmd.data(), reply, &sw));
}
void BM_Umockdev_Bot(benchmark::State& state) { Exchange(state, g_bot); }
void BM_Umockdev_Hid(benchmark::State& state) { Exchange(state, g_hid); }
BENCHMARK(BM_Umockdev_Bot)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Umockdev_Hid)->Iterations(10)->Unit(benchmark::kMicrosecond);

HTOKEN OpenOnTestbed(int id) {
  if (id < 0) return nullptr;
  std::string s = g_tb->DeviceString(id) + (g_tb->NodePath(id).find("hiddev") != std::string::npos ? "02" : "01");
  return MSP_OpenDevice(s.data());
}
#endif

// Keeps every run's time so the side-by-side figures can be printed.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) micros[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> micros;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  DirectSetup direct;
  if (!direct.Init()) {
    fprintf(stderr, "cannot set up the in-process token\n");
    return 1;
  }
  g_direct = &direct;
#ifdef MSP_BENCH_TESTBED
  vt::Testbed tb;
  g_tb = &tb;
  if (tb.Ok()) {
    std::string pid = std::to_string(getpid());
    g_bot = OpenOnTestbed(tb.AddBot("benchbot" + pid));
    g_hid = OpenOnTestbed(tb.AddHid("benchhid" + pid));
  }
#endif
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto get = [&](const char* name) {
    for (const auto& [k, v] : reporter.micros)
      if (k.rfind(name, 0) == 0) return v;
    return -1.0;
  };
  double cardPlain = get("BM_CardDirect_Plain"), mspPlain = get("BM_MSP_Plain");
  double cardLink = get("BM_CardDirect_Link"), mspLink = get("BM_MSP_Link");
  double trace = get("BM_TraceLine"), exchangeTrace = get("BM_ExchangeTrace");
  printf("\nhost overhead per exchange (goal: plain <= 10 us, link <= 30 us)\n");
  if (cardPlain >= 0 && mspPlain >= 0)
    printf("  plain: %.2f us (MSP %.2f us vs card %.2f us, ratio %.2f)\n", mspPlain - cardPlain, mspPlain,
           cardPlain, cardPlain > 0 ? mspPlain / cardPlain : 0.0);
  if (cardLink >= 0 && mspLink >= 0)
    printf("  link:  %.2f us (MSP %.2f us vs card %.2f us, ratio %.2f)\n", mspLink - cardLink, mspLink, cardLink,
           cardLink > 0 ? mspLink / cardLink : 0.0);
  double readKey = get("BM_ReadSessionKey");
  if (trace >= 0) printf("  one trace line on its own: %.2f us\n", trace);
  if (exchangeTrace >= 0) {
    // Both handles share one record, so each exchange writes three lines.
    printf("  the trace of one exchange (3 lines, 2 writes): %.2f us\n", exchangeTrace);
    if (cardPlain >= 0 && mspPlain >= 0)
      printf("  plain without its trace: %.2f us\n", mspPlain - cardPlain - exchangeTrace);
    if (cardLink >= 0 && mspLink >= 0)
      printf("  link without its trace:  %.2f us\n", mspLink - cardLink - exchangeTrace);
  }
  if (readKey >= 0) printf("  reading the session key from the record: %.2f us\n", readKey);
  double des = get("BM_GenUtilDes");
  if (des >= 0) printf("  CGenUtil::DES of the link plaintext (24 bytes, 3DES): %.2f us\n", des);
#ifdef MSP_BENCH_TESTBED
  double bot = get("BM_Umockdev_Bot"), hid = get("BM_Umockdev_Hid");
  if (bot >= 0) printf("  umockdev bulk-only exchange: %.1f us (%.1fx the direct path)\n", bot, mspPlain > 0 ? bot / mspPlain : 0.0);
  if (hid >= 0) printf("  umockdev HID exchange: %.1f us (%.1fx the direct path)\n", hid, mspPlain > 0 ? hid / mspPlain : 0.0);
  if (g_bot) MSP_CloseDevice(g_bot);
  if (g_hid) MSP_CloseDevice(g_hid);
#endif
  benchmark::Shutdown();
  return 0;
}
