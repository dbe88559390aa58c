// What tolva-tool advises when a token cannot be opened: formatting (which
// erases the token) only for a token without an application; a token whose
// link fails while it is opened (pulled out, broken answers) is reported as
// not opened, with the reason.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Testbed.h"
#include "clitool_run.h"

namespace {

using clitool::Bed;
using clitool::Contains;
using clitool::Result;
using clitool::Tool;

class CliToolOpen : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Bed().Ok()) << Bed().Error(); }
    void TearDown() override {
        for (int id : ids_) {
            Bed().SetFrameFilter(id, nullptr);
            if (Bed().IsPlugged(id)) Bed().Unplug(id);
        }
    }
    int Plug(const std::string& profile) {
        static int seq = 0;
        vt::TokenConfig cfg;
        cfg.name = "cliopen" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        cfg.card.name = cfg.name;
        cfg.card.profile = profile;
        int id = Bed().AddToken(cfg);
        EXPECT_GE(id, 0) << Bed().Error();
        if (id >= 0) ids_.push_back(id);
        return id;
    }
    std::vector<int> ids_;
};

// Every answer of the token arrives cut short: the exchanges fail as when
// the token is pulled out in the middle of them.
void BreakLink(int id) {
    Bed().SetFrameFilter(id, [](vt::Bytes& frame) {
        if (frame.size() > 5) frame.resize(5);
        if (frame.size() >= 3) {
            frame[1] = 0x00;
            frame[2] = 0x40;  // announces more than is there
        }
    });
}

TEST_F(CliToolOpen, FormattingIsAdvisedOnlyForATokenWithoutApplication) {
    struct Case {
        const char* what;
        const char* profile;
        bool brokenLink;
        bool adviseFormat;
        const char* listLabel;
    } cases[] = {
        {"blank token", "legacy", false, true, "(no application)"},
        {"link fails while opening", "current", true, false, "(cannot open)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int id = Plug(c.profile);
        ASSERT_GE(id, 0);
        if (c.brokenLink) BreakLink(id);

        Result r = Tool({"containers"});
        EXPECT_EQ(4, r.code) << r.all();
        EXPECT_EQ(c.adviseFormat, Contains(r.err, "format")) << r.err;
        if (!c.adviseFormat) {
            EXPECT_TRUE(Contains(r.err, "could not be opened")) << r.err;
            // The reason comes with it.
            EXPECT_TRUE(Contains(r.err, "error")) << r.err;
        }

        r = Tool({"list"});
        EXPECT_TRUE(Contains(r.out, c.listLabel)) << r.out;

        Bed().SetFrameFilter(id, nullptr);
        Bed().Unplug(id);
    }
}

}  // namespace
