// The message service: lists and opens tokens over the two transports,
// exchanges APDUs as hex text and runs the encrypted link.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "TSPBase.h"
#include "TSPMsgEnc.h"

class CTSPBot;
class CTSPHid;

// Results of the message service beside byte counts.
#define MSP_ERR_PARAM 0x8000000E
#define MSP_DEVSTR_LEN 260
#define MSP_TSP_SLOTS 20
// Scratch list a transport enumerates into.
#define MSP_ENUM_SCRATCH 33147
// Size of the callers' device-list buffer; EnumDevices never writes past it.
#define MSP_ENUM_OUT_MAX 2080
// APDU texts between the layers: 2048 characters and a NUL.
#define MSP_APDU_TEXT 2048

enum _ENTRANS_STATUS {
  ES_NOT_SUPPORT = 0,      // no encrypted link; plain exchanges
  ES_SUPPORT_NOT_SET = 1,  // link available, no session key in force
  ES_SUPPORT_AND_SET = 2,  // session key in force; every exchange encrypted
};

#define TOLVA_HTOKEN_DEFINED
typedef struct _TokenHandle {
  void* hDriver;
  CTSPBase* TSP;
  char szDeviceStr[MSP_DEVSTR_LEN];
  BOOL bSessionKey;
} TokenHandle, *HTOKEN;

class MSP {
 public:
  MSP();
  virtual ~MSP();
  MSP(const MSP&) = delete;
  MSP& operator=(const MSP&) = delete;

  void InitializeTSP();
  void FinallizeTSP();

  int EnumDevices(char* pszDeviceStrs);
  HTOKEN OpenDevice(char* pszDeviceStr);
  void CloseDevice(HTOKEN hToken);
  int XSendAPDU(HTOKEN hToken, char* szCommand, char* szReply, int* pulSW);
  int CreateSessionKey(HTOKEN hToken);
  // While the calling thread holds the token's transaction, no other process
  // can set up a new link key (that happens inside a transaction too), so
  // the key read from the record file at the first exchange serves the
  // following ones of this thread; a record written in this process drops
  // it. hold = false (the end of the transaction) wipes it.
  void HoldSessionKey(HTOKEN hToken, bool hold);

  CTSPBot* m_pTSPBot;
  CTSPHid* m_pTSPHid;
  CTSPBase* m_pTSPSet[MSP_TSP_SLOTS];

 private:
  int XSendEncrypted(HTOKEN hToken, const char* szKey, char* szCommand, char* szReply, int* pulSW,
                     bool markedSecret);
  bool IsOpenHandle(HTOKEN hToken);
  // The session key for an exchange of this thread on hToken: the held one,
  // else read from the record file (and held when a hold is on). False when
  // the record gives none.
  bool SessionKey(HTOKEN hToken, char* szKey, unsigned int* pulLen);

  struct HeldKey {
    pthread_t owner{};
    pid_t pid = 0;
    bool valid = false;
    unsigned long generation = 0;  // of the record files when read
    char key[65] = {0};
  };

  // Open/close/enumerate may come from any thread; the transport table is
  // read under a shared lock and replaced only at load and unload.
  std::shared_mutex m_tableLock;
  std::mutex m_handleLock;
  std::unordered_set<HTOKEN> m_handles;
  std::unordered_map<HTOKEN, HeldKey> m_held;  // under m_handleLock
};

// The process-wide message service.
extern MSP msp;
