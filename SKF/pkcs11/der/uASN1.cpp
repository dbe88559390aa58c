/*
 * Parses a DER buffer into a tree of tagPVASN1 nodes that record offsets into the caller's buffer
 * rather than copies. A synthetic root holds the top-level elements, and each node holds up to 100
 * children. GetOneNodeInfo walks the tree by 1-based child positions, and GetInfo uses the stored
 * offsets to copy an element's content out of the same buffer, which must stay unchanged. The
 * builders return the encoded size and write only when given an output pointer, so a caller can
 * size the buffer first. OID arcs use base-128 groups, and SM2 signatures convert between raw r ||
 * s and a two-INTEGER SEQUENCE.
 */
#include "uASN1.h"

#include <cstring>
#include <new>

namespace {

// Nesting deeper than this is refused: hostile input must not exhaust the stack.
constexpr int kMaxDepth = 32;

// Each child is linked into its parent before it is parsed, so on any error ReleaseASN on the root
// frees the partial tree. GetOneASNInfo checks the content against end - pos, and pos must land
// exactly on end.
int Decompose(const uint8_t* data, uint32_t len, tagPVASN1* desc, uint32_t start, int depth) {
    if (depth > kMaxDepth) return -1;
    uint32_t pos = start;
    const uint32_t end = start + len;
    while (pos < end) {
        if (desc->wChildren >= ASN_MAX_CHILDREN) return -1;  // the fill check below cannot pass
        tagPVASN1* child = new (std::nothrow) tagPVASN1;
        if (!child) return -1;
        std::memset(child, 0, sizeof(*child));
        desc->pChild[desc->wChildren++] = child;
        if (GetOneASNInfo(data + pos, end - pos, child) != 0) return -1;
        child->ulStart = pos;
        const uint32_t total = ASNHeaderLen(child) + child->wLen;
        // A constructed element's content is parsed as its own region: wLen bytes starting just
        // after its header.
        if (child->bConstructed &&
            Decompose(data, child->wLen, child, pos + ASNHeaderLen(child), depth + 1) != 0)
            return -1;
        pos += total;
    }
    return pos == end ? 0 : -1;
}

}  // namespace

// The identifier byte holds the class in bits 7-6, the constructed flag in bit 5 and the tag
// number in bits 4-0. For example, 0x30 gives class 0, constructed 1, tag 16.
uint8_t GetASN1Class(uint8_t id) { return static_cast<uint8_t>(id >> 6); }
uint8_t GetASN1TYPE(uint8_t id) { return static_cast<uint8_t>((id >> 5) & 1); }
uint8_t GetASN1TagNum(uint8_t id) { return static_cast<uint8_t>(id & 0x1F); }

int GetOneASNInfo(const uint8_t* p, uint32_t n, tagPVASN1* desc) {
    if (!p || !desc || n < 2) return -4;
    const uint8_t id = p[0];
    // Tag number 31 announces the multi-byte tag form, which the descriptor cannot hold.
    if (GetASN1TagNum(id) == 31) return -1;
    desc->bClass = GetASN1Class(id);
    desc->bConstructed = GetASN1TYPE(id);
    desc->bTagNum = GetASN1TagNum(id);
    uint32_t len = p[1];
    uint8_t ext = 0;
    // In long form the low bits count the length bytes. For example, 82 01 00 gives ext 2 and len
    // 256.
    if (len & 0x80) {
        ext = static_cast<uint8_t>(len & 0x7F);
        if (ext > 4) return -3;
        if (ext == 0 || 2u + ext > n) return -4;  // indefinite length is not DER
        len = 0;
        for (uint8_t i = 0; i < ext; ++i) len = (len << 8) | p[2 + i];
    }
    // The descriptor keeps 16 bits of length; anything longer cannot be described.
    if (len > 0xFFFF || len > n - 2u - ext) return -4;
    desc->bExtLen = ext;
    desc->wLen = static_cast<uint16_t>(len);
    return 0;
}

