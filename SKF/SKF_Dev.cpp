// SKF device exports and device events.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "SKFFrame.h"

using skf::CtxRef;
using skf::Frame;
using skf::Run;

char g_DeviceStrList[8][260];
char g_DeviceStrListInner[8][260];
int g_nDevicenum = 0;
std::atomic<bool> g_bCancelDevWait{false};

namespace {

// One waiter at a time walks the event lists.
std::mutex g_eventMutex;

constexpr size_t kMaxNameLen = 259;

int fillList(bool useFilter, int a) {
    char(*target)[260] = a ? g_DeviceStrList : g_DeviceStrListInner;
    memset(target, 0, sizeof(g_DeviceStrList));
    char buf[2080] = {0};
    uint32_t count = 0;
    uint32_t rv = useFilter ? BSP_EnumDevices(buf, &count) : BSP_EnumDevices_NoFilter(buf, &count);
    if (rv) count = 0;
    if (count > 8) count = 8;
    size_t pos = 0;
    uint32_t i = 0;
    for (; i < count && pos < sizeof buf; ++i) {
        size_t n = strnlen(buf + pos, sizeof buf - pos);
        memcpy(target[i], buf + pos, n < 259 ? n : 259);
        pos += n + 1;
    }
    return static_cast<int>(i);
}

// Tells cheaply whether a device came or went: the token's nodes live in
// /dev (bulk-only, sg*) and /dev/usb (HID, hiddev*), and a directory's
// modification and change times move whenever a node is added or removed.
// Two stat calls per poll instead of a udev enumeration. (A udev monitor
// socket was tried: unread uevents between waits overflow umockdev's
// emulated socket, which aborts the sender.)
class DevChangeWatch {
public:
    // True when a node directory changed since the last call (or cannot be read).
    bool changed() {
        bool any = false;
        for (size_t i = 0; i < kDirs; ++i) {
            Stamp now = read(kDirNames[i]);
            if (!(now == m_last[i])) any = true;
            m_last[i] = now;
        }
        return any;
    }

private:
    struct Stamp {
        bool present = false;
        struct timespec mtime = {0, 0}, ctime = {0, 0};
        ino_t ino = 0;
        bool operator==(const Stamp& o) const {
            return present == o.present && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
                   ctime.tv_nsec == o.ctime.tv_nsec;
        }
    };
    static Stamp read(const char* dir) {
        Stamp s;
        struct stat st;
        if (stat(dir, &st) != 0) return s;
        s.present = true;
        s.mtime = st.st_mtim;
        s.ctime = st.st_ctim;
        s.ino = st.st_ino;
        return s;
    }
    static constexpr size_t kDirs = 2;
    static constexpr const char* kDirNames[kDirs] = {"/dev", "/dev/usb"};
    Stamp m_last[kDirs];
};

bool inList(const char (*list)[260], int n, const char* name) {
    for (int i = 0; i < n; ++i)
        if (strcmp(list[i], name) == 0) return true;
    return false;
}

}  // namespace

int EnumDevice(int a, int* pCount) {
    int n = fillList(true, a);
    if (pCount) *pCount = n;
    return 1;
}

