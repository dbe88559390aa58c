// Owner questions of the PIN calls answered through the manager bridge.
#pragma once

#include "SKFContext.h"

// The handler SetOwnerPromptHandler takes; questions marked bLocalDialog go
// to the local handler below (cancelled when there is none).
uint32_t BridgeOwnerPrompt(SkfOwnerQuery* q);
// The library's own dialogs register here (PIN change and its key-press tip).
void SetLocalDialogPromptHandler(PFN_SKF_OWNER_PROMPT pfn);
// The four-argument FormatDevice: the manager initialises its selected
// token; true when it answers success.
bool BridgeFormatRequest(HDEVICE hDevice, const char* szPin, int nPinLen, unsigned int ulCOSVersion);
