/*
 * Implements the natural-number routines over little-endian arrays of 32-bit digits. Byte
 * conversion, assignment, addition, subtraction, multiplication, comparison and bit counting work
 * directly on the digit arrays. The modular routines and the gcd instead convert each operand to
 * an OpenSSL BIGNUM through a big-endian byte buffer (ToBn), compute there, and write the result
 * back with FromBn, which zero-fills first. Each of these writes zero on any failure (allocation,
 * a zero modulus where checked, or an OpenSSL error), so a zero result can also mean failure.
 * Scratch buffers are cleansed before returning.
 */
#include "nn.h"

#include <openssl/crypto.h>

#include <cstring>

#include "bn_detail.h"

using namespace mathkit_detail;

namespace {

// Byte capacity of the scratch buffers: two full-width numbers, 2 * 65 digits * 4 bytes = 520,
// enough for a double-length dividend in NN_Mod.
constexpr unsigned int kMaxBytes = MAX_NN_DIGITS * 4 * 2;

Bn ToBn(const NN_DIGIT* a, unsigned int digits) {
  unsigned char buf[kMaxBytes];
  // Longer inputs are clamped to 130 digits, so higher digits are ignored rather than overrunning
  // buf.
  if (digits > kMaxBytes / 4) digits = kMaxBytes / 4;
  NN_Encode(buf, digits * 4, a, digits);
  Bn b = BnFromBytes(buf, digits * 4);
  OPENSSL_cleanse(buf, sizeof buf);
  return b;
}

void FromBn(NN_DIGIT* a, unsigned int digits, const BIGNUM* b) {
  unsigned char buf[kMaxBytes];
  if (digits > kMaxBytes / 4) digits = kMaxBytes / 4;
  // a is cleared first so that every failure path below leaves it zero.
  NN_AssignZero(a, digits);
  // The result is decoded only when it fits in digits*4 bytes; otherwise, or when b is null or the
  // conversion fails, a stays zero.
  if (b && BN_num_bytes(b) <= int(digits * 4) && BnToBytes(b, buf, digits * 4)) NN_Decode(a, digits, buf, digits * 4);
  OPENSSL_cleanse(buf, sizeof buf);
}

}  // namespace

// Reads b from its last byte backwards, packing four bytes per digit; e.g. bytes 01 02 03 04 05
// into 2 digits give a[0] = 0x02030405 and a[1] = 0x01.
void NN_Decode(NN_DIGIT* a, unsigned int digits, const unsigned char* b, unsigned int len) {
  if (!a) return;
  unsigned int i = 0;
  int j = int(len) - 1;
  for (; i < digits && j >= 0; ++i) {
    NN_DIGIT t = 0;
    for (unsigned int u = 0; j >= 0 && u < NN_DIGIT_BITS; --j, u += 8) t |= NN_DIGIT(b[j]) << u;
    a[i] = t;
  }
  // Bytes beyond digits*4 are ignored, and digits not reached are zeroed.
  for (; i < digits; ++i) a[i] = 0;
}

// Inverse of NN_Decode: each digit is written from the end of a backwards, low byte last; leading
// bytes left over are zero-filled, and digits that do not fit in len bytes are dropped.
void NN_Encode(unsigned char* a, unsigned int len, const NN_DIGIT* b, unsigned int digits) {
  if (!a) return;
  unsigned int i = 0;
  int j = int(len) - 1;
  for (; i < digits && j >= 0; ++i) {
    NN_DIGIT t = b[i];
    for (unsigned int u = 0; j >= 0 && u < NN_DIGIT_BITS; --j, u += 8) a[j] = uint8_t(t >> u);
  }
  for (; j >= 0; --j) a[j] = 0;
}

void NN_Assign(NN_DIGIT* a, const NN_DIGIT* b, unsigned int digits) {
  // memmove allows overlapping arrays; identical or null pointers leave a untouched.
  if (a && b && a != b) std::memmove(a, b, digits * sizeof(NN_DIGIT));
}

void NN_AssignZero(NN_DIGIT* a, unsigned int digits) {
  if (a) std::memset(a, 0, digits * sizeof(NN_DIGIT));
}

void NN_Assign2Exp(NN_DIGIT* a, unsigned int b, unsigned int digits) {
  NN_AssignZero(a, digits);
  // Sets a to 2^b, e.g. b = 33 gives a[1] = 2; when b reaches digits*32 or more, a stays zero.
  if (a && b / NN_DIGIT_BITS < digits) a[b / NN_DIGIT_BITS] = NN_DIGIT(1) << (b % NN_DIGIT_BITS);
}

NN_DIGIT NN_Add(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits) {
  uint64_t carry = 0;
  for (unsigned int i = 0; i < digits; ++i) {
    // The 64-bit accumulator holds two digits plus a carry of at most 1; shifting by 32 leaves the
    // next carry, 0 or 1.
    carry += uint64_t(b[i]) + c[i];
    a[i] = NN_DIGIT(carry);
    carry >>= 32;
  }
  return NN_DIGIT(carry);
}

NN_DIGIT NN_Sub(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits) {
  int64_t borrow = 0;
  for (unsigned int i = 0; i < digits; ++i) {
    // A negative difference sets borrow to 1 and its low 32 bits become the digit, e.g. 0 - 1
    // gives 0xFFFFFFFF with borrow 1; the final return is 1 exactly when b < c.
    int64_t t = int64_t(b[i]) - c[i] - borrow;
    borrow = t < 0;
    a[i] = NN_DIGIT(t);
  }
  return NN_DIGIT(borrow);
}

