// APDU command layer. The command templates are one table; the response
// patterns (61xx GET RESPONSE, 6Cxx re-send with Le = SW2, status only) are
// one engine (Run) that every command function goes through.
#include "ASP.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Util.h"

namespace {

// Turns each exported card call into APDUs sent as hex text through the message service, and
// decodes the hex answers. A function checks its arguments, renders fields with Hex, formats a
// kCmds row into an Apdu and usually hands it to Run. Run transmits it and, by the row's flags,
// re-sends with a corrected Le on 6Cxx, fetches pending data on 61xx, or copies 9000 data to the
// caller through an Out. Multi-step operations collect answers in a Chain and write the caller's
// length after the last step. Command text, replies and key material are zeroed on scope exit.
constexpr ULONG kSW_OK = 0x9000;
constexpr size_t kCmdChars = 1024;    // command text, NUL included
constexpr size_t kReplyChars = 2048;  // what the message service may write, NUL apart

// ---- command table --------------------------------------------------------

// Response handling of a command.
enum Flags : unsigned {
    // Flags combine with |; a row with kSW alone returns whatever status word the card gives,
    // including 61xx or 6Cxx, without follow-up.
    kSW = 0,              // status word only
    // Without this flag a 9000 answer's data are dropped and the caller's buffer is not touched.
    kData = 1u << 0,      // response data go to the caller on 9000
    // On 61xx the caller's length is first set to xx, then FetchResponse overwrites it with the
    // length actually received.
    kGR = 1u << 1,        // 61xx: length := xx, GET RESPONSE Le xx
    // Only one re-send is made; if the second answer is again 6Cxx, that status is returned to the
    // caller.
    kLE = 1u << 2,        // 6Cxx: length := xx, same command again with Le xx
    // Used by SelectAppFid so a 9000 without data keeps the length the caller passed in; other
    // data rows zero it.
    kKeepLen = 1u << 3,   // 9000 without data leaves the caller's length alone
    // Checked in Transmit, which asks the message service to star the data field of that one
    // exchange.
    kSecret = 1u << 4,    // data field is a PIN or key: starred in the trace
};

// Values index kCmds directly, so the order here must match the table rows; the static_asserts
// below enforce both the count and the order.
enum Cmd : unsigned {
    GetResponse,
    SelectAppFid, SelectAppName, SelectFile, GetFileInfo, ReadBinary, WriteBinary,
    CreateMF, CreateDF, CreateEF, CreateKeyFile, CreatePriKey,
    EraseFile, EraseDF, ReadRecord, UpdateRecord, AppendRecord,
    VerifyPIN, WaitForVerifyPIN, ChangePIN, WaitForChangePIN, UnblockPIN, ReloadPIN,
    GetPinInfo, GetDefaultPin, GetSafeState, ClearSafeState, ExternalAuth,
    GetDeviceInfo, GetChipSN, GetATRInfo, GetProductCapability, GetCOSVersionInfo,
    SetDeviceInfo, GenerateRandom,
    GenKeySM2, GenKeyRSA2048, GenKeyRSA,
    RSAPri, RSAPriConfirm, RSAPriSelect, RSAPriHalf1, RSAPriHalf2,
    RSAPub, RSAPubSelect, RSAPubHalf1, RSAPubHalf2, GetResponse128,
    SetPriKeyAttr, GetAlgID,
    SM2EncKey, SM2EncBlock, SM2EncLast, SM2DecHead, SM2DecBlock, SM2DecLast,
    SM2SignSelect, SM2SignStart, SM2SignDigest, SM2Collect, SM2Verify, SM2GetZ,
    SM1ModeIV, SM1Mode,
    DigestInit, DigestUpdate, DigestUpdateEmpty, DigestFinal,
    KeyIDOperate, SSF33, SCB2,
    WriteKey, SetKeyImportMode, PutData,
    KeyPressShort, KeyPressLong, CancelKeyPress, SetWaitTime, SendToDisplay, LcdDisplay,
    GetPicture, VerifyPicture, GetPictureFormatInfo,
    kCmdCount
};

// One table row: the templates are printf formats whose expansion must be even-length hex of at
// least five bytes, or Apdu::Build refuses them.
struct CmdDef {
    Cmd id;
    const char* plain;    // template
    // A null here makes every secure request for this command fail in Build, which the callers
    // report as ASP_ERR_PARAM.
    const char* secure;   // secure-messaging template, or null
    // A combination of Flags bits, read by Run for each exchange of this command.
    unsigned flags;
};

// Templates of the card OS, upper-case hex; %s takes hex text.
constexpr CmdDef kCmds[] = {
    {GetResponse, "00C00000%02X", nullptr, kData},
    {SelectAppFid, "00A4000002%04X", nullptr, kData | kGR | kKeepLen},
    {SelectAppName, "00A40400%02X%s", nullptr, kGR},
    {SelectFile, "00A4000002%04X", nullptr, kSW},
    {GetFileInfo, "8034%02X000A", nullptr, kData | kLE},
    {ReadBinary, "00B0%04X%02X", nullptr, kData},
    {WriteBinary, "00D6%04X%02X%s", nullptr, kSW},
    {CreateMF, "80E0000017%04X%04X%02X%02X%02X%02XFF315041592E5359532E4444463031", nullptr, kSW},
    {CreateDF, "80E001000E%04X%04X%02X%02X%02X%02XFF51584B4559", nullptr, kSW},
    // %02X after 0B is the EF type byte.
    {CreateEF, "80E002000B%02X%04X%04X%02X%02X%02X%02X%02X00", nullptr, kSW},
    {CreateKeyFile, "80E002000B1E%04X%04X%02X%02X%02X%02X%02X00", nullptr, kSW},
    {CreatePriKey, "80E002000D%02X%04X%04X%02X%02X%02X%02X%02X00%02X00", nullptr, kSW},
    {EraseFile, "80EE000102%04X", nullptr, kSW},
    {EraseDF, "80EE000000", nullptr, kSW},
    {ReadRecord, "00B2%02X%02X%02X", nullptr, kData},
    {UpdateRecord, "00DC%02X%02X%02X%s", "04DC%02X%02X%02X%s", kSW},
    {AppendRecord, "00E200%02X%02X%s", "04E200%02X%02X%s", kSW},
    {VerifyPIN, "002000%02X%02X%s", "042000%02x08%s", kSW | kSecret},
    {WaitForVerifyPIN, "002001%02X00", "042001%02X00", kSW},
    {ChangePIN, "805E01%02X%02x%s%s", "845E01%02X%02x%s%s", kSW | kSecret},
    {WaitForChangePIN, "805E01%02X00", "845E01%02X00", kSW},
    {UnblockPIN, nullptr, "842400%02X%02X%s%s", kSW | kSecret},
    {ReloadPIN, "805E00%02X0C%s%s", "845E00%02X0C%s%s", kSW | kSecret},
    {GetPinInfo, "002000%02X00", nullptr, kData | kGR | kLE},
    {GetDefaultPin, "80343B00FF", nullptr, kData | kLE},
    {GetSafeState, "8034030001", nullptr, kData},
    {ClearSafeState, "80C4000000", nullptr, kSW},
    // The data are 16 bytes, so Lc says 10.
    {ExternalAuth, "008200%02X10%s", nullptr, kSW | kSecret},
    {GetDeviceInfo, "80320000FF", nullptr, kData | kLE},
    {GetChipSN, "80320001FF", nullptr, kData | kLE},
    {GetATRInfo, "80320002FF", nullptr, kData | kLE},
    {GetProductCapability, "80320003FF", nullptr, kData | kLE},
    {GetCOSVersionInfo, "80320004FF", nullptr, kData | kLE},
    {SetDeviceInfo, "80300000%02X%s", nullptr, kSW},
    {GenerateRandom, "00840000%02X", nullptr, kData},
    {GenKeySM2, "80CE%04X0383%04X", nullptr, kData | kGR},
    {GenKeyRSA2048, "80CE%04X0300%04X", nullptr, kData | kGR},
    {GenKeyRSA, "80CE%04X01%02X", nullptr, kData | kGR},
    {RSAPri, "80C2%04X%02X%s", nullptr, kData | kGR},
    // A confirmed result may also come pending (61xx).
    {RSAPriConfirm, "80C200000101", nullptr, kData | kGR},
    {RSAPriSelect, "80CA020002%04X", nullptr, kSW},
    {RSAPriHalf1, "80CA0300%02X%s", nullptr, kSW},
    {RSAPriHalf2, "80CA0302%02X%s", nullptr, kData},
    {RSAPub, "80C6%04X%02X%s", nullptr, kData | kGR},
    {RSAPubSelect, "80C6000002%04X", nullptr, kSW},
    {RSAPubHalf1, "80C60100%02X%s", nullptr, kSW},
    {RSAPubHalf2, "80C60102%02X%s", nullptr, kData},
    {GetResponse128, "00C0000080", nullptr, kData},
    {SetPriKeyAttr, "80CE%04X00", nullptr, kSW},
    {GetAlgID, "8034%02X0001", nullptr, kData},
    {SM2EncKey, "80EA010040%s", nullptr, kData | kGR},
    {SM2EncBlock, "80EA010180%s", nullptr, kData | kGR},
    {SM2EncLast, "80EA0102%02X%s", nullptr, kData | kGR},
    {SM2DecHead, "80E8010062%04X%s%s", nullptr, kSW},
    {SM2DecBlock, "80E8010180%s", nullptr, kData | kGR},
    {SM2DecLast, "80E80102%02X%s", nullptr, kData | kGR},
    {SM2SignSelect, "80CA020002%04X", nullptr, kSW},
    {SM2SignStart, "80CA030000", nullptr, kSW},
    {SM2SignDigest, "80CA030220%s", nullptr, kData | kGR},
    {SM2Collect, "80CA010002%04X", nullptr, kData | kGR},
    {SM2Verify, "80E60100A0%s%s%s", nullptr, kSW},
    {SM2GetZ, "80EC0100%02X%04X%s", nullptr, kData | kGR},
    // P1 (00 encrypt, 01 decrypt) is the first field.
    {SM1ModeIV, "E0A0%02X%02X%02X%s%s%02X%s", nullptr, kData | kGR | kSecret},
    {SM1Mode, "E0A0%02X%02X%02X%s%02X%s", nullptr, kData | kGR | kSecret},
    {DigestInit, "80C0%02X0000", nullptr, kSW},
    {DigestUpdate, "80C0%02X01%02X%s", nullptr, kSW},
    {DigestUpdateEmpty, "80C0%02X0F%02X%s", nullptr, kSW},
    {DigestFinal, "80C0%02X02%02X%s", nullptr, kData | kGR},
    {KeyIDOperate, "0088%02X%02X%02X%s", nullptr, kData | kGR},
    {SSF33, "E088%02X00%02X%s%02X%s", nullptr, kData | kGR | kSecret},
    {SCB2, "E0A0%02X00%02X%s%s%02X%s", nullptr, kData | kGR | kSecret},
    {WriteKey, "80D4%02X%02X%02X%s", "84D4%02X%02X%02X%s", kSW | kSecret},
    {SetKeyImportMode, "E01400%02X128110%02X00%04X%04X%04X0000000000000000", nullptr, kSW},
    {PutData, "E01200%02X%02XC10A000000%02X%04X00000000C3%02X%s", nullptr, kSW | kSecret},
    {KeyPressShort, "80C2%04X00", nullptr, kSW},
    // The caller fetches the result itself (6100 then two GET RESPONSE).
    {KeyPressLong, "80CA010002%04X", nullptr, kSW},
    {CancelKeyPress, "80C2000000", nullptr, kSW},
    {SetWaitTime, "80C001%02X00", nullptr, kSW},
    {SendToDisplay, "80C0010000", nullptr, kSW},
    {LcdDisplay, "80C8%02X%02X%02X%s", nullptr, kSW},
    {GetPicture, "80C8%04XFF", nullptr, kData | kLE},
    {VerifyPicture, "80C40000%02X%s", nullptr, kSW},
    {GetPictureFormatInfo, "80C00100FF", nullptr, kData | kLE},
};
// Fails the build if a Cmd is added without a row, or a row without a Cmd.
static_assert(sizeof(kCmds) / sizeof(kCmds[0]) == kCmdCount, "one row per command");

// Evaluated at compile time: walks the table and checks that row i carries id i, so kCmds[c] is
// always the row of command c.
constexpr bool RowsInOrder() {
    for (unsigned i = 0; i < kCmdCount; ++i)
        if (kCmds[i].id != i) return false;
    return true;
}
// Build and Run index kCmds by Cmd value without searching, which is only correct while this
// holds.
static_assert(RowsInOrder(), "rows in the order of Cmd");

// ---- small helpers -------------------------------------------------------

bool BadHandle(HTOKEN h) {
    // Rejects a null handle and the all-ones pointer value; any other value is passed to the
    // message service as is.
    return h == nullptr || reinterpret_cast<uintptr_t>(h) == UINTPTR_MAX;
}

// Writes through a volatile pointer so the stores count as observable and are not removed even
// when the buffer is about to die.
void Wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

// Accepts upper- and lower-case digits; -1 for anything else, NUL included, which lets callers
// detect both bad text and a short string.
int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Hex text of a field; wiped when it goes out of scope (PINs, keys).
class Hex {
public:
    // Starts empty with a terminating NUL, so c_str() of an unused Hex is an empty string that
    // adds nothing to a command.
    Hex() { m_s[0] = 0; }
    // Zeroes the whole buffer, not just m_len characters, since PINs and keys pass through here.
    ~Hex() { Wipe(m_s, sizeof m_s); }
    Hex(const Hex&) = delete;
    Hex& operator=(const Hex&) = delete;

