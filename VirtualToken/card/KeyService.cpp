/*
 * Carries out the key commands: key-pair generation, RSA and SM2 private and public operations,
 * SM2 stream encryption and decryption, key import, and raw SM2 curve arithmetic. Keys live as
 * records in the binary data of EFs in the current DF, in fixed tag-length layouts that the Record
 * and Parse helper pairs write and read back. Commands spread over several APDUs keep their
 * progress in s_.chain or s_.import: the first step resets that state and each later step checks
 * the expected step. On profiles with a key, private results go through KeyPress and wait for a
 * press before the host can collect them.
 */
#include "CardServices.h"

namespace vt {
namespace {

constexpr uint16_t kIncompatible = 0x6981;
// Upper bound on the bytes one SM2 encryption or decryption chain may stream.
constexpr size_t kMaxSm2Message = 8192;

enum class KeyKind { None, Rsa, Sm2 };

struct PrivateKey {
    KeyKind kind = KeyKind::None;
    crypto::RsaKey rsa;
    Bytes d;
};

bool LoadPrivate(const FileNode& f, PrivateKey& k) {
    // SM2 is tried first; the layouts start with different tags, 64 and C1, so at most one parser
    // accepts a record.
    if (KeyService::ParseSm2Private(f.data, k.d)) {
        k.kind = KeyKind::Sm2;
        return true;
    }
    if (KeyService::ParseRsaPrivate(f.data, k.rsa)) {
        k.kind = KeyKind::Rsa;
        return true;
    }
    return false;
}

bool StoreRecord(FileNode* f, const Bytes& rec) {
    // The whole file is zeroed before the record is written, so no bytes of a longer earlier key
    // remain after it.
    if (!f || rec.size() > f->data.size()) return false;
    std::fill(f->data.begin(), f->data.end(), 0);
    std::copy(rec.begin(), rec.end(), f->data.begin());
    return true;
}

// Simple TLV walk with one-byte tags and lengths.
bool Tlvs(const Bytes& d, std::vector<std::pair<uint8_t, Bytes>>& out) {
    size_t i = 0;
    while (i < d.size()) {
        // Truncated headers or values fail the walk, and entries read before the failure stay in
        // out.
        if (i + 2 > d.size()) return false;
        uint8_t tag = d[i], len = d[i + 1];
        if (i + 2 + len > d.size()) return false;
        out.push_back({tag, Bytes(d.begin() + long(i) + 2, d.begin() + long(i) + 2 + len)});
        i += 2 + len;
    }
    return true;
}

}  // namespace

// RSA private-key record: tags C1..C5 with p, q, dp, dq, qinv (bits/16 bytes
// each): 5 x (2 + bits/16) = bits/8 x 5/2 + 10 bytes, the size the host
// gives private-key files.
Bytes KeyService::RsaPrivateRecord(const crypto::RsaKey& k) {
    Bytes r;
    const Bytes* parts[] = {&k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    for (int i = 0; i < 5; ++i) {
        r.push_back(uint8_t(0xC1 + i));
        r.push_back(uint8_t(parts[i]->size()));
        Append(r, *parts[i]);
    }
    return r;
}

bool KeyService::ParseRsaPrivate(const Bytes& rec, crypto::RsaKey& k) {
    if (rec.size() < 10 || rec[0] != 0xC1) return false;
    // The first length fixes every part at 32, 48, 64 or 128 bytes, that is 512, 768, 1024 or
    // 2048-bit keys; a 2048-bit record is 5 x 130 = 650 bytes.
    size_t half = rec[1];
    if (half != 32 && half != 48 && half != 64 && half != 128) return false;
    Bytes* parts[] = {&k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    size_t i = 0;
    for (int n = 0; n < 5; ++n) {
        if (i + 2 + half > rec.size() || rec[i] != 0xC1 + n || rec[i + 1] != half) return false;
        parts[n]->assign(rec.begin() + long(i) + 2, rec.begin() + long(i + 2 + half));
        i += 2 + half;
    }
    return crypto::RsaFromCrt(k);
}

Bytes KeyService::RsaPublicRecord(const Bytes& n) {
    // Layout 81 len modulus 82 03 01 00 01, with a 256-byte modulus written with length byte 0.
    Bytes r = {0x81, uint8_t(n.size() >= 256 ? 0 : n.size())};
    Append(r, n);
    Append(r, Bytes{0x82, 0x03, 0x01, 0x00, 0x01});
    return r;
}

bool KeyService::ParseRsaPublic(const Bytes& rec, Bytes& n) {
    // Records starting with 78, the SM2 public tag, or with 00 or FF are refused.
    if (rec.size() < 2 || rec[0] == 0x78 || rec[0] == 0x00 || rec[0] == 0xFF) return false;
    // A length byte of 0 means 256, so the accepted moduli are 64, 96, 128 or 256 bytes.
    size_t len = rec[1] ? rec[1] : 256;
    if (len != 64 && len != 96 && len != 128 && len != 256) return false;
    if (rec.size() < 2 + len) return false;
    n.assign(rec.begin() + 2, rec.begin() + long(2 + len));
    return true;
}

Bytes KeyService::Sm2PrivateRecord(const Bytes& d) {
    // Layout 64 20 followed by the 32-byte private scalar, 34 bytes in all.
    Bytes r = {0x64, 0x20};
    Append(r, d);
    return r;
}

bool KeyService::ParseSm2Private(const Bytes& rec, Bytes& d) {
    if (rec.size() < 34 || rec[0] != 0x64 || rec[1] != 0x20) return false;
    d.assign(rec.begin() + 2, rec.begin() + 34);
    return true;
}

Bytes KeyService::Sm2PublicRecord(const Bytes& x, const Bytes& y) {
    // Layout 78 20 X 79 20 Y, 68 bytes in all.
    Bytes r = {0x78, 0x20};
    Append(r, x);
    Append(r, Bytes{0x79, 0x20});
    Append(r, y);
    return r;
}

bool KeyService::ParseSm2Public(const Bytes& rec, Bytes& x, Bytes& y) {
    if (rec.size() < 68 || rec[0] != 0x78 || rec[1] != 0x20 || rec[34] != 0x79 || rec[35] != 0x20) return false;
    x.assign(rec.begin() + 2, rec.begin() + 34);
    y.assign(rec.begin() + 36, rec.begin() + 68);
    return true;
}

FileNode* KeyService::UsablePrivateKey(uint16_t fid, uint16_t& status) {
    FileNode* f = s_.FindFileInCurrentDf(fid);
    if (!f) {
        status = sw::kFileNotFound;
        return nullptr;
    }
    if (!f->IsPrivateKey()) {
        status = kIncompatible;
        return nullptr;
    }
    // Use of the key is governed by usePurview, not by the read or write right bytes.
    if (!RightAllows(f->usePurview, s_.Level())) {
        status = sw::kSecurity;
        return nullptr;
    }
    return f;
}

FileNode* KeyService::PublicKeyFile(uint16_t fid, uint16_t& status) {
    FileNode* f = s_.FindFileInCurrentDf(fid);
    if (!f) {
        status = sw::kFileNotFound;
        return nullptr;
    }
    // No access right is checked here; each caller checks the right it needs.
    if (f->IsDf() || f->IsPrivateKey() || f->IsKeyFile() || f->IsRecordFile()) {
        status = kIncompatible;
        return nullptr;
    }
    return f;
}

Reply KeyService::FinishPrivate(PendingPress::Kind kind, uint16_t fid, Bytes result) {
    // With a key on the token, the result is parked until a press and Collect. Without one,
    // results over 255 bytes go to GET RESPONSE.
    if (s_.profile.hasKey) return KeyPress(s_).Start(kind, fid, std::move(result), sw::kOk);
    if (result.size() > 255) return s_.Pending(std::move(result));
    return Reply(std::move(result), sw::kOk);
}

Reply KeyService::Collect(PendingPress::Kind kind, uint16_t fid) {
    bool delivered = false;
    return KeyPress(s_).Collect(kind, fid, delivered);
}

Reply KeyService::SignTokenDigest(uint16_t fid, bool) {
    // Signing needs a digest left by the digest engine.
    if (s_.digest.lastDigest.empty()) return sw::kConditions;
    uint16_t status = sw::kOk;
    FileNode* f = UsablePrivateKey(fid, status);
    if (!f) return status;
    PrivateKey k;
    if (!LoadPrivate(*f, k)) return sw::kKeyNotFound;
    Bytes sig;
    // SM2 signs only a 32-byte digest, while RSA signs with the engine recorded along with the
    // digest.
    bool ok = k.kind == KeyKind::Rsa ? crypto::RsaSignDigest(k.rsa, s_.digest.lastEngine, s_.digest.lastDigest, sig)
                                     : s_.digest.lastDigest.size() == 32 &&
                                           crypto::Sm2Sign(k.d, s_.digest.lastDigest, sig);
    crypto::Cleanse(s_.digest.lastDigest);   // one signature per digest
    if (!ok) return sw::kDataInvalid;
    PendingPress::Kind kind = k.kind == KeyKind::Rsa ? PendingPress::PrivateOp : PendingPress::Sm2Sign;
    if (s_.profile.hasKey) return KeyPress(s_).Start(kind, fid, std::move(sig), sw::kOk);
    return s_.Pending(std::move(sig));
}

Reply KeyService::GenerateKeyPair(const Command& c) {
    // P1P2 names the private-key file.
    uint16_t fid = uint16_t((c.p1 << 8) | c.p2);
    const Bytes& d = c.data;
    if (fid == 0 && d.size() == 1 && d[0] == 0x83) {
        // An SM2 pair handed out, not stored: 78 20 X 79 20 Y 64 20 D.
        crypto::Sm2Key k;
        if (!crypto::Sm2Generate(k)) return sw::kMemoryFailure;
        // The reply is the 68-byte public record followed by the 34-byte private one, 102 bytes,
        // and the scalar is wiped from the key object afterwards.
        Bytes out = Sm2PublicRecord(k.x, k.y);
        Bytes pr = Sm2PrivateRecord(k.d);
        Append(out, pr);
        crypto::Cleanse(k.d);
        return Reply(out, sw::kOk);
    }
    FileNode* pri = s_.FindFileInCurrentDf(fid);
    if (!pri) return sw::kFileNotFound;
    if (!pri->IsPrivateKey()) return kIncompatible;
    if (!s_.Allowed(pri->right2)) return sw::kSecurity;
    if (d.empty()) {
        // Private-key attribute (the host's "set attribute" form).
        pri->keyAttr |= 0x01;
        s_.MarkDirty();
        return sw::kOk;
    }
    FileNode* pub = nullptr;
    int bits = 0;
    bool sm2 = false;
    if (d.size() == 1) {
        if (d[0] != 0x40 && d[0] != 0x60 && d[0] != 0x80) return sw::kWrongData;
        // One byte gives the modulus length in bytes: 0x40, 0x60 or 0x80 make 512, 768 or 1024-bit
        // keys.
        bits = d[0] * 8;
        // The public-key file is the one the host created just before.
        pub = s_.currentEf && !s_.currentEf->IsPrivateKey() && !s_.currentEf->IsKeyFile() &&
                      !s_.currentEf->IsRecordFile()
                  ? s_.currentEf
                  : nullptr;
    } else if (d.size() == 3 && (d[0] == 0x00 || d[0] == 0x83)) {
        // Three bytes: 00 for RSA-2048 or 83 for SM2, then the public-key file identifier.
        uint16_t status = sw::kOk;
        pub = PublicKeyFile(Be16(&d[1]), status);
        if (!pub) return status;
        sm2 = d[0] == 0x83;
        bits = sm2 ? 256 : 2048;
    } else {
        return sw::kWrongLength;
    }
    // Without a public-key file, only the private part is stored and the public record is still
    // returned if it fits.
    if (pub && !s_.Allowed(pub->right2)) return sw::kSecurity;
    Bytes priRec, pubRec;
    if (sm2) {
        crypto::Sm2Key k;
        if (!crypto::Sm2Generate(k)) return sw::kMemoryFailure;
        priRec = Sm2PrivateRecord(k.d);
        pubRec = Sm2PublicRecord(k.x, k.y);
        crypto::Cleanse(k.d);
    } else {
        crypto::RsaKey k;
        if (!crypto::RsaGenerate(bits, k)) return sw::kMemoryFailure;
        priRec = RsaPrivateRecord(k);
        pubRec = RsaPublicRecord(k.n);
    }
    // Both files are checked before either is written, so a file that is too small leaves both
    // unchanged.
    if (priRec.size() > pri->data.size() || (pub && pubRec.size() > pub->data.size())) {
        crypto::Cleanse(priRec);
        return sw::kNoSpace;
    }
    StoreRecord(pri, priRec);
    pri->keyAttr = 0;
    if (pub) StoreRecord(pub, pubRec);
    crypto::Cleanse(priRec);
    s_.MarkDirty();
    if (pubRec.size() > 255) return sw::kOk;   // RSA-2048: the host reads the public-key file
    // Smaller public records come back directly: 68 bytes for SM2, and 2 + 128 + 5 = 135 for
    // RSA-1024.
    return Reply(pubRec, sw::kOk);
}

Reply KeyService::RsaPrivate(const Command& c) {
    uint16_t fid = uint16_t((c.p1 << 8) | c.p2);
    // P1P2 0000 is a control form: no data cancels a pending press, and data 01 collects the
    // result that waits for it.
    if (fid == 0) {
        if (c.data.empty()) return KeyPress(s_).CancelCommand(c);
        if (c.data.size() == 1 && c.data[0] == 0x01) return Collect(PendingPress::PrivateOp, 0);
        return sw::kWrongData;
    }
    if (c.data.empty()) {
        // Collect a result that waits for the key, or sign the digest the
        // engine computed last.
        if (KeyPress(s_).Waiting(PendingPress::PrivateOp)) return Collect(PendingPress::PrivateOp, fid);
        return SignTokenDigest(fid, false);
    }
    uint16_t status = sw::kOk;
    FileNode* f = UsablePrivateKey(fid, status);
    if (!f) return status;
    PrivateKey k;
    if (!LoadPrivate(*f, k) || k.kind != KeyKind::Rsa) return sw::kKeyNotFound;
    // The input must have exactly the modulus length, 128 bytes for RSA-1024.
    if (c.data.size() != k.rsa.n.size()) return sw::kWrongLength;
    Bytes out;
    if (!crypto::RsaPrivate(k.rsa, c.data, out)) return sw::kWrongData;
    return FinishPrivate(PendingPress::PrivateOp, fid, std::move(out));
}

Reply KeyService::SignChain(const Command& c) {
    Chain& ch = s_.chain;
    // P1 01 signs the last digest or collects a waiting result. P1 02 starts a two-step private
    // operation with the key file named in the data.
    if (c.p1 == 0x01 || c.p1 == 0x02) {
        if (c.p2 != 0 || c.data.size() != 2) return sw::kWrongLength;
        uint16_t fid = Be16(c.data.data());
        if (c.p1 == 0x01) {
            if (KeyPress(s_).Waiting(PendingPress::PrivateOp)) return Collect(PendingPress::PrivateOp, fid);
            if (KeyPress(s_).Waiting(PendingPress::Sm2Sign)) return Collect(PendingPress::Sm2Sign, fid);
            return SignTokenDigest(fid, true);
        }
        ch.Reset();
        uint16_t status = sw::kOk;
        FileNode* f = UsablePrivateKey(fid, status);
        if (!f) return status;
        PrivateKey k;
        if (!LoadPrivate(*f, k)) return sw::kKeyNotFound;
        // The chained RSA form takes only 2048-bit keys, whose 256-byte input arrives as two
        // 128-byte halves.
        if (k.kind == KeyKind::Rsa && k.rsa.n.size() != 256) return sw::kWrongData;
        ch.kind = k.kind == KeyKind::Sm2 ? Chain::Sm2Sign : Chain::RsaPriv;
        ch.fid = fid;
        ch.step = 1;
        return sw::kOk;
    }
    if (c.p1 != 0x03) return sw::kWrongP1P2;
    if (ch.kind != Chain::Sm2Sign && ch.kind != Chain::RsaPriv) return sw::kConditions;
    // Step one is P1 03 P2 00, carrying the first 128 bytes for RSA and nothing for SM2; a step
    // out of order resets the chain.
    if (c.p2 == 0x00) {
        if (ch.step != 1) { ch.Reset(); return sw::kConditions; }
        if (ch.kind == Chain::Sm2Sign) {
            if (!c.data.empty()) return sw::kWrongLength;
        } else {
            if (c.data.size() != 128) return sw::kWrongLength;
            ch.buffer = c.data;
        }
        ch.step = 2;
        return sw::kOk;
    }
    if (c.p2 != 0x02) return sw::kWrongP1P2;
    if (ch.step != 2) { ch.Reset(); return sw::kConditions; }
    uint16_t fid = ch.fid;
    Chain::Kind kind = ch.kind;
    Bytes input = ch.buffer;
    Append(input, c.data);
    // The chain is cleared before the key is looked up again, so a failing lookup or operation
    // also ends it.
    ch.Reset();
    uint16_t status = sw::kOk;
    FileNode* f = UsablePrivateKey(fid, status);
    if (!f) return status;
    PrivateKey k;
    if (!LoadPrivate(*f, k)) return sw::kKeyNotFound;
    Bytes out;
    if (kind == Chain::Sm2Sign) {
        // SM2 takes the 32-byte value from the final step alone; RSA takes the two halves joined,
        // 128 + 128 = 256 bytes.
        if (input.size() != 32 || k.kind != KeyKind::Sm2) return sw::kWrongLength;
        if (!crypto::Sm2Sign(k.d, input, out)) return sw::kDataInvalid;
        return FinishPrivate(PendingPress::Sm2Sign, fid, std::move(out));
    }
    if (input.size() != 256 || k.kind != KeyKind::Rsa) return sw::kWrongLength;
    if (!crypto::RsaPrivate(k.rsa, input, out)) return sw::kWrongData;
    if (s_.profile.hasKey) return KeyPress(s_).Start(PendingPress::PrivateOp, fid, std::move(out), sw::kOk);
    return s_.Pending(std::move(out));
}

Reply KeyService::RsaPublic(const Command& c) {
    Chain& ch = s_.chain;
    auto publicKey = [&](uint16_t fid, Bytes& n) -> uint16_t {
        uint16_t status = sw::kOk;
        FileNode* f = PublicKeyFile(fid, status);
        if (!f) return status;
        if (!RightAllows(f->right1, s_.Level())) return sw::kSecurity;
        return ParseRsaPublic(f->data, n) ? sw::kOk : sw::kKeyNotFound;
    };
    // P1P2 0000 with a file identifier starts a chain for a 2048-bit public key. P1 01 then sends
    // two 128-byte halves with P2 00 and P2 02.
    if (c.p1 == 0x00 && c.p2 == 0x00) {
        if (c.data.size() != 2) return sw::kWrongLength;
        ch.Reset();
        Bytes n;
        uint16_t st = publicKey(Be16(c.data.data()), n);
        if (st != sw::kOk) return st;
        if (n.size() != 256) return sw::kWrongData;
        ch.kind = Chain::RsaPub;
        ch.fid = Be16(c.data.data());
        ch.step = 1;
        return sw::kOk;
    }
    if (c.p1 == 0x01) {
        if (ch.kind != Chain::RsaPub) return sw::kConditions;
        if (c.data.size() != 128) return sw::kWrongLength;
        if (c.p2 == 0x00) {
            if (ch.step != 1) { ch.Reset(); return sw::kConditions; }
            ch.buffer = c.data;
            ch.step = 2;
            return sw::kOk;
        }
        if (c.p2 != 0x02) return sw::kWrongP1P2;
        if (ch.step != 2) { ch.Reset(); return sw::kConditions; }
        Bytes input = ch.buffer, n, out;
        Append(input, c.data);
        uint16_t fid = ch.fid;
        ch.Reset();
        uint16_t st = publicKey(fid, n);
        if (st != sw::kOk) return st;
        if (!crypto::RsaPublic(n, input, out)) return sw::kWrongData;
        // The 256-byte result goes out through GET RESPONSE.
        return s_.Pending(std::move(out));
    }
    // Other P1P2 values are a file identifier for a one-shot operation whose input has the modulus
    // length.
    uint16_t fid = uint16_t((c.p1 << 8) | c.p2);
    Bytes n, out;
    uint16_t st = publicKey(fid, n);
    if (st != sw::kOk) return st;
    if (c.data.size() != n.size()) return sw::kWrongLength;
    if (!crypto::RsaPublic(n, c.data, out)) return sw::kWrongData;
    return Reply(out, sw::kOk);
}

Reply KeyService::Sm2Encrypt(const Command& c) {
    Chain& ch = s_.chain;
    if (c.p1 != 0x01) return sw::kWrongP1P2;
    // P2 00 takes the 64-byte public point X || Y, starts the stream and returns C1.
    if (c.p2 == 0x00) {
        ch.Reset();
        if (c.data.size() != 64) return sw::kWrongLength;
        Bytes c1;
        if (!ch.sm2.BeginEncrypt(Slice(c.data, 0, 32), Slice(c.data, 32, 32), c1)) return sw::kWrongData;
        ch.kind = Chain::Sm2Enc;
        return Reply(c1, sw::kOk);
    }
    if (ch.kind != Chain::Sm2Enc) return sw::kConditions;
    if (c.p2 != 0x01 && c.p2 != 0x02) return sw::kWrongP1P2;
    // Middle blocks (P2 01) must be 128 bytes and the last (P2 02) may have any length; exceeding
    // kMaxSm2Message in total ends the chain.
    if ((c.p2 == 0x01 && c.data.size() != 128) || ch.sm2.Total() + c.data.size() > kMaxSm2Message) {
        ch.Reset();
        return sw::kWrongLength;
    }
    Bytes out = ch.sm2.Process(c.data, true);
    // The last block's ciphertext is followed by C3, and the chain is closed.
    if (c.p2 == 0x02) {
        Bytes c3 = ch.sm2.C3();
        Append(out, c3);
        ch.Reset();
    }
    return Reply(out, sw::kOk);
}

Reply KeyService::Sm2Decrypt(const Command& c) {
    Chain& ch = s_.chain;
    if (c.p1 != 0x01) return sw::kWrongP1P2;
    if (c.p2 == 0x00) {
        ch.Reset();
        // The data is the private-key file identifier (2 bytes), C1 (64) and the expected C3 (32):
        // 98 bytes.
        if (c.data.size() != 98) return sw::kWrongLength;
        uint16_t fid = Be16(c.data.data()), status = sw::kOk;
        FileNode* f = UsablePrivateKey(fid, status);
        if (!f) return status;
        PrivateKey k;
        if (!LoadPrivate(*f, k) || k.kind != KeyKind::Sm2) return sw::kKeyNotFound;
        if (!ch.sm2.BeginDecrypt(k.d, Slice(c.data, 2, 64))) return sw::kWrongData;
        ch.kind = Chain::Sm2Dec;
        ch.fid = fid;
        ch.c3 = Slice(c.data, 66, 32);
        return sw::kOk;
    }
    if (ch.kind != Chain::Sm2Dec) return sw::kConditions;
    if (c.p2 != 0x01 && c.p2 != 0x02) return sw::kWrongP1P2;
    if ((c.p2 == 0x01 && c.data.size() != 128) || ch.sm2.Total() + c.data.size() > kMaxSm2Message) {
        ch.Reset();
        return sw::kWrongLength;
    }
    Bytes out = ch.sm2.Process(c.data, false);
    if (c.p2 == 0x02) {
        // Once the last block is in, the computed C3 must match the one given at the start; on
        // mismatch, this block's plaintext is wiped and an error is returned.
        bool ok = ch.sm2.C3() == ch.c3;
        ch.Reset();
        if (!ok) {
            crypto::Cleanse(out);
            return sw::kWrongData;
        }
    }
    return Reply(out, sw::kOk);
}

Reply KeyService::Sm2Verify(const Command& c) {
    if (c.p1 != 0x01 || c.p2 != 0x00) return sw::kWrongP1P2;
    // The 160 bytes are split into 32, 32, 32 and 64 bytes and passed to crypto::Sm2Verify in that
    // order.
    if (c.data.size() != 160) return sw::kWrongLength;
    bool ok = crypto::Sm2Verify(Slice(c.data, 0, 32), Slice(c.data, 32, 32), Slice(c.data, 64, 32),
                                Slice(c.data, 96, 64));
    return ok ? sw::kOk : sw::kWrongData;
}

Reply KeyService::Sm2GetZ(const Command& c) {
    if (c.p1 != 0x01 || c.p2 != 0x00) return sw::kWrongP1P2;
    // Two identifier bytes name a public-key file; the remaining 1 to 32 bytes go to Sm2Z with
    // that file's X and Y.
    if (c.data.size() < 3 || c.data.size() > 34) return sw::kWrongLength;
    uint16_t status = sw::kOk;
    FileNode* f = PublicKeyFile(Be16(c.data.data()), status);
    if (!f) return status;
    Bytes x, y, z;
    if (!ParseSm2Public(f->data, x, y)) return sw::kKeyNotFound;
    if (!crypto::Sm2Z(x, y, Bytes(c.data.begin() + 2, c.data.end()), z)) return sw::kDataInvalid;
    return Reply(z, sw::kOk);
}

Reply KeyService::SetImportMode(const Command& c) {
    ImportState& im = s_.import;
    if (c.p1 != 0x00) return sw::kWrongP1P2;
    // P2 selects the import type: 1 brings in a session key, 3 an RSA pair under that key, and 4
    // an SM2 pair under a stored SM2 key.
    if (c.p2 != 1 && c.p2 != 3 && c.p2 != 4) return sw::kWrongP1P2;
    const Bytes& d = c.data;
    // The data is 81 10 then 16 bytes. Byte 2 is a mode, and bytes 4-5, 6-7 and 8-9 are the
    // decrypting, private and public file identifiers.
    if (d.size() != 18 || d[0] != 0x81 || d[1] != 0x10) return sw::kWrongLength;
    im.Reset();
    im.type = c.p2;
    im.decMode = d[2];
    im.decFid = Be16(&d[4]);
    im.priFid = Be16(&d[6]);
    im.pubFid = Be16(&d[8]);
    // Types that decrypt with a stored key check here that it can be used, and PutData checks
    // again when the data is complete.
    if (im.type == 1 || im.type == 4) {
        uint16_t status = sw::kOk;
        if (!UsablePrivateKey(im.decFid, status)) return status;
    }
    im.active = true;
    return sw::kOk;
}

Reply KeyService::PutData(const Command& c) {
    ImportState& im = s_.import;
    if (!im.active) return sw::kConditions;
    const Bytes& d = c.data;
    // C1 0A 00 00 00 count total(2) 00 00 00 00 C3 len data
    if (d.size() < 14 || d[0] != 0xC1 || d[1] != 0x0A || d[12] != 0xC3 || d[13] != d.size() - 14) {
        im.Reset();
        return sw::kWrongLength;
    }
    uint8_t ctrl = c.p2;
    size_t total = Be16(&d[6]);
    if (ctrl > 3 || total > 4096) {
        im.Reset();
        return sw::kWrongP1P2;
    }
    // P2 controls chaining: 0 first, 1 middle, 2 last, 3 single. A first block must find nothing
    // collected and a later one must find something; 256 bytes can arrive as P2 00 with 128 and P2
    // 02 with 128.
    bool first = ctrl == 0 || ctrl == 3, last = ctrl == 2 || ctrl == 3;
    if (first != im.collected.empty() || im.collected.size() + d.size() - 14 > total) {
        im.Reset();
        return sw::kConditions;
    }
    Append(im.collected, Slice(d, 14, d.size() - 14));
    if (!last) return sw::kOk;
    Bytes data = im.collected;
    uint8_t type = im.type;
    uint16_t decFid = im.decFid, priFid = im.priFid, pubFid = im.pubFid;
    // The payload and file identifiers are copied out first, so the import state is cleared
    // whatever the outcome below.
    im.Reset();
    if (data.size() != total) return sw::kWrongLength;
    auto dest = [&](uint16_t fid, bool priv, FileNode*& f) -> uint16_t {
        f = s_.FindFileInCurrentDf(fid);
        if (!f) return sw::kFileNotFound;
        if (priv != f->IsPrivateKey() || f->IsKeyFile() || f->IsRecordFile() || f->IsDf()) return kIncompatible;
        // Both destinations need the write right; the private one must be a private-key file and
        // the public one any other non-record, non-key EF.
        return s_.Allowed(f->right2) ? sw::kOk : sw::kSecurity;
    };
    uint16_t status = sw::kOk;
    if (type == 1) {
        FileNode* f = UsablePrivateKey(decFid, status);
        if (!f) return status;
        PrivateKey k;
        if (!LoadPrivate(*f, k) || k.kind != KeyKind::Rsa) return sw::kKeyNotFound;
        Bytes key;
        // For type 1, the payload is RSA-decrypted with PKCS#1 padding, and the recovered 1 to 32
        // bytes replace the session key.
        if (!crypto::RsaDecryptPkcs1(k.rsa, data, key) || key.empty() || key.size() > 32) return sw::kWrongData;
        crypto::Cleanse(im.sessionKey);
        im.sessionKey = std::move(key);
        return sw::kOk;
    }
    FileNode *pri = nullptr, *pub = nullptr;
    if ((status = dest(priFid, true, pri)) != sw::kOk) return status;
    if ((status = dest(pubFid, false, pub)) != sw::kOk) return status;
    Bytes priRec, pubRec;
    if (type == 3) {
        // The pair, as a private-key record, enciphered with the session key.
        Bytes plain;
        // The session key must be 16 bytes for the DES decryption.
        if (im.sessionKey.size() != 16 || !crypto::DesEcb(im.sessionKey, data, false, plain)) return sw::kConditions;
        crypto::RsaKey k;
        bool ok = ParseRsaPrivate(plain, k);
        crypto::Cleanse(plain);
        if (!ok) return sw::kWrongData;
        priRec = RsaPrivateRecord(k);
        pubRec = RsaPublicRecord(k.n);
    } else {
        // An SM2 ciphertext C1 C2 C3 of X || Y || D under the old exchange key.
        FileNode* f = UsablePrivateKey(decFid, status);
        if (!f) return status;
        PrivateKey k;
        if (!LoadPrivate(*f, k) || k.kind != KeyKind::Sm2) return sw::kKeyNotFound;
        // 192 bytes = C1 64 + C2 96 + C3 32, the plaintext being X, Y and D of 32 bytes each.
        if (data.size() != 192) return sw::kWrongLength;
        crypto::Sm2Stream st;
        if (!st.BeginDecrypt(k.d, Slice(data, 0, 64))) return sw::kWrongData;
        Bytes plain = st.Process(Slice(data, 64, 96), false);
        bool ok = st.C3() == Slice(data, 160, 32);
        crypto::Sm2Key pair;
        pair.d = Slice(plain, 64, 32);
        // The pair is accepted only if C3 matches and the point recomputed from D equals the X and
        // Y sent.
        ok = ok && crypto::Sm2PublicFromPrivate(pair) && pair.x == Slice(plain, 0, 32) && pair.y == Slice(plain, 32, 32);
        crypto::Cleanse(plain);
        if (!ok) return sw::kWrongData;
        priRec = Sm2PrivateRecord(pair.d);
        pubRec = Sm2PublicRecord(pair.x, pair.y);
        crypto::Cleanse(pair.d);
    }
    bool stored = StoreRecord(pri, priRec) && StoreRecord(pub, pubRec);
    crypto::Cleanse(priRec);
    s_.MarkDirty();
    return stored ? sw::kOk : sw::kNoSpace;
}

Reply KeyService::EccMultAdd(const Command& c) {
    if (c.p1 != 0x00) return sw::kWrongP1P2;
    std::vector<std::pair<uint8_t, Bytes>> tlv;
    if (!Tlvs(c.data, tlv)) return sw::kWrongLength;
    Bytes k, p1, p2;
    // Tag 65 carries a 32-byte scalar, and tags 41 and 42 a 64-byte point each as X || Y; any
    // other tag or length rejects the command.
    for (auto& t : tlv) {
        if (t.first == 0x65 && t.second.size() == 32) k = t.second;
        else if (t.first == 0x41 && t.second.size() == 64) p1 = t.second;
        else if (t.first == 0x42 && t.second.size() == 64) p2 = t.second;
        else return sw::kWrongData;
    }
    if (c.p2 != 0) {
        // With a key file named, the scalar is its private key (times k, if given).
        uint16_t status = sw::kOk;
        // P2 is used as the key file identifier, so only identifiers 0001 to 00FF can be named.
        FileNode* f = UsablePrivateKey(c.p2, status);
        if (!f) return status;
        PrivateKey key;
        if (!LoadPrivate(*f, key) || key.kind != KeyKind::Sm2) return sw::kKeyNotFound;
        if (k.empty()) k = key.d;
        else if (!crypto::Sm2ModMultAdd(k, key.d, {}, k)) return sw::kWrongData;
    }
    // A scalar is required, either from the data or from the key file.
    if (k.empty()) return sw::kWrongData;
    Bytes rx, ry;
    if (!crypto::Sm2MultAdd(k, Slice(p1, 0, 32), Slice(p1, 32, 32), Slice(p2, 0, 32), Slice(p2, 32, 32), rx, ry))
        return sw::kWrongData;
    // The reply is the 64-byte result X || Y.
    Append(rx, ry);
    return Reply(rx, sw::kOk);
}

Reply KeyService::EccModMultAdd(const Command& c) {
    if (c.p1 != 0x00 || c.p2 != 0x00) return sw::kWrongP1P2;
    std::vector<std::pair<uint8_t, Bytes>> tlv;
    if (!Tlvs(c.data, tlv)) return sw::kWrongLength;
    Bytes k, a, b, r;
    for (auto& t : tlv) {
        // Each value is 32 bytes under tag 6B, 61 or 62; a is required, while k and b may be
        // absent.
        if (t.second.size() != 32) return sw::kWrongData;
        if (t.first == 0x6B) k = t.second;
        else if (t.first == 0x61) a = t.second;
        else if (t.first == 0x62) b = t.second;
        else return sw::kWrongData;
    }
    if (a.empty() || !crypto::Sm2ModMultAdd(k, a, b, r)) return sw::kWrongData;
    return Reply(r, sw::kOk);
}

}  // namespace vt
