/*
 * The file reads DER certificates with ReadTlv, which checks each element's length against the
 * bytes of its parent. ParseX509Ex records pointers into the caller's buffer for each top-level
 * field. praseCertInforEx turns those fields into display text: the serial in hex, issuer and
 * subject as "label = value" lists, and the validity times. praseGetIssuerData copies the raw
 * serial and issuer. Entry points without a length take it from the certificate's own outer
 * header. PraseASN1 and GetNodeData walk headers with no bounds at all.
 */
#include "X509Cert.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// The first three bytes of an OID's content are compared with each row's szObjTag to choose the
// label.
const _CERTSUBJECT kSubjectTable[] = {
    {"\x55\x04\x06", "C = "},
    {"\x55\x04\x0A", "O = "},
    {"\x55\x04\x0B", "OU = "},
    {"\x55\x04\x03", "CN = "},
};

// Each formatted name buffer is written up to this size, including its terminating zero.
constexpr size_t kTextCap = 256;

struct Tlv {
    const unsigned char* start = nullptr;
    const unsigned char* content = nullptr;
    const unsigned char* end = nullptr;  // one past the element
    unsigned char tag = 0;
    size_t len = 0;
};

// One element at p that must end at or before limit. Definite lengths of up
// to four bytes only.
bool ReadTlv(const unsigned char* p, const unsigned char* limit, Tlv* out) {
    // Every element needs at least a tag byte and a length byte.
    if (p == nullptr || limit == nullptr || p >= limit || limit - p < 2) return false;
    size_t avail = static_cast<size_t>(limit - p);
    unsigned char lb = p[1];
    size_t hdr = 2;
    size_t len = 0;
    // In the short form, the length byte is the length itself.
    if (lb < 0x80) {
        len = lb;
    } else {
        // In the long form, the low bits count the length bytes. 0x80 (no count) and counts above
        // four are rejected. For example, 82 01 2C gives len 300 and a four-byte header.
        size_t n = lb & 0x0F;
        if (lb > 0x8F || n == 0 || n > 4 || avail < 2 + n) return false;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
        hdr += n;
    }
    // The length is compared with the remaining room rather than by adding to p, so a huge length
    // cannot wrap the pointer.
    if (len > avail - hdr) return false;
    out->start = p;
    out->tag = p[0];
    out->content = p + hdr;
    out->len = len;
    out->end = p + hdr + len;
    return true;
}

// Bounded append of n bytes to a zero-terminated text of capacity cap.
void Append(char* dst, size_t cap, const char* src, size_t n) {
    // strnlen is bounded by cap, so an unterminated buffer counts as full and nothing is written.
    size_t used = strnlen(dst, cap);
    if (used >= cap) return;
    // One byte is kept for the zero, and longer input is cut off without an error.
    size_t room = cap - 1 - used;
    if (n > room) n = room;
    memcpy(dst + used, src, n);
    dst[used + n] = '\0';
}

void AppendUtf8(std::string* s, unsigned long cp) {
    // A lone surrogate value cannot be encoded and becomes '?'.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = '?';
    if (cp < 0x80) {
        s->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x110000) {
        s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s->push_back('?');
    }
}

// Attribute value as display text: BMPString (UTF-16BE) and UniversalString
// (UTF-32BE) become UTF-8; every other string type is copied as stored.
std::string ValueText(const Tlv& v) {
    std::string s;
    // Tag 0x1E is BMPString, read as big-endian 16-bit units. An odd trailing byte is ignored.
    if (v.tag == 0x1E) {
        for (size_t i = 0; i + 1 < v.len; i += 2) {
            unsigned long cp = (static_cast<unsigned long>(v.content[i]) << 8) | v.content[i + 1];
            // A high surrogate followed by a low one is joined: D83D DE00 gives 0x1F600, and i
            // skips the extra unit. An unpaired high surrogate reaches AppendUtf8 and becomes '?'.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < v.len) {
                unsigned long lo = (static_cast<unsigned long>(v.content[i + 2]) << 8) | v.content[i + 3];
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 2;
                }
            }
            AppendUtf8(&s, cp);
        }
    } else if (v.tag == 0x1C) {
        // Tag 0x1C is read in 4-byte units, and 1 to 3 leftover bytes are dropped. Values from
        // 0x110000 up become '?'.
        for (size_t i = 0; i + 3 < v.len; i += 4) {
            unsigned long cp = (static_cast<unsigned long>(v.content[i]) << 24) |
                               (static_cast<unsigned long>(v.content[i + 1]) << 16) |
                               (static_cast<unsigned long>(v.content[i + 2]) << 8) | v.content[i + 3];
            AppendUtf8(&s, cp);
        }
    } else {
        // Other string types are copied byte for byte, so the text is UTF-8 only if the stored
        // bytes are.
        s.assign(reinterpret_cast<const char*>(v.content), v.len);
    }
    return s;
}

