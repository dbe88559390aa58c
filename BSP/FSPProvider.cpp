// File service wrappers over the command layer.
#include "FSPProvider.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr ULONG kSW_OK = 0x9000;

// The leading fields of the base layer's handles, which is all this layer
// reads. Kept here so that the file service builds without the base layer.
struct DeviceView {
    void* hToken;
};

// Mirrors the leading fields of the base layer's container. KeyOf and CollectPressed cast a
// container handle to this view, so the field order and types must keep the offsets of
// tagCONTAINER.
struct ContainerView {
    void* hDevice;
    // The name keeps its fixed size of 65 so that every key field after it sits at the same offset
    // as in the base layer.
    char szContainerName[65];
    uint8_t bSignPublicKeyFileID;
    uint8_t bSignPrivateKeyFileID;
    uint8_t bSignCertificateFileID;
    uint16_t wSignKeyLen;
    uint8_t bExchangePublicKeyFileID;
    uint8_t bExchangePrivateKeyFileID;
    uint8_t bExchangeCertificateFileID;
    uint16_t wExchangeKeyLen;
};

}  // namespace

#if __has_include("BSPProvider.h")
#include "BSPProvider.h"
// These asserts are compiled only when BSPProvider.h is available. They then stop the build if a
// view field no longer sits at the base layer's offset.
static_assert(offsetof(tagDEVICE, hToken) == offsetof(DeviceView, hToken), "device view");
static_assert(offsetof(tagCONTAINER, bSignPrivateKeyFileID) ==
                  offsetof(ContainerView, bSignPrivateKeyFileID) &&
              offsetof(tagCONTAINER, wSignKeyLen) == offsetof(ContainerView, wSignKeyLen) &&
              offsetof(tagCONTAINER, bExchangePrivateKeyFileID) ==
                  offsetof(ContainerView, bExchangePrivateKeyFileID) &&
              offsetof(tagCONTAINER, wExchangeKeyLen) == offsetof(ContainerView, wExchangeKeyLen),
              "container view");
#endif

namespace {

// A null device gives a null token; otherwise the token is the device's first field, read through
// DeviceView.
HTOKEN TokenOf(void* hDevice) {
    return hDevice ? static_cast<HTOKEN>(static_cast<DeviceView*>(hDevice)->hToken) : nullptr;
}

// Map turns the success word 0x9000 into FSP_OK (0) and passes every other status word through
// unchanged, so a cancelled wait still reaches the caller as 0x6985.
unsigned int Map(ULONG sw) { return sw == kSW_OK ? FSP_OK : sw; }

// Private-key file and key length (bits; the SM2 marker 15 reads as 256) of a usage.
bool KeyOf(void* hContainer, unsigned char bKeyUsage, unsigned short* pFid, unsigned* pBits,
           HTOKEN* phToken) {
    // Only usage 1 (exchange) and usage 2 (sign) are accepted. Any other value, or a null
    // container, fails before the outputs are touched.
    if (!hContainer || (bKeyUsage != FSP_KEY_EXCHANGE && bKeyUsage != FSP_KEY_SIGN)) return false;
    const ContainerView* c = static_cast<const ContainerView*>(hContainer);
    const bool sign = bKeyUsage == FSP_KEY_SIGN;
    *pFid = sign ? c->bSignPrivateKeyFileID : c->bExchangePrivateKeyFileID;
    // Example: a stored length of 15 is reported as 256 and 2048 stays 2048. A length of 0 stays
    // 0, and CollectPressed turns that into FSP_ERR_KEYLEN.
    const unsigned bits = sign ? c->wSignKeyLen : c->wExchangeKeyLen;
    *pBits = bits == 15 ? 256 : bits;
    *phToken = TokenOf(c->hDevice);
    // The outputs are written even when this returns false, which happens when the container has
    // no device or the device has no token.
    return *phToken != nullptr;
}

// File-space information, big-endian on the wire.
unsigned int ReadFileInfo(HTOKEN h, unsigned char bFileFlag, _FILE_INFO* pInfo) {
    // Zeroing comes first, so every early return leaves *pInfo cleared, as the header promises.
    std::memset(pInfo, 0, sizeof *pInfo);
    unsigned char buf[128];
    // len goes in as the buffer capacity and comes back as the count of bytes the command layer
    // wrote.
    ULONG len = sizeof buf;
    const ULONG sw = ASP_GetFileInfo(h, bFileFlag, buf, &len);
    if (sw != kSW_OK) return sw;
    // Fewer than ten bytes would leave the sizes undefined.
    if (len < 10) return FSP_ERR_EXCHANGE;
    // Each size is two bytes, high byte first. The bytes 0x01 0x20, for example, give 288.
    pInfo->wTotalSpareSize = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    pInfo->wFileSpareSize = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
    pInfo->wFileRemainSpareSize = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
    pInfo->bFileType = buf[6];
    pInfo->bCreateOrReadRight = buf[7];
    pInfo->bDeleteOrWriteRight = buf[8];
    pInfo->bAppOrSafe = buf[9];
    return FSP_OK;
}

// Selects the file and checks that offset + length lies inside it.
unsigned int SelectAndCheckRange(HTOKEN h, unsigned short wFileID, unsigned short wOffset,
                                 unsigned int ulLen) {
    ULONG sw = ASP_SelectFile(h, wFileID);
    if (sw != kSW_OK) return sw;
    _FILE_INFO info;
    // Flag 1 asks for the information of the EF that ASP_SelectFile has just made current.
    sw = ReadFileInfo(h, 1, &info);
    if (sw != FSP_OK) return sw;
    // The sum is taken in 64 bits so it cannot wrap. Example: with a file size of 200, offset 100
    // plus length 120 gives 220, which is more than 200, so the result is FSP_ERR_RANGE.
    if (uint64_t{info.wFileSpareSize} < uint64_t{wOffset} + ulLen) return FSP_ERR_RANGE;
    return FSP_OK;
}

}  // namespace

