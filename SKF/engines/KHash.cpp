/*
 * Runs the digest calls on a hash context that moves through three states. Init gets a host or
 * token hash object from the factory, feeds it the SM2 Z value when asked, and only then puts it
 * in the context with state INIT. Digest goes from INIT to DONE in one call; Update goes to DATA
 * and Final goes from DATA to DONE. Finishing stores the digest in the object, so KHash_GetDigest
 * can return it to the signing calls. ParseData and GenerateFileSignXML turn a transaction
 * document into the display XML.
 */
#include "KHash.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "support/Base64.h"
#include "KeyFactory.h"
#include "SKFFrame.h"
#include "sm2.h"
#include "support/uYXML.h"

namespace {

// Casts the opaque hHash pointer back to the base class; callers check it for null first.
CHashObject* HashObj(tagHashCtx* p) { return static_cast<CHashObject*>(p->hHash); }

// Every null-pointer check logs the parameter name and returns the same code, SAR_INVALIDPARAMERR.
ULONG NullPtr(const char* szName) {
    SkfLog(4, "[%s]Null Pointer: \n", szName);
    return SAR_INVALIDPARAMERR;
}

// The checks every digest call after the first makes.
ULONG CheckCtx(tagHashCtx* pHashCtx) {
    // A null context and a context with no object give the same error.
    if (!pHashCtx || !pHashCtx->hHash) return NullPtr("pHashCtx->hHash");
    if (!pHashCtx->hDevCtx) return NullPtr("pHashCtx->hDevCtx");
    if (!pHashCtx->hDevCtx->hDev) return NullPtr("pHashCtx->hDevCtx->hDev");
    return SAR_OK;
}

}  // namespace

// Deletes the object, then drops the counted device reference, then frees the context block
// itself.
void Destory_Hash_Handle(tagOBJECTHDR* pObj) {
    auto* ctx = reinterpret_cast<tagHashCtx*>(pObj);
    delete HashObj(ctx);
    ctx->hHash = nullptr;
    skf_release(ctx->hDevCtx);
    free(ctx);
}

ULONG KHash_DigestInit(tagDevCtx* pDevCtx, unsigned int ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                       unsigned int ulIDLen, tagHashCtx* pHashCtx) {
    SkfLog(4, "KHash_DigestInit start...\n");
    if (!pDevCtx) return NullPtr("pDevCtx");
    if (!pDevCtx->hDev) return NullPtr("pDevCtx->hDev");
    if (!pHashCtx) return NullPtr("pHashCtx");
    // The unique_ptr owns the new object until every step has worked, so an early return leaves
    // the context's old object and state as they were.
    std::unique_ptr<CHashObject> obj(
        CKeyFactory::GetInstance()->CreateHashObj(ulAlgID, pDevCtx->ulCOSVersion, pDevCtx->hDev));
    if (!obj) {
        SkfLog(1, "CreateHashObj err\n");
        return SAR_INVALIDPARAMERR;
    }
    unsigned int rv = obj->HashInit();
    if (rv) {
        SkfLog(1, "HashInit ulAlgID[%#x] err[%#x]\n", ulAlgID, rv);
        return rv;
    }
    // The Z value is hashed only for SM3 with a public key given; other algorithms ignore pPubKey,
    // pucID and ulIDLen.
    if (ulAlgID == HASH_ALG_SM3 && pPubKey) {
        // A zero ulIDLen with a null pucID is accepted.
        if (ulIDLen && !pucID) return NullPtr("pucID");
        SM2_PUBKEY pub;
        pub.bits = 256;
        // Takes the last 32 bytes of each coordinate field; with a 64-byte field the copy starts
        // at offset 32.
        memcpy(pub.x, pPubKey->XCoordinate + sizeof pPubKey->XCoordinate - 32, 32);
        memcpy(pub.y, pPubKey->YCoordinate + sizeof pPubKey->YCoordinate - 32, 32);
        unsigned char z[32];
        int zr = SM2_GetZVal(&pub, pucID, ulIDLen, z);
        if (zr) return SAR_FAIL;
        SkfLogHex(4, "ZValue:", z, sizeof z);
        rv = obj->HashUpdate(z, sizeof z);
        if (rv) {
            SkfLog(1, "HashUpdate ZVal err[%#x]\n", rv);
            return rv;
        }
    }
    // The old object is replaced only at this point; deleting a null pointer does nothing.
    delete HashObj(pHashCtx);
    pHashCtx->hHash = obj.release();
    pHashCtx->ulState = HASH_STATE_INIT;
    // When the context already refers to this device context nothing changes, so the reference it
    // holds is never dropped and taken again.
    if (pHashCtx->hDevCtx != pDevCtx) {
        skf_release(pHashCtx->hDevCtx);
        pHashCtx->hDevCtx = skf_retain(pDevCtx);
    }
    pHashCtx->ulAlgID = ulAlgID;
    SkfLog(4, "KHash_DigestInit end...\n");
    return SAR_OK;
}