int DecomposeASN(const uint8_t* data, uint32_t len, tagPVASN1* desc, uint32_t start) {
    if (!data || !desc) return -1;
    return Decompose(data, len, desc, start, 0);
}

// The root stands for the whole buffer and has no header of its own. Its wLen is clamped to 16
// bits and is not used for parsing. Null or empty data yields -1.
tagPVASN1* ParseASN(const uint8_t* data, uint32_t len, int* pErr) {
    tagPVASN1* root = new (std::nothrow) tagPVASN1;
    if (!root) {
        if (pErr) *pErr = -1;
        return nullptr;
    }
    std::memset(root, 0, sizeof(*root));
    root->bConstructed = 1;
    root->wLen = static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len);
    int rc = data && len ? DecomposeASN(data, len, root, 0) : -1;
    if (pErr) *pErr = rc;
    if (rc != 0) {
        ReleaseASN(root);
        return nullptr;
    }
    return root;
}

void ReleaseASN(tagPVASN1* desc) {
    if (!desc) return;
    // The loop is bounded by ASN_MAX_CHILDREN as well as wChildren, so it never reads past pChild.
    for (uint16_t i = 0; i < desc->wChildren && i < ASN_MAX_CHILDREN; ++i) ReleaseASN(desc->pChild[i]);
    delete desc;
}

// This has no effect and always reports 1.
int CreateASN() { return 1; }

// Depth 0 returns the root itself. A path of {1, 2} selects the second child of the first
// top-level element.
const tagPVASN1* GetOneNodeInfo(const tagPVASN1* root, const int* path, int depth) {
    const tagPVASN1* node = root;
    for (int i = 0; node && i < depth; ++i) {
        if (path[i] < 1 || path[i] > node->wChildren) return nullptr;
        node = node->pChild[path[i] - 1];
    }
    return node;
}

int GetInfo(const tagPVASN1* root, const int* path, int depth, const uint8_t* data, uint32_t len, uint8_t* dst) {
    const tagPVASN1* node = GetOneNodeInfo(root, path, depth);
    // The root is refused because it has no header in the buffer to compute an offset from.
    if (!node || node == root) return -1;
    const uint32_t from = node->ulStart + ASNHeaderLen(node);
    if (from + node->wLen > len) return -1;
    if (dst) std::memcpy(dst, data + from, node->wLen);
    return node->wLen;
}

