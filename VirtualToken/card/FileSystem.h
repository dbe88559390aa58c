// The card's file system: MF, DFs and EFs with sizes, access rights, short
// identifiers, key files and records, plus the free-space accounting.
//
// Access right bytes: a right byte XY (high nibble X, low nibble Y) allows
// the access when the security level S of the current DF satisfies
// Y <= S <= X. So F0 is free, F1 needs the user PIN (level 1) or more,
// F2 the external authentication with a main key (level 2), F3 the SO PIN
// (level 3); 11 and 33 need exactly that level; a byte with Y > X (EF, for
// example) never allows the access.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CardTypes.h"

namespace vt {

bool RightAllows(uint8_t right, uint8_t level);

// EF type bytes as the creation command carries them.
namespace ef {
constexpr uint8_t kBinary = 0x00;
constexpr uint8_t kFixedRec = 0x01;
constexpr uint8_t kVarRec = 0x02;
constexpr uint8_t kCycRec = 0x03;
constexpr uint8_t kPrivateKey = 0x04;
constexpr uint8_t kPublicSign = 0x08;
constexpr uint8_t kPrivateExch = 0x0C;
constexpr uint8_t kKeyFile = 0x1E;
constexpr uint8_t kPublicExch = 0x20;
}  // namespace ef

// One entry of a key file, as WRITE KEY installs it:
// type, use right, change right, counters (max << 4 | left), follow byte
// (security level set on success for PINs and authentication keys, the
// algorithm for cipher keys), value.
struct KeyEntry {
    uint8_t type = 0, id = 0, useRight = 0xF0, changeRight = 0xF0, counters = 0, follow = 0;
    // PINs: kChanged once a change replaced the delivery value (bit 7 of the
    // second byte of the PIN information: the host's initial-PIN flag).
    uint8_t state = 0;
    static constexpr uint8_t kChanged = 0x80;
    Bytes value;
    uint8_t MaxTries() const { return counters >> 4; }
    uint8_t Left() const { return counters & 15; }
    void SetLeft(uint8_t n) { counters = uint8_t((counters & 0xF0) | (n & 15)); }
    size_t Footprint() const { return 6 + value.size(); }
};

enum class NodeKind : uint8_t { MF = 0, DF = 1, EF = 2 };

struct FileNode {
    NodeKind kind = NodeKind::EF;
    uint16_t fid = 0;
    uint8_t efType = ef::kBinary;
    uint16_t size = 0;
    uint8_t right1 = 0xF0;   // DF: create right; EF: read right (key file: add right)
    uint8_t right2 = 0xF0;   // DF: delete right; EF: write right
    uint8_t sfi = 0, secAttr = 0, initState = 0, usePurview = 0xF0;
    uint8_t keyAttr = 0;     // private-key files: attribute set by the host
    uint8_t flags = 0;       // kFixed: a delivery file that erasing only empties
    static constexpr uint8_t kFixed = 1;
    Bytes name;              // MF and DF names
    Bytes data;              // binary contents (key files: none)
    std::vector<Bytes> records;
    std::vector<KeyEntry> keys;
    std::vector<std::unique_ptr<FileNode>> children;
    FileNode* parent = nullptr;

    bool IsDf() const { return kind != NodeKind::EF; }
    bool IsRecordFile() const { return kind == NodeKind::EF && efType >= ef::kFixedRec && efType <= ef::kCycRec; }
    bool IsPrivateKey() const { return kind == NodeKind::EF && (efType == ef::kPrivateKey || efType == ef::kPrivateExch); }
    bool IsKeyFile() const { return kind == NodeKind::EF && efType == ef::kKeyFile; }
    FileNode* Child(uint16_t id) const;
    FileNode* ChildBySfi(uint8_t s) const;
    FileNode* KeyFile() const { return Child(0x0000); }
    KeyEntry* FindKey(uint8_t type, uint8_t id);
    size_t UsedByChildren() const;     // bytes taken from this DF by its EFs
    size_t KeyBytes() const;
};

class FileSystem {
public:
    // Card-wide memory for DFs (each DF takes its declared size from it).
    explicit FileSystem(size_t capacity = 0x20000) : capacity_(capacity) {}
    FileNode* Mf() const { return mf_.get(); }
    void SetMf(std::unique_ptr<FileNode> mf) { mf_ = std::move(mf); if (mf_) mf_->parent = nullptr; }
    size_t Capacity() const { return capacity_; }
    void SetCapacity(size_t c) { capacity_ = c; }
    size_t FreeCard() const;
    size_t FreeIn(const FileNode* df) const;

    // Adds a child, checking identifier and space. Returns a status word.
    uint16_t Add(FileNode* parent, std::unique_ptr<FileNode> node, FileNode** added);
    void Remove(FileNode* node);
    // All DFs including the MF, depth first.
    void ForEachDf(const std::function<void(FileNode*)>& fn) const;

    void Save(Writer& w) const;
    bool Load(Reader& r);

private:
    static void SaveNode(Writer& w, const FileNode& n);
    static std::unique_ptr<FileNode> LoadNode(Reader& r, int depth);
    size_t DfBytes(const FileNode* n) const;
    std::unique_ptr<FileNode> mf_;
    size_t capacity_;
};

std::unique_ptr<FileNode> MakeDf(uint16_t fid, uint16_t size, uint8_t createRight, uint8_t deleteRight,
                                 const std::string& name, bool mf = false);
std::unique_ptr<FileNode> MakeEf(uint16_t fid, uint8_t type, uint16_t size, uint8_t readRight,
                                 uint8_t writeRight, uint8_t sfi);

}  // namespace vt
