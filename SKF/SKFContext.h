// Contexts behind SKF handles, the SKF layer's process-wide state and the
// inner K* operations of devices, applications, files and containers.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "SKFLower.h"
#include "handle.h"

#define SKF_DECL TOLVA_API
#include "skfapi.h"

struct tagDevCtx {
    tagOBJECTHDR hdr;
    HDEVICE hDev;
    char szDevName[256];     // connect name less its transport suffix; names the record file
    uint32_t ulCOSVersion;
    HTRANSACTION hTrans;     // held by SKF_LockDev
    uint32_t ulLockDepth;    // SKF_LockDev calls not yet undone
};

struct tagAppCtx {
    tagOBJECTHDR hdr;
    tagDevCtx* hDevCtx;      // counted reference
    char szAppID[256];       // application identifier as upper-case hex text
    tagAPPLICATION* hApp;
};

struct tagContCtx {
    tagOBJECTHDR hdr;
    tagAppCtx* hAppCtx;      // counted reference
    BSP_HCONTAINER hCon;
    char szName[65];
};

// Key and hash contexts: the fields every user needs; the cipher and hash
// engines keep their own state behind the object pointers.
struct tagKeyCtx {
    tagOBJECTHDR hdr;
    tagDevCtx* hDevCtx;      // counted reference
    uint32_t ulAlgID;
    void* pKeyObj;
    unsigned char bKey[32];
    uint32_t ulKeyLen;
};

struct tagHashCtx {
    tagOBJECTHDR hdr;
    tagDevCtx* hDevCtx;      // counted reference
    uint32_t ulAlgID;
    uint32_t ulState;        // 0 initialised, 1 data added, 2 finished
    void* hHash;
};

void Destory_Dev_Handle(tagOBJECTHDR* pObj);
void Destory_App_Handle(tagOBJECTHDR* pObj);
void Destory_Con_Handle(tagOBJECTHDR* pObj);
void Destory_Key_Handle(tagOBJECTHDR* pObj);
void Destory_Hash_Handle(tagOBJECTHDR* pObj);

// Takes / drops a counted reference of a parent context.
template <class T>
inline T* skf_retain(T* parent) {
    if (parent) retain_object(&g_HandleTable, &parent->hdr);
    return parent;
}
template <class T>
inline void skf_release(T*& parent) {
    if (parent) release_object(&g_HandleTable, &parent->hdr);
    parent = nullptr;
}

// ---- process-wide state ----
extern std::atomic<int> g_bSystemOpenUserTool;
extern std::atomic<int> g_bIsCachePIN;
extern std::atomic<int> g_bGenEccKeyPair;
extern char g_DeviceStrList[8][260];
extern char g_DeviceStrListInner[8][260];
extern int g_nDevicenum;
extern std::atomic<bool> g_bCancelDevWait;

#define SKF_PRODUCT_FILTER "Marvole Quorvanta CSP V5.0 For TOLVA;TOLVA;"

// ---- helpers ----
ULONG CF_GetRet(uint64_t ulCode);
char* CF_FilterOutBlank(char* szText);
// Size of a list of count NUL-terminated names in buf (cap bytes), with the
// closing NUL; at most cap.
size_t CF_NameListSize(const char* buf, size_t cap, uint32_t count);
// Starts the command on a helper thread; joined at unload.
void noblock_system(const char* szCommand);
bool CheckManagerIsRuning();
// Starts the manager program when it does not run (at load and before PIN entry).
void StartManagerIfNeeded();

// ---- devices ----
TOLVA_API ULONG KDev_Enum(char* szList, ULONG* pulSize);
TOLVA_API ULONG KDev_Open(const char* szName, tagDevCtx* pDevCtx);
TOLVA_API ULONG KDev_Close(tagDevCtx* pDevCtx);
TOLVA_API ULONG KDev_GetState(const char* szName, ULONG* pulState);
TOLVA_API ULONG KDev_SetLabel(tagDevCtx* pDevCtx, const char* szLabel);
TOLVA_API ULONG KDev_GetLabel(tagDevCtx* pDevCtx, char* szLabel);
TOLVA_API ULONG KDev_GetInfo(tagDevCtx* pDevCtx, DEVINFO* pInfo);
TOLVA_API ULONG KDev_Lock(tagDevCtx* pDevCtx, ULONG ulTimeOut);
TOLVA_API ULONG KDev_Unlock(tagDevCtx* pDevCtx);
TOLVA_API ULONG KDev_Transmit(tagDevCtx* pDevCtx, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                              ULONG* pulDataLen);
TOLVA_API ULONG KDev_CreateFileMap(tagDevCtx* pDevCtx, const char* szAppName, const char* szAdminPin,
                                   ULONG ulAdminPinRetryCount, const char* szUserPin, ULONG ulUserPinRetryCount,
                                   ULONG ulCreateFileRights);

// ---- applications and files ----
TOLVA_API ULONG KApp_Create(tagDevCtx* pDevCtx, const char* szName, const char* szAdminPin, ULONG ulAdminRetry,
                            const char* szUserPin, ULONG ulUserRetry, ULONG ulRights, tagAppCtx* pAppCtx);
TOLVA_API ULONG KApp_Enum(tagDevCtx* pDevCtx, char* szList, ULONG* pulSize);
TOLVA_API ULONG KApp_Delete(tagDevCtx* pDevCtx, const char* szName);
TOLVA_API ULONG KApp_Open(tagDevCtx* pDevCtx, const char* szName, tagAppCtx* pAppCtx);
TOLVA_API ULONG KApp_Close(tagAppCtx* pAppCtx);
TOLVA_API ULONG KFile_Create(tagAppCtx* pAppCtx, const char* szName, ULONG ulSize, ULONG ulReadRights,
                             ULONG ulWriteRights);
