// Inner operations of applications and their named files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SKFFrame.h"

namespace {

// Maps the four SKF access rights to the token's access byte; any other right returns false, which
// KFile_Create reports as SAR_FAIL before the token is contacted.
bool rightToToken(ULONG ulRight, uint32_t* pByte) {
    switch (ulRight) {
        case SECURE_NEVER_ACCOUNT: *pByte = 0xEF; return true;
        case SECURE_ADM_ACCOUNT: *pByte = 0xF3; return true;
        case SECURE_USER_ACCOUNT: *pByte = 0xF1; return true;
        case SECURE_ANYONE_ACCOUNT: *pByte = 0xF0; return true;
        default: return false;
    }
}

// Inverse of rightToToken; only the low byte of the value from BSP_GetFileInfo is compared, and an
// unknown byte makes KFile_GetFileInfo fail with SAR_FAIL.
bool rightFromToken(uint32_t ulByte, ULONG* pRight) {
    switch (ulByte & 0xFF) {
        case 0xEF: *pRight = SECURE_NEVER_ACCOUNT; return true;
        case 0xF3: *pRight = SECURE_ADM_ACCOUNT; return true;
        case 0xF1: *pRight = SECURE_USER_ACCOUNT; return true;
        case 0xF0: *pRight = SECURE_ANYONE_ACCOUNT; return true;
        default: return false;
    }
}

// Yields nullptr both for a null context and for one without a device context, so each file
// operation turns both into SAR_INVALIDPARAMERR.
HDEVICE devOf(tagAppCtx* app) { return app && app->hDevCtx ? app->hDevCtx->hDev : nullptr; }

}  // namespace

// pObj must be the start of a tagAppCtx from the C allocator. The application is closed while the
// device context is still retained; only then is that reference dropped and the block freed.
void Destory_App_Handle(tagOBJECTHDR* pObj) {
    auto* ctx = reinterpret_cast<tagAppCtx*>(pObj);
    KApp_Close(ctx);
    skf_release(ctx->hDevCtx);
    free(ctx);
}

ULONG KApp_Create(tagDevCtx* dev, const char* szName, const char* szAdminPin, ULONG ulAdminRetry,
                  const char* szUserPin, ULONG ulUserRetry, ULONG ulRights, tagAppCtx* app) {
    if (!dev || !dev->hDev || !szName || !szAdminPin || !szUserPin || !app) return SAR_INVALIDPARAMERR;
    tagAPPLICATION* hApp = nullptr;
    // The retry counts are narrowed to one byte, so 300 would arrive as 44.
    uint32_t rv = BSP_CreateApplication(dev->hDev, szName, szAdminPin, static_cast<unsigned char>(ulAdminRetry),
                                        szUserPin, static_cast<unsigned char>(ulUserRetry), ulRights, &hApp);
    if (rv || !hApp) {
        SkfLog(1, "BSP_CreateApplication err[%#x]", rv);
        return SAR_FAIL;
    }
    // The context keeps the name as given, whereas KApp_Open stores the identifier's hex text; the
    // device context stays retained as long as the application context lives.
    snprintf(app->szAppID, sizeof app->szAppID, "%s", szName);
    app->hDevCtx = skf_retain(dev);
    app->hApp = hApp;
    return SAR_OK;
}

ULONG KApp_Enum(tagDevCtx* dev, char* szList, ULONG* pulSize) {
    if (!dev || !dev->hDev || !pulSize) return SAR_INVALIDPARAMERR;
    char buf[128] = {0};
    unsigned long size = sizeof buf;
    uint32_t rv = BSP_EnumApplication(dev->hDev, buf, &size);
    if (rv) {
        SkfLog(1, "BSP_EnumApplication err[%#x]", rv);
        return SAR_FAIL;
    }
    // Clamps the reported size to the local buffer so the copy below never reads past it.
    if (size > sizeof buf) size = sizeof buf;
    // The caller's size bounds the copy; a short buffer learns the size needed.
    if (szList && *pulSize < size) {
        *pulSize = static_cast<ULONG>(size);
        return SAR_BUFFER_TOO_SMALL;
    }
    // With a null szList only the size is returned: a 40-byte list gives *pulSize 40 and SAR_OK.
    if (szList) memcpy(szList, buf, size);
    *pulSize = static_cast<ULONG>(size);
    return SAR_OK;
}

