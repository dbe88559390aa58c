#include "CardState.h"

#include <sstream>

namespace vt {

bool ParseProfile(const std::string& text, Profile& p) {
    // "<base>[+option...]", e.g. "current+nolink".
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, '+')) parts.push_back(item);
    if (parts.empty()) return false;
    p = Profile();
    const std::string& base = parts[0];
    if (base == "legacy") {
        p.cosVersion = 0x30;
        p.cosBranch = 0x02;
        p.deviceType = 0x10;
        p.hasKey = false;
        p.pinInfoOnEmptyVerify = false;
        p.keyPressOnErase = false;
    } else if (base == "cos40") {
        p.cosVersion = 0x40;
        p.deviceType = 0x28;
        p.hasKey = true;
    } else if (base != "current") {
        return false;
    }
    p.name = base;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (o == "nolink") p.link = "none";
        else if (o == "linkoff") p.link = "off";
        else if (o == "nolinkkey") p.link = "nokeypair";
        else if (o == "keepsession") p.keepSessionKey = true;
        else if (o == "key") { p.hasKey = true; if (p.deviceType == 0x10) p.deviceType = 0x20; }
        else if (o == "nokey") { p.hasKey = false; p.keyPressOnErase = false; }
        else if (o == "key9090") { p.hasKey = true; p.deviceType = 0x20; }
        else if (o == "small") p.capacity = 0x10000;
        else if (o == "shortread") p.shortReads = true;
        else return false;
    }
    return true;
}

uint8_t CardState::Level() const {
    uint8_t level = 0;
    auto mf = levels.find(0x3F00);
    if (mf != levels.end()) level = mf->second;
    if (currentDf && currentDf->kind == NodeKind::DF) {
        auto it = levels.find(currentDf->fid);
        if (it != levels.end() && it->second > level) level = it->second;
    }
    return level;
}

void CardState::SetLevel(FileNode* df, uint8_t level) {
    if (!df) return;
    levels[df->kind == NodeKind::MF ? uint16_t(0x3F00) : df->fid] = level;
}

void CardState::ClearVolatile() {
    levels.clear();
    currentDf = fs.Mf();
    currentEf = nullptr;
    crypto::Cleanse(challenge);
    if (!profile.keepSessionKey) crypto::Cleanse(sessionKey);
    personalising = false;
    pendingResponse.clear();
    chain.Reset();
    digest.Reset();
    crypto::Cleanse(digest.lastDigest);
    import.Reset();
    crypto::Cleanse(import.sessionKey);
    press = PendingPress();
    selectedKeyFid = 0;
}

FileNode* CardState::FindDfById(uint16_t fid) const {
    FileNode* found = nullptr;
    fs.ForEachDf([&](FileNode* n) {
        if (!found && (n->fid == fid || (fid == 0x3F00 && n->kind == NodeKind::MF))) found = n;
    });
    return found;
}

KeyEntry* CardState::FindKey(uint8_t type, uint8_t id, FileNode** owner) {
    for (FileNode* df = currentDf; df; df = df->parent) {
        FileNode* kf = df->KeyFile();
        if (!kf) continue;
        if (KeyEntry* k = kf->FindKey(type, id)) {
            if (owner) *owner = df;
            return k;
        }
    }
    return nullptr;
}

KeyEntry* CardState::FindKeyByType(uint8_t type) {
    for (FileNode* df = currentDf; df; df = df->parent) {
        FileNode* kf = df->KeyFile();
        if (!kf) continue;
        for (auto& k : kf->keys)
            if (k.type == type) return &k;
    }
    return nullptr;
}

FileNode* CardState::FindFileInCurrentDf(uint16_t fid) const {
    return currentDf ? currentDf->Child(fid) : nullptr;
}

Reply CardState::Pending(Bytes data) {
    pendingResponse = std::move(data);
    size_t n = pendingResponse.size();
    return Reply(uint16_t(sw::kMoreData | (n >= 256 ? 0 : n)));
}

}  // namespace vt