// One attribute SET (bounded by limit): label and value appended to out.
int SubFormat(const unsigned char* set, const unsigned char* limit, char* out) {
    Tlv s, atv, oid, val;
    // The SET and the attribute inside it must both have the constructed bit (0x20).
    if (!ReadTlv(set, limit, &s) || !(s.tag & 0x20)) return 0;
    if (!ReadTlv(s.content, s.end, &atv) || !(atv.tag & 0x20)) return 0;
    // The OID must be tag 6 and long enough for the three-byte comparison.
    if (!ReadTlv(atv.content, atv.end, &oid) || oid.tag != 0x06 || oid.len < 3) return 0;
    for (const auto& row : kSubjectTable) {
        // Only the first three content bytes are compared, so a longer OID sharing them matches
        // too.
        if (memcmp(oid.content, row.szObjTag, 3) != 0) continue;
        Append(out, kTextCap, row.szObj, strlen(row.szObj));
        // The value is read from after the OID up to the attribute's end. If there is none, the
        // label is appended alone and the attribute still counts.
        if (ReadTlv(oid.end, atv.end, &val)) {
            std::string text = ValueText(val);
            Append(out, kTextCap, text.data(), text.size());
        }
        // Only the first matching row is used.
        return 1;
    }
    // 0 means the attribute was not recognised, so NameText adds no comma after it.
    return 0;
}

// The attribute SETs of a Name, "," between recognised ones.
void NameText(const unsigned char* name, const unsigned char* limit, char* out) {
    // out is emptied first, because SubFormat appends to whatever is already there.
    out[0] = '\0';
    Tlv n;
    if (!ReadTlv(name, limit, &n)) return;
    Tlv set;
    // The walk stops at the first SET that does not fit inside the Name.
    for (const unsigned char* p = n.content; p < n.end && ReadTlv(p, n.end, &set); p = set.end) {
        if (SubFormat(set.start, set.end, out)) Append(out, kTextCap, ",", 1);
    }
    size_t l = strlen(out);
    // Only the final separator is removed. With C and CN recognised, this gives "C = x,CN = y".
    if (l > 0 && out[l - 1] == ',') out[l - 1] = '\0';
}

