// Bulk-only transport over emulated SCSI generic nodes, through the testbed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DeviceList.h"
#include "ScriptCard.h"
#include "TSPBot.h"
#include "TSPHid.h"
#include "Testbed.h"

namespace {

// Fixture for bulk-only tests: one testbed, one transport and at most one open handle. SetUp stops
// the test before its body when the testbed failed to start, and TearDown closes whatever handle a
// test left open.
class BotTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tb.Ok()) << tb.Error(); }
    void TearDown() override {
        if (h) bot.CloseDevice(h);
    }

    // Plugs a bulk-only token with the given responder and opens it.
    int PlugAndOpen(ScriptCard::Responder r = nullptr) {
        // The unique_ptr hands the card to the testbed; card keeps a non-owning pointer so tests
        // can still read transmits() afterwards.
        card = new ScriptCard(std::move(r));
        int id = tb.AddBot("t", std::unique_ptr<vt::VirtualCard>(card));
        EXPECT_GE(id, 0) << tb.Error();
        std::string s = tb.DeviceString(id);
        h = bot.OpenDevice(s.data());
        EXPECT_NE(h, nullptr);
        return id;
    }

    // The command is copied because XSendAPDU takes a non-const buffer. reply is cleared and sw
    // set to -1 so that a failed exchange shows as untouched.
    int Send(const std::string& command) {
        std::string c = command;
        memset(reply, 0, sizeof reply);
        sw = -1;
        return bot.XSendAPDU(h, c.data(), reply, &sw);
    }

    // Split reads exactly as many NUL-terminated entries as EnumDevices reports, so any bytes
    // after them are ignored.
    std::vector<std::string> Enum() {
        std::vector<char> list(33147, 0);
        int n = bot.EnumDevices(list.data());
        return Split(list.data(), n);
    }

    vt::Testbed tb;
    CTSPBot bot;
    ScriptCard* card = nullptr;
    void* h = nullptr;
    char reply[2049] = {0};
    int sw = 0;
};

// The frame is 0x43, then a big-endian length of 0x0009 (80 CA 00 00 04 plus four data bytes),
// then the APDU. The return value counts data bytes only, and the trace stores the command in
// upper case.
TEST_F(BotTest, ExchangeFramesCommandAndAsksFor512Bytes) {
    int id = PlugAndOpen();
    EXPECT_EQ(Send("80ca00000401020304"), 4);  // lower-case digits are accepted
    EXPECT_STREQ(reply, "01020304");
    EXPECT_EQ(sw, 0x9000);
    auto st = tb.Stats(id);
    EXPECT_EQ(st.lastWriteFrame, (vt::Bytes{0x43, 0x00, 0x09, 0x80, 0xCA, 0x00, 0x00, 0x04, 1, 2, 3, 4}));
    EXPECT_EQ(st.lastReadLen, 512u);
    ASSERT_EQ(tb.Trace(id).size(), 1u);
    EXPECT_EQ(tb.Trace(id)[0].command, "80CA00000401020304");
    EXPECT_EQ(tb.Trace(id)[0].response, "010203049000");
}

// With no card passed, AddBot puts the card OS behind the transport; two GET CHALLENGE answers
// must differ.
TEST_F(BotTest, CardOsAnswersThroughTheTransport) {
    int id = tb.AddBot("real");
    ASSERT_GE(id, 0) << tb.Error();
    std::string dev = tb.DeviceString(id);
    h = bot.OpenDevice(dev.data());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Send("0084000008"), 8);
    EXPECT_EQ(sw, 0x9000);
    std::string first = reply;
    ASSERT_EQ(Send("0084000008"), 8);
    EXPECT_NE(first, reply);
    auto trace = tb.Trace(id);
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].response, first + "9000");
    EXPECT_EQ(Send("80FF000000"), 0);  // unknown instruction: status only
    EXPECT_NE(sw, 0x9000);
}

TEST_F(BotTest, MalformedCommandTextIsRefusedAndNothingIsSent) {
    int id = PlugAndOpen();
    // Refused in turn: empty text, odd digit counts (7 and 9), a non-hex digit and an embedded
    // space.
    for (const char* bad : {"", "0084000", "008400000", "00840000G8", "00840000 8"}) {
        EXPECT_EQ(Send(bad), -2) << bad;
    }
    EXPECT_EQ(Send(std::string(2 * 1024 + 2, '0')), -2);  // beyond the 1024-byte buffer
    EXPECT_EQ(tb.Stats(id).writes, 0u);
    EXPECT_EQ(card->transmits(), 0);
}

