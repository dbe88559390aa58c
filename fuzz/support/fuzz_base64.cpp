// Arbitrary text into the Base64 decoder with an output of exactly the
// size the caller claims, and arbitrary bytes through encode and decode.
//
// Input: byte 0 takes from the decoded length (how short the caller's
// buffer is); the rest is the text, and also the bytes to encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    CBase64 b64;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const unsigned int len = static_cast<unsigned int>(size - 1);
    const unsigned int want = b64.DecodedLength(text, len);
    const unsigned int shortBy = data[0] % 4;
    unsigned int cap = want > shortBy ? want - shortBy : 0;
    std::unique_ptr<unsigned char[]> out(new unsigned char[cap ? cap : 1]);
    unsigned int outLen = cap;
    const bool ok = b64.Decode(text, len, cap ? out.get() : nullptr, &outLen);
    if (outLen > cap) abort();
    if (ok && outLen != want) abort();

    // Whatever is encoded decodes back to itself.
    const unsigned int encLen = 4 * ((len + 2) / 3);
    std::unique_ptr<char[]> enc(new char[encLen ? encLen : 1]);
    if (!b64.Encode(data + 1, len, enc.get(), encLen)) abort();
    if (b64.DecodedLength(enc.get(), encLen) != len) abort();
    std::unique_ptr<unsigned char[]> back(new unsigned char[len ? len : 1]);
    unsigned int backLen = len;
    if (!b64.Decode(enc.get(), encLen, back.get(), &backLen) || backLen != len) abort();
    if (len && memcmp(back.get(), data + 1, len) != 0) abort();
    return 0;
}