    // Binary bytes to upper-case hex (appended).
    bool Bytes(const unsigned char* p, size_t n) {
        // Indexed by nibble value: byte 0x3C becomes "3C".
        static const char kDigits[] = "0123456789ABCDEF";
        // A null pointer is allowed only with zero length, which appends nothing; ASP_DigestUpdate
        // relies on this for its empty case.
        if (n && !p) return false;
        // Keeps room for the NUL: with kCmdChars 1024 at most 511 bytes fit in an empty Hex; on
        // refusal nothing is appended.
        if (m_len + 2 * n >= sizeof m_s) return false;
        for (size_t i = 0; i < n; ++i) {
            m_s[m_len++] = kDigits[p[i] >> 4];
            m_s[m_len++] = kDigits[p[i] & 0x0F];
        }
        // Re-terminates after each append so c_str() is valid between calls.
        m_s[m_len] = 0;
        return true;
    }
    // n bytes given as hex text by the caller (appended, upper-cased).
    bool Text(const unsigned char* t, size_t n) {
        // n counts bytes, so the caller's text must hold 2n hex characters; n 4 reads 8
        // characters.
        if (n && !t) return false;
        // Same capacity rule as Bytes: 2n characters plus the NUL must fit behind what is already
        // there.
        if (m_len + 2 * n >= sizeof m_s) return false;
        for (size_t i = 0; i < 2 * n; ++i) {
            const char c = static_cast<char>(t[i]);
            // If a check fails partway, characters already copied sit past m_len and m_len is not
            // advanced, so the text stays as it was before the call.
            if (HexNibble(c) < 0) return false;  // also stops at a NUL
            // Lower-case digits are raised so the command text is uniformly upper-case, matching
            // the templates.
            m_s[m_len + i] = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        m_len += 2 * n;
        m_s[m_len] = 0;
        return true;
    }
    // n bytes of the FF-padded (or zero-filled) 16-byte key form.
    bool Padded16(const unsigned char* p, size_t n, unsigned char fill) {
        // Local copy so the fill and the key can be rendered as one 16-byte field.
        unsigned char k[16];
        // Example: a 5-byte key with fill 0xFF renders as its 5 bytes followed by 11 FF bytes; n 0
        // with fill 0 renders 16 zero bytes.
        std::memset(k, fill, sizeof k);
        // Keys longer than 16 bytes are refused before any copy, so k is never overrun.
        if (n > sizeof k || (n && !p)) return false;
        if (n) std::memcpy(k, p, n);
        const bool ok = Bytes(k, sizeof k);
        // The plain key copy is cleared before returning; only the hex text in m_s keeps it, and
        // that is wiped by the destructor.
        Wipe(k, sizeof k);
        return ok;
    }
    const char* c_str() const { return m_s; }

private:
    char m_s[kCmdChars];
    size_t m_len = 0;
};

// One command text; wiped when it goes out of scope.
class Apdu {
public:
    Apdu() { m_s[0] = 0; }
    ~Apdu() { Wipe(m_s, sizeof m_s); }
    Apdu(const Apdu&) = delete;
    Apdu& operator=(const Apdu&) = delete;