void NN_Mult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits) {
  // The product is built in a zeroed local buffer, so a may alias b or c; a must hold 2*digits
  // digits, and digits above 65 are ignored.
  NN_DIGIT t[2 * MAX_NN_DIGITS] = {0};
  if (digits > MAX_NN_DIGITS) digits = MAX_NN_DIGITS;
  for (unsigned int i = 0; i < digits; ++i) {
    uint64_t carry = 0;
    for (unsigned int j = 0; j < digits; ++j) {
      // b[i]*c[j] + t[i+j] + carry is at most (2^32-1)^2 + 2(2^32-1) = 2^64 - 1, so the
      // accumulator never overflows.
      carry += uint64_t(b[i]) * c[j] + t[i + j];
      t[i + j] = NN_DIGIT(carry);
      carry >>= 32;
    }
    t[i + digits] = NN_DIGIT(carry);
  }
  NN_Assign(a, t, 2 * digits);
  OPENSSL_cleanse(t, sizeof t);
}

void NN_Mod(NN_DIGIT* a, const NN_DIGIT* b, unsigned int bDigits, const NN_DIGIT* c, unsigned int cDigits) {
  BnCtx ctx(BN_CTX_new());
  Bn bb = ToBn(b, bDigits), cc = ToBn(c, cDigits), r = NewBn();
  // A zero modulus is refused up front; BN_nnmod yields a non-negative remainder, which fits in
  // cDigits digits.
  if (!ctx || !bb || !cc || !r || BN_is_zero(cc.get()) || !BN_nnmod(r.get(), bb.get(), cc.get(), ctx.get())) {
    NN_AssignZero(a, cDigits);
    return;
  }
  FromBn(a, cDigits, r.get());
}

void NN_ModMult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, const NN_DIGIT* d, unsigned int digits) {
  BnCtx ctx(BN_CTX_new());
  Bn bb = ToBn(b, digits), cc = ToBn(c, digits), dd = ToBn(d, digits), r = NewBn();
  if (!ctx || !bb || !cc || !dd || !r || BN_is_zero(dd.get()) ||
      !BN_mod_mul(r.get(), bb.get(), cc.get(), dd.get(), ctx.get())) {
    NN_AssignZero(a, digits);
    return;
  }
  FromBn(a, digits, r.get());
}

void NN_ModExp(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int cDigits, const NN_DIGIT* d,
               unsigned int dDigits) {
  BnCtx ctx(BN_CTX_new());
  // The base is read with dDigits digits, the modulus length, not cDigits.
  Bn bb = ToBn(b, dDigits), cc = ToBn(c, cDigits), dd = ToBn(d, dDigits), r = NewBn();
  if (!ctx || !bb || !cc || !dd || !r || BN_is_zero(dd.get()) ||
      !BN_mod_exp(r.get(), bb.get(), cc.get(), dd.get(), ctx.get())) {
    NN_AssignZero(a, dDigits);
    return;
  }
  FromBn(a, dDigits, r.get());
}

void NN_ModInv(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits) {
  BnCtx ctx(BN_CTX_new());
  Bn bb = ToBn(b, digits), cc = ToBn(c, digits), r = NewBn();
  // BN_mod_inverse fails when gcd(b, c) is not 1, so a non-invertible b gives zero, the same as an
  // error.
  if (!ctx || !bb || !cc || !r || BN_is_zero(cc.get()) ||
      !BN_mod_inverse(r.get(), bb.get(), cc.get(), ctx.get())) {
    NN_AssignZero(a, digits);
    return;
  }
  FromBn(a, digits, r.get());
}

void NN_Gcd(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits) {
  BnCtx ctx(BN_CTX_new());
  Bn bb = ToBn(b, digits), cc = ToBn(c, digits), r = NewBn();
  // No zero check is needed here: gcd(b, 0) is b and gcd(0, 0) is 0.
  if (!ctx || !bb || !cc || !r || !BN_gcd(r.get(), bb.get(), cc.get(), ctx.get())) {
    NN_AssignZero(a, digits);
    return;
  }
  FromBn(a, digits, r.get());
}

int NN_Cmp(const NN_DIGIT* a, const NN_DIGIT* b, unsigned int digits) {
  // Scans from the most significant digit down; the first differing digit decides 1 or -1.
  for (unsigned int i = digits; i-- > 0;) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

int NN_Zero(const NN_DIGIT* a, unsigned int digits) {
  for (unsigned int i = 0; i < digits; ++i)
    if (a[i]) return 0;
  return 1;
}

// Returns the count of digits up to the highest non-zero one, 0 for a zero number.
unsigned int NN_Digits(const NN_DIGIT* a, unsigned int digits) {
  while (digits && !a[digits - 1]) --digits;
  return digits;
}

unsigned int NN_Bits(const NN_DIGIT* a, unsigned int digits) {
  unsigned int d = NN_Digits(a, digits);
  if (!d) return 0;
  unsigned int bits = (d - 1) * NN_DIGIT_BITS;
  // e.g. {0x5, 0}: one significant digit, and 0x5 has 3 bits, so the result is 3.
  for (NN_DIGIT t = a[d - 1]; t; t >>= 1) ++bits;
  return bits;
}
