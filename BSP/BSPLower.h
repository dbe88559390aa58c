// What the base layer uses from the layers below: the message service, the
// command layer and the file service. Their own headers are used when
// present; until then the interfaces are declared here.
#pragma once

#include <stdint.h>

#include "tolva_export.h"

#include "ASP.h"  // HTOKEN, ULONG, _FILE_INFO and the command functions

#if __has_include("MSPProvider.h")
#include "MSPProvider.h"
#else
TOLVA_API int MSP_EnumDevices(char* pszDeviceStrs);
TOLVA_API HTOKEN MSP_OpenDevice(char* pszDeviceStr);
TOLVA_API void MSP_CloseDevice(HTOKEN hToken);
TOLVA_API int MSP_CreateSessionKey(HTOKEN hToken);
TOLVA_API int MSP_WriteFileMapping(HTOKEN hToken, int tag, char* pszData, unsigned int ulDateLen);
TOLVA_API int MSP_ReadFileMapping(HTOKEN hToken, int tag, char* pszData, unsigned int* pulDateLen);
TOLVA_API int MSP_ClearFileMapping(HTOKEN hToken, int tag, char* pszDevStr);
#endif

#if __has_include("FSPProvider.h")
#include "FSPProvider.h"
#else
TOLVA_API unsigned int FSP_ReadBinary(void* hDevice, unsigned short wFileID, unsigned short wFileOffset,
                                      unsigned char* pbData, unsigned int* pulDataLen);
TOLVA_API unsigned int FSP_WriteBinary(void* hDevice, unsigned short wFileID, unsigned short wFileOffset,
                                       unsigned char* pbData, unsigned int* pulDataLen);
#endif