    // secure is an int: va_start needs a parameter that is not promoted.
    bool Build(Cmd c, int secure, ...) {
        // The secure flag picks the secure-messaging template; a row without the requested form
        // leaves the Apdu empty and fails.
        const char* tmpl = secure ? kCmds[c].secure : kCmds[c].plain;
        if (!tmpl) return false;
        va_list ap;
        va_start(ap, secure);
        // Arguments must match the template's conversions in number and type; callers pass
        // unsigned or ULONG for %X and const char* for %s.
        const int n = std::vsnprintf(m_s, sizeof m_s, tmpl, ap);
        va_end(ap);
        // Rejects truncation, odd length and anything under five bytes (CLA INS P1 P2 plus one
        // more); e.g. GetResponse with Le 0 gives "00C0000000", exactly 10 characters.
        if (n < 10 || static_cast<size_t>(n) >= sizeof m_s || (n & 1)) {
            // Clears the text so a failed Build never leaves a half-formatted command to send.
            m_s[0] = 0;
            return false;
        }
        m_len = static_cast<size_t>(n);
        m_cmd = c;
        // Set from the row here; ASP_WriteBinary may raise it afterwards with MarkSecret.
        m_secret = (kCmds[c].flags & kSecret) != 0;
        return true;
    }
    // Key material the template alone does not show (a private-key write).
    void MarkSecret() { m_secret = true; }
    bool secret() const { return m_secret; }
    // The 6Cxx re-send: the same command with its last byte (Le) replaced.
    void SetLe(unsigned le) {
        // Replaces the last two hex characters, which for kLE rows is the trailing Le byte.
        static const char kDigits[] = "0123456789ABCDEF";
        // Example: GetFileInfo "803401000A" answered 6C12 becomes "8034010012"; requires a
        // successful Build, since m_len must be at least 2.
        m_s[m_len - 2] = kDigits[(le >> 4) & 0x0F];
        m_s[m_len - 1] = kDigits[le & 0x0F];
    }
    char* text() { return m_s; }
    Cmd cmd() const { return m_cmd; }

private:
    char m_s[kCmdChars];
    size_t m_len = 0;
    Cmd m_cmd = GetResponse;
    bool m_secret = false;
};

// Answer of one exchange.
struct Response {
    // Raw 16-bit status word of the last exchange; Transmit sets it only on success.
    ULONG sw = 0;
    // Number of data bytes decoded into data; set to 0 when the exchange fails.
    size_t len = 0;
    // Bounded by ASP_MAX_RESPONSE because Transmit rejects any answer whose length exceeds it.
    unsigned char data[ASP_MAX_RESPONSE];
    Response() = default;
    // Response data may be decrypted text or signatures, so they are zeroed with the object.
    ~Response() { Wipe(data, sizeof data); }
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
};

// Where data go: the caller's buffer, its capacity and the caller's length.
struct Out {
    // A default Out has no buffer, so any data on 9000 make Deliver return ASP_ERR_EXCHANGE while
    // an empty 9000 still succeeds.
    unsigned char* buf = nullptr;
    // Number of bytes the caller's buffer can take; Deliver refuses answers longer than this.
    size_t cap = 0;
    // Where the received length is written; may stay null for commands that return no data.
    ULONG* pLen = nullptr;
};

// One exchange: the status word, or ASP_ERR_EXCHANGE when the message service
// fails or answers something inconsistent.
ULONG Transmit(HTOKEN h, Apdu& cmd, Response& r) {
    // One spare character so the reply can be forced to end in NUL even if the service fills all
    // kReplyChars.
    char reply[kReplyChars + 1];
    reply[0] = 0;
    int sw = 0;
    // The message service stars the data field of this exchange in its trace.
    if (cmd.secret()) CUtil::MarkNextApduSecret();
    // Returns the number of response data bytes (negative on failure) and writes the data as hex
    // text into reply and the status word into sw.
    const int n = MSP_XSendAPDU(h, cmd.text(), reply, &sw);
    // Guarantees strlen below stays inside the buffer.
    reply[kReplyChars] = 0;
    ULONG ret = ASP_ERR_EXCHANGE;
    // The count must fit Response::data and the text must really hold 2n hex characters, or the
    // exchange is treated as failed.
    if (n >= 0 && n <= ASP_MAX_RESPONSE && std::strlen(reply) >= 2 * static_cast<size_t>(n)) {
        // Only the low 16 bits are kept, so the result is always a plain SW1SW2 value such as
        // 0x9000 or 0x6110.
        ret = static_cast<ULONG>(sw) & 0xFFFFu;
        for (int i = 0; i < n; ++i) {
            const int hi = HexNibble(reply[2 * i]);
            const int lo = HexNibble(reply[2 * i + 1]);
            // One bad digit fails the whole exchange; bytes already decoded stay in r.data but
            // r.len is reset below.
            if (hi < 0 || lo < 0) {
                ret = ASP_ERR_EXCHANGE;
                break;
            }
            r.data[i] = static_cast<unsigned char>(hi << 4 | lo);
        }
    }
    // The hex reply may contain secret data, so it is cleared whatever the outcome.
    Wipe(reply, sizeof reply);
    if (ret == ASP_ERR_EXCHANGE) {
        r.len = 0;
        return ret;
    }
    r.len = static_cast<size_t>(n);
    r.sw = ret;
    return ret;
}

// Copies the data of a 9000 answer to the caller, within its capacity.
ULONG Deliver(const Response& r, const Out& out, unsigned flags) {
    // A 9000 without data: the caller's length is zeroed, or kept when the row has kKeepLen.
    if (r.len == 0) {
        if (!(flags & kKeepLen) && out.pLen) *out.pLen = 0;
        return kSW_OK;
    }
    // Data present but nowhere to put them, or more than the caller can hold: nothing is copied
    // and the length is left unchanged.
    if (!out.buf || !out.pLen || r.len > out.cap) return ASP_ERR_EXCHANGE;
    std::memcpy(out.buf, r.data, r.len);
    *out.pLen = static_cast<ULONG>(r.len);
    return kSW_OK;
}

// Declared ahead because Run calls it for 61xx and it is defined after Run.
ULONG FetchResponse(HTOKEN h, unsigned le, const Out& out);

// The response engine: sends cmd and applies the patterns of its row.
ULONG Run(HTOKEN h, Apdu& cmd, const Out& out = Out()) {
    // The row's flags decide which follow-ups apply to this command.
    const unsigned flags = kCmds[cmd.cmd()].flags;
    Response r;
    ULONG sw = Transmit(h, cmd, r);
    if (sw == ASP_ERR_EXCHANGE) return sw;
    // 6Cxx means the card wants Le = xx; the caller's length is set to xx, the last byte of the
    // text is patched and the same command is sent once more.
    if ((flags & kLE) && (sw & 0xFF00) == 0x6C00) {
        if (out.pLen) *out.pLen = sw & 0xFF;
        cmd.SetLe(sw & 0xFF);
        sw = Transmit(h, cmd, r);
        if (sw == ASP_ERR_EXCHANGE) return sw;
    }
    // Only 9000 delivers data; other statuses go through the 61xx check below or are returned
    // unchanged.
    if (sw == kSW_OK) return (flags & kData) ? Deliver(r, out, flags) : sw;
    // Checked after the 6Cxx re-send, so a re-sent command answered with 61xx still gets its GET
    // RESPONSE.
    if ((flags & kGR) && (sw & 0xFF00) == 0x6100) {
        if (out.pLen) *out.pLen = sw & 0xFF;
        // A single GET RESPONSE; if it answers anything but 9000 that status is returned and
        // nothing is delivered.
        return FetchResponse(h, sw & 0xFF, out);
    }
    return sw;
}

// GET RESPONSE with Le (0 and 256 both ask for 256 bytes).
ULONG FetchResponse(HTOKEN h, unsigned le, const Out& out) {
    // Built here rather than passed in so the Le byte comes from the status word just received.
    Apdu cmd;
    // Le is masked to one byte: 256 becomes 00 and 0x61 stays 0x61.
    if (!cmd.Build(GetResponse, false, le & 0xFFu)) return ASP_ERR_PARAM;
    Response r;
    const ULONG sw = Transmit(h, cmd, r);
    // No further 61xx or 6Cxx handling here; such a status goes back to the caller as is.
    if (sw != kSW_OK) return sw;
    // kData without kKeepLen: a 9000 with no data sets the caller's length to 0.
    return Deliver(r, out, kData);
}

// Builds and runs a command in one go; a build failure is an argument error.
template <typename... A>
ULONG Send(HTOKEN h, Cmd c, bool secure, const Out& out, A... args) {
    // Constructed per call, so its wipe happens as soon as the exchange ends.
    Apdu cmd;
    // The bool converts to the int Build expects; any formatting failure, such as an overlong
    // field, is reported as a bad argument.
    if (!cmd.Build(c, secure, args...)) return ASP_ERR_PARAM;
    return Run(h, cmd, out);
}

// For status-only calls: no output buffer, plain template.
template <typename... A>
ULONG SendSW(HTOKEN h, Cmd c, A... args) {
    return Send(h, c, false, Out(), args...);
}

// An Out whose capacity is the caller's in-length (0 or null: refused).
bool CapacityOut(unsigned char* buf, ULONG* pLen, Out& out) {
    // The caller's in-length doubles as the capacity, so a zero length is refused rather than read
    // as "no limit".
    if (!buf || !pLen || *pLen == 0) return false;
    out.buf = buf;
    out.cap = *pLen;
    out.pLen = pLen;
    return true;
}

// Unlike CapacityOut, the capacity comes from the caller of this helper, usually a fixed size the
// card answer cannot exceed.
Out FixedOut(unsigned char* buf, size_t cap, ULONG* pLen) {
    Out o;
    o.buf = buf;
    o.cap = cap;
    o.pLen = pLen;
    return o;
}

// Accumulates the answers of a chained operation; the caller's length is
// written once, at the end of a successful chain.
struct Chain {
    // Start of the output buffer; each step writes at buf + used.
    unsigned char* buf;
    // Total capacity; Next hands each step only what is left, so Deliver refuses an answer that
    // would overflow.
    size_t cap;
    // Bytes kept so far; grows only through Took, after a step succeeded.
    size_t used = 0;
    // Length written by the current step's Deliver; the caller's own length variable is not
    // touched until the chain ends.
    ULONG step = 0;

