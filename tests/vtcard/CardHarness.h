// Test helpers: talk to the card in hex text, as the host does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "CardTypes.h"
#include "VirtualCard.h"

namespace vt {
namespace test {

// The card's reply split in two: data holds everything before the last two bytes as upper-case
// hex, so tests compare strings, and sw holds those last two bytes.
struct Answer {
    std::string data;   // upper-case hex
    uint16_t sw = 0;
    // Parses data back into bytes; the FromHex result is not checked.
    Bytes Raw() const { Bytes b; FromHex(data, b); return b; }
};

// Turns the hex APDU into bytes, calls card.Transmit, and makes the trailing two bytes the status
// word; a bare "6A 80" reply gives sw 0x6A80 and empty data. A reply shorter than two bytes
// records a failure and returns sw 0.
inline Answer Send(VirtualCard& card, const std::string& hex) {
    Bytes apdu;
    EXPECT_TRUE(FromHex(hex, apdu)) << hex;
    Bytes out = card.Transmit(apdu);
    Answer a;
    if (out.size() < 2) {
        ADD_FAILURE() << "no status word for " << hex;
        return a;
    }
    a.sw = uint16_t(out[out.size() - 2] << 8 | out.back());
    a.data = ToHex(out.data(), out.size() - 2);
    return a;
}

inline std::string Hex(const Bytes& b) { return ToHex(b); }
// Keeps only the low byte, so 300 (0x12C) gives "2C"; used for one-byte lengths.
inline std::string Hex2(size_t v) { char t[8]; snprintf(t, sizeof t, "%02X", unsigned(v & 0xFF)); return t; }

// A scratch directory per test process.
inline std::string ScratchDir() {
    const char* base = std::getenv("TOLVA_TEST_TMP");
    // One directory per process id, under TOLVA_TEST_TMP or under /tmp when that is unset or
    // empty.
    std::string dir = std::string(base && *base ? base : "/tmp") + "/vtcard." + std::to_string(getpid());
    std::string cmd = "mkdir -p '" + dir + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    return dir;
}

inline std::unique_ptr<VirtualCard> MakeCard(const std::string& profile, const std::string& stateFile = "") {
    CardOptions o;
    o.profile = profile;
    o.stateFile = stateFile;
    o.name = "test-token";
    auto card = CreateVirtualCard(o);
    // EXPECT_TRUE does not stop the test, so callers may still get a null card.
    EXPECT_TRUE(card);
    return card;
}

}  // namespace test
}  // namespace vt
