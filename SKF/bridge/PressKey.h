// PIN checks and key-press signing for the PKCS#11 side, the retry-counter
// probe, the PIN-quality predicates and the DER form of an SM2 signature.
// The owner is asked through the manager program (bridge/CommFunc.h).
//
// Results of VerifyCachePin, GetPinAndCheckStatus and the press-key waits on
// the PKCS#11 side: 0, or PRESSKEY_GENERAL_FAILURE, PRESSKEY_CANCELLED
// (cancelled or refused), PRESSKEY_TIMEOUT (nobody pressed the key).
#pragma once

#include <atomic>
#include <cstdint>

#include "tolva_export.h"

// The base layer's device and container records (BSPProvider.h).
struct tagDEVICE;
struct tagCONTAINER;

#define PRESSKEY_GENERAL_FAILURE 0x80000000u
#define PRESSKEY_CANCELLED 0x80006985u
#define PRESSKEY_TIMEOUT 0x80009302u

// Key usage of the current press-key signing (1 exchange, 2 signature).
extern std::atomic<unsigned char> g_bKeyUsage;
// Last press-key or PIN outcome as a PKCS#11-side status (0: none).
extern std::atomic<unsigned long> g_VerifyPinResult;

#pragma pack(push, 1)
// The PIN the PKCS#11 side remembers for VerifyCachePin (cleared by its
// initialise and logout); at most 20 bytes and a terminating zero.
struct tagLogStatus {
    int32_t nPinLen;
    char szPin[21];
};
#pragma pack(pop)
extern tagLogStatus g_LogStatus;
// Wipes g_LogStatus.
void ClearLogStatus();

// Remaining tries of the user PIN, or -1.
int CheckUserPinNUMLEST(void* hDevice);
// 0 while the token holds a verified PIN or the remembered PIN verifies
// again as the user PIN; else PRESSKEY_GENERAL_FAILURE.
unsigned long VerifyCachePin(void* hDevice);
// 0 when a PIN is in force or the owner typed one (through the manager) that
// verifies as the user PIN; PRESSKEY_CANCELLED or PRESSKEY_GENERAL_FAILURE.
unsigned long GetPinAndCheckStatus(void* hDevice);

// 1 when any character is outside 0-9, A-Z, a-z.
TOLVA_API int IsIlleagleStr(char* s);
TOLVA_API int IsIlleagalStr1(char* s);
// 1 for one repeated character, optionally followed by steps of +1 or -1.
TOLVA_API int IsSameOrSepuence(char* s);
// 1 for "simple" strings: short, at most two runs, a monotone run, or
// doubled characters stepping by one.
TOLVA_API int IsSimpleStr1(char* s);

// DER SEQUENCE of two INTEGERs from 32-byte r and s; returns its length.
int GenASN1DATA_SM2(unsigned char* r, int rLen, unsigned char* s, int sLen, char* pOut);

// One press-key signing on the PKCS#11 side.
class CPressKey {
public:
    CPressKey();
    // The container (its device and name are used), key usage and the data
    // (at most 1024 bytes). 0, 0x80006901 (manager unreachable) or
    // 0xFFFFFF01 (no transaction).
    unsigned long InitPressKey(tagCONTAINER* hContainer, unsigned char bKeyUsage, unsigned char* pData,
                               unsigned int nLen);
    // bDirect set: sign now (a 6Cxx answer, the token waiting, gives 0);
    // otherwise the manager shows the prompt and collects the signature.
    unsigned long WaitForClickPressKey();
    // Polls the token every 300 ms: 1 with a result, 0 when the wait ended.
    int THD_WaitUserClick();
    // The result (SM2 as DER); returns its length.
    unsigned int GetResult(unsigned char* pOut);

    void SetDirect(int bDirect) { m_bDirect = bDirect; }
    void SetECC(int bECC) { m_bECC = bECC; }
    unsigned int LastStatus() const { return m_lastStatus; }
    int DeviceType() const { return m_deviceType; }

private:
    tagDEVICE* m_hDevice;
    tagCONTAINER* m_hContainer;
    unsigned char m_resultBuf[1024];
    unsigned int m_resultLen;
    int m_deviceType;
    unsigned char m_dataBuf[1024];
    unsigned int m_dataLen;
    unsigned int m_lastStatus;
    int m_bDirect;
    int m_bECC;
};

// Set by worker threads when they finish waiting.
class WinController {
public:
    WinController() : stop_flag(0) {}
    void SetStopFlag(int f) { stop_flag.store(f); }
    int getStopFlag() const { return stop_flag.load(); }

private:
    std::atomic<int> stop_flag;
};
