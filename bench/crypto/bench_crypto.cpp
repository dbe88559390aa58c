// Times our SM2/SM3/SM4/RSA against OpenSSL EVP in one run and prints
// ours-vs-OpenSSL speed ratios (OpenSSL time / our time; >= 1 means we are
// at least as fast).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ossl_keys.h"
#include "sm2.h"
#include "sm3.h"
#include "sm4.h"
#include "uRSA.h"

namespace {

// 1048576 bytes, the input size for the hash and cipher runs and for their bytes-processed figure.
constexpr size_t kMiB = 1 << 20;

// Keys and inputs shared by every benchmark and built once through F(). The SM2 and RSA keys each
// exist in our form and as an OpenSSL EVP_PKEY, so both sides use the same key.
struct Fixture {
  SM2_PRIKEY sm2Priv;
  SM2_PUBKEY sm2Pub;
  EVP_PKEY* sm2Evp = nullptr;
  // RSAGenerateKeyPair writes the 2048-bit key here; PublicEncrypt, PrivateEncrypt and
  // RsaKeyPairFromCrt read it.
  std::vector<unsigned char> rsaBlob = std::vector<unsigned char>(896);
  EVP_PKEY* rsaEvp = nullptr;
  std::vector<unsigned char> data = std::vector<unsigned char>(kMiB);
  unsigned char e[32];
  // Our raw 64-byte signature for Ours_SM2Verify; derSig holds OpenSSL's DER signature of the same
  // digest for OpenSSL_SM2Verify.
  unsigned char sig[64];
  std::vector<unsigned char> derSig;
  unsigned char rsaIn[256];

  Fixture() {
    // Low byte of i * 131; for example, i = 2 gives 262, stored as 6.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131);
    // The 32-byte input to signing and verifying is 1, 2, ..., 32.
    for (int i = 0; i < 32; ++i) e[i] = uint8_t(i + 1);
    SM2_GenKey(&sm2Priv, &sm2Pub);
    sm2Evp = tolva_test::Sm2KeyPair(sm2Priv.d, sm2Pub.x, sm2Pub.y);
    unsigned int sigLen = 0;
    // Signatures are made here so the verify benchmarks time verification only.
    SM2_Sign(&sm2Priv, e, 32, sig, &sigLen);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(sm2Evp, nullptr);
    EVP_PKEY_sign_init(c);
    // 80 bytes of room for the DER-encoded signature; derLen comes back with its actual length.
    unsigned char der[80];
    size_t derLen = sizeof der;
    EVP_PKEY_sign(c, der, &derLen, e, 32);
    derSig.assign(der, der + derLen);
    EVP_PKEY_CTX_free(c);

    RSAGenerateKeyPair(2048, rsaBlob.data());
    rsaEvp = tolva_test::RsaKeyPairFromCrt(rsaBlob.data(), 2048);
    // A raw block below the modulus, shaped like a type-2 block.
    memset(rsaIn, 0x5a, sizeof rsaIn);
    // The leading zero byte makes the 256-byte big-endian value smaller than any 2048-bit modulus,
    // whose top bit is set.
    rsaIn[0] = 0;
    rsaIn[1] = 2;
  }
};

// Function-local static, constructed on the first call, which main makes before any timing.
Fixture& F() {
  static Fixture f;
  return f;
}

// Marks the run as errored, so the Collector leaves it out of the ratio table.
void Check(benchmark::State& s, bool ok) {
  if (!ok) s.SkipWithError("operation failed");
}

// --- SM2 ---
void Ours_SM2Sign(benchmark::State& s) {
  unsigned char sig[64];
  unsigned int len = 0;
  for (auto _ : s) Check(s, SM2_Sign(&F().sm2Priv, F().e, 32, sig, &len) == 0);
}
void OpenSSL_SM2Sign(benchmark::State& s) {
  // The context is set up once outside the loop, so only EVP_PKEY_sign is timed; OpenSSL reports
  // success as 1, where our functions return 0.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(F().sm2Evp, nullptr);
  EVP_PKEY_sign_init(c);
  unsigned char der[80];
  for (auto _ : s) {
    // Reset each iteration because EVP_PKEY_sign overwrites it with the signature length.
    size_t len = sizeof der;
    Check(s, EVP_PKEY_sign(c, der, &len, F().e, 32) == 1);
  }
  EVP_PKEY_CTX_free(c);
}
void Ours_SM2Verify(benchmark::State& s) {
  for (auto _ : s) Check(s, SM2_Verify(&F().sm2Pub, F().e, 32, F().sig, 64) == 0);
}
void OpenSSL_SM2Verify(benchmark::State& s) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(F().sm2Evp, nullptr);
  EVP_PKEY_verify_init(c);
  for (auto _ : s) Check(s, EVP_PKEY_verify(c, F().derSig.data(), F().derSig.size(), F().e, 32) == 1);
  EVP_PKEY_CTX_free(c);
}