int EnumDevice_NoFilter(int a, int* pCount) {
    int n = fillList(false, a);
    if (pCount) *pCount = n;
    return 1;
}

ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    return Run("SKF_WaitForDevEvent", [&](Frame& f) -> ULONG {
        SkfLog(4, "IN SKF_WaitForDevEvent(pulDevNameLen=%d)\n", pulDevNameLen ? static_cast<int>(*pulDevNameLen) : 0);
        if (!f.Ptr(szDevName, "szDevName") || !f.Ptr(pulDevNameLen, "pulDevNameLen") ||
            !f.Ptr(pulEvent, "pulEvent"))
            return f.rv;
        std::lock_guard<std::mutex> lock(g_eventMutex);
        // The unfiltered list is cheap to read; the filtered one opens every
        // token and talks to it (costly on HID tokens), so it is read only
        // when the unfiltered one changed, or when it did not take every
        // device last time (a node may be slow to open). Otherwise the last
        // filtered list stands, across calls and cancellations too.
        static char lastRaw[8][260];
        static int lastRawCount = -1;
        static char lastFiltered[8][260];
        static int lastFilteredCount = 0;
        int newCount = 0;
        bool event = false;
        // The devices are listed on the first poll of a call, for about a
        // second after a node directory changed, and as a safety net every
        // 5 s while a listed device was not taken, else every 30 s.
        DevChangeWatch watch;
        watch.changed();
        int lookBudget = 1;
        int idlePolls = 0;
        bool first = true;
        while (!g_bCancelDevWait.load()) {
            if (!first) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (g_bCancelDevWait.load()) break;
                if (watch.changed()) {
                    lookBudget = 10;
                    lastRawCount = -1;  // a node came or went: ask the tokens again
                }
                int netPolls = lastFilteredCount != lastRawCount ? 50 : 300;
                if (lookBudget <= 0 && ++idlePolls < netPolls) continue;
            }
            first = false;
            idlePolls = 0;
            if (lookBudget > 0) --lookBudget;
            int rawCount = 0;
            EnumDevice_NoFilter(0, &rawCount);
            bool rawChanged = rawCount != lastRawCount || memcmp(lastRaw, g_DeviceStrListInner, sizeof lastRaw) != 0;
            if (rawChanged || lastFilteredCount != rawCount) {
                memcpy(lastRaw, g_DeviceStrListInner, sizeof lastRaw);
                lastRawCount = rawCount;
                EnumDevice(0, &newCount);
                memcpy(lastFiltered, g_DeviceStrListInner, sizeof lastFiltered);
                lastFilteredCount = newCount;
            } else {
                memcpy(g_DeviceStrListInner, lastFiltered, sizeof lastFiltered);
                newCount = lastFilteredCount;
            }
            bool same = newCount == g_nDevicenum;
            for (int i = 0; same && i < newCount; ++i)
                same = inList(g_DeviceStrList, g_nDevicenum, g_DeviceStrListInner[i]);
            if (!same) {
                g_bCancelDevWait = false;
                event = true;
                break;
            }
        }
        if (!event) {
            g_bCancelDevWait = false;
            g_nDevicenum = 0;
            memset(g_DeviceStrList, 0, sizeof g_DeviceStrList);
            return SAR_OK;
        }
        // One change per call: a removal first, else an insertion. Only that
        // change is taken into the remembered list, so several changes at
        // once come out one per call and none is lost.
        ULONG rv = SAR_OK;
        ULONG ev = 0;
        char found[260] = {0};
        int gone = -1, added = -1;
        for (int i = 0; i < g_nDevicenum && gone < 0; ++i)
            if (!inList(g_DeviceStrListInner, newCount, g_DeviceStrList[i])) gone = i;
        for (int i = 0; gone < 0 && i < newCount && added < 0; ++i)
            if (!inList(g_DeviceStrList, g_nDevicenum, g_DeviceStrListInner[i])) added = i;
        if (gone >= 0) {
            ev = 2;
            memcpy(found, g_DeviceStrList[gone], sizeof found - 1);
        } else if (added >= 0) {
            ev = 1;
            memcpy(found, g_DeviceStrListInner[added], sizeof found - 1);
        }
        if (ev) {
            size_t n = strnlen(found, sizeof found - 1);
            if (*pulDevNameLen < n + 1) {
                // The event stays for the next call; the caller learns the
                // length it needs.
                *pulDevNameLen = static_cast<ULONG>(n + 1);
                rv = SAR_BUFFER_TOO_SMALL;
            } else {
                *pulEvent = ev;
                memset(szDevName, 0, *pulDevNameLen);
                memcpy(szDevName, found, n + 1);
                *pulDevNameLen = static_cast<ULONG>(n + 1);
                if (gone >= 0) {
                    for (int i = gone; i + 1 < g_nDevicenum; ++i)
                        memcpy(g_DeviceStrList[i], g_DeviceStrList[i + 1], 260);
                    --g_nDevicenum;
                    memset(g_DeviceStrList[g_nDevicenum], 0, 260);
                } else if (g_nDevicenum < 8) {
                    memcpy(g_DeviceStrList[g_nDevicenum++], found, 260);
                }
            }
        }
        SkfLog(4, "OUT SKF_WaitForDevEvent(szDevName=%s,*pulDevNameLen=%08x,*pulEvent=%08x),dwRet=%08x\n",
               rv == SAR_OK && ev ? found : "", static_cast<unsigned>(*pulDevNameLen),
               static_cast<unsigned>(*pulEvent), static_cast<unsigned>(rv));
        return f.rv = rv;
    });
}

