// Per-token record files in /tmp (link session key and protected PIN) and
// the host-side cryptography of the link set-up.
//
// A record file is named "/tmp" + the device string's text from its last '/',
// spaces removed. Layout (at most 256 bytes):
//   0       N, length of the session-key block (96 for a 32-character key)
//   1..N    session-key block: flag/value byte pairs, then random filler
//   128..   PIN block: 3DES-encrypted PIN as hex text, or 128 x 0xFF once cleared
// Files are private to the user (0600), never followed through symlinks, and
// every read-and-rewrite holds an exclusive flock so that processes sharing
// a token do not interleave their updates.
#pragma once

#include <cstddef>
#include <cstdio>

#include "tolva_export.h"

#ifndef TOLVA_BOOL_DEFINED
#define TOLVA_BOOL_DEFINED
typedef int BOOL;
#endif

// Tags of the two blocks.
constexpr int FILEMAPPING_SESSIONKEY = 0;
constexpr int FILEMAPPING_PIN = 1;

constexpr unsigned int RECORD_FILE_MAX = 256;
constexpr unsigned int RECORD_PIN_OFFSET = 128;
constexpr unsigned int RECORD_PIN_BLOCK_MAX = 128;
constexpr unsigned int SESSION_KEY_CHARS = 32;
// A key text of more characters would run into the PIN block (1 + 3n <= 128).
constexpr unsigned int SESSION_KEY_MAX_CHARS = 42;
// One length byte and the PIN must fit 64 plaintext bytes (128 hex characters).
constexpr unsigned int PIN_MAX_LEN = 63;

// Tag 0: encodes the key text (1..42 characters) into the session-key block,
// keeping the PIN block. Tag 1: stores the PIN (1..63 bytes) encrypted,
// keeping the session-key block. False when the record cannot be written
// safely (symlink, foreign owner, not a regular file) or on bad input.
BOOL WriteFileMapping(char* pszFileName, unsigned char* pszData, unsigned int nszDateLen, int nType);
// Tag 0: a null pszData only tests that the record exists; otherwise
// *pulDateLen is the capacity (at least 32; the text is NUL-terminated when
// there is room) and becomes 32. Tag 1: *pulDateLen is the capacity and
// becomes the PIN length.
BOOL ReadFileMapping(char* pszFileName, char* pszData, unsigned int* pulDateLen, int nType);
// Tag 1 only: overwrites the PIN block with 0xFF. Other tags: false, file untouched.
BOOL ClearFileMapping(char* pszFileName, int nType);
void DeleteFileMapping(char* pszFileName);

// Decodes the session key from an open record file; *pulDateLen becomes 32.
// pszData must hold 33 characters.
BOOL GetSessionKey(FILE* cacheData, char* pszData, unsigned int* pulDateLen);
// Encrypts a PIN into a PIN block (hex text, capacity *pul3DesPinLen) or
// decrypts a PIN block into the PIN (capacity *pul3DesPinLen bytes).
bool Get3DesPin(char* pszName, bool bEncrypt, char* pszPin, unsigned long ulPinLen, char* psz3DesPin,
                unsigned long* pul3DesPinLen);
// *pulRandomLen random bytes (1..128) as upper-case hex text plus NUL;
// *pulRandomLen becomes the number of characters.
BOOL GenRandom(unsigned char* pRandomData, unsigned long* pulRandomLen);
// RSA-1024 PKCS#1 v1.5 encryption of hex text pbDataIn under the modulus in
// the token's key text (2 bytes, then 128 modulus bytes); the cryptogram is
// written as hex text and *pulDataOutLen becomes its length in bytes.
BOOL RSAPublicEncrypted(unsigned char* pbRSAPubKey, unsigned long ulKeyLen, unsigned char* pbDataIn,
                        unsigned long ulDataInLen, unsigned char* pbDataOut, unsigned long* pulDataOutLen);
TOLVA_API bool IsNeedLinkEncrypt(char* pbMsg);
char* StrTrim(char* ptr);

// Two-key triple DES in ECB over hex text for the encrypted link, done by
// CGenUtil::DES with a 16-byte key (80 00.. padding when the data is not a
// multiple of 8 bytes); refuses other key lengths, odd or non-hex text and
// a buffer without room for the result and its NUL.
// Writes the upper-case result and a NUL; false on bad input or a short buffer.
bool LinkDes(const char* pszDataHex, const char* pszKeyHex, bool bEncrypt, char* pszOut, size_t cap, size_t* pOutLen);

// Path of the record file for a device string (without type suffix);
// false when the name is unusable. Exposed for the message service and tests.
bool RecordFilePath(const char* pszDeviceStr, char* pszPath, size_t cap);

// Counts the record-file writes, clears and deletions of this process; a
// key kept from a record is good only while the count is unchanged.
unsigned long RecordFileGeneration();
