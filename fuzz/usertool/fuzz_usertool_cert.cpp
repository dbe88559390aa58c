// The certificate walker on arbitrary bytes: every text stays terminated
// inside its buffer and nothing is read outside the input.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "X509Cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> buf(data, data + size);
    _CertInfo info;
    praseCertInforEx(buf.data(), buf.size(), &info);
    const char* texts[] = {info.DN, info.SerialNo, info.CertDateBegin, info.CertDateEnd, info.OwnerDN};
    for (const char* t : texts)
        if (memchr(t, 0, 256) == nullptr) __builtin_trap();
    _X509 x;
    if (ParseX509Ex(buf.data(), buf.size(), &x)) {
        const unsigned char* ptrs[] = {x.pInfo_Seq, x.pSerial_integer, x.pIssuer_Seq, x.pValidity_Seq, x.pSubject_Seq};
        for (const unsigned char* p : ptrs)
            if (p < buf.data() || p >= buf.data() + buf.size()) __builtin_trap();
    }
    // Time texts of either kind.
    if (size >= 1) {
        char t[32];
        GetTimeText(data[0] & 1 ? 0x17 : 0x18, buf.data() + 1, size - 1, t);
        if (memchr(t, 0, sizeof(t)) == nullptr) __builtin_trap();
    }
    return 0;
}
