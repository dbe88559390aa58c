// The transport interface: finds the token's device nodes and moves one
// command frame and one response frame. CTSPBot (SCSI generic) and CTSPHid
// (hiddev) implement it; XSendAPDU converts between APDU text and binary.
#pragma once

// Frames: 'C', big-endian length, APDU bytes.
#define TSP_FRAME_TAG 0x43
#define TSP_FRAME_HEADER 3
#define TSP_FRAME_BUFFER 1024
// The message service hands EnumDevices a scratch list of this size;
// device strings (type suffix included) stay within 260 characters.
#define TSP_ENUM_BUFFER 33147
#define TSP_DEVICE_STR_MAX 260

class CTSPBase {
public:
    CTSPBase();
    virtual ~CTSPBase();

    virtual bool Init() = 0;
    virtual void DeInit() = 0;
    virtual int EnumDevices(char* pszDevicePaths) = 0;
    virtual void* OpenDevice(char* pszDevicePath) = 0;
    virtual void CloseDevice(void* hDriver) = 0;
    virtual int SendData(void* hDriver, unsigned char* pData, unsigned long DataLen,
                         unsigned char* pReturnData) = 0;

    // APDU as hex text in; response data as upper-case hex text out (status
    // word cut off and returned in *pulSW). Returns the number of data bytes,
    // -2 for a malformed command text, or the transport's negative result.
    int XSendAPDU(void* hDriver, char* szCommand, char* szReply, int* pulSW);

    unsigned int ADeviceType;
};
