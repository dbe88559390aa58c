// SM2 and ECC point operations, the token's symmetric engine and random numbers.
#include "BSPProvider_ECC.h"

#include <cstring>
#include <string>
#include <vector>

#include "BSPHelpers.h"
#include "KeyPair.h"

using bspb::MapSW;

namespace {

HTOKEN TokenOf(HDEVICE hDevice) { return static_cast<HTOKEN>(hDevice->hToken); }

// Only exchange and signature usages pass. PrivateOf and PublicOf treat anything but BSP_KEY_SIGN
// as exchange, so callers must check this first.
bool ValidUsage(unsigned char u) { return u == BSP_KEY_EXCHANGE || u == BSP_KEY_SIGN; }

uint8_t PrivateOf(const tagCONTAINER* c, unsigned char usage) {
    return usage == BSP_KEY_SIGN ? c->bSignPrivateKeyFileID : c->bExchangePrivateKeyFileID;
}
uint8_t PublicOf(const tagCONTAINER* c, unsigned char usage) {
    return usage == BSP_KEY_SIGN ? c->bSignPublicKeyFileID : c->bExchangePublicKeyFileID;
}

// Sends a point-operation command and copies at most ulMax result bytes.
uint32_t PointCommand(HDEVICE hDevice, const std::string& cmd, unsigned char* pbResult, size_t ulMax) {
    std::string reply;
    // A status other than BSP_SW_OK is returned raw rather than through MapSW, so the point
    // operations pass token status words straight up; success is 0.
    uint32_t sw = bspb::SendRaw(hDevice, cmd, &reply);
    if (sw != BSP_SW_OK) return sw;
    std::string bytes;
    // The reply is hex text. A reply that does not decode, or is longer than ulMax, fails without
    // copying; a shorter one is copied as is and the rest of pbResult is left untouched.
    if (!bspb::FromHex(reply, &bytes) || bytes.size() > ulMax) return BSP_ERR_FAIL;
    memcpy(pbResult, bytes.data(), bytes.size());
    return 0;
}

// Builds one element as hex: the tag text, the length as two hex digits, then the data. Tag "65"
// with 32 bytes gives "6520" followed by 64 hex digits, so the length must stay below 256.
std::string Element(const char* tag, const unsigned char* pb, size_t n) {
    char head[8];
    snprintf(head, sizeof(head), "%s%02X", tag, static_cast<unsigned>(n));
    return std::string(head) + bspb::ToHex(pb, n);
}

}  // namespace

// Encrypts with a caller-supplied 64-byte public key, so no container is involved; the token does
// the work inside a transaction that is held until return.
uint32_t BSP_ECC_AsyEncrypt(HDEVICE hDevice, unsigned char* pbPubKey, uint32_t ulPubKeyLen, unsigned char* pbInData,
                            uint32_t ulInDataLen, unsigned char* pbOutData, uint32_t* pulOutDataLen) {
    if (!hDevice || !pbPubKey || ulPubKeyLen != 64 || !pbInData || !ulInDataLen || !pbOutData || !pulOutDataLen)
        return BSP_ERR_PARAM;
    // The ciphertext is 96 bytes longer than the plaintext, so 100 bytes in need room for 196 out.
    // Unlike the decryption, a short buffer here is a parameter error and the needed size is not
    // reported.
    if (*pulOutDataLen < ulInDataLen + 96) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    ULONG outLen = *pulOutDataLen;
    uint32_t sw = ASP_ECC_AsyEncrypt(TokenOf(hDevice), pbPubKey, ulPubKeyLen, pbInData, ulInDataLen, pbOutData,
                                     &outLen);
    // *pulOutDataLen is updated only on success; on a refusal it keeps the caller's capacity.
    if (sw == BSP_SW_OK) *pulOutDataLen = outLen;
    return MapSW(sw);
}