    Chain(unsigned char* b, size_t c) : buf(b), cap(c) {}
    // Call once per exchange and follow a 9000 with Took; step is cleared so an answer without
    // data adds nothing.
    Out Next() {
        step = 0;
        return FixedOut(buf + used, cap - used, &step);
    }
    // Example: answers of 96 and 128 bytes leave used at 224.
    void Took() { used += step; }
};

// Only PIN references 0 and 1 are accepted by the PIN functions.
bool ValidPinID(unsigned char id) { return id == 0 || id == 1; }

// Whether this thread's current EF is a private-key file, as learned from
// its creation or its file information (EF type 04 or 0C); UPDATE BINARY
// into such a file carries the key, which the header does not tell.
thread_local bool t_privateKeyEf = false;

// 04 and 0C match the type bytes ASP_CreateFile sends for the private-key classes.
bool IsPrivateKeyEfType(unsigned char type) { return type == 0x04 || type == 0x0C; }

}  // namespace

// ===== response ============================================================

TOLVA_API ULONG ASP_GetResponse(HTOKEN hToken, unsigned char* pszResp, ULONG* pulRespLen) {
    // Le is a single byte, so 1 to 256 bytes may be asked for; 256 goes out as 00.
    if (BadHandle(hToken) || !pszResp || !pulRespLen || *pulRespLen == 0 || *pulRespLen > 256)
        return ASP_ERR_PARAM;
    // The requested length is also the buffer capacity, and on 9000 it is replaced with the count
    // received.
    return FetchResponse(hToken, *pulRespLen, FixedOut(pszResp, *pulRespLen, pulRespLen));
}

// ===== files ===============================================================

TOLVA_API_CXX ULONG ASP_SelectApp(HTOKEN hToken, unsigned short wAppID, unsigned char* pbResp,
                                  ULONG* pulRespLen) {
    // Selecting an application resets the private-key flag, since no EF is known to be current.
    if (BadHandle(hToken) || wAppID == 0 || !pbResp || !pulRespLen) return ASP_ERR_PARAM;
    t_privateKeyEf = false;
    // Capacity is fixed at 256, so pbResp must hold 256 bytes; with kKeepLen a 9000 without data
    // leaves *pulRespLen as passed in.
    return Send(hToken, SelectAppFid, false, FixedOut(pbResp, 256, pulRespLen), unsigned{wAppID});
}

// Takes the application name as hex text, not bytes.
TOLVA_API_CXX ULONG ASP_SelectApp(HTOKEN hToken, char* szAppName, unsigned char* pbResp,
                                  ULONG* pulRespLen) {
    if (BadHandle(hToken) || !szAppName || !pbResp || !pulRespLen) return ASP_ERR_PARAM;
    // Reading at most 17 characters is enough to tell an over-long name without scanning further.
    const size_t chars = strnlen(szAppName, 17);
    // Whole bytes of 1 to 8: e.g. 10 characters give 5 bytes and Lc 05.
    if (chars == 0 || chars > 16 || (chars & 1)) return ASP_ERR_PARAM;
    Hex name;
    // Also rejects non-hex characters and upper-cases the name.
    if (!name.Text(reinterpret_cast<unsigned char*>(szAppName), chars / 2)) return ASP_ERR_PARAM;
    t_privateKeyEf = false;
    return Send(hToken, SelectAppName, false, FixedOut(pbResp, 256, pulRespLen),
                static_cast<unsigned>(chars / 2), name.c_str());
}

// File 0000 is refused here.
TOLVA_API ULONG ASP_SelectFile(HTOKEN hToken, unsigned short wFileID) {
    if (BadHandle(hToken) || wFileID == 0) return ASP_ERR_PARAM;
    // Unknown until its file information is read.
    t_privateKeyEf = false;
    return SendSW(hToken, SelectFile, unsigned{wFileID});
}

// Flag 0 or 1 becomes P1 of the command; the caller's in-length is the buffer capacity.
TOLVA_API ULONG ASP_GetFileInfo(HTOKEN hToken, unsigned char bFileFlag, unsigned char* pFileInfoBuf,
                                ULONG* pulFileInfoBufLen) {
    Out out;
    if (BadHandle(hToken) || bFileFlag > 1 || !CapacityOut(pFileInfoBuf, pulFileInfoBufLen, out))
        return ASP_ERR_PARAM;
    const ULONG sw = Send(hToken, GetFileInfo, false, out, unsigned{bFileFlag});
    // Flag 1 describes the current EF; byte 6 is its type.
    if (bFileFlag == 1 && sw == kSW_OK && *pulFileInfoBufLen >= 7)
        t_privateKeyEf = IsPrivateKeyEfType(pFileInfoBuf[6]);
    return sw;
}

// Le is the requested length, 1 to 255; on 6Cxx the command is re-sent with the card's length.
TOLVA_API ULONG ASP_ReadBinary(HTOKEN hToken, unsigned short wFileOffset, unsigned char* pbData,
                               ULONG* pulDataLen) {
    Out out;
    // Offset is limited to 15 bits, keeping the top bit of P1 clear.
    if (BadHandle(hToken) || wFileOffset >= 0x8000 || !CapacityOut(pbData, pulDataLen, out) ||
        *pulDataLen > 0xFF)
        return ASP_ERR_PARAM;
    return Send(hToken, ReadBinary, false, out, unsigned{wFileOffset}, unsigned{*pulDataLen});
}

// Writes 1 to 255 bytes at a 15-bit offset; the card answer is status only.
TOLVA_API ULONG ASP_WriteBinary(HTOKEN hToken, unsigned short wFileOffset, unsigned char* pbData,
                                ULONG ulDataLen) {
    if (BadHandle(hToken) || wFileOffset >= 0x8000 || !pbData || ulDataLen == 0 || ulDataLen > 0xFF)
        return ASP_ERR_PARAM;
    Hex data;
    // Bytes turns into hex text, and with at most 255 bytes it always fits.
    if (!data.Bytes(pbData, ulDataLen)) return ASP_ERR_PARAM;
    Apdu cmd;
    if (!cmd.Build(WriteBinary, false, unsigned{wFileOffset}, unsigned{ulDataLen}, data.c_str()))
        return ASP_ERR_PARAM;
    // The template carries no kSecret flag; the thread's current-EF state decides whether this
    // write is starred.
    if (t_privateKeyEf) cmd.MarkSecret();
    return Run(hToken, cmd);
}

// The class picks the template; identifiers, size and access bytes go into the creation command
// unchanged.
TOLVA_API ULONG ASP_CreateFile(HTOKEN hToken, unsigned short wFileID, FILE_ATTR stFileAttr) {
    const FILE_ATTR& a = stFileAttr;
    // Compared against the enum constants below, so the order of FILE_CLASS values matters.
    const unsigned cls = static_cast<unsigned>(a.enumFileType);
    // A DF's key file is file 0000; every other file needs an identifier.
    if (BadHandle(hToken) || cls > FILE_CLASS_EF_PUBLICKEY_EXCH || a.ulFileSize > 0xFFFF ||
        (wFileID == 0 && cls != FILE_CLASS_KEY))
        return ASP_ERR_PARAM;
    // Size is checked above to fit the 16-bit field of the template.
    const unsigned fid = wFileID, size = a.ulFileSize;
    // One-byte fields; only their low byte is meaningful in %02X.
    const unsigned cr = a.bCreateOrReadRight, dw = a.bDeleteOrWriteRight, sid = a.bShortID,
                   sec = a.bSecurityAttr;
    // EF type byte of each class (ordinary EFs).
    static const unsigned char kEFType[] = {0, 0, 0x00, 0, 0x01, 0x02, 0x03, 0, 0, 0x08, 0, 0x20};
    // MF, DF and key file have their own templates; the private-key classes share CreatePriKey
    // with a type byte, and other classes use CreateEF with a type byte from kEFType.
    switch (cls) {
    case FILE_CLASS_MF:
        // Identifier, size, the two right bytes, short ID and security byte fill the template in
        // that order.
        return SendSW(hToken, CreateMF, fid, size, cr, dw, sid, sec);
    case FILE_CLASS_DF:
        return SendSW(hToken, CreateDF, fid, size, cr, dw, sid, sec);
    case FILE_CLASS_KEY:
        // The security byte is passed twice because the template has two fields for it.
        return SendSW(hToken, CreateKeyFile, fid, size, cr, dw, sid, sec, sec);
    case FILE_CLASS_EF_PRIVATEKEY:
    case FILE_CLASS_EF_PRIVATEKEY_SIGN:
    case FILE_CLASS_EF_PRIVATEKEY_EXCH: {
        // The type byte is 0C for the exchange class and 04 for the other two, and the purview
        // byte fills the last field.
        const ULONG sw = SendSW(hToken, CreatePriKey, cls == FILE_CLASS_EF_PRIVATEKEY_EXCH ? 0x0Cu : 0x04u,
                                fid, size, cr, dw, sid, sec, sec, unsigned{a.bUsePurview});
        // A created EF becomes the current one.
        t_privateKeyEf = sw == kSW_OK;
        return sw;
    }
    default:
        // An ordinary EF made current is not a private-key file.
        t_privateKeyEf = false;
        // kEFType is indexed by the class number; the init-state byte fills the last field.
        return SendSW(hToken, CreateEF, unsigned{kEFType[cls]}, fid, size, cr, dw, sid, sec,
                      unsigned{a.bInitState});
    }
}

// File 0000 cannot be erased by this call.
TOLVA_API ULONG ASP_EraseFile(HTOKEN hToken, unsigned short wFileID) {
    if (BadHandle(hToken) || wFileID == 0) return ASP_ERR_PARAM;
    return SendSW(hToken, EraseFile, unsigned{wFileID});
}

// Status-only command with no parameters.
TOLVA_API ULONG ASP_EraseDF(HTOKEN hToken) {
    if (BadHandle(hToken)) return ASP_ERR_PARAM;
    return SendSW(hToken, EraseDF);
}

// Record number and flag become P1 and P2; the in-length is both capacity and Le.
TOLVA_API ULONG ASP_ReadRecord(HTOKEN hToken, unsigned char bRecordID, unsigned char ulFlag,
                               unsigned char* pbData, ULONG* pulDataLen) {
    Out out;
    if (BadHandle(hToken) || !CapacityOut(pbData, pulDataLen, out) || *pulDataLen > 0xFF)
        return ASP_ERR_PARAM;
    return Send(hToken, ReadRecord, false, out, unsigned{bRecordID}, unsigned{ulFlag},
                unsigned{*pulDataLen});
}

// Data are binary; the secure template is chosen by bSecureMsg, and a null pbData is accepted only
// with zero length.
TOLVA_API ULONG ASP_UpdateRecord(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bRecordID,
                                 ULONG ulFlag, unsigned char* pbData, ULONG ulDataLen) {
    Hex data;
    if (BadHandle(hToken) || ulFlag > 0xFF || ulDataLen > 0xFF || !data.Bytes(pbData, ulDataLen))
        return ASP_ERR_PARAM;
    // ulFlag is passed as ULONG for %02X; its value is checked above to fit one byte.
    return Send(hToken, UpdateRecord, bSecureMsg != 0, Out(), unsigned{bRecordID}, ulFlag, ulDataLen,
                data.c_str());
}

// Same checks as ASP_UpdateRecord without a record number.
TOLVA_API ULONG ASP_AppendRecord(HTOKEN hToken, unsigned char bSecureMsg, ULONG ulFlag,
                                 unsigned char* pbData, ULONG ulDataLen) {
    Hex data;
    if (BadHandle(hToken) || ulFlag > 0xFF || ulDataLen > 0xFF || !data.Bytes(pbData, ulDataLen))
        return ASP_ERR_PARAM;
    return Send(hToken, AppendRecord, bSecureMsg != 0, Out(), ulFlag, ulDataLen, data.c_str());
}

// ===== PINs and security state =============================================

TOLVA_API ULONG ASP_VerifyPIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID,
                              unsigned char* pbPin, ULONG ulPinLen) {
    // The secure form carries the 8-byte answer to the challenge.
    if (BadHandle(hToken) || !pbPin || ulPinLen > 128 || !ValidPinID(bPinID) ||
        (bSecureMsg && ulPinLen != 8))
        return ASP_ERR_PARAM;
    // The PIN is taken as hex text: ulPinLen bytes means 2 * ulPinLen characters, which fit since
    // the maximum is 128.
    Hex pin;
    if (!pin.Text(pbPin, ulPinLen)) return ASP_ERR_PARAM;
    // The secure template has Lc fixed at 08, so only the PIN reference and the data are passed.
    if (bSecureMsg) return Send(hToken, VerifyPIN, true, Out(), unsigned{bPinID}, pin.c_str());
    // Plain form: Lc equals ulPinLen.
    return Send(hToken, VerifyPIN, false, Out(), unsigned{bPinID}, ulPinLen, pin.c_str());
}

// No PIN data are sent; the template carries Lc 00.
TOLVA_API ULONG ASP_WaitForVerifyPIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID) {
    if (BadHandle(hToken) || !ValidPinID(bPinID)) return ASP_ERR_PARAM;
    return Send(hToken, WaitForVerifyPIN, bSecureMsg != 0, Out(), unsigned{bPinID});
}

// Old and new PINs are both taken as hex text.
TOLVA_API ULONG ASP_ChangePIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID,
                              unsigned char* pbOldPin, ULONG ulOldLen, unsigned char* pbNewPin,
                              ULONG ulNewLen) {
    // Lc is one byte, so both together must stay below 256.
    if (BadHandle(hToken) || !pbOldPin || !pbNewPin || ulOldLen > 128 || ulNewLen > 128 ||
        ulOldLen + ulNewLen > 0xFF || !ValidPinID(bPinID))
        return ASP_ERR_PARAM;
    // Each Text call reads 2 * length characters from its buffer.
    Hex oldPin, newPin;
    if (!oldPin.Text(pbOldPin, ulOldLen) || !newPin.Text(pbNewPin, ulNewLen)) return ASP_ERR_PARAM;
    return Send(hToken, ChangePIN, bSecureMsg != 0, Out(), unsigned{bPinID}, ulOldLen + ulNewLen,
                oldPin.c_str(), newPin.c_str());
}

TOLVA_API ULONG ASP_WaitForChangePIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID) {
    if (BadHandle(hToken) || !ValidPinID(bPinID)) return ASP_ERR_PARAM;
    // Secure and plain forms differ only in CLA.
    return Send(hToken, WaitForChangePIN, bSecureMsg != 0, Out(), unsigned{bPinID});
}

// Unlike the other PIN calls, PIN and MAC are binary here and rendered by Bytes.
TOLVA_API ULONG ASP_UnblockPIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID,
                               unsigned char* pbMacVal, ULONG ulMacValLen, unsigned char* pbPIN,
                               ULONG ulPINLen) {
    // A missing MAC is allowed only with length 0; the combined length becomes Lc, so it must fit
    // one byte.
    if (BadHandle(hToken) || !pbPIN || !ValidPinID(bPinID) || (ulMacValLen && !pbMacVal) ||
        ulPINLen > 0xFF || ulMacValLen > 0xFF || ulPINLen + ulMacValLen > 0xFF)
        return ASP_ERR_PARAM;
    // The card has no plain unblock command.
    if (!bSecureMsg) return ASP_ERR_EXCHANGE;
    // Hex fields are concatenated PIN first, then MAC, matching the template.
    Hex pin, mac;
    if (!pin.Bytes(pbPIN, ulPINLen) || !mac.Bytes(pbMacVal, ulMacValLen)) return ASP_ERR_PARAM;
    return Send(hToken, UnblockPIN, true, Out(), unsigned{bPinID}, ulPINLen + ulMacValLen,
                pin.c_str(), mac.c_str());
}

// PIN and MAC are taken as hex text.
TOLVA_API ULONG ASP_ReloadPIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID,
                              unsigned char* pbMacVal, ULONG ulMacValLen, unsigned char* pbNewPIN,
                              ULONG ulNewPINLen) {
    // Lc is fixed at 0C: an 8-byte PIN block and a 4-byte MAC.
    if (BadHandle(hToken) || !pbMacVal || !pbNewPIN || ulMacValLen != 4 || ulNewPINLen != 8 ||
        !ValidPinID(bPinID))
        return ASP_ERR_PARAM;
    // 8 bytes read 16 characters, 4 bytes read 8.
    Hex pin, mac;
    if (!pin.Text(pbNewPIN, ulNewPINLen) || !mac.Text(pbMacVal, ulMacValLen)) return ASP_ERR_PARAM;
    // The secure form differs only in CLA.
    return Send(hToken, ReloadPIN, bSecureMsg != 0, Out(), unsigned{bPinID}, pin.c_str(),
                mac.c_str());
}

