// SKF exports of applications, files, containers and certificates.
#include <cstring>

#include "SKFFrame.h"

using skf::CtxRef;
using skf::Frame;
using skf::Run;

// All eight arguments are ignored; the call only writes its start and end lines and returns
// SAR_NOTSUPPORTYETERR.
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION*) {
    return skf::NotSupported("SKF_CreateApplication");
}

ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    // Each export here checks its arguments before any handle lookup, so a null argument never
    // touches the handle table; a looked-up context stays referenced by its CtxRef until the
    // lambda returns.
    return Run("SKF_EnumApplication", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pulSize, "pulSize")) return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        // szAppName is not checked and reaches KApp_Enum as given, null included; a failure is
        // mapped through CF_GetRet by the two-argument Inner.
        ULONG rv = KApp_Enum(dev.get(), szAppName, pulSize);
        if (rv) return f.Inner("KApp_Enum", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return Run("SKF_DeleteApplication", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(szAppName, "szAppName")) return f.rv;
        // The log shows at most 32 characters of the name, and the name's length is not checked
        // here.
        SkfLog(4, "param szAppName=[%.32s]\n", szAppName);
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KApp_Delete(dev.get(), szAppName);
        if (rv) return f.Inner("KApp_Delete", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return Run("SKF_OpenApplication", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(szAppName, "szAppName") || !f.Ptr(phApplication, "phApplication"))
            return f.rv;
        SkfLog(4, "param szAppName=[%.32s]\n", szAppName);
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        // The new context's handle is pending in the Frame: if KApp_Open fails, Inner releases it,
        // and if the lambda leaves any other way, the Frame destructor does.
        tagAppCtx* app = f.New<tagAppCtx>();
        if (!app) return f.rv;
        ULONG rv = KApp_Open(dev.get(), szAppName, app);
        if (rv) return f.Inner("KApp_Open", rv);
        *phApplication = f.NewHandle();
        // End clears the pending handle, so it must be copied to phApplication before End; once
        // cleared, the Frame no longer releases it and the caller holds it.
        return f.End();
    });
}

ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
    return Run("SKF_CloseApplication", [&](Frame& f) -> ULONG {
        // No lookup is done; the handle goes straight to release_handle with the APP_CTX tag.
        if (!f.Handle(hApplication, "hApplication")) return f.rv;
        if (!release_handle(&g_HandleTable, skf::hval(hApplication), APP_CTX))
            return f.Fail(SAR_INVALIDHANDLEERR, "release_handle APP_CTX err\n");
        return f.End();
    });
}

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights) {
    return Run("SKF_CreateFile", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szFileName, "szFileName")) return f.rv;
        SkfLog(4, "param szFileName=[%.40s]\n", szFileName);
        SkfLog(4, "param ulFileSize=[%#x]\n", static_cast<unsigned>(ulFileSize));
        SkfLog(4, "param ulReadRights=[%#x]\n", static_cast<unsigned>(ulReadRights));
        SkfLog(4, "param ulWriteRights=[%#x]\n", static_cast<unsigned>(ulWriteRights));
        // strnlen with bound 33 reads at most 33 bytes: a 32-character name passes, a 33-character
        // one gets SAR_NAMELENERR, and an empty name is not refused here.
        if (strnlen(szFileName, 33) > 32) return f.Fail(SAR_NAMELENERR, "filename too long\n");
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        ULONG rv = KFile_Create(app.get(), szFileName, ulFileSize, ulReadRights, ulWriteRights);
        // Only a return equal to SAR_FILE_ALREADY_EXIST passes through; every other failure
        // becomes SAR_FAIL, and the raw value appears only in the log.
        if (rv) return f.Inner("KFile_Create", rv, rv == SAR_FILE_ALREADY_EXIST ? rv : SAR_FAIL);
        return f.End();
    });
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    return Run("SKF_DeleteFile", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szFileName, "szFileName")) return f.rv;
        SkfLog(4, "param szFileName=[%.40s]\n", szFileName);
        if (strnlen(szFileName, 33) > 32) return f.Fail(SAR_NAMELENERR, "filename too long\n");
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        ULONG rv = KFile_Delete(app.get(), szFileName);
        // This and the file calls below report every failure as SAR_FAIL instead of mapping it
        // through CF_GetRet.
        if (rv) return f.Inner("KFile_Delete", rv, SAR_FAIL);
        return f.End();
    });
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    return Run("SKF_EnumFiles", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(pulSize, "pulSize")) return f.rv;
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        // szFileList is passed unchecked, null included.
        ULONG rv = KFile_Enum(app.get(), szFileList, pulSize);
        if (rv) return f.Inner("KFile_Enum", rv, SAR_FAIL);
        return f.End();
    });
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    return Run("SKF_GetFileInfo", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szFileName, "szFileName") ||
            !f.Ptr(pFileInfo, "pFileInfo"))
            return f.rv;
        SkfLog(4, "param szFileName=[%.40s]\n", szFileName);
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        ULONG rv = KFile_GetFileInfo(app.get(), szFileName, pFileInfo);
        if (rv) return f.Inner("KFile_GetFileInfo", rv, SAR_FAIL);
        return f.End();
    });
}

ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                          BYTE* pbOutData, ULONG* pulOutLen) {
    return Run("SKF_ReadFile", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szFileName, "szFileName") ||
            !f.Ptr(pulOutLen, "pulOutLen"))
            return f.rv;
        SkfLog(4, "param szFileName=[%.40s]\n", szFileName);
        SkfLog(4, "param ulOffset=[%#x]\n", static_cast<unsigned>(ulOffset));
        SkfLog(4, "param ulSize=[%#x]\n", static_cast<unsigned>(ulSize));
        // pulOutLen was checked above, so its incoming value can be logged; pbOutData is not
        // checked and goes to KFile_Read as given.
        SkfLog(4, "param pulOutLen=[%#x]\n", static_cast<unsigned>(*pulOutLen));
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        ULONG rv = KFile_Read(app.get(), szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
        if (rv) return f.Inner("KFile_Read", rv, SAR_FAIL);
        return f.End();
    });
}

ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
    return Run("SKF_WriteFile", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szFileName, "szFileName") || !f.Ptr(pbData, "pbData"))
            return f.rv;
        SkfLog(4, "param szFileName=[%.40s]\n", szFileName);
        SkfLog(4, "param ulOffset=[%#x]\n", static_cast<unsigned>(ulOffset));
        SkfLog(4, "param ulSize=[%#x]\n", static_cast<unsigned>(ulSize));
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app)) return f.rv;
        ULONG rv = KFile_Write(app.get(), szFileName, ulOffset, pbData, ulSize);
        if (rv) return f.Inner("KFile_Write", rv, SAR_FAIL);
        return f.End();
    });
}

ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return Run("SKF_CreateContainer", [&](Frame& f) -> ULONG {
        // phContainer is checked with Handle, so a null one gives SAR_INVALIDHANDLEERR rather than
        // SAR_INVALIDPARAMERR.
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szContainerName, "szContainerName") ||
            !f.Handle(phContainer, "phContainer"))
            return f.rv;
        SkfLog(4, "param szContainerName=[%.70s]\n", szContainerName);
        size_t n = strnlen(szContainerName, 65);
        // Names must have 1 to 64 characters: "" gives 0 and a 65-character name gives 65, and
        // both are refused; strnlen stops at 65 bytes.
        if (n == 0 || n > 64) return f.Fail(SAR_NAMELENERR, "ContainerName len is too long\n");
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app, "...\n")) return f.rv;
        tagContCtx* cont = f.New<tagContCtx>("...\n");
        if (!cont) return f.rv;
        ULONG rv = KContainer_Create(app.get(), szContainerName, cont);
        // The raw result is logged on success too, before the failure check.
        SkfLog(4, "KContainer_Create dwRet[%#x]\n", static_cast<unsigned>(rv));
        if (rv) {
            // The two raw codes get the same results as their rows in CF_GetRet's table; Inner
            // then releases the pending container handle.
            ULONG mapped = rv == 0x80000006 ? SAR_REACH_MAX_CONTAINER_COUNT
                           : rv == 0x80000008 ? SAR_FILE_ALREADY_EXIST
                                              : CF_GetRet(rv);
            return f.Inner("KContainer_Create", rv, mapped, "...\n");
        }
        *phContainer = f.NewHandle();
        return f.End();
    });
}

ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return Run("SKF_OpenContainer", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szContainerName, "szContainerName") ||
            !f.Handle(phContainer, "phContainer"))
            return f.rv;
        SkfLog(4, "param szContainerName=[%.70s]\n", szContainerName);
        // Unlike SKF_CreateContainer, an empty name is not refused here, only one longer than 64
        // characters.
        if (strnlen(szContainerName, 65) > 64) return f.Fail(SAR_NAMELENERR, "ContainerName len is too long...\n");
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app, "...\n")) return f.rv;
        tagContCtx* cont = f.New<tagContCtx>("...\n");
        if (!cont) return f.rv;
        ULONG rv = KContainer_Open(app.get(), szContainerName, cont);
        if (rv) return f.Inner("KContainer_Open", rv, CF_GetRet(rv), "...\n");
        *phContainer = f.NewHandle();
        return f.End();
    });
}

ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return Run("SKF_DeleteContainer", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(szContainerName, "szContainerName")) return f.rv;
        SkfLog(4, "param szContainerName=[%.70s]\n", szContainerName);
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app, "...\n")) return f.rv;
        // The name's length is not checked before the delete.
        ULONG rv = KContainer_Delete(app.get(), szContainerName);
        if (rv) return f.Inner("KContainer_Delete", rv, CF_GetRet(rv), "...\n");
        return f.End();
    });
}

ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return Run("SKF_EnumContainer", [&](Frame& f) -> ULONG {
        if (!f.Handle(hApplication, "hApplication") || !f.Ptr(pulSize, "pulSize")) return f.rv;
        // A null szContainerName is only logged and is still passed to KContainer_Enum.
        if (!szContainerName) SkfLog(4, "szContainerName is NULL\n");
        CtxRef<tagAppCtx> app;
        if (!f.Lookup(hApplication, app, "...\n")) return f.rv;
        ULONG rv = KContainer_Enum(app.get(), szContainerName, pulSize);
        if (rv) return f.Inner("KContainer_Enum", rv, CF_GetRet(rv), "...\n");
        return f.End();
    });
}

ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
    return Run("SKF_CloseContainer", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer")) return f.rv;
        // As in SKF_CloseApplication, the handle is released directly with its tag, without a
        // lookup.
        if (!release_handle(&g_HandleTable, skf::hval(hContainer), CONT_CTX))
            return f.Fail(SAR_INVALIDHANDLEERR, "release_handle CONT_CTX err...\n");
        return f.End();
    });
}

ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return Run("SKF_GetContainerType", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pulContainerType, "pulContainerType")) return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont, "...\n")) return f.rv;
        ULONG rv = KContainer_GetType(cont.get(), pulContainerType);
        if (rv) return f.Inner("KContainer_GetType", rv, CF_GetRet(rv), "...\n");
        return f.End();
    });
}

ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    // The third argument replaces the default start line, so this export logs
    // "SKF_ImportCertificates start..." while its end line uses the singular name.
    return Run(
        "SKF_ImportCertificate",
        [&](Frame& f) -> ULONG {
            if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pbCert, "pbCert")) return f.rv;
            SkfLog(4, "param bSignFlag=[%d]\n", bSignFlag);
            SkfLog(4, "param ulCertLen=[%d]\n", static_cast<int>(ulCertLen));
            CtxRef<tagContCtx> cont;
            if (!f.Lookup(hContainer, cont, "...\n")) return f.rv;
            ULONG rv = KContainer_ImportCert(cont.get(), bSignFlag, pbCert, ulCertLen);
            if (rv) {
                SkfLog(1, "KContainer_ImportCert err[%#x]...\n", static_cast<unsigned>(rv));
                // Only a certificate the token refused takes its container
                // along; a missing login or bad argument leaves it intact.
                bool refusedByToken = rv != SAR_USER_NOT_LOGGED_IN && rv != SAR_INVALIDPARAMERR &&
                                      rv != 0x80000010 && rv != 0x8000000E && rv != 0x8000000F &&
                                      rv != 0x80000009;
                // rv is compared with two SAR_ constants and four hex codes. A container without
                // hAppCtx is not deleted, and the mapped code is returned directly because no new
                // handle is pending.
                if (refusedByToken && cont->hAppCtx) KContainer_Delete(cont->hAppCtx, cont->szName);
                return f.rv = CF_GetRet(rv);
            }
            KDeleteContainer(cont.get());
            // g_bIsCachePIN, a process-wide atomic, is reset to 0 after a successful import only
            // when g_bGenEccKeyPair is 0.
            if (!g_bGenEccKeyPair.load()) g_bIsCachePIN = 0;
            // The given text replaces the default end line; the result is still SAR_OK.
            return f.End("SKF_ImportCertificate end...\n");
        },
        "SKF_ImportCertificates start...\n");
}

ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    return Run("SKF_ExportCertificate", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pulCertLen, "pulCertLen")) return f.rv;
        // Only bSignFlag == 1 selects the first label; 0 or any other value, such as 2, logs the
        // second.
        SkfLog(4, "param bSignFlag=[%s]\n", bSignFlag == 1 ? "签名" : "加密");
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont, "...\n")) return f.rv;
        // pbCert is not checked for null and goes to KContainer_ExportCert as given in both calls.
        ULONG rv = KContainer_ExportCert(cont.get(), bSignFlag, pbCert, pulCertLen);
        // On 0x8000000E the export is retried once with the flag inverted: any nonzero flag
        // becomes FALSE and 0 becomes TRUE, so bSignFlag 2 retries with FALSE. The retry's failure
        // is what gets mapped and returned.
        if (rv == 0x8000000E) {
            rv = KContainer_ExportCert(cont.get(), bSignFlag ? FALSE : TRUE, pbCert, pulCertLen);
            if (rv) return f.Inner("KContainer_ExportCert", rv);
        } else if (rv) {
            // Any other failure is mapped through CF_GetRet without a retry.
            return f.Inner("KContainer_ExportCert", rv);
        }
        return f.End("SKF_ExportCertificate end...\n");
    });
}
