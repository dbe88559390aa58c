// Bulk-only transport: the token as a USB mass-storage device, each frame
// carried as the data phase of a vendor SCSI command through SG_IO.
#pragma once

#include "TSPBase.h"

typedef struct _BOTDRIVER {
    int hHandle;
} BOTDRIVER, *PBOTDRIVER;

// A read asks for this many bytes: one response frame.
#define BOT_READ_LEN 512
#define BOT_TIMEOUT_MS 60000

class CTSPBot : public CTSPBase {
public:
    CTSPBot();
    ~CTSPBot() override;

    bool Init() override;
    void DeInit() override;
    int EnumDevices(char* pszDevicePaths) override;
    void* OpenDevice(char* pszDevicePath) override;
    void CloseDevice(void* hDriver) override;
    int SendData(void* hDriver, unsigned char* pData, unsigned long DataLen,
                 unsigned char* pReturnData) override;

    int EnumDeviceByVID(char* pszDevicePaths);
    bool SendCmd_BotU(int hHandle, int bFlag, unsigned char* p_data, unsigned long* retdata_len);
};