// A zero in-length is read as a 256-byte buffer instead of being refused, unlike the CapacityOut
// functions.
TOLVA_API ULONG ASP_GetPinInfo(HTOKEN hToken, unsigned char bPinID, unsigned char* pPinInfo,
                               ULONG* pulPinInfoLen) {
    if (BadHandle(hToken) || !pPinInfo || !pulPinInfoLen || !ValidPinID(bPinID))
        return ASP_ERR_PARAM;
    const size_t cap = *pulPinInfoLen ? *pulPinInfoLen : 256;
    // The row has both kGR and kLE, so the info arrives on 9000, after a re-send on 6Cxx, or
    // through GET RESPONSE on 61xx.
    return Send(hToken, GetPinInfo, false, FixedOut(pPinInfo, cap, pulPinInfoLen), unsigned{bPinID});
}

// The PIN reference is checked but the template takes no parameter, so both references send the
// same command.
TOLVA_API ULONG ASP_GetDefaultPin(HTOKEN hToken, unsigned char bPinID, unsigned char* pbPin,
                                  ULONG* pulPinLen) {
    Out out;
    if (BadHandle(hToken) || !ValidPinID(bPinID) || !CapacityOut(pbPin, pulPinLen, out))
        return ASP_ERR_PARAM;
    return Send(hToken, GetDefaultPin, false, out);
}

// Delivers into a local one-byte buffer so the caller only needs a single byte.
TOLVA_API ULONG ASP_GetCurrentSafeState(HTOKEN hToken, unsigned char* pSafeState) {
    if (BadHandle(hToken) || !pSafeState) return ASP_ERR_PARAM;
    unsigned char b[1];
    ULONG len = 0;
    const ULONG sw = Send(hToken, GetSafeState, false, FixedOut(b, sizeof b, &len));
    if (sw != kSW_OK) return sw;
    // The byte is copied to the caller only when exactly one byte came back.
    if (len != 1) return ASP_ERR_EXCHANGE;  // 9000 without the state byte
    *pSafeState = b[0];
    return sw;
}

// Status-only command with no parameters.
TOLVA_API ULONG ASP_ClearCurrentSafeState(HTOKEN hToken) {
    if (BadHandle(hToken)) return ASP_ERR_PARAM;
    return SendSW(hToken, ClearSafeState);
}

// The key field must be exactly 16 bytes, matching the fixed Lc 10 in the template.
TOLVA_API ULONG ASP_ExternalAuth(HTOKEN hToken, unsigned char bKeyID, unsigned char* pbKeyData,
                                 unsigned char bKeyDataLen) {
    Hex key;
    if (BadHandle(hToken) || !pbKeyData || bKeyDataLen != 16 || !key.Bytes(pbKeyData, bKeyDataLen))
        return ASP_ERR_PARAM;
    return SendSW(hToken, ExternalAuth, unsigned{bKeyID}, key.c_str());
}

// ===== device information ==================================================

namespace {
// Shared body for the information commands whose templates take no argument; Le FF is corrected by
// the card via 6Cxx.
ULONG DeviceInfoCommand(HTOKEN h, Cmd c, unsigned char* buf, ULONG* pLen) {
    Out out;
    if (BadHandle(h) || !CapacityOut(buf, pLen, out)) return ASP_ERR_PARAM;
    return Send(h, c, false, out);
}
}  // namespace

// The caller's in-length is the buffer capacity.
TOLVA_API ULONG ASP_GetDeviceInfo(HTOKEN hToken, unsigned char* pDeviceInfoBuf,
                                  ULONG* pulDeviceInfoBufLen) {
    return DeviceInfoCommand(hToken, GetDeviceInfo, pDeviceInfoBuf, pulDeviceInfoBufLen);
}

// Same path as ASP_GetDeviceInfo with another P2.
TOLVA_API ULONG ASP_GetChipSN(HTOKEN hToken, unsigned char* pChipSNBuf, ULONG* pulChipSNBufLen) {
    return DeviceInfoCommand(hToken, GetChipSN, pChipSNBuf, pulChipSNBufLen);
}

// Same path as ASP_GetDeviceInfo with another P2.
TOLVA_API ULONG ASP_GetATRInfo(HTOKEN hToken, unsigned char* pATRInfoBuf, ULONG* pulATRInfoBufLen) {
    return DeviceInfoCommand(hToken, GetATRInfo, pATRInfoBuf, pulATRInfoBufLen);
}

// Same path as ASP_GetDeviceInfo with another P2.
TOLVA_API ULONG ASP_GetProductCapability(HTOKEN hToken, unsigned char* pProductCapabilityBuf,
                                         ULONG* puProductCapabilityBufLen) {
    return DeviceInfoCommand(hToken, GetProductCapability, pProductCapabilityBuf,
                             puProductCapabilityBufLen);
}

// Same path as ASP_GetDeviceInfo with another P2.
TOLVA_API ULONG ASP_GetCOSVersionInfo(HTOKEN hToken, unsigned char* pATRInfoBuf,
                                      ULONG* pulATRInfoBufLen) {
    return DeviceInfoCommand(hToken, GetCOSVersionInfo, pATRInfoBuf, pulATRInfoBufLen);
}

// Lc equals the data length, 1 to 255 bytes.
TOLVA_API ULONG ASP_SetDeviceInfo(HTOKEN hToken, unsigned char* pDeviceInfoBuf,
                                  ULONG ulDeviceInfoBufLen) {
    Hex data;
    if (BadHandle(hToken) || !pDeviceInfoBuf || ulDeviceInfoBufLen == 0 ||
        ulDeviceInfoBufLen > 0xFF || !data.Bytes(pDeviceInfoBuf, ulDeviceInfoBufLen))
        return ASP_ERR_PARAM;
    return SendSW(hToken, SetDeviceInfo, ulDeviceInfoBufLen, data.c_str());
}

// Le is the requested count, 1 to 255 bytes; the in-length is also the capacity.
TOLVA_API ULONG ASP_GenerateRandom(HTOKEN hToken, unsigned char* pRandomData, ULONG* pulRandomLen) {
    Out out;
    if (BadHandle(hToken) || !CapacityOut(pRandomData, pulRandomLen, out) || *pulRandomLen > 0xFF)
        return ASP_ERR_PARAM;
    return Send(hToken, GenerateRandom, false, out, unsigned{*pulRandomLen});
}

// ===== key generation and RSA ==============================================

TOLVA_API ULONG ASP_GenerateKeyPair(HTOKEN hToken, ULONG ulKeyBitLen, unsigned short ulPrvKeyID,
                                    unsigned short ulPubKeyID, unsigned char* pbPubKey,
                                    ULONG* pulPubKeyLen) {
    // The public key buffer is assumed to hold 512 bytes, since FixedOut below uses that as
    // capacity.
    if (BadHandle(hToken) || ulPrvKeyID == 0 || !pbPubKey || !pulPubKeyLen) return ASP_ERR_PARAM;
    const Out out = FixedOut(pbPubKey, 512, pulPubKeyLen);
    // 15 selects SM2 rather than a bit length.
    if (ulKeyBitLen == 15)
        return Send(hToken, GenKeySM2, false, out, unsigned{ulPrvKeyID}, unsigned{ulPubKeyID});
    // 2048 has its own template because its byte length, 256, does not fit the one-byte field of
    // GenKeyRSA.
    if (ulKeyBitLen == 2048)
        return Send(hToken, GenKeyRSA2048, false, out, unsigned{ulPrvKeyID}, unsigned{ulPubKeyID});
    // Other sizes must be whole bytes of at most 255: e.g. 1024 bits gives 0x80.
    if (ulKeyBitLen == 0 || ulKeyBitLen % 8 || ulKeyBitLen / 8 > 0xFF) return ASP_ERR_PARAM;
    return Send(hToken, GenKeyRSA, false, out, unsigned{ulPrvKeyID}, ulKeyBitLen / 8);
}

namespace {

// Input lengths in bytes; 256 goes through the two-half path, the rest through a single command.
bool RSALength(ULONG n) { return n == 64 || n == 96 || n == 128 || n == 256; }

// Last half of a 2048-bit operation: the result on 9000, or after 6100 in two
// GET RESPONSE exchanges of 128 bytes (6180 then 9000).
ULONG RSA2048Result(HTOKEN h, Apdu& last, unsigned char* pbOut, ULONG* pulOutLen) {
    // The result is at most 256 bytes and pbOut must hold that many.
    Chain chain(pbOut, 256);
    // Half2 rows have kData only, so 61xx is not followed inside Run and comes back here.
    ULONG sw = Run(h, last, chain.Next());
    // A direct 9000 carries the whole result.
    if (sw == kSW_OK) {
        chain.Took();
        *pulOutLen = static_cast<ULONG>(chain.used);
        return sw;
    }
    // Only 6100 is followed; any other status is returned as is.
    if (sw != 0x6100) return sw;
    Apdu gr;
    // The fixed template cannot fail to build, so its result is not checked.
    gr.Build(GetResponse128, false);
    Response r;
    sw = Transmit(h, gr, r);
    // The first 128-byte fetch must answer 6180, meaning 128 more bytes are pending.
    if (sw != 0x6180) return sw;
    if (r.len > chain.cap) return ASP_ERR_EXCHANGE;
    // Copied by hand because 6180 is not 9000 and Deliver would not be reached.
    std::memcpy(chain.buf, r.data, r.len);
    chain.used = r.len;
    // The same GET RESPONSE is sent again; its 9000 data land after the first 128 bytes.
    sw = Run(h, gr, chain.Next());
    if (sw != kSW_OK) return sw;
    chain.Took();
    *pulOutLen = static_cast<ULONG>(chain.used);
    return sw;
}

// Selects the key file, sends the first 128 input bytes, then the second 128 as the last half;
// pbIn must hold 256 bytes.
ULONG RSA2048(HTOKEN h, Cmd select, Cmd half1, Cmd half2, unsigned short fid,
              unsigned char* pbIn, unsigned char* pbOut, ULONG* pulOutLen) {
    ULONG sw = SendSW(h, select, unsigned{fid});
    if (sw != kSW_OK) return sw;
    Hex first, second;
    // Each half is 128 bytes, so Lc is 0x80 in both commands.
    if (!first.Bytes(pbIn, 128) || !second.Bytes(pbIn + 128, 128)) return ASP_ERR_PARAM;
    sw = SendSW(h, half1, 0x80u, first.c_str());
    if (sw != kSW_OK) return sw;
    Apdu last;
    if (!last.Build(half2, false, 0x80u, second.c_str())) return ASP_ERR_PARAM;
    return RSA2048Result(h, last, pbOut, pulOutLen);
}

}  // namespace

