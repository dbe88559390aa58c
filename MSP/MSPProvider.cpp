/*
 * Thin C entry points that forward to the process-wide msp object. The record-file calls use the
 * open token's device string as the record name. A null handle makes close and hold do nothing and
 * makes write and read return 0.
 */
#include "MSPProvider.h"

#include <cstring>

int MSP_EnumDevices(char* pszDeviceStrs) { return msp.EnumDevices(pszDeviceStrs); }

HTOKEN MSP_OpenDevice(char* pszDeviceStr) { return msp.OpenDevice(pszDeviceStr); }

void MSP_CloseDevice(HTOKEN hToken) {
  if (hToken) msp.CloseDevice(hToken);
}

int MSP_XSendAPDU(HTOKEN hToken, char* szCommand, char* szReply, int* pulSW) {
  return msp.XSendAPDU(hToken, szCommand, szReply, pulSW);
}

int MSP_CreateSessionKey(HTOKEN hToken) { return msp.CreateSessionKey(hToken); }

void MSP_HoldSessionKey(HTOKEN hToken, int bHold) {
  if (hToken) msp.HoldSessionKey(hToken, bHold != 0);
}

int MSP_WriteFileMapping(HTOKEN hToken, int tag, char* pszData, unsigned int ulDateLen) {
  if (!hToken) return 0;
  return WriteFileMapping(hToken->szDeviceStr, reinterpret_cast<unsigned char*>(pszData), ulDateLen, tag);
}

int MSP_ReadFileMapping(HTOKEN hToken, int tag, char* pszData, unsigned int* pulDateLen) {
  if (!hToken) return 0;
  return ReadFileMapping(hToken->szDeviceStr, pszData, pulDateLen, tag);
}

int MSP_ClearFileMapping(HTOKEN hToken, int tag, char* pszDevStr) {
  if (hToken) return ClearFileMapping(hToken->szDeviceStr, tag);
  if (!pszDevStr) return 0;
  // With no handle, the name is the text without its last two characters, the type suffix: a
  // 12-character string gives a 10-character name. Strings under 3 characters, or too long to end
  // in a NUL within the name buffer, return 0.
  size_t len = strnlen(pszDevStr, MSP_DEVSTR_LEN + 2);
  if (len < 3 || len - 2 >= MSP_DEVSTR_LEN) return 0;
  char name[MSP_DEVSTR_LEN] = {0};
  memcpy(name, pszDevStr, len - 2);
  return ClearFileMapping(name, tag);
}