// A null output asks for the length; a short buffer is refused before the
// digest is finished, since a finished digest cannot be handed out again.
static ULONG QueryOrCheckRoom(CHashObject* obj, unsigned char* pbOut, unsigned int* pulLen, bool* pbAnswered) {
    // Example: SHA-256 (size 32) with *pulLen 20 counts as answered, sets *pulLen to 32 and
    // returns SAR_BUFFER_TOO_SMALL without touching the object, so the caller can retry.
    const unsigned int size = obj->GetHashSize();
    *pbAnswered = !pbOut || *pulLen < size;
    if (!*pbAnswered) return SAR_OK;
    const bool query = !pbOut;
    *pulLen = size;
    return query ? SAR_OK : SAR_BUFFER_TOO_SMALL;
}

// Finishes the digest into the caller's buffer and keeps it for the signing calls.
static ULONG FinishInto(tagHashCtx* pHashCtx, CHashObject* obj, unsigned char* pbOut, unsigned int* pulLen) {
    // HASH_MAX_SIZE (64) covers all three digest sizes and is passed to HashFinal as the capacity.
    unsigned char digest[HASH_MAX_SIZE];
    unsigned int len = sizeof digest;
    ULONG rv = obj->HashFinal(digest, &len);
    if (rv) {
        SkfLog(1, "HashFinal err[%#x]\n", static_cast<unsigned>(rv));
        return rv;
    }
    // QueryOrCheckRoom has already checked room for GetHashSize, so this only catches a HashFinal
    // that returns more than that.
    if (*pulLen < len) return SAR_BUFFER_TOO_SMALL;
    memcpy(pbOut, digest, len);
    *pulLen = len;
    // The digest is kept before the state becomes DONE, which KHash_GetDigest requires.
    obj->KeepDigest(digest, len);
    pHashCtx->ulState = HASH_STATE_DONE;
    return SAR_OK;
}

ULONG KHash_Digest(tagHashCtx* pHashCtx, unsigned char* pbData, unsigned int ulDataLen, unsigned char* pbHashData,
                   unsigned int* pulHashLen) {
    SkfLog(4, "KHash_Digest start...\n");
    ULONG rv = CheckCtx(pHashCtx);
    if (rv) return rv;
    if (!pulHashLen) return NullPtr("pulHashLen");
    // The one-shot call works only straight after Init; once Update has been called it is refused.
    if (pHashCtx->ulState != HASH_STATE_INIT) {
        SkfLog(1, "hash state err[%d]\n", static_cast<int>(pHashCtx->ulState));
        return SAR_HASHERR;
    }
    CHashObject* obj = HashObj(pHashCtx);
    bool answered = false;
    rv = QueryOrCheckRoom(obj, pbHashData, pulHashLen, &answered);
    // A length query or a short buffer returns before any data is hashed, and the state stays
    // INIT, so the real call can follow.
    if (rv || answered) return rv;
    rv = obj->HashUpdate(pbData, ulDataLen);
    if (rv) {
        SkfLog(1, "HashUpdate err[%#x]\n", static_cast<unsigned>(rv));
        return rv;
    }
    rv = FinishInto(pHashCtx, obj, pbHashData, pulHashLen);
    if (rv == SAR_OK) SkfLog(4, "KHash_Digest end...\n");
    return rv;
}

