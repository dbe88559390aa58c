// Shared pieces of the RSA and SM2 export tests: a token with the user
// logged in and a fresh container, and OpenSSL as the independent side.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ossl_asym.h"
#include "ossl_keys.h"
#include "skf_fixture.h"

namespace skft {

using tolva_test::Bytes;

class SkfAsymTest : public SkfTest {
protected:
    // Plugs a token of the profile, opens its application and verifies the
    // user PIN through SKF_VerifyPIN (which caches it).
    void Open(const std::string& profile);
    void TearDown() override;
    // A new container of the application (closed at tear-down).
    HCONTAINER NewContainer(const char* name);
    // The base-layer container behind an SKF container handle.
    static BSP_HCONTAINER BspContainer(HCONTAINER h);

    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    int id_ = -1;
    std::vector<HCONTAINER> conts_;
};

// A token of the profile whose owner confirms at once, with an RSA-1024 key
// pair in container "rsa" and an SM2 one in "sm2", and a signature of msg_
// by each.
class SkfSignKeys : public SkfAsymTest {
protected:
    void OpenWithKeys(const std::string& profile);
    // PKCS#1 DigestInfo of SHA-256(msg_).
    ULONG SignRsa(std::vector<unsigned char>* sig);
    // e = SM3(Z || msg_).
    ULONG SignSm2(ECCSIGNATUREBLOB* sig);

    std::vector<unsigned char> msg_ = {'t', 'r', 'a', 'n', 's', 'f', 'e', 'r'};
    HCONTAINER rsa_ = nullptr, sm2_ = nullptr;
    RSAPUBLICKEYBLOB rsaPub_;
    ECCPUBLICKEYBLOB sm2Pub_;
};

using namespace tolva_test;

// Blob helpers.
Bytes XY(const ECCPUBLICKEYBLOB& b);
Bytes RS(const ECCSIGNATUREBLOB& s);
// A cipher blob (with room for C2) from x || y || C2 || C3.
std::vector<unsigned char> CipherBlob(const Bytes& raw);
Bytes RawOfBlob(const ECCCIPHERBLOB* b);
RSAPUBLICKEYBLOB RsaPubBlob(const Bytes& modulus);

}  // namespace skft
