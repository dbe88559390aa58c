/*
 * Serves virtual tokens as umockdev devices. Each plug writes a sysfs description of a USB device,
 * optionally with an hiddev or SCSI generic node below it, attaches an ioctl handler to that node
 * and emits add uevents. The handlers run on umockdev's worker thread: a write ioctl stores the
 * framed command in the Token, and the next read ioctl hands it to the card through Impl::Exchange
 * and returns the response frame. Impl's mutex guards tokens, traces and the trace file, but is
 * released around Transmit so a card waiting for a key press blocks neither Press nor Unplug. A
 * generation number per plug makes the handlers of an earlier plug fail with ENODEV.
 */
#include "Testbed.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <linux/hiddev.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Util.h"
#include "tolva_build.h"

namespace vt {

namespace {

// One HID report has 263 usage values; after the tag and the two length bytes, 260 remain for the
// APDU or the response.
constexpr unsigned kReportLen = 263;
// A bulk-only write larger than this is stored in the stats but not marked as a pending command.
constexpr unsigned kBotFrameMax = 1024;
// First byte of every response frame built here; incoming frames are not checked for it.
constexpr uint8_t kFrameTag = 0x43;

// Process-wide sequence: node names stay unique across the testbeds of one
// process, and the pid keeps them apart from other processes on the machine
// (record files in /tmp are named after the node).
std::atomic<unsigned> g_sequence{0};

// The library keeps per-token state on the machine: the record file
// "/tmp/<node>" and the transaction lock (key file below plus a System V
// segment). Node numbers are pid * 10000 + sequence, so what a finished test
// process left behind is recognisable. Testbeds live until their process
// ends, so each new testbed removes what dead ones left: otherwise every run
// adds segments until the machine's limit (kernel.shmmni) is reached.
constexpr char kLockKeyPrefix[] = "ASP_82404A3EFDB45A61AE30BA098AE07D_";

// The testbed process that created the node, or 0 for a real device node.
pid_t NodeOwner(const char* node) {
    // Example: "sg123450007" gives digits "123450007", number 123450007, owner pid 12345. "sg0" is
    // below 10000 and gives 0. Non-digit or empty suffixes give 0, and at most 18 digits are
    // accepted, which always fit in unsigned long long.
    const char* digits = nullptr;
    if (strncmp(node, "sg", 2) == 0) digits = node + 2;
    else if (strncmp(node, "hiddev", 6) == 0) digits = node + 6;
    if (!digits || !*digits || strlen(digits) > 18 || strspn(digits, "0123456789") != strlen(digits)) return 0;
    unsigned long long num = strtoull(digits, nullptr, 10);
    return num >= 10000 ? static_cast<pid_t>(num / 10000) : 0;
}

// kill with signal 0 only probes: ESRCH means no such process, while EPERM means a live process of
// another user, which counts as alive. pid 0 (real device) is never dead.
bool Dead(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// Each entry is either a key file (prefix plus node name) or a record file named after the node.
// Only regular files owned by the effective user are touched, and lstat keeps symlinks from being
// followed.
void RemoveLeftoversOfDeadTestbeds() {
    DIR* dir = opendir("/tmp");
    if (!dir) return;
    const size_t prefixLen = strlen(kLockKeyPrefix);
    while (struct dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        bool keyFile = strncmp(name, kLockKeyPrefix, prefixLen) == 0;
        const char* node = keyFile ? name + prefixLen : name;
        if (!Dead(NodeOwner(node))) continue;
        std::string path = std::string("/tmp/") + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (keyFile) {
            // The segment's key comes from ftok on the key file, so the key is taken before the
            // file is unlinked; the segment is removed only when no process is attached to it.
            key_t key = ftok(path.c_str(), 0);
            int id = key == -1 ? -1 : shmget(key, 0, 0);
            struct shmid_ds ds;
            if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) shmctl(id, IPC_RMID, nullptr);
        }
        unlink(path.c_str());
    }
    closedir(dir);
}

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 511 characters is cut off by vsnprintf; all formats here produce short sysfs
// paths and attributes.
std::string Fmt(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Holds references to resolved ioctl data until the call is completed.
struct DataRefs {
    std::vector<UMockdevIoctlData*> refs;
    // Resolve stores failed (null) results too, so the destructor skips nulls.
    ~DataRefs() {
        for (auto* d : refs)
            if (d) g_object_unref(d);
    }
    // A null parent yields null without calling umockdev, so a failed header resolution makes each
    // dependent resolution fail as well. An error from umockdev is dropped; the caller only sees
    // the null.
    UMockdevIoctlData* Resolve(UMockdevIoctlData* parent, size_t offset, size_t len) {
        if (!parent) return nullptr;
        GError* err = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(parent, offset, len, &err);
        if (err) g_error_free(err);
        refs.push_back(d);
        return d;
    }
};

// Tag, 16-bit big-endian length, response. Example: response 90 00 gives 43 00 02 90 00.
Bytes BuildFrame(const Bytes& response) {
    Bytes frame;
    frame.reserve(response.size() + 3);
    frame.push_back(kFrameTag);
    frame.push_back(static_cast<uint8_t>(response.size() >> 8));
    frame.push_back(static_cast<uint8_t>(response.size()));
    frame.insert(frame.end(), response.begin(), response.end());
    return frame;
}

}  // namespace

// Example: {0x0A, 0xFF} gives "0AFF"; an empty input gives "".
std::string ToHex(const Bytes& b) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b) {
        s.push_back(kDigits[v >> 4]);
        s.push_back(kDigits[v & 15]);
    }
    return s;
}

