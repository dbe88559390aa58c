// Exported entry points of the message service; each forwards to `msp`.
#pragma once

#include "MSP.h"
#include "tolva_export.h"

// Writes at most MSP_ENUM_OUT_MAX bytes of NUL-separated device strings.
TOLVA_API int MSP_EnumDevices(char* pszDeviceStrs);
TOLVA_API HTOKEN MSP_OpenDevice(char* pszDeviceStr);
TOLVA_API void MSP_CloseDevice(HTOKEN hToken);
// Response data as hex text in szReply (2048 characters and a NUL), status
// word in *pulSW; returns the number of data bytes or a negative value.
TOLVA_API int MSP_XSendAPDU(HTOKEN hToken, char* szCommand, char* szReply, int* pulSW);
// Returns the new link state, a value of _ENTRANS_STATUS.
TOLVA_API int MSP_CreateSessionKey(HTOKEN hToken);
// The base layer's transaction begins (bHold 1) or ends (0) on the calling
// thread; see MSP::HoldSessionKey. Internal, not exported.
void MSP_HoldSessionKey(HTOKEN hToken, int bHold);
TOLVA_API int MSP_WriteFileMapping(HTOKEN hToken, int tag, char* pszData, unsigned int ulDateLen);
TOLVA_API int MSP_ReadFileMapping(HTOKEN hToken, int tag, char* pszData, unsigned int* pulDateLen);
// With a null handle the record is named by pszDevStr, a device string with
// its two-digit type suffix.
TOLVA_API int MSP_ClearFileMapping(HTOKEN hToken, int tag, char* pszDevStr);
