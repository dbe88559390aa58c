// Feeds arbitrary APDU sequences to the card OS. Every command must get at
// least a status word, nothing may crash, and the card must not grow without
// bound (pending responses and chain buffers stay small).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "VirtualCard.h"

namespace {

vt::VirtualCard& Card(size_t which) {
    static std::unique_ptr<vt::VirtualCard> cards[3];
    static const char* profiles[] = {"current+nokey", "legacy", "cos40+keepsession"};
    if (!cards[which]) {
        vt::CardOptions o;
        o.profile = profiles[which];
        o.name = "fuzz";
        cards[which] = vt::CreateVirtualCard(o);
        cards[which]->SetKeyPolicy(vt::KeyPolicy::ConfirmAfter, 0);
    }
    return *cards[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vt::VirtualCard& card = Card(data[0] % 3);
    if (data[0] & 0x80) card.PowerCycle();
    // The input is a list of commands: one length byte, then that many bytes.
    size_t i = 1;
    while (i < size) {
        size_t len = data[i++];
        if (len > size - i) len = size - i;
        vt::Bytes apdu(data + i, data + i + len);
        i += len;
        vt::Bytes out = card.Transmit(apdu);
        if (out.size() < 2 || out.size() > 2 + 1024 + 16) std::abort();
    }
    return 0;
}
