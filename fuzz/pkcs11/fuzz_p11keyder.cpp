// Key pairs given to the module as DER (C_CreateObject, C_UnwrapKey): the
// RSA and SM2 readers and the RSA consistency check under hostile input.
// What a reader accepts must come back unchanged through its writer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "token_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const uint32_t len = static_cast<uint32_t>(size);
    {
        KRsaKey key;
        if (KParseRSAPrivateDER(data, len, &key)) {
            std::vector<uint8_t> blob;
            KCheckRSAKey(key, &blob);
            const std::vector<uint8_t> der = KComposeRSAPrivateDER(key);
            KRsaKey again;
            if (!KParseRSAPrivateDER(der.data(), static_cast<uint32_t>(der.size()), &again) || again.n != key.n ||
                again.e != key.e || again.d != key.d || again.p != key.p || again.q != key.q ||
                again.dp != key.dp || again.dq != key.dq || again.qinv != key.qinv)
                abort();
        }
    }
    uint8_t d[32], xy[64];
    if (KParseSM2PrivateDER(data, len, d, xy)) {
        const std::vector<uint8_t> der = KComposeSM2PrivateDER(d, xy);
        uint8_t d2[32], xy2[64];
        if (!KParseSM2PrivateDER(der.data(), static_cast<uint32_t>(der.size()), d2, xy2) ||
            std::memcmp(d, d2, 32) != 0 || std::memcmp(xy, xy2, 64) != 0)
            abort();
    }
    return 0;
}
