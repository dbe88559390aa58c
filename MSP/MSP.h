// The message service: lists and opens tokens over the two transports,
// exchanges APDUs as hex text and runs the encrypted link.
#pragma once

#include <mutex>
#include <shared_mutex>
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

  CTSPBot* m_pTSPBot;
  CTSPHid* m_pTSPHid;
  CTSPBase* m_pTSPSet[MSP_TSP_SLOTS];

 private:
  int XSendEncrypted(HTOKEN hToken, const char* szKey, char* szCommand, char* szReply, int* pulSW,
                     bool markedSecret);
  bool IsOpenHandle(HTOKEN hToken);

  // Open/close/enumerate may come from any thread; the transport table is
  // read under a shared lock and replaced only at load and unload.
  std::shared_mutex m_tableLock;
  std::mutex m_handleLock;
  std::unordered_set<HTOKEN> m_handles;
};

// The process-wide message service.
extern MSP msp;
