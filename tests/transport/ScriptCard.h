// A card whose answers the test chooses: for frame- and length-level cases
// that a real card OS never produces on purpose.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "VirtualCard.h"

class ScriptCard : public vt::VirtualCard {
public:
    using Responder = std::function<vt::Bytes(const vt::Bytes&)>;
    // Default: echo the command's data field, then 9000.
    explicit ScriptCard(Responder r = nullptr) : respond_(std::move(r)) {}

    vt::Bytes Transmit(const vt::Bytes& apdu) override {
        std::lock_guard<std::mutex> lock(mu_);
        ++transmits_;
        if (respond_) return respond_(apdu);
        vt::Bytes out;
        if (apdu.size() > 5) out.assign(apdu.begin() + 5, apdu.end());
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }
    void PowerCycle() override { ++powerCycles_; }
    void Press() override { ++presses; }
    void CancelPress() override { ++cancels; }
    void SetKeyPolicy(vt::KeyPolicy p, int delayMs) override {
        policy = p;
        policyDelayMs = delayMs;
    }
    void InjectStatus(const std::string&, uint16_t, int) override {}
    void ClearInjections() override {}
    bool Save() override { return true; }

    int transmits() {
        std::lock_guard<std::mutex> lock(mu_);
        return transmits_;
    }
    int powerCycles() const { return powerCycles_; }

    std::atomic<int> presses{0}, cancels{0};
    std::atomic<vt::KeyPolicy> policy{vt::KeyPolicy::Manual};
    std::atomic<int> policyDelayMs{0};

private:
    std::mutex mu_;
    Responder respond_;
    int transmits_ = 0;
    std::atomic<int> powerCycles_{0};
};

// Hangs in Transmit until it is power-cycled, like a token waiting for a key
// press when it is pulled out.
class HangingCard : public ScriptCard {
public:
    vt::Bytes Transmit(const vt::Bytes&) override {
        std::unique_lock<std::mutex> lock(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return cycled; });
        return {0x69, 0x85};
    }
    void PowerCycle() override {
        std::lock_guard<std::mutex> lock(mu);
        cycled = true;
        cv.notify_all();
    }
    void WaitInside() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return inside; });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, cycled = false;
};
