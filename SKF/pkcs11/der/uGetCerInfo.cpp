/*
 * Extracts fields from a DER certificate by parsing it into a tree with ParseASN and walking a
 * fixed index path with GetOneNodeInfo. The getters differ only in their path. Element does the
 * parse, lookup, bounds check and copy, and a Tree frees the parse on every return path. The
 * modulus reader parses twice: once over the certificate, then over the key bytes inside its BIT
 * STRING.
 */
#include "uGetCerInfo.h"

#include <cstring>

#include "uASN1.h"

namespace {

// The parse tree lives for one call.
struct Tree {
    tagPVASN1* root;
    int err = 0;
    // err receives ParseASN's code; a null root with err still 0 is reported as -1 by Element.
    Tree(const uint8_t* data, uint32_t len) : root(ParseASN(data, len, &err)) {}
    ~Tree() { ReleaseASN(root); }
};

int Element(const uint8_t* cert, uint32_t len, const int* path, int depth, uint8_t* out, uint32_t* pOutLen) {
    Tree t(cert, len);
    if (!t.root) return t.err ? t.err : -1;
    const tagPVASN1* node = GetOneNodeInfo(t.root, path, depth);
    // A result equal to the root counts as not found, so the whole input is never returned as a
    // field.
    if (!node || node == t.root) return -1;
    const uint32_t total = ASNHeaderLen(node) + node->wLen;
    // Header plus content must lie inside the input: with ulStart 4, a 2-byte header and wLen 10,
    // total is 12 and len must be at least 16.
    if (node->ulStart + total > len) return -1;
    // out may be null to ask for the length only; when given it must hold total bytes.
    if (out) std::memcpy(out, cert + node->ulStart, total);
    if (pOutLen) *pOutLen = total;
    return static_cast<int>(total);
}

}  // namespace

int GetCerVersion(const uint8_t* c, uint32_t n, uint8_t* o, uint32_t* l) {
    static const int p[] = {1, 1, 1, 1};
    return Element(c, n, p, 4, o, l);
}
int GetCerSerialNumber(const uint8_t* c, uint32_t n, uint8_t* o, uint32_t* l) {
    static const int p[] = {1, 1, 2};
    return Element(c, n, p, 3, o, l);
}
int GetCerSignature(const uint8_t* c, uint32_t n, uint8_t* o, uint32_t* l) {
    static const int p[] = {1, 1, 3, 1};
    return Element(c, n, p, 4, o, l);
}
int GetCerIsUser(const uint8_t* c, uint32_t n, uint8_t* o, uint32_t* l) {
    static const int p[] = {1, 1, 4};
    return Element(c, n, p, 3, o, l);
}
int GetCerValidity(const uint8_t* c, uint32_t n, uint8_t* o, uint32_t* l) {
    static const int p[] = {1, 1, 5};
    return Element(c, n, p, 3, o, l);
}
int GetCerSubject(const uint8_t* c, uint32_t n, uint8_t* o, uint32_t* l) {
    static const int p[] = {1, 1, 6};
    return Element(c, n, p, 3, o, l);
}
int GetCerSubjectPublicKeyInfo(const uint8_t* c, uint32_t n, uint8_t* o, uint32_t* l) {
    static const int p[] = {1, 1, 7, 2};
    return Element(c, n, p, 4, o, l);
}

int GetPublicModuleFromCert(const uint8_t* cert, uint32_t len, uint8_t* out) {
    static const int p[] = {1, 1, 7, 2};
    Tree t(cert, len);
    if (!t.root) return -1;
    const tagPVASN1* bits = GetOneNodeInfo(t.root, p, 4);
    // Tag number 3 is BIT STRING; at least 2 content bytes are needed, the unused-bits byte and
    // one key byte.
    if (!bits || bits->bTagNum != 3 || bits->wLen < 2) return -1;
    const uint8_t* key = cert + bits->ulStart + ASNHeaderLen(bits) + 1;  // past the unused-bits byte
    const uint32_t keyLen = bits->wLen - 1u;
    // Offsets (ulStart) in this second tree are relative to key, not to cert.
    Tree k(key, keyLen);
    if (!k.root) return -1;
    static const int m[] = {1, 1};
    const tagPVASN1* mod = GetOneNodeInfo(k.root, m, 2);
    // Tag number 2 is INTEGER; content over 520 bytes is refused so the copy fits out.
    if (!mod || mod->bTagNum != 2 || mod->wLen > 520) return -1;
    std::memcpy(out, key + mod->ulStart + ASNHeaderLen(mod), mod->wLen);
    return mod->wLen;
}