// Input must be 64, 96, 128 or 256 bytes; 256 goes through the two-half path.
TOLVA_API ULONG ASP_RSAPriKeyOperate(HTOKEN hToken, unsigned short wFileID, unsigned char* pbInData,
                                     ULONG ulInDataLen, unsigned char* pbOutData,
                                     ULONG* pulOutDataLen) {
    if (BadHandle(hToken) || !pbInData || !pbOutData || !pulOutDataLen || !RSALength(ulInDataLen))
        return ASP_ERR_PARAM;
    if (ulInDataLen == 256)
        return RSA2048(hToken, RSAPriSelect, RSAPriHalf1, RSAPriHalf2, wFileID, pbInData, pbOutData,
                       pulOutDataLen);
    Hex in;
    if (!in.Bytes(pbInData, ulInDataLen)) return ASP_ERR_PARAM;
    // Output capacity equals the input length.
    const Out out = FixedOut(pbOutData, ulInDataLen, pulOutDataLen);
    const ULONG sw = Send(hToken, RSAPri, false, out, unsigned{wFileID}, ulInDataLen, in.c_str());
    // 9090: the card waits for the owner's key press; confirm once.
    if (sw != 0x9090) return sw;
    // The confirmation reuses the same Out, so its result overwrites the caller's buffer and
    // length.
    return Send(hToken, RSAPriConfirm, false, out);
}

// Same lengths and split as the private-key call, without a confirmation step.
TOLVA_API ULONG ASP_RSAPubKeyOperate(HTOKEN hToken, unsigned short wFileID, unsigned char* pbInData,
                                     ULONG ulInDataLen, unsigned char* pbOutData,
                                     ULONG* pulOutDataLen) {
    if (BadHandle(hToken) || !pbInData || !pbOutData || !pulOutDataLen || !RSALength(ulInDataLen))
        return ASP_ERR_PARAM;
    if (ulInDataLen == 256)
        return RSA2048(hToken, RSAPubSelect, RSAPubHalf1, RSAPubHalf2, wFileID, pbInData, pbOutData,
                       pulOutDataLen);
    Hex in;
    if (!in.Bytes(pbInData, ulInDataLen)) return ASP_ERR_PARAM;
    return Send(hToken, RSAPub, false, FixedOut(pbOutData, ulInDataLen, pulOutDataLen),
                unsigned{wFileID}, ulInDataLen, in.c_str());
}

// Status-only command on the given private-key file; 0000 is refused.
TOLVA_API ULONG ASP_SetPriKeyAttribute(HTOKEN hToken, unsigned short wPriFileID) {
    if (BadHandle(hToken) || wPriFileID == 0) return ASP_ERR_PARAM;
    return SendSW(hToken, SetPriKeyAttr, unsigned{wPriFileID});
}

// Key IDs 0x30 to 0x3F only; the ID becomes P1.
TOLVA_API ULONG ASP_GetAlgIDByKeyID(HTOKEN hToken, unsigned char bKeyID, unsigned char* pbAlgID) {
    if (BadHandle(hToken) || !pbAlgID || bKeyID < 0x30 || bKeyID > 0x3F) return ASP_ERR_PARAM;
    unsigned char b[1];
    ULONG len = 0;
    const ULONG sw = Send(hToken, GetAlgID, false, FixedOut(b, sizeof b, &len), unsigned{bKeyID});
    if (sw != kSW_OK) return sw;
    // A 9000 without exactly one byte counts as a bad exchange.
    if (len != 1) return ASP_ERR_EXCHANGE;
    *pbAlgID = b[0];
    return sw;
}

// ===== SM2 =================================================================

namespace {
// Data field size of one full block command.
constexpr size_t kSM2Block = 128;
// Fixed C1 and C3 sizes of an SM2 ciphertext as this code splits it.
constexpr size_t kSM2C1 = 64, kSM2C3 = 32;
}  // namespace

// Sends the 64-byte public key, then full 128-byte blocks, then the remainder, appending each
// answer to pbOutData.
TOLVA_API ULONG ASP_ECC_AsyEncrypt(HTOKEN hToken, unsigned char* pbPublicKey, ULONG ulPublicKeyLen,
                                   unsigned char* pbInData, ULONG ulInDataLen,
                                   unsigned char* pbOutData, ULONG* pulOutDataLen) {
    // The output buffer must hold at least input + 96 bytes; it also caps the chain.
    if (BadHandle(hToken) || !pbPublicKey || ulPublicKeyLen != 64 || (!pbInData && ulInDataLen) ||
        !pbOutData || !pulOutDataLen || ulInDataLen > 0xFFFFFF ||
        *pulOutDataLen < ulInDataLen + kSM2C1 + kSM2C3)
        return ASP_ERR_PARAM;
    Chain chain(pbOutData, *pulOutDataLen);
    Hex key;
    // 64 bytes always fit, so the result is not checked.
    key.Bytes(pbPublicKey, 64);
    // Lc 0x40 of the template matches the 64-byte key.
    ULONG sw = Send(hToken, SM2EncKey, false, chain.Next(), key.c_str());
    if (sw != kSW_OK) return sw;
    chain.Took();
    size_t off = 0;
    // Example: 300 bytes send two 128-byte blocks and leave 44 for the last command.
    for (; ulInDataLen - off >= kSM2Block; off += kSM2Block) {
        Hex block;
        block.Bytes(pbInData + off, kSM2Block);
        sw = Send(hToken, SM2EncBlock, false, chain.Next(), block.c_str());
        if (sw != kSW_OK) return sw;
        chain.Took();
    }
    Hex rest;
    // With no input, a null pointer and length 0 produce an empty field.
    rest.Bytes(pbInData ? pbInData + off : nullptr, ulInDataLen - off);
    // The remainder is 0 to 127 bytes and becomes Lc of the last command.
    sw = Send(hToken, SM2EncLast, false, chain.Next(), static_cast<unsigned>(ulInDataLen - off),
              rest.c_str());
    if (sw != kSW_OK) return sw;
    chain.Took();
    *pulOutDataLen = static_cast<ULONG>(chain.used);
    return sw;
}

// Input is C1 (64) followed by C2 and then C3 (32); at least 96 bytes are required.
TOLVA_API ULONG ASP_ECC_AsyDencrypt(HTOKEN hToken, unsigned short wPriKeyFileID,
                                    unsigned char* pbInData, ULONG ulInDataLen,
                                    unsigned char* pbOutData, ULONG* pulOutDataLen) {
    if (BadHandle(hToken) || wPriKeyFileID == 0 || !pbInData || ulInDataLen < kSM2C1 + kSM2C3 ||
        !pbOutData || !pulOutDataLen)
        return ASP_ERR_PARAM;
    // Example: 196 input bytes give a 100-byte C2.
    const size_t c2Len = ulInDataLen - kSM2C1 - kSM2C3;
    const unsigned char* c2 = pbInData + kSM2C1;
    Hex c1, c3;
    c1.Bytes(pbInData, kSM2C1);
    c3.Bytes(pbInData + ulInDataLen - kSM2C3, kSM2C3);
    // Lc 0x62 is 98: 2 bytes of file ID, 64 of C1 and 32 of C3.
    ULONG sw = SendSW(hToken, SM2DecHead, unsigned{wPriKeyFileID}, c1.c_str(), c3.c_str());
    if (sw != kSW_OK) return sw;
    // The plaintext is exactly as long as C2.
    Chain chain(pbOutData, c2Len);
    size_t off = 0;
    // Same block split as encryption: 128-byte blocks, then the remainder.
    for (; c2Len - off >= kSM2Block; off += kSM2Block) {
        Hex block;
        block.Bytes(c2 + off, kSM2Block);
        sw = Send(hToken, SM2DecBlock, false, chain.Next(), block.c_str());
        if (sw != kSW_OK) return sw;
        chain.Took();
    }
    Hex rest;
    // A ciphertext with an empty C2 sends a last command with Lc 00 and no data.
    rest.Bytes(c2 + off, c2Len - off);
    sw = Send(hToken, SM2DecLast, false, chain.Next(), static_cast<unsigned>(c2Len - off),
              rest.c_str());
    if (sw != kSW_OK) return sw;
    chain.Took();
    *pulOutDataLen = static_cast<ULONG>(chain.used);
    return sw;
}

// With no data the card collects a signature already pending for the file; otherwise a 32-byte
// digest is signed.
TOLVA_API ULONG ASP_ECC_Sign(HTOKEN hToken, unsigned short wPriKeyFileID, unsigned char* pbInData,
                             ULONG ulInDataLen, unsigned char* pbOutData, ULONG* pulOutDataLen) {
    const bool collect = !pbInData || ulInDataLen == 0;
    if (BadHandle(hToken) || !pbOutData || !pulOutDataLen || (!collect && ulInDataLen != 32))
        return ASP_ERR_PARAM;
    // The signature buffer is assumed to hold 64 bytes.
    const Out out = FixedOut(pbOutData, 64, pulOutDataLen);
    // In collect mode the digest is not sent and no select or start is made.
    if (collect) return Send(hToken, SM2Collect, false, out, unsigned{wPriKeyFileID});
    // Select and start must both answer 9000 before the digest is sent.
    ULONG sw = SendSW(hToken, SM2SignSelect, unsigned{wPriKeyFileID});
    if (sw != kSW_OK) return sw;
    sw = SendSW(hToken, SM2SignStart);
    if (sw != kSW_OK) return sw;
    Hex digest;
    digest.Bytes(pbInData, 32);
    // Lc 0x20 matches the 32-byte digest.
    return Send(hToken, SM2SignDigest, false, out, digest.c_str());
}

// Status-only verification of a 64-byte signature over a 32-byte digest with a 64-byte public key.
TOLVA_API ULONG ASP_ECC_VerifySign(HTOKEN hToken, unsigned char* pbPublicKey, ULONG ulPublicKeyLen,
                                   unsigned char* pbBeforeSignData, ULONG ulBeforeSignDataLen,
                                   unsigned char* pbSignedData, ULONG ulSignedDataLen) {
    if (BadHandle(hToken) || !pbPublicKey || ulPublicKeyLen != 64 || !pbBeforeSignData ||
        ulBeforeSignDataLen != 32 || !pbSignedData || ulSignedDataLen != 64)
        return ASP_ERR_PARAM;
    Hex key, digest, sig;
    key.Bytes(pbPublicKey, 64);
    digest.Bytes(pbBeforeSignData, 32);
    sig.Bytes(pbSignedData, 64);
    // Lc A0 is 160: key 64 plus digest 32 plus signature 64, sent in that order.
    return SendSW(hToken, SM2Verify, key.c_str(), digest.c_str(), sig.c_str());
}