// Only a null device is rejected here. The byte count, the reply text and the status word all come
// from MSP_XSendAPDU.
TOLVA_API int FSP_XSendAPDU(void* hDevice, char* szCommand, char* szReply, unsigned int* pulSW) {
    if (!hDevice) return static_cast<int>(FSP_ERR_PARAM);
    return MSP_XSendAPDU(TokenOf(hDevice), szCommand, szReply, reinterpret_cast<int*>(pulSW));
}

// This wrapper and the ones like it below share one shape: reject a null device, take its token,
// and pass the command layer's status word through Map.
TOLVA_API unsigned int FSP_SelectApp(void* hDevice, unsigned short wAppID, unsigned char* pbResp,
                                     unsigned int* pulRespLen) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_SelectApp(TokenOf(hDevice), wAppID, pbResp, pulRespLen));
}

TOLVA_API unsigned int FSP_EraseFile(void* hDevice, unsigned short wFileID) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_EraseFile(TokenOf(hDevice), wFileID));
}

TOLVA_API unsigned int FSP_LcdDisplay(void* hDevice, unsigned char bCodetype,
                                      unsigned char bDisplayTime, unsigned char* pDataTodisplayBuf,
                                      unsigned int ulDataTodisplayBufLen) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_LcdDisplay(TokenOf(hDevice), bCodetype, bDisplayTime, pDataTodisplayBuf,
                              ulDataTodisplayBufLen));
}

TOLVA_API unsigned int FSP_DigestInit(void* hDevice, unsigned char bAlgID) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_DigestInit(TokenOf(hDevice), bAlgID));
}

TOLVA_API unsigned int FSP_DigestUpdate(void* hDevice, unsigned char bAlgID, unsigned char* pData,
                                        unsigned int ulDataLen) {
    // Lengths that are not a multiple of 128 are rejected, as is a null buffer with a nonzero
    // length. A length of 0 passes and sends nothing.
    if (!hDevice || ulDataLen % FSP_DIGEST_CHUNK || (ulDataLen && !pData)) return FSP_ERR_PARAM;
    const HTOKEN h = TokenOf(hDevice);
    // Example: 384 bytes go out as three updates, at offsets 0, 128 and 256.
    for (unsigned int off = 0; off < ulDataLen; off += FSP_DIGEST_CHUNK) {
        const ULONG sw = ASP_DigestUpdate(h, bAlgID, pData + off, FSP_DIGEST_CHUNK);
        // The loop stops at the first failing piece and returns its raw status word. Earlier
        // pieces have already reached the token.
        if (sw != kSW_OK) return sw;
    }
    return FSP_OK;
}

TOLVA_API unsigned int FSP_DigestFinal(void* hDevice, unsigned char bAlgID, unsigned char* pData,
                                       unsigned int ulDataLen, unsigned char* pDigest,
                                       unsigned int* pulDigestLen) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_DigestFinal(TokenOf(hDevice), bAlgID, pData, ulDataLen, pDigest, pulDigestLen));
}

TOLVA_API unsigned int FSP_SetWaitTimeForKeyPress(void* hDevice, unsigned char bTimeToSet) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_SetWaitTimeForKeyPress(TokenOf(hDevice), bTimeToSet));
}

