#include "TSPMsgEnc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "GenUtil.h"
#include "Util.h"
#include "md5.h"
#include "uRSA.h"

namespace {

// Shared with the manager program, which reads the same records.
constexpr char kPinKeySalt[] = "QxTolva05";
static_assert(sizeof kPinKeySalt == 10, "the PIN-key salt is 9 characters");

void Wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// Random bytes of the record encoding and the session key come from the
// kernel: a key drawn from rand() seeded with the time could be recomputed
// by anyone who knows roughly when it was made.
bool FillRandom(unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A random value from 0 to 254, as the record format expects.
unsigned char RandomByte255() {
  unsigned char b = 0;
  if (!FillRandom(&b, 1)) b = static_cast<unsigned char>(time(nullptr));
  return static_cast<unsigned char>(b % 255);
}

// Name part of a device string: the text from its last '/', '/' included.
const char* NamePart(const char* pszDeviceStr) {
  return pszDeviceStr ? strrchr(pszDeviceStr, '/') : nullptr;
}

std::atomic<unsigned long> g_recordGeneration{0};

// Counts a change before and after it, so that a key read meanwhile never
// carries the final count.
struct RecordChange {
  RecordChange() { ++g_recordGeneration; }
  ~RecordChange() { ++g_recordGeneration; }
};

// An open, locked record file; closed (and unlocked) on destruction.
class RecordFile {
 public:
  RecordFile() = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile() {
    if (fd_ >= 0) close(fd_);
  }

  enum class Result { Ok, Missing, Unsafe };

  // Opens without following symlinks; refuses anything but a regular file
  // of ours with a single link. forWrite creates it (0600) and takes an
  // exclusive lock, otherwise a shared one.
  Result Open(const char* path, bool forWrite) {
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    flags |= forWrite ? (O_RDWR | O_CREAT) : O_RDONLY;
    fd_ = open(path, flags, 0600);
    if (fd_ < 0) return (errno == ENOENT && !forWrite) ? Result::Missing : Result::Unsafe;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
      close(fd_);
      fd_ = -1;
      return Result::Unsafe;
    }
    // O_NONBLOCK only kept the open from hanging on a planted FIFO; it has
    // no effect on a regular file, so it stays set.
    // Records of older builds may be readable by others; they hold a PIN.
    if (forWrite && (st.st_mode & 077)) fchmod(fd_, 0600);
    while (flock(fd_, forWrite ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return Result::Unsafe;
      }
    }
    return Result::Ok;
  }

  // Whole file from offset 0, at most cap bytes.
  size_t ReadAll(unsigned char* buf, size_t cap) {
    size_t got = 0;
    while (got < cap) {
      ssize_t n = pread(fd_, buf + got, cap - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      // A short read of a regular file under our lock is its end.
      if (got < cap) break;
    }
    return got;
  }

  // Replaces the contents; holes between blocks read back as zeros.
  bool Truncate() { return ftruncate(fd_, 0) == 0; }
  bool WriteAt(size_t off, const unsigned char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
      ssize_t n = pwrite(fd_, data + done, len - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

bool DecodeSessionKey(const unsigned char* rec, size_t recLen, char* out) {
  // A key was stored only when the block holds at least the 32 pairs.
  if (recLen < 1 + 2 * SESSION_KEY_CHARS || rec[0] < 2 * SESSION_KEY_CHARS) return false;
  const unsigned char* block = rec + 1;
  for (unsigned int i = 0; i < SESSION_KEY_CHARS; ++i) {
    unsigned int f = block[2 * i], v = block[2 * i + 1];
    int a = static_cast<int>(v >> 4) + ((f & 2) ? 16 : 0);
    int b = static_cast<int>(v & 15);
    int c = (f & 1) ? 16 * ((a - b) / 2) + (a + b) / 2 : 16 * ((a + b) / 2) + (a - b) / 2;
    out[i] = static_cast<char>(c);
  }
  return true;
}

// n characters as flag/value pairs, then n filler bytes: 3n bytes in all.
void EncodeSessionKey(const unsigned char* key, unsigned int n, unsigned char* block) {
  for (unsigned int i = 0; i < n; ++i) {
    int hi = key[i] >> 4, lo = key[i] & 15;
    unsigned char flag = static_cast<unsigned char>(RandomByte255() & ~3u);
    if (hi < lo) flag |= 1;
    if (hi + lo > 15) flag |= 2;
    int diff = hi > lo ? hi - lo : lo - hi;
    block[2 * i] = flag;
    block[2 * i + 1] = static_cast<unsigned char>((16 * (hi + lo) + diff) & 0xFF);
  }
  for (unsigned int i = 2 * n; i < 3 * n; ++i) block[i] = RandomByte255();
}

#define MSG_TRACE(fmt, ...) CUtil::DebugPrint(1, fmt, ##__VA_ARGS__)

}  // namespace

bool LinkDes(const char* pszDataHex, const char* pszKeyHex, bool bEncrypt, char* pszOut, size_t cap, size_t* pOutLen) {
  constexpr size_t kMaxData = 1032;  // the limit of the DES engine
  if (!pszDataHex || !pszKeyHex || !pszOut || !pOutLen) return false;
  size_t hexLen = strnlen(pszDataHex, 2 * kMaxData + 1);
  if (hexLen == 0 || (hexLen & 1) || hexLen > 2 * kMaxData) return false;
  // Two-key triple DES only: a key of another length would pass the data
  // through the engine unchanged.
  if (strnlen(pszKeyHex, 33) != 32) return false;
  // The padded text and its NUL must fit the caller's buffer.
  size_t padded = (hexLen / 2 + 7) / 8 * 8;
  if (padded > kMaxData || 2 * padded >= cap) return false;
  unsigned long len = static_cast<unsigned long>(cap);
  const char* r = CGenUtil::DES(pszDataHex, pszKeyHex, bEncrypt ? 1 : 0, pszOut, &len);
  if (!r || r != pszOut || len != 2 * padded) {
    pszOut[0] = '\0';
    return false;
  }
  *pOutLen = len;
  return true;
}

char* StrTrim(char* ptr) {
  if (!ptr) return ptr;
  char* w = ptr;
  for (char* r = ptr; *r; ++r)
    if (*r != ' ') *w++ = *r;
  *w = '\0';
  return ptr;
}

bool RecordFilePath(const char* pszDeviceStr, char* pszPath, size_t cap) {
  const char* name = NamePart(pszDeviceStr);
  if (!name || !pszPath || cap == 0) return false;
  char trimmed[300];
  size_t len = strnlen(name, sizeof trimmed);
  if (len >= sizeof trimmed) return false;
  memcpy(trimmed, name, len + 1);
  StrTrim(trimmed);
  // "/", "/." and "/.." would name /tmp itself or its parent.
  if (strcmp(trimmed, "/") == 0 || strcmp(trimmed, "/.") == 0 || strcmp(trimmed, "/..") == 0) return false;
  int n = snprintf(pszPath, cap, "/tmp%s", trimmed);
  return n > 0 && static_cast<size_t>(n) < cap;
}

bool IsNeedLinkEncrypt(char* pbMsg) {
  if (!pbMsg || strnlen(pbMsg, 3) < 3) return true;
  return pbMsg[2] != 'F';
}

BOOL GenRandom(unsigned char* pRandomData, unsigned long* pulRandomLen) {
  if (!pRandomData || !pulRandomLen || *pulRandomLen == 0 || *pulRandomLen > 128) return 0;
  unsigned char raw[128];
  unsigned long n = *pulRandomLen;
  if (!FillRandom(raw, n)) return 0;
  CGenUtil::AscToHex(reinterpret_cast<char*>(pRandomData), raw, static_cast<int>(n));
  Wipe(raw, sizeof raw);
  *pulRandomLen = 2 * n;
  return 1;
}

BOOL RSAPublicEncrypted(unsigned char* pbRSAPubKey, unsigned long ulKeyLen, unsigned char* pbDataIn,
                        unsigned long ulDataInLen, unsigned char* pbDataOut, unsigned long* pulDataOutLen) {
  if (!pbRSAPubKey || !pbDataIn || !pbDataOut || !pulDataOutLen || ulKeyLen != 1024) return 0;
  constexpr unsigned int kModLen = 128;
  const char* keyText = reinterpret_cast<const char*>(pbRSAPubKey);
  if (strnlen(keyText, 4 + 2 * kModLen) < 4 + 2 * kModLen) return 0;
  // PKCS#1 v1.5 leaves room for at most modulus - 11 bytes.
  if (ulDataInLen == 0 || (ulDataInLen & 1) || ulDataInLen / 2 > kModLen - 11) return 0;
  unsigned char modulus[kModLen];
  if (CGenUtil::HexToAsc(modulus, keyText + 4, 2 * kModLen) != static_cast<int>(kModLen)) return 0;
  unsigned char in[kModLen];
  int inLen = CGenUtil::HexToAsc(in, reinterpret_cast<const char*>(pbDataIn), static_cast<int>(ulDataInLen));
  if (inLen <= 0) {
    Wipe(in, sizeof in);
    return 0;
  }
  unsigned char out[kModLen];
  int outLen = PublicEncrypt(1024, modulus, in, static_cast<unsigned int>(inLen), out, RSA_MODE_PKCS1);
  Wipe(in, sizeof in);
  if (outLen <= 0 || outLen > static_cast<int>(kModLen)) return 0;
  CGenUtil::AscToHex(reinterpret_cast<char*>(pbDataOut), out, outLen);
  *pulDataOutLen = static_cast<unsigned long>(outLen);
  return 1;
}

bool Get3DesPin(char* pszName, bool bEncrypt, char* pszPin, unsigned long ulPinLen, char* psz3DesPin,
                unsigned long* pul3DesPinLen) {
  if (!pszName || !pszPin || ulPinLen == 0 || !psz3DesPin || !pul3DesPinLen) return false;

  unsigned char digest[MD5_DIGEST_LEN];
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(kPinKeySalt), sizeof kPinKeySalt - 1);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(pszName), static_cast<unsigned int>(strlen(pszName)));
  MD5Final(digest, &ctx);
  Wipe(&ctx, sizeof ctx);
  char key[2 * MD5_DIGEST_LEN + 1];
  CGenUtil::AscToHex(key, digest, MD5_DIGEST_LEN);
  Wipe(digest, sizeof digest);

  // Work buffers: 64 plaintext bytes at most, 128 hex characters.
  char text[2 * RECORD_PIN_BLOCK_MAX + 8];
  char result[2 * RECORD_PIN_BLOCK_MAX + 8];
  bool ok = false;
  if (bEncrypt) {
    if (ulPinLen > PIN_MAX_LEN) {
      Wipe(key, sizeof key);
      return false;
    }
    unsigned char plain[PIN_MAX_LEN + 1];
    plain[0] = static_cast<unsigned char>(ulPinLen);
    memcpy(plain + 1, pszPin, ulPinLen);
    CGenUtil::AscToHex(text, plain, static_cast<int>(ulPinLen + 1));
    Wipe(plain, sizeof plain);
    unsigned long len = sizeof result;
    const char* r = CGenUtil::DES(text, key, 1, result, &len);
    if (r && len > 0 && len <= *pul3DesPinLen && len < sizeof result) {
      memcpy(psz3DesPin, result, len);
      if (len < *pul3DesPinLen) psz3DesPin[len] = '\0';
      *pul3DesPinLen = len;
      ok = true;
    }
  } else {
    size_t inLen = strnlen(pszPin, ulPinLen);
    if (inLen == 0 || inLen > 2 * RECORD_PIN_BLOCK_MAX) {
      Wipe(key, sizeof key);
      return false;
    }
    char cipher[2 * RECORD_PIN_BLOCK_MAX + 1];
    memcpy(cipher, pszPin, inLen);
    cipher[inLen] = '\0';
    unsigned long len = sizeof result;
    const char* r = CGenUtil::DES(cipher, key, 0, result, &len);
    if (r && len > 0 && len < sizeof result) {
      result[len] = '\0';
      unsigned char plain[RECORD_PIN_BLOCK_MAX + 4];
      int n = CGenUtil::HexToAsc(plain, result, static_cast<int>(len));
      if (n > 1) {
        unsigned int l = plain[0];
        if (l != 0 && l <= static_cast<unsigned int>(n - 1) && l <= *pul3DesPinLen) {
          memcpy(psz3DesPin, plain + 1, l);
          *pul3DesPinLen = l;
          ok = true;
        }
      }
      Wipe(plain, sizeof plain);
    }
  }
  Wipe(key, sizeof key);
  Wipe(text, sizeof text);
  Wipe(result, sizeof result);
  return ok;
}

BOOL GetSessionKey(FILE* cacheData, char* pszData, unsigned int* pulDateLen) {
  if (!cacheData || !pszData || !pulDateLen) return 0;
  unsigned char rec[RECORD_FILE_MAX];
  rewind(cacheData);
  size_t got = fread(rec, 1, sizeof rec, cacheData);
  char key[SESSION_KEY_CHARS];
  BOOL ok = DecodeSessionKey(rec, got, key);
  if (ok) {
    memcpy(pszData, key, SESSION_KEY_CHARS);
    pszData[SESSION_KEY_CHARS] = '\0';
    *pulDateLen = SESSION_KEY_CHARS;
  }
  Wipe(key, sizeof key);
  Wipe(rec, sizeof rec);
  return ok;
}

unsigned long RecordFileGeneration() { return g_recordGeneration.load(std::memory_order_acquire); }

BOOL WriteFileMapping(char* pszFileName, unsigned char* pszData, unsigned int nszDateLen, int nType) {
  RecordChange change;
  if (!pszData || nszDateLen == 0) return 0;
  if (nType != FILEMAPPING_SESSIONKEY && nType != FILEMAPPING_PIN) return 0;
  if (nType == FILEMAPPING_SESSIONKEY && nszDateLen > SESSION_KEY_MAX_CHARS) return 0;
  if (nType == FILEMAPPING_PIN && nszDateLen > PIN_MAX_LEN) return 0;
  char path[320];
  if (!RecordFilePath(pszFileName, path, sizeof path)) return 0;

  // The new record is built in memory before the file is touched.
  unsigned char oldRec[RECORD_FILE_MAX];
  unsigned char newRec[RECORD_FILE_MAX];
  memset(newRec, 0, sizeof newRec);
  size_t newLen = 0;
  bool pinEncrypted = true;

  if (nType == FILEMAPPING_PIN) {
    char block[RECORD_PIN_BLOCK_MAX];
    unsigned long blockLen = sizeof block;
    pinEncrypted = Get3DesPin(const_cast<char*>(NamePart(pszFileName)), true, reinterpret_cast<char*>(pszData),
                              nszDateLen, block, &blockLen);
    if (pinEncrypted) {
      memcpy(newRec + RECORD_PIN_OFFSET, block, blockLen);
      newLen = RECORD_PIN_OFFSET + blockLen;
    }
    Wipe(block, sizeof block);
  } else {
    unsigned int n = nszDateLen;
    newRec[0] = static_cast<unsigned char>(3 * n);
    EncodeSessionKey(pszData, n, newRec + 1);
    newLen = 1 + 3 * n;
  }
  if (!pinEncrypted) {
    Wipe(newRec, sizeof newRec);
    return 0;
  }

  RecordFile file;
  if (file.Open(path, true) != RecordFile::Result::Ok) {
    MSG_TRACE("%s:%d: Share file refused : %s", __FILE_NAME__, __LINE__, path);
    Wipe(newRec, sizeof newRec);
    return 0;
  }
  size_t oldLen = file.ReadAll(oldRec, sizeof oldRec);
  if (nType == FILEMAPPING_PIN) {
    // Keep byte 0 and the session-key block (bounded by the PIN offset).
    size_t keep = 0;
    if (oldLen > 0) keep = 1 + oldRec[0];
    if (keep > RECORD_PIN_OFFSET) keep = RECORD_PIN_OFFSET;
    if (keep > oldLen) keep = oldLen;
    memcpy(newRec, oldRec, keep);
    if (keep == 0) newRec[0] = 0;
  } else if (oldLen > RECORD_PIN_OFFSET) {
    memcpy(newRec + RECORD_PIN_OFFSET, oldRec + RECORD_PIN_OFFSET, oldLen - RECORD_PIN_OFFSET);
    newLen = oldLen;
  }
  Wipe(oldRec, sizeof oldRec);

  bool ok = file.Truncate();
  if (ok) {
    if (nType == FILEMAPPING_PIN) {
      // Write only what exists: the gap before the PIN block stays a hole
      // and reads back as zeros.
      size_t head = 1 + newRec[0];
      if (head > RECORD_PIN_OFFSET) head = RECORD_PIN_OFFSET;
      ok = file.WriteAt(0, newRec, head) &&
           file.WriteAt(RECORD_PIN_OFFSET, newRec + RECORD_PIN_OFFSET, newLen - RECORD_PIN_OFFSET);
    } else {
      size_t head = 1 + newRec[0];
      ok = file.WriteAt(0, newRec, head);
      if (ok && newLen > RECORD_PIN_OFFSET)
        ok = file.WriteAt(RECORD_PIN_OFFSET, newRec + RECORD_PIN_OFFSET, newLen - RECORD_PIN_OFFSET);
    }
  }
  Wipe(newRec, sizeof newRec);
  if (!ok) {
    MSG_TRACE("%s:%d: Share file write failed : %s", __FILE_NAME__, __LINE__, path);
    return 0;
  }
  MSG_TRACE("%s:%d: Share file create success", __FILE_NAME__, __LINE__);
  MSG_TRACE("%s:%d: Share file : %s...", __FILE_NAME__, __LINE__, path);
  return 1;
}

BOOL ReadFileMapping(char* pszFileName, char* pszData, unsigned int* pulDateLen, int nType) {
  if (nType != FILEMAPPING_SESSIONKEY && nType != FILEMAPPING_PIN) return 0;
  char path[320];
  if (!RecordFilePath(pszFileName, path, sizeof path)) return 0;
  if (nType == FILEMAPPING_PIN && (!pszData || !pulDateLen)) return 0;
  if (nType == FILEMAPPING_SESSIONKEY && pszData && (!pulDateLen || *pulDateLen < SESSION_KEY_CHARS)) return 0;

  RecordFile file;
  if (file.Open(path, false) != RecordFile::Result::Ok) return 0;
  if (nType == FILEMAPPING_SESSIONKEY && !pszData) return 1;

  unsigned char rec[RECORD_FILE_MAX];
  size_t len = file.ReadAll(rec, sizeof rec);
  BOOL ok = 0;
  if (nType == FILEMAPPING_SESSIONKEY) {
    char key[SESSION_KEY_CHARS];
    if (DecodeSessionKey(rec, len, key)) {
      memcpy(pszData, key, SESSION_KEY_CHARS);
      if (*pulDateLen > SESSION_KEY_CHARS) pszData[SESSION_KEY_CHARS] = '\0';
      *pulDateLen = SESSION_KEY_CHARS;
      ok = 1;
    }
    Wipe(key, sizeof key);
  } else if (len > RECORD_PIN_OFFSET) {
    char block[RECORD_PIN_BLOCK_MAX + 1];
    size_t blockLen = len - RECORD_PIN_OFFSET;
    memcpy(block, rec + RECORD_PIN_OFFSET, blockLen);
    block[blockLen] = '\0';
    char pin[PIN_MAX_LEN + 1];
    unsigned long pinLen = sizeof pin;
    if (Get3DesPin(const_cast<char*>(NamePart(pszFileName)), false, block, blockLen, pin, &pinLen) &&
        pinLen <= *pulDateLen) {
      memcpy(pszData, pin, pinLen);
      *pulDateLen = static_cast<unsigned int>(pinLen);
      ok = 1;
    }
    Wipe(pin, sizeof pin);
    Wipe(block, sizeof block);
  }
  Wipe(rec, sizeof rec);
  return ok;
}

BOOL ClearFileMapping(char* pszFileName, int nType) {
  RecordChange change;
  if (nType != FILEMAPPING_PIN) return 0;
  char path[320];
  if (!RecordFilePath(pszFileName, path, sizeof path)) return 0;
  RecordFile file;
  if (file.Open(path, true) != RecordFile::Result::Ok) {
    MSG_TRACE("%s:%d: Share file refused : %s", __FILE_NAME__, __LINE__, path);
    return 0;
  }
  unsigned char rec[RECORD_FILE_MAX];
  size_t len = file.ReadAll(rec, sizeof rec);
  size_t head = len > 0 ? 1 + static_cast<size_t>(rec[0]) : 1;
  if (head > RECORD_PIN_OFFSET) head = RECORD_PIN_OFFSET;
  if (len == 0) rec[0] = 0;
  else if (head > len) head = len;
  unsigned char cleared[RECORD_PIN_BLOCK_MAX];
  memset(cleared, 0xFF, sizeof cleared);
  bool ok = file.Truncate() && file.WriteAt(0, rec, head) &&
            file.WriteAt(RECORD_PIN_OFFSET, cleared, sizeof cleared);
  Wipe(rec, sizeof rec);
  if (!ok) return 0;
  MSG_TRACE("%s:%d: Share file create success", __FILE_NAME__, __LINE__);
  return 1;
}

void DeleteFileMapping(char* pszFileName) {
  RecordChange change;
  char path[320];
  if (!RecordFilePath(pszFileName, path, sizeof path)) return;
  // Only our own regular file; a planted symlink or foreign file stays.
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  unlink(path);
}