uint32_t BSP_ECC_AsyDecrypt(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbInData,
                            uint32_t ulInDataLen, unsigned char* pbOutData, uint32_t* pulOutDataLen) {
    if (!hContainer || !hContainer->hDevice || !ValidUsage(bKeyUsage) || !pbInData || ulInDataLen < 96 ||
        !pbOutData || !pulOutDataLen)
        return BSP_ERR_PARAM;
    // The token trusts our buffer: the plaintext is as long as C2.
    if (*pulOutDataLen < ulInDataLen - 96) {
        *pulOutDataLen = ulInDataLen - 96;
        // A short buffer reports the size it needs, for example 196 bytes of ciphertext give 100
        // bytes of plaintext, before any transaction is taken.
        return BSP_ERR_BUFFER_TOO_SMALL;
    }
    HDEVICE hDevice = hContainer->hDevice;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    ULONG outLen = *pulOutDataLen;
    // The token is given the identifier of the container's private-key file for the chosen usage
    // and decrypts with that key, writing at most outLen bytes.
    uint32_t sw = ASP_ECC_AsyDencrypt(TokenOf(hDevice), PrivateOf(hContainer, bKeyUsage), pbInData, ulInDataLen,
                                      pbOutData, &outLen);
    if (sw == BSP_SW_OK) *pulOutDataLen = outLen;
    return MapSW(sw);
}

uint32_t BSP_ECC_SignData(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbData, uint32_t ulDataLen,
                          unsigned char* pbSignature, uint32_t* pulSignatureLen) {
    if (!hContainer || !hContainer->hDevice || !ValidUsage(bKeyUsage) || !pbSignature || !pulSignatureLen)
        return BSP_ERR_PARAM;
    // A digest must be exactly 32 bytes long. A length of 0 with a null pointer is accepted and
    // sends no data, which the header describes as collecting a signature begun earlier.
    if ((ulDataLen != 0 && ulDataLen != 32) || (ulDataLen && !pbData)) return BSP_ERR_PARAM;
    if (*pulSignatureLen < 64) {
        *pulSignatureLen = 64;
        return BSP_ERR_BUFFER_TOO_SMALL;
    }
    HDEVICE hDevice = hContainer->hDevice;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    // The signature first lands in a response-sized local buffer, so a reply longer than the
    // caller's buffer fails with BSP_ERR_FAIL instead of being written past it.
    unsigned char sig[ASP_MAX_RESPONSE];
    ULONG sigLen = sizeof(sig);
    uint32_t sw = ASP_ECC_Sign(TokenOf(hDevice), PrivateOf(hContainer, bKeyUsage), pbData, ulDataLen, sig, &sigLen);
    if (sw == BSP_SW_OK) {
        if (sigLen > *pulSignatureLen) return BSP_ERR_FAIL;
        memcpy(pbSignature, sig, sigLen);
        *pulSignatureLen = sigLen;
    }
    return MapSW(sw);
}

uint32_t BSP_ECC_VerifySign(HDEVICE hDevice, unsigned char* pbPubKey, uint32_t ulPubKeyLen, unsigned char* pbData,
                            uint32_t ulDataLen, unsigned char* pbSignature, uint32_t ulSignatureLen) {
    // Only 64-byte public keys, 32-byte digests and 64-byte signatures are accepted; nothing is
    // taken from a container.
    if (!hDevice || !pbPubKey || ulPubKeyLen != 64 || !pbData || ulDataLen != 32 || !pbSignature ||
        ulSignatureLen != 64)
        return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    return MapSW(ASP_ECC_VerifySign(TokenOf(hDevice), pbPubKey, ulPubKeyLen, pbData, ulDataLen, pbSignature,
                                    ulSignatureLen));
}

