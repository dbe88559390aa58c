/*
 * Manages one pending result that waits for the user to press the token's key, kept in s_.press.
 * Start stores the result with a deadline, Press and Cancel mark it from outside, and Collect
 * hands it out once confirmed. Until then Collect reports the seconds left, or times the result
 * out; every outcome except waiting clears the slot. pressPolicy lets the emulation confirm,
 * cancel or never answer by itself.
 */
#include "CardServices.h"

namespace vt {
namespace {
using Clock = std::chrono::steady_clock;
}

Reply KeyPress::Start(PendingPress::Kind kind, uint16_t fid, Bytes result, uint16_t resultSw) {
    uint8_t wait = kind == PendingPress::Erase ? 5 : s_.waitSeconds;
    // A wait of 0 becomes 60 seconds.
    if (wait == 0) wait = 60;
    PendingPress p;
    p.kind = kind;
    p.fid = fid;
    p.result = std::move(result);
    p.resultSw = resultSw;
    p.start = Clock::now();
    p.deadline = p.start + std::chrono::seconds(wait);
    p.cancelled = s_.pressPolicy == KeyPolicy::Cancel;
    s_.press = std::move(p);
    // A token with a key but no count-down (device type 0x20) says only
    // that it waits.
    if (s_.profile.deviceType == 0x20) return sw::kWaitKey;
    // The status's low byte carries the wait in seconds, 0x3C for 60.
    return Reply(uint16_t(sw::kWrongLe | wait));
}

void KeyPress::Refresh() {
    PendingPress& p = s_.press;
    if (p.kind == PendingPress::None || p.confirmed || p.cancelled) return;
    if (s_.pressPolicy == KeyPolicy::ConfirmAfter && Clock::now() >= p.start + std::chrono::milliseconds(s_.pressDelayMs))
        p.confirmed = true;
}

Reply KeyPress::Collect(PendingPress::Kind kind, uint16_t fid, bool& delivered) {
    delivered = false;
    Refresh();
    PendingPress& p = s_.press;
    // Identifiers are compared only when both are nonzero, so 0 on either side matches any.
    if (p.kind == PendingPress::None || p.kind != kind || (fid && p.fid && fid != p.fid))
        return sw::kConditions;
    if (p.cancelled) {
        s_.press = PendingPress();
        return sw::kConditions;
    }
    if (!p.confirmed) {
        auto now = Clock::now();
        if (s_.pressPolicy == KeyPolicy::NeverAnswer || now >= p.deadline) {
            // Nobody pressed the key in time (NeverAnswer skips the wait).
            s_.press = PendingPress();
            return sw::kKeyTimeout;
        }
        // Seconds left round up, so 4.2 s gives 5, and the count is capped at 255 to fit the low
        // byte.
        auto left = std::chrono::duration_cast<std::chrono::seconds>(p.deadline - now).count() + 1;
        if (left > 255) left = 255;
        return Reply(uint16_t(sw::kWrongLe | uint16_t(left)));
    }
    Bytes result = std::move(p.result);
    uint16_t rsw = p.resultSw;
    s_.press = PendingPress();
    delivered = true;
    if (rsw != sw::kOk) return rsw;
    if (result.empty()) return sw::kOk;
    return s_.Pending(std::move(result));
}

void KeyPress::Press() {
    // Confirming and cancelling exclude each other: once one is set, the other call is ignored.
    if (s_.press.kind != PendingPress::None && !s_.press.cancelled) s_.press.confirmed = true;
}

void KeyPress::Cancel() {
    if (s_.press.kind != PendingPress::None && !s_.press.confirmed) s_.press.cancelled = true;
}

Reply KeyPress::CancelCommand(const Command&) {
    s_.press = PendingPress();
    return sw::kOk;
}

}  // namespace vt
