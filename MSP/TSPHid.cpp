/*
 * Carries APDUs over hiddev. EnumDevices scans the usbmisc and usb subsystems for hiddev nodes
 * whose USB parent's idVendor equals the build's vendor ID, listing each as "<usb
 * syspath>#<node>". OpenDevice wraps the node's descriptor in a heap HIDDRIVER. SendData packs the
 * APDU into a frame and writes it byte by byte into the output report, which it then sends. It
 * reads the feature report back the same way and hands it to tsp::UnpackReply, bounded by
 * HID_REPORT_LEN.
 */
#include "TSPHid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libudev.h>
#include <linux/hiddev.h>
#include <new>
#include <sys/ioctl.h>
#include <unistd.h>

#include "TSPDevice.h"
#include "Util.h"
#include "tolva_build.h"

namespace {

// hiddev nodes sit in "usbmisc" on current kernels and in "usb" on old ones.
const char* const kHiddevSubsystems[] = {"usbmisc", "usb"};

bool IsHiddev(struct udev_device* dev) {
    const char* name = udev_device_get_sysname(dev);
    // Only nodes whose name starts with "hiddev" count, so other nodes of usbmisc and usb are
    // passed over.
    return name && strncmp(name, "hiddev", 6) == 0;
}

}  // namespace

CTSPHid::CTSPHid() { ADeviceType = 2; }

CTSPHid::~CTSPHid() = default;

bool CTSPHid::Init() { return true; }

void CTSPHid::DeInit() {}

int CTSPHid::EnumDevices(char* pszDevicePaths) {
    if (!pszDevicePaths) {
        CUtil::DebugPrint(2, "[THidTSP::EnumDevice err : pszDevicePaths is NULL");
        return 0;
    }
    int count = 0;
    char* out = pszDevicePaths;
    for (const char* subsystem : kHiddevSubsystems) {
        tsp::ScanResult r = tsp::ForEachDevice(subsystem, [&](struct udev_device* dev) {
            const char* node = udev_device_get_devnode(dev);
            struct udev_device* usb = node && IsHiddev(dev) ? tsp::UsbParent(dev) : nullptr;
            const char* vid = usb ? udev_device_get_sysattr_value(usb, "idVendor") : nullptr;
            const char* usbPath = usb ? udev_device_get_syspath(usb) : nullptr;
            if (!vid || !usbPath) return;
            char* end = nullptr;
            // idVendor is parsed as a hex number, so "0abc" and "ABC" both match a vendor ID of
            // 0xabc. Text with no hex digits is refused by the end != vid test.
            unsigned long value = strtoul(vid, &end, 16);
            if (end != vid && value == static_cast<unsigned long>(TOLVA_VENDOR_ID) &&
                tsp::AppendDevice(pszDevicePaths, &out, usbPath, strlen(usbPath), node))
                ++count;
        });
        if (r == tsp::ScanResult::NoUdev) CUtil::DebugPrint(2, "[TBotUTSP::EnumDevices err");
        // A failed scan stops the loop, so the second subsystem is not scanned and the entries
        // already written stay in the list.
        if (r != tsp::ScanResult::Ok) return count;
    }
    return count;
}

void* CTSPHid::OpenDevice(char* pszDevicePath) {
    CUtil::DebugPrint(2, "[THidTSP::OpenDevice");
    int fd = tsp::OpenListedNode(pszDevicePath, "CreateFile==false");
    if (fd < 0) return nullptr;
    PHIDDRIVER drv = new (std::nothrow) HIDDRIVER;
    if (!drv) {
        close(fd);
        return nullptr;
    }
    drv->hHandle = fd;
    drv->wFeatureLen = 0;
    drv->nHidType = 0;
    CUtil::DebugPrint(2, "THidTSP::OpenDevice]");
    return drv;
}

void CTSPHid::CloseDevice(void* hDriver) {
    CUtil::DebugPrint(2, "[THidTSP::CloseDevice");
    PHIDDRIVER drv = static_cast<PHIDDRIVER>(hDriver);
    if (drv) {
        if (drv->hHandle > 0) close(drv->hHandle);
        delete drv;
    }
    CUtil::DebugPrint(2, "THidTSP::CloseDevice]");
}

