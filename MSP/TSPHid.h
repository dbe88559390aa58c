// HID transport: the token as a USB HID device behind the kernel's hiddev
// interface; each frame travels as one 263-byte report, one usage per byte.
#pragma once

#include "TSPBase.h"

typedef struct _HIDDRIVER {
    int hHandle;
    unsigned short wFeatureLen;
    int nHidType;
} HIDDRIVER, *PHIDDRIVER;

// 3-byte frame header and a short APDU of 5 + 255 bytes.
#define HID_REPORT_LEN 263
#define HID_MAX_APDU (HID_REPORT_LEN - TSP_FRAME_HEADER)

class CTSPHid : public CTSPBase {
public:
    CTSPHid();
    ~CTSPHid() override;

    bool Init() override;
    void DeInit() override;
    int EnumDevices(char* pszDevicePaths) override;
    void* OpenDevice(char* pszDevicePath) override;
    void CloseDevice(void* hDriver) override;
    int SendData(void* hDriver, unsigned char* pData, unsigned long DataLen,
                 unsigned char* pReturnData) override;

    bool SendCmd_Hid(int hHandle, int nHidType, int bFlag, unsigned char* p_data,
                     unsigned long* retdata_len, unsigned short usFeatureLen);
};
