/*
 * Holds the card's file tree, owned from mf_ downward through unique_ptr children with raw parent
 * back-pointers. Space is accounted in two tiers: each DF's declared size comes from the card-wide
 * capacity, and each EF's declared size comes from its parent DF. Add checks both tiers and
 * identifier clashes before linking a node, and Remove unlinks and frees it. SaveNode and LoadNode
 * handle the tree in pre-order with the same field sequence, so a change to one needs the same
 * change in the other.
 */
#include "FileSystem.h"

namespace vt {

bool RightAllows(uint8_t right, uint8_t level) {
    // Example: F1 gives hi 15 and lo 1, so levels 1 to 15 pass and level 0 fails; 33 passes only
    // level 3.
    uint8_t hi = right >> 4, lo = right & 15;
    return lo <= hi && lo <= level && level <= hi;
}

FileNode* FileNode::Child(uint16_t id) const {
    for (auto& c : children)
        if (c->fid == id) return c.get();
    return nullptr;
}

FileNode* FileNode::ChildBySfi(uint8_t s) const {
    // Key files are skipped, so an SFI never reaches one even if its sfi byte matches.
    for (auto& c : children)
        if (c->kind == NodeKind::EF && !c->IsKeyFile() && c->sfi == s) return c.get();
    return nullptr;
}

KeyEntry* FileNode::FindKey(uint8_t type, uint8_t id) {
    for (auto& k : keys)
        if (k.type == type && k.id == id) return &k;
    return nullptr;
}

size_t FileNode::UsedByChildren() const {
    size_t used = 0;
    // Only EF sizes count here, because nested DFs draw from the card capacity instead.
    for (auto& c : children)
        if (c->kind == NodeKind::EF) used += c->size;
    return used;
}

size_t FileNode::KeyBytes() const {
    size_t n = 0;
    for (auto& k : keys) n += k.Footprint();
    return n;
}

size_t FileSystem::DfBytes(const FileNode* n) const {
    size_t total = 0;
    if (!n) return 0;
    // The MF and every DF count with their declared size, recursively; EF sizes are not added
    // because they lie inside their DF's size.
    total += n->size;
    for (auto& c : n->children)
        if (c->IsDf()) total += DfBytes(c.get());
    return total;
}

size_t FileSystem::FreeCard() const {
    size_t used = DfBytes(mf_.get());
    // Never negative: a tree larger than the capacity reports 0 free.
    return used >= capacity_ ? 0 : capacity_ - used;
}

size_t FileSystem::FreeIn(const FileNode* df) const {
    if (!df) return 0;
    size_t used = df->UsedByChildren();
    return used >= df->size ? 0 : df->size - used;
}

uint16_t FileSystem::Add(FileNode* parent, std::unique_ptr<FileNode> node, FileNode** added) {
    if (!parent || !node) return sw::kConditions;
    // An identifier is refused if a sibling, the parent itself or the MF already uses it; DF names
    // are not compared.
    if (parent->Child(node->fid) || node->fid == parent->fid || node->fid == 0x3F00) return sw::kFileExists;
    if (node->IsDf()) {
        // Example: with capacity 0x20000 and DFs totalling 0x1F000, a new DF may declare at most
        // 0x1000 bytes, while a new EF must fit in FreeIn(parent).
        if (node->size > FreeCard()) return sw::kNoSpace;
    } else if (node->size > FreeIn(parent)) {
        return sw::kNoSpace;
    }
    if (parent->children.size() >= 256) return sw::kNoSpace;
    node->parent = parent;
    parent->children.push_back(std::move(node));
    // The returned pointer stays valid while the node is in the tree, because the vector moves
    // only the unique_ptr and not the node.
    if (added) *added = parent->children.back().get();
    return sw::kOk;
}

void FileSystem::Remove(FileNode* node) {
    if (!node) return;
    // A node without a parent is taken as the MF, and the whole tree is dropped.
    if (!node->parent) {
        mf_.reset();
        return;
    }
    auto& kids = node->parent->children;
    // Erasing the unique_ptr frees the node with its whole subtree; a node not found among its
    // parent's children is left in place.
    for (auto it = kids.begin(); it != kids.end(); ++it) {
        if (it->get() == node) {
            kids.erase(it);
            return;
        }
    }
}

void FileSystem::ForEachDf(const std::function<void(FileNode*)>& fn) const {
    std::function<void(FileNode*)> walk = [&](FileNode* n) {
        // EF branches are cut off, so fn sees only the MF and DFs, each before its children.
        if (!n || !n->IsDf()) return;
        fn(n);
        for (auto& c : n->children) walk(c.get());
    };
    walk(mf_.get());
}

void FileSystem::SaveNode(Writer& w, const FileNode& n) {
    w.U8(uint8_t(n.kind));
    w.U16(n.fid);
    w.U8(n.efType);
    w.U16(n.size);
    w.U8(n.right1);
    w.U8(n.right2);
    w.U8(n.sfi);
    w.U8(n.secAttr);
    w.U8(n.initState);
    w.U8(n.usePurview);
    w.U8(n.keyAttr);
    w.U8(n.flags);
    w.Blob(n.name);
    w.Blob(n.data);
    w.U32(uint32_t(n.records.size()));
    for (auto& r : n.records) w.Blob(r);
    w.U32(uint32_t(n.keys.size()));
    for (auto& k : n.keys) {
        w.U8(k.type);
        w.U8(k.id);
        w.U8(k.useRight);
        w.U8(k.changeRight);
        w.U8(k.counters);
        w.U8(k.follow);
        w.U8(k.state);
        w.Blob(k.value);
    }
    w.U32(uint32_t(n.children.size()));
    for (auto& c : n.children) SaveNode(w, *c);
}

std::unique_ptr<FileNode> FileSystem::LoadNode(Reader& r, int depth) {
    // Nesting deeper than 8 levels fails the whole load, which bounds the recursion on damaged
    // input.
    if (depth > 8) return nullptr;
    auto n = std::make_unique<FileNode>();
    uint8_t kind;
    uint32_t count;
    // Any failed read or out-of-range count returns nullptr, and the partly built subtree is freed
    // with it.
    if (!r.U8(kind) || kind > 2) return nullptr;
    n->kind = NodeKind(kind);
    if (!r.U16(n->fid) || !r.U8(n->efType) || !r.U16(n->size) || !r.U8(n->right1) || !r.U8(n->right2) ||
        !r.U8(n->sfi) || !r.U8(n->secAttr) || !r.U8(n->initState) || !r.U8(n->usePurview) ||
        !r.U8(n->keyAttr) || !r.U8(n->flags) || !r.Blob(n->name, 64) || !r.Blob(n->data, 0x10000))
        return nullptr;
    if (!r.U32(count) || count > 4096) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        Bytes rec;
        if (!r.Blob(rec, 256)) return nullptr;
        n->records.push_back(std::move(rec));
    }
    if (!r.U32(count) || count > 1024) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        KeyEntry k;
        if (!r.U8(k.type) || !r.U8(k.id) || !r.U8(k.useRight) || !r.U8(k.changeRight) || !r.U8(k.counters) ||
            !r.U8(k.follow) || !r.U8(k.state) || !r.Blob(k.value, 256))
            return nullptr;
        n->keys.push_back(std::move(k));
    }
    if (!r.U32(count) || count > 256) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        auto c = LoadNode(r, depth + 1);
        if (!c) return nullptr;
        c->parent = n.get();
        n->children.push_back(std::move(c));
    }
    return n;
}

