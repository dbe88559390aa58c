// The card OS: one dispatch table from CLA/INS[/P1] to named handlers, the
// encrypted link around it, failure injection and the state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "CardServices.h"

namespace vt {
namespace {

// Marker string written first by SaveLocked and checked first by Load. Any state file that does
// not start with it is treated as damaged, moved aside as ".bad", and the token restarts from
// delivery.
constexpr char kMagic[] = "TOLVA-VTCARD-1";

// One armed failure, matched against the start of the command's hex text. A positive count drops
// by one per hit and the entry is erased when it reaches zero. A negative count never reaches
// zero, so the entry stays until ClearInjections. With drop set, the hit cuts the transport
// instead of answering with sw.
struct Injection {
    std::string prefix;
    uint16_t sw = 0;
    int count = 1;
    bool drop = false;
};

// The unsigned char cast keeps toupper defined for bytes above 0x7F.
std::string Upper(std::string s) {
    for (auto& ch : s) ch = char(toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Appends the status word high byte first to the reply data, so data AB with sw 0x9000 becomes AB
// 90 00.
Bytes Response(const Reply& r) {
    Bytes out = r.data;
    out.push_back(uint8_t(r.sw >> 8));
    out.push_back(uint8_t(r.sw));
    return out;
}

// O_NOFOLLOW refuses a symbolic link as the final path component. Only a clean end of file returns
// true, so an empty file gives true with out empty. A read error, or growth past 64 MiB (the loop
// breaks while n is still positive), gives false.
bool ReadWholeFile(const std::string& path, Bytes& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    uint8_t buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.insert(out.end(), buf, buf + n);
        if (out.size() > (64u << 20)) break;
    }
    ::close(fd);
    return n == 0;
}

}  // namespace

// Every public entry point takes mu_, so APDUs, button presses, policy changes, injections and
// saves never interleave. The services all share the one CardState s_.
class CardOS final : public VirtualCard {
public:
    explicit CardOS(const CardOptions& o);
    Bytes Transmit(const Bytes& apdu) override;
    void PowerCycle() override;
    void Press() override;
    void CancelPress() override;
    void SetKeyPolicy(KeyPolicy policy, int delayMs) override;
    void InjectStatus(const std::string& hexPrefix, uint16_t sw, int count) override;
    void ClearInjections() override;
    bool Save() override;
    // Caller must hold mu_. The constructor calls it without the lock, before the object can be
    // shared.
    bool SaveLocked();
    void SetTrace(std::function<void(const std::string&)> sink) override;
    void DropTransport(bool dropped) override;
    bool TransportDropped() const override;
    void InjectDrop(const std::string& hexPrefix, int count) override;
    std::string ProfileName() const override;

private:
    using Handler = std::function<Reply(const Command&)>;
    // One dispatch row. Find returns the first row whose CLA and INS match and whose p1 is either
    // a wildcard or equal to the command's P1.
    struct Entry {
        uint8_t cla, ins;
        int p1;              // -1: any
        const char* name;
        // When set, the trace shows only the first five bytes, plus "****" if the command is
        // longer, so PINs and keys stay out of the log.
        bool secret;         // the trace masks the command body
        // Lets the handler run even when ParseCommand rejected the APDU's length encoding.
        bool raw;            // the handler judges the body itself
        Handler fn;
    };
    void BuildTable();
    const Entry* Find(const Command& c) const;
    Reply Process(const Bytes& apdu, bool& raw);
    Reply RawExchange(const Command& c);
    Reply EraseWithKey(const Command& c);
    void Trace(const std::string& line);
    bool Load();
    void Derive(const CardOptions& o);

