/*
 * Encodes bytes as standard Base64 with "=" padding and decodes it back, always into caller
 * buffers whose capacity is passed in, and keeps no state between calls. The buffer encoder checks
 * the full output size before writing anything; the string overload sizes its output string first
 * and hands its storage to the buffer encoder. Decode asks DecodedLength how many bytes to expect,
 * rejects a smaller output buffer, then turns each group of up to four characters into bytes until
 * it meets the first "=".
 */
#include "Base64.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned int Value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned int>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned int>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned int>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 255;
}
}  // namespace

bool CBase64::Encode(const unsigned char* in, unsigned int len, char* out, unsigned int outCap) {
    // Worked in 64 bits so len + 2 cannot wrap; for len 5 this is 4 * (7 / 3) = 8 characters.
    const unsigned long long need = 4ull * ((len + 2ull) / 3);
    if ((len && !in) || !out || outCap < need) return false;
    unsigned long long w = 0;
    for (unsigned int i = 0; i < len; i += 3) {
        const unsigned int rest = len - i;
        // A short last group is filled with zero bytes, and the quarters it lacks become "=": one
        // remaining byte gives two characters and "==", two give three characters and "=".
        const unsigned int b0 = in[i], b1 = rest > 1 ? in[i + 1] : 0, b2 = rest > 2 ? in[i + 2] : 0;
        out[w++] = kAlphabet[b0 >> 2];
        out[w++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[w++] = rest > 1 ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out[w++] = rest > 2 ? kAlphabet[b2 & 63] : '=';
    }
    return w == need;
}

bool CBase64::Encode(const std::string& in, std::string& out) {
    // The string is sized before the range test below, so on a false return out still holds that
    // many NUL characters.
    out.assign(4 * ((in.size() + 2) / 3), '\0');
    if (in.size() > 0xFFFFFFF0u) return false;
    return Encode(reinterpret_cast<const unsigned char*>(in.data()), static_cast<unsigned int>(in.size()), &out[0],
                  static_cast<unsigned int>(out.size()));
}

unsigned int CBase64::DecodedLength(const char* text, unsigned int len) {
    if (!text) return 0;
    unsigned int pad = 0;
    while (pad < len && pad < 2 && text[len - 1 - pad] == '=') ++pad;
    // For "TWE=" this is 4 * 6 / 8 = 3, less one pad, so 2 bytes are expected.
    const unsigned long long bytes = static_cast<unsigned long long>(len) * 6 / 8;
    return bytes > pad ? static_cast<unsigned int>(bytes - pad) : 0;
}

bool CBase64::Decode(const char* text, unsigned int len, unsigned char* out, unsigned int* outLen) {
    if (!outLen || (len && !text)) return false;
    const unsigned int want = DecodedLength(text, len);
    if (*outLen < want || (want && !out)) return false;
    const unsigned int cap = *outLen;
    unsigned int w = 0;
    bool end = false;
    for (unsigned int i = 0; i < len && !end; i += 4) {
        unsigned int v[4] = {0, 0, 0, 0};
        unsigned int n = 0;
        for (; n < 4 && i + n < len; ++n) {
            if (text[i + n] == '=') {
                end = true;
                break;
            }
            v[n] = Value(text[i + n]);
        }
        const unsigned char b[3] = {static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
                                    static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)),
                                    static_cast<unsigned char>((v[2] << 6) | v[3])};
        // A group of n characters carries n - 1 whole bytes: four give 3, three give 2, two give
        // 1, and a lone character gives none.
        const unsigned int produce = n >= 2 ? n - 1 : 0;
        // The w < cap test stops writes at the caller's capacity even if the groups would produce
        // more than DecodedLength predicted.
        for (unsigned int j = 0; j < produce && w < cap; ++j) out[w++] = b[j];
    }
    *outLen = w;
    // Only an exact match with DecodedLength succeeds; "TQ==TWE=" expects 5 bytes but decoding
    // stops at the first "=" after 1 byte, so the result is false with *outLen set to 1.
    return w == want;
}