TOLVA_API unsigned int FSP_CancelKeyPress(void* hDevice) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_CancelKeyPress(TokenOf(hDevice)));
}

// This targets the private-key file of the chosen usage. The key length KeyOf reports is not used
// here.
TOLVA_API unsigned int FSP_SetPriKeyAttribute(void* hContainer, unsigned char bKeyUsage) {
    unsigned short fid = 0;
    unsigned bits = 0;
    HTOKEN h = nullptr;
    if (!KeyOf(hContainer, bKeyUsage, &fid, &bits, &h)) return FSP_ERR_PARAM;
    return Map(ASP_SetPriKeyAttribute(h, fid));
}

TOLVA_API unsigned int FSP_GetCurrentSafeState(void* hDevice, unsigned char* pSafeState) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_GetCurrentSafeState(TokenOf(hDevice), pSafeState));
}

TOLVA_API unsigned int FSP_ClearCurrentSafeState(void* hDevice) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_ClearCurrentSafeState(TokenOf(hDevice)));
}

TOLVA_API unsigned int FSP_GetDefaultPin(void* hDevice, unsigned char bPinID, unsigned char* pbPin,
                                         unsigned int* pulPinLen) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_GetDefaultPin(TokenOf(hDevice), bPinID, pbPin, pulPinLen));
}

TOLVA_API unsigned int FSP_GetPinInfo(void* hDevice, unsigned char bPinID, unsigned char* pPinInfo,
                                      unsigned int* pulPinInfoLen) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_GetPinInfo(TokenOf(hDevice), bPinID, pPinInfo, pulPinInfoLen));
}

TOLVA_API unsigned int FSP_WaitForVerifyPIN(void* hDevice, unsigned char bSecureMsg,
                                            unsigned char bPinID) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_WaitForVerifyPIN(TokenOf(hDevice), bSecureMsg, bPinID));
}

TOLVA_API unsigned int FSP_WaitForChangePIN(void* hDevice, unsigned char bSecureMsg,
                                            unsigned char bPinID) {
    if (!hDevice) return FSP_ERR_PARAM;
    return Map(ASP_WaitForChangePIN(TokenOf(hDevice), bSecureMsg, bPinID));
}

// No file is selected here, so the information describes whichever file is currently selected on
// the token.
TOLVA_API unsigned int FSP_GetFileInfo(void* hDevice, unsigned char bFileFlag, _FILE_INFO* pFileInfo) {
    if (!hDevice || !pFileInfo) return FSP_ERR_PARAM;
    return ReadFileInfo(TokenOf(hDevice), bFileFlag, pFileInfo);
}

TOLVA_API unsigned int FSP_ReadBinary(void* hDevice, unsigned short wFileID,
                                      unsigned short wFileOffset, unsigned char* pbData,
                                      unsigned int* pulDataLen) {
    // An offset with its top bit set is rejected, which keeps every offset below 0x8000.
    if (!hDevice || !pbData || !pulDataLen || (wFileOffset & 0x8000)) return FSP_ERR_PARAM;
    const HTOKEN h = TokenOf(hDevice);
    const unsigned int total = *pulDataLen;
    // The whole range is checked before any read, so a request that runs past the end of the file
    // reads nothing and leaves *pulDataLen at its requested value.
    const unsigned int rv = SelectAndCheckRange(h, wFileID, wFileOffset, total);
    if (rv != FSP_OK) return rv;
    *pulDataLen = 0;
    // From here on, *pulDataLen counts the bytes read so far. The loop ends when that count
    // reaches the requested total.
    while (*pulDataLen < total) {
        const unsigned int done = *pulDataLen;
        // Example: 400 bytes are read as pieces of 180, 180 and 40.
        const unsigned int want = total - done < FSP_READ_CHUNK ? total - done : FSP_READ_CHUNK;
        ULONG got = want;
        // The range check has already shown that wFileOffset + done stays inside the file, so the
        // 16-bit offset is correct for every piece.
        const ULONG sw = ASP_ReadBinary(h, static_cast<unsigned short>(wFileOffset + done),
                                        pbData + done, &got);
        if (sw != kSW_OK) return sw;
        // A short piece counts what arrived; the next piece starts after it,
        // so nothing is skipped and nothing shifts.
        if (got > want) return FSP_ERR_EXCHANGE;
        if (got == 0) return FSP_ERR_EXCHANGE;  // no progress: the card would be asked forever
        *pulDataLen += static_cast<unsigned int>(got);
    }
    return FSP_OK;
}