bool Digits(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// This assumes two checked digits.
int Two(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

}  // namespace

unsigned long ArraytoUL(unsigned char* pData, int nLen) {
    unsigned long v = 0;
    if (pData == nullptr) return 0;
    // Only the first four bytes are used, big-endian. For example, 01 2C gives 300.
    if (nLen > 4) nLen = 4;
    for (int i = 0; i < nLen; ++i) v = (v << 8) | pData[i];
    return v;
}

unsigned long PraseASN1(unsigned long* pulIndex, unsigned char* pASN1Code) {
    unsigned long index = 2;
    unsigned long len = pASN1Code[1];
    // Length bytes 0x81 to 0x8F take up to four following bytes. 0x80 reads zero bytes, and a
    // length byte from 0x90 up is used as it stands.
    if (len >= 0x80 && len <= 0x8F) {
        int n = static_cast<int>(len & 0x0F);
        if (n > 4) n = 4;
        len = ArraytoUL(pASN1Code + 2, n);
        index += static_cast<unsigned long>(n);
    }
    // Whatever the tag, a leading 00 before a byte with the top bit set is skipped. Both index and
    // len move by one.
    if (len >= 2 && pASN1Code[index] == 0x00 && (pASN1Code[index + 1] & 0x80)) {
        ++index;
        --len;
    }
    if (pulIndex) *pulIndex = index;
    return len;
}

unsigned char* GetNodeData(unsigned char* pInput, unsigned short nNodeID) {
    unsigned char* p = pInput;
    for (unsigned short i = 0; i < nNodeID && p; ++i) {
        unsigned long idx = 0;
        unsigned long len = PraseASN1(&idx, p);
        // A constructed element steps into its first child, and a primitive one is skipped whole.
        // So nNodeID counts elements in depth-first order, and 0 returns pInput itself.
        p = (p[0] & 0x20) ? p + idx : p + idx + len;
    }
    return p;
}

int ParseX509Ex(unsigned char* pbInBuff, size_t ulLen, _X509* x) {
    if (x == nullptr) return 0;
    // Fields that are not found stay null.
    memset(x, 0, sizeof(*x));
    if (pbInBuff == nullptr) return 0;
    const unsigned char* limit = pbInBuff + ulLen;
    Tlv cert, tbs, e;
    if (!ReadTlv(pbInBuff, limit, &cert) || cert.tag != 0x30) return 0;
    if (!ReadTlv(cert.content, cert.end, &tbs) || tbs.tag != 0x30) return 0;
    // Every recorded pointer is an address inside pbInBuff, valid only as long as that buffer.
    auto mut = [](const unsigned char* p) { return const_cast<unsigned char*>(p); };
    x->pHeader_Ctx = mut(cert.start);
    x->pInfo_Seq = mut(tbs.start);
    const unsigned char* p = tbs.content;
    if (!ReadTlv(p, tbs.end, &e)) return 0;
    if (e.tag == 0xA0) {  // version 1 certificates leave it out
        x->pVerSion_ctx = mut(e.start);
        p = e.end;
        if (!ReadTlv(p, tbs.end, &e)) return 0;
    }
    // The serial must be an INTEGER, and the next four elements must each be a SEQUENCE, in order.
    if (e.tag != 0x02) return 0;
    x->pSerial_integer = mut(e.start);
    unsigned char** seqs[] = {&x->pHashAlg_Seq, &x->pIssuer_Seq, &x->pValidity_Seq, &x->pSubject_Seq};
    p = e.end;
    for (unsigned char** slot : seqs) {
        if (!ReadTlv(p, tbs.end, &e) || e.tag != 0x30) return 0;
        *slot = mut(e.start);
        p = e.end;
    }
    // The public key is optional here and its tag is not checked.
    if (ReadTlv(p, tbs.end, &e)) x->pPubKey_Seq = mut(e.start);
    // The signature algorithm and signature follow the TBS part inside the certificate, and a
    // missing one does not fail the parse.
    if (ReadTlv(tbs.end, cert.end, &e)) {
        x->pSigAlg_Seq = mut(e.start);
        if (ReadTlv(e.end, cert.end, &e)) x->pSig_BitString = mut(e.start);
    }
    return 1;
}

namespace {
// The result is the total size the outer header claims. For example, 30 82 03 1A gives 2 + 2 +
// 0x31A = 798. An unsupported length gives 0, which then makes ReadTlv fail.
size_t TrustedLength(const unsigned char* p) {
    // The header itself tells how far the certificate reaches.
    unsigned char lb = p[1];
    if (lb < 0x80) return 2 + lb;
    size_t n = lb & 0x0F;
    if (lb > 0x8F || n == 0 || n > 4) return 0;
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    return 2 + n + len;
}
}  // namespace

void ParseX509(unsigned char* pbInBuff, _X509* pbX509) {
    if (pbInBuff == nullptr) {
        // A null certificate leaves the result all zero.
        if (pbX509) memset(pbX509, 0, sizeof(*pbX509));
        return;
    }
    ParseX509Ex(pbInBuff, TrustedLength(pbInBuff), pbX509);
}

// out must hold 32 bytes. The result is 14 digits, YYYYMMDDhhmmss, or an empty string for an
// unknown tag or non-digit text.
int GetTimeText(unsigned char bTag, const unsigned char* v, size_t n, char* out) {
    out[0] = '\0';
    if (v == nullptr) return 0;
    int year, off;
    if (bTag == 0x17) {
        if (n < 10 || !Digits(v, 10)) return 0;
        int yy = Two(v);
        // In UTCTime, a two-digit year below 50 maps into the 2000s and any other into the 1900s.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        off = 2;
    } else if (bTag == 0x18) {
        if (n < 12 || !Digits(v, 12)) return 0;
        year = Two(v) * 100 + Two(v + 2);
        off = 4;
    } else {
        return 0;
    }
    int month = Two(v + off), day = Two(v + off + 2), hour = Two(v + off + 4), minute = Two(v + off + 6);
    // Seconds are optional. When they are absent or not digits, 0 is used.
    int second = (n >= static_cast<size_t>(off) + 10 && Digits(v + off + 8, 2)) ? Two(v + off + 8) : 0;
    // China time for display; the date is left as it is.
    snprintf(out, 32, "%04d%02d%02d%02d%02d%02d", year, month, day, hour + 8, minute, second);
    return 1;
}

int GetUTCTime(const unsigned char* utcTime, char* pbFormatTime) {
    // 12 readable bytes are assumed at utcTime. The result is 1 even when the text stayed empty.
    GetTimeText(0x17, utcTime, 12, pbFormatTime);
    return 1;
}

int GetCertSubFormat(unsigned char* pbSubject, char* pszFormat) {
    if (pbSubject == nullptr || pszFormat == nullptr) return 0;
    // The bounds come from the SET's own header, and pszFormat must already be zero-terminated,
    // since text is appended to it.
    return SubFormat(pbSubject, pbSubject + TrustedLength(pbSubject), pszFormat);
}

int praseCertInforEx(const unsigned char* pbCert, size_t ulLen, _CertInfo* info) {
    if (info == nullptr) return 0;
    // Parts that cannot be read stay empty strings.
    memset(info, 0, sizeof(*info));
    _X509 x;
    if (!ParseX509Ex(const_cast<unsigned char*>(pbCert), ulLen, &x)) return 0;
    const unsigned char* limit = pbCert + ulLen;

    Tlv serial;
    if (ReadTlv(x.pSerial_integer, limit, &serial)) {
        const unsigned char* s = serial.content;
        size_t n = serial.len;
        // Like PraseASN1, this strips a leading 00 in front of a byte with the top bit set.
        if (n >= 2 && s[0] == 0x00 && (s[1] & 0x80)) {  // the sign byte is not shown
            ++s;
            --n;
        }
        // At most 127 bytes are taken, so 254 hex digits plus the zero fit within kTextCap.
        if (n > (kTextCap - 1) / 2) n = (kTextCap - 1) / 2;
        AscToHex(info->SerialNo, reinterpret_cast<char*>(const_cast<unsigned char*>(s)), static_cast<int>(n));
    }
    // The issuer goes to DN and the subject to OwnerDN.
    NameText(x.pIssuer_Seq, limit, info->DN);
    Tlv validity, t;
    // The first time in Validity is the start and the second is the end.
    if (ReadTlv(x.pValidity_Seq, limit, &validity) && ReadTlv(validity.content, validity.end, &t)) {
        GetTimeText(t.tag, t.content, t.len, info->CertDateBegin);
        if (ReadTlv(t.end, validity.end, &t)) GetTimeText(t.tag, t.content, t.len, info->CertDateEnd);
    }
    NameText(x.pSubject_Seq, limit, info->OwnerDN);
    return 1;
}

void praseCertInfor(unsigned char* pszFile, _CertInfo* pInfo) {
    if (pszFile == nullptr) {
        if (pInfo) memset(pInfo, 0, sizeof(*pInfo));
        return;
    }
    praseCertInforEx(pszFile, TrustedLength(pszFile), pInfo);
}

int praseGetIssuerData(unsigned char* pszFile, unsigned char* issuerData, int* isslength,
                       unsigned char* serialData, int* serlength) {
    if (pszFile == nullptr || issuerData == nullptr || isslength == nullptr || serialData == nullptr ||
        serlength == nullptr)
        return 0;
    // The length comes from the certificate's outer header, so the buffer must hold at least that
    // much.
    size_t total = TrustedLength(pszFile);
    _X509 x;
    if (!ParseX509Ex(pszFile, total, &x)) return 0;
    const unsigned char* limit = pszFile + total;
    Tlv serial, issuer;
    if (!ReadTlv(x.pSerial_integer, limit, &serial) || !ReadTlv(x.pIssuer_Seq, limit, &issuer)) return 0;
    const unsigned char* s = serial.content;
    size_t n = serial.len;
    if (n >= 2 && s[0] == 0x00 && (s[1] & 0x80)) {
        ++s;
        --n;
    }
    // The issuer is copied whole, with its tag and length bytes.
    const size_t in = static_cast<size_t>(issuer.end - issuer.start);
    // The sizes given are those of the caller's buffers; both must fit.
    const bool fits = *serlength >= 0 && n <= static_cast<size_t>(*serlength) && *isslength >= 0 &&
                      in <= static_cast<size_t>(*isslength);
    *serlength = static_cast<int>(n);
    *isslength = static_cast<int>(in);
    // When either buffer is too small, nothing is copied.
    if (!fits) return 0;
    memcpy(serialData, s, n);
    memcpy(issuerData, issuer.start, in);
    return 1;
}

int AscToHex(char* pDst, char* pSrc, int SrcLen) {
    static const char kHex[] = "0123456789ABCDEF";
    if (pDst == nullptr) return 0;
    // A null or negative source gives an empty string.
    if (pSrc == nullptr || SrcLen < 0) SrcLen = 0;
    for (int i = 0; i < SrcLen; ++i) {
        unsigned char b = static_cast<unsigned char>(pSrc[i]);
        // For example, the bytes 0A FF give "0AFF" and a return of 4. pDst needs 2 * SrcLen + 1
        // bytes.
        pDst[2 * i] = kHex[b >> 4];
        pDst[2 * i + 1] = kHex[b & 0x0F];
    }
    pDst[2 * SrcLen] = '\0';
    return 2 * SrcLen;
}

// The same conversion under another name.
int AscToHex_(char* pDst, char* pSrc, int SrcLen) { return AscToHex(pDst, pSrc, SrcLen); }
