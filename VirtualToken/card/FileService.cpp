/*
 * Implements the card's file commands on the shared CardState in s_: selection, binary and record
 * access, file creation and erasure, file information and the personalisation flags. The selection
 * lives in currentDf and currentEf. Select, the short-identifier forms and CreateFile move it, and
 * the access commands read it. Data too long for one reply goes into pendingResponse through
 * Pending and leaves in pieces through GetResponse. Each command that changes the tree or file
 * contents ends with MarkDirty, and the MF can be created only while personalising is set, which
 * ConfirmErase sets and FinishPersonalisation or SetLifeCycle clear.
 */
#include "CardServices.h"

namespace vt {
namespace {

// Status for a file that exists but is the wrong kind for the command, such as a record command
// aimed at a binary file.
constexpr uint16_t kIncompatible = 0x6981;

// 6F L 84 name-length name 85 02 size: the name length is byte 3.
Bytes Fci(const FileNode& df) {
    Bytes fci;
    fci.reserve(8 + df.name.size());
    fci.push_back(0x6F);
    // L counts everything after itself: the 84 header, the name, and the four bytes 85 02 size. A
    // 3-byte name gives L = 9 and an 11-byte FCI, matching the reserve of 8 + name length.
    fci.push_back(uint8_t(6 + df.name.size()));
    fci.push_back(0x84);
    fci.push_back(uint8_t(df.name.size()));
    for (uint8_t b : df.name) fci.push_back(b);
    fci.push_back(0x85);
    fci.push_back(0x02);
    // The DF's declared size, big-endian, so a DF of 0x1000 bytes ends with 85 02 10 00.
    PutBe16(fci, df.size);
    return fci;
}

// Record commands: P2 = SFI << 3 | mode; SFI 0 means the current EF.
FileNode* RecordFile(CardState& s, uint8_t p2, uint16_t& status) {
    // P2 = 0x0C gives SFI 1 with mode 4, while P2 = 0x04 gives SFI 0 and uses the current EF.
    uint8_t sfi = p2 >> 3;
    FileNode* f = sfi ? (s.currentDf ? s.currentDf->ChildBySfi(sfi) : nullptr) : s.currentEf;
    if (!f) {
        status = sfi ? sw::kFileNotFound : sw::kNoCurrentEf;
        return nullptr;
    }
    if (!f->IsRecordFile()) {
        status = kIncompatible;
        return nullptr;
    }
    // A file reached by SFI becomes the current EF, so later commands with SFI 0 address it.
    s.currentEf = f;
    return f;
}

// Space a record file uses is the sum of its record lengths, which UpdateRecord and AppendRecord
// compare with the declared size.
size_t RecordBytes(const FileNode& f) {
    size_t n = 0;
    for (auto& r : f.records) n += r.size();
    return n;
}

}  // namespace

Reply FileService::Select(const Command& c) {
    FileNode* mf = s_.fs.Mf();
    if (!mf) return sw::kFileNotFound;
    FileNode* found = nullptr;
    // P1 00 searches a two-byte identifier in this order: 3F00 for the MF, the current DF itself,
    // its children, then its parent's children, where only a DF is accepted.
    if (c.p1 == 0x00) {
        if (c.data.size() != 2) return sw::kWrongLength;
        uint16_t fid = Be16(c.data.data());
        // With no DF selected yet, the search starts at the MF.
        FileNode* cur = s_.currentDf ? s_.currentDf : mf;
        if (fid == 0x3F00) found = mf;
        else if (cur->fid == fid && cur->kind == NodeKind::DF) found = cur;
        else if ((found = cur->Child(fid))) {}
        else if (cur->parent && (found = cur->parent->Child(fid)) && !found->IsDf()) found = nullptr;
        if (!found) return sw::kFileNotFound;
    } else if (c.p1 == 0x04) {
        if (c.data.empty() || c.data.size() > 16) return sw::kWrongLength;
        s_.fs.ForEachDf([&](FileNode* n) {
            if (!found && n->name.size() >= c.data.size() &&
                std::equal(c.data.begin(), c.data.end(), n->name.begin()))
                found = n;
        });
        if (!found) return sw::kFileNotFound;
    } else {
        return sw::kWrongP1P2;
    }
    // Selecting a DF drops the current EF and queues the DF's FCI for GET RESPONSE; selecting an
    // EF returns no data.
    if (found->IsDf()) {
        s_.currentDf = found;
        s_.currentEf = nullptr;
        return s_.Pending(Fci(*found));
    }
    s_.currentEf = found;
    return sw::kOk;
}

Reply FileService::GetResponse(const Command& c) {
    if (s_.pendingResponse.empty()) return sw::kConditions;
    // Le 0 or no Le both ask for 256 bytes.
    size_t want = c.hasP3 ? (c.p3 == 0 ? 256 : c.p3) : 256;
    Bytes& p = s_.pendingResponse;
    // Asking for more than is pending returns the wrong-length status with the pending count in
    // its low byte, which wraps to 0 when exactly 256 remain.
    if (want > p.size()) return Reply(uint16_t(sw::kWrongLe | (p.size() & 0xFF)));
    Bytes out(p.begin(), p.begin() + long(want));
    p.erase(p.begin(), p.begin() + long(want));
    if (p.empty()) return Reply(out, sw::kOk);
    // Example: with 300 bytes pending and Le 0, 256 bytes go out with the more-data status
    // carrying 44 (0x2C); 256 or more left gives 00.
    return Reply(out, uint16_t(sw::kMoreData | (p.size() >= 256 ? 0 : p.size())));
}

FileNode* FileService::ResolveForBinary(const Command& c, uint16_t& offset, uint16_t& status) {
    FileNode* f = nullptr;
    // With P1 bit 7 set, the low five bits are an SFI in the current DF and P2 alone is the
    // offset, so this form reaches only the first 256 bytes.
    if (c.p1 & 0x80) {
        uint8_t sfi = c.p1 & 0x1F;
        f = s_.currentDf ? s_.currentDf->ChildBySfi(sfi) : nullptr;
        if (!f) {
            status = sw::kFileNotFound;
            return nullptr;
        }
        s_.currentEf = f;
        offset = c.p2;
    } else {
        f = s_.currentEf;
        if (!f) {
            status = sw::kNoCurrentEf;
            return nullptr;
        }
        // Otherwise P1P2 is the offset into the current EF: P1 01 P2 10 gives offset 0x110 = 272.
        offset = uint16_t((c.p1 << 8) | c.p2);
    }
    // Key files and record files have no binary contents to address.
    if (f->IsKeyFile() || f->IsRecordFile()) {
        status = kIncompatible;
        return nullptr;
    }
    return f;
}

Reply FileService::ReadBinary(const Command& c) {
    uint16_t offset = 0, status = sw::kOk;
    FileNode* f = ResolveForBinary(c, offset, status);
    if (!f) return status;
    if (!RightAllows(f->right1, s_.Level())) return sw::kSecurity;
    if (offset >= f->data.size()) return sw::kOffsetOutside;
    // Example: a 300-byte file read at offset 200 has 100 bytes left. Le 0 then fails with the
    // wrong-length status carrying 0x64, so the host asks again with Le 100.
    size_t want = c.hasP3 ? (c.p3 == 0 ? 256 : c.p3) : 256;
    size_t avail = f->data.size() - offset;
    if (want > avail) return Reply(uint16_t(sw::kWrongLe | (avail >= 256 ? 0 : avail)));
    // Some cards answer a long read with less than asked, and a success.
    if (s_.profile.shortReads && want > 100) want = 100;
    // want already fits in avail here, so the slice stays inside data.
    return Reply(Bytes(f->data.begin() + offset, f->data.begin() + offset + long(want)), sw::kOk);
}

Reply FileService::UpdateBinary(const Command& c) {
    uint16_t offset = 0, status = sw::kOk;
    FileNode* f = ResolveForBinary(c, offset, status);
    if (!f) return status;
    if (!s_.Allowed(f->right2)) return sw::kSecurity;
    if (c.data.empty()) return sw::kWrongLength;
    // An offset equal to the file size passes here, but any non-empty data then fails the space
    // check.
    if (offset > f->data.size()) return sw::kOffsetOutside;
    if (c.data.size() > f->data.size() - offset) return sw::kNoSpace;
    std::copy(c.data.begin(), c.data.end(), f->data.begin() + offset);
    // Overwriting a private-key file resets keyAttr to 0, as generating a key into it does.
    if (f->IsPrivateKey()) f->keyAttr = 0;
    s_.MarkDirty();
    return sw::kOk;
}

Reply FileService::ReadRecord(const Command& c) {
    uint16_t status = sw::kOk;
    FileNode* f = RecordFile(s_, c.p2, status);
    if (!f) return status;
    // Only mode 4 is accepted, so P1 is an absolute record number counted from 1.
    if ((c.p2 & 7) != 4) return sw::kWrongP1P2;
    if (!RightAllows(f->right1, s_.Level())) return sw::kSecurity;
    if (c.p1 == 0 || c.p1 > f->records.size()) return sw::kRecordNotFound;
    const Bytes& rec = f->records[c.p1 - 1];
    int le = c.Expected();
    // The whole record is returned when Le is 256, absent (negative Expected) or exactly its
    // length. Any other Le gets the wrong-length status with the record length, 0x0A for a 10-byte
    // record.
    if (le == 256 || le < 0 || size_t(le) == rec.size()) return Reply(rec, sw::kOk);
    return Reply(uint16_t(sw::kWrongLe | rec.size()));
}

Reply FileService::UpdateRecord(const Command& c) {
    uint16_t status = sw::kOk;
    FileNode* f = RecordFile(s_, c.p2, status);
    if (!f) return status;
    if ((c.p2 & 7) != 4) return sw::kWrongP1P2;
    if (!s_.Allowed(f->right2)) return sw::kSecurity;
    if (c.data.empty()) return sw::kWrongLength;
    if (c.p1 == 0 || c.p1 > f->records.size()) return sw::kRecordNotFound;
    Bytes& rec = f->records[c.p1 - 1];
    // Fixed and cyclic records keep their length; only variable records may change size.
    if (f->efType != ef::kVarRec && c.data.size() != rec.size()) return sw::kWrongLength;
    // The new record replaces the old one in the count. With records of 10 and 20 bytes in a
    // 40-byte file, the 20-byte one may grow to at most 30.
    if (RecordBytes(*f) - rec.size() + c.data.size() > f->size) return sw::kNoSpace;
    rec = c.data;
    s_.MarkDirty();
    return sw::kOk;
}

Reply FileService::AppendRecord(const Command& c) {
    uint16_t status = sw::kOk;
    FileNode* f = RecordFile(s_, c.p2, status);
    if (!f) return status;
    // Append takes no record number and P2 mode 0, so only the SFI bits of P2 may be set.
    if (c.p1 != 0 || (c.p2 & 7) != 0) return sw::kWrongP1P2;
    if (!s_.Allowed(f->right2)) return sw::kSecurity;
    if (c.data.empty()) return sw::kWrongLength;
    // Non-variable files use the length of the first record as the record length, so the first
    // append sets it.
    if (f->efType != ef::kVarRec && !f->records.empty() && c.data.size() != f->records[0].size())
        return sw::kWrongLength;
    if (f->efType == ef::kCycRec) {
        // The newest record is record 1; the oldest falls out when full.
        if (c.data.size() > f->size) return sw::kNoSpace;
        // Example: a 30-byte cyclic file holding three 10-byte records has 40 bytes after the
        // insert, so the oldest, now last, is dropped.
        f->records.insert(f->records.begin(), c.data);
        while (RecordBytes(*f) > f->size) f->records.pop_back();
    } else {
        // Linear files refuse the append once the declared size or 254 records would be exceeded.
        if (RecordBytes(*f) + c.data.size() > f->size || f->records.size() >= 254) return sw::kNoSpace;
        f->records.push_back(c.data);
    }
    s_.MarkDirty();
    return sw::kOk;
}

Reply FileService::CreateFile(const Command& c) {
    const Bytes& d = c.data;
    // P1 00 creates the MF and P1 01 an application DF; both use one layout, with the name being
    // whatever follows the first nine bytes, up to 16.
    if (c.p1 == 0x00 || c.p1 == 0x01) {
        // fid(2) size(2) create delete sfi security FF name
        if (d.size() < 9 || d.size() > 9 + 16) return sw::kWrongLength;
        auto df = MakeDf(Be16(&d[0]), Be16(&d[2]), d[4], d[5],
                         std::string(d.begin() + 9, d.end()), c.p1 == 0x00);
        df->sfi = d[6];
        df->secAttr = d[7];
        if (c.p1 == 0x00) {
            // The MF can be created only while none exists and personalisation is on.
            if (s_.fs.Mf() || !s_.personalising) return sw::kFileExists;
            if (df->fid != 0x3F00) return sw::kWrongData;
            s_.fs.SetMf(std::move(df));
            s_.currentDf = s_.fs.Mf();
            s_.currentEf = nullptr;
            s_.MarkDirty();
            return sw::kOk;
        }
        FileNode* parent = s_.currentDf;
        if (!parent) return sw::kFileNotFound;
        if (parent->kind != NodeKind::MF) return sw::kConditions;   // applications live under the MF
        if (!s_.Allowed(parent->right1)) return sw::kSecurity;
        FileNode* added = nullptr;
        uint16_t st = s_.fs.Add(parent, std::move(df), &added);
        if (st != sw::kOk) return st;
        s_.currentDf = added;
        s_.currentEf = nullptr;
        // A security level kept under this identifier, for example from an erased DF, is dropped
        // for the new DF.
        s_.levels.erase(added->fid);
        s_.MarkDirty();
        return sw::kOk;
    }
    if (c.p1 != 0x02) return sw::kWrongP1P2;
    // type fid(2) size(2) read write sfi security init 00 [use 00]
    if (d.size() != 11 && d.size() != 13) return sw::kWrongLength;
    uint8_t type = d[0];
    static const uint8_t known[] = {ef::kBinary, ef::kFixedRec, ef::kVarRec, ef::kCycRec, ef::kPrivateKey,
                                    ef::kPublicSign, ef::kPrivateExch, ef::kKeyFile, ef::kPublicExch};
    // Only the nine listed EF types are accepted.
    if (std::find(std::begin(known), std::end(known), type) == std::end(known)) return sw::kWrongData;
    FileNode* parent = s_.currentDf;
    if (!parent) return sw::kFileNotFound;
    if (!s_.Allowed(parent->right1)) return sw::kSecurity;
    uint16_t fid = Be16(&d[1]);
    uint16_t size = Be16(&d[3]);
    // Identifier 0000 belongs to the key file, and the key file must use it, since
    // FileNode::KeyFile looks up child 0000; 3F00 and FFFF are refused.
    if (fid == 0x3F00 || fid == 0xFFFF || (type == ef::kKeyFile) != (fid == 0x0000)) return sw::kWrongData;
    if (size == 0) return sw::kWrongData;
    auto node = MakeEf(fid, type, size, d[5], d[6], d[7]);
    node->secAttr = d[8];
    node->initState = d[9];
    if (d.size() == 13) node->usePurview = d[11];
    // Binary-style files start filled with the initial-state byte; key files and record files get
    // no data buffer from MakeEf.
    if (!node->data.empty()) std::fill(node->data.begin(), node->data.end(), node->initState);
    FileNode* added = nullptr;
    uint16_t st = s_.fs.Add(parent, std::move(node), &added);
    if (st != sw::kOk) return st;
    // The new EF becomes the current EF, while the current DF stays.
    s_.currentEf = added;
    s_.MarkDirty();
    return sw::kOk;
}

Reply FileService::DoEraseDf() {
    FileNode* df = s_.currentDf;
    // A delivery DF keeps its node and is refilled with a fresh factory application instead of
    // being removed.
    if (df->flags & FileNode::kFixed) {
        ResetFactoryApp(df);
    } else {
        s_.levels.erase(df->fid);
        // Selection moves to the parent before Remove frees the node that currentDf pointed at.
        s_.currentDf = df->parent;
        s_.fs.Remove(df);
    }
    s_.currentEf = nullptr;
    s_.MarkDirty();
    return sw::kOk;
}

Reply FileService::EraseFile(const Command& c) {
    // P1P2 0000 erases the selected DF itself; the kind check excludes the MF, which has EraseMf.
    if (c.p1 == 0x00 && c.p2 == 0x00) {
        FileNode* df = s_.currentDf;
        if (!df || df->kind != NodeKind::DF) return sw::kConditions;
        if (!s_.Allowed(df->right2)) return sw::kSecurity;
        return DoEraseDf();
    }
    // P1P2 0001 erases the EF in the current DF whose identifier is the two data bytes.
    if (c.p1 != 0x00 || c.p2 != 0x01) return sw::kWrongP1P2;
    if (c.data.size() != 2) return sw::kWrongLength;
    FileNode* f = s_.FindFileInCurrentDf(Be16(c.data.data()));
    if (!f || f->IsDf()) return sw::kFileNotFound;
    // Whoever may write a file may delete it; key files need the DF's delete right.
    if (!s_.Allowed(f->IsKeyFile() ? s_.currentDf->right2 : f->right2)) return sw::kSecurity;
    // Delivery EFs are zeroed and keep their place. Other EFs are freed, with the current EF
    // cleared first if it is this file.
    if (f->flags & FileNode::kFixed) {
        std::fill(f->data.begin(), f->data.end(), 0);
        f->keyAttr = 0;
    } else {
        if (s_.currentEf == f) s_.currentEf = nullptr;
        s_.fs.Remove(f);
    }
    s_.MarkDirty();
    return sw::kOk;
}

Reply FileService::EraseMf(const Command& c) {
    if (c.p1 != 0 || c.p2 != 0) return sw::kWrongP1P2;
    FileNode* mf = s_.fs.Mf();
    // With no MF there is nothing to erase, and the command succeeds.
    if (!mf) return sw::kOk;
    if (s_.currentDf != mf) return sw::kConditions;
    if (!s_.Allowed(mf->right2)) return sw::kSecurity;
    s_.fs.SetMf(nullptr);
    s_.currentDf = nullptr;
    s_.currentEf = nullptr;
    s_.MarkDirty();
    return sw::kOk;
}

Reply FileService::ConfirmErase(const Command& c) {
    static const Bytes kMagic = {0x44, 0x6E, 0x19, 0x33, 0x75, 0xCD, 0xAB, 0xCD, 0xCE, 0xBB, 0xBA, 0xBC, 0xAC};
    // The whole raw command must equal this fixed byte string.
    if (c.raw != kMagic) return sw::kWrongData;
    // Only a card without applications may be wiped and personalised again.
    if (FileNode* mf = s_.fs.Mf()) {
        for (auto& ch : mf->children)
            if (ch->IsDf()) return sw::kConditions;
        // Only EFs remain under the MF here, and they go with it.
        s_.fs.SetMf(nullptr);
    }
    // personalising is set even when no MF existed, which lets CreateFile make a new MF.
    s_.personalising = true;
    s_.currentDf = nullptr;
    s_.currentEf = nullptr;
    s_.MarkDirty();
    return sw::kOk;
}

Reply FileService::GetFileInfo(const Command& c) {
    FileNode* df = s_.currentDf;
    if (!df) return sw::kFileNotFound;
    Bytes info;
    // Space figures above 0xFFFF are reported as 0xFFFF, since each field has two bytes.
    auto cap = [](size_t v) { return uint16_t(v > 0xFFFF ? 0xFFFF : v); };
    // P1 0 gives 10 bytes: free card space, DF size, free space in the DF, then 0x38, the DF's two
    // right bytes and its security attribute.
    if (c.p1 == 0) {
        PutBe16(info, cap(s_.fs.FreeCard()));
        PutBe16(info, df->size);
        PutBe16(info, cap(s_.fs.FreeIn(df)));
        for (uint8_t b : {uint8_t(0x38), df->right1, df->right2, df->secAttr}) info.push_back(b);
    } else if (c.p1 == 1) {
        // P1 1 uses the same shape for the current EF; the third field carries keyAttr in its high
        // byte for private-key files and the DF's free space for others.
        FileNode* f = s_.currentEf;
        if (!f) return sw::kNoCurrentEf;
        PutBe16(info, cap(s_.fs.FreeIn(df)));
        PutBe16(info, f->size);
        PutBe16(info, f->IsPrivateKey() ? uint16_t(f->keyAttr << 8) : cap(s_.fs.FreeIn(df)));
        for (uint8_t b : {f->efType, f->right1, f->right2, f->secAttr}) info.push_back(b);
    } else {
        return sw::kWrongP1P2;
    }
    return ExactLength(c, info);
}

Reply FileService::FinishPersonalisation(const Command&) {
    // Clears personalising without MarkDirty, while SetLifeCycle clears it and marks the state
    // dirty.
    s_.personalising = false;
    return sw::kOk;
}

Reply FileService::SetLifeCycle(const Command& c) {
    if (c.data.size() != 1) return sw::kWrongLength;
    s_.lifeCycle = c.data[0];
    s_.personalising = false;
    s_.MarkDirty();
    return sw::kOk;
}

void FileService::ResetFactoryApp(FileNode* df) {
    // Only the children of the freshly built application are taken; the DF node keeps its own
    // identifier, name, size and rights.
    auto fresh = BuildFactoryApp(s_.profile);
    df->children.clear();
    for (auto& ch : fresh->children) {
        // Each moved child is re-parented to df, because the fresh DF that owned it is destroyed
        // when this method returns.
        ch->parent = df;
        df->children.push_back(std::move(ch));
    }
    // Any security level reached in this DF is dropped along with its old files.
    s_.levels.erase(df->fid);
}

}  // namespace vt
