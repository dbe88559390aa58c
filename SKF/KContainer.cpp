// Inner operations of containers and their certificates.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SKFFrame.h"

namespace {

// Gives the base-layer device behind an application context, or null when the context or its
// device context is missing; every entry point below turns that null into SAR_INVALIDPARAMERR.
HDEVICE devOf(tagAppCtx* app) { return app && app->hDevCtx ? app->hDevCtx->hDev : nullptr; }

// Frees a base-layer container handle when leaving scope.
struct ContainerHandle {
    // BSP_FindContainer fills this through &h. The destructor frees only a non-null handle, so a
    // lookup that leaves it null frees nothing.
    BSP_HCONTAINER h = nullptr;
    ~ContainerHandle() {
        if (h) BSP_FreeContainer(h);
    }
};

// Names of the application's containers (at most 15).
uint32_t listContainers(HDEVICE hDev, std::vector<std::string>* names) {
    // The buffer holds up to 15 names, each read up to its NUL. strnlen and the pos guard keep an
    // unterminated last name inside the buffer. Example: "A\0BC\0" with count 2 gives "A" then
    // "BC", with pos moving 0, 2, 5.
    std::vector<char> buf(984, '\0');
    // Goes in as 15, and the loop then uses whatever count the call leaves.
    uint32_t count = 15;
    uint32_t rv = BSP_EnumContainers(hDev, buf.data(), &count);
    if (rv) return rv;
    size_t pos = 0;
    for (uint32_t i = 0; i < count && pos < buf.size(); ++i) {
        size_t n = strnlen(&buf[pos], buf.size() - pos);
        names->emplace_back(&buf[pos], n);
        pos += n + 1;
    }
    return 0;
}

// With COS 64 and above the token must hold a verified PIN before a
// certificate is written; the cached PIN is verified again when it does not.
ULONG ensureLoggedIn(tagContCtx* cont) {
    // hAppCtx and hDevCtx are dereferenced unchecked, so the caller must have checked that chain
    // first, as KContainer_ImportCert does.
    tagDevCtx* dev = cont->hAppCtx->hDevCtx;
    tagDEVICE_INFOMATION info;
    memset(&info, 0, sizeof info);
    uint32_t rv = BSP_GetDeviceInfo(dev->hDev, &info);
    if (rv) return rv;
    // Older tokens return here before any transaction is opened.
    if (info.ulCOSVersion < 64) return SAR_OK;
    CBSPTransaction trans(dev->hDev);
    if (!trans.ok()) return 0x80000010;
    unsigned char state = 0;
    // A non-zero state counts as logged in. When the query itself fails, the code falls through to
    // the cached PIN.
    if (FSP_GetCurrentSafeState(dev->hDev, &state) == 0 && state != 0) return SAR_OK;
    // An administrator PIN in the cache would burn a user-PIN try.
    if (!g_bIsCachePIN.load() || g_nCachePinType.load() != USER_TYPE) return SAR_USER_NOT_LOGGED_IN;
    char pin[260] = {0};
    unsigned int len = sizeof pin - 1;
    // The cached PIN is read from the record named by the device's szDevName. len goes in as 259,
    // so the text keeps room for a NUL.
    if (!ReadFileMapping(dev->szDevName, pin, &len, 1)) {
        SkfLog(1, "cahce Pin err\n");
        return SAR_USER_NOT_LOGGED_IN;
    }
    // Clamps a reported length above the buffer before the PIN is sent.
    if (len > sizeof pin - 1) len = sizeof pin - 1;
    rv = BSP_VerifyPIN(dev->hDev, 1, 0, reinterpret_cast<unsigned char*>(pin), len);
    // Wiped before the result is checked, so both the success and failure paths leave no PIN on
    // the stack.
    memset(pin, 0, sizeof pin);
    if (rv) {
        SkfLog(1, "%s:%d: verify pin error", __FILE__, __LINE__);
        return SAR_USER_NOT_LOGGED_IN;
    }
    return SAR_OK;
}

}  // namespace

// Releases the base container handle, then drops the counted reference on the application context
// (skf_release also nulls the field), then frees the context memory.
void Destory_Con_Handle(tagOBJECTHDR* pObj) {
    auto* ctx = reinterpret_cast<tagContCtx*>(pObj);
    KContainer_Close(ctx);
    skf_release(ctx->hAppCtx);
    free(ctx);
}