void FileSystem::Save(Writer& w) const {
    w.U32(uint32_t(capacity_));
    w.U8(mf_ ? 1 : 0);
    if (mf_) SaveNode(w, *mf_);
}

bool FileSystem::Load(Reader& r) {
    uint32_t cap;
    uint8_t has;
    if (!r.U32(cap) || !r.U8(has)) return false;
    // capacity_ is assigned before the tree is read, so it changes even when the tree then fails
    // to load; mf_ is replaced only on success.
    capacity_ = cap;
    if (!has) {
        mf_.reset();
        return true;
    }
    auto mf = LoadNode(r, 0);
    if (!mf) return false;
    mf_ = std::move(mf);
    return true;
}

std::unique_ptr<FileNode> MakeDf(uint16_t fid, uint16_t size, uint8_t createRight, uint8_t deleteRight,
                                 const std::string& name, bool mf) {
    auto n = std::make_unique<FileNode>();
    n->kind = mf ? NodeKind::MF : NodeKind::DF;
    n->fid = fid;
    n->size = size;
    n->right1 = createRight;
    n->right2 = deleteRight;
    n->name.assign(name.begin(), name.end());
    return n;
}

std::unique_ptr<FileNode> MakeEf(uint16_t fid, uint8_t type, uint16_t size, uint8_t readRight,
                                 uint8_t writeRight, uint8_t sfi) {
    auto n = std::make_unique<FileNode>();
    n->kind = NodeKind::EF;
    n->fid = fid;
    n->efType = type;
    n->size = size;
    n->right1 = readRight;
    n->right2 = writeRight;
    n->sfi = sfi;
    // Only binary-style EFs get a zeroed data buffer of their declared size; record files hold
    // records and key files hold keys instead.
    if (type != ef::kKeyFile && !(type >= ef::kFixedRec && type <= ef::kCycRec)) n->data.assign(size, 0);
    return n;
}

}  // namespace vt
