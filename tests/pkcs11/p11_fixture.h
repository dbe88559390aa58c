// Virtual tokens for the PKCS#11 tests and the module file of the test
// library, loaded as a client loads it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Testbed.h"
#include "p11_module.h"

namespace p11t {

vt::Testbed& Bed();
// The module, loaded once for the process.
Module& Mod();

constexpr const char* kUserPin = "36052917";

class P11Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    CK_FUNCTION_LIST* F() const { return Mod().get(); }
    // Plugs a bulk-only token whose owner presses its key at once; returns its id.
    int Plug(const std::string& profile = "current", vt::Link link = vt::Link::Bot);
    // The slot of the plugged token (the only one present).
    CK_SLOT_ID SlotOf(int id);
    // A serial read/write session on the slot, logged in when asked.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool login = true);
    CK_RV Login(CK_SESSION_HANDLE s, const char* pin = kUserPin);
    // Key pair on the token; mech 0 RSA, else the SM2 generator.
    CK_RV GenPair(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, const std::string& id, const std::string& label,
                  CK_ULONG bits, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri);
    Bytes Sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv);

    std::vector<int> ids_;
    std::vector<CK_SESSION_HANDLE> sessions_;
};

// OpenSSL checks outside the module.
bool RsaVerify(const Bytes& modulus, const char* digest, const Bytes& data, const Bytes& sig);
// SM2 over SM3 with the default identity; ecPoint is CKA_EC_POINT (DER OCTET STRING).
bool Sm2Verify(const Bytes& ecPoint, const Bytes& data, const Bytes& derSig);
Bytes OsslDigest(const char* name, const Bytes& data);

}  // namespace p11t