ULONG DEVAPI SKF_CancelWaitForDevEvent(void) {
    return Run("SKF_CancelWaitForDevEvent", [&](Frame& f) -> ULONG {
        SkfLog(4, " SKF_WaitForDevEvent IN\n");
        g_bCancelDevWait = true;
        // A waiter takes the flag within one poll; stop waiting once it has.
        for (int i = 0; i < 200 && g_bCancelDevWait.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (g_bCancelDevWait.load()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            g_bCancelDevWait = false;
            SkfLog(4, "OUT SKF_WaitForDevEvent\n");
        }
        return f.End();
    });
}

ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return Run("SKF_EnumDev", [&](Frame& f) -> ULONG {
        if (!f.Ptr(pulSize, "pulSize")) return f.rv;
        SkfLog(4, "param bPresent=[%d]\n", bPresent);
        SkfLog(4, "param szNameList is %s\n", szNameList ? "not NULL" : "NULL");
        if (!bPresent) return f.Fail(SAR_INVALIDPARAMERR, "Not support the param bPresent=FALSE\n");
        ULONG rv = KDev_Enum(szNameList, pulSize);
        if (rv) return f.Inner("KDev_Enum", rv, SAR_FAIL);
        SkfLog(4, "szNameList is %s, pulSize is %d\n", szNameList && *pulSize ? szNameList : "NULL",
               static_cast<int>(*pulSize));
        return f.End();
    });
}

ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return Run("SKF_ConnectDev", [&](Frame& f) -> ULONG {
        if (!f.Handle(szName, "szName") || !f.Ptr(phDev, "phDev")) return f.rv;
        // The name may lack its terminator: read no further than the length check.
        SkfLog(4, "param szName=[%.259s]\n", szName);
        if (strnlen(szName, kMaxNameLen + 1) > kMaxNameLen) return f.Fail(SAR_INVALIDPARAMERR, "szName too long\n");
        tagDevCtx* ctx = f.New<tagDevCtx>();
        if (!ctx) return f.rv;
        ULONG rv = KDev_Open(szName, ctx);
        if (rv) return f.Inner("KDev_Open", rv);
        g_bIsCachePIN = 0;
        g_bGenEccKeyPair = 0;
        *phDev = f.NewHandle();
        char line[64];
        snprintf(line, sizeof line, "SKF_ConnectDev end...,*phDev=%x\n", static_cast<unsigned>(skf::hval(*phDev)));
        return f.End(line);
    });
}

ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
    return Run("SKF_DisConnectDev", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev")) return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        DeleteFileMapping(dev->szDevName);
        if (!release_handle(&g_HandleTable, skf::hval(hDev), DEV_CTX)) {
            SkfLog(1, "release_handle DEV_CTX err [%#x]\n", static_cast<unsigned>(skf::hval(hDev)));
            return f.rv = SAR_INVALIDHANDLEERR;
        }
        g_bIsCachePIN = 0;
        return f.End();
    });
}

ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return Run("SKF_GetDevState", [&](Frame& f) -> ULONG {
        if (!f.Ptr(szDevName, "szDevName") || !f.Ptr(pulDevState, "pulDevState")) return f.rv;
        SkfLog(4, "param szDevName=[%.259s]\n", szDevName);
        if (strnlen(szDevName, kMaxNameLen + 1) > kMaxNameLen)
            return f.Fail(SAR_INVALIDPARAMERR, "szDevName too long\n");
        ULONG rv = KDev_GetState(szDevName, pulDevState);
        if (rv) return f.Inner("KDev_GetState", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return Run("SKF_SetLabel", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(szLabel, "szLabel")) return f.rv;
        SkfLog(4, "param szLabel=[%.40s]\n", szLabel);
        if (strnlen(szLabel, 32) >= 32) return f.Fail(SAR_INDATALENERR, "szLable too long\n");
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        CGenUtil::WriteLog(1, "SKF_SetLabel: label change\n");
        ULONG rv = KDev_SetLabel(dev.get(), szLabel);
        if (rv) return f.Inner("KDev_SetLabel", rv, rv == 27010 ? SAR_USER_NOT_LOGGED_IN : CF_GetRet(rv));
        // The held device information shows the label just written, as the
        // next connect would read it.
        char* held = dev->hDev->szFriendName;
        memset(held, 0, sizeof(dev->hDev->szFriendName));
        memcpy(held, szLabel, strnlen(szLabel, 32));
        return f.End();
    });
}

ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    char start[64];
    snprintf(start, sizeof start, "SKF_GetDevInfo start...,hDev=%x\n", static_cast<unsigned>(skf::hval(hDev)));
    return Run(
        "SKF_GetDevInfo",
        [&](Frame& f) -> ULONG {
            if (!f.Handle(hDev, "hDev") || !f.Ptr(pDevInfo, "pDevInfo")) return f.rv;
            CtxRef<tagDevCtx> dev;
            if (!f.Lookup(hDev, dev)) return f.rv;
            ULONG rv = KDev_GetInfo(dev.get(), pDevInfo);
            if (rv) return f.Inner("KDev_GetInfo", rv);
            return f.End();
        },
        start);
}

ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    return Run("SKF_LockDev", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev")) return f.rv;
        SkfLog(4, "param ulTimeOut=[%#x]\n", static_cast<unsigned>(ulTimeOut));
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KDev_Lock(dev.get(), ulTimeOut);
        if (rv) return f.Inner("KDev_Lock", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
    return Run("SKF_UnlockDev", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev")) return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KDev_Unlock(dev.get());
        if (rv) return f.Inner("KDev_Unlock", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
    return Run("SKF_Transmit", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pbCommand, "pbCommand") || !f.Ptr(pbData, "pbData") ||
            !f.Ptr(pulDataLen, "pulDataLen"))
            return f.rv;
        SkfLog(4, "param ulCommandLen=[%d]\n", static_cast<int>(ulCommandLen));
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KDev_Transmit(dev.get(), pbCommand, ulCommandLen, pbData, pulDataLen);
        if (rv) {
            CGenUtil::WriteLog(1, "KDev_Transmit err[%#x]\n", static_cast<unsigned>(rv));
            return f.Inner("KDev_Transmit", rv);
        }
        return f.End();
    });
}

ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE, BYTE*, ULONG) { return skf::NotSupported("SKF_ChangeDevAuthKey"); }
ULONG DEVAPI SKF_DevAuth(DEVHANDLE, BYTE*, ULONG) { return skf::NotSupported("SKF_DevAuth"); }
