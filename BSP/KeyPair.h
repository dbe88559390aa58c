// Key pairs, key import and export, certificates and the RSA public-key
// operation of a container's key sets.
#pragma once

#include <stdint.h>

#include "BSPLower.h"  // before BSPProvider.h: the link-state names
#include "BSPProvider.h"
#include "tolva_export.h"

// Key usage: which set of a container.
#define BSP_KEY_EXCHANGE 1
#define BSP_KEY_SIGN     2
// Key-length marker of an SM2 key pair.
#define BSP_KEYLEN_SM2   15

#define BSP_ERR_BUFFER_TOO_SMALL 0x8000000Cu
#define BSP_ERR_NO_DEC_KEY       0x80006A82u  // the exchange private key needed for an import is missing
// Largest certificate: the export reads the whole file into 4096 bytes.
#define BSP_CERT_AREA            4096

// keyLen: 512, 768, 1024, 2048 or 15 (SM2).
TOLVA_API uint32_t BSP_GenerateKeyPair(HCONTAINER hContainer, uint32_t ulKeyLen, unsigned char bKeyUsage);
TOLVA_API uint32_t BSP_DeleteKeySet(HCONTAINER hContainer, unsigned char bKeyUsage);
// bPriorPub: 0 public key, 1 private key.
TOLVA_API uint32_t BSP_ImportKey(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char bPriorPub,
                                 const unsigned char* pbKey, uint32_t ulKeyDataLen, uint32_t ulKeyLen);
// Null output: the size is reported.
TOLVA_API uint32_t BSP_ExportKey(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char bPriorPub,
                                 unsigned char* pbKey, uint32_t* pulKeyLen);
TOLVA_API uint32_t BSP_ImportCert(HCONTAINER hContainer, unsigned char bKeyUsage, const unsigned char* pbCert,
                                  uint32_t ulCertLen);
TOLVA_API uint32_t BSP_ExportCert(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbCert,
                                  uint32_t* pulCertLen);
// Bits; an SM2 set reports 256, an empty set 0.
TOLVA_API uint32_t BSP_GetKeyLen(HCONTAINER hContainer, unsigned char bKeyUsage, uint32_t* pulKeyLen);
TOLVA_API uint32_t BSP_GetPriKeyAttribute(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbAttr);
// Raw RSA with the set's public key: 64, 96, 128 or 256 bytes.
TOLVA_API uint32_t BSP_RSAPubKeyOperate(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbInData,
                                        uint32_t ulInDataLen, unsigned char* pbOutData, uint32_t* pulOutDataLen);
TOLVA_API uint32_t BSP_ImportSessionKey(HCONTAINER hContainer, uint32_t ulAlgID, const unsigned char* pbWrappedKey,
                                        uint32_t ulWrappedKeyLen, void* hKey);
// pszKeyPairData: hex text of ulKeyPairDataLen bytes (a multiple of 8).
TOLVA_API uint32_t BSP_ImportRSAKeyPair(HCONTAINER hContainer, uint32_t ulSymAlgID, const unsigned char* pbWrappedKey,
                                        uint32_t ulWrappedKeyLen, const char* pszKeyPairData,
                                        uint32_t ulKeyPairDataLen);
// A 192-byte envelope.
TOLVA_API uint32_t BSP_ImportECCKeyPair(HCONTAINER hContainer, const unsigned char* pbEnvelope, uint32_t ulLen);

// ---- helpers of the key code, inside the caller's transaction ----
struct BSPContainerTable {
    tagCONTAINER items[BSP_MAX_CONTAINERS];
    uint32_t count;
    int index;  // the container of the handle
};
// Reads the table and finds the handle's container: 0, 0x8000000F or 0x80000009.
uint32_t BSPLoadContainer(HCONTAINER hContainer, BSPContainerTable* pTable);
// Footing of a key or certificate operation: the device transaction held
// and the container table read, with the handle's own record.
class CContainerSession {
public:
    explicit CContainerSession(HCONTAINER hContainer)
        : m_tx(hContainer->hDevice),
          m_rc(m_tx.ok() ? BSPLoadContainer(hContainer, &table) : BSP_ERR_TRANSACTION) {}
    // 0, 0x80000010 (no transaction) or the table's read result.
    uint32_t Result() const { return m_rc; }
    tagCONTAINER* Entry() { return &table.items[table.index]; }

    BSPContainerTable table;

private:
    CBSPTransaction m_tx;
    uint32_t m_rc;
};
// Writes records 1 .. index + 1; 0 or 0x8000000F.
uint32_t BSPStoreContainer(BSPContainerTable* pTable);
// Reuses the old file (erased) when it exists, else allocates a new identifier.
uint32_t BSPChooseFile(HDEVICE hDevice, uint8_t bOldID, uint8_t* pbNewID);
// Private-key file of a set: pre-created files from COS 0x40 on, else
// chosen as above and created with ulSize bytes.
uint32_t BSPChoosePrivateFile(HDEVICE hDevice, uint8_t bOldID, unsigned char bImport, unsigned char bFIDFlag,
                              uint32_t ulSize, uint8_t* pbNewID);