// Accepts both letter cases. Odd length or any non-hex character gives an empty result. Example:
// "0aFf" gives {0x0A, 0xFF}; "0G" gives {}.
Bytes FromHex(const std::string& hex) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Bytes out;
    if (hex.size() % 2) return out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int h = val(hex[i]), l = val(hex[i + 1]);
        if (h < 0 || l < 0) return {};
        out.push_back(static_cast<uint8_t>(h << 4 | l));
    }
    return out;
}

// Per-token state. id is the index in Impl::tokens. A write ioctl fills command and sets
// commandPending, and the next read ioctl clears it and exchanges the command once.
struct Token {
    int id = 0;
    TokenConfig cfg;
    std::unique_ptr<VirtualCard> card;
    bool plugged = false;
    unsigned gen = 0;  // bumped on every unplug: in-flight calls of an old plug fail
    std::vector<std::string> sysPaths;  // devices of the current plug, parents first
    std::string usbPath, nodePath;
    // Link state of the current plug.
    uint8_t outReport[kReportLen] = {};
    // The last response frame, zero-padded, read back through HIDIOCGUSAGE on any non-output
    // report type.
    uint8_t featureReport[kReportLen] = {};
    bool commandPending = false;
    Bytes command;
    LinkStats stats;
    // Called under Impl::mu, so it must not call back into the Testbed, or the non-recursive mutex
    // deadlocks.
    FrameFilter filter;
};

// Captured by an ioctl handler at plug time. Impl::contexts owns it until the testbed ends, so the
// pointer stays valid for every later call.
struct HandlerCtx {
    Testbed::Impl* impl;
    int id;
    unsigned gen;
};

struct Testbed::Impl {
    // Null when the constructor did not find the umockdev preload; every other method then fails
    // through ok_.
    UMockdevTestbed* tb = nullptr;
    // Guards tokens, trace, traceFd and each token's link state; ioctl handlers on the worker
    // thread and the API on other threads both take it.
    mutable std::mutex mu;
    std::vector<std::unique_ptr<Token>> tokens;
    std::vector<std::unique_ptr<HandlerCtx>> contexts;
    std::vector<UMockdevIoctlBase*> handlers;
    std::vector<TraceEntry> trace;
    int traceFd = -1;
    // Bumped on each plug, so every plug gets a new USB path "1-<port>".
    unsigned port = 0;

    // Ids equal vector indices because AddToken assigns the current size and tokens are never
    // removed.
    Token* Get(int id) const {
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return nullptr;
        return tokens[static_cast<size_t>(id)].get();
    }

    // False once the token is unplugged, and also after a replug, because gen then differs from
    // the value captured in the context.
    bool Live(const HandlerCtx* ctx) const {
        Token* t = Get(ctx->id);
        return t && t->plugged && t->gen == ctx->gen;
    }

