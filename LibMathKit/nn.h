// Natural numbers as arrays of 32-bit digits, least significant digit first.
#pragma once

#include <cstdint>

typedef uint32_t NN_DIGIT;
constexpr unsigned int NN_DIGIT_BITS = 32;
constexpr unsigned int MAX_NN_DIGITS = 2048 / 32 + 1;

// Big-endian bytes <-> digits.
void NN_Decode(NN_DIGIT* a, unsigned int digits, const unsigned char* b, unsigned int len);
void NN_Encode(unsigned char* a, unsigned int len, const NN_DIGIT* b, unsigned int digits);

void NN_Assign(NN_DIGIT* a, const NN_DIGIT* b, unsigned int digits);
void NN_AssignZero(NN_DIGIT* a, unsigned int digits);
void NN_Assign2Exp(NN_DIGIT* a, unsigned int b, unsigned int digits);

// a = b + c, a = b - c; return the carry / borrow.
NN_DIGIT NN_Add(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits);
NN_DIGIT NN_Sub(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits);
// a = b * c (a has 2*digits digits).
void NN_Mult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits);
// a = b mod c (a has cDigits digits).
void NN_Mod(NN_DIGIT* a, const NN_DIGIT* b, unsigned int bDigits, const NN_DIGIT* c, unsigned int cDigits);
// a = b * c mod d.
void NN_ModMult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, const NN_DIGIT* d, unsigned int digits);
// a = b^c mod d.
void NN_ModExp(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int cDigits,
               const NN_DIGIT* d, unsigned int dDigits);
// a = b^-1 mod c (zero when no inverse exists).
void NN_ModInv(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits);
// a = gcd(b, c).
void NN_Gcd(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, unsigned int digits);

int NN_Cmp(const NN_DIGIT* a, const NN_DIGIT* b, unsigned int digits);
int NN_Zero(const NN_DIGIT* a, unsigned int digits);
unsigned int NN_Bits(const NN_DIGIT* a, unsigned int digits);
unsigned int NN_Digits(const NN_DIGIT* a, unsigned int digits);