// On success the context owns the new handle and a reference to app, and szName holds at most the
// first 64 characters. On failure cont is left untouched. A zero result with a null handle is
// reported as SAR_FAIL.
ULONG KContainer_Create(tagAppCtx* app, const char* szName, tagContCtx* cont) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szName || !cont) return SAR_INVALIDPARAMERR;
    BSP_HCONTAINER hCon = nullptr;
    uint32_t rv = BSP_CreateContainer(hDev, szName, &hCon);
    if (rv || !hCon) {
        SkfLog(1, "BSP_CreateContainer err[%#x]\n", rv);
        return rv ? rv : SAR_FAIL;
    }
    cont->hCon = hCon;
    cont->hAppCtx = skf_retain(app);
    snprintf(cont->szName, sizeof cont->szName, "%.64s", szName);
    return SAR_OK;
}

// Same contract as KContainer_Create, but for a container that already exists.
ULONG KContainer_Open(tagAppCtx* app, const char* szName, tagContCtx* cont) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szName || !cont) return SAR_INVALIDPARAMERR;
    BSP_HCONTAINER hCon = nullptr;
    uint32_t rv = BSP_FindContainer(hDev, szName, &hCon);
    if (rv || !hCon) {
        SkfLog(1, "BSP_FindContainer err[%#x]\n", rv);
        return rv ? rv : SAR_FAIL;
    }
    cont->hCon = hCon;
    cont->hAppCtx = skf_retain(app);
    snprintf(cont->szName, sizeof cont->szName, "%.64s", szName);
    return SAR_OK;
}

// A second call returns SAR_OK, because hCon is cleared even when freeing fails. The application
// reference is kept here; Destory_Con_Handle drops it.
ULONG KContainer_Close(tagContCtx* cont) {
    if (!cont || !cont->hCon) return SAR_OK;
    uint32_t rv = BSP_FreeContainer(cont->hCon);
    cont->hCon = nullptr;
    if (rv) SkfLog(1, "BSP_FreeContainer err[%#x]\n", rv);
    return rv;
}

ULONG KContainer_Delete(tagAppCtx* app, const char* szName) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szName) return SAR_INVALIDPARAMERR;
    // The found handle is freed on every return path, including after a successful delete.
    ContainerHandle found;
    uint32_t rv = BSP_FindContainer(hDev, szName, &found.h);
    if (rv) {
        SkfLog(1, "BSP_FindContainer err[%#x]\n", rv);
        return rv;
    }
    rv = BSP_DeleteContainer(found.h);
    if (rv) SkfLog(1, "BSP_DeleteContainer err[%#x]\n", rv);
    return rv;
}

ULONG KContainer_Enum(tagAppCtx* app, char* szList, ULONG* pulSize) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !pulSize) return SAR_INVALIDPARAMERR;
    // Same 984-byte, 15-name limit as listContainers.
    std::vector<char> buf(984, '\0');
    uint32_t count = 15;
    uint32_t rv = BSP_EnumContainers(hDev, buf.data(), &count);
    if (rv) {
        SkfLog(1, "BSP_EnumContainers err[%#x]", rv);
        return rv;
    }
    // An empty application gives size 0 and leaves szList unwritten.
    if (count == 0) {
        *pulSize = 0;
        return SAR_OK;
    }
    // total counts each name with its NUL, plus one closing NUL. Example: "A" and "BC" give 6; the
    // 5 bytes "A\0BC\0" are copied and szList[5] gets the final NUL. A null szList only reports
    // the size.
    size_t total = CF_NameListSize(buf.data(), buf.size(), count);
    if (szList) {
        // The needed size goes back in *pulSize, so the caller can retry with a large enough
        // buffer.
        if (*pulSize < total) {
            SkfLog(1, "buffer len too short need[%d] act[%d]\n", static_cast<int>(total), static_cast<int>(*pulSize));
            *pulSize = static_cast<ULONG>(total);
            return SAR_BUFFER_TOO_SMALL;
        }
        memcpy(szList, buf.data(), total - 1);
        szList[total - 1] = '\0';
    }
    *pulSize = static_cast<ULONG>(total);
    return SAR_OK;
}

ULONG KContainer_GetType(tagContCtx* cont, ULONG* pulType) {
    if (!cont || !cont->hCon || !pulType) return SAR_INVALIDPARAMERR;
    unsigned char type = 0;
    uint32_t rv = BSP_GetContainerType(cont->hCon, &type);
    if (rv) {
        SkfLog(1, "BSP_GetContainerType err[%#x]", rv);
        return rv;
    }
    *pulType = type;
    return SAR_OK;
}

