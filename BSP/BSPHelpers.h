// Small helpers shared by the application, key, data-file and token
// initialisation code of the base layer: hex text, status-word mapping and
// raw command exchange through the file service.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "BSPLower.h"
#include "BSPProvider.h"

#if !__has_include("FSPProvider.h")
// The file service as the base layer uses it (its own header replaces this).
TOLVA_API int FSP_XSendAPDU(void* hDevice, char* szCommand, char* szReply, unsigned int* pulSW);
TOLVA_API unsigned int FSP_SelectApp(void* hDevice, unsigned short wAppID, unsigned char* pbResp,
                                     unsigned int* pulRespLen);
TOLVA_API unsigned int FSP_ReadBinary(void* hDevice, unsigned short wFileID, unsigned short wFileOffset,
                                      unsigned char* pbData, unsigned int* pulDataLen);
TOLVA_API unsigned int FSP_WriteBinary(void* hDevice, unsigned short wFileID, unsigned short wFileOffset,
                                       unsigned char* pbData, unsigned int* pulDataLen);
TOLVA_API unsigned int FSP_GetDefaultPin(void* hDevice, unsigned char bPinID, unsigned char* pbPin,
                                         unsigned int* pulPinLen);
TOLVA_API unsigned int FSP_GetPinInfo(void* hDevice, unsigned char bPinID, unsigned char* pPinInfo,
                                      unsigned int* pulPinInfoLen);
#endif

#define BSP_SW_OK 0x9000u

namespace bspb {

// 0x9000 -> 0, anything else unchanged.
inline uint32_t MapSW(uint32_t sw) { return sw == BSP_SW_OK ? 0u : sw; }

std::string ToHex(const unsigned char* pb, size_t n);
inline std::string ToHex(const char* sz) {
    return ToHex(reinterpret_cast<const unsigned char*>(sz), strlen(sz));
}
// Hex text to bytes; false on a non-hex character or an odd length.
bool FromHex(const std::string& hex, std::string* out);

// Sends one command text through the file service. Returns the status word,
// or 0x8000000F when the exchange failed; the reply text goes to *reply.
uint32_t SendRaw(HDEVICE hDevice, const std::string& cmd, std::string* reply = nullptr);

// Selects a DF (or the MF) by identifier. Its answer comes as 61xx and is
// fetched; 0x9000 when the DF is current.
uint32_t SelectDF(HDEVICE hDevice, uint16_t wDFID);

// External authentication with the issuer key of the MF (what creating a DF
// under the MF needs). 0x9000 or the failing status word.
uint32_t AuthenticateMF(HDEVICE hDevice);

// Overwrites a secret before its storage goes away.
void Wipe(void* p, size_t n);
void Wipe(std::string& s);

// Fills a _FILE_ATTR for an elementary or DF file.
FILE_ATTR MakeAttr(FILE_CLASS cls, uint32_t size, uint8_t readRight, uint8_t writeRight,
                   uint8_t shortId, uint8_t secAttr, uint8_t initState, uint8_t usePurview);

// Whole-file helpers inside the caller's transaction (FSP wrappers with
// 16-bit sizes checked).
uint32_t ReadFileBytes(HDEVICE hDevice, uint16_t fid, uint16_t offset, unsigned char* out, uint32_t len);
uint32_t WriteFileBytes(HDEVICE hDevice, uint16_t fid, uint16_t offset, const unsigned char* data,
                        uint32_t len);

}  // namespace bspb
