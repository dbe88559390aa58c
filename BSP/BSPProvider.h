// Base service layer: devices, the per-token transaction, containers and PINs.
// Everything above (SKF, PKCS#11, the manager) reaches the token through here.
#pragma once

#include <stdint.h>

#include "tolva_export.h"

// Result codes of the base layer. A token refusal is passed up as its status word.
#define BSP_OK                  0x00000000u
#define BSP_ERR_OPEN            0x80000000u  // the message service could not open the token
#define BSP_ERR_NO_ROOM         0x80000006u  // six containers already / no free private-key file
#define BSP_ERR_EXISTS          0x80000008u  // a container of that name exists
#define BSP_ERR_NOT_FOUND       0x80000009u  // no container of that name
#define BSP_ERR_NO_FILE_ID      0x8000000Bu  // no free public file identifier
#define BSP_ERR_PARAM           0x8000000Eu  // null or out-of-range argument
#define BSP_ERR_FAIL            0x8000000Fu  // malformed record / file could not be read or written
#define BSP_ERR_TRANSACTION     0x80000010u  // the transaction could not be begun
#define BSP_ERR_SECURITY        0x80006982u  // the token refused a write (6982)

// Device handle: created by BSP_OpenDevice, freed by BSP_CloseDevice.
typedef struct tagDEVICE {
    void* hToken;                    // HTOKEN of the message service
    char szDevicePath[260];          // device string without the transport suffix
    char szKeySerialNumber[64];
    char szCFCASerialNumber[64];
    char szChipSerialNumber[64];
    char szFriendName[64];
    char szVenderLabel[64];
    uint32_t ulCOSVersion;
    uint32_t ulCOSBranchVersion;
    uint32_t ulCOSType;
    uint32_t ulDeviceType;
    unsigned long ulEnTransStatus;   // ES_NOT_SUPPORT / ES_SUPPORT_NOT_SET / ES_SUPPORT_AND_SET
} tagDEVICE, *HDEVICE;

typedef struct tagDEVICE_INFOMATION {
    char szKeySerialNumber[64];
    char szCFCASerialNumber[64];
    char szChipSerialNumber[64];
    char szFriendName[64];
    char szVenderLabel[64];
    uint32_t ulCOSVersion;
    uint32_t ulCOSBranchVersion;
    uint32_t ulCOSType;
    uint32_t ulDeviceType;
} tagDEVICE_INFOMATION;

// Container handle: created by BSP_CreateContainer / BSP_FindContainer,
// freed by BSP_FreeContainer. Key lengths are in bits, 15 marks an SM2 pair.
typedef struct tagCONTAINER {
    HDEVICE hDevice;
    char szContainerName[65];
    uint8_t bSignPublicKeyFileID;
    uint8_t bSignPrivateKeyFileID;
    uint8_t bSignCertificateFileID;
    uint16_t wSignKeyLen;
    uint8_t bExchangePublicKeyFileID;
    uint8_t bExchangePrivateKeyFileID;
    uint8_t bExchangeCertificateFileID;
    uint16_t wExchangeKeyLen;
} tagCONTAINER, *HCONTAINER;

// On-token layout of the container file 0002.
#define BSP_CONTAINER_FILE_ID     0x0002
#define BSP_NEXT_FILE_ID_FILE     0x0004
#define BSP_CONTAINER_RECORD_LEN  76
#define BSP_MAX_CONTAINERS        6
#define BSP_CONTAINER_NAME_LEN    64

#define BSP_APP_DF_ID             0xADF1

// Key that reloads a PIN; installed on the token at initialisation.
#define BSP_RELOAD_KEY            "YD_Cxuujw_Syvn__"

// Transaction handle: the attached lock record (see BSP_BeginTransaction).
typedef void* HTRANSACTION;

// Defined with the command layer (ten bytes of file-space information).
struct _FILE_INFO;

// ---- devices (filter, enumeration, open, information) ----
TOLVA_API void BSP_SetDeviceFilter(const char* szFilter);
TOLVA_API uint32_t BSP_EnumDevices(char* szDeviceList, uint32_t* pulCount);
TOLVA_API uint32_t BSP_EnumDevices_NoFilter(char* szDeviceList, uint32_t* pulCount);
TOLVA_API uint32_t BSP_OpenDevice(const char* szDeviceStr, HDEVICE* phDevice);
TOLVA_API void BSP_CloseDevice(HDEVICE hDevice);
TOLVA_API uint32_t BSP_GetDeviceInfo(HDEVICE hDevice, tagDEVICE_INFOMATION* pDevInfo);

bool FilterDevice(const char* szDeviceStr);
uint32_t GetDeviceInfo(HDEVICE hDevice);
// hToken is the message service's HTOKEN. 0x9000 on success.
uint32_t GetFileInfo(void* hToken, unsigned char bFileFlag, struct _FILE_INFO* pFileInfo);

// ---- per-token transaction, shared by every process using the token ----
// Waits until the token is free (a dead holder is noticed), at most
// ulWaitTime ms (0xFFFFFFFF: without limit). Nested begins by the holding
// thread pass. Null on failure or when the wait time ran out.
TOLVA_API HTRANSACTION BSP_BeginTransaction(HDEVICE hDevice, uint32_t ulWaitTime);
TOLVA_API uint32_t BSP_EndTransaction(HTRANSACTION hTrans);

