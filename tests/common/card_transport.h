// An in-process transport that hands each frame straight to a virtual card,
// for tests and benchmarks that watch or time the host stack without a
// device in between.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "MSP.h"
#include "TSPBase.h"
#include "VirtualCard.h"

namespace tolva_test {

class CardTransport : public CTSPBase {
public:
    // With a name, the transport lists one device of that name.
    explicit CardTransport(vt::VirtualCard* card, std::string name = {}) : card_(card), name_(std::move(name)) {
        ADeviceType = 9;
    }
    bool Init() override { return true; }
    void DeInit() override {}
    int EnumDevices(char* list) override {
        if (name_.empty()) return 0;
        memcpy(list, name_.c_str(), name_.size() + 1);
        return 1;
    }
    void* OpenDevice(char*) override { return card_; }
    void CloseDevice(void*) override {}
    int SendData(void*, unsigned char* pData, unsigned long DataLen, unsigned char* pReturnData) override {
        vt::Bytes r = Exchange(vt::Bytes(pData, pData + DataLen));
        size_t n = std::min<size_t>(r.size(), 1024);
        memcpy(pReturnData, r.data(), n);
        return static_cast<int>(n);
    }

protected:
    // One frame to the card and its answer; subclasses watch or time it.
    virtual vt::Bytes Exchange(const vt::Bytes& frame) { return card_->Transmit(frame); }

    vt::VirtualCard* card_;

private:
    std::string name_;
};

// Hands a transport to the message service, which owns it from then on, in
// its first free slot (the last one is never taken).
inline void InstallTransport(CTSPBase* tsp) {
    int slot = 0;
    while (slot < MSP_TSP_SLOTS - 1 && msp.m_pTSPSet[slot]) ++slot;
    msp.m_pTSPSet[slot] = tsp;
}

}  // namespace tolva_test
