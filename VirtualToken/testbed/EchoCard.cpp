/*
 * Answers every command with its data field (the bytes after the five-byte header) followed by
 * 9000; a header-only or shorter APDU gets just 9000. All other card operations do nothing, and
 * Save always reports success.
 */
#include "EchoCard.h"

namespace vt {

namespace {

class EchoCard : public VirtualCard {
public:
    Bytes Transmit(const Bytes& apdu) override {
        Bytes out;
        if (apdu.size() > 5) out.assign(apdu.begin() + 5, apdu.end());
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }
    void PowerCycle() override {}
    void Press() override {}
    void CancelPress() override {}
    void SetKeyPolicy(KeyPolicy, int) override {}
    void InjectStatus(const std::string&, uint16_t, int) override {}
    void ClearInjections() override {}
    bool Save() override { return true; }
};

}  // namespace

std::unique_ptr<VirtualCard> CreateEchoCard() { return std::make_unique<EchoCard>(); }

}  // namespace vt
