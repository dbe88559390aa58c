// Library side of the pipes to the manager program: PIN requests, key-press
// prompts, retry tips and token initialisation. Each call is one whole
// exchange (request block, then reply block where there is one).
//
// Results: 0 success (see each function), 1 the request pipe could not be
// created, 2 a pipe could not be opened (or no manager answered in time),
// 3 the request could not be written, 4 the owner cancelled (PIN requests).
#ifndef TOLVA_SKF_BRIDGE_COMMFUNC_H
#define TOLVA_SKF_BRIDGE_COMMFUNC_H

#include "tolva_export.h"

#include <cstdint>

// Reply block sizes the callers provide.
#define FIFO_PIN_REPLY_LEN 128
#define FIFO_SIGN_REPLY_LEN 2048
#define FIFO_INIT_REPLY_LEN 128

TOLVA_API uint32_t PINOperateByFIFO(int nType, char* pOut, int bAdmin);
TOLVA_API uint32_t SignTipParamPaByFIFO(char* szContainerName);
TOLVA_API uint32_t VerifyPINTipByFIFO(unsigned int nWaitTime, unsigned char bPINID, unsigned char bSecureMsg);
TOLVA_API uint32_t SignTipByFIFO(unsigned char bKeyUsage, unsigned int nWaitTime, char* pOut);
TOLVA_API uint32_t InitializeDeviceByFIFO(char* pOut);
TOLVA_API uint32_t RetryTipByFIFO(int nCode);

#endif
