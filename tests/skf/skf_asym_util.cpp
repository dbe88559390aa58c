/*
 * Test helpers for the RSA and SM2 export tests. Open points the manager at a lock path that
 * cannot be opened, plugs and connects a token, opens application "QXKEY" and verifies the user
 * PIN; it must run before NewContainer or the signing helpers. Containers made by NewContainer are
 * tracked in conts_ and closed in TearDown before the application, then the base fixture tears
 * down. The free functions convert between SKF blobs, whose coordinate fields carry each 32-byte
 * value in their upper half, and the flat byte strings OpenSSL works with.
 */
#include "skf_asym_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "SKFInit.h"

namespace skft {

void SkfAsymTest::Open(const std::string& profile) {
    // A lock file that cannot be opened counts as a running manager.
    static std::string noDir = std::string(::testing::TempDir()) + "absent-asym/qxtolvalockfile";
    SkfStartConfig cfg = {noDir.c_str(), "true"};
    SkfSetManagerConfig(cfg);
    // id_ is filled here and later names the token to the test bed, as in SetKeyPolicy.
    dev_ = PlugAndConnect(profile, &id_);
    ASSERT_NE(nullptr, dev_);
    char name[] = "QXKEY";
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev_, name, &app_));
    char pin[] = "36052917";
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app_, USER_TYPE, pin, &retry));
}

void SkfAsymTest::TearDown() {
    // Containers are closed first, while their application is still open.
    for (HCONTAINER c : conts_) SKF_CloseContainer(c);
    conts_.clear();
    if (app_) SKF_CloseApplication(app_);
    app_ = nullptr;
    SkfTest::TearDown();
}

HCONTAINER SkfAsymTest::NewContainer(const char* name) {
    HCONTAINER c = nullptr;
    // SKF_CreateContainer takes a non-const name, so it gets a writable copy; a failed creation
    // returns nullptr and is not tracked.
    std::string n = name;
    if (SKF_CreateContainer(app_, &n[0], &c) != SAR_OK) return nullptr;
    conts_.push_back(c);
    return c;
}

BSP_HCONTAINER SkfAsymTest::BspContainer(HCONTAINER h) {
    void* obj = nullptr;
    // The lookup is typed CONT_CTX, so a handle of any other kind yields nullptr.
    if (!lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(h), CONT_CTX, &obj)) return nullptr;
    return static_cast<tagContCtx*>(obj)->hCon;
}

Bytes XY(const ECCPUBLICKEYBLOB& b) {
    // Only bytes 32..63 of each 64-byte coordinate field are taken, giving 64 bytes x || y.
    Bytes out(b.XCoordinate + 32, b.XCoordinate + 64);
    out.insert(out.end(), b.YCoordinate + 32, b.YCoordinate + 64);
    return out;
}

Bytes RS(const ECCSIGNATUREBLOB& s) {
    Bytes out(s.r + 32, s.r + 64);
    out.insert(out.end(), s.s + 32, s.s + 64);
    return out;
}

// GCC 12 sees a zero-length source in the copies below (it is not).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
std::vector<unsigned char> CipherBlob(const Bytes& raw) {
    // raw is x(32) || y(32) || C2 || C3(32); for 100 bytes, c2 = 100 - 96 = 4. Under 96 bytes, c2
    // is 0 and an all-zero blob is returned.
    const size_t c2 = raw.size() >= 96 ? raw.size() - 96 : 0;
    std::vector<unsigned char> buf(sizeof(ECCCIPHERBLOB) + c2 + 8, 0);
    if (raw.size() < 96) return buf;
    unsigned char* p = buf.data();
    std::copy(raw.begin(), raw.begin() + 32, p + offsetof(ECCCIPHERBLOB, XCoordinate) + 32);
    std::copy(raw.begin() + 32, raw.begin() + 64, p + offsetof(ECCCIPHERBLOB, YCoordinate) + 32);
    // C2 is written from Cipher onward, into the c2 extra bytes appended to the struct size.
    std::copy(raw.begin() + 64, raw.begin() + 64 + long(c2), p + offsetof(ECCCIPHERBLOB, Cipher));
    std::copy(raw.end() - 32, raw.end(), p + offsetof(ECCCIPHERBLOB, HASH));
    ULONG len = static_cast<ULONG>(c2);
    // CipherLen records the C2 length, 4 in the 100-byte example.
    std::memcpy(p + offsetof(ECCCIPHERBLOB, CipherLen), &len, sizeof len);
    return buf;
}
#pragma GCC diagnostic pop

// Reverses CipherBlob: the result has 96 + CipherLen bytes.
Bytes RawOfBlob(const ECCCIPHERBLOB* b) {
    Bytes out(b->XCoordinate + 32, b->XCoordinate + 64);
    out.insert(out.end(), b->YCoordinate + 32, b->YCoordinate + 64);
    out.insert(out.end(), b->Cipher, b->Cipher + b->CipherLen);
    out.insert(out.end(), b->HASH, b->HASH + 32);
    return out;
}

RSAPUBLICKEYBLOB RsaPubBlob(const Bytes& n) {
    RSAPUBLICKEYBLOB b;
    std::memset(&b, 0, sizeof b);
    b.AlgID = 0x00010000;
    // BitLen comes from the modulus byte length: 128 bytes give 1024.
    b.BitLen = static_cast<ULONG>(8 * n.size());
    // The modulus is right-aligned in the 256-byte field, so n may hold at most 256 bytes.
    std::memcpy(b.Modulus + 256 - n.size(), n.data(), n.size());
    // Sets the four exponent bytes to 00 01 00 01.
    b.PublicExponent[1] = 1;
    b.PublicExponent[3] = 1;
    return b;
}

void SkfSignKeys::OpenWithKeys(const std::string& profile) {
    Open(profile);
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 0);
    rsa_ = NewContainer("rsa");
    ASSERT_NE(nullptr, rsa_);
    // A 1024-bit key, so its signatures are the 128 bytes SignRsa reserves.
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(rsa_, 1024, &rsaPub_));
    sm2_ = NewContainer("sm2");
    ASSERT_NE(nullptr, sm2_);
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(sm2_, SGD_SM2_1, &sm2Pub_));
}

ULONG SkfSignKeys::SignRsa(Bytes* sig) {
    Bytes block = Pkcs1Sha256Block(Sha256(msg_).data(), 128);
    // Only the last 51 bytes of the padded block go to the token: the 19-byte SHA-256 DigestInfo
    // prefix and the 32-byte digest.
    Bytes info(block.end() - 51, block.end());
    sig->assign(128, 0);
    // len carries the buffer's capacity in and the signature length out.
    ULONG len = 128;
    return SKF_RSASignData(rsa_, info.data(), ULONG(info.size()), sig->data(), &len);
}

ULONG SkfSignKeys::SignSm2(ECCSIGNATUREBLOB* sig) {
    // The public key's low 32-byte halves go into the Z computation, the same halves XY extracts.
    Bytes e = Sm2E(sm2Pub_.XCoordinate + 32, sm2Pub_.YCoordinate + 32, msg_);
    return SKF_ECCSignData(sm2_, e.data(), 32, sig);
}

}  // namespace skft
