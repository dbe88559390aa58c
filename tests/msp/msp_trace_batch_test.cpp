// The trace lines of one exchange: those before it reach the file before the
// token is asked (so a waiting exchange shows its command), lines written
// while the token works go out at once, and the order stays in, cmd, the
// transport's lines, reply. The card simulator answers in this process so
// that the file can be read while the exchange is under way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "MSPProvider.h"
#include "Util.h"
#include "VirtualCard.h"
#include "card_transport.h"

namespace {

// This build's trace folder lies in the build tree (TOLVA_MSP_TRACE_DIR).
const std::string kTraceFile = std::string(TOLVA_MSP_TRACE_DIR) + "MSP.txt";

std::string TraceTail() {
    std::ifstream in(kTraceFile, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    std::streamoff from = size > (1 << 20) ? size - (1 << 20) : 0;
    in.seekg(from);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Notes what the trace holds when the token is asked, and writes a line
// while it is.
class CTSPWatching : public tolva_test::CardTransport {
public:
    CTSPWatching(vt::VirtualCard* card, std::string marker) : CardTransport(card), marker_(std::move(marker)) {}
    std::string seenBefore, seenInside;

private:
    vt::Bytes Exchange(const vt::Bytes& frame) override {
        seenBefore = TraceTail();
        CUtil::DebugPrint(2, "inside %s", marker_.c_str());
        seenInside = TraceTail();
        return CardTransport::Exchange(frame);
    }
    std::string marker_;
};

TEST(MspTraceBatch, CommandLineIsWrittenBeforeTheTokenIsAsked) {
    // The trace makes its own folder, not the ones above it.
    std::string parent = TOLVA_MSP_TRACE_DIR;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    parent.erase(parent.rfind('/'));
    for (size_t at = 1; at != std::string::npos; at = parent.find('/', at + 1))
        mkdir(parent.substr(0, at).c_str(), 0700);
    mkdir(parent.c_str(), 0700);
    vt::CardOptions opt;
    opt.name = "tracebatch" + std::to_string(getpid());
    auto card = vt::CreateVirtualCard(opt);
    ASSERT_TRUE(card);
    const std::string marker = "batch-" + std::to_string(getpid());
    auto* tsp = new CTSPWatching(card.get(), marker);  // owned by msp from here
    tolva_test::InstallTransport(tsp);
    std::string dev = "#/dev/tracebatch" + std::to_string(getpid()) + "09";
    HTOKEN h = MSP_OpenDevice(&dev[0]);
    ASSERT_NE(h, nullptr);

    // SELECT by a name nobody else sends: 15 bytes ending in our pid.
    char name[31];
    snprintf(name, sizeof name, "A000000003860001020304%08X", static_cast<unsigned>(getpid()));
    std::string cmd = std::string("00A404000F") + name;
    char reply[MSP_APDU_TEXT + 1];
    int sw = 0;
    MSP_XSendAPDU(h, &cmd[0], reply, &sw);

    const std::string cmdLine = "cmd=" + cmd + "\n";
    EXPECT_NE(std::string::npos, tsp->seenBefore.find(cmdLine)) << "command line held during the exchange";
    EXPECT_NE(std::string::npos, tsp->seenInside.find("\t\tinside " + marker + "\n"))
        << "a line written during the exchange waited";
    const std::string after = TraceTail();
    const size_t at = after.find(cmdLine), inside = after.find("inside " + marker);
    ASSERT_NE(std::string::npos, at);
    ASSERT_NE(std::string::npos, inside);
    const size_t in = after.rfind("[MSP::XSendAPDU:in]", at), rep = after.find("szReply=", at);
    EXPECT_NE(std::string::npos, in);
    ASSERT_NE(std::string::npos, rep);
    EXPECT_LT(at, inside);
    EXPECT_LT(inside, rep);
    MSP_CloseDevice(h);
}

}  // namespace
