// The virtual token's card OS as the testbed sees it: APDU bytes in,
// response bytes (data then SW1 SW2) out. No USB, no umockdev here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

// What the owner does when the card waits for a key press.
enum class KeyPolicy {
    Manual,         // wait for Press()/Cancel() (tolva-vtoken ctl press|cancel)
    ConfirmAfter,   // confirm by itself after policyDelayMs
    Cancel,         // the owner refuses: 6985
    NeverAnswer,    // nobody touches the key: the wait runs out (9302)
};

struct CardOptions {
    std::string profile = "current";   // "legacy", "cos40", "current", options as "+x" (see README)
    std::string stateFile;             // empty: nothing persists
    std::string serial;                // empty: derived from the token name
    std::string name = "token";
};

class VirtualCard {
public:
    virtual ~VirtualCard() = default;

    // One command APDU; never throws; always answers at least a status word.
    virtual Bytes Transmit(const Bytes& apdu) = 0;

    // Unplug and replug: volatile state (security state, current DF,
    // challenge, link session key, chains, pending key press) is cleared.
    virtual void PowerCycle() = 0;

    // The owner's key.
    virtual void Press() = 0;
    virtual void CancelPress() = 0;
    virtual void SetKeyPolicy(KeyPolicy policy, int delayMs = 0) = 0;

    // Failure injection for tests: answer `sw` to the next command whose
    // header starts with `prefix` (hex text, e.g. "80F2"); count < 0: always.
    // The prefix is compared with the whole command in upper-case hex, so a
    // longer prefix refuses one particular row of an initialisation script.
    // Inside the encrypted link the plain command is compared and the
    // status word travels encrypted.
    virtual void InjectStatus(const std::string& hexPrefix, uint16_t sw, int count = 1) = 0;
    virtual void ClearInjections() = 0;

    // Persist the persistent part now (also done after every change).
    virtual bool Save() = 0;

    // --- Additions for the testbed and tools (all optional to use). ---

    // One line per command and answer ("> 00A4000002ADF1 SELECT" and
    // "< 9000"); secrets (PINs, PIN blocks, keys) are masked with asterisks.
    virtual void SetTrace(std::function<void(const std::string&)> sink) { (void)sink; }

    // Transport failure: after DropTransport(true), or when a command
    // matches InjectDrop, TransportDropped() stays true (until
    // DropTransport(false) or PowerCycle) and Transmit answers 6F00; the
    // testbed polls the flag and fails its USB exchange instead.
    virtual void DropTransport(bool dropped) { (void)dropped; }
    virtual bool TransportDropped() const { return false; }
    virtual void InjectDrop(const std::string& hexPrefix, int count = 1) { (void)hexPrefix; (void)count; }

    // The profile in force (the state file's one wins over the options').
    virtual std::string ProfileName() const { return std::string(); }
};

std::unique_ptr<VirtualCard> CreateVirtualCard(const CardOptions& options);

}  // namespace vt