ULONG KHash_DigestUpdate(tagHashCtx* pHashCtx, unsigned char* pbData, unsigned int ulDataLen) {
    SkfLog(4, "KHash_DigestUpdate start...\n");
    ULONG rv = CheckCtx(pHashCtx);
    if (rv) return rv;
    // Update is allowed in INIT or DATA, and repeated calls add to the same digest.
    if (pHashCtx->ulState == HASH_STATE_DONE) {
        SkfLog(1, "hash state err[%d]\n", static_cast<int>(pHashCtx->ulState));
        return 1;
    }
    rv = HashObj(pHashCtx)->HashUpdate(pbData, ulDataLen);
    if (rv) {
        SkfLog(1, "HashUpdate err[%#x]\n", static_cast<unsigned>(rv));
        return rv;
    }
    // DATA means at least one Update has been made, which Final requires.
    pHashCtx->ulState = HASH_STATE_DATA;
    SkfLog(4, "KHash_DigestUpdate end...\n");
    return SAR_OK;
}

ULONG KHash_DigestFinal(tagHashCtx* pHashCtx, unsigned char* pHashData, unsigned int* pulHashLen) {
    ULONG rv = CheckCtx(pHashCtx);
    if (rv) return rv;
    if (!pulHashLen) return NullPtr("pulHashLen");
    // Init followed directly by Final is refused; an empty message needs an Update with no data or
    // the one-shot call.
    if (pHashCtx->ulState != HASH_STATE_DATA) {
        SkfLog(1, "hash state err[%d]\n", static_cast<int>(pHashCtx->ulState));
        return SAR_HASHERR;
    }
    CHashObject* obj = HashObj(pHashCtx);
    bool answered = false;
    rv = QueryOrCheckRoom(obj, pHashData, pulHashLen, &answered);
    if (rv || answered) return rv;
    rv = FinishInto(pHashCtx, obj, pHashData, pulHashLen);
    if (rv == SAR_OK) SkfLog(4, "KHash_DigestFinal end...\n");
    return rv;
}

ULONG KHash_GetDigest(tagHashCtx* pHashCtx, unsigned char* pbDigest, unsigned int* pulDigestLen) {
    // Unlike the other calls, this one does not check the device context, because it reads only
    // the digest the object kept.
    if (!pHashCtx || !pHashCtx->hHash || !pulDigestLen) return SAR_INVALIDPARAMERR;
    if (pHashCtx->ulState != HASH_STATE_DONE) return SAR_HASHOBJERR;
    unsigned char kept[HASH_MAX_SIZE];
    // n is the kept length, at most the 64-byte local buffer.
    unsigned int n = HashObj(pHashCtx)->KeptDigest(kept, sizeof kept);
    if (!pbDigest) {
        *pulDigestLen = n;
        return SAR_OK;
    }
    if (*pulDigestLen < n) {
        *pulDigestLen = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbDigest, kept, n);
    *pulDigestLen = n;
    return SAR_OK;
}

int KHash_IsOnToken(tagHashCtx* pHashCtx) {
    // A null context, or a context with no object, gives 0, because dynamic_cast of a null pointer
    // is null.
    return pHashCtx && dynamic_cast<CDevHashObj*>(HashObj(pHashCtx)) != nullptr;
}

// ---- the display document ----

