// Hex-text DES, MAC and PIN transforms, hex conversions and the SKF.txt log.
#pragma once

class CGenUtil {
 public:
  virtual ~CGenUtil() {}

  // ECB DES (8-byte key) or two-key triple DES (16-byte key) over hex text;
  // data not a multiple of 8 bytes gets 80 00.. padding. The upper-case hex
  // result is copied to pszResult only when *pulResultLen is large enough
  // (room for the text; the terminating zero is written when it fits too);
  // *pulResultLen is always set to the text length. Returns pszResult when
  // copied, an empty text when not, null on bad input.
  static char* DES(const char* pszData, const char* pszKey, int bEncrypt, char* pszResult,
                   unsigned long* pulResultLen);
  // ISO/IEC 9797-1 CBC-MAC, padding method 2; 8-byte key: algorithm 1,
  // 16-byte key: algorithm 3. 16 hex characters; same buffer rules.
  static char* MAC(const char* pszIV, const char* pszData, const char* pszKey, char* pszMac,
                   unsigned long* pulMacLen);
  // PIN block: MAC of the PIN's hex text; pszBlock must hold 17 characters.
  // 1, or 0 for an empty PIN (length 0).
  static int PinToMac(const unsigned char* pbPin, unsigned long ulPinLen, char* pszBlock,
                      unsigned long* pulBlockLen);
  // First 16 bytes of SHA-1 of the PIN; pbOut must hold 16 bytes.
  static int PinToSha1(const unsigned char* pbPin, unsigned long ulPinLen, unsigned char* pbOut,
                       unsigned long* pulOutLen);

  // nSrcLen hex characters (either case) to bytes; an odd last digit makes a
  // high nibble. Returns the byte count, -1 on a non-hex character.
  static int HexToAsc(unsigned char* pDst, const char* pSrc, int nSrcLen);
  // Bytes to upper-case hex plus a terminating zero; returns 2*nSrcLen.
  static int AscToHex(char* pDst, const unsigned char* pSrc, int nSrcLen);
  // As HexToAsc, but upper-cases pszAsc in place first.
  static int Asc2Bcd(char* pszAsc, int nAscLen, unsigned char* pbBcd);
  // As AscToHex without the terminating zero.
  static int Bcd2Asc(const unsigned char* pbBcd, int nBcdLen, char* pszAsc);
  static void reverse(unsigned char* pData, int nLen);

  // Appends "[pid]:", tabs by level and the message to "SKF.txt". Never pass
  // keys or PINs in clear.
  static void WriteLog(int nLevel, const char* format, ...) __attribute__((format(printf, 2, 3)));
};