ULONG KApp_Delete(tagDevCtx* dev, const char* szName) {
    if (!dev || !dev->hDev || !szName) return SAR_INVALIDPARAMERR;
    tagAPPLICATION* hApp = nullptr;
    // Deletion needs an open handle, so the application is opened just for it; the handle is
    // closed whether or not the delete succeeded.
    uint32_t rv = BSP_OpenApplication(dev->hDev, szName, &hApp);
    if (rv || !hApp) {
        SkfLog(1, "BSP_OpenApplication err[%#x]", rv);
        return SAR_FAIL;
    }
    rv = BSP_DeleteApplication(hApp);
    BSP_CloseApplication(hApp);
    if (rv) {
        SkfLog(1, "BSP_DeleteApplication err[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

ULONG KApp_Open(tagDevCtx* dev, const char* szName, tagAppCtx* app) {
    if (!dev || !dev->hDev || !szName || !app) return SAR_INVALIDPARAMERR;
    // Identifier: the name's bytes, padded with FF to 5 bytes, at most 16.
    unsigned char id[17] = {0};
    // Names longer than 16 bytes are cut to 16; shorter ones are padded, so "AB" becomes 41 42 FF
    // FF FF (n = 5) and the hex text "4142FFFFFF".
    size_t n = strnlen(szName, 16);
    memcpy(id, szName, n);
    while (n < 5) id[n++] = 0xFF;
    char hex[40] = {0};
    CGenUtil::AscToHex(hex, id, static_cast<int>(n));
    tagAPPLICATION* hApp = nullptr;
    // id stays NUL-terminated because byte n is never written and n is at most 16.
    uint32_t rv = BSP_OpenApplication(dev->hDev, reinterpret_cast<char*>(id), &hApp);
    if (rv || !hApp) {
        SkfLog(1, "BSP_OpenApplication err dwRet[%#x]", rv);
        return SAR_APPLICATION_NOT_EXISTS;
    }
    app->hDevCtx = skf_retain(dev);
    snprintf(app->szAppID, sizeof app->szAppID, "%s", hex);
    app->hApp = hApp;
    return SAR_OK;
}

ULONG KApp_Close(tagAppCtx* app) {
    // Closing twice is harmless: a null context or a cleared handle returns SAR_OK, and the handle
    // is cleared even when the close fails.
    if (!app || !app->hApp) return SAR_OK;
    uint32_t rv = BSP_CloseApplication(app->hApp);
    app->hApp = nullptr;
    return rv ? SAR_FAIL : SAR_OK;
}

ULONG KFile_Create(tagAppCtx* app, const char* szName, ULONG ulSize, ULONG ulReadRights, ULONG ulWriteRights) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szName) return SAR_INVALIDPARAMERR;
    uint32_t readByte = 0, writeByte = 0;
    if (!rightToToken(ulReadRights, &readByte) || !rightToToken(ulWriteRights, &writeByte)) return SAR_FAIL;
    uint32_t rv = BSP_CreateFile(hDev, szName, ulSize, readByte, writeByte);
    // Only the BSP's code for an existing file is translated; every other code, including 0, is
    // returned unchanged.
    if (rv == 0x80000012) return SAR_FILE_ALREADY_EXIST;
    return rv;
}

ULONG KFile_Delete(tagAppCtx* app, const char* szName) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szName) return SAR_INVALIDPARAMERR;
    return BSP_DeleteFile(hDev, szName);
}

ULONG KFile_Enum(tagAppCtx* app, char* szList, ULONG* pulSize) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !pulSize) return SAR_INVALIDPARAMERR;
    // The caller's capacity is passed through, and the size the BSP reports is written back
    // whatever the result.
    unsigned long size = *pulSize;
    uint32_t rv = BSP_EnumFiles(hDev, szList, &size);
    *pulSize = static_cast<ULONG>(size);
    return rv;
}

ULONG KFile_GetFileInfo(tagAppCtx* app, const char* szName, FILEATTRIBUTE* pAttr) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szName || !pAttr) return SAR_INVALIDPARAMERR;
    uint32_t size = 0, readByte = 0, writeByte = 0;
    uint32_t rv = BSP_GetFileInfo(hDev, szName, &size, &readByte, &writeByte);
    if (rv) return rv;
    ULONG readRight = 0, writeRight = 0;
    if (!rightFromToken(readByte, &readRight) || !rightFromToken(writeByte, &writeRight)) return SAR_FAIL;
    // FileName is zeroed first so that the copy, at most one byte shorter than the field, is
    // always terminated.
    memset(pAttr->FileName, 0, sizeof pAttr->FileName);
    // A 32-character name loses its last character to the terminator.
    memcpy(pAttr->FileName, szName, strnlen(szName, sizeof pAttr->FileName - 1));
    pAttr->FileSize = size;
    pAttr->ReadRights = readRight;
    pAttr->WriteRights = writeRight;
    return SAR_OK;
}

ULONG KFile_Read(tagAppCtx* app, const char* szName, ULONG ulOffset, ULONG ulSize, BYTE* pbOut, ULONG* pulOutLen) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szName || !pulOutLen) return SAR_INVALIDPARAMERR;
    unsigned long len = *pulOutLen;
    uint32_t rv = BSP_ReadFile(hDev, szName, ulOffset, ulSize, pbOut, &len);
    // *pulOutLen is the capacity on entry and is updated only on success.
    if (rv == 0) *pulOutLen = static_cast<ULONG>(len);
    return rv;
}

ULONG KFile_Write(tagAppCtx* app, const char* szName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szName || !pbData) return SAR_INVALIDPARAMERR;
    return BSP_WriteFile(hDev, szName, ulOffset, pbData, ulSize);
}
