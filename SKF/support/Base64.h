// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <string>

class CBase64 {
public:
    virtual ~CBase64() = default;

    // Needs outCap >= 4 * ceil(len / 3); no terminating NUL is written. True
    // when exactly that many characters were written.
    bool Encode(const unsigned char* in, unsigned int len, char* out, unsigned int outCap);
    bool Encode(const std::string& in, std::string& out);
    // len * 6 / 8 less the trailing "=" characters.
    unsigned int DecodedLength(const char* text, unsigned int len);
    // Groups of four characters up to the first "="; a character outside the
    // alphabet counts as 255. False when *outLen is below the decoded length;
    // *outLen becomes the bytes written; true when that is the decoded length.
    bool Decode(const char* text, unsigned int len, unsigned char* out, unsigned int* outLen);
};