uint32_t BSP_ECC_GetZ(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbID, uint32_t ulIDLen,
                      unsigned char* pbZ, uint32_t* pulZLen) {
    // The identity must be 1..32 bytes long, and Z is computed from the set's public-key file, not
    // its private-key file.
    if (!hContainer || !hContainer->hDevice || !ValidUsage(bKeyUsage) || !pbID || !ulIDLen || ulIDLen > 32 || !pbZ ||
        !pulZLen)
        return BSP_ERR_PARAM;
    if (*pulZLen < 32) {
        *pulZLen = 32;
        return BSP_ERR_BUFFER_TOO_SMALL;
    }
    HDEVICE hDevice = hContainer->hDevice;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    unsigned char z[ASP_MAX_RESPONSE];
    ULONG zLen = sizeof(z);
    uint32_t sw = ASP_ECC_GetZ(TokenOf(hDevice), PublicOf(hContainer, bKeyUsage), pbID, ulIDLen, z, &zLen);
    if (sw == BSP_SW_OK) {
        if (zLen > *pulZLen) return BSP_ERR_FAIL;
        memcpy(pbZ, z, zLen);
        *pulZLen = zLen;
    }
    return MapSW(sw);
}

namespace {

// Holds the checks and the single token call for both SM1 directions. Mode 4 is the only mode that
// requires an IV. Output must be at least as long as input, and a short buffer reports the input
// length as the needed size.
uint32_t SM1(bool encrypt, HDEVICE hDevice, uint32_t ulMode, unsigned char* pbKey, uint32_t ulKeyLen,
             unsigned char* pbInData, uint32_t ulInDataLen, unsigned char* pbOutData, uint32_t* pulOutDataLen,
             unsigned char* pbIV, uint32_t ulIVLen) {
    if (!hDevice || !pbKey || !pbInData || !ulInDataLen || !pbOutData || !pulOutDataLen) return BSP_ERR_PARAM;
    if (ulMode == 4 && (!pbIV || !ulIVLen)) return BSP_ERR_PARAM;
    if (*pulOutDataLen < ulInDataLen) {
        *pulOutDataLen = ulInDataLen;
        return BSP_ERR_BUFFER_TOO_SMALL;
    }
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    ULONG outLen = *pulOutDataLen;
    uint32_t sw = encrypt ? ASP_ECC_SM1Encrypt(TokenOf(hDevice), ulMode, pbKey, ulKeyLen, pbInData, ulInDataLen,
                                               pbOutData, &outLen, pbIV, ulIVLen)
                          : ASP_ECC_SM1Decrypt(TokenOf(hDevice), ulMode, pbKey, ulKeyLen, pbInData, ulInDataLen,
                                               pbOutData, &outLen, pbIV, ulIVLen);
    if (sw == BSP_SW_OK) *pulOutDataLen = outLen;
    return MapSW(sw);
}

}  // namespace

uint32_t BSP_ECC_SM1Encrypt(HDEVICE hDevice, uint32_t ulMode, unsigned char* pbKey, uint32_t ulKeyLen,
                            unsigned char* pbInData, uint32_t ulInDataLen, unsigned char* pbOutData,
                            uint32_t* pulOutDataLen, unsigned char* pbIV, uint32_t ulIVLen) {
    return SM1(true, hDevice, ulMode, pbKey, ulKeyLen, pbInData, ulInDataLen, pbOutData, pulOutDataLen, pbIV, ulIVLen);
}

uint32_t BSP_ECC_SM1Decrypt(HDEVICE hDevice, uint32_t ulMode, unsigned char* pbKey, uint32_t ulKeyLen,
                            unsigned char* pbInData, uint32_t ulInDataLen, unsigned char* pbOutData,
                            uint32_t* pulOutDataLen, unsigned char* pbIV, uint32_t ulIVLen) {
    return SM1(false, hDevice, ulMode, pbKey, ulKeyLen, pbInData, ulInDataLen, pbOutData, pulOutDataLen, pbIV,
               ulIVLen);
}

