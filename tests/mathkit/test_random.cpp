/*
 * Tests two random-byte interfaces. The first is the global Rand_SetSend and Rand_GenRand pair,
 * where reseeding must not make the output repeat. The second is R_RANDOM_STRUCT, which must
 * refuse output until it is seeded and must give distinct streams for separately created
 * structures.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "r_random.h"
#include "rsa.h"
#include "testutil.h"

namespace {

TEST(Random, SeededGeneratorStillUnpredictable) {
  unsigned char seed[33] = {0};
  // A 33-byte seed is rejected with -1, while 32 bytes are accepted. Seeding twice with the same
  // bytes must still give different 64-byte outputs, so seeding does not reset the generator to a
  // fixed sequence.
  EXPECT_EQ(Rand_SetSend(seed, 33), -1);
  ASSERT_EQ(Rand_SetSend(seed, 32), 0);
  unsigned char a[64], b[64];
  ASSERT_EQ(Rand_GenRand(a, sizeof a), 0);
  ASSERT_EQ(Rand_SetSend(seed, 32), 0);  // same seed again
  ASSERT_EQ(Rand_GenRand(b, sizeof b), 0);
  EXPECT_NE(Hex(a, 64), Hex(b, 64));
  // A null buffer fails only when bytes are asked for; a zero-length request with null succeeds.
  EXPECT_EQ(Rand_GenRand(nullptr, 4), -1);
  EXPECT_EQ(Rand_GenRand(nullptr, 0), 0);
  ASSERT_EQ(Rand_SetSend(nullptr, 0), 0);
}

TEST(Random, StructureNeedsSeedBeforeUse) {
  R_RANDOM_STRUCT r;
  ASSERT_EQ(R_RandomInit(&r), 0);
  unsigned int need = 0;
  R_GetRandomBytesNeeded(&need, &r);
  // A freshly initialised structure reports 512 bytes still needed and refuses to generate, while
  // R_RandomCreate returns a structure that generates at once.
  EXPECT_EQ(need, 512u);
  unsigned char out[40];
  EXPECT_EQ(R_GenerateBytes(out, sizeof out, &r), RE_NEED_RANDOM);
  R_RandomFinal(&r);

  R_RANDOM_STRUCT a, b;
  ASSERT_EQ(R_RandomCreate(&a), 0);
  ASSERT_EQ(R_RandomCreate(&b), 0);
  unsigned char x[40], y[40];
  ASSERT_EQ(R_GenerateBytes(x, sizeof x, &a), 0);
  ASSERT_EQ(R_GenerateBytes(y, sizeof y, &b), 0);
  EXPECT_NE(Hex(x, 40), Hex(y, 40));
  // Output keeps flowing across the internal block boundary without repeats.
  unsigned char z[40];
  ASSERT_EQ(R_GenerateBytes(z, sizeof z, &a), 0);
  EXPECT_NE(Hex(x, 40), Hex(z, 40));
}

}  // namespace
