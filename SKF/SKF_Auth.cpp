// SKF exports of PINs and access control. PINs are logged as asterisks only.
#include <cstring>

#include "SKFFrame.h"

using skf::CtxRef;
using skf::Frame;
using skf::Run;

namespace {

// The device behind an application context; prints the missing link's name.
bool devicePresent(Frame& f, tagAppCtx* app) {
    // Sets f.rv before each false so callers can return f.rv at once, as they do after every Frame
    // check; the device context is tested before its hDev so the log names the first null link.
    if (!app->hDevCtx) {
        SkfLog(4, "[%s]Null Pointer: \n", "pAppCtx->hDevCtx");
        f.rv = SAR_INVALIDPARAMERR;
        return false;
    }
    if (!app->hDevCtx->hDev) {
        SkfLog(4, "[%s]Null Pointer: \n", "pAppCtx->hDevCtx->hDev");
        f.rv = SAR_INVALIDPARAMERR;
        return false;
    }
    return true;
}

}  // namespace

// Checks run in order: handle and retry pointer, PIN type, handle lookup, device link; only when
// all pass is the manager started and KAuth_VerifyPIN called. A nonzero KAuth result leaves
// through f.Inner, zero through f.End.
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return Run("SKF_VerifyPIN", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(pulRetryCount, "pulRetryCount")) return f.rv;
        SkfLog(4, "param ulPINType=[%d]\n", static_cast<int>(ulPINType));
        SkfLogSecret("param szPIN=[%s]\n", szPIN);
        // Only types 0 and 1 pass; a type of 2 or more is refused with SAR_USER_TYPE_INVALID
        // before the handle is looked up.
        if (ulPINType > 1) return f.Fail(SAR_USER_TYPE_INVALID, "ulPINType is err\n");
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        if (!devicePresent(f, app.get())) return f.rv;
        // Started only after every check passed, so a call refused for its arguments never starts
        // the manager.
        StartManagerIfNeeded();
        ULONG rv = KAuth_VerifyPIN(app.get(), ulPINType, szPIN, pulRetryCount);
        if (rv) return f.Inner("KAuth_VerifyPIN", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                           ULONG* pulRetryCount) {
    return Run("SKF_ChangePIN", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(pulRetryCount, "pulRetryCount")) return f.rv;
        SkfLog(4, "param ulPINType=[%d]\n", static_cast<int>(ulPINType));
        SkfLogSecret("param szOldPin=[%s]\n", szOldPin);
        SkfLogSecret("param szNewPin=[%s]\n", szNewPin);
        // Unlike SKF_VerifyPIN, an out-of-range type here gives SAR_INVALIDPARAMERR and is logged
        // at level 1 instead of going through f.Fail.
        if (ulPINType > 1) {
            SkfLog(1, "ulPINType is err ulPINType[%d]\n", static_cast<int>(ulPINType));
            return f.rv = SAR_INVALIDPARAMERR;
        }
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        if (!devicePresent(f, app.get())) return f.rv;
        // Other processes wait while the owner types the new PIN.
        HTRANSACTION trans = BSP_BeginTransaction(app->hDevCtx->hDev, 300000);
        // BSP_BeginTransaction gives only a null handle on failure, so the fixed code 0x80000010
        // is what reaches f.Inner.
        if (!trans) return f.Inner("BSP_BeginTransaction", 0x80000010);
        ULONG rv = KAuth_ChangePIN(app.get(), ulPINType, szOldPin, szNewPin, pulRetryCount);
        // The transaction ends before rv is examined, so the device is released to other processes
        // whether the change succeeded or failed.
        BSP_EndTransaction(trans);
        if (rv) return f.Inner("KAuth_ChangePIN", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return Run("SKF_GetPINInfo", [&](Frame& f) -> ULONG {
        // All three output pointers must be non-null; when any check fails, KAuth_GetPINInfo is
        // never called and nothing is filled.
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(pulMaxRetryCount, "pulMaxRetryCount") ||
            !f.Ptr(pulRemainRetryCount, "pulRemainRetryCount") || !f.Ptr(pbDefaultPin, "pbDefaultPin"))
            return f.rv;
        SkfLog(4, "param ulPINType=[%d]\n", static_cast<int>(ulPINType));
        if (ulPINType > 1) {
            SkfLog(1, "ulPINType is err ulPINType[%d]\n", static_cast<int>(ulPINType));
            return f.rv = SAR_INVALIDPARAMERR;
        }
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        if (!devicePresent(f, app.get())) return f.rv;
        ULONG rv = KAuth_GetPINInfo(app.get(), ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
        if (rv) return f.Inner("KAuth_GetPINInfo", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    return Run("SKF_UnblockPIN", [&](Frame& f) -> ULONG {
        // Takes no PIN type; both PIN strings and the retry pointer must be non-null before
        // anything is logged or looked up.
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szAdminPIN, "szAdminPIN") ||
            !f.Ptr(szNewUserPIN, "szNewUserPIN") || !f.Ptr(pulRetryCount, "pulRetryCount"))
            return f.rv;
        SkfLogSecret("param szAdminPIN=[%s]\n", szAdminPIN);
        SkfLogSecret("param szNewUserPIN=[%s]\n", szNewUserPIN);
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        if (!devicePresent(f, app.get())) return f.rv;
        ULONG rv = KAuth_UnblockPIN(app.get(), szAdminPIN, szNewUserPIN, pulRetryCount);
        if (rv) return f.Inner("KAuth_UnblockPIN", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
    return Run("SKF_ClearSecureState", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication")) return f.rv;
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        if (!devicePresent(f, app.get())) return f.rv;
        ULONG rv = KAuth_ClearSecureState(app.get());
        if (rv) return f.Inner("KAuth_ClearSecureState", rv);
        // Cleared only after the token accepted KAuth_ClearSecureState, so a failing clear leaves
        // g_bIsCachePIN as it was.
        g_bIsCachePIN = 0;
        return f.End();
    });
}