TOLVA_API ULONG KFile_Delete(tagAppCtx* pAppCtx, const char* szName);
TOLVA_API ULONG KFile_Enum(tagAppCtx* pAppCtx, char* szList, ULONG* pulSize);
TOLVA_API ULONG KFile_GetFileInfo(tagAppCtx* pAppCtx, const char* szName, FILEATTRIBUTE* pAttr);
TOLVA_API ULONG KFile_Read(tagAppCtx* pAppCtx, const char* szName, ULONG ulOffset, ULONG ulSize, BYTE* pbOut,
                           ULONG* pulOutLen);
TOLVA_API ULONG KFile_Write(tagAppCtx* pAppCtx, const char* szName, ULONG ulOffset, BYTE* pbData, ULONG ulSize);

// ---- containers and certificates ----
TOLVA_API ULONG KContainer_Create(tagAppCtx* pAppCtx, const char* szName, tagContCtx* pContCtx);
TOLVA_API ULONG KContainer_Open(tagAppCtx* pAppCtx, const char* szName, tagContCtx* pContCtx);
TOLVA_API ULONG KContainer_Close(tagContCtx* pContCtx);
TOLVA_API ULONG KContainer_Delete(tagAppCtx* pAppCtx, const char* szName);
TOLVA_API ULONG KContainer_Enum(tagAppCtx* pAppCtx, char* szList, ULONG* pulSize);
TOLVA_API ULONG KContainer_GetType(tagContCtx* pContCtx, ULONG* pulType);
TOLVA_API ULONG KContainer_ImportCert(tagContCtx* pContCtx, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
TOLVA_API ULONG KContainer_ExportCert(tagContCtx* pContCtx, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
TOLVA_API ULONG KDeleteContainer(tagContCtx* pContCtx);

// ---- PINs and access control ----
// The last PIN verified in this process (valid while g_bIsCachePIN is set).
extern char g_szPin[260];
// Type of the cached PIN (USER_TYPE or ADMIN_TYPE): only a user PIN is ever
// presented again as the user PIN.
extern std::atomic<int> g_nCachePinType;
TOLVA_API ULONG KAuth_VerifyPIN(tagAppCtx* pAppCtx, ULONG ulPINType, const char* szPIN, ULONG* pulRetryCount);
TOLVA_API ULONG KAuth_ChangePIN(tagAppCtx* pAppCtx, ULONG ulPINType, const char* szOldPin, const char* szNewPin,
                                ULONG* pulRetryCount);
TOLVA_API ULONG KAuth_GetPINInfo(tagAppCtx* pAppCtx, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                 ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
TOLVA_API ULONG KAuth_UnblockPIN(tagAppCtx* pAppCtx, const char* szAdminPIN, const char* szNewUserPIN,
                                 ULONG* pulRetryCount);
TOLVA_API ULONG KAuth_ClearSecureState(tagAppCtx* pAppCtx);
TOLVA_API ULONG KAuth_Dev(tagDevCtx* pDevCtx, const BYTE* pbAuthData, ULONG ulLen);

// Questions to the token's owner that PIN calls may need: a PIN, a new PIN,
// the remaining tries, or a press of the token's key. The manager bridge or
// the library's own dialogs answer them once installed; without a handler
// every question counts as declined.
enum SkfOwnerRequest {
    SKF_OWNER_VERIFY_PIN = 1,  // out szPin
    SKF_OWNER_CHANGE_PIN = 2,  // out szPin (old, only when bPinChanged) and szNewPin; from the
                               // manager also ulStatus (its result) and ulValue (tries left)
    SKF_OWNER_RETRY_TIP = 3,   // ulValue: tries left; a result other than answered or
                               // cancelled means nobody could be told
    SKF_OWNER_KEY_TIP = 4,     // ulValue: seconds the token waits; out ulStatus: its final status
    SKF_OWNER_SIGN_TIP = 5,    // the library's countdown while the token waits for its key on a
                               // private-key operation (hContainer, bKeyUsage; ulValue: seconds);
                               // out ulStatus (its last status), ulValue (seconds left), the result
                               // in pbOut/ulOutLen. Not answered: no window, the caller waits itself
};
// Handler results, as the bridge reports them.
#define SKF_OWNER_ANSWERED 0u
#define SKF_OWNER_CANCELLED 4u

struct SkfOwnerQuery {
    int nRequest;
    HDEVICE hDev;
    int bAdmin;         // 1 administrator PIN, 0 user PIN
    int bPinChanged;    // the initial PIN was changed already
    uint32_t ulValue;
    uint32_t ulStatus;
    char szPin[260];
    char szNewPin[260];
    int bLocalDialog;   // 1: the library's own dialog (PIN change), 0: the manager's
    void* hContainer;   // SKF_OWNER_SIGN_TIP: the base layer's container
    unsigned char bKeyUsage;
    unsigned char* pbOut;
    uint32_t ulOutLen;  // in: room at pbOut; out: result length
};
typedef uint32_t (*PFN_SKF_OWNER_PROMPT)(SkfOwnerQuery* pQuery);
// Null (the default) removes the handler.
TOLVA_API void SetOwnerPromptHandler(PFN_SKF_OWNER_PROMPT pfn);
// Asks the installed handler; without one the question counts as declined.
uint32_t AskOwnerPrompt(SkfOwnerQuery* pQuery);
