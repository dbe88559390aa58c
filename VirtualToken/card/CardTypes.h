// Small shared vocabulary of the card OS: bytes, status words, the parsed
// command APDU and a binary writer/reader for the state file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "VirtualCard.h"

namespace vt {

// Status words the card answers.
namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWaitKey = 0x9090;          // the owner must press the key
constexpr uint16_t kKeyTimeout = 0x9302;       // the key-press wait ran out
constexpr uint16_t kMoreData = 0x6100;         // | number of bytes pending
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kWrongLe = 0x6C00;          // | right Le or wait seconds
constexpr uint16_t kRetries = 0x63C0;          // | tries left
constexpr uint16_t kMemoryFailure = 0x6581;
constexpr uint16_t kSecurity = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kDataInvalid = 0x6984;
constexpr uint16_t kConditions = 0x6985;       // also: out of sequence, cancelled
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kSmMissing = 0x6987;
constexpr uint16_t kSmIncorrect = 0x6988;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotSupported = 0x6A81;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kRecordNotFound = 0x6A83;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kKeyNotFound = 0x6A88;
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kOffsetOutside = 0x6B00;
constexpr uint16_t kInsUnknown = 0x6D00;
constexpr uint16_t kClaUnknown = 0x6E00;
constexpr uint16_t kNoPrecise = 0x6F00;
}  // namespace sw

// A command APDU split into its parts. P3 is kept as sent: for a five-byte
// command it may be Le (case 2) or an Lc of 0 (case 3 without data); the
// handler knows which.
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    bool hasP3 = false;
    uint8_t p3 = 0;
    Bytes data;                 // the Lc bytes
    bool hasLe = false;         // case 4 trailer or case 2
    int le = 0;                 // 0 means 256 for case 2 / 4 trailers
    size_t extra = 0;           // bytes after Lc data (+Le) that were ignored
    Bytes raw;

    // Le as the command asks for it: case 2 gives P3 (0 = 256), case 4 its
    // trailer, otherwise -1.
    int Expected() const;
};

// Parses CLA INS P1 P2 [P3 [data [Le]]]. False when the body is shorter than
// P3 says.
bool ParseCommand(const Bytes& apdu, Command& cmd);

struct Reply {
    Bytes data;
    uint16_t sw = sw::kOk;
    Reply() = default;
    Reply(uint16_t s) : sw(s) {}   // NOLINT: a bare status word is a reply
    Reply(Bytes d, uint16_t s) : data(std::move(d)), sw(s) {}
};

std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
bool FromHex(const std::string& text, Bytes& out);
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutBe16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
Bytes Slice(const Bytes& b, size_t off, size_t len);
// dst += src (written out so that GCC 12 does not misjudge small vectors).
inline void Append(Bytes& dst, const Bytes& src) {
    size_t at = dst.size();
    dst.resize(at + src.size());
    if (!src.empty()) std::memcpy(dst.data() + at, src.data(), src.size());
}
// Right-aligns (or cuts from the left) a big-endian number to `len` bytes.
Bytes FitLeft(const Bytes& b, size_t len);

// Binary writer/reader for the state file: fixed-width big-endian numbers
// and length-prefixed byte strings. The reader never reads past the end and
// caps every length, so a damaged state file cannot make it allocate wildly.
class Writer {
public:
    void U8(uint8_t v) { out_.push_back(v); }
    void U16(uint16_t v) { PutBe16(out_, v); }
    void U32(uint32_t v) { U16(uint16_t(v >> 16)); U16(uint16_t(v)); }
    void Blob(const Bytes& b) { U32(uint32_t(b.size())); out_.insert(out_.end(), b.begin(), b.end()); }
    void Str(const std::string& s) { Blob(Bytes(s.begin(), s.end())); }
    const Bytes& Data() const { return out_; }
private:
    Bytes out_;
};

class Reader {
public:
    explicit Reader(const Bytes& in) : in_(in) {}
    bool U8(uint8_t& v);
    bool U16(uint16_t& v);
    bool U32(uint32_t& v);
    bool Blob(Bytes& b, size_t max = 1 << 20);
    bool Str(std::string& s, size_t max = 4096);
    bool AtEnd() const { return pos_ == in_.size(); }
private:
    const Bytes& in_;
    size_t pos_ = 0;
};

}  // namespace vt
