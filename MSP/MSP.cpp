#include "MSP.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <new>

#include "GenUtil.h"
#include "TSPMsgEnc.h"
#include "TSPBot.h"
#include "TSPHid.h"
#include "TraceMask.h"
#include "Util.h"
#include "tolva_keptlog.h"

#define MSP_TRACE(fmt, ...) CUtil::DebugPrint(1, fmt, ##__VA_ARGS__)

// Constructed before the other start-up objects of the library and destroyed
// after them, so that they may use it from their own constructors.
MSP msp __attribute__((init_priority(200)));

namespace {

void Wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// Wipes a stack buffer on every way out.
template <size_t N>
struct SecretBuf {
  char data[N];
  SecretBuf() { data[0] = '\0'; }
  ~SecretBuf() { explicit_bzero(data, N); }
};

bool IsRawCommand(const char* szCommand) { return strncmp(szCommand, "00000000", 8) == 0; }

bool IsHexText(const char* s, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void CopyText(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

MSP::MSP() : m_pTSPBot(nullptr), m_pTSPHid(nullptr), m_pTSPSet{} { InitializeTSP(); }

MSP::~MSP() { FinallizeTSP(); }

void MSP::InitializeTSP() {
  std::unique_lock<std::shared_mutex> lock(m_tableLock);
  m_pTSPBot = new (std::nothrow) CTSPBot();
  m_pTSPHid = new (std::nothrow) CTSPHid();
  if (m_pTSPBot) m_pTSPBot->Init();
  if (m_pTSPHid) m_pTSPHid->Init();
  for (auto& slot : m_pTSPSet) slot = nullptr;
  // Search order: bulk-only first, then HID; the list ends at the first null.
  int n = 0;
  if (m_pTSPBot) m_pTSPSet[n++] = m_pTSPBot;
  if (m_pTSPHid) m_pTSPSet[n++] = m_pTSPHid;
}

void MSP::FinallizeTSP() {
  // At unload nobody else may be inside; a lock still held here was taken by
  // a thread that does not exist in this process (a fork child exiting), so
  // the transports are left to the exit instead of waiting forever.
  std::unique_lock<std::shared_mutex> lock(m_tableLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (int i = 0; i < MSP_TSP_SLOTS && m_pTSPSet[i]; ++i) {
    delete m_pTSPSet[i];
    m_pTSPSet[i] = nullptr;
  }
  for (auto& slot : m_pTSPSet) slot = nullptr;
  m_pTSPBot = nullptr;
  m_pTSPHid = nullptr;
}

int MSP::EnumDevices(char* pszDeviceStrs) {
  if (!pszDeviceStrs) return 0;
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[MSP_ENUM_SCRATCH]);
  if (!scratch) return 0;
  std::shared_lock<std::shared_mutex> lock(m_tableLock);
  int total = 0;
  char* out = pszDeviceStrs;
  for (int i = 0; i < MSP_TSP_SLOTS && m_pTSPSet[i]; ++i) {
    memset(scratch.get(), 0, MSP_ENUM_SCRATCH);
    int count = m_pTSPSet[i]->EnumDevices(scratch.get());
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%02d", static_cast<int>(m_pTSPSet[i]->ADeviceType));
    const char* p = scratch.get();
    const char* end = scratch.get() + MSP_ENUM_SCRATCH;
    for (int k = 0; k < count && p < end && *p; ++k) {
      size_t len = strnlen(p, static_cast<size_t>(end - p));
      if (p + len >= end) break;
      // The callers' list buffer has a fixed size: a string that would not
      // fit whole is left out rather than written past its end.
      size_t need = len + 2 + 1;
      if (static_cast<size_t>(out - pszDeviceStrs) + need > MSP_ENUM_OUT_MAX) {
        MSP_TRACE("%s:%d: device list full, %s left out", __FILE_NAME__, __LINE__, p);
        break;
      }
      memcpy(out, p, len);
      memcpy(out + len, suffix, 2);
      out[len + 2] = '\0';
      out += need;
      ++total;
      p += len + 1;
    }
  }
  return total;
}

HTOKEN MSP::OpenDevice(char* pszDeviceStr) {
  if (!pszDeviceStr) return nullptr;
  size_t len = strnlen(pszDeviceStr, MSP_DEVSTR_LEN + 2);
  if (len <= 2 || len - 2 >= MSP_DEVSTR_LEN) return nullptr;
  const char* suffix = pszDeviceStr + len - 2;
  if (suffix[0] < '0' || suffix[0] > '9' || suffix[1] < '0' || suffix[1] > '9') return nullptr;
  unsigned int type = static_cast<unsigned int>((suffix[0] - '0') * 10 + (suffix[1] - '0'));
  char devStr[MSP_DEVSTR_LEN] = {0};
  memcpy(devStr, pszDeviceStr, len - 2);

  std::shared_lock<std::shared_mutex> lock(m_tableLock);
  CTSPBase* tsp = nullptr;
  for (int i = 0; i < MSP_TSP_SLOTS && m_pTSPSet[i]; ++i) {
    if (m_pTSPSet[i]->ADeviceType == type) {
      tsp = m_pTSPSet[i];
      break;
    }
  }
  if (!tsp) return nullptr;
  auto* h = static_cast<HTOKEN>(calloc(1, sizeof(TokenHandle)));
  if (!h) return nullptr;
  void* drv = tsp->OpenDevice(devStr);
  if (!drv) {
    free(h);
    return nullptr;
  }
  h->hDriver = drv;
  h->TSP = tsp;
  memcpy(h->szDeviceStr, devStr, sizeof devStr);
  h->bSessionKey = ES_NOT_SUPPORT;
  std::lock_guard<std::mutex> hl(m_handleLock);
  m_handles.insert(h);
  return h;
}

void MSP::CloseDevice(HTOKEN hToken) {
  if (!hToken) return;
  {
    // A handle closed twice (or never ours) is ignored instead of freed again.
    std::lock_guard<std::mutex> hl(m_handleLock);
    if (m_handles.erase(hToken) == 0) return;
    auto held = m_held.find(hToken);
    if (held != m_held.end()) {
      explicit_bzero(held->second.key, sizeof held->second.key);
      m_held.erase(held);
    }
  }
  std::shared_lock<std::shared_mutex> lock(m_tableLock);
  bool live = false;
  for (int i = 0; i < MSP_TSP_SLOTS && m_pTSPSet[i]; ++i) live = live || m_pTSPSet[i] == hToken->TSP;
  if (live) hToken->TSP->CloseDevice(hToken->hDriver);
  free(hToken);
}

bool MSP::IsOpenHandle(HTOKEN hToken) {
  if (!hToken || hToken == reinterpret_cast<HTOKEN>(~static_cast<uintptr_t>(0))) return false;
  std::lock_guard<std::mutex> hl(m_handleLock);
  return m_handles.count(hToken) != 0;
}

void MSP::HoldSessionKey(HTOKEN hToken, bool hold) {
  std::lock_guard<std::mutex> hl(m_handleLock);
  if (!hToken || m_handles.count(hToken) == 0) return;
  if (!hold) {
    auto it = m_held.find(hToken);
    if (it == m_held.end()) return;
    explicit_bzero(it->second.key, sizeof it->second.key);
    m_held.erase(it);
    return;
  }
  HeldKey& h = m_held[hToken];
  explicit_bzero(h.key, sizeof h.key);
  h.owner = pthread_self();
  h.pid = getpid();
  h.valid = false;
}

bool MSP::SessionKey(HTOKEN hToken, char* szKey, unsigned int* pulLen) {
  const pthread_t self = pthread_self();
  {
    std::lock_guard<std::mutex> hl(m_handleLock);
    auto it = m_held.find(hToken);
    if (it != m_held.end() && it->second.valid && pthread_equal(it->second.owner, self) &&
        it->second.generation == RecordFileGeneration() && it->second.pid == getpid()) {
      const size_t n = strnlen(it->second.key, sizeof it->second.key - 1);
      if (n <= *pulLen) {
        memcpy(szKey, it->second.key, n);
        if (n < *pulLen) szKey[n] = '\0';
        *pulLen = static_cast<unsigned int>(n);
        return true;
      }
    }
  }
  // Read outside the lock: the file is locked on its own.
  const unsigned long generation = RecordFileGeneration();
  if (!ReadFileMapping(hToken->szDeviceStr, szKey, pulLen, FILEMAPPING_SESSIONKEY)) return false;
  std::lock_guard<std::mutex> hl(m_handleLock);
  auto it = m_held.find(hToken);
  if (it != m_held.end() && pthread_equal(it->second.owner, self) && it->second.pid == getpid() &&
      *pulLen < sizeof it->second.key) {
    memcpy(it->second.key, szKey, *pulLen);
    it->second.key[*pulLen] = '\0';
    it->second.generation = generation;
    it->second.valid = true;
  }
  return true;
}

int MSP::XSendAPDU(HTOKEN hToken, char* szCommand, char* szReply, int* pulSW) {
  // The command layer's marker holds for this exchange only, whatever its outcome.
  const bool markedSecret = CUtil::TakeNextApduSecret();
  // The lines of one exchange check the trace file's path once; those
  // before the exchange go out together just before it, those after it
  // together at the end.
  tolva::LogScope traceScope;
  CUtil::TraceBatch traceBatch;
  MSP_TRACE("%s:%d: [MSP::XSendAPDU:in]", __FILE_NAME__, __LINE__);
  if (!IsOpenHandle(hToken) || !szCommand || !szReply || !pulSW) return static_cast<int>(MSP_ERR_PARAM);

  SecretBuf<65> key;
  unsigned int keyLen = 64;
  bool haveKey = SessionKey(hToken, key.data, &keyLen);
  if (!haveKey) MSP_TRACE("%s:%d: [ReadFileMapping]", __FILE_NAME__, __LINE__);
  if (hToken->bSessionKey == ES_SUPPORT_AND_SET && haveKey)
    return XSendEncrypted(hToken, key.data, szCommand, szReply, pulSW, markedSecret);

  char masked[MSP_APDU_TEXT + 8];
  MSP_TRACE("%s:%d:cmd=%s", __FILE_NAME__, __LINE__,
            CUtil::MaskApduForTrace(szCommand, masked, sizeof masked, markedSecret));
  int ret;
  {
    CUtil::TraceUnbatched lineByLine;
    ret = hToken->TSP->XSendAPDU(hToken->hDriver, szCommand, szReply, pulSW);
  }
  if (ret < 0) {
    MSP_TRACE("%s:%d: [pToken->TSP->XSendAPDU wrong!]", __FILE_NAME__, __LINE__);
    *pulSW = 0;
    szReply[0] = '\0';
  }
  MSP_TRACE("%s:%d: szReply=%s,ulSW = 0x%04x", __FILE_NAME__, __LINE__,
            MaskReplyForTrace(szCommand, szReply, masked, sizeof masked), static_cast<unsigned int>(*pulSW));
  return ret;
}

int MSP::XSendEncrypted(HTOKEN hToken, const char* szKey, char* szCommand, char* szReply, int* pulSW,
                        bool markedSecret) {
  size_t cmdLen = strnlen(szCommand, MSP_APDU_TEXT + 1);
  if (cmdLen < 8 || (cmdLen & 1) || cmdLen > MSP_APDU_TEXT || !IsHexText(szCommand, cmdLen)) return -2;
  const bool raw = IsRawCommand(szCommand);

  // Link plaintext: 2-byte length, then the APDU (the cipher pads it).
  SecretBuf<MSP_APDU_TEXT + 8> plain;
  snprintf(plain.data, sizeof plain.data, "%04X%s", static_cast<unsigned int>(cmdLen / 2), szCommand);
  {
    char masked[MSP_APDU_TEXT + 8];
    CUtil::MaskApduForTrace(szCommand, masked + 4, sizeof masked - 4, markedSecret);
    memcpy(masked, plain.data, 4);
    MSP_TRACE("%s:%d:cmd=%s", __FILE_NAME__, __LINE__, masked);
  }
  // "01" and the ciphertext: up to 1032 bytes after padding.
  char send[2 * 1040 + 8] = "01";
  size_t cipherLen = 0;
  bool ok = LinkDes(plain.data, szKey, true, send + 2, sizeof send - 2, &cipherLen);
  Wipe(plain.data, sizeof plain.data);
  if (!ok) return -2;

  SecretBuf<MSP_APDU_TEXT + 8> reply;
  int sw = 0;
  int ret;
  {
    CUtil::TraceUnbatched lineByLine;
    ret = hToken->TSP->XSendAPDU(hToken->hDriver, send, reply.data, &sw);
  }
  if (ret <= 6) {
    // A failure, or a bare status word: nothing to decrypt.
    if (ret < 0) reply.data[0] = '\0';
    CopyText(szReply, MSP_APDU_TEXT + 1, reply.data);
    *pulSW = sw;
    MSP_TRACE("szReply = %s,return value len=0x%08x,ulSW = 0x%04x,MSP::XSendAPDU]", szReply,
              static_cast<unsigned int>(ret), static_cast<unsigned int>(sw));
    return ret;
  }

  // Ciphertext: the reply after its first byte, then the status-word bytes.
  size_t replyLen = strnlen(reply.data, sizeof reply.data - 5);
  char* cipher = reply.data + 2;
  snprintf(reply.data + replyLen, 5, "%04X", static_cast<unsigned int>(sw) & 0xFFFF);
  SecretBuf<MSP_APDU_TEXT + 16> dec;
  size_t decLen = 0;
  unsigned char head[2] = {0, 0};
  size_t plainBytes = 0;
  size_t dataLen = 0;
  bool consistent = LinkDes(cipher, szKey, false, dec.data, sizeof dec.data, &decLen) && decLen >= 4 &&
                    CGenUtil::HexToAsc(head, dec.data, 4) == 2;
  if (consistent) {
    plainBytes = decLen / 2;
    size_t l = (static_cast<size_t>(head[0]) << 8) | head[1];
    // The payload (data and, for an ordinary command, the status word) must
    // lie inside the decrypted bytes.
    consistent = l + 2 <= plainBytes && (raw || l >= 2);
    dataLen = raw ? l : l - 2;
  }
  if (!consistent) {
    char masked[MSP_APDU_TEXT + 24];
    MSP_TRACE("*********MSP::XSendAPDU Decrypt error*********");
    MSP_TRACE("iRet=%x,szBuf = %s,ulBufLen=%x", static_cast<unsigned int>(ret),
              MaskReplyForTrace(szCommand, dec.data, masked, sizeof masked), static_cast<unsigned int>(decLen));
    szReply[0] = '\0';
    return -1;
  }

  memcpy(szReply, dec.data + 4, 2 * dataLen);
  szReply[2 * dataLen] = '\0';
  char masked[MSP_APDU_TEXT + 8];
  if (raw) {
    *pulSW = 0x9000;
    MSP_TRACE("szReply = %s,return value len=0x%08x,ulSW = 0x%04x,MSP::XSendAPDU]",
              MaskReplyForTrace(szCommand, szReply, masked, sizeof masked), static_cast<unsigned int>(dataLen),
              static_cast<unsigned int>(*pulSW));
  } else {
    unsigned char swb[2];
    CGenUtil::HexToAsc(swb, dec.data + 4 + 2 * dataLen, 4);
    *pulSW = (swb[0] << 8) | swb[1];
    MSP_TRACE("%s:%d: szReply=%s,ulSW = 0x%04x", __FILE_NAME__, __LINE__,
              MaskReplyForTrace(szCommand, szReply, masked, sizeof masked), static_cast<unsigned int>(*pulSW));
  }
  return static_cast<int>(dataLen);
}

int MSP::CreateSessionKey(HTOKEN hToken) {
  if (!IsOpenHandle(hToken)) return static_cast<int>(MSP_ERR_PARAM);
  SecretBuf<MSP_APDU_TEXT + 8> reply;
  SecretBuf<64> key;
  SecretBuf<2 * 128 + 8> cipher;
  SecretBuf<2 * 128 + 32> cmd;
  int sw = 0;
  auto finish = [&](int state) {
    hToken->bSessionKey = state;
    return state;
  };
  auto send = [&](const char* apdu) {
    char text[MSP_APDU_TEXT + 8];
    CopyText(text, sizeof text, apdu);
    reply.data[0] = '\0';
    sw = 0;
    return XSendAPDU(hToken, text, reply.data, &sw);
  };

  // 1: does the token have the link, and is it switched on?
  send("80F2030001");
  if (sw == 0x9000) {
    if (reply.data[0] == '\0' || reply.data[1] != '1') return finish(ES_SUPPORT_NOT_SET);
  } else if (sw == 0x6D00) {
    return finish(ES_NOT_SUPPORT);
  }

  // 2-3: a key stored by an earlier open may still be in force.
  send("80F4020000");
  if (sw == 0x6D00) return finish(ES_NOT_SUPPORT);
  if (sw == 0x9000 && ReadFileMapping(hToken->szDeviceStr, nullptr, nullptr, FILEMAPPING_SESSIONKEY)) {
    hToken->bSessionKey = ES_SUPPORT_AND_SET;
    send("00840000");
    if (sw == 0x6E00) return finish(ES_SUPPORT_AND_SET);
    hToken->bSessionKey = ES_NOT_SUPPORT;
  }

  // 4-5: the token's link public key, generated on first use.
  send("80F4000087");
  if (sw == 0x6A82) {
    send("80F6000000");
    if (sw != 0x9000) return finish(ES_SUPPORT_NOT_SET);
    send("80F4000087");
    if (sw != 0x9000) return finish(ES_SUPPORT_NOT_SET);
  } else if (sw != 0x9000) {
    return finish(ES_SUPPORT_NOT_SET);
  }

  // 6-7: a fresh key, sent under the token's RSA key.
  unsigned long keyLen = 16;
  if (!GenRandom(reinterpret_cast<unsigned char*>(key.data), &keyLen)) return finish(ES_SUPPORT_NOT_SET);
  unsigned long cipherLen = 0;
  if (!RSAPublicEncrypted(reinterpret_cast<unsigned char*>(reply.data), 1024,
                          reinterpret_cast<unsigned char*>(key.data), keyLen,
                          reinterpret_cast<unsigned char*>(cipher.data), &cipherLen))
    return finish(ES_SUPPORT_NOT_SET);

  // 8: install it and share it through the record file.
  snprintf(cmd.data, sizeof cmd.data, "80F40100%02X%s", static_cast<unsigned int>(cipherLen), cipher.data);
  send(cmd.data);
  if (sw != 0x9000) return finish(ES_SUPPORT_NOT_SET);
  // Without a record the key cannot be used by the exchange: stay plain.
  if (!WriteFileMapping(hToken->szDeviceStr, reinterpret_cast<unsigned char*>(key.data), 32, FILEMAPPING_SESSIONKEY))
    return finish(ES_SUPPORT_NOT_SET);
  return finish(ES_SUPPORT_AND_SET);
}
