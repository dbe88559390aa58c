// Table-driven DES engine: single DES, two-key triple DES, and the
// ISO/IEC 9797-1 CBC-MAC (padding method 2) over hex text.
#pragma once

#include <cstdint>

class CArith {
 public:
  // Work buffer limit in bytes after padding.
  static constexpr unsigned int kMaxData = 1032;

  CArith();
  ~CArith();
  CArith(const CArith&) = delete;
  CArith& operator=(const CArith&) = delete;

  // See CGenUtil::DES / CGenUtil::MAC. The returned text lives in this
  // engine; null on bad input.
  char* Des(const char* pszData, const char* pszKey, int bEncrypt, char* pszResult, unsigned long* pulResultLen);
  char* Mac(const char* pszIV, const char* pszData, const char* pszKey, char* pszMac, unsigned long* pulMacLen);

  void DES_C_DES(const unsigned char* key, unsigned char* block, int bEncrypt);
  void DES_C_DDES(const unsigned char* key, unsigned char* block, int bEncrypt);

 private:
  void desinit();
  void dessetkey(const unsigned char* key);
  void endes(unsigned char* block);
  void dedes(unsigned char* block);
  // Subkeys of an 8-byte key; one block with given subkeys.
  static void Schedule(const unsigned char* key, unsigned char ks[16][8]);
  void Crypt(const unsigned char ks[16][8], unsigned char* block, int bEncrypt) const;
  void Crypt3(const unsigned char k1[16][8], const unsigned char k2[16][8], unsigned char* block,
              int bEncrypt) const;
  // The sixteen rounds on the halves after the initial permutation.
  void Rounds(const unsigned char ks[16][8], uint32_t* l, uint32_t* r, int bEncrypt) const;
  uint32_t f(uint32_t r, const unsigned char* subkey) const;
  void permute(const unsigned char* in, const unsigned char (*perm)[16][8], unsigned char* out) const;
  void wipe();

  // The process-wide tables (built once), not copies per engine.
  const uint32_t (*sp)[64] = nullptr;
  const unsigned char (*iperm)[16][8] = nullptr;
  const unsigned char (*fperm)[16][8] = nullptr;
  int desInited;
  unsigned char kn[16][8];
  char m_szResult[2 * kMaxData + 1];
};