// The bytes are read big-endian. With more than four bytes, the earliest ones are shifted out.
uint32_t ArraytoUL(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The identifier byte is not checked. For example, 02 21 00 80 ... returns 32 with *headerLen 3,
// because the 00 sign byte is skipped.
int PraseASN1(int* headerLen, const uint8_t* p) {
    if (!p || !headerLen) return -1;
    int hdr = 2;
    uint32_t len = p[1];
    if (len >= 0x80) {
        const int n = static_cast<int>(len & 0x7F);
        if (n < 1 || n > 4) return -1;  // more would not fit the result
        len = ArraytoUL(p + 2, n);
        hdr += n;
    }
    if (len > 0x7FFFFFFF) return -1;
    if (len >= 2 && p[hdr] == 0x00 && (p[hdr + 1] & 0x80)) {
        ++hdr;
        --len;
    }
    *headerLen = hdr;
    return static_cast<int>(len);
}

namespace {
// Identifier and length bytes; returns their count (at most 6).
int Header(uint8_t id, uint32_t len, uint8_t* out) {
    // Long form uses the fewest length bytes possible. For example, length 300 becomes 82 01 2C,
    // giving h = 4.
    int h = 0;
    out[h++] = id;
    if (len < 0x80) {
        out[h++] = static_cast<uint8_t>(len);
    } else {
        int n = len > 0xFFFFFF ? 4 : len > 0xFFFF ? 3 : len > 0xFF ? 2 : 1;
        out[h++] = static_cast<uint8_t>(0x80 | n);
        for (int i = n - 1; i >= 0; --i) out[h++] = static_cast<uint8_t>(len >> (8 * i));
    }
    return h;
}
}  // namespace

int ComposeDER(const uint8_t* content, uint32_t len, uint8_t tagNumber, TASNClass cls, TASNType constructed,
               uint8_t* out) {
    // Null content is accepted when out is null, since only the size is computed then. Tags above
    // 30 would need the multi-byte tag form.
    if (tagNumber > 30 || (len && !content && out)) return -1;
    uint8_t hdr[6];
    const uint8_t id =
        static_cast<uint8_t>((static_cast<unsigned>(cls) & 3) << 6 | (constructed ? 0x20 : 0) | tagNumber);
    const int h = Header(id, len, hdr);
    if (out) {
        // Content first: it may already sit where the header goes.
        if (len) std::memmove(out + h, content, len);
        std::memcpy(out, hdr, static_cast<size_t>(h));
    }
    return h + static_cast<int>(len);
}

int ComposeDERBoolean(bool value, uint8_t* out) {
    // True is encoded as 0xFF because DER requires all bits set.
    const uint8_t b = value ? 0xFF : 0x00;
    return ComposeDER(&b, 1, 1, ASN_UNIVERSAL, ASN_PRIMITIVE, out);
}

int ComposeDERBigInteger(const uint8_t* value, uint32_t len, uint8_t* out) {
    return ComposeDER(value, len, 2, ASN_UNIVERSAL, ASN_PRIMITIVE, out);
}

// The content is the unused-bits count followed by the bits, hence len + 1 in the header.
int ComposeDERBITString(const uint8_t* bits, uint32_t len, uint8_t unusedBits, uint8_t* out) {
    uint8_t hdr[6];
    const int h = Header(0x03, len + 1, hdr);
    if (out) {
        if (len) std::memmove(out + h + 1, bits, len);
        out[h] = unusedBits;
        std::memcpy(out, hdr, static_cast<size_t>(h));
    }
    return h + 1 + static_cast<int>(len);
}

int ComposeDEROCTString(const uint8_t* value, uint32_t len, uint8_t* out) {
    return ComposeDER(value, len, 4, ASN_UNIVERSAL, ASN_PRIMITIVE, out);
}

int ComposeDERNULL(uint8_t* out) {
    const uint8_t z = 0;
    return ComposeDER(&z, 1, 5, ASN_UNIVERSAL, ASN_PRIMITIVE, out);
}

int ComposeDERSquence(const uint8_t* content, uint32_t len, uint8_t* out) {
    return ComposeDER(content, len, 16, ASN_UNIVERSAL, ASN_CONSTRUCTED, out);
}

int ComposeDERSet(const uint8_t* content, uint32_t len, uint8_t* out) {
    return ComposeDER(content, len, 17, ASN_UNIVERSAL, ASN_CONSTRUCTED, out);
}

// Arc 840 gives the groups 6 and 72, written as 86 48 with the continuation bit on all but the
// last byte. A 32-bit arc needs at most 5 bytes.
int GetOIDChar(uint32_t arc, uint8_t* out) {
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = static_cast<uint8_t>(arc & 0x7F);
        arc >>= 7;
    } while (arc);
    if (out)
        for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(tmp[n - 1 - i] | (i < n - 1 ? 0x80 : 0));
    return n;
}

// The continuation bit must be set on every byte except the last, so 86 48 decodes to 840. Five
// groups carry 35 bits, hence the final range check.
long GetOIDValue(const uint8_t* bytes, int len) {
    if (!bytes || len < 1 || len > 5) return -1;
    unsigned long v = 0;
    for (int i = 0; i < len; ++i) {
        v = (v << 7) | (bytes[i] & 0x7F);
        const bool more = bytes[i] & 0x80;
        if (more != (i < len - 1)) return -1;
    }
    return v > 0xFFFFFFFFul ? -1 : static_cast<long>(v);
}

namespace {
int ComposeArcs(const uint32_t* arcs, int count, uint8_t tag, TASNClass cls, uint8_t* out) {
    uint8_t body[512];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        // The loop stops before an arc could need more than the 5 bytes still free in body.
        if (n + 5 > static_cast<int>(sizeof body)) return -1;
        n += GetOIDChar(arcs[i], body + n);
    }
    return ComposeDER(body, static_cast<uint32_t>(n), tag, cls, ASN_PRIMITIVE, out);
}
}  // namespace

