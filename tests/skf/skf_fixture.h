// Virtual tokens for the SKF tests: plug tokens, connect through the SKF
// exports and reach the base-layer handle behind an SKF handle.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SKFContext.h"
#include "SKFInit.h"
#include "Testbed.h"

namespace skft {

vt::Testbed& Bed();

// The default user PIN of a delivered virtual token.
constexpr const char* kUserPin = "36052917";

class SkfTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a bulk-only token of the profile; returns its id (or -1).
    int Plug(const std::string& profile = "current");
    // The SKF device name of a plugged token (device string + "01").
    std::string Name(int id) const;
    // Plugs a token and connects to it.
    DEVHANDLE PlugAndConnect(const std::string& profile = "current", int* pId = nullptr);
    // The base-layer device behind an SKF device handle.
    static HDEVICE BspDevice(DEVHANDLE h);
    // Verifies the user PIN on the token (the SKF PIN calls are not offered yet).
    static bool LoginUser(DEVHANDLE h, const char* pin = kUserPin);

    // Builds a blank (legacy) token's file system as the tools do, the user
    // PIN then "590417"; `name` is its SKF device name.
    static bool FormatBlankLegacy(int id, const std::string& name);

    std::vector<int> ids_;
    std::vector<DEVHANDLE> devs_;
};

}  // namespace skft