// ---- PINs (bPinID: 0 user, 1 SO; bSecureMsg: 0 plain, 1 secure) ----
TOLVA_API uint32_t BSP_VerifyPIN(HDEVICE hDevice, unsigned char bSecureMsg, unsigned char bPinID,
                                 const unsigned char* pbPin, uint32_t ulPinLen);
TOLVA_API uint32_t BSP_ChangePIN(HDEVICE hDevice, unsigned char bSecureMsg, unsigned char bPinID,
                                 const unsigned char* pbOldPin, uint32_t ulOldLen,
                                 const unsigned char* pbNewPin, uint32_t ulNewLen);
TOLVA_API uint32_t BSP_ReloadPIN(HDEVICE hDevice, unsigned char bSecureMsg, unsigned char bPinID,
                                 const unsigned char* pbNewPin, uint32_t ulNewLen);

// ---- per-token record files (tag 0 session key, 1 PIN) ----
TOLVA_API uint32_t BSP_WriteFileMapping(HDEVICE hDevice, int tag, char* pszData, uint32_t ulDataLen);
TOLVA_API uint32_t BSP_ReadFileMapping(HDEVICE hDevice, int tag, char* pszData, uint32_t* pulDataLen);
TOLVA_API uint32_t BSP_ClearFileMapping(HDEVICE hDevice, int tag, char* pszDevStr);

// ---- containers ----
// Inside the caller's transaction. *pulCount: in the array size (>= 6), out the containers found.
uint32_t ReadAndParseContainerFile(HDEVICE hDevice, tagCONTAINER* pContainers, uint32_t* pulCount);
// Whole records the container file holds, at most ulMax: formatting makes
// it 15 records long, applications made by BSP_CreateApplication 8.
// As GetCurrentFileID; *pbReused (may be null) tells that the identifier
// is a freed one below the counter, which then must not be moved.
uint32_t NextPublicFileID(HDEVICE hDevice, unsigned char* pbFileID, bool* pbReused);
uint32_t ContainerFileRecords(HDEVICE hDevice, uint32_t ulMax, uint32_t* pulRecords);
uint32_t UpdateContainerFile(tagCONTAINER* pContainers, uint32_t ulCount);
// One container record: name in bytes 0..63, key files and key-length
// codes in bytes 64..73. The pack leaves the name to the caller.
void PackContainerKeys(const tagCONTAINER& c, unsigned char* rec);
void UnpackContainerRecord(const unsigned char* rec, tagCONTAINER* c);

TOLVA_API uint32_t BSP_CreateContainer(HDEVICE hDevice, const char* szName, HCONTAINER* phContainer);
TOLVA_API uint32_t BSP_DeleteContainer(HCONTAINER hContainer);
TOLVA_API uint32_t BSP_EnumContainers(HDEVICE hDevice, char* szNameList, uint32_t* pulCount);
TOLVA_API uint32_t BSP_FindContainer(HDEVICE hDevice, const char* szName, HCONTAINER* phContainer);
TOLVA_API uint32_t BSP_GetContainerName(HCONTAINER hContainer, char* szName, unsigned char bSize);
TOLVA_API uint32_t BSP_FreeContainer(HCONTAINER hContainer);
TOLVA_API uint32_t BSP_GetContainerType(HCONTAINER hContainer, unsigned char* pbType);

bool bIsEmptyContainer(HCONTAINER hContainer);

// File identifiers, inside the caller's transaction.
uint32_t GetCurrentFileID(HDEVICE hDevice, unsigned char* pbFileID);
uint32_t SetCurrentFileID(HDEVICE hDevice, unsigned char bFileID);
uint32_t GetCurrentPriFileId(HDEVICE hDevice, unsigned char bAbletoImport, unsigned char bFIDFlag,
                             unsigned char* pbFileID);
uint32_t GetCurrentPriFileIdEx(HDEVICE hDevice, unsigned char bAbletoImport, unsigned char* pbFileID);

// Key-length code of a container record <-> key length in bits (15 = SM2).
uint8_t KeyLenToCode(uint16_t wKeyLen);
uint16_t CodeToKeyLen(uint8_t bCode);

#ifdef __cplusplus
// Ends the transaction when leaving scope (every path).
class CBSPTransaction {
public:
    explicit CBSPTransaction(HDEVICE hDevice, uint32_t ulWaitTime = 300000)
        : m_dev(hDevice), m_wait(ulWaitTime), m_h(BSP_BeginTransaction(hDevice, ulWaitTime)) {}
    ~CBSPTransaction() { Release(); }
    CBSPTransaction(const CBSPTransaction&) = delete;
    CBSPTransaction& operator=(const CBSPTransaction&) = delete;
    bool ok() const { return m_h != nullptr; }
    // Lets the token go for a while (another process polls it meanwhile);
    // Retake() takes it back, false when it could not be taken.
    void Release() {
        if (m_h) BSP_EndTransaction(m_h);
        m_h = nullptr;
    }
    bool Retake() {
        if (!m_h) m_h = BSP_BeginTransaction(m_dev, m_wait);
        return m_h != nullptr;
    }
private:
    HDEVICE m_dev;
    uint32_t m_wait;
    HTRANSACTION m_h;
};
#endif
