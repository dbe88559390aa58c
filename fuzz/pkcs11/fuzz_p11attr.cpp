// C_GetAttributeValue templates and search templates from the fuzz input
// over objects of every class (keys, certificate, data, secret key) as the
// object store answers them. Every attribute value buffer has exactly the
// size the template gives, so a write past it is reported.
//
// Input: byte 0 picks the object, then records of attribute type (2 bytes,
// high bit of the first sets the vendor range), a flag byte (bit 0: value
// pointer given) and a length byte; the rest feeds certificate and data values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "algtables.h"
#include "objstore.h"

using p11::Bytes;

namespace {

p11::ObjectPtr MakeObject(uint8_t pick, const Bytes& tail) {
    auto o = std::make_shared<p11::Object>();
    switch (pick % 6) {
        case 0:
            o->cls = CKO_PUBLIC_KEY;
            o->keyType = CKK_RSA;
            o->publicKey.assign(128, 0xC5);
            break;
        case 1:
            o->cls = CKO_PRIVATE_KEY;
            o->keyType = CKK_RSA;
            o->publicKey.assign(256, 0xA7);
            o->usage = 1;
            break;
        case 2:
            o->cls = pick & 0x80 ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
            o->keyType = CKK_EC;
            o->publicKey.assign(64, 0x11);
            break;
        case 3:
            o->cls = CKO_CERTIFICATE;
            o->value = tail;
            o->valueLoaded = true;
            break;
        case 4:
            o->cls = CKO_DATA;
            o->value = tail;
            o->valueLoaded = true;
            o->application = {'a'};
            break;
        default:
            o->cls = CKO_SECRET_KEY;
            o->keyType = CKK_DES3;
            o->algId = ALG_3DES;
            o->value.assign(24, 0x42);
            break;
    }
    o->label = {'l', 'b'};
    o->id = {'1'};
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    size_t pos = 1;
    std::vector<CK_ATTRIBUTE> tmpl;
    std::vector<std::unique_ptr<uint8_t[]>> bufs;
    while (pos + 4 <= size && tmpl.size() < 64) {
        CK_ATTRIBUTE_TYPE type = static_cast<CK_ATTRIBUTE_TYPE>(data[pos] & 0x7F) << 8 | data[pos + 1];
        if (data[pos] & 0x80) type |= CKA_VENDOR_DEFINED;
        const bool withValue = data[pos + 2] & 1;
        const CK_ULONG len = data[pos + 3];
        pos += 4;
        CK_ATTRIBUTE a{type, nullptr, len};
        if (withValue) {
            bufs.emplace_back(new uint8_t[len ? len : 1]);
            a.pValue = bufs.back().get();
            // Search templates carry values: take them from the input.
            for (CK_ULONG i = 0; i < len; ++i) bufs.back()[i] = pos + i < size ? data[pos + i] : 0;
        }
        tmpl.push_back(a);
    }
    const Bytes tail(data + (pos < size ? pos : size), data + size);
    p11::ObjectPtr o = MakeObject(data[0], tail);
    std::vector<CK_ATTRIBUTE> search = tmpl;
    p11::IsValidObj(*o, search.data(), static_cast<CK_ULONG>(search.size()));
    const CK_RV rv = p11::GetObjAttributeValue(*o, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
    for (const CK_ATTRIBUTE& a : tmpl) {
        // An answer is a length the buffer holds, or the unavailable marker.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            if (rv == CKR_OK) abort();
        }
    }
    return 0;
}
