// Key pairs, key import and export, certificates.
#include "KeyPair.h"

#include <cstring>
#include <string>

#include "BSPHelpers.h"

using bspb::MapSW;

namespace {

// Every token call in this file reaches the token through this cast of the device handle's hToken
// field.
HTOKEN TokenOf(HDEVICE hDevice) { return static_cast<HTOKEN>(hDevice->hToken); }

// Only the two set selectors pass. Any other value makes each public entry point that checks usage
// return BSP_ERR_PARAM.
bool ValidUsage(unsigned char u) { return u == BSP_KEY_EXCHANGE || u == BSP_KEY_SIGN; }

// The three identifiers and the key length of one set of a container.
struct KeySetRef {
    // These point into a tagCONTAINER, so writes through them change that record in place. They
    // stay valid only while the record itself lives.
    uint8_t* pub;
    uint8_t* pri;
    uint8_t* cert;
    uint16_t* len;
};

// Any usage other than BSP_KEY_SIGN selects the exchange set, so callers validate with ValidUsage
// first. The same function serves both table entries and the caller's handle.
KeySetRef SetOf(tagCONTAINER* c, unsigned char usage) {
    if (usage == BSP_KEY_SIGN)
        return {&c->bSignPublicKeyFileID, &c->bSignPrivateKeyFileID, &c->bSignCertificateFileID, &c->wSignKeyLen};
    return {&c->bExchangePublicKeyFileID, &c->bExchangePrivateKeyFileID, &c->bExchangeCertificateFileID,
            &c->wExchangeKeyLen};
}

// Selects between the two ways a private-key file is obtained: GetCurrentPriFileId from this COS
// version on, or a file created here before it.
bool CosHasPrivateFiles(HDEVICE hDevice) { return hDevice->ulCOSVersion >= 0x40; }

// Sizes above 0xFFFF return BSP_ERR_PARAM without touching the token. Otherwise the token's status
// word comes back, and callers compare it with BSP_SW_OK.
uint32_t CreatePublicFile(HDEVICE hDevice, uint8_t id, uint32_t size, uint8_t initState) {
    if (size > 0xFFFF) return BSP_ERR_PARAM;
    return ASP_CreateFile(TokenOf(hDevice), id,
                          bspb::MakeAttr(FILE_CLASS_EF_COMMON, size, 0xF0, 0xF1, id, 0, initState, 0));
}

// Sizes of the files of a generated key.
struct GenSizes {
    // pub and pri are file sizes in bytes. flag is handed on as bFIDFlag to BSPChoosePrivateFile.
    uint32_t pub, pri;
    unsigned char flag;
};

// Unsupported lengths return false, which BSP_GenerateKeyPair reports as BSP_ERR_PARAM.
bool SizesFor(uint32_t keyLen, GenSizes* s) {
    switch (keyLen) {
        case 512:
        // Private file size is keyLen / 8 * 5 / 2 + 10. For 512 that is 64 * 5 / 2 + 10 = 170
        // bytes; for 768 it is 96 * 5 / 2 + 10 = 250.
        case 768: *s = {512, keyLen / 8 * 5 / 2 + 10, 0}; return true;
        case 1024: *s = {140, 330, 0}; return true;
        case 2048: *s = {268, 650, 1}; return true;
        // The SM2 marker gets the smallest files and flag 2, the same flag BSP_ImportECCKeyPair
        // passes.
        case BSP_KEYLEN_SM2: *s = {68, 34, 2}; return true;
        default: return false;
    }
}

// Gives the same flags as SizesFor but accepts any length: 512, 768, 1024 and unlisted values all
// give 0.
unsigned char FlagForKeyLen(uint32_t keyLen) {
    if (keyLen == BSP_KEYLEN_SM2) return 2;
    if (keyLen == 2048) return 1;
    return 0;
}

// The exchange private key that decrypts an imported key must exist.
uint32_t CheckDecryptionKey(HDEVICE hDevice, const tagCONTAINER* c) {
    // An identifier of 0 counts as missing without asking the token. Otherwise the file must also
    // be selectable.
    if (!c->bExchangePrivateKeyFileID) return BSP_ERR_NO_DEC_KEY;
    if (ASP_SelectFile(TokenOf(hDevice), c->bExchangePrivateKeyFileID) != BSP_SW_OK) return BSP_ERR_NO_DEC_KEY;
    return 0;
}

// Copies the set fields of the table entry into the caller's handle.
void SyncHandle(HCONTAINER h, const tagCONTAINER* e, unsigned char usage) {
    // h is the caller's handle and e the entry in the session table. BSP_GetKeyLen,
    // BSP_GetPriKeyAttribute and BSP_RSAPubKeyOperate read the handle, so it must carry the same
    // identifiers as the stored record.
    KeySetRef dst = SetOf(h, usage);
    // The cast only lets SetOf be reused; the fields of e are only read.
    KeySetRef src = SetOf(const_cast<tagCONTAINER*>(e), usage);
    *dst.pub = *src.pub;
    *dst.pri = *src.pri;
    *dst.cert = *src.cert;
    *dst.len = *src.len;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

uint32_t BSPLoadContainer(HCONTAINER hContainer, BSPContainerTable* t) {
    // Zeroing first leaves index at 0 and every unread record blank.
    memset(t, 0, sizeof(*t));
    // count goes in as the capacity of items and comes back as the number of records parsed.
    t->count = BSP_MAX_CONTAINERS;
    if (ReadAndParseContainerFile(hContainer->hDevice, t->items, &t->count) != 0) return BSP_ERR_FAIL;
    // Clamped so the loop below and BSPStoreContainer never run past items.
    if (t->count > BSP_MAX_CONTAINERS) t->count = BSP_MAX_CONTAINERS;
    for (uint32_t i = 0; i < t->count; ++i) {
        // Comparison is bounded by the field size, so a name that fills the field without a
        // terminator still compares.
        if (strncmp(t->items[i].szContainerName, hContainer->szContainerName,
                    sizeof(t->items[i].szContainerName)) == 0) {
            // index is set only on a match. On BSP_ERR_NOT_FOUND it stays 0, so callers must check
            // the result before using Entry().
            t->index = static_cast<int>(i);
            return 0;
        }
    }
    return BSP_ERR_NOT_FOUND;
}

uint32_t BSPStoreContainer(BSPContainerTable* t) {
    // Writes records 0 through index, i.e. index + 1 of them; with index 2, three records are
    // written. Any nonzero result becomes BSP_ERR_FAIL.
    return UpdateContainerFile(t->items, static_cast<uint32_t>(t->index) + 1) == 0 ? 0 : BSP_ERR_FAIL;
}

uint32_t BSPChooseFile(HDEVICE hDevice, uint8_t bOldID, uint8_t* pbNewID) {
    HTOKEN hToken = TokenOf(hDevice);
    // Identifier 0 means the set has no file. An old identifier that cannot be selected falls
    // through to a fresh allocation.
    if (bOldID && ASP_SelectFile(hToken, bOldID) == BSP_SW_OK) {
        // The erase result is not checked; the old identifier is reused either way.
        ASP_EraseFile(hToken, bOldID);
        *pbNewID = bOldID;
        return 0;
    }
    unsigned char id = 0;
    bool reused = false;
    uint32_t rc = NextPublicFileID(hDevice, &id, &reused);
    if (rc) return rc;
    // Only a freshly handed-out identifier advances the stored counter, e.g. id 5 stores 6. The
    // unsigned char cast wraps 255 to 0.
    if (!reused) {
        rc = SetCurrentFileID(hDevice, static_cast<unsigned char>(id + 1));
        if (rc) return rc;
    }
    *pbNewID = id;
    return 0;
}

uint32_t BSPChoosePrivateFile(HDEVICE hDevice, uint8_t bOldID, unsigned char bImport, unsigned char bFIDFlag,
                              uint32_t ulSize, uint8_t* pbNewID) {
    // On this path bOldID and ulSize play no part; the identifier depends only on bImport and
    // bFIDFlag.
    if (CosHasPrivateFiles(hDevice)) return GetCurrentPriFileId(hDevice, bImport, bFIDFlag, pbNewID);
    // Checked before BSPChooseFile so an oversize request erases no existing file.
    if (ulSize > 0xFFFF) return BSP_ERR_PARAM;
    uint8_t id = 0;
    uint32_t rc = BSPChooseFile(hDevice, bOldID, &id);
    if (rc) return rc;
    // The chosen file was erased if it was reused, so it is recreated here with the private-key
    // file class and ulSize bytes.
    uint32_t sw = ASP_CreateFile(TokenOf(hDevice), id,
                                 bspb::MakeAttr(FILE_CLASS_EF_PRIVATEKEY, ulSize, 0xEF, 0xF1, id, 0, 0, 0x11));
    if (sw != BSP_SW_OK) return sw;
    *pbNewID = id;
    return 0;
}

// ---------------------------------------------------------------------------
// Key pairs

uint32_t BSP_GenerateKeyPair(HCONTAINER hContainer, uint32_t ulKeyLen, unsigned char bKeyUsage) {
    GenSizes sz;
    // All parameters, including the key length, are checked before the transaction is opened.
    if (!hContainer || !hContainer->hDevice || !ValidUsage(bKeyUsage) || !SizesFor(ulKeyLen, &sz))
        return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    // The session, with the transaction it holds, lasts until the function returns, so every token
    // step below runs inside it.
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    BSPContainerTable& t = session.table;
    // e points into session.table, so writes through set change the table that BSPStoreContainer
    // later writes back.
    tagCONTAINER* e = session.Entry();
    KeySetRef set = SetOf(e, bKeyUsage);

    uint8_t pub = 0, pri = 0;
    rc = BSPChooseFile(hDevice, *set.pub, &pub);
    if (rc) return rc;
    rc = BSPChoosePrivateFile(hDevice, *set.pri, 0, sz.flag, sz.pri, &pri);
    if (rc) return rc;
    uint32_t sw = CreatePublicFile(hDevice, pub, sz.pub, 0xFF);
    if (sw != BSP_SW_OK) return sw;

    // pubLen goes in as the buffer capacity and comes back as the number of bytes the token
    // returned.
    unsigned char pubKey[512];
    ULONG pubLen = sizeof(pubKey);
    sw = ASP_GenerateKeyPair(TokenOf(hDevice), ulKeyLen, pri, pub, pubKey, &pubLen);
    if (sw != BSP_SW_OK) return sw;
    // A pubLen of 0 skips the write even for a 1024-bit key.
    if (ulKeyLen == 1024 && pubLen > 0) {
        // Other lengths: the token fills the public-key file itself.
        rc = bspb::WriteFileBytes(hDevice, pub, 0, pubKey, pubLen);
        if (rc) return rc;
    }

    *set.pub = pub;
    *set.pri = pri;
    *set.len = static_cast<uint16_t>(ulKeyLen);
    // The record changes on the token only after generation and the public-key write succeeded.
    rc = BSPStoreContainer(&t);
    if (rc) return rc;
    // The handle is updated only once the table is stored, so it never names identifiers the
    // stored record lacks.
    SyncHandle(hContainer, e, bKeyUsage);
    return 0;
}

uint32_t BSP_DeleteKeySet(HCONTAINER hContainer, unsigned char bKeyUsage) {
    if (!hContainer || !hContainer->hDevice || !ValidUsage(bKeyUsage)) return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    BSPContainerTable& t = session.table;
    tagCONTAINER* e = session.Entry();
    KeySetRef set = SetOf(e, bKeyUsage);
    // Each nonzero identifier of the set is erased and erase results are ignored. Zero identifiers
    // are skipped.
    for (uint8_t id : {*set.pub, *set.pri, *set.cert})
        if (id) ASP_EraseFile(TokenOf(hDevice), id);
    *set.pub = *set.pri = *set.cert = 0;
    *set.len = 0;
    // Writes all t.count records rather than going through BSPStoreContainer, which stops at
    // index.
    if (UpdateContainerFile(t.items, t.count) != 0) return BSP_ERR_FAIL;
    SyncHandle(hContainer, e, bKeyUsage);
    return 0;
}

uint32_t BSP_ImportKey(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char bPriorPub,
                       const unsigned char* pbKey, uint32_t ulKeyDataLen, uint32_t ulKeyLen) {
    // bPriorPub selects the file: 0 the public key, 1 the private key. Any other value is
    // rejected.
    if (!hContainer || !hContainer->hDevice || !pbKey || !ulKeyDataLen || !ValidUsage(bKeyUsage) || bPriorPub > 1)
        return BSP_ERR_PARAM;
    // Keeps the data length within the 0xFFFF limit that both CreatePublicFile and
    // BSPChoosePrivateFile enforce.
    if (ulKeyDataLen > 0xFFFF) return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    BSPContainerTable& t = session.table;
    tagCONTAINER* e = session.Entry();
    KeySetRef set = SetOf(e, bKeyUsage);

    uint8_t id = 0;
    // The public-key file is created exactly as long as the data written into it.
    if (bPriorPub == 0) {
        rc = BSPChooseFile(hDevice, *set.pub, &id);
        if (rc) return rc;
        uint32_t sw = CreatePublicFile(hDevice, id, ulKeyDataLen, 0x00);
        if (sw != BSP_SW_OK) return sw;
    } else {
        // Private import passes bImport 1, and the length only picks the flag: 2048 gives 1, the
        // SM2 marker 2, anything else 0.
        rc = BSPChoosePrivateFile(hDevice, *set.pri, 1, FlagForKeyLen(ulKeyLen), ulKeyDataLen, &id);
        if (rc) return rc;
    }
    rc = bspb::WriteFileBytes(hDevice, id, 0, pbKey, ulKeyDataLen);
    if (rc) return rc;

    // Only a public-key import records the key length; a private import changes only the private
    // identifier.
    if (bPriorPub == 0) {
        *set.pub = id;
        // Both sets record it: a signature key without a length reads as no key.
        *set.len = static_cast<uint16_t>(ulKeyLen);
    } else {
        *set.pri = id;
    }
    rc = BSPStoreContainer(&t);
    if (rc) return rc;
    SyncHandle(hContainer, e, bKeyUsage);
    return 0;
}

namespace {

// Size of the selected file from its file-space information.
uint32_t SelectedFileSize(HDEVICE hDevice, uint16_t fid, _FILE_INFO* fi) {
    HTOKEN hToken = TokenOf(hDevice);
    uint32_t sw = ASP_SelectFile(hToken, fid);
    if (sw != BSP_SW_OK) return sw;
    // Zeroed first so any field GetFileInfo leaves unset reads as 0.
    memset(fi, 0, sizeof(*fi));
    sw = GetFileInfo(hToken, 1, fi);
    return sw == BSP_SW_OK ? 0 : sw;
}

}  // namespace

uint32_t BSP_ExportKey(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char bPriorPub, unsigned char* pbKey,
                       uint32_t* pulKeyLen) {
    if (!hContainer || !hContainer->hDevice || !pulKeyLen || !ValidUsage(bKeyUsage) || bPriorPub > 1)
        return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    KeySetRef set = SetOf(session.Entry(), bKeyUsage);
    // The id is read from the freshly loaded table entry, not from the caller's handle.
    uint8_t id = bPriorPub ? *set.pri : *set.pub;
    _FILE_INFO fi;
    rc = SelectedFileSize(hDevice, id, &fi);
    if (rc) return rc;
    // The reported size is the file's wFileSpareSize, taken from the file information rather than
    // from the data.
    uint32_t size = fi.wFileSpareSize;
    // A null buffer turns the call into a size query that returns 0, so callers can ask first and
    // allocate.
    if (!pbKey) {
        *pulKeyLen = size;
        return 0;
    }
    // On a short buffer the needed size is still reported before the error is returned.
    if (*pulKeyLen < size) {
        *pulKeyLen = size;
        return BSP_ERR_BUFFER_TOO_SMALL;
    }
    // A size of 0 skips the read and succeeds with length 0.
    rc = size ? bspb::ReadFileBytes(hDevice, id, 0, pbKey, size) : 0;
    *pulKeyLen = size;
    return rc;
}

// ---------------------------------------------------------------------------
// Certificates

uint32_t BSP_ImportCert(HCONTAINER hContainer, unsigned char bKeyUsage, const unsigned char* pbCert,
                        uint32_t ulCertLen) {
    if (!hContainer || !hContainer->hDevice || !pbCert || !ulCertLen || !ValidUsage(bKeyUsage))
        return BSP_ERR_PARAM;
    // The export reads the whole file (length prefix included) into 4096 bytes.
    if (ulCertLen > BSP_CERT_AREA - 2) return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    BSPContainerTable& t = session.table;
    tagCONTAINER* e = session.Entry();
    KeySetRef set = SetOf(e, bKeyUsage);

    uint8_t id = 0;
    rc = BSPChooseFile(hDevice, *set.cert, &id);
    if (rc) return rc;
    // The file is two bytes longer than the certificate for a big-endian length prefix. For a
    // 1000-byte certificate the file is 1002 bytes and starts 0x03 0xE8.
    uint32_t sw = CreatePublicFile(hDevice, id, ulCertLen + 2, 0x00);
    if (sw != BSP_SW_OK) return sw;
    // Prefix and certificate are built in one buffer so they reach the file in a single write at
    // offset 0.
    std::string content;
    content.push_back(static_cast<char>(ulCertLen >> 8));
    content.push_back(static_cast<char>(ulCertLen & 0xFF));
    content.append(reinterpret_cast<const char*>(pbCert), ulCertLen);
    rc = bspb::WriteFileBytes(hDevice, id, 0, reinterpret_cast<const unsigned char*>(content.data()),
                              static_cast<uint32_t>(content.size()));
    if (rc) return rc;

    *set.cert = id;
    rc = BSPStoreContainer(&t);
    if (rc) return rc;
    SyncHandle(hContainer, e, bKeyUsage);
    return 0;
}

uint32_t BSP_ExportCert(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbCert, uint32_t* pulCertLen) {
    if (!hContainer || !hContainer->hDevice || !pulCertLen || !ValidUsage(bKeyUsage)) return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    // The certificate id comes from the table entry, not from the handle.
    uint8_t id = *SetOf(session.Entry(), bKeyUsage).cert;
    _FILE_INFO fi;
    rc = SelectedFileSize(hDevice, id, &fi);
    if (rc) return rc;
    uint32_t size = fi.wFileSpareSize;
    // A file without room for the length prefix, or beyond the work area, is not a certificate of ours.
    if (size < 2 || size > BSP_CERT_AREA) return BSP_ERR_FAIL;
    // The size query reports file size minus the prefix, which can exceed the length actually
    // stored in the prefix.
    if (!pbCert) {
        *pulCertLen = size - 2;
        return 0;
    }
    // The buffer is first checked against the file's capacity, before anything is read.
    if (*pulCertLen < size - 2) {
        *pulCertLen = size - 2;
        return BSP_ERR_BUFFER_TOO_SMALL;
    }
    // size was bounded by BSP_CERT_AREA above, so the whole file fits here.
    unsigned char work[BSP_CERT_AREA];
    rc = bspb::ReadFileBytes(hDevice, id, 0, work, size);
    if (rc) return rc;
    // Big-endian prefix: bytes 0x03 0xE8 give 1000.
    uint32_t n = (static_cast<uint32_t>(work[0]) << 8) | work[1];
    if (n > size - 2) return BSP_ERR_FAIL;  // the stored length would run past the file
    if (*pulCertLen < n) {
        *pulCertLen = n;
        return BSP_ERR_BUFFER_TOO_SMALL;
    }
    // Only the n certificate bytes after the prefix are copied, and the returned length is n, not
    // the file size.
    memcpy(pbCert, work + 2, n);
    *pulCertLen = n;
    return 0;
}

// ---------------------------------------------------------------------------
// Key information and the public-key operation

uint32_t BSP_GetKeyLen(HCONTAINER hContainer, unsigned char bKeyUsage, uint32_t* pulKeyLen) {
    // Touches neither the token nor a transaction: the lengths come from the handle, which
    // SyncHandle refreshes after each change made in this file.
    if (!hContainer || !pulKeyLen || !ValidUsage(bKeyUsage)) return BSP_ERR_PARAM;
    uint16_t len = bKeyUsage == BSP_KEY_SIGN ? hContainer->wSignKeyLen : hContainer->wExchangeKeyLen;
    *pulKeyLen = len == BSP_KEYLEN_SM2 ? 256 : len;
    return 0;
}

uint32_t BSP_GetPriKeyAttribute(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbAttr) {
    if (!hContainer || !hContainer->hDevice || !pbAttr || !ValidUsage(bKeyUsage)) return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    // Unlike the session-based calls, the id comes from the caller's handle.
    uint8_t id = *SetOf(hContainer, bKeyUsage).pri;
    _FILE_INFO fi;
    uint32_t rc = SelectedFileSize(hDevice, id, &fi);
    if (rc) return rc;
    *pbAttr = static_cast<unsigned char>(fi.wFileRemainSpareSize >> 8);
    return 0;
}

uint32_t BSP_RSAPubKeyOperate(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbInData,
                              uint32_t ulInDataLen, unsigned char* pbOutData, uint32_t* pulOutDataLen) {
    // An output length of 0 is rejected outright rather than treated as a size query.
    if (!hContainer || !hContainer->hDevice || !pbInData || !pbOutData || !pulOutDataLen || !*pulOutDataLen ||
        !ValidUsage(bKeyUsage))
        return BSP_ERR_PARAM;
    // These byte counts match moduli of 512, 768, 1024 and 2048 bits.
    if (ulInDataLen != 64 && ulInDataLen != 96 && ulInDataLen != 128 && ulInDataLen != 256) return BSP_ERR_PARAM;
    // The result is as long as the modulus, i.e. the input.
    if (*pulOutDataLen < ulInDataLen) {
        *pulOutDataLen = ulInDataLen;
        return BSP_ERR_BUFFER_TOO_SMALL;
    }
    HDEVICE hDevice = hContainer->hDevice;
    // Only the transaction is taken; no table is read, and the public-key id comes from the
    // handle.
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    // The caller's length is updated only when the token reports success.
    ULONG outLen = *pulOutDataLen;
    uint32_t sw = ASP_RSAPubKeyOperate(TokenOf(hDevice), *SetOf(hContainer, bKeyUsage).pub, pbInData, ulInDataLen,
                                       pbOutData, &outLen);
    if (sw == BSP_SW_OK) *pulOutDataLen = outLen;
    // MapSW converts the status word, the success case included, into this layer's return code.
    return MapSW(sw);
}

// ---------------------------------------------------------------------------
// Wrapped keys

uint32_t BSP_ImportSessionKey(HCONTAINER hContainer, uint32_t /*ulAlgID*/, const unsigned char* pbWrappedKey,
                              uint32_t ulWrappedKeyLen, void* /*hKey*/) {
    if (!hContainer || !hContainer->hDevice || !pbWrappedKey || !ulWrappedKeyLen || ulWrappedKeyLen > 0xFFFF)
        return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    const tagCONTAINER* e = session.Entry();
    // Fails with BSP_ERR_NO_DEC_KEY before any import mode is set if the exchange private key is
    // absent.
    rc = CheckDecryptionKey(hDevice, e);
    if (rc) return rc;
    HTOKEN hToken = TokenOf(hDevice);
    // The import mode names the exchange private-key file as the key that unwraps the session key.
    uint32_t sw = ASP_SetKeyImportMode(hToken, KEY_SESSION, DEC_RSA, e->bExchangePrivateKeyFileID, 0, 0);
    if (sw != BSP_SW_OK) return sw;
    // The hex text is twice ulWrappedKeyLen characters, while the byte count is what ASP_PutData
    // is given.
    std::string hex = bspb::ToHex(pbWrappedKey, ulWrappedKeyLen);
    sw = ASP_PutData(hToken, KEY_SESSION, 3, 1, ulWrappedKeyLen, reinterpret_cast<unsigned char*>(&hex[0]),
                     ulWrappedKeyLen);
    // The text is wiped before the status is mapped, so it is cleared on failure too.
    bspb::Wipe(hex);
    return MapSW(sw);
}

uint32_t BSP_ImportRSAKeyPair(HCONTAINER hContainer, uint32_t /*ulSymAlgID*/, const unsigned char* /*pbWrappedKey*/,
                              uint32_t /*ulWrappedKeyLen*/, const char* pszKeyPairData, uint32_t ulKeyPairDataLen) {
    // The byte count must be a nonzero multiple of 8 no larger than 0xFFFF.
    if (!hContainer || !hContainer->hDevice || !pszKeyPairData || !ulKeyPairDataLen || ulKeyPairDataLen % 8 != 0 ||
        ulKeyPairDataLen > 0xFFFF)
        return BSP_ERR_PARAM;
    // The text must really hold as many bytes as announced.
    if (strnlen(pszKeyPairData, 2u * ulKeyPairDataLen) != 2u * ulKeyPairDataLen) return BSP_ERR_PARAM;
    // Rounds up to 128-byte blocks: 1200 bytes gives 1199 / 128 + 1 = 10 blocks. The 255-block
    // limit caps the data at 32640 bytes.
    uint32_t blocks = (ulKeyPairDataLen - 1) / 128 + 1;
    if (blocks > 0xFF) return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    BSPContainerTable& t = session.table;
    tagCONTAINER* e = session.Entry();
    rc = CheckDecryptionKey(hDevice, e);
    if (rc) return rc;

    uint8_t pub = 0, pri = 0;
    // Always fills the exchange set, with the 2048-bit sizes (268 and 650) and flag 1 that
    // SizesFor uses for that length.
    rc = BSPChooseFile(hDevice, e->bExchangePublicKeyFileID, &pub);
    if (rc) return rc;
    rc = BSPChoosePrivateFile(hDevice, e->bExchangePrivateKeyFileID, 1, 1, 650, &pri);
    if (rc) return rc;
    HTOKEN hToken = TokenOf(hDevice);
    uint32_t sw = CreatePublicFile(hDevice, pub, 268, 0x00);
    if (sw != BSP_SW_OK) return sw;
    // The import mode names the new private and public files that the following blocks fill.
    sw = ASP_SetKeyImportMode(hToken, KEY_RSA_2048, DEC_SESSION, 0, pri, pub);
    if (sw != BSP_SW_OK) return sw;

    std::string chunk;
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t off = i * 128;
        uint32_t n = ulKeyPairDataLen - off < 128 ? ulKeyPairDataLen - off : 128;
        // A lone block sends control 3. Otherwise the first block sends 0, middle blocks 1 and the
        // last 2, so three blocks send 0, 1, 2.
        unsigned char ctrl = blocks == 1 ? 3 : (i == 0 ? 0 : (i + 1 == blocks ? 2 : 1));
        // Hex offsets are doubled. For 1200 bytes the last block starts at byte 1152, character
        // 2304, and spans 96 characters for 48 bytes.
        chunk.assign(pszKeyPairData + 2 * off, 2 * n);
        sw = ASP_PutData(hToken, KEY_RSA_2048, ctrl, static_cast<unsigned char>(blocks), ulKeyPairDataLen,
                         reinterpret_cast<unsigned char*>(&chunk[0]), n);
        // Each chunk is wiped before its status is checked, so a failing block leaves no text
        // behind.
        bspb::Wipe(chunk);
        if (sw != BSP_SW_OK) return sw;
    }

    e->bExchangePublicKeyFileID = pub;
    e->bExchangePrivateKeyFileID = pri;
    // The length is fixed at 2048 whatever the data size, matching the files created above.
    e->wExchangeKeyLen = 2048;
    rc = BSPStoreContainer(&t);
    if (rc) return rc;
    SyncHandle(hContainer, e, BSP_KEY_EXCHANGE);
    return 0;
}

uint32_t BSP_ImportECCKeyPair(HCONTAINER hContainer, const unsigned char* pbEnvelope, uint32_t ulLen) {
    if (!hContainer || !hContainer->hDevice || !pbEnvelope || ulLen != 192) return BSP_ERR_PARAM;
    HDEVICE hDevice = hContainer->hDevice;
    CContainerSession session(hContainer);
    uint32_t rc = session.Result();
    if (rc) return rc;
    BSPContainerTable& t = session.table;
    tagCONTAINER* e = session.Entry();
    rc = CheckDecryptionKey(hDevice, e);
    if (rc) return rc;
    HTOKEN hToken = TokenOf(hDevice);
    // Saved before the record changes because SetKeyImportMode needs the old key that decrypts the
    // envelope.
    const uint8_t oldPri = e->bExchangePrivateKeyFileID;

    uint8_t pub = 0, pri = 0;
    rc = BSPChooseFile(hDevice, e->bExchangePublicKeyFileID, &pub);
    if (rc) return rc;
    if (CosHasPrivateFiles(hDevice)) {
        // Flag 2 is the SM2 flag SizesFor uses, here with bImport 1.
        rc = GetCurrentPriFileId(hDevice, 1, 2, &pri);
        if (rc) return rc;
    } else {
        // The old exchange key decrypts the envelope: it must not be the
        // file the new key goes into, so a fresh file is allocated.
        rc = BSPChoosePrivateFile(hDevice, 0, 1, 2, 34, &pri);
        if (rc) return rc;
    }
    // 68 bytes is the SM2 public-file size from SizesFor.
    uint32_t sw = CreatePublicFile(hDevice, pub, 68, 0x00);
    if (sw != BSP_SW_OK) return sw;
    sw = ASP_SetKeyImportMode(hToken, KEY_SM2, DEC_SM2, oldPri, pri, pub);
    if (sw != BSP_SW_OK) return sw;
    // The 192 bytes go as two 96-byte halves with control 0 then 2, a block count of 2 and a total
    // of 192.
    for (int half = 0; half < 2; ++half) {
        std::string hex = bspb::ToHex(pbEnvelope + 96 * half, 96);
        sw = ASP_PutData(hToken, KEY_SM2, half == 0 ? 0 : 2, 2, 192, reinterpret_cast<unsigned char*>(&hex[0]), 96);
        bspb::Wipe(hex);
        if (sw != BSP_SW_OK) return sw;
    }
    // On older COS the old private file is erased once the new key is in, unless it is the same
    // file. The erase result is ignored.
    if (!CosHasPrivateFiles(hDevice) && oldPri != pri) ASP_EraseFile(hToken, oldPri);

    e->bExchangePublicKeyFileID = pub;
    e->bExchangePrivateKeyFileID = pri;
    e->wExchangeKeyLen = BSP_KEYLEN_SM2;
    rc = BSPStoreContainer(&t);
    if (rc) return rc;
    SyncHandle(hContainer, e, BSP_KEY_EXCHANGE);
    return 0;
}