int CTSPHid::SendData(void* hDriver, unsigned char* pData, unsigned long DataLen,
                      unsigned char* pReturnData) {
    CUtil::DebugPrint(2, "[THidTSP::SendData");
    PHIDDRIVER drv = static_cast<PHIDDRIVER>(hDriver);
    if (!drv || !pData || !pReturnData) return -1;
    // HID_MAX_APDU bounds the APDU before PackFrame adds its 3-byte header.
    if (DataLen > HID_MAX_APDU) {
        CUtil::DebugPrint(2, "[THidTSP::SendData err : APDU of %lu bytes does not fit a report", DataLen);
        return -1;
    }
    unsigned char frame[TSP_FRAME_BUFFER] = {0};
    unsigned long len = tsp::PackFrame(frame, pData, DataLen);
    bool ok = SendCmd_Hid(drv->hHandle, drv->nHidType, 0, frame, &len, drv->wFeatureLen);
    memset(frame, 0, sizeof frame);
    if (!ok) {
        CUtil::DebugPrint(2, "SenCmd_Hid WRITEBUF_FLG ==false");
        return -1;
    }
    unsigned char reply[TSP_FRAME_BUFFER] = {0};
    // The read copies HID_REPORT_LEN bytes into reply and refuses any buffer size below that, so
    // len starts at the full 1024.
    len = sizeof reply;
    if (!SendCmd_Hid(drv->hHandle, drv->nHidType, 1, reply, &len, drv->wFeatureLen)) {
        CUtil::DebugPrint(2, "SenCmd_Hid READBUF_FLG ==false");
        return -1;
    }
    // The length field must stay within the report and cover the status word.
    int m = tsp::UnpackReply(reply, sizeof reply, len, HID_REPORT_LEN, pReturnData, "THidTSP");
    if (m >= 0) CUtil::DebugPrint(2, "THidTSP::SendData]");
    return m;
}

bool CTSPHid::SendCmd_Hid(int hHandle, int nHidType, int bFlag, unsigned char* p_data,
                          unsigned long* retdata_len, unsigned short usFeatureLen) {
    (void)nHidType;
    (void)usFeatureLen;
    if (hHandle <= 0 || !p_data || !retdata_len) return false;

    struct hiddev_usage_ref ref;
    if (bFlag == 0) {
        unsigned long frameLen = *retdata_len;
        // The write fills the output report one usage per byte. For each usage, the ioctls fetch
        // its code and current value, with their results unchecked, before the frame byte replaces
        // that value.
        for (unsigned int i = 0; i < HID_REPORT_LEN; ++i) {
            memset(&ref, 0, sizeof ref);
            ref.report_type = HID_REPORT_TYPE_OUTPUT;
            ref.report_id = 0;
            ref.field_index = 0;
            ref.usage_index = i;
            ioctl(hHandle, HIDIOCGUCODE, &ref);
            ioctl(hHandle, HIDIOCGUSAGE, &ref);
            // Beyond the frame the report keeps the values read back.
            if (i < frameLen) ref.value = p_data[i];
            if (ioctl(hHandle, HIDIOCSUSAGE, &ref) < 0) return false;
        }
        // The output report is sent with HIDIOCSREPORT only once every usage holds its value, and
        // that ioctl's result is the write's result.
        struct hiddev_report_info info;
        memset(&info, 0, sizeof info);
        info.report_type = HID_REPORT_TYPE_OUTPUT;
        info.report_id = 0;
        info.num_fields = 1;
        return ioctl(hHandle, HIDIOCSREPORT, &info) >= 0;
    }

    // HIDIOCINITREPORT has the driver refresh its report values before the feature report is read
    // usage by usage. Any failing read ends the call with false.
    if (ioctl(hHandle, HIDIOCINITREPORT, 0) < 0) return false;
    unsigned char report[HID_REPORT_LEN];
    for (unsigned int i = 0; i < HID_REPORT_LEN; ++i) {
        memset(&ref, 0, sizeof ref);
        ref.report_type = HID_REPORT_TYPE_FEATURE;
        ref.report_id = HID_REPORT_ID_FIRST;
        ref.field_index = 0;
        ref.usage_index = i;
        if (ioctl(hHandle, HIDIOCGUSAGE, &ref) != 0) return false;
        // Each usage gives one byte, the low byte of its value.
        report[i] = static_cast<unsigned char>(ref.value & 0xFF);
    }
    // A buffer smaller than the report gets false, with *retdata_len set to HID_REPORT_LEN, the
    // size it needs.
    if (*retdata_len <= HID_REPORT_LEN - 1) {
        *retdata_len = HID_REPORT_LEN;
        return false;
    }
    // The length field in bytes 1 and 2 plus the header gives the frame length. A field of 0x0010
    // gives 19, which SendData then checks against HID_REPORT_LEN.
    memcpy(p_data, report, HID_REPORT_LEN);
    *retdata_len = static_cast<unsigned long>((report[1] << 8) | report[2]) + TSP_FRAME_HEADER;
    return true;
}