int GenerateFileSignXML(char* pszTextArea, int nTextLen, char* pszHashHex, char* pszOut) {
    // The text goes between kHead and kMiddle, and the hex digest goes between kMiddle and kTail.
    static const char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><T><D><M><v>";
    static const char kMiddle[] = "</v></M></D><E><M><k>showType:</k><v>Y</v></M><M><k>hashValue</k><v>";
    static const char kTail[] = "</v></M></E></T>";
    // The parts are written in order with no terminating NUL, and the return value counts every
    // byte written.
    if (!pszTextArea || !pszHashHex || !pszOut || nTextLen < 0) return -1;
    int n = 0;
    // Appends len bytes at offset n and moves n on by the same amount.
    auto put = [&](const char* p, size_t len) {
        memcpy(pszOut + n, p, len);
        n += static_cast<int>(len);
    };
    put(kHead, sizeof kHead - 1);
    put(pszTextArea, static_cast<size_t>(nTextLen));
    put(kMiddle, sizeof kMiddle - 1);
    put(pszHashHex, strlen(pszHashHex));
    put(kTail, sizeof kTail - 1);
    return n;
}

int ParseData(unsigned char* pbOut, unsigned int* pulOutLen, unsigned char* pbIn, unsigned int ulInLen) {
    // An empty input is rejected here, before the pass-through case below.
    if (!pbOut || !pulOutLen || !pbIn || ulInLen == 0) {
        SkfLog(1, "ParseData err\n");
        return static_cast<int>(SAR_INVALIDPARAMERR);
    }
    std::unique_ptr<TYXML> xml(new TYXML());
    xml->XML_init();
    // Input longer than XML_INPUT_MAX is never parsed; it passes through unchanged.
    const int fed = ulInLen > XML_INPUT_MAX ? XML_INPUT_MAX + 1 : static_cast<int>(ulInLen);
    const bool parsed = ulInLen <= XML_INPUT_MAX && xml->ParseALLXML(reinterpret_cast<char*>(pbIn), fed) == 0;
    if (!parsed || !xml->IsValidXML()) {
        if (*pulOutLen < ulInLen) {
            SkfLog(1, "Buffer to small \n");
            return -1;
        }
        // memmove, so pbOut may overlap pbIn.
        memmove(pbOut, pbIn, ulInLen);
        *pulOutLen = ulInLen;
        return 0;
    }
    std::unique_ptr<char[]> display(new char[XML_TEXT_MAX + 1]);
    std::unique_ptr<char[]> text(new char[XML_TEXT_MAX + 1]);
    // The display element holds Base64 that decodes into at most 100 digest bytes.
    const int displayLen = xml->GetDiaplayStr(display.get(), XML_TEXT_MAX + 1);
    const int textLen = xml->GetTextAreaStr(text.get(), XML_TEXT_MAX + 1);
    unsigned char hash[100];
    unsigned int hashLen = sizeof hash;
    CBase64 b64;
    if (!b64.Decode(display.get(), static_cast<unsigned int>(displayLen), hash, &hashLen)) {
        SkfLog(1, "CBase64::Decode err\n");
        return -1;
    }
    char hex[2 * sizeof hash + 1];
    static const char digits[] = "0123456789ABCDEF";
    // Each byte becomes two uppercase hex digits; for example 0x3A becomes "3A".
    for (unsigned int i = 0; i < hashLen; ++i) {
        hex[2 * i] = digits[hash[i] >> 4];
        hex[2 * i + 1] = digits[hash[i] & 15];
    }
    hex[2 * hashLen] = '\0';
    // The output needs room for 134 bytes of fixed text plus the text and the hex string.
    std::unique_ptr<char[]> out(new char[134 + XML_TEXT_MAX + sizeof hex]);
    const int n = GenerateFileSignXML(text.get(), textLen, hex, out.get());
    if (n < 0) {
        SkfLog(1, "GenerateFileSignXML err\n");
        return -1;
    }
    // On a short caller buffer the result is -1 and *pulOutLen is left unchanged.
    if (*pulOutLen < static_cast<unsigned int>(n)) {
        SkfLog(1, "Buffer to small \n");
        return -1;
    }
    memcpy(pbOut, out.get(), static_cast<size_t>(n));
    *pulOutLen = static_cast<unsigned int>(n);
    return 0;
}
