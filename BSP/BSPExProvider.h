// Data objects of the PKCS#11 object store and the attribute files beside a
// container's key and certificate files, in the current application.
#pragma once

#include <stdint.h>

#include "BSPLower.h"  // before BSPProvider.h: the link-state names
#include "BSPProvider.h"
#include "tolva_export.h"

#define BSPEX_ERR_HANDLE     0x80006A86u  // null device or token, or a bad bIsAttr
#define BSPEX_ERR_NO_KEYFILE 0x80006A82u  // the file an attribute file belongs to is missing
#define BSPEX_ERR_NO_NUMBER  0x80000006u  // every data-object number is in use

#define BSPEX_BITMAP_FILE    0xBE00
#define BSPEX_BITMAP_SIZE    32
#define BSPEX_VALUE_BASE     0xBE00  // value file of object n: BE00 + n
#define BSPEX_ATTR_BASE      0xBF00  // attribute file of object n: BF00 + n
#define BSPEX_MAX_CONTAINERS 15

// Attribute file of a container file 00NN: EBNN.
#define BSPEX_ATTR_OF(fid) (static_cast<uint16_t>((fid) - 0x1500))

// which: 1 certificate, 2 public key, 3 private key; usage: 1 exchange, 2 signature.
TOLVA_API uint32_t BSPEx_FindDataFileID(HDEVICE hDevice, unsigned char* pbNumber);
TOLVA_API uint32_t BSPEx_WriteDataFile(HDEVICE hDevice, unsigned char bNumber, unsigned char bIsAttr,
                                       const unsigned char* pbData, unsigned long* pulLen);
TOLVA_API uint32_t BSPEx_ReadDataFile(HDEVICE hDevice, unsigned char bNumber, unsigned char bIsAttr,
                                      unsigned char* pbData, unsigned long* pulLen);
TOLVA_API uint32_t BSPEx_DeleteDataFile(HDEVICE hDevice, unsigned char bNumber);
TOLVA_API uint32_t BSPEx_EnumDataFiles(HDEVICE hDevice, unsigned char* pbNumbers, unsigned long* pulCount);
TOLVA_API uint32_t BSPEx_WriteAttributeFile(HCONTAINER hContainer, unsigned char bUsage, unsigned char bWhich,
                                            const unsigned char* pbData, unsigned long* pulLen);
TOLVA_API uint32_t BSPEx_ReadAttributeFile(HCONTAINER hContainer, unsigned char bUsage, unsigned char bWhich,
                                           unsigned char* pbData, unsigned long* pulLen);
TOLVA_API uint32_t BSPEx_DeleteFile(HCONTAINER hContainer, unsigned char bUsage, unsigned char bWhich);

// Inside the caller's transaction.
// Replaces the file with one of exactly the data's size.
uint32_t WriteFile(HDEVICE hDevice, uint16_t wFileID, const unsigned char* pbData, unsigned long* pulLen);
// Whole file; *pulLen is set to its size (0x8000000C when the buffer is
// smaller; a null buffer only asks for the size).
uint32_t ReadFile(HDEVICE hDevice, uint16_t wFileID, unsigned char* pbData, unsigned long* pulLen);
// hToken: the message service's HTOKEN. 0x9000 on success.
uint32_t ParseFileInfo(void* hToken, unsigned char bFileFlag, struct _FILE_INFO* pFileInfo);
// The container file as up to 15 records; *pulCount in: array size (>= 15).
uint32_t ParseContainerFile(HDEVICE hDevice, tagCONTAINER* pContainers, uint32_t* pulCount);
uint32_t UpdateContainerFileEx(tagCONTAINER* pContainers, uint32_t ulCount);