TOLVA_API unsigned int FSP_WriteBinary(void* hDevice, unsigned short wFileID,
                                       unsigned short wFileOffset, unsigned char* pbData,
                                       unsigned int* pulDataLen) {
    // Unlike a read, a write of zero bytes is rejected as a parameter error.
    if (!hDevice || !pbData || !pulDataLen || *pulDataLen == 0 || (wFileOffset & 0x8000))
        return FSP_ERR_PARAM;
    const HTOKEN h = TokenOf(hDevice);
    const unsigned int total = *pulDataLen;
    const unsigned int rv = SelectAndCheckRange(h, wFileID, wFileOffset, total);
    if (rv != FSP_OK) return rv;
    *pulDataLen = 0;
    for (unsigned int done = 0; done < total;) {
        // Example: 300 bytes are written as pieces of 128, 128 and 44.
        const unsigned int n = total - done < FSP_WRITE_CHUNK ? total - done : FSP_WRITE_CHUNK;
        const ULONG sw = ASP_WriteBinary(h, static_cast<unsigned short>(wFileOffset + done),
                                         pbData + done, n);
        if (sw != kSW_OK) return sw;
        done += n;
        *pulDataLen = done;
    }
    return FSP_OK;
}

namespace {

// Decodes the data of a reply text into out (at most cap bytes).
bool ReplyBytes(const char* szReply, int n, unsigned char* out, size_t cap) {
    // n data bytes need 2n hex characters. strnlen bounded by 2*cap+1 never scans past what a
    // cap-byte result could need. A negative n, which is a failure from FSP_XSendAPDU, is refused.
    if (n < 0 || static_cast<size_t>(n) > cap || strnlen(szReply, 2 * cap + 1) < 2 * size_t(n))
        return false;
    // Accepts upper- and lower-case hex digits; any other character gives -1 and fails the decode.
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (int i = 0; i < n; ++i) {
        const int hi = nibble(szReply[2 * i]), lo = nibble(szReply[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Example: the characters "3F" give the byte 0x3F.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// Holds one reply text of 2048 characters plus a NUL, which is the size FSP_XSendAPDU requires. It
// starts empty and is wiped through a volatile pointer on destruction, so the zeroing stores are
// kept.
struct ReplyText {
    char s[2049];
    ReplyText() { s[0] = 0; }
    ~ReplyText() {
        volatile char* v = s;
        for (size_t i = 0; i < sizeof s; ++i) v[i] = 0;
    }
};


// Result of an operation confirmed on the token's key, into out (cap bytes).
// 6Cxx (still waiting), 6985 (cancelled) and 9302 (timed out) come back as
// they are.
unsigned int CollectPressed(void* hContainer, unsigned char bKeyUsage, unsigned char* out, unsigned int cap,
                            unsigned int* pulOutLen) {
    unsigned short fid = 0;
    unsigned bits = 0;
    HTOKEN h = nullptr;
    if (!out || !pulOutLen || !KeyOf(hContainer, bKeyUsage, &fid, &bits, &h)) return FSP_ERR_PARAM;
    // A key length of 0 means the container's length is unknown, so nothing is sent to the token.
    if (bits == 0) return FSP_ERR_KEYLEN;
    // The raw device handle is kept because FSP_XSendAPDU takes a device, not a token.
    void* hDevice = static_cast<ContainerView*>(hContainer)->hDevice;

    // For a 2048-bit key, only the word 0x6100 leads on to fetching the result. Any other word,
    // such as a still-waiting 6Cxx or a cancelled 6985, is returned as it is.
    if (bits == 2048) {
        ULONG sw = ASP_WaitForKeyPress(h, fid, bits);
        if (sw != 0x6100) return sw;
        // The 256-byte result must fit in out, so a smaller capacity is refused before any GET
        // RESPONSE is sent.
        if (cap < 256) return FSP_ERR_PARAM;
        // The 256-byte result comes in two GET RESPONSE exchanges of 128.
        unsigned char result[256];
        size_t used = 0;
        for (int part = 0; part < 2; ++part) {
            // The command is kept in a writable array because FSP_XSendAPDU takes a non-const
            // char*.
            char cmd[] = "00C0000080";
            ReplyText reply;
            unsigned int st = 0;
            const int n = FSP_XSendAPDU(hDevice, cmd, reply.s, &st);
            if (n < 0) return FSP_ERR_EXCHANGE;
            // The first part must end in 0x6180, meaning more data follows, and the second in
            // 0x9000. Any other word is returned unchanged.
            if (st != (part == 0 ? 0x6180u : 0x9000u)) return st;
            // Each part may decode to at most 128 bytes, and used adds them up in result.
            if (!ReplyBytes(reply.s, n, result + used, 128)) return FSP_ERR_EXCHANGE;
            used += static_cast<size_t>(n);
        }
        // out is written only after both parts have arrived, so a failure leaves it untouched.
        std::memcpy(out, result, used);
        *pulOutLen = static_cast<unsigned int>(used);
        return FSP_OK;
    }

    unsigned int st = 0;
    ReplyText reply;
    int n = 0;
    // The file ID is appended as four upper-case hex digits. Fid 0x0B, for example, gives
    // "80CA010002000B".
    if (bits == 256) {  // SM2: collect the signature
        char cmd[32];
        std::snprintf(cmd, sizeof cmd, "80CA010002%04X", unsigned{fid});
        n = FSP_XSendAPDU(hDevice, cmd, reply.s, &st);
        if (n < 0) return FSP_ERR_EXCHANGE;
    } else {
        // For other key lengths, only the status word of the wait matters. n stays 0 because there
        // is no reply text.
        st = ASP_WaitForKeyPress(h, fid, bits);
        n = 0;
    }
    if ((st & 0xFF00) == 0x6100) {
        // The low byte of 61xx is the byte count, and 00 stands for 256. So 0x6180 gives 128 and
        // 0x6100 gives 256.
        ULONG le = (st & 0xFF) ? (st & 0xFF) : 256;
        // A result larger than the caller's capacity is refused before GET RESPONSE is sent.
        if (le > cap) return FSP_ERR_PARAM;
        *pulOutLen = static_cast<unsigned int>(le);
        const ULONG sw = ASP_GetResponse(h, out, &le);
        if (sw != kSW_OK) return sw;
        *pulOutLen = static_cast<unsigned int>(le);
        return FSP_OK;
    }
    // A result that comes straight with 9000 is delivered as well.
    if (st == kSW_OK && n > 0) {
        if (!ReplyBytes(reply.s, n, out, cap)) return FSP_ERR_EXCHANGE;
        *pulOutLen = static_cast<unsigned int>(n);
        return FSP_OK;
    }
    // Anything else, such as 6Cxx while the token still waits or 9302 on timeout, is returned
    // unchanged.
    return st;
}

}  // namespace

TOLVA_API unsigned int FSP_RSAPriKeyOperate(void* hContainer, unsigned char bKeyUsage,
                                            unsigned char* pbInData, unsigned int ulInDataLen,
                                            unsigned char* pbOutData, unsigned int* pulOutDataLen,
                                            unsigned int (*extendKeyFun)(void*, void*)) {
    // A zero output capacity is refused even for a poll, since a collected result needs room.
    if (!hContainer || !pbInData || !pbOutData || !pulOutDataLen || *pulOutDataLen == 0)
        return FSP_ERR_PARAM;
    if (ulInDataLen != 0 && ulInDataLen != 64 && ulInDataLen != 96 && ulInDataLen != 128 &&
        ulInDataLen != 256)
        return FSP_ERR_PARAM;
    // The command layer writes as many bytes as the input.
    if (*pulOutDataLen < ulInDataLen) return FSP_ERR_PARAM;
    unsigned short fid = 0;
    unsigned bits = 0;
    HTOKEN h = nullptr;
    if (!KeyOf(hContainer, bKeyUsage, &fid, &bits, &h)) return FSP_ERR_PARAM;
    // Nonzero input runs the private-key operation directly on the key file of the chosen usage.
    if (ulInDataLen != 0) {
        if (extendKeyFun) return FSP_OK;
        // outLen goes in as the capacity and comes back as the number of bytes produced, which
        // then replaces *pulOutDataLen.
        ULONG outLen = *pulOutDataLen;
        const ULONG sw = ASP_RSAPriKeyOperate(h, fid, pbInData, ulInDataLen, pbOutData, &outLen);
        if (sw != kSW_OK) return sw;
        *pulOutDataLen = outLen;
        return FSP_OK;
    }
    // Polling an operation that waits for the key press: the token answers
    // 6Cxx while it still waits (returned as it is) and 61xx once the result
    // is ready, which is fetched here.
    return CollectPressed(hContainer, bKeyUsage, pbOutData, *pulOutDataLen, pulOutDataLen);
}


// The capacity is fixed at 256, so the caller's buffer must hold 256 bytes whatever the key
// length.
TOLVA_API unsigned int FSP_WaitForKeyPress(void* hContainer, unsigned char bKeyUsage,
                                           unsigned char* pbSignedDataBuf,
                                           unsigned int* pulSignedDataBufLen) {
    return CollectPressed(hContainer, bKeyUsage, pbSignedDataBuf, 256, pulSignedDataBufLen);
}
