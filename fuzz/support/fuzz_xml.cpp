// Arbitrary documents into the display-document scanner, whole or in
// pieces, and the Base64 decoding ParseData applies to the display text.
// Output buffers have exactly the size asked for, so AddressSanitizer sees
// any write beyond them.
//
// Input: byte 0 is the piece size (0: everything at once); the rest is the
// document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Base64.h"
#include "uYXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0] ? data[0] : size;
    const char* doc = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;
    std::unique_ptr<TYXML> xml(new TYXML());
    xml->XML_Cinit();
    int rv = 0;
    for (size_t off = 0; off < len && rv == 0; off += piece) {
        size_t n = len - off < piece ? len - off : piece;
        rv = xml->ParseALLXML(doc + off, static_cast<int>(n));
    }
    const bool valid = xml->IsValidXML();
    if (rv != 0 && valid) abort();  // a failed scan never yields a valid document
    xml->IsValidDispay();
    const int dl = xml->GetDiaplayLen(), tl = xml->GetTextAreaLen();
    if (dl < 0 || dl > XML_TEXT_MAX || tl < 0 || tl > XML_TEXT_MAX) abort();
    std::unique_ptr<char[]> display(new char[static_cast<size_t>(dl) + 1]);
    std::unique_ptr<char[]> text(new char[static_cast<size_t>(tl) + 1]);
    if (xml->GetDiaplayStr(display.get(), dl + 1) != dl) abort();
    if (xml->GetTextAreaStr(text.get(), tl + 1) != tl) abort();
    xml->SetHeadDisplayStatus(doc, static_cast<int>(len < 64 ? len : 64));
    xml->SetTrailDisplayStatus(doc, static_cast<int>(len < 64 ? len : 64));
    if (valid) {
        unsigned char hash[100];
        unsigned int hashLen = sizeof hash;
        CBase64().Decode(display.get(), static_cast<unsigned int>(dl), hash, &hashLen);
        if (hashLen > sizeof hash) abort();
    }
    return 0;
}
