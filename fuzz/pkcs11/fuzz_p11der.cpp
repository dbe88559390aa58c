// The DER parser, path lookups, certificate getters, the INTEGER header
// reader and the SM2 signature decoder on arbitrary bytes. Every read must
// stay inside the input; builders must give back what the parser reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uASN1.h"
#include "uGetCerInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    // An exact-size copy: any read past it is reported.
    std::vector<uint8_t> in(data, data + size);
    const uint32_t n = static_cast<uint32_t>(size);
    int err = 0;
    if (tagPVASN1* root = ParseASN(in.data(), n, &err)) {
        const int paths[][4] = {{1, 1, 1, 1}, {1, 1, 2, 0}, {1, 1, 7, 2}, {1, 2, 0, 0}, {2, 1, 0, 0}};
        for (const auto& p : paths) {
            const int depth = p[3] ? 4 : p[2] ? 3 : 2;
            const int len = GetInfo(root, p, depth, in.data(), n, nullptr);
            if (len >= 0) {
                std::vector<uint8_t> dst(static_cast<size_t>(len));
                if (GetInfo(root, p, depth, in.data(), n, dst.data()) != len) abort();
            }
        }
        ReleaseASN(root);
    }
    std::vector<uint8_t> out(4096);
    uint32_t outLen = 0;
    int (*getters[])(const uint8_t*, uint32_t, uint8_t*, uint32_t*) = {
        GetCerVersion, GetCerSerialNumber, GetCerSignature, GetCerIsUser, GetCerValidity, GetCerSubject,
        GetCerSubjectPublicKeyInfo};
    for (auto get : getters) {
        const int total = get(in.data(), n, nullptr, &outLen);
        if (total > 0) {
            if (static_cast<size_t>(total) > size) abort();
            std::vector<uint8_t> el(static_cast<size_t>(total));
            get(in.data(), n, el.data(), &outLen);
            if (outLen != static_cast<uint32_t>(total)) abort();
        }
    }
    uint8_t mod[520];
    GetPublicModuleFromCert(in.data(), n, mod);
    uint8_t rs[64];
    DecodeSM2SignatureDER(in.data(), n, rs);
    // The header reader reads at most 8 bytes of header, then its content.
    if (size >= 8) {
        int hdr = 0;
        const int len = PraseASN1(&hdr, in.data());
        if (len >= 0 && (hdr < 2 || hdr > 7)) abort();
    }
    // Whatever the builder writes, the parser reads back whole.
    if (size <= 4000) {
        const int total = ComposeDER(in.data(), n, 4, ASN_UNIVERSAL, ASN_PRIMITIVE, out.data());
        tagPVASN1 d{};
        if (total < 0 || GetOneASNInfo(out.data(), static_cast<uint32_t>(total), &d) != 0 || d.wLen != n) abort();
    }
    return 0;
}
