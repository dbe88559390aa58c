// Token initialisation and formatting, and the small token-state helpers
// around PIN handling (initial-PIN flag, user-PIN lock and retry state).
#pragma once

#include <stdint.h>

#include <atomic>

#include "BSPLower.h"  // before BSPProvider.h: the link-state names
#include "BSPProvider.h"
#include "tolva_export.h"

// The label that formatting writes into the token-information record.
#define TOKEN_INFO_LABEL "Quorvanta Key 1.2"

// Press-key prompt shown when a current token wants its key pressed before
// it erases its application (type 4). The handler waits for the press,
// formats again and returns the retried formatting's result (1: formatted).
typedef uint32_t (*PFN_FORMAT_PROMPT)(int nType, HDEVICE hDevice, unsigned int ulWaitTime, void* pParent);
// Initialisation requested from the manager program; true on success.
typedef bool (*PFN_FORMAT_REQUEST)(HDEVICE hDevice, const char* szPin, int nPinLen, unsigned int ulCOSVersion);

// Install the bridge's handlers (null: none; formatting that needs one then fails).
TOLVA_API void SetFormatPromptHandler(PFN_FORMAT_PROMPT pfn);
TOLVA_API void SetFormatRequestHandler(PFN_FORMAT_REQUEST pfn);
TOLVA_API PFN_FORMAT_PROMPT GetFormatPromptHandler();

// Formats the token and gives the user PIN the value szNewPin (COS below 0x40).
TOLVA_API_CXX bool FormatDevice(HDEVICE hDevice, char* szNewPin, int nPinLen, unsigned int ulCOSVersion,
                                void* pParent);
// Why the calling thread's last formatting failed: 0 after success, the
// token's status (0x6985 refused, 0x9302 the key wait ran out, ...) or
// 0x80000001 when no token answer explains it.
uint32_t FormatDeviceLastStatus();
// Asks the manager to initialise the token.
TOLVA_API_CXX bool FormatDevice(HDEVICE hDevice, char* szNewPin, int nPinLen, unsigned int ulCOSVersion);

// The user PIN a token holds right after the library formatted it: below
// COS 0x40 the six-digit PIN that formatting sets, from COS 0x40 on the
// factory PIN the cleared application returns to.
const char* InitialUserPin(unsigned int ulCOSVersion);

// Full rebuild of the token's file system (COS below 0x40).
TOLVA_API bool Init3F00(HDEVICE hDevice, const char* szEAKey, const char* szReloadKey, const char* szNewPin,
                        int nPinLen, const char* szLabel);
// Clears and rebuilds the application (COS 0x40 and above): 1 on success,
// 0 on failure, or the erase command's status word.
TOLVA_API uint32_t Init3F00ForCOS40(HDEVICE hDevice);
// Formats again every 250 ms while the token waits for its key (no window
// shown); the last status, 1 for a formatted token, 0 when the wait ran out.
uint32_t WaitForKeyThenFormat(HDEVICE hDevice, unsigned int ulWaitSeconds);

TOLVA_API bool ReadInitPinFlg(HDEVICE hDevice, unsigned int ulCOSVersion);
TOLVA_API bool ReadInitPinFlgForCOS40(HDEVICE hDevice);
TOLVA_API bool WriteInitPinFlg(HDEVICE hDevice);
TOLVA_API bool IsChangedInitPin(HDEVICE hDevice);
TOLVA_API bool CheckUserPinLocked(HDEVICE hDevice, unsigned int ulCOSVersion);
// Remaining user-PIN tries, or -1 when they cannot be read.
TOLVA_API int CheckUserPinLeft(HDEVICE hDevice, unsigned int ulCOSVersion);
TOLVA_API int DeletePreviousCert(HDEVICE hDevice, unsigned char* pbData, unsigned long ulValue1,
                                 unsigned long ulValue2);
TOLVA_API bool DeleteAllContainer(HDEVICE hDevice, int nFlag);

extern std::atomic<bool> g_IsNewSet;
extern std::atomic<bool> g_IsVerifyedPIN;
TOLVA_API void CancelPinStatus();
TOLVA_API void SetNewSetFlg();
TOLVA_API void RemoveNewSetFlg();
