// Random sources of the software crypto layer.
//  - R_RANDOM_STRUCT: the generator handed to the RSA routines.
//  - Rand_SetSend / Rand_GenRand: the RC4-based byte generator with a
//    caller-supplied seed that is carried from one call to the next.
#pragma once

#include <cstdint>

struct R_RANDOM_STRUCT {
  unsigned int bytesNeeded;       // seed bytes still required before use
  unsigned char state[32];        // hash state mixed from the seeding bytes
  unsigned int outputAvailable;   // unread bytes left in output
  unsigned char output[32];
  uint64_t counter;
};

// Seed requirement of a fresh structure.
constexpr unsigned int R_RANDOM_BYTES_NEEDED = 512;

int R_RandomInit(R_RANDOM_STRUCT* random);
int R_RandomUpdate(R_RANDOM_STRUCT* random, const unsigned char* block, unsigned int len);
int R_GetRandomBytesNeeded(unsigned int* bytesNeeded, const R_RANDOM_STRUCT* random);
// 0, or RE_NEED_RANDOM (0x0408) while the structure still needs seed.
int R_GenerateBytes(unsigned char* block, unsigned int len, R_RANDOM_STRUCT* random);
void R_RandomFinal(R_RANDOM_STRUCT* random);
// Initialises and fully seeds the structure (clock, calendar, CPU clock and
// the kernel's generator).
int R_RandomCreate(R_RANDOM_STRUCT* random);

// Stores up to 32 seed bytes for the next Rand_GenRand; more gives -1.
int Rand_SetSend(const unsigned char* seed, unsigned int len);
// Fills buf with len random bytes; 0, or -1 on bad arguments or when the
// generator cannot be opened.
int Rand_GenRand(unsigned char* buf, unsigned int len);
