// Encryption set-up and the RSA single-part operation, shared with wrap and unwrap.
#pragma once

#include "p11state.h"

namespace p11 {
CK_RV CryptInit(Session& s, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hKey, bool encrypt);
CK_RV RsaCrypt(const CryptOp& op, const Bytes& in, Bytes* out);
}  // namespace p11
