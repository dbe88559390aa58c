/*
 * Holds the pieces both transports share. ForEachDevice runs a udev scan that visits every device
 * of a subsystem, and its callers' visitors use UsbParent and AppendDevice to build the
 * NUL-separated device list. OpenListedNode opens the node named after an entry's '#'. Each
 * SendData wraps its exchange between PackFrame, which builds the 'C'-length frame, and
 * UnpackReply, which checks the response length and copies its data out.
 */
#include "TSPDevice.h"

#include <cstring>
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include "TSPBase.h"
#include "Util.h"

namespace tsp {

namespace {

// Releases the udev objects of one enumeration on every path.
struct UdevScan {
    struct udev* u = nullptr;
    struct udev_enumerate* e = nullptr;
    // Releases the enumeration before the udev context it came from; either may still be null
    // after an early return.
    ~UdevScan() {
        if (e) udev_enumerate_unref(e);
        if (u) udev_unref(u);
    }
};

}  // namespace

ScanResult ForEachDevice(const char* subsystem, const std::function<void(struct udev_device*)>& visit) {
    UdevScan scan;
    scan.u = udev_new();
    if (!scan.u) return ScanResult::NoUdev;
    scan.e = udev_enumerate_new(scan.u);
    if (!scan.e) return ScanResult::NoEnumerate;
    udev_enumerate_add_match_subsystem(scan.e, subsystem);
    udev_enumerate_scan_devices(scan.e);
    struct udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.e)) {
        struct udev_device* dev = udev_device_new_from_syspath(scan.u, udev_list_entry_get_name(entry));
        if (!dev) continue;
        visit(dev);
        udev_device_unref(dev);
    }
    return ScanResult::Ok;
}

struct udev_device* UsbParent(struct udev_device* dev) {
    return udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
}

bool AppendDevice(char* list, char** out, const char* prefix, size_t prefixLen, const char* node) {
    size_t n = strlen(node);
    // prefix '#' node, the two-digit type suffix and a NUL
    bool fits = prefixLen + n + 4 <= TSP_DEVICE_STR_MAX &&
                static_cast<size_t>(*out - list) + prefixLen + n + 2 <= TSP_ENUM_BUFFER;
    // With no prefix and node "/dev/sg2" (8 characters), the entry needs 12 of 260 characters and
    // *out advances by 10, past the NUL.
    if (!fits) return false;
    if (prefixLen) memcpy(*out, prefix, prefixLen);
    (*out)[prefixLen] = '#';
    memcpy(*out + prefixLen + 1, node, n + 1);
    *out += prefixLen + n + 2;
    return true;
}

int OpenListedNode(const char* pszDevicePath, const char* failTrace) {
    if (!pszDevicePath) return -1;
    const char* hash = strchr(pszDevicePath, '#');
    // A path without '#', or with nothing after it, opens nothing.
    if (!hash || hash[1] == '\0') return -1;
    int fd = open(hash + 1, O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (fd <= 0) {
        if (fd == 0) close(fd);
        CUtil::DebugPrint(2, "%s", failTrace);
        return -1;
    }
    return fd;
}

unsigned long PackFrame(unsigned char* frame, const unsigned char* pData, unsigned long DataLen) {
    frame[0] = TSP_FRAME_TAG;
    // DataLen 5 gives 'C', 0x00, 0x05 and a returned frame length of 8. Only the low 16 bits of
    // DataLen are stored in the header.
    frame[1] = static_cast<unsigned char>(DataLen >> 8);
    frame[2] = static_cast<unsigned char>(DataLen);
    memcpy(frame + TSP_FRAME_HEADER, pData, DataLen);
    return DataLen + TSP_FRAME_HEADER;
}

int UnpackReply(unsigned char* reply, size_t replySize, unsigned long len, unsigned long maxLen,
                unsigned char* out, const char* traceName) {
    // len counts the header, so at least 5 leaves room for the status word; len 7 copies 4 bytes
    // to out.
    if (len > maxLen || len < TSP_FRAME_HEADER + 2) {
        CUtil::DebugPrint(2, "[%s::SendData err : response length 0x%lx out of range", traceName, len);
        memset(reply, 0, replySize);
        return -1;
    }
    int m = static_cast<int>(len - TSP_FRAME_HEADER);
    memcpy(out, reply + TSP_FRAME_HEADER, static_cast<size_t>(m));
    memset(reply, 0, replySize);
    return m;
}

}  // namespace tsp