    // Hands one APDU to the card (not under the lock: the card may wait for
    // a key press) and returns the response frame, or false when the token
    // was unplugged meanwhile.
    bool Exchange(const HandlerCtx* ctx, const Bytes& apdu, Bytes* frame) {
        // Liveness is checked before and after Transmit, because Unplug may run while the lock is
        // released. An answer arriving after an unplug is dropped and not traced.
        VirtualCard* card;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!Live(ctx)) return false;
            card = Get(ctx->id)->card.get();
        }
        // A token created without a card and without a node has no card; 6F00 then stands for the
        // answer.
        Bytes response = card ? card->Transmit(apdu) : Bytes{0x6F, 0x00};
        std::lock_guard<std::mutex> lock(mu);
        if (!Live(ctx)) return false;
        Token* t = Get(ctx->id);
        TraceEntry e{ctx->id, ToHex(apdu), ToHex(response)};
        // The file gets masked lines, while the in-memory trace keeps the unmasked hex. The
        // masking buffer holds a 1024-byte command in hex.
        if (traceFd >= 0) {
            char masked[2 * 1024 + 1];
            CUtil::MaskApduForTrace(e.command.c_str(), masked, sizeof masked);
            std::string line = t->cfg.name + " > " + masked + "\n" + t->cfg.name + " < " + e.response + "\n";
            ssize_t w = write(traceFd, line.data(), line.size());
            (void)w;
        }
        trace.push_back(std::move(e));
        *frame = BuildFrame(response);
        // The filter runs after tracing, so the trace shows the card's unedited response.
        if (t->filter) t->filter(*frame);
        return true;
    }

    gboolean OnSg(const HandlerCtx* ctx, UMockdevIoctlClient* client);
    gboolean OnHid(const HandlerCtx* ctx, UMockdevIoctlClient* client);
    bool PlugLocked(Token& t, std::string* error);
    void EmitUevents(const std::vector<std::string>& paths, const char* action, bool reverse);
};

namespace {

// Returning FALSE from a handler leaves the ioctl to umockdev's default handling.
gboolean SgThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* ctx = static_cast<HandlerCtx*>(user);
    return ctx->impl->OnSg(ctx, client);
}

gboolean HidThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* ctx = static_cast<HandlerCtx*>(user);
    return ctx->impl->OnHid(ctx, client);
}

}  // namespace

