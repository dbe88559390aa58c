// A small DER toolkit: a parser into element descriptors, path lookups, the
// INTEGER header reader used on key material and the element builders.
// Only the low-tag-number form (tags 0..30) is understood.
#pragma once

#include <cstddef>
#include <cstdint>

#define ASN_MAX_CHILDREN 100

enum TASNClass { ASN_UNIVERSAL = 0, ASN_APPLICATION = 1, ASN_CONTEXT = 2, ASN_PRIVATE = 3 };
enum TASNType { ASN_PRIMITIVE = 0, ASN_CONSTRUCTED = 1 };

struct tagPVASN1 {
    uint32_t ulStart;     // offset of the first header byte in the parsed buffer
    uint16_t wLen;        // content length
    uint8_t bExtLen;      // length bytes after 0x8n (0: short form)
    uint8_t bClass;
    uint8_t bConstructed;
    uint8_t bTagNum;
    uint16_t wChildren;
    tagPVASN1* pChild[ASN_MAX_CHILDREN];
};

// Header length of an element: identifier, first length byte, extra length bytes.
inline uint32_t ASNHeaderLen(const tagPVASN1* d) { return 2u + d->bExtLen; }

uint8_t GetASN1Class(uint8_t id);
uint8_t GetASN1TYPE(uint8_t id);
uint8_t GetASN1TagNum(uint8_t id);

// One header at p (n bytes available): 0, -1 high tag number, -3 more than
// four length bytes, -4 header or content beyond n.
int GetOneASNInfo(const uint8_t* p, uint32_t n, tagPVASN1* desc);
// The elements in len bytes from start become children of desc, constructed
// ones are parsed recursively. 0 or -1.
int DecomposeASN(const uint8_t* data, uint32_t len, tagPVASN1* desc, uint32_t start);
// Whole buffer: a root whose children are the top-level elements. Null on a
// malformed buffer (*pErr gets the code). Free with ReleaseASN.
tagPVASN1* ParseASN(const uint8_t* data, uint32_t len, int* pErr = nullptr);
void ReleaseASN(tagPVASN1* desc);
int CreateASN();

// Paths are 1-based child positions from the root.
const tagPVASN1* GetOneNodeInfo(const tagPVASN1* root, const int* path, int depth);
// Content length of the element at path (content copied to dst when given), -1 for a bad path.
int GetInfo(const tagPVASN1* root, const int* path, int depth, const uint8_t* data, uint32_t len, uint8_t* dst);

// Header of the element at p: returns the content length and sets *headerLen
// to the offset of its first content byte; a 00 in front of a byte with the
// top bit set is skipped. -1 for a malformed header.
int PraseASN1(int* headerLen, const uint8_t* p);
uint32_t ArraytoUL(const uint8_t* p, int n);

// Builders: total length written; a null out only computes it. -1 on bad input.
int ComposeDER(const uint8_t* content, uint32_t len, uint8_t tagNumber, TASNClass cls, TASNType constructed,
               uint8_t* out);
int ComposeDERBoolean(bool value, uint8_t* out);
int ComposeDERBigInteger(const uint8_t* value, uint32_t len, uint8_t* out);
int ComposeDERBITString(const uint8_t* bits, uint32_t len, uint8_t unusedBits, uint8_t* out);
int ComposeDEROCTString(const uint8_t* value, uint32_t len, uint8_t* out);
int ComposeDERNULL(uint8_t* out);
int ComposeDERSquence(const uint8_t* content, uint32_t len, uint8_t* out);
int ComposeDERSet(const uint8_t* content, uint32_t len, uint8_t* out);
int ComposeDEROID(const uint32_t* arcs, int count, uint8_t* out, TASNClass cls = ASN_UNIVERSAL,
                  uint8_t tagNumber = 6);
int ComposeDERROID(const uint32_t* arcs, int count, uint8_t* out);
// Base-128 arc: bytes written (null out computes).
int GetOIDChar(uint32_t arc, uint8_t* out);
// Decodes one base-128 arc of len bytes; -1 when it does not end in len bytes or overflows.
long GetOIDValue(const uint8_t* bytes, int len);

// SM2 signature r || s (32 bytes each) as SEQUENCE { INTEGER r, INTEGER s }
// in minimal DER; returns its length (at most 72).
int EncodeSM2SignatureDER(const uint8_t* r, const uint8_t* s, uint8_t* out);
// DER SEQUENCE { INTEGER r, INTEGER s } back to r || s (32 bytes each); false when malformed.
bool DecodeSM2SignatureDER(const uint8_t* der, uint32_t len, uint8_t* rs);
