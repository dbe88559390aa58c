/*
 * Implements DES from its bit tables, expanded on first use into nibble-indexed lookups that
 * Tables() builds once and every CArith points at through desinit. Schedule turns an 8-byte key
 * into 16 subkeys by OR-ing precomputed per-nibble contributions. Crypt runs the initial
 * permutation, Rounds and the final permutation, and Crypt3 chains three Rounds for two-key triple
 * DES. Des and Mac decode hex text, pad it, run the blocks with subkeys in kn, hex-encode into
 * m_szResult and hand the text out through Deliver, wiping keys and buffers before returning.
 */
#include "Arith.h"

#include <cctype>
#include <cstring>
#include <utility>
#include <strings.h>

namespace {

// FIPS 46-3 tables, bit numbers counted from 1 at the most significant bit.
const unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                               62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                               57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                               61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const unsigned char kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                               38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                               36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                               34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

const unsigned char kByteBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
const unsigned char kNibbleBit[4] = {8, 4, 2, 1};

// Expands a 64-entry bit permutation into perm[i][j], the 8 output bytes set when input nibble i
// holds value j. This lets permute OR 16 lookups instead of moving 64 bits.
void PermInit(unsigned char perm[16][16][8], const unsigned char* p) {
  std::memset(perm, 0, 16 * 16 * 8);
  for (int i = 0; i < 16; ++i)          // input nibble position
    for (int j = 0; j < 16; ++j)        // nibble value
      for (int k = 0; k < 64; ++k) {    // output bit
        int l = p[k] - 1;               // input bit feeding output bit k
        // Output bit k depends on nibble i only when its source bit lies there; e.g. table entry
        // 58 gives l=57, nibble 14, weight kNibbleBit[1]=4.
        if ((l >> 2) != i) continue;
        if (!(j & kNibbleBit[l & 3])) continue;
        perm[i][j][k >> 3] |= kByteBit[k & 7];
      }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hex text to bytes, at most `cap` bytes; -1 on a non-hex character or overflow.
int HexDecode(const char* s, size_t n, unsigned char* out, size_t cap) {
  // Capacity is checked first so nothing is written past cap; e.g. 2065 characters need 1033 bytes
  // and fail against the 1032-byte work buffer.
  if ((n + 1) / 2 > cap) return -1;
  for (size_t i = 0; i < n; ++i) {
    int v = HexVal(s[i]);
    if (v < 0) return -1;
    // Even positions set the high nibble and clear the low one, so "ABC" decodes to AB C0.
    if (i % 2 == 0)
      out[i / 2] = uint8_t(v << 4);
    else
      out[i / 2] |= uint8_t(v);
  }
  return int((n + 1) / 2);
}

void HexEncode(const unsigned char* d, size_t n, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[2 * n] = 0;
}

void Wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// Copies text to the caller when it fits; always reports the length.
void Deliver(const char* text, size_t len, char* out, unsigned long* outLen, char** result) {
  // Copies only when the capacity covers the text, and writes the terminator only when there is
  // room beyond it. *result is left alone otherwise, which Des and Mac test.
  if (out && outLen && *outLen >= len) {
    std::memcpy(out, text, len);
    if (*outLen > len) out[len] = 0;
    *result = out;
  }
  if (outLen) *outLen = len;
}

// The key-independent tables (permutations, combined S/P boxes) and the key
// bit feeding each subkey bit are the same for every engine: built once and
// copied, so an engine costs little to make while keeping its own copy.
struct SharedTables {
  uint32_t sp[8][64];
  unsigned char iperm[16][16][8];
  unsigned char fperm[16][16][8];
  // keyNibble[position][value]: the subkeys (16 rounds x 8 bytes) that key
  // nibble `position` (0..15, high nibble of byte 0 first) contributes when
  // it holds `value`; a schedule is the OR over the 16 nibbles of the key.
  uint64_t keyNibble[16][16][16];
};

void BuildTables(SharedTables* t) {
  PermInit(t->iperm, kIP);
  PermInit(t->fperm, kFP);
  // Combined S-box and P-box: sp[s][six input bits] = P(S_s output placed at
  // its four bit positions).
  unsigned char pbox[32];
  for (int i = 0; i < 32; ++i) pbox[kP[i] - 1] = uint8_t(i);  // pre-P bit i goes to output bit pbox[i]
  for (int s = 0; s < 8; ++s)
    for (int i = 0; i < 64; ++i) {
      // The outer bits of i (bits 5 and 0) pick the row and the middle four bits pick the column;
      // e.g. i=33 (100001) gives row 3, column 0, entry kS[s][48].
      int row = ((i >> 4) & 2) | (i & 1);
      int col = (i >> 1) & 15;
      int v = kS[s][16 * row + col];
      uint32_t word = 0;
      for (int j = 0; j < 4; ++j)
        if (v & (8 >> j)) word |= 0x80000000u >> pbox[4 * s + j];
      t->sp[s][i] = word;
    }
  // PC1, the rotations and PC2 folded into one lookup per subkey bit, then
  // gathered per key nibble.
  unsigned char keyBit[16][48];
  // rot accumulates kShifts, so round i uses the total left rotation so far: 1, 2, 4, ... reaching
  // 28 after round 16.
  int rot = 0;
  for (int i = 0; i < 16; ++i) {
    rot += kShifts[i];
    for (int b = 0; b < 48; ++b) {
      int j = kPC2[b] - 1;  // bit of the rotated C||D
      int half = j < 28 ? 0 : 28;
      // After a left rotation by rot, bit j of a 28-bit half came from bit (j-half+rot)%28; e.g.
      // with rot 1, j=27 reads C bit 0.
      int src = half + (j - half + rot) % 28;
      keyBit[i][b] = uint8_t(kPC1[src] - 1);
    }
  }
  std::memset(t->keyNibble, 0, sizeof t->keyNibble);
  for (int pos = 0; pos < 16; ++pos)
    for (int v = 0; v < 16; ++v)
      for (int i = 0; i < 16; ++i) {
        unsigned char ks[8] = {0};
        for (int b = 0; b < 48; ++b) {
          int l = keyBit[i][b];
          if ((l >> 2) != pos || !(v & kNibbleBit[l & 3])) continue;
          // Each subkey byte holds one six-bit S-box group in its low six bits, matching the &
          // 0x3f windows that f XORs against.
          ks[b / 6] |= uint8_t(0x20 >> (b % 6));
        }
        std::memcpy(&t->keyNibble[pos][v][i], ks, 8);
      }
}

const SharedTables& Tables() {
  // A function-local static is initialized exactly once, even with concurrent first callers, and
  // the tables are then shared read-only.
  static const SharedTables* const tables = [] {
    static SharedTables t;
    BuildTables(&t);
    return &t;
  }();
  return *tables;
}

}  // namespace

CArith::CArith() : desInited(0) {
  std::memset(kn, 0, sizeof kn);
  m_szResult[0] = 0;
  desinit();
}

CArith::~CArith() { wipe(); }

void CArith::wipe() {
  // Called from the destructor so subkeys and the last hex result do not outlive the engine.
  Wipe(kn, sizeof kn);
  Wipe(m_szResult, sizeof m_szResult);
}

void CArith::desinit() {
  if (desInited) return;
  const SharedTables& t = Tables();
  sp = t.sp;
  iperm = t.iperm;
  fperm = t.fperm;
  desInited = 1;
}

void CArith::dessetkey(const unsigned char* key) { Schedule(key, kn); }

void CArith::Schedule(const unsigned char* key, unsigned char ks[16][8]) {
  const SharedTables& t = Tables();
  uint64_t acc[16] = {0};
  for (int pos = 0; pos < 16; ++pos) {
    // Nibble pos is the high nibble of key[pos/2] when pos is even and the low one when it is odd;
    // e.g. pos 3 reads key[1] & 15.
    const uint64_t* part = t.keyNibble[pos][(key[pos >> 1] >> ((pos & 1) ? 0 : 4)) & 15];
    for (int i = 0; i < 16; ++i) acc[i] |= part[i];
  }
  std::memcpy(ks, acc, sizeof acc);
  Wipe(acc, sizeof acc);
}

// Each input byte supplies two nibble lookups (perm[j] for its high nibble, perm[j+1] for its low
// one), and the partial results are ORed. The uint64_t is only a container, so bytes go out in the
// order they were read.
void CArith::permute(const unsigned char* in, const unsigned char (*perm)[16][8], unsigned char* out) const {
  uint64_t acc = 0;
  for (int j = 0; j < 16; j += 2) {
    uint64_t p, q;
    std::memcpy(&p, perm[j][(in[j >> 1] >> 4) & 15], 8);
    std::memcpy(&q, perm[j + 1][in[j >> 1] & 15], 8);
    acc |= p | q;
  }
  std::memcpy(out, &acc, 8);
}

uint32_t CArith::f(uint32_t r, const unsigned char* k) const {
  // rt is r rotated right by one, so the six-bit windows at shifts 26, 22, ..., 2 reproduce the
  // expansion E. The first window is r's last bit followed by bits 1..5.
  uint32_t rt = (r >> 1) | ((r & 1) ? 0x80000000u : 0);
  uint32_t v = sp[0][((rt >> 26) ^ k[0]) & 0x3f] | sp[1][((rt >> 22) ^ k[1]) & 0x3f] |
               sp[2][((rt >> 18) ^ k[2]) & 0x3f] | sp[3][((rt >> 14) ^ k[3]) & 0x3f] |
               sp[4][((rt >> 10) ^ k[4]) & 0x3f] | sp[5][((rt >> 6) ^ k[5]) & 0x3f] |
               sp[6][((rt >> 2) ^ k[6]) & 0x3f];
  // The eighth window wraps the other way: rotating left puts bits 28..32 and bit 1 in the low six
  // bits.
  rt = (r << 1) | ((r & 0x80000000u) ? 1 : 0);
  return v | sp[7][(rt ^ k[7]) & 0x3f];
}

static inline uint32_t Get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
static inline void Put32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void CArith::endes(unsigned char* block) { Crypt(kn, block, 1); }

void CArith::dedes(unsigned char* block) { Crypt(kn, block, 0); }

// Decryption runs the same network with the subkeys in reverse order. The halves come back with no
// final swap, which the callers apply.
void CArith::Rounds(const unsigned char ks[16][8], uint32_t* l, uint32_t* r, int bEncrypt) const {
  uint32_t a = *l, b = *r;
  for (int i = 0; i < 16; ++i) {
    uint32_t n = a ^ f(b, ks[bEncrypt ? i : 15 - i]);
    a = b;
    b = n;
  }
  *l = a;
  *r = b;
}

void CArith::Crypt(const unsigned char ks[16][8], unsigned char* block, int bEncrypt) const {
  unsigned char t[8];
  permute(block, iperm, t);
  uint32_t l = Get32(t), r = Get32(t + 4);
  Rounds(ks, &l, &r, bEncrypt);
  Put32(t, r);
  Put32(t + 4, l);
  permute(t, fperm, block);
}

// Two-key triple DES on one block: the final permutation of one DES and the
// initial one of the next cancel out, so only the outer two are applied.
void CArith::Crypt3(const unsigned char k1[16][8], const unsigned char k2[16][8], unsigned char* block,
                    int bEncrypt) const {
  unsigned char t[8];
  permute(block, iperm, t);
  uint32_t l = Get32(t), r = Get32(t + 4);
  Rounds(k1, &l, &r, bEncrypt);
  // Each swap stands for the closing swap of the stage before it. The middle stage runs the
  // opposite direction, giving E(k1) D(k2) E(k1) on encryption and D(k1) E(k2) D(k1) on
  // decryption.
  std::swap(l, r);
  Rounds(k2, &l, &r, !bEncrypt);
  std::swap(l, r);
  Rounds(k1, &l, &r, bEncrypt);
  Put32(t, r);
  Put32(t + 4, l);
  permute(t, fperm, block);
}

void CArith::DES_C_DES(const unsigned char* key, unsigned char* block, int bEncrypt) {
  if (!key || !block) return;
  dessetkey(key);
  if (bEncrypt)
    endes(block);
  else
    dedes(block);
}

void CArith::DES_C_DDES(const unsigned char* key, unsigned char* block, int bEncrypt) {
  if (!key || !block) return;
  DES_C_DES(key, block, bEncrypt);
  DES_C_DES(key + 8, block, !bEncrypt);
  DES_C_DES(key, block, bEncrypt);
}

char* CArith::Des(const char* pszData, const char* pszKey, int bEncrypt, char* pszResult, unsigned long* pulResultLen) {
  // The strnlen limits stop one character past the largest accepted text, so overlength input
  // fails in HexDecode instead of being truncated.
  if (!pszData || !pszKey || !*pszData || !*pszKey) return nullptr;
  size_t dataChars = strnlen(pszData, 2 * kMaxData + 1), keyChars = strnlen(pszKey, 65);
  unsigned char data[kMaxData], key[32];
  int dataLen = HexDecode(pszData, dataChars, data, sizeof data);
  int keyLen = HexDecode(pszKey, keyChars, key, sizeof key);
  char* result = nullptr;
  if (dataLen > 0 && keyLen > 0) {
    int padded = dataLen;
    // Only a partial last block is padded, with 80 and then zeros; e.g. 5 bytes become 8 and 8
    // bytes stay 8. If the pad would pass kMaxData, padded becomes -1 and no result is produced.
    if (padded % 8) {
      if (dataLen + 8 - dataLen % 8 > int(kMaxData)) padded = -1;
      else {
        data[padded++] = 0x80;
        while (padded % 8) data[padded++] = 0;
      }
    }
    if (padded > 0) {
      // One key schedule per key half for the whole call, not per block.
      unsigned char k2[16][8];
      if (keyLen == 8 || keyLen == 16) Schedule(key, kn);
      if (keyLen == 16) Schedule(key + 8, k2);
      for (int i = 0; i < padded; i += 8) {
        if (keyLen == 16) {
          Crypt3(kn, k2, data + i, bEncrypt);
        } else if (keyLen == 8) {
          Crypt(kn, data + i, bEncrypt);
        }
      }
      Wipe(k2, sizeof k2);
      HexEncode(data, size_t(padded), m_szResult);
      static char kEmpty[1] = {0};
      result = m_szResult;
      // copied starts at a placeholder, so it equals pszResult only after a real copy by Deliver;
      // otherwise m_szResult is returned.
      char* copied = kEmpty;
      Deliver(m_szResult, size_t(2 * padded), pszResult, pulResultLen, &copied);
      if (pszResult && copied == pszResult) result = pszResult;
    }
  }
  Wipe(data, sizeof data);
  Wipe(key, sizeof key);
  // kn is cleared so no subkeys stay in the engine after the call; m_szResult keeps the text until
  // the destructor.
  Wipe(kn, sizeof kn);
  return result;
}

char* CArith::Mac(const char* pszIV, const char* pszData, const char* pszKey, char* pszMac, unsigned long* pulMacLen) {
  if (!pszIV || !pszData || !pszKey || !*pszIV || !*pszData || !*pszKey) return nullptr;
  unsigned char x[8] = {0}, data[kMaxData], key[32];
  size_t ivChars = strnlen(pszIV, 17), dataChars = strnlen(pszData, 2 * kMaxData + 1), keyChars = strnlen(pszKey, 65);
  // x starts zeroed and takes up to 8 IV bytes, so a shorter IV leaves a zero tail; e.g. "AB"
  // gives AB 00 00 00 00 00 00 00.
  int ivLen = HexDecode(pszIV, ivChars, x, sizeof x);
  int dataLen = HexDecode(pszData, dataChars, data, sizeof data);
  int keyLen = HexDecode(pszKey, keyChars, key, sizeof key);
  char* result = nullptr;
  // Padding method 2 always adds 80, so the data must leave room for it.
  if (ivLen > 0 && dataLen > 0 && keyLen > 0 && dataLen < int(kMaxData)) {
    // Padding always appends 80 and then zeros to a multiple of 8, so 8 data bytes become 16,
    // which is two CBC steps.
    int n = dataLen;
    data[n++] = 0x80;
    while (n % 8) data[n++] = 0;
    unsigned char k2[16][8];
    if (keyLen >= 8) Schedule(key, kn);
    if (keyLen == 16) Schedule(key + 8, k2);
    for (int i = 0; i < n; i += 8) {
      for (int j = 0; j < 8; ++j) x[j] ^= data[i + j];
      bool last = i + 8 == n;
      // With a 16-byte key only the final block gets E(k1) D(k2) E(k1); the earlier blocks use
      // single DES under the first key half.
      if (last && keyLen == 16) {
        Crypt(kn, x, 1);
        Crypt(k2, x, 0);
        Crypt(kn, x, 1);
      } else if (keyLen == 8 || (!last && keyLen >= 8)) {
        Crypt(kn, x, 1);
      }
    }
    Wipe(k2, sizeof k2);
    HexEncode(x, 8, m_szResult);
    static char kEmpty[1] = {0};
    result = m_szResult;
    char* copied = kEmpty;
    Deliver(m_szResult, 16, pszMac, pulMacLen, &copied);
    if (pszMac && copied == pszMac) result = pszMac;
  }
  Wipe(x, sizeof x);
  Wipe(data, sizeof data);
  Wipe(key, sizeof key);
  Wipe(kn, sizeof kn);
  return result;
}
