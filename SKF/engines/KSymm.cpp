/*
 * Drives symmetric ciphers through a key context. SetSymmKey stores the key bytes, the algorithm
 * and a counted device reference. Init builds a new key object from the factory, loads the key,
 * and starts it with the direction, padding type and IV. Update, Final and Calc then work on that
 * object, and a call with null output returns only a length. CryptOnce runs the same Init, Update
 * and Final sequence on a temporary object with no context. Destory_Key_Handle wipes the stored
 * key before it frees the context.
 */
#include "KSymm.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "KeyFactory.h"
#include "SKFFrame.h"

// HCONTAINER gets another name while the BSP header is read, so that header's name does not
// collide with the SKF one.
#define HCONTAINER BSP_HCONTAINER
#include "BSPProvider_ECC.h"
#undef HCONTAINER

namespace {

CSymmKeyObj* KeyObj(tagKeyCtx* p) { return static_cast<CSymmKeyObj*>(p->pKeyObj); }

// Most that Update plus Final can write for ulInLen more bytes.
unsigned int TotalLen(CSymmKeyObj* obj, unsigned int ulInLen) {
    // The bytes Update writes for this input plus the most Final can add after it; null-output
    // queries report this total.
    const unsigned int upd = obj->GetOutLen(ulInLen);
    return upd + obj->GetFinalMaxLenAfter(ulInLen);
}

}  // namespace

void Destory_Key_Handle(tagOBJECTHDR* pObj) {
    auto* ctx = reinterpret_cast<tagKeyCtx*>(pObj);
    delete KeyObj(ctx);
    ctx->pKeyObj = nullptr;
    // The key bytes are zeroed before the block is freed.
    memset(ctx->bKey, 0, sizeof ctx->bKey);
    skf_release(ctx->hDevCtx);
    free(ctx);
}

ULONG KSymm_KeyLen(unsigned int ulAlgID) { return CKeyFactory::KeyLenOf(ulAlgID); }

ULONG KSymm_SetSymmKey(tagDevCtx* pDevCtx, unsigned char* pbKey, unsigned int ulAlgID, tagKeyCtx* pKeyCtx) {
    SkfLog(4, "KSymm_SetSymmKey start...\n");
    if (!pKeyCtx || !pbKey) return SAR_INVALIDPARAMERR;
    const unsigned int len = CKeyFactory::KeyLenOf(ulAlgID);
    // An identifier whose key would not fit bKey is refused in the same way as an unknown one.
    if (!len || len > sizeof pKeyCtx->bKey) {
        SkfLog(4, "not support alg[%#x]\n", ulAlgID);
        return 1;
    }
    pKeyCtx->ulKeyLen = len;
    pKeyCtx->ulAlgID = ulAlgID;
    memcpy(pKeyCtx->bKey, pbKey, len);
    if (pKeyCtx->hDevCtx != pDevCtx) {
        skf_release(pKeyCtx->hDevCtx);
        pKeyCtx->hDevCtx = skf_retain(pDevCtx);
    }
    SkfLog(4, "KSymm_SetSymmKey end...\n");
    return SAR_OK;
}

ULONG KSymm_Init(tagKeyCtx* pKeyCtx, unsigned int ulDirection, BLOCKCIPHERPARAM param) {
    if (!pKeyCtx) return SAR_INVALIDPARAMERR;
    std::unique_ptr<CSymmKeyObj> obj(CKeyFactory::GetInstance()->CreateSymmKeyObj(pKeyCtx->ulAlgID));
    if (!obj) {
        SkfLog(4, "CreateSymmKeyObj [%#x]\n", static_cast<unsigned>(pKeyCtx->ulAlgID));
        return 1;
    }
    obj->SetKeyValue(pKeyCtx->bKey, pKeyCtx->ulKeyLen);
    // With no device context, a null device is passed; the key object decides whether it needs
    // one.
    void* hDev = pKeyCtx->hDevCtx ? pKeyCtx->hDevCtx->hDev : nullptr;
    // The low byte of the identifier is passed as the mode.
    unsigned int rv = obj->Init(hDev, ulDirection, param.PaddingType, static_cast<unsigned char>(pKeyCtx->ulAlgID & 0xFF),
                                param.IV);
    // The context keeps the object either way: a failed Init leaves it
    // without padding, so later calls fail instead of using an old chain.
    delete KeyObj(pKeyCtx);
    pKeyCtx->pKeyObj = obj.release();
    if (rv) {
        SkfLog(4, "Init err[%#x]\n", rv);
        return rv;
    }
    return SAR_OK;
}

ULONG KSymm_Update(tagKeyCtx* pKeyCtx, unsigned char* pbIn, unsigned int ulInLen, unsigned int,
                   unsigned char* pbOut, unsigned int* pulOutLen) {
    if (!pKeyCtx || !pulOutLen) return SAR_INVALIDPARAMERR;
    CSymmKeyObj* obj = KeyObj(pKeyCtx);
    // An object with no padding means Init was never called or failed, and every cipher call then
    // returns SYMM_ERR_NOPAD.
    if (!obj || !obj->HasPad()) return SYMM_ERR_NOPAD;
    // With null pbOut the size check is skipped, and the object's Update handles the call.
    if (pbOut) {
        const unsigned int need = obj->GetOutLen(ulInLen);
        if (*pulOutLen < need) {
            *pulOutLen = need;
            return SAR_BUFFER_TOO_SMALL;
        }
    }
    return obj->Update(pbIn, ulInLen, pbOut, pulOutLen);
}

