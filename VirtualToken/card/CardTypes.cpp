#include "CardTypes.h"

namespace vt {

int Command::Expected() const {
    if (hasLe) return le == 0 ? 256 : le;
    if (hasP3 && data.empty()) return p3 == 0 ? 256 : p3;
    return -1;
}

bool ParseCommand(const Bytes& apdu, Command& cmd) {
    cmd = Command();
    cmd.raw = apdu;
    if (apdu.size() < 4) return false;
    cmd.cla = apdu[0];
    cmd.ins = apdu[1];
    cmd.p1 = apdu[2];
    cmd.p2 = apdu[3];
    if (apdu.size() == 4) return true;
    cmd.hasP3 = true;
    cmd.p3 = apdu[4];
    size_t body = apdu.size() - 5;
    if (body == 0) return true;
    if (body < cmd.p3) return false;
    cmd.data.assign(apdu.begin() + 5, apdu.begin() + 5 + cmd.p3);
    size_t rest = body - cmd.p3;
    if (rest == 1) {
        cmd.hasLe = true;
        cmd.le = apdu.back();
    } else if (rest > 1) {
        // Some host scripts send more bytes than their Lc announces; the card
        // takes Lc bytes, as the length byte is what it trusts.
        cmd.extra = rest;
    }
    return true;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

static int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FromHex(const std::string& text, Bytes& out) {
    out.clear();
    if (text.size() % 2) return false;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int h = Nibble(text[i]), l = Nibble(text[i + 1]);
        if (h < 0 || l < 0) return false;
        out.push_back(uint8_t(h << 4 | l));
    }
    return true;
}

Bytes Slice(const Bytes& b, size_t off, size_t len) {
    if (off >= b.size()) return {};
    if (len > b.size() - off) len = b.size() - off;
    return Bytes(b.begin() + off, b.begin() + off + len);
}

Bytes FitLeft(const Bytes& b, size_t len) {
    if (b.size() >= len) return Bytes(b.end() - len, b.end());
    Bytes r(len - b.size(), 0);
    Append(r, b);
    return r;
}

bool Reader::U8(uint8_t& v) {
    if (pos_ + 1 > in_.size()) return false;
    v = in_[pos_++];
    return true;
}
bool Reader::U16(uint16_t& v) {
    if (pos_ + 2 > in_.size()) return false;
    v = Be16(&in_[pos_]);
    pos_ += 2;
    return true;
}
bool Reader::U32(uint32_t& v) {
    uint16_t h, l;
    if (!U16(h) || !U16(l)) return false;
    v = (uint32_t(h) << 16) | l;
    return true;
}
bool Reader::Blob(Bytes& b, size_t max) {
    uint32_t n;
    if (!U32(n) || n > max || n > in_.size() - pos_) return false;
    b.assign(in_.begin() + pos_, in_.begin() + pos_ + n);
    pos_ += n;
    return true;
}
bool Reader::Str(std::string& s, size_t max) {
    Bytes b;
    if (!Blob(b, max)) return false;
    s.assign(b.begin(), b.end());
    return true;
}

}  // namespace vt
