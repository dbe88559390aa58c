// Virtual tokens for the base-layer tests: plug one of a profile, open it
// through the real transports, and look at the APDU trace.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "Testbed.h"

namespace bspb_test {

vt::Testbed& Bed();

// A plugged and opened token; closed when the test ends.
class TokenTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override;
    void TearDown() override;
    // Plugs a token of `profile` and opens it into dev_. A legacy token
    // comes without application: it is formatted first (user PIN kUserPin).
    bool Open(const std::string& profile);
    // Plugs a token and makes a handle without the base layer's open (which
    // needs the application), as the formatting tools do.
    bool OpenRaw(const std::string& profile);

    std::vector<vt::TraceEntry> Trace() const { return Bed().Trace(id_); }
    void ClearTrace() { Bed().ClearTrace(); }
    // Commands of the trace starting with `prefix`.
    std::vector<std::string> Commands(const std::string& prefix) const;
    vt::VirtualCard* Card() const { return Bed().Card(id_); }
    // The trace shows plain commands only without the encrypted link.
    bool Plain() const { return profile_.find("nolink") != std::string::npos; }

    int id_ = -1;
    HDEVICE dev_ = nullptr;
    bool raw_ = false;
    std::string profile_;

private:
    bool Plug(const std::string& profile, std::string* devStr);
    void CloseDev();
};

// User PIN of a delivered token, and of a formatted legacy token.
extern const char kUserPin[];

// Hex helpers for expectations.
std::string Hex(const std::string& ascii);

}  // namespace bspb_test
