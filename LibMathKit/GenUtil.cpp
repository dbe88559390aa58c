/*
 * Wraps CArith for one-shot DES and MAC over hex text, derives PIN values from the MAC and from
 * SHA-1, converts between bytes and hex text, and appends lines to a log. DES and MAC build a
 * fresh engine for each call, so its key schedule and result buffer are wiped when the call
 * returns. PinToMac runs the PIN through AscToHex and then MAC. WriteLog opens SKF.txt relative to
 * the working folder through tolva::OpenLogFileAt.
 */
#include "GenUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Arith.h"
#include "sha.h"
#include "tolva_logfile.h"

namespace {

char g_empty[1] = {0};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Volatile stores keep the clearing of the PIN text from being dropped as a dead store.
void Wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

char* CGenUtil::DES(const char* pszData, const char* pszKey, int bEncrypt, char* pszResult,
                    unsigned long* pulResultLen) {
  CArith engine;
  char* r = engine.Des(pszData, pszKey, bEncrypt, pszResult, pulResultLen);
  if (!r) return nullptr;
  // When the text was not copied, r points into the engine that is about to be destroyed, so the
  // shared empty text is returned instead.
  return (pszResult && r == pszResult) ? pszResult : g_empty;
}

char* CGenUtil::MAC(const char* pszIV, const char* pszData, const char* pszKey, char* pszMac,
                    unsigned long* pulMacLen) {
  CArith engine;
  char* r = engine.Mac(pszIV, pszData, pszKey, pszMac, pulMacLen);
  if (!r) return nullptr;
  return (pszMac && r == pszMac) ? pszMac : g_empty;
}

int CGenUtil::PinToMac(const unsigned char* pbPin, unsigned long ulPinLen, char* pszBlock,
                       unsigned long* pulBlockLen) {
  if (!pbPin || !ulPinLen || !pszBlock) {
    if (pulBlockLen) *pulBlockLen = 0;
    return 0;
  }
  // The MAC engine holds at most 1031 data bytes before its padding.
  if (ulPinLen >= CArith::kMaxData) {
    if (pulBlockLen) *pulBlockLen = 0;
    return 0;
  }
  char hex[2 * CArith::kMaxData + 1];
  AscToHex(hex, pbPin, int(ulPinLen));
  // 17 leaves room for the 16 MAC characters plus their terminator, so Deliver copies into
  // pszBlock and zero-terminates it.
  unsigned long len = 17;
  // The PIN enters as its upper-case hex text under a fixed IV and key, so equal PINs always give
  // the same block.
  char* r = MAC("0000000000000000", hex, "5C3A91D07E24B86F", pszBlock, &len);
  Wipe(hex, sizeof hex);
  if (!r || r != pszBlock) {
    if (pulBlockLen) *pulBlockLen = 0;
    return 0;
  }
  if (pulBlockLen) *pulBlockLen = 16;
  return 1;
}

int CGenUtil::PinToSha1(const unsigned char* pbPin, unsigned long ulPinLen, unsigned char* pbOut,
                        unsigned long* pulOutLen) {
  if (!pbOut) return 0;
  unsigned char d[A_SHA_DIGEST_LEN];
  A_SHA_CTX c;
  A_SHAInit(&c);
  if (pbPin) A_SHAUpdate(&c, pbPin, unsigned(ulPinLen));
  A_SHAFinal(&c, d);
  std::memcpy(pbOut, d, 16);
  Wipe(d, sizeof d);
  if (pulOutLen) *pulOutLen = 16;
  return 1;
}

int CGenUtil::HexToAsc(unsigned char* pDst, const char* pSrc, int nSrcLen) {
  if (!pDst || !pSrc || nSrcLen < 0) return -1;
  // Every character is checked before any write, so pDst is left untouched on failure.
  for (int i = 0; i < nSrcLen; ++i)
    if (HexVal(pSrc[i]) < 0) return -1;
  for (int i = 0; i < nSrcLen; ++i) {
    int v = HexVal(pSrc[i]);
    if (i % 2 == 0)
      pDst[i / 2] = uint8_t(v << 4);
    else
      pDst[i / 2] |= uint8_t(v);
  }
  return (nSrcLen + 1) / 2;
}

int CGenUtil::AscToHex(char* pDst, const unsigned char* pSrc, int nSrcLen) {
  if (!pDst) return 0;
  if (!pSrc || nSrcLen <= 0) {
    *pDst = 0;
    return 0;
  }
  int n = Bcd2Asc(pSrc, nSrcLen, pDst);
  pDst[n] = 0;
  return n;
}

int CGenUtil::Asc2Bcd(char* pszAsc, int nAscLen, unsigned char* pbBcd) {
  if (!pszAsc || !pbBcd || nAscLen < 0) return -1;
  // The caller's text is upper-cased in place, so pszAsc must be writable.
  for (int i = 0; i < nAscLen; ++i) pszAsc[i] = char(std::toupper(static_cast<unsigned char>(pszAsc[i])));
  return HexToAsc(pbBcd, pszAsc, nAscLen);
}

int CGenUtil::Bcd2Asc(const unsigned char* pbBcd, int nBcdLen, char* pszAsc) {
  static const char kHex[] = "0123456789ABCDEF";
  if (!pbBcd || !pszAsc || nBcdLen <= 0) return 0;
  for (int i = 0; i < nBcdLen; ++i) {
    pszAsc[2 * i] = kHex[pbBcd[i] >> 4];
    pszAsc[2 * i + 1] = kHex[pbBcd[i] & 15];
  }
  return 2 * nBcdLen;
}

void CGenUtil::reverse(unsigned char* pData, int nLen) {
  if (!pData) return;
  // An nLen of 1 or less swaps nothing.
  for (int i = 0, j = nLen - 1; i < j; ++i, --j) {
    unsigned char t = pData[i];
    pData[i] = pData[j];
    pData[j] = t;
  }
}

void CGenUtil::WriteLog(int nLevel, const char* format, ...) {
  if (!format) return;
  // The working folder may be shared: the checks of the other logs apply
  // (no symlink, no FIFO, our own file in a folder nobody else can swap it in).
  int dfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  int fd = tolva::OpenLogFileAt(dfd, "SKF.txt");
  close(dfd);
  if (fd < 0) return;
  FILE* fp = fdopen(fd, "a");
  if (!fp) {
    close(fd);
    return;
  }
  std::fprintf(fp, "[%d]:", int(getpid()));
  // Levels 3 and below are indented by 4 - nLevel tabs, so level 0 gets four and level 3 gets one;
  // higher levels get none.
  if (nLevel <= 3) {
    int tabs = 4 - nLevel;
    if (tabs < 1) tabs = 1;
    for (int i = 0; i < tabs; ++i) std::fputc('\t', fp);
  }
  va_list ap;
  va_start(ap, format);
  std::vfprintf(fp, format, ap);
  va_end(ap);
  std::fputc('\n', fp);
  // fclose also closes fd, which fdopen handed over to the stream.
  std::fclose(fp);
}
