/*
 * Both directions run through one iconv call on the whole input, from a NUL-filled output buffer.
 * They report 0 only when every input byte was converted.
 */
#include "GBKToUTF8.h"

#include <iconv.h>
#include <string.h>

namespace {

int Convert(const char* from, const char* to, char* src, unsigned long srcLen, char* dst, unsigned long dstLen) {
    if (dst == nullptr || dstLen == 0) return -1;
    // dst is cleared before the src check, so a null src still leaves an empty string.
    memset(dst, 0, dstLen);
    if (src == nullptr) return -1;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    char* in = src;
    size_t inLeft = srcLen;
    char* out = dst;
    size_t outLeft = dstLen - 1;  // room for the terminating zero
    size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
    iconv_close(cd);
    // A failure can leave partly converted text in dst. It stays terminated, because the last byte
    // is never written.
    if (r == static_cast<size_t>(-1) || inLeft != 0) return -1;
    *out = '\0';
    return 0;
}

}  // namespace

int GBKToUTF8(char* str_str, unsigned long src_len, char* dst_str, unsigned long dst_len) {
    return Convert("GBK", "UTF-8", str_str, src_len, dst_str, dst_len);
}

int UTFtoGBK(char* str_str, unsigned long src_len, char* dst_str, unsigned long dst_len) {
    return Convert("UTF-8", "GBK", str_str, src_len, dst_str, dst_len);
}
