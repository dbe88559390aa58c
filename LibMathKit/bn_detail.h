// RAII helpers over OpenSSL BIGNUM for the RSA and SM2 sources. Internal.
#pragma once

#include <openssl/bn.h>

#include <memory>

namespace mathkit_detail {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

inline Bn NewBn() { return Bn(BN_new()); }
inline Bn BnFromBytes(const unsigned char* p, size_t n) { return Bn(BN_bin2bn(p, int(n), nullptr)); }
// Writes b as exactly n big-endian bytes; false when it does not fit.
inline bool BnToBytes(const BIGNUM* b, unsigned char* p, size_t n) {
  return BN_bn2binpad(b, p, int(n)) == int(n);
}

}  // namespace mathkit_detail