// The first two arcs are merged as 40 * first + second, so {1, 2, 840} encodes as 06 03 2A 86 48.
// The check against 0xFFFFFFFF - 80 keeps the merge from overflowing for the largest first arc.
int ComposeDEROID(const uint32_t* arcs, int count, uint8_t* out, TASNClass cls, uint8_t tagNumber) {
    if (!arcs || count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || count > 100) return -1;
    if (arcs[1] > 0xFFFFFFFFu - 80) return -1;
    uint32_t joined[100];
    joined[0] = 40 * arcs[0] + arcs[1];
    for (int i = 2; i < count; ++i) joined[i - 1] = arcs[i];
    return ComposeArcs(joined, count - 1, tagNumber, cls, out);
}

// A relative OID (tag 13) has no merged first pair, so every arc is encoded as given.
int ComposeDERROID(const uint32_t* arcs, int count, uint8_t* out) {
    if (!arcs || count < 1 || count > 100) return -1;
    return ComposeArcs(arcs, count, 13, ASN_UNIVERSAL, out);
}

namespace {
// INTEGER of a 32-byte unsigned value, minimal: leading zeros dropped, a 00
// in front of a top bit.
int IntegerOf(const uint8_t* v, uint8_t* out) {
    // The scan stops at index 31, so an all-zero value still yields the single byte 02 01 00. A
    // value starting with 0x80 becomes 02 21 00 80 ..., 35 bytes in total.
    int i = 0;
    while (i < 31 && v[i] == 0) ++i;
    const int n = 32 - i;
    const bool pad = v[i] & 0x80;
    out[0] = 0x02;
    out[1] = static_cast<uint8_t>(n + (pad ? 1 : 0));
    int o = 2;
    if (pad) out[o++] = 0;
    std::memcpy(out + o, v + i, static_cast<size_t>(n));
    return o + n;
}

// Only short-form lengths are accepted. Sign zeros beyond 32 bytes are skipped, and shorter values
// are right-aligned into the 32 bytes. *used covers the header, the skipped zeros and the value.
bool ReadInteger(const uint8_t* p, uint32_t avail, uint32_t* used, uint8_t* v32) {
    if (avail < 2 || p[0] != 0x02 || p[1] & 0x80) return false;
    uint32_t n = p[1];
    if (n == 0 || n + 2 > avail) return false;
    const uint8_t* b = p + 2;
    while (n > 32 && *b == 0) {
        ++b;
        --n;
    }
    if (n > 32) return false;
    std::memset(v32, 0, 32);
    std::memcpy(v32 + 32 - n, b, n);
    *used = static_cast<uint32_t>(b - p) + n;
    return true;
}
}  // namespace

// Each INTEGER takes at most 35 bytes, so the body fits in 70 bytes and the outer length always
// fits the short form.
int EncodeSM2SignatureDER(const uint8_t* r, const uint8_t* s, uint8_t* out) {
    uint8_t body[70];
    int n = IntegerOf(r, body);
    n += IntegerOf(s, body + n);
    out[0] = 0x30;
    out[1] = static_cast<uint8_t>(n);
    std::memcpy(out + 2, body, static_cast<size_t>(n));
    return n + 2;
}

bool DecodeSM2SignatureDER(const uint8_t* der, uint32_t len, uint8_t* rs) {
    // The minimum of 8 bytes is a SEQUENCE header plus two one-byte INTEGERs. The outer length
    // must cover len exactly, and the final check rejects bytes after s.
    if (!der || len < 8 || der[0] != 0x30 || der[1] & 0x80 || der[1] + 2u != len) return false;
    uint32_t a = 0, b = 0;
    if (!ReadInteger(der + 2, len - 2, &a, rs)) return false;
    if (!ReadInteger(der + 2 + a, len - 2 - a, &b, rs + 32)) return false;
    return 2 + a + b == len;
}