ULONG KSymm_Final(tagKeyCtx* pKeyCtx, unsigned int, unsigned char* pbOut, unsigned int* pulOutLen) {
    if (!pKeyCtx || !pulOutLen) return SAR_INVALIDPARAMERR;
    CSymmKeyObj* obj = KeyObj(pKeyCtx);
    if (!obj || !obj->HasPad()) return SYMM_ERR_NOPAD;
    if (!pbOut) {
        *pulOutLen = obj->GetFinalMaxLenAfter(0);
        return SAR_OK;
    }
    const unsigned int cap = *pulOutLen;
    unsigned int rv = obj->Final(pbOut, pulOutLen);
    // A buffer error becomes SAR_BUFFER_TOO_SMALL only when the object raised *pulOutLen above the
    // capacity, that is, when it reported the length it needs.
    if (rv == SYMM_ERR_BUFFER && *pulOutLen > cap) return SAR_BUFFER_TOO_SMALL;
    return rv;
}

ULONG KSymm_Calc(tagKeyCtx* pKeyCtx, unsigned char* pbIn, unsigned int ulInLen, unsigned int ulDirection,
                 unsigned char* pbOut, unsigned int* pulOutLen) {
    if (!pKeyCtx || !pulOutLen) return SAR_INVALIDPARAMERR;
    CSymmKeyObj* obj = KeyObj(pKeyCtx);
    if (!obj || !obj->HasPad()) return SYMM_ERR_NOPAD;
    if (!pbOut) {
        *pulOutLen = TotalLen(obj, ulInLen);
        return SAR_OK;
    }
    const unsigned int cap = *pulOutLen;
    // Update is given the whole capacity and Final gets what is left; with cap 48 and 32 bytes
    // from Update, Final writes at pbOut+32 with room for 16.
    unsigned int upd = cap;
    ULONG rv = KSymm_Update(pKeyCtx, pbIn, ulInLen, ulDirection, pbOut, &upd);
    if (rv) {
        // On a short buffer the caller is told the total for Update and Final, not just Update's
        // part.
        if (rv == SAR_BUFFER_TOO_SMALL) *pulOutLen = TotalLen(obj, ulInLen);
        return rv;
    }
    unsigned int fin = cap - upd;
    rv = KSymm_Final(pKeyCtx, ulDirection, pbOut + upd, &fin);
    if (rv) {
        if (rv == SAR_BUFFER_TOO_SMALL) *pulOutLen = upd + fin;
        return rv;
    }
    *pulOutLen = upd + fin;
    return SAR_OK;
}

ULONG KSymm_GenRandom(tagDevCtx* pDevCtx, unsigned char* pbRandom, unsigned int ulRandomLen) {
    if (!pDevCtx || !pDevCtx->hDev) {
        SkfLog(4, "[%s]Null Pointer: \n", "pDevCtx->hDev");
        return SAR_INVALIDPARAMERR;
    }
    // The length is copied into the uint32_t the BSP call takes, and its result code is returned
    // unchanged.
    uint32_t len = ulRandomLen;
    return BSP_GenerateRandom(pDevCtx->hDev, pbRandom, &len);
}

ULONG KSymm_MacInit(tagKeyCtx*) { return 0; }
ULONG KSymm_Mac(tagKeyCtx*) { return 0; }
ULONG KSymm_MacUpdate(tagKeyCtx*) { return 0; }
ULONG KSymm_MacFinal(tagKeyCtx*) { return 0; }

ULONG KSymm_CryptOnce(HDEVICE hDev, unsigned int ulAlgID, const unsigned char* pbKey, unsigned int ulDirection,
                      unsigned int ulPadType, const unsigned char* pbIV, const unsigned char* pbIn,
                      unsigned int ulInLen, unsigned char* pbOut, unsigned int* pulOutLen) {
    // A zero ulInLen allows a null pbIn.
    if (!pbKey || !pulOutLen || (ulInLen && !pbIn)) return SAR_INVALIDPARAMERR;
    std::unique_ptr<CSymmKeyObj> obj(CKeyFactory::GetInstance()->CreateSymmKeyObj(ulAlgID));
    if (!obj) return 1;
    // pbKey must hold as many bytes as the object's own key length.
    obj->SetKeyValue(const_cast<unsigned char*>(pbKey), obj->KeyLen());
    unsigned char iv[SYMM_MAX_BLOCK] = {0};
    // A null pbIV leaves a zero IV; otherwise BlockLen bytes are copied.
    if (pbIV) memcpy(iv, pbIV, obj->BlockLen());
    unsigned int rv = obj->Init(hDev, ulDirection, ulPadType, static_cast<unsigned char>(ulAlgID & 0xFF), iv);
    if (rv) return rv;
    // The length is computed after Init because the padding set there changes the Final part.
    const unsigned int need = obj->GetOutLen(ulInLen) + obj->GetFinalMaxLenAfter(ulInLen);
    if (!pbOut) {
        *pulOutLen = need;
        return SAR_OK;
    }
    const unsigned int cap = *pulOutLen;
    unsigned int upd = cap;
    // Only Update's part is checked here; a shortage for Final is found after Update has run.
    if (cap < obj->GetOutLen(ulInLen)) {
        *pulOutLen = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    rv = obj->Update(const_cast<unsigned char*>(pbIn), ulInLen, pbOut, &upd);
    if (rv) return rv;
    unsigned int fin = cap - upd;
    rv = obj->Final(pbOut + upd, &fin);
    if (rv == SYMM_ERR_BUFFER && fin > cap - upd) {
        *pulOutLen = upd + fin;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (rv) return rv;
    *pulOutLen = upd + fin;
    return SAR_OK;
}