    // Mutable so the const accessors TransportDropped and ProfileName can lock it too.
    mutable std::mutex mu_;
    CardOptions options_;
    std::string profileText_;
    // Must stay declared before the services below. Each one is built holding a reference to s_,
    // and members are initialised in declaration order.
    CardState s_;
    FileService files_{s_};
    PinService pins_{s_};
    KeyService keys_{s_};
    CryptoService crypto_{s_};
    LinkService link_{s_};
    DeviceInfoService info_{s_};
    KeyPress press_{s_};
    // Order matters because Find stops at the first match. The P1-specific 80 34 rows (00, 01, 03,
    // 3B) must precede the 80 34 wildcard row GET KEY ALGORITHM, or they would never be reached.
    std::vector<Entry> table_;
    // Scanned in insertion order; the first matching prefix wins.
    std::vector<Injection> injections_;
    std::function<void(const std::string&)> trace_;
    // While set, Transmit answers 6F00 to everything without processing. Only PowerCycle or
    // DropTransport(false) clear it.
    bool dropped_ = false;
};

// F, P, K, C, L and D turn a member-function pointer of one service into a Handler bound to this
// object's instance. The table reads s_.profile, so it is built only after the profile has been
// loaded or parsed.
void CardOS::BuildTable() {
    auto F = [this](Reply (FileService::*m)(const Command&)) { return [this, m](const Command& c) { return (files_.*m)(c); }; };
    auto P = [this](Reply (PinService::*m)(const Command&)) { return [this, m](const Command& c) { return (pins_.*m)(c); }; };
    auto K = [this](Reply (KeyService::*m)(const Command&)) { return [this, m](const Command& c) { return (keys_.*m)(c); }; };
    auto C = [this](Reply (CryptoService::*m)(const Command&)) { return [this, m](const Command& c) { return (crypto_.*m)(c); }; };
    auto L = [this](Reply (LinkService::*m)(const Command&)) { return [this, m](const Command& c) { return (link_.*m)(c); }; };
    auto D = [this](Reply (DeviceInfoService::*m)(const Command&)) { return [this, m](const Command& c) { return (info_.*m)(c); }; };
    table_ = {
        // Raw exchange "00000000..": soft reset, the answer is the ATR.
        {0x00, 0x00, -1, "RAW EXCHANGE", false, true, [this](const Command& c) { return RawExchange(c); }},
        // Files.
        {0x00, 0xA4, -1, "SELECT", false, false, F(&FileService::Select)},
        {0x00, 0xC0, -1, "GET RESPONSE", false, false, F(&FileService::GetResponse)},
        {0x00, 0xB0, -1, "READ BINARY", false, false, F(&FileService::ReadBinary)},
        {0x00, 0xD6, -1, "UPDATE BINARY", false, false, F(&FileService::UpdateBinary)},
        {0x00, 0xB2, -1, "READ RECORD", false, false, F(&FileService::ReadRecord)},
        {0x00, 0xDC, -1, "UPDATE RECORD", false, false, F(&FileService::UpdateRecord)},
        {0x04, 0xDC, -1, "UPDATE RECORD (SM)", false, false, F(&FileService::UpdateRecord)},
        {0x00, 0xE2, -1, "APPEND RECORD", false, false, F(&FileService::AppendRecord)},
        {0x04, 0xE2, -1, "APPEND RECORD (SM)", false, false, F(&FileService::AppendRecord)},
        {0x80, 0xE0, -1, "CREATE FILE", false, false, F(&FileService::CreateFile)},
        {0x80, 0xEE, -1, "ERASE FILE/DF", false, false, [this](const Command& c) { return EraseWithKey(c); }},
        {0x80, 0x0E, -1, "ERASE MF", false, false, F(&FileService::EraseMf)},
        {0x44, 0x6E, -1, "CONFIRM ERASE", false, true, F(&FileService::ConfirmErase)},
        {0x80, 0x34, 0x00, "GET FILE INFO", false, false, F(&FileService::GetFileInfo)},
        {0x80, 0x34, 0x01, "GET FILE INFO", false, false, F(&FileService::GetFileInfo)},
        {0x80, 0x0A, -1, "END PERSONALISATION", false, false, F(&FileService::FinishPersonalisation)},
        {0x80, 0x36, -1, "SET LIFE CYCLE", false, false, F(&FileService::SetLifeCycle)},
        // PINs, keys and security state.
        {0x00, 0x20, -1, "VERIFY", true, false, P(&PinService::Verify)},
        {0x04, 0x20, -1, "VERIFY (SM)", true, false, P(&PinService::VerifySecure)},
        {0x80, 0x5E, -1, "CHANGE/RELOAD PIN", true, false, P(&PinService::ChangeOrReload)},
        {0x84, 0x5E, -1, "CHANGE/RELOAD PIN (SM)", true, false, P(&PinService::ChangeOrReload)},
        {0x84, 0x24, -1, "UNBLOCK PIN (SM)", true, false, P(&PinService::Unblock)},
        {0x00, 0x82, -1, "EXTERNAL AUTHENTICATE", true, false, P(&PinService::ExternalAuth)},
        {0x00, 0x84, -1, "GET CHALLENGE", false, false, P(&PinService::GetChallenge)},
        {0x80, 0xD4, -1, "WRITE KEY", true, false, P(&PinService::WriteKey)},
        {0x80, 0x34, 0x03, "GET SECURITY STATE", false, false, P(&PinService::SecurityState)},
        {0x80, 0x34, 0x3B, "GET DEFAULT PIN", true, false, P(&PinService::DefaultPin)},
        {0x80, 0x34, -1, "GET KEY ALGORITHM", false, false, P(&PinService::KeyAlgorithm)},
        {0x80, 0xC4, -1, "CLEAR SECURITY STATE", false, false, P(&PinService::ClearSecurity)},
        // Device information.
        {0x80, 0x32, -1, "GET DEVICE INFO", false, false, D(&DeviceInfoService::Get)},
        {0x80, 0x30, -1, "SET DEVICE INFO", false, false, D(&DeviceInfoService::Set)},
        // Asymmetric keys.
        {0x80, 0xCE, -1, "GENERATE KEY PAIR", false, false, K(&KeyService::GenerateKeyPair)},
        {0x80, 0xC2, -1, "RSA PRIVATE KEY OPERATION", false, false, K(&KeyService::RsaPrivate)},
        {0x80, 0xCA, -1, "SIGN CHAIN", false, false, K(&KeyService::SignChain)},
        {0x80, 0xC6, -1, "RSA PUBLIC KEY OPERATION", false, false, K(&KeyService::RsaPublic)},
        {0x80, 0xEA, -1, "SM2 ENCRYPT", false, false, K(&KeyService::Sm2Encrypt)},
        {0x80, 0xE8, -1, "SM2 DECRYPT", false, false, K(&KeyService::Sm2Decrypt)},
        {0x80, 0xE6, -1, "SM2 VERIFY", false, false, K(&KeyService::Sm2Verify)},
        {0x80, 0xEC, -1, "SM2 GET Z", false, false, K(&KeyService::Sm2GetZ)},
        {0xE0, 0x14, -1, "SET KEY IMPORT MODE", false, false, K(&KeyService::SetImportMode)},
        {0xE0, 0x12, -1, "PUT DATA", true, false, K(&KeyService::PutData)},
        {0x80, 0x9D, -1, "ECC MULT ADD", true, false, K(&KeyService::EccMultAdd)},
        {0x80, 0x9E, -1, "ECC MOD MULT ADD", true, false, K(&KeyService::EccModMultAdd)},
        // Digests, symmetric ciphers, display.
        {0x80, 0xC0, -1, "DIGEST / KEY WAIT / DISPLAY", false, false, C(&CryptoService::DigestOrDevice)},
        {0x00, 0x88, -1, "SYMMETRIC BY KEY ID", false, false, C(&CryptoService::SymmetricByKeyId)},
        {0xE0, 0x88, -1, "SSF33", true, false, C(&CryptoService::Ssf33)},
        {0xE0, 0xA0, -1, "SM1/SCB2", true, false, C(&CryptoService::Sm1OrScb2)},
        {0x80, 0xC8, -1, "DISPLAY", false, false, C(&CryptoService::Display)},
    };
    // Appended after all other rows. Since CLA 80 is in the known list, a profile without the link
    // answers these instructions with kInsUnknown.
    if (s_.profile.link != "none") {
        // A token without the encrypted link does not know these (6D00).
        table_.push_back({0x80, 0xF2, -1, "LINK STATUS", false, false, L(&LinkService::Status)});
        table_.push_back({0x80, 0xF4, 0x02, "LINK QUERY", false, false, L(&LinkService::Query)});
        table_.push_back({0x80, 0xF4, 0x00, "READ LINK PUBLIC KEY", false, false, L(&LinkService::ReadPublicKey)});
        table_.push_back({0x80, 0xF4, 0x01, "SET SESSION KEY", true, false, L(&LinkService::SetSessionKey)});
        table_.push_back({0x80, 0xF6, -1, "GENERATE LINK KEY PAIR", false, false, L(&LinkService::GenerateKeyPair)});
    }
}

const CardOS::Entry* CardOS::Find(const Command& c) const {
    for (const Entry& e : table_)
        if (e.cla == c.cla && e.ins == c.ins && (e.p1 < 0 || e.p1 == c.p1)) return &e;
    return nullptr;
}

// A readable state file wins over the options. Otherwise the profile, serials and delivery file
// system come from the options and are written out at once. Either way the table is built last.
CardOS::CardOS(const CardOptions& o) : options_(o) {
    if (!Load()) {
        profileText_ = o.profile;
        // ParseProfile is retried with "current", and profileText_ is changed to match, so the
        // saved name stays parseable.
        if (!ParseProfile(o.profile, s_.profile)) {
            // An unknown profile name falls back to the current one.
            profileText_ = "current";
            ParseProfile(profileText_, s_.profile);
        }
        Derive(o);
        BuildDeliveryState(s_);
        SaveLocked();
    }
    BuildTable();
}

// An option serial of exactly 16 hex characters is used as the 8-byte serial. Anything else is
// hashed: the first 8 bytes of SHA-256 of the serial text, or of the name when the serial is
// empty. The chip serial is the first 8 bytes of SHA-256(serial || 'C').
void CardOS::Derive(const CardOptions& o) {
    Bytes serial;
    if (o.serial.size() == 16 && FromHex(o.serial, serial)) {
        s_.serial = serial;
    } else {
        std::string seed = o.serial.empty() ? o.name : o.serial;
        Bytes d;
        crypto::Digest("SHA256", Bytes(seed.begin(), seed.end()), d);
        s_.serial.assign(d.begin(), d.begin() + 8);
    }
    Bytes chip;
    Bytes seed = s_.serial;
    seed.push_back('C');
    crypto::Digest("SHA256", seed, chip);
    s_.chipSerial.assign(chip.begin(), chip.begin() + 8);
    // Issued tokens carry the issuer's serial as printable text; it is what
    // client programs show as the token's serial number. Legacy tokens get
    // theirs from the issuer's script, whose record length is fixed.
    if (s_.profile.cosVersion < 0x40) return;
    // Takes bytes 8 to 12 of the chip digest as a 40-bit big-endian number, reduced mod 10^12 and
    // printed as "TV" plus 12 zero-padded digits. Bytes 00 00 00 00 2A give "TV000000000042". That
    // is 14 characters, so the 20-byte buffer suffices.
    char text[20];
    unsigned long long n = 0;
    for (size_t i = 0; i < 5; ++i) n = (n << 8) | chip[8 + i];
    snprintf(text, sizeof text, "TV%012llu", n % 1000000000000ULL);
    s_.caSerial.assign(text, text + strlen(text));
}

// The field order must match SaveLocked exactly: magic, profile text, serial, chip serial, CA
// serial, wait seconds, life cycle, link flag, six link-key blobs when the flag is set, then the
// file system, with nothing after. A missing state file returns false without touching any state.
bool CardOS::Load() {
    if (options_.stateFile.empty()) return false;
    Bytes raw;
    if (!ReadWholeFile(options_.stateFile, raw)) return false;
    Reader r(raw);
    std::string magic;
    crypto::RsaKey lk;
    uint8_t hasLink = 0;
    bool ok = r.Str(magic, 64) && magic == kMagic && r.Str(profileText_, 256) &&
              ParseProfile(profileText_, s_.profile) && r.Blob(s_.serial, 64) && r.Blob(s_.chipSerial, 64) &&
              r.Blob(s_.caSerial, 64) && r.U8(s_.waitSeconds) && r.U8(s_.lifeCycle) && r.U8(hasLink);
    if (ok && hasLink)
        ok = r.Blob(lk.n, 512) && r.Blob(lk.p, 256) && r.Blob(lk.q, 256) && r.Blob(lk.dp, 256) &&
             r.Blob(lk.dq, 256) && r.Blob(lk.qinv, 256);
    ok = ok && s_.fs.Load(r) && r.AtEnd();
    // The rename overwrites any earlier ".bad" file, and its own failure is ignored. Fields a
    // partial read may have filled are reset. The constructor then re-parses the profile and
    // re-derives the serials.
    if (!ok) {
        // Keep the damaged file for inspection and start from delivery.
        std::string aside = options_.stateFile + ".bad";
        std::rename(options_.stateFile.c_str(), aside.c_str());
        s_.fs.SetMf(nullptr);
        s_.caSerial.clear();
        s_.waitSeconds = 60;
        s_.lifeCycle = 0;
        return false;
    }
    // The link key is copied only after the whole file checked out. The same volatile reset as
    // PowerCycle follows, so a loaded token starts as if just powered.
    s_.linkKey = lk;
    s_.ClearVolatile();
    return true;
}

bool CardOS::Save() {
    std::lock_guard<std::mutex> g(mu_);
    return SaveLocked();
}

// dirty is cleared before writing, so a failed write is not retried after every command; it waits
// until the state changes again. With no state file configured, nothing is persisted and true is
// returned.
bool CardOS::SaveLocked() {
    s_.dirty = false;
    if (options_.stateFile.empty()) return true;
    Writer w;
    w.Str(kMagic);
    w.Str(profileText_);
    w.Blob(s_.serial);
    w.Blob(s_.chipSerial);
    w.Blob(s_.caSerial);
    w.U8(s_.waitSeconds);
    w.U8(s_.lifeCycle);
    w.U8(s_.linkKey.Valid() ? 1 : 0);
    if (s_.linkKey.Valid())
        for (const Bytes* b : {&s_.linkKey.n, &s_.linkKey.p, &s_.linkKey.q, &s_.linkKey.dp, &s_.linkKey.dq,
                               &s_.linkKey.qinv})
            w.Blob(*b);
    s_.fs.Save(w);
    // Write a private temporary file beside the target and rename it over,
    // so a crash never leaves a half-written token.
    std::string tmpl = options_.stateFile + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkstemp opens a new file with owner-only permissions beside the target, so the rename stays
    // on one file system.
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    const Bytes& data = w.Data();
    size_t off = 0;
    bool ok = true;
    while (ok && off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
        // spin.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) off += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is never leaked.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = std::rename(name.data(), options_.stateFile.c_str()) == 0;
    // On any failure the temporary file is removed and the old state file is left as it was.
    if (!ok) ::unlink(name.data());
    return ok;
}

void CardOS::Trace(const std::string& line) {
    if (trace_) trace_(line);
}

// The session key is saved and restored around the volatile reset, so the encrypted link survives
// a soft reset.
Reply CardOS::RawExchange(const Command&) {
    // The host uses it as a reset: the security state and the chains go,
    // the link stays.
    Bytes session = s_.sessionKey;
    s_.ClearVolatile();
    s_.sessionKey = session;
    return Reply(info_.Atr(), sw::kOk);
}

// Only a whole-DF erase (P1 = P2 = 0) of a fixed DF, on a profile with a key and press-on-erase,
// outside personalisation, needs the button. The first call checks right2 and starts the pending
// press. A repeat while it is waiting collects it, and the erase runs only if the press was
// delivered.
Reply CardOS::EraseWithKey(const Command& c) {
    FileNode* df = s_.currentDf;
    bool wholeDf = c.p1 == 0 && c.p2 == 0;
    if (wholeDf && df && (df->flags & FileNode::kFixed) && s_.profile.hasKey && s_.profile.keyPressOnErase &&
        !s_.personalising) {
        if (!s_.Allowed(df->right2)) return sw::kSecurity;
        if (press_.Waiting(PendingPress::Erase)) {
            bool delivered = false;
            Reply r = press_.Collect(PendingPress::Erase, 0, delivered);
            return delivered ? files_.EraseFile(c) : r;
        }
        return press_.Start(PendingPress::Erase, 0, {}, sw::kOk);
    }
    return files_.EraseFile(c);
}

// Injections are matched before parsing, on the full hex text, and answer with a bare status word
// and no data. An injected drop also sets dropped_.
Reply CardOS::Process(const Bytes& apdu, bool& raw) {
    raw = apdu.size() >= 4 && apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0;
    std::string hex = ToHex(apdu);
    for (auto it = injections_.begin(); it != injections_.end(); ++it) {
        if (hex.compare(0, it->prefix.size(), it->prefix) != 0) continue;
        Injection inj = *it;
        // The entry is copied before a possible erase, which invalidates it. The loop returns
        // right away, so the iterator is never advanced afterwards.
        if (it->count > 0 && --it->count == 0) injections_.erase(it);
        if (inj.drop) {
            dropped_ = true;
            Trace("> " + hex.substr(0, 10) + " (transport dropped)");
            return sw::kNoPrecise;
        }
        Trace("> " + hex.substr(0, 10) + " (injected)");
        return inj.sw;
    }
    Command c;
    bool parsed = ParseCommand(apdu, c);
    if (apdu.size() < 4) return sw::kWrongLength;
    const Entry* e = Find(c);
    Trace("> " + (e && e->secret ? hex.substr(0, 10) + (apdu.size() > 5 ? std::string("****") : "") : hex) +
          (e ? std::string(" ") + e->name : std::string(" ?")));
    // Every command other than INS C0, including unknown ones, discards the pending response. GET
    // RESPONSE therefore works only directly after the command that queued it.
    if (c.ins != 0xC0) s_.pendingResponse.clear();
    if (!e) {
        // An unmatched command whose CLA is one the table uses gets kInsUnknown; any other CLA
        // gets kClaUnknown.
        static const uint8_t known[] = {0x00, 0x04, 0x44, 0x80, 0x84, 0xE0};
        bool claKnown = std::find(std::begin(known), std::end(known), c.cla) != std::end(known);
        return claKnown ? sw::kInsUnknown : sw::kClaUnknown;
    }
    if (!parsed && !e->raw) return sw::kWrongLength;
    // Any exception from a handler becomes kNoPrecise instead of escaping Transmit.
    try {
        return e->fn(c);
    } catch (...) {
        return sw::kNoPrecise;
    }
}

// A frame is taken as link traffic only when its first byte is 01 and the profile has a link. A
// frame that does not unwrap gets kSmIncorrect in clear.
Bytes CardOS::Transmit(const Bytes& apdu) {
    std::lock_guard<std::mutex> g(mu_);
    if (dropped_) return {0x6F, 0x00};
    Bytes out;
    bool raw = false;
    if (!apdu.empty() && apdu[0] == 0x01 && s_.profile.link != "none") {
        Bytes inner;
        if (!link_.Unwrap(apdu, inner)) {
            Trace("> link frame that does not decrypt");
            out = Response(Reply(sw::kSmIncorrect));
        } else {
            // A header-only command inside the link is the host's check that
            // the session key is still in force.
            Reply r = inner.size() == 4 ? Reply(sw::kClaUnknown) : Process(inner, raw);
            Bytes payload = Response(r);
            // If the command just dropped the transport, the answer is a plain 6F00, not a wrapped
            // reply.
            out = dropped_ ? Bytes{0x6F, 0x00} : link_.Wrap(payload);
            crypto::Cleanse(inner);
        }
    } else {
        out = Response(Process(apdu, raw));
    }
    // The data length is shown only when the reply holds more than the status word; the last two
    // bytes are always printed as the status word.
    Trace("< " + (out.size() > 2 ? std::to_string(out.size() - 2) + " bytes, " : std::string()) +
          ToHex(&out[out.size() - 2], 2));
    // State marked dirty by the command is persisted under the same lock, before the reply is
    // returned.
    if (s_.dirty) SaveLocked();
    return out;
}

// Injections are kept across a power cycle; only volatile state and the dropped transport are
// reset.
void CardOS::PowerCycle() {
    std::lock_guard<std::mutex> g(mu_);
    s_.ClearVolatile();
    dropped_ = false;
}

void CardOS::Press() {
    std::lock_guard<std::mutex> g(mu_);
    press_.Press();
}

void CardOS::CancelPress() {
    std::lock_guard<std::mutex> g(mu_);
    press_.Cancel();
}

void CardOS::SetKeyPolicy(KeyPolicy policy, int delayMs) {
    std::lock_guard<std::mutex> g(mu_);
    // A negative delay is clamped to zero.
    press_.SetPolicy(policy, delayMs < 0 ? 0 : delayMs);
}

void CardOS::InjectStatus(const std::string& hexPrefix, uint16_t sw, int count) {
    std::lock_guard<std::mutex> g(mu_);
    // A zero count would arm nothing, so it is ignored. A negative count arms the failure until
    // ClearInjections.
    if (count == 0) return;
    injections_.push_back({Upper(hexPrefix), sw, count, false});
}

void CardOS::InjectDrop(const std::string& hexPrefix, int count) {
    std::lock_guard<std::mutex> g(mu_);
    if (count == 0) return;
    injections_.push_back({Upper(hexPrefix), 0, count, true});
}

void CardOS::ClearInjections() {
    std::lock_guard<std::mutex> g(mu_);
    injections_.clear();
}

void CardOS::SetTrace(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> g(mu_);
    trace_ = std::move(sink);
}

void CardOS::DropTransport(bool dropped) {
    std::lock_guard<std::mutex> g(mu_);
    dropped_ = dropped;
}

bool CardOS::TransportDropped() const {
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
}

std::string CardOS::ProfileName() const {
    std::lock_guard<std::mutex> g(mu_);
    return profileText_;
}

// Any exception from construction is turned into a null result.
std::unique_ptr<VirtualCard> CreateVirtualCard(const CardOptions& options) {
    try {
        return std::make_unique<CardOS>(options);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace vt