ULONG KContainer_ImportCert(tagContCtx* cont, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    // Checks the whole chain that ensureLoggedIn dereferences and logs the first missing link.
    const char* missing = !cont || !cont->hCon                        ? "pContCtx->hCon"
                          : !cont->hAppCtx                            ? "pContCtx->hAppCtx"
                          : !cont->hAppCtx->hDevCtx                   ? "pContCtx->hAppCtx->hDevCtx"
                          : !cont->hAppCtx->hDevCtx->hDev             ? "pContCtx->hAppCtx->hDevCtx->hDev"
                                                                      : nullptr;
    if (missing) {
        SkfLog(4, "[%s]Null Pointer: \n", missing);
        return SAR_INVALIDPARAMERR;
    }
    // The certificate goes beside a key that exists, the requested usage first.
    uint32_t keyLen = 0;
    unsigned char slot;
    // Only a flag equal to 1 prefers slot 2; any other value, 2 included, prefers slot 1. The
    // preferred slot is used when its key length reads as non-zero, otherwise the other slot.
    // Example: bSignFlag 1 with an empty slot 2 puts the certificate in slot 1.
    if (bSignFlag == 1)
        slot = (BSP_GetKeyLen(cont->hCon, 2, &keyLen) == 0 && keyLen != 0) ? 2 : 1;
    else
        slot = (BSP_GetKeyLen(cont->hCon, 1, &keyLen) == 0 && keyLen != 0) ? 1 : 2;
    // Runs after the slot choice and before the write, so a missing login stops the import before
    // anything is written.
    ULONG rv = ensureLoggedIn(cont);
    if (rv) return rv;
    uint32_t brv = BSP_ImportCert(cont->hCon, slot, pbCert, ulCertLen);
    if (brv) {
        SkfLog(1, "BSP_ImportCert err[%#x]", brv);
        return brv;
    }
    return SAR_OK;
}

ULONG KContainer_ExportCert(tagContCtx* cont, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    SkfLog(4, "KContainer_ExportCert start...\n");
    if (!cont || !cont->hCon) {
        SkfLog(4, "[%s]Null Pointer: \n", "pContCtx->hCon");
        return SAR_INVALIDPARAMERR;
    }
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    // The flag chooses the slot; an empty slot answers 0x8000000E and the
    // caller then asks for the other one.
    unsigned char slot = bSignFlag ? 2 : 1;
    // Here any non-zero flag reads slot 2. The certificate is read into a 4096-byte local buffer,
    // and a reported length above that is refused as SAR_FAIL.
    std::vector<unsigned char> buf(4096);
    uint32_t len = static_cast<uint32_t>(buf.size());
    uint32_t rv = BSP_ExportCert(cont->hCon, slot, buf.data(), &len);
    if (rv) {
        SkfLog(1, "BSP_ExportCert err[%#x]", rv);
        return rv;
    }
    if (len > buf.size()) return SAR_FAIL;
    // A null pbCert is a size query. A short buffer gets the needed length together with
    // SAR_BUFFER_TOO_SMALL.
    if (!pbCert) {
        *pulCertLen = len;
    } else if (*pulCertLen < len) {
        *pulCertLen = len;
        return SAR_BUFFER_TOO_SMALL;
    } else {
        memcpy(pbCert, buf.data(), len);
        *pulCertLen = len;
    }
    SkfLog(4, "KContainer_ExportCert end...\n");
    return SAR_OK;
}

// Deletes every other container of the application whose type equals this container's type,
// keeping the one whose name matches cont->szName. Example: with "A" and "B" of type 1 and "C" of
// type 2, a call on "A" deletes only "B".
ULONG KDeleteContainer(tagContCtx* cont) {
    SkfLog(4, "KDeleteContainer start...\n");
    ULONG type = 0;
    ULONG rv = KContainer_GetType(cont, &type);
    if (rv) return rv;
    HDEVICE hDev = devOf(cont->hAppCtx);
    if (!hDev) return SAR_INVALIDPARAMERR;
    std::vector<std::string> names;
    rv = listContainers(hDev, &names);
    if (rv) return rv;
    for (const std::string& name : names) {
        ContainerHandle other;
        // Containers that cannot be found or typed are skipped, and a failed delete is ignored, so
        // the call still returns SAR_OK. Each handle is freed at the end of its iteration.
        if (BSP_FindContainer(hDev, name.c_str(), &other.h) || !other.h) continue;
        unsigned char otherType = 0;
        if (BSP_GetContainerType(other.h, &otherType)) continue;
        if (name != cont->szName && otherType == type) BSP_DeleteContainer(other.h);
    }
    SkfLog(4, "KDeleteContainer end...\n");
    return SAR_OK;
}