gboolean Testbed::Impl::OnSg(const HandlerCtx* ctx, UMockdevIoctlClient* client) {
    // Only SG_IO is served; every other request on the node goes back to umockdev.
    if (umockdev_ioctl_client_get_request(client) != SG_IO) return FALSE;
    DataRefs refs;
    UMockdevIoctlData* hdrData = refs.Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(sg_io_hdr_t));
    if (!hdrData || static_cast<size_t>(hdrData->data_len) < sizeof(sg_io_hdr_t)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    auto* h = reinterpret_cast<sg_io_hdr_t*>(hdrData->data);
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!Live(ctx)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
    }
    // 'S' marks the sg version-3 interface. A CDB must hold at least an opcode and a sub-code, and
    // transfers are capped at 64 KiB.
    if (h->interface_id != 'S' || h->cmd_len < 2 || h->dxfer_len > 64 * 1024) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    UMockdevIoctlData* cdb = refs.Resolve(hdrData, G_STRUCT_OFFSET(sg_io_hdr_t, cmdp), h->cmd_len);
    UMockdevIoctlData* buf =
        h->dxfer_len ? refs.Resolve(hdrData, G_STRUCT_OFFSET(sg_io_hdr_t, dxferp), h->dxfer_len) : nullptr;
    if (!cdb || (h->dxfer_len && !buf)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    // Vendor opcode 0xFA: sub-code 0x3A carries a command frame to the device, 0x08 fetches the
    // response frame.
    uint8_t op = cdb->data[0], sub = cdb->data[1];
    h->status = h->host_status = h->driver_status = 0;
    h->resid = 0;
    if (op == 0xFA && sub == 0x3A && h->dxfer_direction == SG_DXFER_TO_DEV) {
        std::lock_guard<std::mutex> lock(mu);
        Token* t = Get(ctx->id);
        Bytes data(buf ? buf->data : nullptr, buf ? buf->data + h->dxfer_len : nullptr);
        t->stats.writes++;
        t->stats.lastWriteFrame = data;
        t->command.clear();
        if (data.size() >= 3) {
            // Length from frame bytes 1 and 2, big-endian, clamped to the bytes present. Example:
            // 43 00 10 followed by 5 bytes gives a 5-byte command. The tag byte is not examined.
            size_t n = static_cast<size_t>(data[1] << 8 | data[2]);
            n = std::min(n, data.size() - 3);
            t->command.assign(data.begin() + 3, data.begin() + 3 + static_cast<long>(n));
        }
        // Frames of fewer than 3 bytes or more than kBotFrameMax leave nothing pending, so the
        // next read answers 6F00.
        t->commandPending = data.size() >= 3 && data.size() <= kBotFrameMax;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (op == 0xFA && sub == 0x08 && h->dxfer_direction == SG_DXFER_FROM_DEV) {
        Bytes apdu;
        bool pending;
        {
            std::lock_guard<std::mutex> lock(mu);
            Token* t = Get(ctx->id);
            t->stats.reads++;
            t->stats.lastReadLen = h->dxfer_len;
            // Taking the pending flag under the lock means each write is answered by one read
            // only; a second read gets the 6F00 frame.
            pending = t->commandPending;
            t->commandPending = false;
            apdu = t->command;
        }
        Bytes frame;
        if (!pending) {
            frame = BuildFrame({0x6F, 0x00});  // nothing asked
        } else if (!Exchange(ctx, apdu, &frame)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        // The buffer is zeroed past the frame, and resid reports the unused part. Example: a
        // 5-byte frame read with dxfer_len 64 gives resid 59.
        size_t n = std::min(frame.size(), static_cast<size_t>(h->dxfer_len));
        if (buf) {
            memset(buf->data, 0, static_cast<size_t>(buf->data_len));
            memcpy(buf->data, frame.data(), n);
        }
        h->resid = static_cast<int>(h->dxfer_len - n);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    // Any other command: CHECK CONDITION, as a device would.
    h->status = 0x02;
    h->masked_status = 0x01;
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

gboolean Testbed::Impl::OnHid(const HandlerCtx* ctx, UMockdevIoctlClient* client) {
    gulong req = umockdev_ioctl_client_get_request(client);
    // Usage calls address one byte of a report each; SREPORT sends the output report, INITREPORT
    // and GREPORT fetch the answer.
    bool usageCall = req == HIDIOCGUCODE || req == HIDIOCGUSAGE || req == HIDIOCSUSAGE;
    if (!usageCall && req != HIDIOCSREPORT && req != HIDIOCINITREPORT && req != HIDIOCGREPORT) return FALSE;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!Live(ctx)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
    }
    DataRefs refs;
    if (usageCall) {
        UMockdevIoctlData* d = refs.Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(hiddev_usage_ref));
        if (!d || static_cast<size_t>(d->data_len) < sizeof(hiddev_usage_ref)) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        auto* r = reinterpret_cast<hiddev_usage_ref*>(d->data);
        // Only field 0 exists, with one usage per report byte.
        if (r->field_index != 0 || r->usage_index >= kReportLen) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        std::lock_guard<std::mutex> lock(mu);
        Token* t = Get(ctx->id);
        if (req == HIDIOCGUCODE) {
            // Example: usage index 2 gives 0xFF000003.
            r->usage_code = 0xFF000001u + r->usage_index;  // vendor page
        } else if (req == HIDIOCGUSAGE) {
            r->value = r->report_type == HID_REPORT_TYPE_OUTPUT ? t->outReport[r->usage_index]
                                                                : t->featureReport[r->usage_index];
        } else {
            // Only the output report is writable; the feature report is written only by the answer
            // path below.
            if (r->report_type != HID_REPORT_TYPE_OUTPUT) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            t->outReport[r->usage_index] = static_cast<uint8_t>(r->value);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (req == HIDIOCSREPORT) {
        std::lock_guard<std::mutex> lock(mu);
        Token* t = Get(ctx->id);
        t->stats.writes++;
        t->stats.lastWriteFrame.assign(t->outReport, t->outReport + kReportLen);
        // Length from usages 1 and 2, clamped to the 260 data usages. Unlike bulk-only, every
        // report sets a pending command, even a zero-length one.
        size_t n = static_cast<size_t>(t->outReport[1] << 8 | t->outReport[2]);
        n = std::min<size_t>(n, kReportLen - 3);
        t->command.assign(t->outReport + 3, t->outReport + 3 + n);
        t->commandPending = true;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    // HIDIOCINITREPORT / HIDIOCGREPORT: the token's answer becomes the
    // feature report.
    Bytes apdu;
    bool pending;
    {
        std::lock_guard<std::mutex> lock(mu);
        Token* t = Get(ctx->id);
        t->stats.reads++;
        pending = t->commandPending;
        t->commandPending = false;
        apdu = t->command;
    }
    // Without a pending command the feature report keeps the previous answer.
    if (pending) {
        Bytes frame;
        if (!Exchange(ctx, apdu, &frame)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        std::lock_guard<std::mutex> lock(mu);
        Token* t = Get(ctx->id);
        memset(t->featureReport, 0, sizeof t->featureReport);
        // Frames longer than 263 bytes are cut to the report size.
        memcpy(t->featureReport, frame.data(), std::min<size_t>(frame.size(), kReportLen));
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

void Testbed::Impl::EmitUevents(const std::vector<std::string>& paths, const char* action, bool reverse) {
    std::vector<std::string> p = paths;
    // Removal goes in reverse, so children leave before their parents.
    if (reverse) std::reverse(p.begin(), p.end());
    // umockdev gives up (aborting the process) when a listener's queue of
    // ten datagrams is full; a short gap lets a listening thread keep up, and
    // a longer one after the device keeps plugs in quick succession from
    // filling the queue while the listener waits for a busy machine's CPU.
    for (const auto& s : p) {
        umockdev_testbed_uevent(tb, ("/sys" + s).c_str(), action);
        usleep(2000);
    }
    usleep(25000);
}

bool Testbed::Impl::PlugLocked(Token& t, std::string* error) {
    // Called with mu held. num repeats NodeOwner's encoding: pid 4321 and sequence 7 give node
    // number 43210007, "/dev/sg43210007" or "/dev/usb/hiddev43210007".
    unsigned seq = g_sequence.fetch_add(1);
    unsigned long long num = static_cast<unsigned long long>(getpid()) * 10000ULL + seq % 10000;
    unsigned p = ++port;
    // Keeps the USB device number within 1 to 999, the three-digit range of the bus path.
    unsigned devnum = seq % 999 + 1;
    // Vendor id 0 in the config selects the build's vendor id.
    uint16_t vid = t.cfg.vendorId ? t.cfg.vendorId : static_cast<uint16_t>(TOLVA_VENDOR_ID);
    bool hid = t.cfg.link == Link::Hid;

    std::string usb = Fmt("/devices/pci0000:00/0000:00:14.0/usb1/1-%u", p);
    std::string iface = usb + Fmt("/1-%u:1.0", p);
    std::string desc;
    desc += "P: " + usb + "\n";
    desc += Fmt("N: bus/usb/001/%03u\n", devnum);
    desc += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    desc += Fmt("E: DEVNAME=/dev/bus/usb/001/%03u\nE: BUSNUM=001\nE: DEVNUM=%03u\n", devnum, devnum);
    desc += Fmt(t.cfg.vendorUpperCase ? "A: idVendor=%04X\n" : "A: idVendor=%04x\n", vid);
    // Product 0001 for HID and 0002 for bulk-only, with interface class 03 (HID) or 08 (mass
    // storage) below.
    desc += Fmt("A: idProduct=%04x\n", hid ? 0x0001 : 0x0002);
    desc += "A: manufacturer=Tolva\nA: product=Tolva USB Key\n";
    // Without a configured serial, the token name becomes the USB serial.
    desc += "A: serial=" + (t.cfg.card.serial.empty() ? t.cfg.name : t.cfg.card.serial) + "\n";
    desc += Fmt("A: busnum=1\nA: devnum=%u\nA: dev=189:%u\n\n", devnum, devnum);
    desc += "P: " + iface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    desc += Fmt("A: bInterfaceClass=%s\nA: bInterfaceNumber=00\n\n", hid ? "03" : "08");
    std::vector<std::string> paths{usb, iface};
    std::string node, nodeSys;
    // Without withNode only the USB device and interface appear, and no ioctl handler is attached.
    if (t.cfg.withNode && hid) {
        const char* subsystem = t.cfg.hiddevInUsbSubsystem ? "usb" : "usbmisc";
        nodeSys = iface + Fmt("/%s/hiddev%llu", subsystem, num);
        node = Fmt("/dev/usb/hiddev%llu", num);
        desc += "P: " + nodeSys + Fmt("\nN: usb/hiddev%llu\n", num);
        desc += Fmt("E: SUBSYSTEM=%s\nE: DEVNAME=%s\nA: dev=180:%u\n\n", subsystem, node.c_str(), seq % 1000);
        paths.push_back(nodeSys);
    } else if (t.cfg.withNode) {
        // The SCSI chain host, target, LUN and scsi_generic lets the transport find the USB device
        // among the node's ancestors.
        std::string host = iface + Fmt("/host%u", seq);
        std::string target = host + Fmt("/target%u:0:0", seq);
        std::string lun = target + Fmt("/%u:0:0:0", seq);
        nodeSys = lun + Fmt("/scsi_generic/sg%llu", num);
        node = Fmt("/dev/sg%llu", num);
        desc += "P: " + host + "\nE: SUBSYSTEM=scsi\nE: DEVTYPE=scsi_host\n\n";
        desc += "P: " + target + "\nE: SUBSYSTEM=scsi\nE: DEVTYPE=scsi_target\n\n";
        desc += "P: " + lun + "\nE: SUBSYSTEM=scsi\nE: DEVTYPE=scsi_device\nA: vendor=Tolva\nA: model=USB Key\n\n";
        desc += "P: " + nodeSys + Fmt("\nN: sg%llu\n", num);
        desc += Fmt("E: SUBSYSTEM=scsi_generic\nE: DEVNAME=%s\nA: dev=21:%u\n\n", node.c_str(), seq % 1000);
        paths.insert(paths.end(), {host, target, lun, nodeSys});
    }
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(tb, desc.c_str(), &err)) {
        if (error) *error = err ? err->message : "add_from_string failed";
        if (err) g_error_free(err);
        return false;
    }
    if (!node.empty()) {
        // The context takes the current gen, so this handler goes dead at the next unplug even if
        // the token is plugged again.
        auto ctx = std::make_unique<HandlerCtx>(HandlerCtx{this, t.id, t.gen});
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", hid ? G_CALLBACK(HidThunk) : G_CALLBACK(SgThunk), ctx.get());
        if (!umockdev_testbed_attach_ioctl(tb, node.c_str(), handler, &err)) {
            if (error) *error = err ? err->message : "attach_ioctl failed";
            if (err) g_error_free(err);
            g_object_unref(handler);
            return false;
        }
        handlers.push_back(handler);
        contexts.push_back(std::move(ctx));
    }
    // A fresh plug starts with no pending command and an empty feature report. outReport is kept,
    // so usages preset by SetOutputReport survive the plug.
    t.sysPaths = paths;
    t.usbPath = usb;
    t.nodePath = node;
    t.plugged = true;
    t.commandPending = false;
    t.command.clear();
    memset(t.featureReport, 0, sizeof t.featureReport);
    // Emitted under mu, after the devices and handler exist, parents first.
    EmitUevents(paths, "add", false);
    return true;
}

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
    const char* preload = getenv("LD_PRELOAD");
    // umockdev only works when its preload library is loaded; the check is a substring match on
    // LD_PRELOAD.
    if (!preload || !strstr(preload, "umockdev-preload")) {
        error_ = "not running under umockdev (start through umockdev-wrapper)";
        return;
    }
    static std::once_flag cleaned;
    // Cleanup of dead processes' leftovers runs once per process, however many testbeds are
    // created.
    std::call_once(cleaned, RemoveLeftoversOfDeadTestbeds);
    impl_->tb = umockdev_testbed_new();
    ok_ = impl_->tb != nullptr;
    if (!ok_) error_ = "umockdev_testbed_new failed";
}

Testbed::~Testbed() {
    // The testbed's worker thread calls into the handlers: stop it first.
    if (impl_->tb) g_object_unref(impl_->tb);
    // Handlers are released only here; their contexts stay alive with impl_.
    for (auto* h : impl_->handlers) g_object_unref(h);
    if (impl_->traceFd >= 0) close(impl_->traceFd);
}

int Testbed::AddToken(const TokenConfig& config, std::unique_ptr<VirtualCard> card) {
    if (!ok_) return -1;
    // A card is created only when the token has a node; the card name defaults to the token name
    // when empty or "token".
    if (!card && config.withNode) {
        CardOptions o = config.card;
        if (o.name.empty() || o.name == "token") o.name = config.name;
        card = CreateVirtualCard(o);
        if (!card) {
            error_ = "cannot create the virtual card of " + config.name;
            return -1;
        }
    }
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto t = std::make_unique<Token>();
    t->id = static_cast<int>(impl_->tokens.size());
    t->cfg = config;
    t->card = std::move(card);
    Token& ref = *t;
    // The token is listed before plugging, so when the plug fails it stays in the list, unplugged,
    // while -1 is returned.
    impl_->tokens.push_back(std::move(t));
    if (!impl_->PlugLocked(ref, &error_)) return -1;
    return ref.id;
}

int Testbed::AddBot(const std::string& name, std::unique_ptr<VirtualCard> card) {
    TokenConfig c;
    c.name = name;
    c.link = Link::Bot;
    return AddToken(c, std::move(card));
}

int Testbed::AddHid(const std::string& name, std::unique_ptr<VirtualCard> card) {
    TokenConfig c;
    c.name = name;
    c.link = Link::Hid;
    return AddToken(c, std::move(card));
}

bool Testbed::AddNonUsbScsiNode() {
    if (!ok_) return false;
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Takes a sequence number like a plug, so the node name cannot collide with a token's. No
    // handler, token or uevent is made; the node only exists for enumeration.
    unsigned seq = g_sequence.fetch_add(1);
    unsigned long long num = static_cast<unsigned long long>(getpid()) * 10000ULL + seq % 10000;
    std::string lun = Fmt("/devices/pci0000:00/0000:00:1f.2/ata%u/host%u/target%u:0:0/%u:0:0:0", seq, seq, seq, seq);
    std::string desc = "P: " + lun + "\nE: SUBSYSTEM=scsi\nE: DEVTYPE=scsi_device\n\n";
    desc += "P: " + lun + Fmt("/scsi_generic/sg%llu\nN: sg%llu\nE: SUBSYSTEM=scsi_generic\n", num, num);
    desc += Fmt("E: DEVNAME=/dev/sg%llu\nA: dev=21:%u\n", num, seq % 1000);
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->tb, desc.c_str(), &err)) {
        if (err) {
            error_ = err->message;
            g_error_free(err);
        }
        return false;
    }
    return true;
}

bool Testbed::Unplug(int id) {
    std::vector<std::string> paths;
    std::string node;
    VirtualCard* card;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        Token* t = impl_->Get(id);
        if (!t || !t->plugged) return false;
        // State changes under the lock: gen bumped and nothing pending, so handlers still in
        // flight see a dead context.
        t->plugged = false;
        t->gen++;
        t->commandPending = false;
        paths = t->sysPaths;
        node = t->nodePath;
        card = t->card.get();
    }
    // Wakes an exchange waiting in the card (key press); it then fails.
    if (card) card->PowerCycle();
    impl_->EmitUevents(paths, "remove", true);
    // paths.front() is the usb_device.
    umockdev_testbed_remove_device(impl_->tb, ("/sys" + paths.front()).c_str());
    // The node goes too; descriptors already open keep failing with ENODEV.
    if (!node.empty()) {
        gchar* root = umockdev_testbed_get_root_dir(impl_->tb);
        if (root) {
            unlink((std::string(root) + node).c_str());
            g_free(root);
        }
    }
    return true;
}

// The gen was bumped at unplug, so PlugLocked attaches a new handler under a new node name.
bool Testbed::Plug(int id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Token* t = impl_->Get(id);
    if (!t || t->plugged) return false;
    return impl_->PlugLocked(*t, &error_);
}

bool Testbed::IsPlugged(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Token* t = impl_->Get(id);
    return t && t->plugged;
}

std::string Testbed::NodePath(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Token* t = impl_->Get(id);
    return t ? t->nodePath : std::string();
}

std::string Testbed::DeviceString(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Token* t = impl_->Get(id);
    // Empty for unknown tokens and for tokens without a node.
    if (!t || t->nodePath.empty()) return {};
    // Example: bulk-only gives "#/dev/sg43210007"; HID gives
    // "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3#/dev/usb/hiddev43210008".
    if (t->cfg.link == Link::Bot) return "#" + t->nodePath;
    return "/sys" + t->usbPath + "#" + t->nodePath;
}

std::string Testbed::MspDeviceString(int id) const {
    std::string s = DeviceString(id);
    if (s.empty()) return s;
    // Only bulk-only strings start with '#', which selects the "01" suffix; HID gets "02".
    return s + (s[0] == '#' ? "01" : "02");
}

std::string Testbed::UsbSysPath(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Token* t = impl_->Get(id);
    return t ? "/sys" + t->usbPath : std::string();
}

std::string Testbed::Name(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Token* t = impl_->Get(id);
    return t ? t->cfg.name : std::string();
}

int Testbed::FindByName(const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& t : impl_->tokens)
        if (t->cfg.name == name) return t->id;
    return -1;
}

std::vector<int> Testbed::Tokens() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<int> ids;
    for (auto& t : impl_->tokens) ids.push_back(t->id);
    return ids;
}

// The card is owned by the token and lives as long as the testbed, so the pointer is used after
// the lock is released.
VirtualCard* Testbed::Card(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Token* t = impl_->Get(id);
    return t ? t->card.get() : nullptr;
}

// Forwarded outside the lock, so a card blocked in Transmit can be released while the worker
// thread waits.
void Testbed::Press(int id) {
    if (VirtualCard* c = Card(id)) c->Press();
}

void Testbed::Cancel(int id) {
    if (VirtualCard* c = Card(id)) c->CancelPress();
}

void Testbed::SetKeyPolicy(int id, KeyPolicy policy, int delayMs) {
    if (VirtualCard* c = Card(id)) c->SetKeyPolicy(policy, delayMs);
}

std::vector<TraceEntry> Testbed::Trace(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Negative id returns all tokens' entries in exchange order.
    if (id < 0) return impl_->trace;
    std::vector<TraceEntry> out;
    for (auto& e : impl_->trace)
        if (e.token == id) out.push_back(e);
    return out;
}

void Testbed::ClearTrace() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->trace.clear();
}

bool Testbed::SetTraceFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->traceFd >= 0) close(impl_->traceFd);
    impl_->traceFd = -1;
    if (path.empty()) return true;
    // Appends, refuses a symlink as the last path component and creates the file readable by the
    // owner only. Any previous file is closed first, even when the new open fails.
    impl_->traceFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (impl_->traceFd < 0) error_ = path + ": " + strerror(errno);
    return impl_->traceFd >= 0;
}

LinkStats Testbed::Stats(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Token* t = impl_->Get(id);
    if (!t) return {};
    LinkStats s = t->stats;
    // The output usages are copied at call time, so they show the report as it is now.
    s.outputReport.assign(t->outReport, t->outReport + kReportLen);
    return s;
}

void Testbed::SetFrameFilter(int id, FrameFilter filter) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Token* t = impl_->Get(id)) t->filter = std::move(filter);
}

void Testbed::SetOutputReport(int id, const Bytes& values) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Token* t = impl_->Get(id)) {
        // The report is zeroed first, so values shorter than 263 leave the rest at zero; longer
        // values are cut.
        memset(t->outReport, 0, sizeof t->outReport);
        memcpy(t->outReport, values.data(), std::min<size_t>(values.size(), kReportLen));
    }
}

}  // namespace vt