// The ID is 1 to 32 bytes and is sent after the file ID.
TOLVA_API ULONG ASP_ECC_GetZ(HTOKEN hToken, unsigned short wPubKeyFileID, unsigned char* pbIDA,
                             ULONG ulENTLA, unsigned char* pbZA, ULONG* pulZALen) {
    if (BadHandle(hToken) || !pbIDA || ulENTLA == 0 || ulENTLA > 32 || !pbZA || !pulZALen)
        return ASP_ERR_PARAM;
    Hex id;
    id.Bytes(pbIDA, ulENTLA);
    // Lc is ENTLA + 2 for the two file-ID bytes; ZA is assumed to fit 32 bytes.
    return Send(hToken, SM2GetZ, false, FixedOut(pbZA, 32, pulZALen), ulENTLA + 2,
                unsigned{wPubKeyFileID}, id.c_str());
}

namespace {
// Mode 4 carries a 16-byte IV; other modes send key and data only. P1 selects encryption or
// decryption.
ULONG SM1Operate(HTOKEN h, unsigned p1, ULONG mode, unsigned char* pbKey, ULONG ulKeyLen,
                 unsigned char* pbIn, ULONG ulInLen, unsigned char* pbOut, ULONG* pulOutLen,
                 unsigned char* pbIV, ULONG ulIVLen) {
    const bool withIV = mode == 4;
    // Bytes beside the data: key 32 plus the data-length byte gives 33, and 16 more for the IV
    // gives 49.
    const ULONG overhead = withIV ? 49 : 33;
    // The whole field must fit one Lc byte: at most 222 data bytes without IV, 206 with.
    if (BadHandle(h) || !pbKey || ulKeyLen != 32 || !pbIn || ulInLen == 0 ||
        ulInLen + overhead > 0xFF || mode > 0xFF || !pbOut || !pulOutLen ||
        (withIV && (!pbIV || ulIVLen != 16)))
        return ASP_ERR_PARAM;
    Hex key, iv, data;
    key.Bytes(pbKey, 32);
    data.Bytes(pbIn, ulInLen);
    // Output capacity equals the input length.
    const Out out = FixedOut(pbOut, ulInLen, pulOutLen);
    if (withIV) {
        iv.Bytes(pbIV, 16);
        // Field order follows the template: mode, Lc, key, IV, data length, data.
        return Send(h, SM1ModeIV, false, out, p1, mode, ulInLen + overhead, key.c_str(), iv.c_str(),
                    ulInLen, data.c_str());
    }
    return Send(h, SM1Mode, false, out, p1, mode, ulInLen + overhead, key.c_str(), ulInLen,
                data.c_str());
}
}  // namespace

// P1 00.
TOLVA_API ULONG ASP_ECC_SM1Encrypt(HTOKEN hToken, ULONG bArithMode, unsigned char* pbKey,
                                   ULONG ulKeyLen, unsigned char* pbInData, ULONG ulInDataLen,
                                   unsigned char* pbOutData, ULONG* pulOutDataLen,
                                   unsigned char* pbCBCInitData, ULONG ulCBCInitDataLen) {
    return SM1Operate(hToken, 0x00, bArithMode, pbKey, ulKeyLen, pbInData, ulInDataLen, pbOutData,
                      pulOutDataLen, pbCBCInitData, ulCBCInitDataLen);
}

// P1 01.
TOLVA_API ULONG ASP_ECC_SM1Decrypt(HTOKEN hToken, ULONG bArithMode, unsigned char* pbKey,
                                   ULONG ulKeyLen, unsigned char* pbInData, ULONG ulInDataLen,
                                   unsigned char* pbOutData, ULONG* pulOutDataLen,
                                   unsigned char* pbCBCInitData, ULONG ulCBCInitDataLen) {
    return SM1Operate(hToken, 0x01, bArithMode, pbKey, ulKeyLen, pbInData, ulInDataLen, pbOutData,
                      pulOutDataLen, pbCBCInitData, ulCBCInitDataLen);
}

// ===== digest engine =======================================================

namespace {
// The algorithm number goes in the high nibble of P1: 2 gives 0x20; bits above the nibble are
// dropped, so 0x12 also gives 0x20.
unsigned DigestP1(unsigned char alg) { return (unsigned{alg} * 16u) & 0xFFu; }
}  // namespace

// Status-only start of a digest for the given algorithm.
TOLVA_API ULONG ASP_DigestInit(HTOKEN hToken, unsigned char bAlgID) {
    if (BadHandle(hToken)) return ASP_ERR_PARAM;
    return SendSW(hToken, DigestInit, DigestP1(bAlgID));
}

// Only whole 64-byte blocks fit one byte of Lc: 0, 64, 128 or 192 bytes.
TOLVA_API ULONG ASP_DigestUpdate(HTOKEN hToken, unsigned char bAlgID, unsigned char* pData,
                                 ULONG ulDataLen) {
    Hex data;
    if (BadHandle(hToken) || ulDataLen % 64 || ulDataLen > 0xFF || !data.Bytes(pData, ulDataLen))
        return ASP_ERR_PARAM;
    // Zero bytes use the empty-update template; Lc then reads 00 and the data field is empty.
    return SendSW(hToken, ulDataLen ? DigestUpdate : DigestUpdateEmpty, DigestP1(bAlgID), ulDataLen,
                  data.c_str());
}

// The last chunk may be any length up to 255, including none; the digest buffer is assumed to hold
// 64 bytes.
TOLVA_API ULONG ASP_DigestFinal(HTOKEN hToken, unsigned char bAlgID, unsigned char* pData,
                                ULONG ulDataLen, unsigned char* pDigest, ULONG* pulDigestLen) {
    Hex data;
    if (BadHandle(hToken) || !pDigest || !pulDigestLen || ulDataLen > 0xFF ||
        !data.Bytes(pData, ulDataLen))
        return ASP_ERR_PARAM;
    return Send(hToken, DigestFinal, false, FixedOut(pDigest, 64, pulDigestLen), DigestP1(bAlgID),
                ulDataLen, data.c_str());
}

// ===== symmetric ===========================================================

TOLVA_API ULONG ASPPri_SymmetricKeyIDOperate(HTOKEN hToken, unsigned char OpType,
                                             unsigned char ulKeyID, unsigned char* pbInData,
                                             ULONG ulInDataLen, unsigned char* pbOutData,
                                             ULONG* pulOutDataLen) {
    // OpType 0 or 1 becomes P1 and the key ID P2; output capacity equals the input length.
    Hex data;
    if (BadHandle(hToken) || OpType > 1 || !pbInData || ulInDataLen == 0 || ulInDataLen > 0xFF ||
        !pbOutData || !pulOutDataLen || !data.Bytes(pbInData, ulInDataLen))
        return ASP_ERR_PARAM;
    return Send(hToken, KeyIDOperate, false, FixedOut(pbOutData, ulInDataLen, pulOutDataLen),
                unsigned{OpType}, unsigned{ulKeyID}, ulInDataLen, data.c_str());
}

namespace {
// SSF33 and SCB2 answers start with a byte that is not part of the result.
ULONG SkipFirstByte(HTOKEN h, Apdu& cmd, ULONG ulInLen, unsigned char* pbOut, ULONG* pulOutLen) {
    // One byte more than the largest result so the leading byte can be dropped.
    unsigned char work[257];
    ULONG len = 0;
    const ULONG sw = Run(h, cmd, FixedOut(work, sizeof work, &len));
    if (sw == kSW_OK) {
        // An empty answer gives no result; otherwise the first byte is dropped: 17 bytes received
        // give 16.
        const size_t n = len ? len - 1 : 0;
        // The result must fit the caller's buffer, which is assumed as large as the input.
        if (n > ulInLen) {
            Wipe(work, sizeof work);
            return ASP_ERR_EXCHANGE;
        }
        // Only the copied result reaches the caller; the work buffer is zeroed on every path.
        if (n) std::memcpy(pbOut, work + 1, n);
        *pulOutLen = static_cast<ULONG>(n);
    }
    Wipe(work, sizeof work);
    return sw;
}
}  // namespace

// The key is padded with FF to 16 bytes; data are 1 to 238 bytes.
TOLVA_API ULONG ASPPri_SSF33Operate(HTOKEN hToken, unsigned char OpType, unsigned char* pbKey,
                                    ULONG ulKeyLen, unsigned char* pbInData, ULONG ulInDataLen,
                                    unsigned char* pbOutData, ULONG* pulOutDataLen) {
    Hex key, data;
    if (BadHandle(hToken) || OpType > 1 || !pbKey || ulKeyLen == 0 || ulKeyLen > 16 || !pbInData ||
        ulInDataLen == 0 || ulInDataLen > 238 || !pbOutData || !pulOutDataLen ||
        !key.Padded16(pbKey, ulKeyLen, 0xFF) || !data.Bytes(pbInData, ulInDataLen))
        return ASP_ERR_PARAM;
    Apdu cmd;
    // Lc is data + 17: 16 key bytes and one length byte, so 238 bytes give 255.
    if (!cmd.Build(SSF33, false, unsigned{OpType}, ulInDataLen + 17, key.c_str(), ulInDataLen,
                   data.c_str()))
        return ASP_ERR_PARAM;
    return SkipFirstByte(hToken, cmd, ulInDataLen, pbOutData, pulOutDataLen);
}

// The first key is padded with FF to 16 bytes; a second key is padded the same way, or replaced by
// 16 zero bytes when absent.
TOLVA_API ULONG ASPPri_SCB2Operate(HTOKEN hToken, unsigned char OpType, unsigned char* pbEKey,
                                   ULONG ulEKeyLen, unsigned char* pbAKey, ULONG ulAKeyLen,
                                   unsigned char* pbInData, ULONG ulInDataLen,
                                   unsigned char* pbOutData, ULONG* pulOutDataLen) {
    // A second key counts only when both pointer and length are given.
    const bool withAKey = pbAKey && ulAKeyLen;
    Hex ekey, akey, data;
    if (BadHandle(hToken) || OpType > 1 || !pbEKey || ulEKeyLen == 0 || ulEKeyLen > 16 ||
        ulAKeyLen > 16 || !pbInData || ulInDataLen == 0 || ulInDataLen > 222 || !pbOutData ||
        !pulOutDataLen || !ekey.Padded16(pbEKey, ulEKeyLen, 0xFF) ||
        !(withAKey ? akey.Padded16(pbAKey, ulAKeyLen, 0xFF) : akey.Padded16(nullptr, 0, 0x00)) ||
        !data.Bytes(pbInData, ulInDataLen))
        return ASP_ERR_PARAM;
    Apdu cmd;
    // Lc is data + 33: two 16-byte keys and one length byte, so 222 bytes give 255.
    if (!cmd.Build(SCB2, false, unsigned{OpType}, ulInDataLen + 33, ekey.c_str(), akey.c_str(),
                   ulInDataLen, data.c_str()))
        return ASP_ERR_PARAM;
    return SkipFirstByte(hToken, cmd, ulInDataLen, pbOutData, pulOutDataLen);
}