// --- SM3 over 1 MiB ---
void Ours_SM3_1MiB(benchmark::State& s) {
  unsigned char d[32];
  for (auto _ : s) {
    SM3_Hash(F().data.data(), F().data.size(), d);
    benchmark::DoNotOptimize(d);
  }
  // Lets the report show throughput: iterations times 1 MiB.
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}
void OpenSSL_SM3_1MiB(benchmark::State& s) {
  unsigned char d[32];
  unsigned int n = 0;
  const EVP_MD* md = EVP_sm3();
  for (auto _ : s) Check(s, EVP_Digest(F().data.data(), F().data.size(), d, &n, md, nullptr) == 1);
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}

// --- SM4-CBC over 1 MiB ---
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[16] = {0};
void Ours_SM4CBC_1MiB(benchmark::State& s) {
  std::vector<unsigned char> out(kMiB);
  for (auto _ : s) {
    sm4_context c;
    // The key schedule and IV setup happen inside the loop, as the OpenSSL side also
    // re-initialises each iteration.
    sm4_key(&c, SM4_ENCRYPT, kKey, SM4_CBC, kIv);
    // 1 MiB is 65536 whole 16-byte blocks, so no padding is needed.
    Check(s, sm4_enc(&c, F().data.data(), unsigned(kMiB), out.data()) == 0);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}
void OpenSSL_SM4CBC_1MiB(benchmark::State& s) {
  std::vector<unsigned char> out(kMiB + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* ci = EVP_sm4_cbc();
  for (auto _ : s) {
    int n = 0;
    EVP_EncryptInit_ex(c, ci, nullptr, kKey, kIv);
    // Padding is off so both sides encrypt exactly the 1 MiB input.
    EVP_CIPHER_CTX_set_padding(c, 0);
    Check(s, EVP_EncryptUpdate(c, out.data(), &n, F().data.data(), int(kMiB)) == 1);
  }
  EVP_CIPHER_CTX_free(c);
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}

// --- RSA-2048 ---
void Ours_RSA2048Public(benchmark::State& s) {
  unsigned char out[256];
  // Success means 256 bytes of output.
  for (auto _ : s) Check(s, PublicEncrypt(2048, F().rsaBlob.data(), F().rsaIn, 256, out, 1) == 256);
}
void OpenSSL_RSA2048Public(benchmark::State& s) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(F().rsaEvp, nullptr);
  EVP_PKEY_encrypt_init(c);
  // With no padding this is the raw public exponentiation of rsaIn, matching our call.
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
  unsigned char out[256];
  for (auto _ : s) {
    size_t len = sizeof out;
    Check(s, EVP_PKEY_encrypt(c, out, &len, F().rsaIn, 256) == 1);
  }
  EVP_PKEY_CTX_free(c);
}
void Ours_RSA2048PrivateCRT(benchmark::State& s) {
  unsigned char out[256];
  for (auto _ : s) Check(s, PrivateEncrypt(2048, F().rsaBlob.data(), F().rsaIn, 256, out, 1) == 256);
}
void OpenSSL_RSA2048PrivateCRT(benchmark::State& s) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(F().rsaEvp, nullptr);
  // Decrypt without padding is the raw private-key operation, the counterpart of our
  // PrivateEncrypt.
  EVP_PKEY_decrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
  unsigned char out[256];
  for (auto _ : s) {
    size_t len = sizeof out;
    Check(s, EVP_PKEY_decrypt(c, out, &len, F().rsaIn, 256) == 1);
  }
  EVP_PKEY_CTX_free(c);
}

// Suffixes of the Ours_/OpenSSL_ pairs; main looks up both names for each entry.
const char* kPairs[] = {"SM2Sign", "SM2Verify", "SM3_1MiB", "SM4CBC_1MiB", "RSA2048Public", "RSA2048PrivateCRT"};

// Console output as usual, plus the CPU time per iteration of every run.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Registering with MinTime(0.5) makes each run name end in "/min_time:0.500", which the lookup in
// main depends on.
#define PAIR(name)                          \
  BENCHMARK(Ours_##name)->MinTime(0.5);     \
  BENCHMARK(OpenSSL_##name)->MinTime(0.5);
PAIR(SM2Sign)
PAIR(SM2Verify)
PAIR(SM3_1MiB)
PAIR(SM4CBC_1MiB)
PAIR(RSA2048Public)
PAIR(RSA2048PrivateCRT)

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the fixture now so key generation falls outside every timing.
  F();  // key generation outside the timings
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-20s %14s %14s %8s\n", "operation", "ours", "OpenSSL", "ratio");
  for (const char* p : kPairs) {
    // The name must match the registered one exactly; changing MinTime in PAIR without changing
    // this suffix turns every row into dashes.
    auto o = rep.times.find(std::string("Ours_") + p + "/min_time:0.500");
    auto t = rep.times.find(std::string("OpenSSL_") + p + "/min_time:0.500");
    // A missing or zero time prints dashes instead of dividing by zero.
    if (o == rep.times.end() || t == rep.times.end() || o->second <= 0) {
      std::printf("%-20s %14s %14s %8s\n", p, "-", "-", "-");
      continue;
    }
    // Ratio is OpenSSL time over ours; for example, ours at 500 ns and OpenSSL at 1000 ns give
    // 2.00.
    std::printf("%-20s %14.1f %14.1f %8.2f\n", p, o->second, t->second, t->second / o->second);
  }
  std::printf("(CPU time per operation in ns; ratio = OpenSSL time / our time)\n");
  benchmark::Shutdown();
  return 0;
}
