#include "CardServices.h"

namespace vt {

Reply ExactLength(const Command& c, const Bytes& data) {
    int le = c.Expected();
    if (le < 0 || data.size() > 255) return Reply(data, sw::kOk);
    if (size_t(le) == data.size()) return Reply(data, sw::kOk);
    return Reply(uint16_t(sw::kWrongLe | data.size()));
}

Bytes DeviceInfoService::Atr() const {
    Bytes atr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66, 0x46, 0x53, 0x05};
    atr.push_back(s_.profile.cosVersion);
    atr.push_back(s_.profile.deviceType);
    Append(atr, s_.serial);
    return atr;
}

// 01 02 vv vv | 02 02 vv vv | 03 L serial | 04 04 vvvvvvvv | 05 L (00, device type, 00 00 [, 00 00, CA serial])
Bytes DeviceInfoService::Record() const {
    Bytes r = {0x01, 0x02, 0x00, 0x01, 0x02, 0x02, 0x00, 0x01, 0x03, uint8_t(s_.serial.size())};
    Append(r, s_.serial);
    Bytes t4 = {0x04, 0x04, 0x00, 0x00, 0x00, s_.profile.cosVersion};
    Append(r, t4);
    Bytes v5 = {0x00, s_.profile.deviceType, 0x00, 0x00};
    if (!s_.caSerial.empty()) {
        v5.push_back(0);
        v5.push_back(0);
        Append(v5, s_.caSerial);
    }
    r.push_back(0x05);
    r.push_back(uint8_t(v5.size()));
    Append(r, v5);
    return r;
}

Bytes DeviceInfoService::CosVersion() const {
    const Profile& p = s_.profile;
    return {p.cosVersion, 0x00, p.cosBranch, p.cosType};
}

Reply DeviceInfoService::Get(const Command& c) {
    if (c.p1 != 0) return sw::kWrongP1P2;
    Bytes data;
    switch (c.p2) {
        case 0: data = Record(); break;
        case 1: data = s_.chipSerial; break;
        case 2: data = Atr(); break;
        case 3: data = {0x00, 0x01, 0x0F, 0xFF}; break;   // capability bits: RSA, SM2, SM3/SHA, ciphers
        case 4: data = CosVersion(); break;
        default: return sw::kWrongP1P2;
    }
    return ExactLength(c, data);
}

Reply DeviceInfoService::Set(const Command& c) {
    // Only the issuer (external authentication, level 2 and above) may
    // change the certificate-authority serial number.
    if (s_.Level() < 2) return sw::kSecurity;
    if (c.p1 != 0 || c.p2 != 0) return sw::kWrongP1P2;
    if (c.data.empty() || c.data.size() > 32) return sw::kWrongLength;
    s_.caSerial = c.data;
    s_.MarkDirty();
    return sw::kOk;
}

}  // namespace vt