// Response sizes: m bytes give m - 2 data bytes and the status word from the
// last two; a raw "00000000" command keeps every byte as data with 9000.
TEST_F(BotTest, ResponseLengthsAndRawCommands) {
    // m is captured by reference, so each loop pass changes the response size. For size 3 the
    // answer is 01 6A 82: one data byte "01" and status 6A82. For size 2 there is only the status
    // word and 0 data bytes.
    size_t m = 2;
    PlugAndOpen([&](const vt::Bytes&) {
        vt::Bytes r(m);
        for (size_t i = 0; i < m; ++i) r[i] = static_cast<uint8_t>(i + 1);
        if (m >= 2) {
            r[m - 2] = 0x6A;
            r[m - 1] = 0x82;
        }
        return r;
    });
    for (size_t size : {2u, 3u, 100u, 258u, 509u}) {
        m = size;
        ASSERT_EQ(Send("80B0000000"), static_cast<int>(size - 2)) << size;
        EXPECT_EQ(strlen(reply), 2 * (size - 2));
        EXPECT_EQ(sw, 0x6A82);
        if (size >= 3) {
            EXPECT_EQ(std::string(reply, 2), "01");
        }
    }
    // For the command 00000000AA all five bytes 01 02 03 6A 82 come back as data, and the status
    // reported is 9000.
    m = 5;
    EXPECT_EQ(Send("00000000AA"), 5);
    EXPECT_STREQ(reply, "0102036A82");
    EXPECT_EQ(sw, 0x9000);
}

// Lengths that cannot be right are refused with -1: a response longer than
// the 512 bytes read, one without its status word, and a length field that
// says more than was transferred.
TEST_F(BotTest, BadResponseLengthsAreRefused) {
    vt::Bytes answer;
    int id = PlugAndOpen([&](const vt::Bytes&) { return answer; });
    // Sizes 0 and 1 have no status word. 510 bytes plus the 3-byte frame header is 513, one more
    // than the 512 read, while 509 in the previous test fits exactly.
    for (size_t size : {0u, 1u, 510u, 700u}) {
        answer.assign(size, 0x90);
        EXPECT_EQ(Send("80B0000000"), -1) << size;
    }
    answer = {0x90, 0x00};
    // The filter announces 64 bytes in a 5-byte frame. Removing the filter afterwards shows that
    // the same handle still exchanges.
    tb.SetFrameFilter(id, [](vt::Bytes& frame) {
        frame[1] = 0x00;
        frame[2] = 0x40;  // 64 bytes announced, 2 present
        frame.resize(5);
    });
    EXPECT_EQ(Send("80B0000000"), -1);
    tb.SetFrameFilter(id, nullptr);
    EXPECT_EQ(Send("80B0000000"), 0);
    EXPECT_EQ(sw, 0x9000);
}

TEST_F(BotTest, OversizeApduIsRefusedBeforeAnythingIsSent) {
    int id = PlugAndOpen([](const vt::Bytes&) { return vt::Bytes{0x90, 0x00}; });
    // 1021 APDU bytes fill the 1024-byte frame; one more does not fit.
    EXPECT_EQ(Send("80DA0000" + std::string(2 * 1017, 'A')), 0);
    EXPECT_EQ(tb.Stats(id).lastWriteFrame.size(), 1024u);
    // 4 header bytes plus 1018 data bytes is a 1022-byte APDU, and with the 3-byte frame header it
    // needs 1025 bytes. writes stays at 1, from the previous send.
    EXPECT_EQ(Send("80DA0000" + std::string(2 * 1018, 'A')), -1);
    EXPECT_EQ(tb.Stats(id).writes, 1u);
}

