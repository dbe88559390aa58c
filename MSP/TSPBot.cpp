/*
 * Carries APDUs over SCSI generic. EnumDevices lists the scsi_generic nodes whose USB parent has
 * the build's vendor ID, and OpenDevice wraps the node's descriptor in a heap BOTDRIVER that
 * CloseDevice closes and frees. SendData packs the APDU with tsp::PackFrame, then calls
 * SendCmd_BotU twice: flag 0 writes the frame, flag 1 reads back a response frame of at most 512
 * bytes. The result goes to tsp::UnpackReply, which checks its length against that read size and
 * copies the data out.
 */
#include "TSPBot.h"

#include <cstdio>
#include <cstring>
#include <libudev.h>
#include <new>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "TSPDevice.h"
#include "Util.h"
#include "tolva_build.h"

CTSPBot::CTSPBot() { ADeviceType = 1; }

CTSPBot::~CTSPBot() = default;

bool CTSPBot::Init() { return true; }

void CTSPBot::DeInit() {}

int CTSPBot::EnumDevices(char* pszDevicePaths) {
    if (!pszDevicePaths) {
        CUtil::DebugPrint(2, "[CTSPBot::EnumDevice err : pszDevicePaths is NULL");
        return 0;
    }
    return EnumDeviceByVID(pszDevicePaths);
}

int CTSPBot::EnumDeviceByVID(char* pszDevicePaths) {
    if (!pszDevicePaths) {
        CUtil::DebugPrint(2, "[CTSPBot::EnumDeviceByVID err : pszDevicePaths is NULL");
        return 0;
    }
    char szVid[16];
    // %4x writes lower-case hex, which is then compared with the idVendor text by strcmp.
    snprintf(szVid, sizeof szVid, "%4x", static_cast<unsigned int>(TOLVA_VENDOR_ID));

    int count = 0;
    char* out = pszDevicePaths;
    tsp::ScanResult r = tsp::ForEachDevice("scsi_generic", [&](struct udev_device* dev) {
        const char* node = udev_device_get_devnode(dev);
        struct udev_device* usb = tsp::UsbParent(dev);
        const char* vid = usb ? udev_device_get_sysattr_value(usb, "idVendor") : nullptr;
        // No prefix is given, so each entry reads "#<node>". A node that AppendDevice refuses is
        // left out and not counted.
        if (node && vid && strcmp(vid, szVid) == 0 && tsp::AppendDevice(pszDevicePaths, &out, nullptr, 0, node))
            ++count;
    });
    // A failed udev_enumerate_new returns the count 0 without a trace.
    if (r == tsp::ScanResult::NoUdev) CUtil::DebugPrint(2, "[TBotUTSP::EnumDeviceByVID err");
    return count;
}

void* CTSPBot::OpenDevice(char* pszDevicePath) {
    CUtil::DebugPrint(2, "[CTSPBot::OpenDevice");
    int fd = tsp::OpenListedNode(pszDevicePath, "CreateFile ==INVALID_HANDLE_VALUE");
    if (fd < 0) return nullptr;
    PBOTDRIVER drv = new (std::nothrow) BOTDRIVER;
    if (!drv) {
        close(fd);
        return nullptr;
    }
    drv->hHandle = fd;
    CUtil::DebugPrint(2, "CTSPBot::OpenDevice]");
    return drv;
}

void CTSPBot::CloseDevice(void* hDriver) {
    CUtil::DebugPrint(2, "[TBotUTSP::CloseDevice");
    PBOTDRIVER drv = static_cast<PBOTDRIVER>(hDriver);
    if (drv) {
        if (drv->hHandle > 0) close(drv->hHandle);
        delete drv;
    }
    CUtil::DebugPrint(2, "TBotUTSP::CloseDevice]");
}

int CTSPBot::SendData(void* hDriver, unsigned char* pData, unsigned long DataLen,
                      unsigned char* pReturnData) {
    PBOTDRIVER drv = static_cast<PBOTDRIVER>(hDriver);
    if (!drv || !pData || !pReturnData) return -1;
    // At most 1021 bytes, so the 3-byte header and the APDU fit the 1024-byte frame.
    if (DataLen > TSP_FRAME_BUFFER - TSP_FRAME_HEADER) {
        CUtil::DebugPrint(2, "[TBotUTSP::SendData err : APDU of %lu bytes does not fit a frame", DataLen);
        return -1;
    }
    unsigned char frame[TSP_FRAME_BUFFER] = {0};
    unsigned long len = tsp::PackFrame(frame, pData, DataLen);
    // len carries the frame length in, and the write sets it back to 0.
    bool ok = SendCmd_BotU(drv->hHandle, 0, frame, &len);
    memset(frame, 0, sizeof frame);
    if (!ok) {
        CUtil::DebugPrint(2, "SendCmd_BotU(WRITEBUF_FLG)=false");
        return -1;
    }
    unsigned char reply[TSP_FRAME_BUFFER] = {0};
    len = 0;
    // The read fills reply with up to 512 bytes and sets len from the frame's own length field.
    if (!SendCmd_BotU(drv->hHandle, 1, reply, &len)) {
        CUtil::DebugPrint(2, "SendCmd_BotU(READBUF_FLG)=false");
        return -1;
    }
    // The length field must lie within the 512 bytes asked for and cover at
    // least the status word.
    return tsp::UnpackReply(reply, sizeof reply, len, BOT_READ_LEN, pReturnData, "TBotUTSP");
}

bool CTSPBot::SendCmd_BotU(int hHandle, int bFlag, unsigned char* p_data, unsigned long* retdata_len) {
    if (hHandle == 0 || hHandle < 0 || !p_data || !retdata_len) {
        CUtil::DebugPrint(2, "[TBotUTSP::SendCmd_BotU err 1");
        return false;
    }
    unsigned char cdb[16] = {0};
    cdb[0] = 0xFA;
    // Flag 0 writes a frame of *retdata_len bytes; any other flag reads BOT_READ_LEN bytes.
    cdb[1] = bFlag == 0 ? 0x3A : 0x08;
    sg_io_hdr_t io;
    memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.dxferp = p_data;
    io.timeout = BOT_TIMEOUT_MS;
    if (bFlag == 0) {
        io.dxfer_direction = SG_DXFER_TO_DEV;
        io.dxfer_len = static_cast<unsigned int>(*retdata_len);
    } else {
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.dxfer_len = BOT_READ_LEN;
    }
    if (ioctl(hHandle, SG_IO, &io) < 0) {
        CUtil::DebugPrint(2, "[TBotUTSP::SendCmd_BotU err2");
        return false;
    }
    if (bFlag == 0) {
        *retdata_len = 0;
        return true;
    }
    *retdata_len = static_cast<unsigned long>((p_data[1] << 8) | p_data[2]) + TSP_FRAME_HEADER;
    // A length field beyond the bytes actually transferred is refused.
    long received = static_cast<long>(io.dxfer_len) - (io.resid > 0 ? io.resid : 0);
    // len is the big-endian field in bytes 1 and 2 plus the header. A field of 0x0004 gives 7,
    // which is refused if only 5 bytes arrived (512 asked, a residual of 507).
    if (static_cast<long>(*retdata_len) > received) {
        CUtil::DebugPrint(2, "[TBotUTSP::SendCmd_BotU err3 : length 0x%lx beyond 0x%lx received",
                          *retdata_len, received);
        return false;
    }
    return true;
}
