// The command handlers, one class per concern. Each handler takes the parsed
// command and answers data and a status word; the dispatch table in
// CardOS.cpp maps CLA/INS[/P1] to them.
#pragma once

#include "CardState.h"

namespace vt {

// Answers `data` when the command's Le matches its length, else 6Cxx with
// the right length (the LE pattern of the host).
Reply ExactLength(const Command& c, const Bytes& data);

class FileService {
public:
    explicit FileService(CardState& s) : s_(s) {}
    Reply Select(const Command& c);
    Reply GetResponse(const Command& c);
    Reply ReadBinary(const Command& c);
    Reply UpdateBinary(const Command& c);
    Reply ReadRecord(const Command& c);
    Reply UpdateRecord(const Command& c);
    Reply AppendRecord(const Command& c);
    Reply CreateFile(const Command& c);
    Reply EraseFile(const Command& c);      // 80EE: P1 01 one EF, P1 00 the current DF
    Reply EraseMf(const Command& c);        // 800E
    Reply ConfirmErase(const Command& c);   // 446E19...: personalisation unlock
    Reply GetFileInfo(const Command& c);
    Reply FinishPersonalisation(const Command& c);  // 800A
    Reply SetLifeCycle(const Command& c);           // 8036
    // Resets a factory application to its delivery contents (profile "current").
    void ResetFactoryApp(FileNode* df);
private:
    FileNode* ResolveForBinary(const Command& c, uint16_t& offset, uint16_t& status);
    Reply DoEraseDf();
    CardState& s_;
};

class PinService {
public:
    explicit PinService(CardState& s) : s_(s) {}
    Reply Verify(const Command& c);          // 0020 (P1 01: wait for key)
    Reply VerifySecure(const Command& c);    // 0420
    Reply ChangeOrReload(const Command& c);  // 805E / 845E
    Reply Unblock(const Command& c);         // 8424
    Reply ExternalAuth(const Command& c);    // 0082
    Reply GetChallenge(const Command& c);    // 0084
    Reply WriteKey(const Command& c);        // 80D4
    Reply SecurityState(const Command& c);   // 8034 03
    Reply ClearSecurity(const Command& c);   // 80C4
    Reply DefaultPin(const Command& c);      // 8034 3B
    Reply KeyAlgorithm(const Command& c);    // 8034 30..3F
    static Bytes DefaultUserBlock();         // PIN block of the delivery user PIN
    static Bytes DefaultSoBlock();
private:
    Reply CheckBlock(KeyEntry* pin, FileNode* owner, bool match);
    Reply PinInfo(const Command& c, KeyEntry* pin);
    Reply Reload(const Command& c, bool secure);
    CardState& s_;
};

class KeyService {
public:
    explicit KeyService(CardState& s) : s_(s) {}
    Reply GenerateKeyPair(const Command& c);   // 80CE
    Reply RsaPrivate(const Command& c);        // 80C2
    Reply SignChain(const Command& c);         // 80CA
    Reply RsaPublic(const Command& c);         // 80C6
    Reply Sm2Encrypt(const Command& c);        // 80EA
    Reply Sm2Decrypt(const Command& c);        // 80E8
    Reply Sm2Verify(const Command& c);         // 80E6
    Reply Sm2GetZ(const Command& c);           // 80EC
    Reply SetImportMode(const Command& c);     // E014
    Reply PutData(const Command& c);           // E012
    Reply EccMultAdd(const Command& c);        // 809D
    Reply EccModMultAdd(const Command& c);     // 809E

    // Key material of key files (see README for the record layouts).
    static Bytes RsaPrivateRecord(const crypto::RsaKey& k);
    static bool ParseRsaPrivate(const Bytes& rec, crypto::RsaKey& k);
    static Bytes RsaPublicRecord(const Bytes& n);
    static bool ParseRsaPublic(const Bytes& rec, Bytes& n);
    static Bytes Sm2PrivateRecord(const Bytes& d);
    static bool ParseSm2Private(const Bytes& rec, Bytes& d);
    static Bytes Sm2PublicRecord(const Bytes& x, const Bytes& y);
    static bool ParseSm2Public(const Bytes& rec, Bytes& x, Bytes& y);
private:
    // Finds a private-key file the current security state may use.
    FileNode* UsablePrivateKey(uint16_t fid, uint16_t& status);
    FileNode* PublicKeyFile(uint16_t fid, uint16_t& status);
    Reply SignTokenDigest(uint16_t fid, bool viaCa01);
    Reply FinishPrivate(PendingPress::Kind kind, uint16_t fid, Bytes result);
    Reply Collect(PendingPress::Kind kind, uint16_t fid);
    CardState& s_;
};

class CryptoService {
public:
    explicit CryptoService(CardState& s) : s_(s) {}
    Reply DigestOrDevice(const Command& c);   // 80C0: digest engine, wait time, display
    Reply SymmetricByKeyId(const Command& c); // 0088
    Reply Ssf33(const Command& c);            // E088 (SM4 stands in)
    Reply Sm1OrScb2(const Command& c);        // E0A0 (SM4 stands in)
    Reply Display(const Command& c);          // 80C8
private:
    Reply Digest(const Command& c);
    CardState& s_;
};

class LinkService {
public:
    explicit LinkService(CardState& s) : s_(s) {}
    Reply Status(const Command& c);           // 80F2
    Reply Query(const Command& c);            // 80F4 02
    Reply ReadPublicKey(const Command& c);    // 80F4 00
    Reply SetSessionKey(const Command& c);    // 80F4 01
    Reply GenerateKeyPair(const Command& c);  // 80F6
    // Link frames: 01 || triple-DES ECB of (length || APDU || padding).
    bool Unwrap(const Bytes& frame, Bytes& apdu) const;
    Bytes Wrap(const Bytes& payload) const;
private:
    CardState& s_;
};

class DeviceInfoService {
public:
    explicit DeviceInfoService(CardState& s) : s_(s) {}
    Reply Get(const Command& c);              // 8032
    Reply Set(const Command& c);              // 8030
    Bytes Atr() const;
    Bytes Record() const;
    Bytes CosVersion() const;
private:
    CardState& s_;
};

// The owner's key: starts waits and answers the collecting commands.
class KeyPress {
public:
    explicit KeyPress(CardState& s) : s_(s) {}
    void SetPolicy(KeyPolicy p, int delayMs) { s_.pressPolicy = p; s_.pressDelayMs = delayMs; }
    // Parks `result` until the owner confirms; answers 6Cxx (or 9090 on
    // device type 0x20).
    Reply Start(PendingPress::Kind kind, uint16_t fid, Bytes result, uint16_t resultSw);
    // The collecting command of `kind`: 6Cxx while waiting, 6985 when
    // cancelled or nothing waits, 9302 when the wait ran out, else the
    // parked result (61xx for data, its status word otherwise).
    Reply Collect(PendingPress::Kind kind, uint16_t fid, bool& delivered);
    bool Waiting(PendingPress::Kind kind) const { return s_.press.kind == kind; }
    void Press();
    void Cancel();
    Reply CancelCommand(const Command& c);    // 80C2000000
private:
    void Refresh();
    CardState& s_;
};

}  // namespace vt