uint32_t BSP_ECC_MultAdd(HCONTAINER hContainer, uint32_t ulBitLen, unsigned char bKeySel, unsigned char* pbK,
                         unsigned char* pbP1, unsigned char* pbP2, unsigned char* pbResult) {
    if (!hContainer || !hContainer->hDevice || !pbResult || ulBitLen == 0 || ulBitLen % 8 || ulBitLen > 256)
        return BSP_ERR_PARAM;
    // n is the scalar length in bytes: 256 bits give 32, so k takes 32 bytes and each point 2 * n
    // = 64.
    const size_t n = ulBitLen / 8;
    std::string data;
    if (pbK) data += Element("65", pbK, n);
    if (pbP1) data += Element("41", pbP1, 2 * n);
    if (pbP2) data += Element("42", pbP2, 2 * n);
    // Each of k, P1 and P2 is optional, but an empty command body is refused.
    if (data.empty()) return BSP_ERR_PARAM;
    // With bKeySel 1 or 2, the container's private-key file identifier goes into P2 so the token
    // uses that key as k; any other value sends 0.
    uint8_t p2 = bKeySel == BSP_KEY_EXCHANGE ? hContainer->bExchangePrivateKeyFileID
                 : bKeySel == BSP_KEY_SIGN   ? hContainer->bSignPrivateKeyFileID
                                             : 0;
    char head[16];
    // The header is 80 9D 00 P2 Lc, where Lc is the body in bytes (hex length / 2). At 256 bits
    // with all three elements this is 34 + 66 + 66 = 166, or A6.
    snprintf(head, sizeof(head), "809D00%02X%02X", p2, static_cast<unsigned>(data.size() / 2));
    CBSPTransaction tx(hContainer->hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    uint32_t rc = PointCommand(hContainer->hDevice, head + data, pbResult, 2 * n);
    // The hex body, which can carry the scalar, is passed to bspb::Wipe after the command on both
    // success and failure; the result code comes from PointCommand unmapped.
    bspb::Wipe(data);
    return rc;
}

uint32_t BSP_ECC_ModMultAdd(HCONTAINER hContainer, uint32_t ulBitLen, unsigned char* pbK, unsigned char* pbA,
                            unsigned char* pbB, unsigned char* pbResult) {
    if (!hContainer || !hContainer->hDevice || !pbA || !pbResult || ulBitLen == 0 || ulBitLen % 8 || ulBitLen > 256)
        return BSP_ERR_PARAM;
    const size_t n = ulBitLen / 8;
    std::string data;
    if (pbK) data += Element("6B", pbK, n);
    data += Element("61", pbA, n);
    if (pbB) data += Element("62", pbB, n);
    char head[16];
    // a is required and k and b are optional; at 256 bits all three give 3 * 34 = 102 (66) body
    // bytes, and the result is n bytes long.
    snprintf(head, sizeof(head), "809E0000%02X", static_cast<unsigned>(data.size() / 2));
    CBSPTransaction tx(hContainer->hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    uint32_t rc = PointCommand(hContainer->hDevice, head + data, pbResult, n);
    bspb::Wipe(data);
    return rc;
}

uint32_t BSP_SymEncDec(HDEVICE hDevice, uint32_t ulAlg, uint32_t ulMode, int bEncrypt, unsigned char* pbKey,
                       uint32_t ulKeyLen, unsigned char* pbIV, uint32_t ulIVLen, unsigned char* pbData,
                       uint32_t* pulDataLen) {
    // Every failure, including a token refusal, returns this one value, so callers cannot tell a
    // parameter error from a token error.
    const uint32_t kFail = 0x80000000u;
    if (!hDevice || !pbData || !pulDataLen || !*pulDataLen || ulAlg > ALGO_TYPE_SCB2_SPECIAL || ulMode > 1)
        return kFail;
    // DES and 3DES use 8-byte blocks and every other accepted algorithm uses 16. The length must
    // be a whole number of blocks: 40 bytes pass with DES but not with 16-byte blocks.
    const uint32_t block = (ulAlg == ALGO_TYPE_DES || ulAlg == ALGO_TYPE_3DES) ? 8 : 16;
    const uint32_t len = *pulDataLen;
    if (len % block) return kFail;
    if (ulMode == 1 && (!pbIV || ulIVLen != block)) return kFail;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return kFail;
    HTOKEN hToken = TokenOf(hDevice);
    const ALGO_TYPE alg = static_cast<ALGO_TYPE>(ulAlg);
    // The engine takes at most 208 bytes of SCB2 data per command.
    const uint32_t chunk = ulMode == 1 && bEncrypt ? block : 208;
    // chain holds the previous ciphertext block and starts as the IV; in ECB mode it stays unused.
    std::vector<unsigned char> chain(block, 0);
    if (ulMode == 1) memcpy(chain.data(), pbIV, block);
    std::vector<unsigned char> in(chunk), out(chunk);
    // CBC encryption goes one block per command because each plaintext block must first be XORed
    // with the ciphertext before it. ECB and CBC decryption send up to 208 bytes at once (13
    // blocks of 16 or 26 of 8). The token itself always runs in mode 0.
    for (uint32_t off = 0; off < len; off += chunk) {
        uint32_t n = len - off < chunk ? len - off : chunk;
        memcpy(in.data(), pbData + off, n);
        if (ulMode == 1 && bEncrypt)
            for (uint32_t i = 0; i < n; ++i) in[i] ^= chain[i];
        ULONG outLen = n;
        uint32_t sw = bEncrypt ? ASP_SymmetricEncrypt(hToken, alg, 0, pbKey, ulKeyLen, in.data(), n, out.data(), &outLen)
                               : ASP_SymmetricDecrypt(hToken, alg, 0, pbKey, ulKeyLen, in.data(), n, out.data(), &outLen);
        // Any refusal or length change aborts. Chunks already processed stay transformed in pbData
        // and the rest stay untouched.
        if (sw != BSP_SW_OK || outLen != n) {
            bspb::Wipe(in.data(), in.size());
            bspb::Wipe(out.data(), out.size());
            return kFail;
        }
        if (ulMode == 1) {
            if (bEncrypt) {
                memcpy(chain.data(), out.data(), block);
            } else {
                // CBC decryption is done on top of ECB: the chunk's first block is XORed with
                // chain and each later block with the ciphertext block before it, which is still
                // held in in. For a 32-byte chunk with 16-byte blocks, bytes 0..15 XOR the IV and
                // bytes 16..31 XOR input bytes 0..15.
                for (uint32_t i = 0; i < n; ++i) out[i] ^= i < block ? chain[i] : in[i - block];
                // Carries the chunk's last ciphertext block into the first block of the next
                // chunk.
                memcpy(chain.data(), in.data() + n - block, block);
            }
        }
        // The data is written back in place only after the CBC step has used the ciphertext kept
        // in in.
        memcpy(pbData + off, out.data(), n);
    }
    bspb::Wipe(in.data(), in.size());
    bspb::Wipe(out.data(), out.size());
    return 0;
}

uint32_t BSP_GenerateRandom(HDEVICE hDevice, unsigned char* pbData, uint32_t* pulLen) {
    if (!hDevice || !pbData || !pulLen) return BSP_ERR_PARAM;
    CBSPTransaction tx(hDevice);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    uint32_t done = 0;
    while (done < *pulLen) {
        // At most 128 bytes are requested per call, so 300 bytes take 128, 128 and 44. The token
        // may return fewer; a reply of zero bytes, or of more than were asked, ends with
        // BSP_ERR_FAIL so the loop cannot spin.
        ULONG n = *pulLen - done < 128 ? *pulLen - done : 128;
        ULONG want = n;
        uint32_t sw = ASP_GenerateRandom(TokenOf(hDevice), pbData + done, &n);
        // A refusal returns the raw status word without MapSW, and bytes already filled stay in
        // pbData.
        if (sw != BSP_SW_OK) return sw;
        if (n == 0 || n > want) return BSP_ERR_FAIL;
        done += n;
    }
    return 0;
}

// These succeed without writing pbData or *pulLen.
uint32_t BSP_GetPressKeyData(HDEVICE, unsigned char*, uint32_t*) { return 0; }
uint32_t BSP_GetPictureData(HDEVICE, unsigned char*, uint32_t*) { return 0; }
uint32_t BSP_GetVerifyKeySignedData(HDEVICE, unsigned char*, uint32_t*) { return 0; }