// Only scsi_generic nodes under a usb_device whose idVendor is exactly the
// lower-case token vendor id are listed, as "#<node>".
TEST_F(BotTest, EnumerationFiltersVendorCaseAndAncestor) {
    // Tokens made without a node get no card. Only "mine" combines the right vendor, lower-case
    // spelling, a node and the bulk-only link.
    auto make = [&](const char* name, uint16_t vid, bool upper, bool node, vt::Link link) {
        vt::TokenConfig c;
        c.name = name;
        c.vendorId = vid;
        c.vendorUpperCase = upper;
        c.withNode = node;
        c.link = link;
        return tb.AddToken(c, node ? std::make_unique<ScriptCard>() : nullptr);
    };
    int mine = make("mine", 0, false, true, vt::Link::Bot);
    ASSERT_GE(make("upper", 0, true, true, vt::Link::Bot), 0);
    ASSERT_GE(make("foreign", 0x0781, false, true, vt::Link::Bot), 0);
    ASSERT_GE(make("bare", 0, false, false, vt::Link::Bot), 0);
    int hidId = make("hid", 0, false, true, vt::Link::Hid);
    ASSERT_TRUE(tb.AddNonUsbScsiNode()) << tb.Error();

    auto list = Enum();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], "#" + tb.NodePath(mine));

    // The HID transport sees only the HID token.
    std::vector<char> hidList(33147, 0);
    CTSPHid hid;
    ASSERT_EQ(hid.EnumDevices(hidList.data()), 1);
    EXPECT_EQ(std::string(hidList.data()), tb.DeviceString(hidId));

    // A null list buffer yields a count of 0 from both enumeration calls.
    EXPECT_EQ(bot.EnumDevices(nullptr), 0);
    EXPECT_EQ(bot.EnumDeviceByVID(nullptr), 0);
}

TEST_F(BotTest, OpenRefusesBadDeviceStrings) {
    int id = tb.AddBot("t", std::make_unique<ScriptCard>());
    ASSERT_GE(id, 0);
    // Refused in turn: no '#', nothing after '#', a node that does not exist, and a bare node path
    // without the leading '#'.
    for (std::string s : {std::string("no-hash"), std::string("#"), std::string("#/dev/sg-none"),
                          tb.NodePath(id)}) {
        EXPECT_EQ(bot.OpenDevice(s.data()), nullptr) << s;
    }
    EXPECT_EQ(bot.OpenDevice(nullptr), nullptr);
}

TEST_F(BotTest, UnplugDuringExchangeFailsAndReplugGetsANewNode) {
    auto* hanging = new HangingCard();
    int id = tb.AddBot("t", std::unique_ptr<vt::VirtualCard>(hanging));
    std::string dev = tb.DeviceString(id);
    std::string oldNode = tb.NodePath(id);
    h = bot.OpenDevice(dev.data());
    ASSERT_NE(h, nullptr);

    // The owner thread unplugs only after HangingCard has entered Transmit, so the unplug always
    // lands during the exchange. Transmit returns only once the card is power-cycled.
    std::thread owner([&] {
        hanging->WaitInside();
        tb.Unplug(id);
    });
    EXPECT_EQ(Send("80CA000000"), -1);
    owner.join();
    EXPECT_EQ(sw, -1);  // untouched by a failed exchange
    EXPECT_TRUE(Enum().empty());
    EXPECT_EQ(Send("80CA000000"), -1);  // the old descriptor stays dead
    EXPECT_EQ(access(oldNode.c_str(), F_OK), -1);

    // Replugging creates a different node path, and enumeration lists the new device string.
    ASSERT_TRUE(tb.Plug(id)) << tb.Error();
    EXPECT_NE(tb.NodePath(id), oldNode);
    auto list = Enum();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], tb.DeviceString(id));
}

TEST_F(BotTest, ChildProcessUnderTheTestbedReachesTheToken) {
    int id = PlugAndOpen();
    std::string dev = tb.DeviceString(id);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child opens its own transport. It exits with 0 only if the default echo returns two data
    // bytes "BEEF" with status 9000. _exit skips the test framework's exit handling in the forked
    // copy.
    if (pid == 0) {
        CTSPBot child;
        void* ch = child.OpenDevice(dev.data());
        char cmd[] = "80CA000002BEEF", rep[2049];
        int csw = 0;
        int r = ch ? child.XSendAPDU(ch, cmd, rep, &csw) : -9;
        _exit(r == 2 && csw == 0x9000 && strcmp(rep, "BEEF") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The trace holds one entry, which shows that the child's exchange reached the same token.
    EXPECT_EQ(tb.Trace(id).size(), 1u);
}

}  // namespace
