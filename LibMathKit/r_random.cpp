/*
 * Provides two generators. R_RANDOM_STRUCT is hash-based: R_RandomUpdate folds seed bytes into a
 * 32-byte SHA-256 state and counts down bytesNeeded, and R_GenerateBytes, usable once that count
 * reaches zero, emits SHA-256(state || counter) blocks through a 32-byte output buffer.
 * R_RandomCreate seeds a structure from the kernel and then from clock readings until no more is
 * needed. Rand_SetSend and Rand_GenRand share a mutex-guarded global seed that is mixed into a
 * generator opened with rand_open on each call and then overwritten with part of its output.
 */
#include "r_random.h"

#include <dumbnet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/time.h>
#include <x86intrin.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "rsa.h"
#include "sha2.h"

int R_RandomInit(R_RANDOM_STRUCT* random) {
  if (!random) return RE_DATA;
  std::memset(random, 0, sizeof(*random));
  // A fresh structure refuses to generate until 512 seed bytes have been fed in.
  random->bytesNeeded = R_RANDOM_BYTES_NEEDED;
  return 0;
}

int R_RandomUpdate(R_RANDOM_STRUCT* random, const unsigned char* block, unsigned int len) {
  if (!random || (!block && len)) return RE_DATA;
  SHA256Context c;
  SHA256_Init(&c);
  // New state = SHA-256(old state || block), so each update depends on all earlier ones and their
  // order.
  SHA256_Update(&c, random->state, sizeof random->state);
  SHA256_Update(&c, block, len);
  SHA256_Final(random->state, &c);
  // Saturating countdown: 512 needed and 64 given leaves 448; 600 given leaves 0.
  random->bytesNeeded = len < random->bytesNeeded ? random->bytesNeeded - len : 0;
  random->outputAvailable = 0;  // new state: drop buffered output
  return 0;
}

int R_GetRandomBytesNeeded(unsigned int* bytesNeeded, const R_RANDOM_STRUCT* random) {
  if (!bytesNeeded || !random) return RE_DATA;
  *bytesNeeded = random->bytesNeeded;
  return 0;
}

int R_GenerateBytes(unsigned char* block, unsigned int len, R_RANDOM_STRUCT* random) {
  if (!random || (!block && len)) return RE_DATA;
  // Generation is refused until seeding is complete.
  if (random->bytesNeeded) return RE_NEED_RANDOM;
  while (len) {
    if (!random->outputAvailable) {
      // output = SHA-256(state || counter); the state never leaves the struct.
      unsigned char ctr[8];
      // The counter is encoded big-endian and keeps increasing across R_RandomUpdate calls, which
      // reset only the buffered output.
      for (int i = 0; i < 8; ++i) ctr[i] = uint8_t(random->counter >> (56 - 8 * i));
      ++random->counter;
      SHA256Context c;
      SHA256_Init(&c);
      SHA256_Update(&c, random->state, sizeof random->state);
      SHA256_Update(&c, ctr, sizeof ctr);
      SHA256_Final(random->output, &c);
      random->outputAvailable = sizeof random->output;
    }
    unsigned int take = len < random->outputAvailable ? len : random->outputAvailable;
    // Unread bytes sit at the tail of output: with 24 available, reading starts at offset 8. E.g.
    // 40 bytes from an empty buffer take 32 from one block and 8 from the next, leaving 24 for the
    // next call.
    std::memcpy(block, random->output + (sizeof random->output - random->outputAvailable), take);
    random->outputAvailable -= take;
    block += take;
    len -= take;
  }
  return 0;
}

void R_RandomFinal(R_RANDOM_STRUCT* random) {
  // Wipes every field, including the state, buffered output and counter.
  if (random) OPENSSL_cleanse(random, sizeof(*random));
}

int R_RandomCreate(R_RANDOM_STRUCT* random) {
  if (R_RandomInit(random)) return RE_DATA;
  // The kernel's generator carries the entropy; the clock values only
  // make two structures created in the same process differ further.
  unsigned char os[64];
  // Kernel bytes are tried first, with OpenSSL's generator as fallback; RE_NEED_RANDOM is returned
  // only when both fail. These 64 bytes cut bytesNeeded to 448.
  if (getrandom(os, sizeof os, 0) != ssize_t(sizeof os) && RAND_bytes(os, sizeof os) != 1) return RE_NEED_RANDOM;
  R_RandomUpdate(random, os, sizeof os);
  OPENSSL_cleanse(os, sizeof os);
  // Each pass adds sizeof seed bytes of clock data, so the number of passes depends on the
  // platform's struct sizes.
  while (random->bytesNeeded) {
    struct {
      struct timeval tv;
      time_t t;
      struct tm tm;
      unsigned long long tsc;
      clock_t clk;
    } seed;
    // Zeroing first fixes the padding bytes, so the hashed record holds only defined values.
    std::memset(&seed, 0, sizeof seed);
    gettimeofday(&seed.tv, nullptr);
    seed.t = time(nullptr);
    gmtime_r(&seed.t, &seed.tm);
    seed.tsc = __rdtsc();
    seed.clk = clock();
    R_RandomUpdate(random, reinterpret_cast<const unsigned char*>(&seed), sizeof seed);
  }
  return 0;
}

namespace {
// Shared by Rand_SetSend and Rand_GenRand; the mutex guards g_seed and g_seedLen.
std::mutex g_seedMutex;
unsigned char g_seed[32];
unsigned int g_seedLen = 0;
}  // namespace

int Rand_SetSend(const unsigned char* seed, unsigned int len) {
  // More than 32 bytes, or a null seed with a non-zero length, is refused; len 0 clears the stored
  // seed.
  if (len > sizeof g_seed || (!seed && len)) return -1;
  std::lock_guard<std::mutex> lock(g_seedMutex);
  if (len) std::memcpy(g_seed, seed, len);
  g_seedLen = len;
  return 0;
}

int Rand_GenRand(unsigned char* buf, unsigned int len) {
  if (!buf && len) return -1;
  if (!len) return 0;
  // A new generator is opened for each call and closed before returning.
  rand_t* r = rand_open();
  if (!r) return -1;
  std::lock_guard<std::mutex> lock(g_seedMutex);
  // The stored seed is mixed into the generator's kernel-seeded state;
  // rekeying from that seed alone would make every later output predictable.
  if (g_seedLen) rand_add(r, g_seed, g_seedLen);
  int rc = rand_get(r, buf, len);
  rand_close(r);
  if (rc != 0) return -1;
  if (g_seedLen) {
    // After a successful draw the first min(len, g_seedLen) seed bytes are replaced by output
    // bytes and g_seedLen is kept; e.g. a 32-byte seed and a 16-byte request replace its first 16
    // bytes.
    unsigned int keep = len < g_seedLen ? len : g_seedLen;
    std::memcpy(g_seed, buf, keep);
  }
  return 0;
}
