/*
 * Helpers shared by the key and crypto functions. They cover a login check with a PIN-prompt
 * fallback, the mapping of the token's last status word to a return code, and PKCS#1 type-1
 * padding. They also do raw RSA with token or session keys, start SM3 digests for SM2 with or
 * without the Z value, and draw token random bytes that can be mixed with a session seed.
 */
#include "p11ops.h"

#include <cstring>

#include "algtables.h"
#include "p11bridge.h"
#include "sm2.h"
#include "uRSA.h"

namespace p11 {

CK_RV NeedLogin(Session& s) {
    Slot* slot = FindSlot(s.slot);
    if (!slot || !slot->hDevice) return CKR_DEVICE_ERROR;
    // A failed recheck of the cached PIN wins over the loggedIn flag.
    if (RecheckCachedPin(slot->hDevice) != 0) return CKR_USER_NOT_LOGGED_IN;
    if (slot->loggedIn) return CKR_OK;
    // Not logged in: the owner may give the PIN through the manager.
    if (ManagerRunning() && AskPinAndCheck(slot->hDevice) == 0) {
        slot->loggedIn = true;
        return CKR_OK;
    }
    return CKR_USER_NOT_LOGGED_IN;
}

CK_RV TokenFailure() {
    const uint32_t sw = KLastPressStatus();
    if (sw == 0x6985 || sw == 0x9302) return CKR_FUNCTION_CANCELED;
    if (sw == 0x6982) return CKR_USER_NOT_LOGGED_IN;
    return CKR_DEVICE_ERROR;
}

// Builds 00 01 FF..FF 00 T in k bytes. At least 8 FF bytes are required, so T may be at most k -
// 11 bytes; with k = 128 and a 35-byte T there are 90 FF bytes.
bool Pkcs1SignBlock(const Bytes& t, size_t k, Bytes* block) {
    if (t.size() + 11 > k) return false;
    block->assign(k, 0xFF);
    (*block)[0] = 0x00;
    (*block)[1] = 0x01;
    (*block)[k - t.size() - 1] = 0x00;
    std::memcpy(block->data() + k - t.size(), t.data(), t.size());
    return true;
}

CK_RV RsaPrivate(const Object& key, const Bytes& in, Bytes* out) {
    if (!key.tok) {
        // A session key computes here, with its CRT parts.
        const size_t k = key.publicKey.size();
        // A session key's secret must be 3.5 times the modulus length (448 bytes for k = 128), and
        // the input must be exactly one block.
        if (k == 0 || key.secret.size() != k * 7 / 2 || in.size() != k) return CKR_KEY_HANDLE_INVALID;
        out->assign(k, 0);
        const int n = PrivateEncrypt(static_cast<unsigned>(k * 8), key.secret.data(), in.data(),
                                     static_cast<unsigned>(k), out->data(), RSA_MODE_RAW);
        return n == static_cast<int>(k) ? CKR_OK : CKR_DATA_INVALID;
    }
    out->assign(in.size(), 0);
    uint32_t n = static_cast<uint32_t>(out->size());
    // Token keys compute on the device; on failure, TokenFailure reads the last status word.
    if (KRSACal(key.tok, in.data(), static_cast<uint32_t>(in.size()), out->data(), &n) != 0) return TokenFailure();
    out->resize(n);
    return CKR_OK;
}

CK_RV RsaPublic(const Object& key, const Bytes& in, Bytes* out) {
    const size_t k = key.publicKey.size();
    // Only 128- and 256-byte moduli are handled here.
    if (k != 128 && k != 256) return CKR_KEY_HANDLE_INVALID;
    if (in.size() != k) return CKR_DATA_LEN_RANGE;
    out->assign(k, 0);
    const int n = PublicEncrypt(static_cast<unsigned>(k * 8), key.publicKey.data(), in.data(),
                                static_cast<unsigned>(k), out->data(), RSA_MODE_RAW);
    return n == static_cast<int>(k) ? CKR_OK : CKR_DATA_INVALID;
}

bool IsSm2Key(const Object& key) { return key.keyType == CKK_EC || key.keyType == CKK_TOLVA_SM2; }

std::unique_ptr<CDigest> Sm2DigestStart(const Object& key, bool withZ) {
    auto d = CDigest::Create(HASH_SM3);
    if (!withZ) return d;
    // With Z, the public key must be the 64-byte x followed by y; Z is computed with the fixed
    // 16-byte ID below.
    if (key.publicKey.size() != 64) return nullptr;
    SM2_PUBKEY pub;
    pub.bits = 256;
    std::memcpy(pub.x, key.publicKey.data(), 32);
    std::memcpy(pub.y, key.publicKey.data() + 32, 32);
    unsigned char z[32];
    static const unsigned char kId[] = "1234567812345678";
    if (SM2_GetZVal(&pub, kId, 16, z) != SM2_OK) return nullptr;
    d->Update(z, sizeof z);
    return d;
}

CK_RV RandomBytes(Session& s, uint8_t* out, size_t len) {
    Slot* slot = FindSlot(s.slot);
    if (!slot || !slot->hDevice) return CKR_DEVICE_ERROR;
    if (len > 0xFFFFFFFFu) return CKR_ARGUMENTS_BAD;
    if (KGenRandom(slot->hDevice, out, static_cast<uint32_t>(len)) != 0) return CKR_DEVICE_ERROR;
    if (s.seed.empty()) return CKR_OK;
    // Seed bytes are mixed into the token's random numbers, never used in their place.
    uint8_t block[32];
    // Each 32-byte block is SHA-256 of the seed and an 8-byte little-endian counter, XORed over
    // the output. For 40 bytes, blocks 0 and 1 are used, and the second covers only 8 bytes.
    for (size_t off = 0, counter = 0; off < len; off += sizeof block, ++counter) {
        auto d = CDigest::Create(HASH_SHA256);
        d->Update(s.seed.data(), s.seed.size());
        uint8_t c[8];
        for (int i = 0; i < 8; ++i) c[i] = static_cast<uint8_t>(counter >> (8 * i));
        d->Update(c, sizeof c);
        d->Final(block);
        for (size_t i = 0; i < sizeof block && off + i < len; ++i) out[off + i] ^= block[i];
    }
    return CKR_OK;
}

}  // namespace p11
