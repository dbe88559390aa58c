// Pieces the SCSI-generic and hiddev transports share: the udev scan, the
// device-list entries, opening a listed node and packing/unpacking frames.
// The per-transport rules (subsystem, vendor match) stay with the callers.
#pragma once

#include <cstddef>
#include <functional>

struct udev_device;

namespace tsp {

enum class ScanResult { Ok, NoUdev, NoEnumerate };

// Calls visit(dev) for each device of the subsystem; dev is released after
// the call.
ScanResult ForEachDevice(const char* subsystem, const std::function<void(struct udev_device*)>& visit);

// The device's USB ancestor (owned by dev), or nullptr.
struct udev_device* UsbParent(struct udev_device* dev);

// Appends "<prefix>#<node>\0" to the list at *out when the entry (with its
// two-digit type suffix) and the list stay within their limits.
bool AppendDevice(char* list, char** out, const char* prefix, size_t prefixLen, const char* node);

// Opens the node after the '#' of a listed device; -1 on failure, when
// failTrace goes to the trace.
int OpenListedNode(const char* pszDevicePath, const char* failTrace);

// Writes tag, big-endian length and the APDU; returns the frame length.
unsigned long PackFrame(unsigned char* frame, const unsigned char* pData, unsigned long DataLen);

// Copies the data of a response frame of length len (header included) to
// out; refuses lengths beyond maxLen or without a status word. Clears reply.
int UnpackReply(unsigned char* reply, size_t replySize, unsigned long len, unsigned long maxLen,
                unsigned char* out, const char* traceName);

}  // namespace tsp
