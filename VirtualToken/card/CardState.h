// What the card holds: the persistent part (file system, link key pair,
// identity, settings) that the state file keeps, and the volatile part
// (security state, current directory, challenge, link session key, chains,
// pending response and key press) that a power cycle clears.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CardCrypto.h"
#include "FileSystem.h"

namespace vt {

// What a profile fixes about the card (see README).
struct Profile {
    std::string name = "current";
    uint8_t cosVersion = 0x42;
    uint8_t cosBranch = 0x01;
    uint8_t cosType = 0x01;
    uint8_t deviceType = 0x30;    // 0x20, 0x28, 0x30: with the owner's key
    bool hasKey = true;
    bool pinInfoOnEmptyVerify = true;   // COS 0x40 and above: empty VERIFY gives PIN information
    bool keyPressOnErase = true;        // application erase asks for the key (6C05)
    std::string link = "on";            // "on", "off", "none", "nokeypair"
    bool keepSessionKey = false;        // the session key survives a power cycle
    size_t capacity = 0x20000;
    bool shortReads = false;            // READ BINARY answers at most 100 bytes (9000)
    bool HasKey() const { return hasKey; }
};

bool ParseProfile(const std::string& text, Profile& out);

struct CardState;
// The delivery contents of a profile ("current" and "cos40": MF, ADF1 with
// default PINs and pre-created private-key files; "legacy": an MF with only
// its transport key).
void BuildDeliveryState(CardState& s);
// The application as the factory made it (what erasing it returns to).
std::unique_ptr<FileNode> BuildFactoryApp(const Profile& p);

// A result that waits for the owner's key.
struct PendingPress {
    enum Kind : uint8_t { None, PrivateOp, Sm2Sign, Erase, Verify, Change };
    Kind kind = None;
    uint16_t fid = 0;
    uint8_t pinId = 0;
    Bytes result;
    uint16_t resultSw = sw::kOk;
    std::chrono::steady_clock::time_point start, deadline;
    bool confirmed = false, cancelled = false;
};

// Chained operations that span several commands.
struct Chain {
    enum Kind : uint8_t { None, RsaPriv, RsaPub, Sm2Sign, Sm2Enc, Sm2Dec };
    Kind kind = None;
    int step = 0;
    uint16_t fid = 0;
    Bytes buffer, c3;
    crypto::Sm2Stream sm2;
    void Reset() { kind = None; step = 0; fid = 0; crypto::Cleanse(buffer); crypto::Cleanse(c3); sm2.Reset(); }
};

struct DigestState {
    int engine = -1;
    crypto::Hasher hasher;
    Bytes lastDigest;    // kept for a following signature
    int lastEngine = -1;
    void Reset() { engine = -1; hasher.Reset(); }
};

struct ImportState {
    uint8_t type = 0, decMode = 0;
    uint16_t decFid = 0, priFid = 0, pubFid = 0;
    Bytes sessionKey;    // unwrapped by a type-1 import
    Bytes collected;
    int blocks = 0;
    bool active = false;
    void Reset() { type = 0; active = false; blocks = 0; crypto::Cleanse(collected); }
};

struct CardState {
    // Persistent.
    Profile profile;
    FileSystem fs;
    crypto::RsaKey linkKey;
    Bytes serial;               // key serial number (8 bytes)
    Bytes chipSerial;
    Bytes caSerial;             // written by SET DEVICE INFO
    uint8_t waitSeconds = 60;   // key-press wait
    uint8_t lifeCycle = 0;

    // Volatile.
    std::map<uint16_t, uint8_t> levels;   // security level per DF identifier
    FileNode* currentDf = nullptr;
    FileNode* currentEf = nullptr;
    Bytes challenge;
    Bytes sessionKey;
    bool personalising = false;            // the MF has been erased and its rebuild confirmed
    Bytes pendingResponse;                 // for GET RESPONSE
    Chain chain;
    DigestState digest;
    ImportState import;
    PendingPress press;
    KeyPolicy pressPolicy = KeyPolicy::Manual;
    int pressDelayMs = 0;
    uint16_t selectedKeyFid = 0;           // 80CA02 / 80C6 selections

    bool dirty = false;
    void MarkDirty() { dirty = true; }

    uint8_t Level() const;                 // effective level in the current DF
    // Whether a right byte allows the access now; everything but reading
    // never-readable files is allowed while the card is being personalised.
    bool Allowed(uint8_t right) const { return personalising || RightAllows(right, Level()); }
    void SetLevel(FileNode* df, uint8_t level);
    void ClearVolatile();
    FileNode* FindDfById(uint16_t fid) const;
    // PIN or key lookup: the current DF's key file, then the MF's.
    KeyEntry* FindKey(uint8_t type, uint8_t id, FileNode** owner = nullptr);
    // A key file entry that the host looks up by type only (any id).
    KeyEntry* FindKeyByType(uint8_t type);
    FileNode* FindFileInCurrentDf(uint16_t fid) const;
    // Sets the pending response: answers 61xx (00 for 256 and more).
    Reply Pending(Bytes data);
};

}  // namespace vt