namespace {
// Without a key the card key keyID is used; with a key the algorithm picks SSF33 or SCB2.
ULONG SymmetricOperate(HTOKEN h, unsigned char op, ALGO_TYPE alg, unsigned char keyID,
                       unsigned char* pbKey, ULONG ulKeyLen, unsigned char* pIn, ULONG ulInLen,
                       unsigned char* pOut, ULONG* pulOutLen) {
    const unsigned a = static_cast<unsigned>(alg);
    // The enum order matters: values above ALGO_TYPE_SCB2_SPECIAL are refused before the switch.
    if (BadHandle(h) || a > ALGO_TYPE_SCB2_SPECIAL || !pIn || ulInLen == 0 || ulInLen > 0xFF ||
        !pOut || !pulOutLen)
        return ASP_ERR_PARAM;
    // Any algorithm falls back to the key-ID command when no key bytes are given.
    if (!pbKey || ulKeyLen == 0)
        return ASPPri_SymmetricKeyIDOperate(h, op, keyID, pIn, ulInLen, pOut, pulOutLen);
    switch (a) {
    case ALGO_TYPE_SSF33:
        return ASPPri_SSF33Operate(h, op, pbKey, ulKeyLen, pIn, ulInLen, pOut, pulOutLen);
    case ALGO_TYPE_SCB2_COMMON:
    case ALGO_TYPE_SCB2_SPECIAL:
        // A 16-byte key is the first key only; a 32-byte key is split into two 16-byte keys.
        if (ulKeyLen == 16)
            return ASPPri_SCB2Operate(h, op, pbKey, 16, nullptr, 0, pIn, ulInLen, pOut, pulOutLen);
        if (ulKeyLen == 32)
            return ASPPri_SCB2Operate(h, op, pbKey, 16, pbKey + 16, 16, pIn, ulInLen, pOut,
                                      pulOutLen);
        return ASP_ERR_PARAM;
    default:  // DES and 3DES keys are never sent in the clear
        return ASP_ERR_UNSUPPORTED;
    }
}
}  // namespace

// Op 0 selects encryption in every backend.
TOLVA_API ULONG ASP_SymmetricEncrypt(HTOKEN hToken, ALGO_TYPE EnAlgType, unsigned char nKeyID,
                                     unsigned char* pbKey, ULONG ulKeyLen, unsigned char* pData,
                                     ULONG ulDataLen, unsigned char* pEncryptedData,
                                     ULONG* pulEncryptedDataLen) {
    return SymmetricOperate(hToken, 0, EnAlgType, nKeyID, pbKey, ulKeyLen, pData, ulDataLen,
                            pEncryptedData, pulEncryptedDataLen);
}

// Op 1 selects decryption in every backend.
TOLVA_API ULONG ASP_SymmetricDecrypt(HTOKEN hToken, ALGO_TYPE EnAlgType, unsigned char nKeyID,
                                     unsigned char* pbKey, ULONG ulKeyLen, unsigned char* pData,
                                     ULONG ulDataLen, unsigned char* pDecryptedData,
                                     ULONG* pulDecryptedDataLen) {
    return SymmetricOperate(hToken, 1, EnAlgType, nKeyID, pbKey, ulKeyLen, pData, ulDataLen,
                            pDecryptedData, pulDecryptedDataLen);
}

// An encryption with card key bKeyID through the key-ID command.
TOLVA_API ULONG ASP_InternalAuth(HTOKEN hToken, unsigned char bKeyID, unsigned char* pbInData,
                                 ULONG ulInDataLen, unsigned char* pbOutData, ULONG* pulOutDataLen) {
    return ASPPri_SymmetricKeyIDOperate(hToken, 0, bKeyID, pbInData, ulInDataLen, pbOutData,
                                        pulOutDataLen);
}

// ===== key management ======================================================

TOLVA_API ULONG ASP_WriteKey(HTOKEN hToken, unsigned char bSecureMsg, ULONG ulFlag,
                             unsigned char bKeyID, unsigned char* pbKey, ULONG ulKeyLen) {
    // 8- or 16-byte keys need a key ID other than 0.
    const bool bareKey = ulKeyLen == 8 || ulKeyLen == 16;
    Hex key;
    if (BadHandle(hToken) || !pbKey || ulKeyLen == 0 || ulKeyLen > 64 || ulFlag > 0xFF ||
        (bareKey && bKeyID == 0) || !key.Bytes(pbKey, ulKeyLen))
        return ASP_ERR_PARAM;
    // Flag and key ID become P1 and P2; Lc equals the key length, up to 64 bytes.
    return Send(hToken, WriteKey, bSecureMsg != 0, Out(), ulFlag, unsigned{bKeyID}, ulKeyLen,
                key.c_str());
}

// Each key type requires its own set of file IDs to be non-zero; other types are refused.
TOLVA_API ULONG ASP_SetKeyImportMode(HTOKEN hToken, unsigned char bKeyType, unsigned char bDecMode,
                                     unsigned short wDecPriFID, unsigned short wPriFID,
                                     unsigned short wPubFID) {
    if (BadHandle(hToken)) return ASP_ERR_PARAM;
    bool ok = false;
    switch (bKeyType) {
    case KEY_SESSION: ok = wDecPriFID != 0; break;
    case KEY_RSA_2048: ok = wPriFID != 0 && wPubFID != 0; break;
    case KEY_SM2: ok = wDecPriFID != 0 && wPriFID != 0 && wPubFID != 0; break;
    default: break;
    }
    if (!ok) return ASP_ERR_PARAM;
    // Type, mode and the three file IDs fill the template; unused IDs go as 0000.
    return SendSW(hToken, SetKeyImportMode, unsigned{bKeyType}, unsigned{bDecMode},
                  unsigned{wDecPriFID}, unsigned{wPriFID}, unsigned{wPubFID});
}

// Sends one block of imported data as hex text; the data type decides the allowed length.
TOLVA_API ULONG ASP_PutData(HTOKEN hToken, unsigned char bDataType, unsigned char bBlockCtrl,
                            unsigned char bBlockCount, ULONG ulDataTotalLen, unsigned char* pbData,
                            ULONG ulDataLen) {
    // The total length must fit the 16-bit field of the template.
    if (BadHandle(hToken) || !pbData || ulDataTotalLen > 0xFFFF) return ASP_ERR_PARAM;
    bool ok = false;
    switch (bDataType) {
    case 1: ok = ulDataLen == 128 && bBlockCtrl == 3; break;
    // Type 3: non-zero multiples of 8 bytes with Lc at most 255, so up to 240 bytes.
    case 3: ok = ulDataLen && ulDataLen % 8 == 0 && ulDataLen + 14 <= 0xFF; break;
    case 4: ok = ulDataLen == 96; break;
    default: break;
    }
    Hex data;
    // Data are taken as hex text, reading 2 * ulDataLen characters.
    if (!ok || !data.Text(pbData, ulDataLen)) return ASP_ERR_PARAM;
    // Lc is data + 14, the fixed bytes around the data in the template.
    return SendSW(hToken, PutData, unsigned{bBlockCtrl}, ulDataLen + 14, unsigned{bBlockCount},
                  ulDataTotalLen, ulDataLen, data.c_str());
}

// ===== key and display =====================================================

TOLVA_API ULONG ASP_WaitForKeyPress(HTOKEN hToken, unsigned short wPriFileID, ULONG ulKeyLen) {
    // Keys below 2048 bits use the short command; 2048 and above use the one whose result the
    // caller fetches.
    if (BadHandle(hToken) || wPriFileID == 0) return ASP_ERR_PARAM;
    if (ulKeyLen < 2048) return SendSW(hToken, KeyPressShort, unsigned{wPriFileID});
    return SendSW(hToken, KeyPressLong, unsigned{wPriFileID});
}

// Status-only command with no parameters.
TOLVA_API ULONG ASP_CancelKeyPress(HTOKEN hToken) {
    if (BadHandle(hToken)) return ASP_ERR_PARAM;
    return SendSW(hToken, CancelKeyPress);
}

// The time byte becomes P2 unchanged.
TOLVA_API ULONG ASP_SetWaitTimeForKeyPress(HTOKEN hToken, unsigned char bTimeToSet) {
    if (BadHandle(hToken)) return ASP_ERR_PARAM;
    return SendSW(hToken, SetWaitTime, unsigned{bTimeToSet});
}

// Status-only command with no parameters.
TOLVA_API ULONG ASP_SendToDisplay(HTOKEN hToken) {
    if (BadHandle(hToken)) return ASP_ERR_PARAM;
    return SendSW(hToken, SendToDisplay);
}

// Code type and display time become P1 and P2; Lc equals the data length.
TOLVA_API ULONG ASP_LcdDisplay(HTOKEN hToken, unsigned char bCodetype, unsigned char bDisplayTime,
                               unsigned char* pDataTodisplayBuf, ULONG ulDataTodisplayBufLen) {
    Hex data;
    if (BadHandle(hToken) || !pDataTodisplayBuf || ulDataTodisplayBufLen == 0 ||
        ulDataTodisplayBufLen > 0xFF || !data.Bytes(pDataTodisplayBuf, ulDataTodisplayBufLen))
        return ASP_ERR_PARAM;
    return SendSW(hToken, LcdDisplay, unsigned{bCodetype}, unsigned{bDisplayTime},
                  ulDataTodisplayBufLen, data.c_str());
}

// The 16-bit index fills P1 and P2; Le FF is corrected by the card via 6Cxx.
TOLVA_API ULONG ASP_GetPicture(HTOKEN hToken, unsigned short bSegIndex, unsigned char* pbPicData,
                               ULONG* pulPicDataLen) {
    Out out;
    if (BadHandle(hToken) || !CapacityOut(pbPicData, pulPicDataLen, out)) return ASP_ERR_PARAM;
    return Send(hToken, GetPicture, false, out, unsigned{bSegIndex});
}

// Lc equals the data length, 1 to 255 bytes.
TOLVA_API ULONG ASP_VerifyPicture(HTOKEN hToken, unsigned char* pbData, ULONG ulDataLen) {
    Hex data;
    if (BadHandle(hToken) || !pbData || ulDataLen == 0 || ulDataLen > 0xFF ||
        !data.Bytes(pbData, ulDataLen))
        return ASP_ERR_PARAM;
    return SendSW(hToken, VerifyPicture, ulDataLen, data.c_str());
}

// Same path as the device information commands: no argument, caller's in-length as capacity.
TOLVA_API ULONG ASP_GetPictureFormatInfo(HTOKEN hToken, unsigned char* pbPicFormatInfoBuf,
                                         ULONG* pulPicFormatInfoBufLen) {
    return DeviceInfoCommand(hToken, GetPictureFormatInfo, pbPicFormatInfoBuf,
                             pulPicFormatInfoBufLen);
}
