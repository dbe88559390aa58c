// Helpers shared by the sign, verify, encrypt, digest and key functions.
#pragma once

#include "p11state.h"

namespace p11 {

// The user must be logged in for private-key work; without a login the
// owner is asked through the manager when the bridge is present.
CK_RV NeedLogin(Session& s);
// Token result of a failed private-key operation as a PKCS#11 code.
CK_RV TokenFailure();

// 00 01 FF..FF 00 t, k bytes; false when t does not fit.
bool Pkcs1SignBlock(const Bytes& t, size_t k, Bytes* block);
// Private-key block on the token (k bytes in and out).
CK_RV RsaPrivate(const Object& key, const Bytes& in, Bytes* out);
// Public-key block in software: in^65537 mod n.
CK_RV RsaPublic(const Object& key, const Bytes& in, Bytes* out);
// SM3 digest that starts with Z of the key (identity "1234567812345678").
std::unique_ptr<CDigest> Sm2DigestStart(const Object& key, bool withZ);
bool IsSm2Key(const Object& key);
// Random bytes from the slot's token, mixed with the session's seed.
CK_RV RandomBytes(Session& s, uint8_t* out, size_t len);

}  // namespace p11
