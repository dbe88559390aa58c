// Presents virtual tokens to the unchanged transports as USB devices in an
// umockdev testbed: a usb_device with the token vendor id and, below its
// interface, a hiddev node (HID token) or a SCSI generic node (bulk-only
// token). The ioctls on those nodes are answered here by framing the APDUs
// for the token's VirtualCard.
//
// The process must run under umockdev's preload (umockdev-wrapper). ioctls
// are served on umockdev's worker thread, so code on any thread of this
// process, and children started under the testbed, can use the tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VirtualCard.h"

namespace vt {

enum class Link { Hid, Bot };

struct TokenConfig {
    std::string name = "token";
    Link link = Link::Bot;
    CardOptions card;                 // used when no card object is handed in
    uint16_t vendorId = 0;            // 0: the token vendor id
    bool vendorUpperCase = false;     // idVendor as "5EB1" instead of "5eb1"
    bool hiddevInUsbSubsystem = false;  // old kernels: hiddev in subsystem "usb"
    bool withNode = true;             // false: a USB device without a node
};

struct TraceEntry {
    int token;
    std::string command;   // upper-case hex
    std::string response;  // upper-case hex, status word included
};

// What the transport did at the frame level, for transport tests.
struct LinkStats {
    unsigned writes = 0;           // SG_IO writes / HID output reports
    unsigned reads = 0;            // SG_IO reads / HID report reads
    unsigned lastReadLen = 0;      // dxfer_len of the last SG_IO read
    Bytes lastWriteFrame;          // last frame as written (SG_IO data or the 263 usages)
    Bytes outputReport;            // HID: current 263 output usage values
};

// Edits a response frame (header included) before the transport reads it.
using FrameFilter = std::function<void(Bytes& frame)>;

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // False (with Error()) when not running under umockdev.
    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }

    // Adds and plugs a token; returns its id (>= 0) or -1. Without a card
    // object one is made with CreateVirtualCard(config.card).
    int AddToken(const TokenConfig& config, std::unique_ptr<VirtualCard> card = nullptr);
    int AddBot(const std::string& name, std::unique_ptr<VirtualCard> card = nullptr);
    int AddHid(const std::string& name, std::unique_ptr<VirtualCard> card = nullptr);
    // A SCSI generic node under a non-USB (ATA) host: no USB ancestor.
    bool AddNonUsbScsiNode();

    // Unplug: the node disappears (remove uevents), the card is power-cycled,
    // exchanges in progress and later ioctls on the old node fail. Plug: the
    // token comes back under a new node name (add uevents).
    bool Unplug(int id);
    bool Plug(int id);
    bool IsPlugged(int id) const;

    // "/dev/sgN" or "/dev/usb/hiddevN" of the current plug; the device string
    // as the transport lists it (without the type suffix); the usb_device's
    // sysfs path.
    std::string NodePath(int id) const;
    std::string DeviceString(int id) const;
    // The same with the transport type suffix, as MSP_EnumDevices lists it
    // ("01" bulk-only, "02" HID).
    std::string MspDeviceString(int id) const;
    std::string UsbSysPath(int id) const;
    std::string Name(int id) const;
    int FindByName(const std::string& name) const;
    std::vector<int> Tokens() const;

    VirtualCard* Card(int id) const;
    void Press(int id);
    void Cancel(int id);
    void SetKeyPolicy(int id, KeyPolicy policy, int delayMs = 0);

    // APDU trace of all tokens (or one token) in order, unmasked.
    std::vector<TraceEntry> Trace(int id = -1) const;
    void ClearTrace();
    // Also append every exchange to a file (secrets masked); "" stops.
    bool SetTraceFile(const std::string& path);

    LinkStats Stats(int id) const;
    void SetFrameFilter(int id, FrameFilter filter);
    // HID: preset the 263 output usage values (to see what a short frame keeps).
    void SetOutputReport(int id, const Bytes& values);

    struct Impl;

private:
    bool ok_ = false;
    std::string error_;
    std::unique_ptr<Impl> impl_;
};

// Uppercase hex of bytes, and back (invalid text gives an empty result).
std::string ToHex(const Bytes& b);
Bytes FromHex(const std::string& hex);

}  // namespace vt
