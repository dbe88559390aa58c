// Levelled log and hex dump: record layout, thresholds, unsafe directories.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Log.h"
#include "scratch_dir.h"

namespace {

// Builds a per-leaf path under the process scratch directory, always ending in '/'; callers that
// need a plain file or link name drop that slash with pop_back.
std::string TestDir(const std::string& leaf) { return tolva_test::ProcessScratchDir("bsplog_") + "/" + leaf + "/"; }

// A file that cannot be opened yields an empty string, so checks against Slurp also catch a log
// file that was never created.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Asks the logger for the path the next record would go to; the name depends on the tag, the
// directory and the current hour.
std::string CurrentFile() {
    char name[512];
    LOG_CurrentFileName(name, sizeof(name));
    return name;
}

// Levels 1 to 4 map to ERROR, WARN, INFO and DEBUG, while levels 0 and 5 must produce nothing at
// all.
TEST(BspLog, RecordsCarryTagHeaderAndGoToTheHourlyFile) {
    std::string dir = TestDir("records");
    LOG_SetDirectory(dir.c_str());
    LOG(1, __FILE__, __LINE__).WriteLog("one %d\n", 1);
    LOG(2, __FILE__, __LINE__).WriteLog("two\n");
    LOG(3, __FILE__, __LINE__).WriteLog("three\n");
    LOG(4, __FILE__, __LINE__).WriteLog("four\n");
    LOG(0, __FILE__, __LINE__).WriteLog("level zero\n");
    LOG(5, __FILE__, __LINE__).WriteLog("level five\n");

    std::string file = CurrentFile();
    // One file per hour: tag, date and hour, e.g. SKF_2024-01-02-13.log.
    EXPECT_TRUE(std::regex_search(file, std::regex("/SKF_\\d{4}-\\d\\d-\\d\\d-\\d\\d\\.log$"))) << file;
    std::string text = Slurp(file);
    // Every record carries the tag, a date, a time with seconds and the process id in lowercase
    // hex.
    const std::string hdr = "SKF_\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Pid:\\[0x[0-9a-f]+\\] ";
    EXPECT_TRUE(std::regex_search(text, std::regex("^\\[ERROR\\] " + hdr + "one 1\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n\\[WARN\\] " + hdr + "two\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n\\[INFO\\] " + hdr + "three\n"))) << text;
    // The trailing $ makes the DEBUG record the last thing in the file, so the level 5 call
    // appended nothing after it.
    EXPECT_TRUE(std::regex_search(text, std::regex("\n\\[DEBUG\\] " + hdr + "four\n$"))) << text;
    EXPECT_EQ(std::string::npos, text.find("level"));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The mask 077 keeps only the group and other permission bits, which must all be clear.
    EXPECT_EQ(0u, st.st_mode & 077) << "log files are private";
}

TEST(BspLog, HexDumpAndThreshold) {
    std::string dir = TestDir("hex");
    LOG_SetDirectory(dir.c_str());
    const unsigned char bytes[] = {0x01, 0xAB};
    // A zero length writes nothing, not even a newline; two bytes give uppercase hex and one
    // newline.
    WriteBinLog(4, bytes, 0);
    WriteBinLog(4, bytes, 2);
    EXPECT_EQ("01AB\n", Slurp(CurrentFile()));

    // Long dumps are cut at the line buffer, not written past it.
    std::string big(5000, '\x5A');
    WriteBinLog(1, reinterpret_cast<const unsigned char*>(big.data()), static_cast<int>(big.size()));
    std::string text = Slurp(CurrentFile());
    // 5 bytes from the first dump, then 2047 input bytes as 4094 hex characters plus the newline:
    // 4100 in all.
    EXPECT_EQ(5u + 2 * 2047 + 1, text.size());

    // Threshold 2 drops both the level 3 record and the level 3 hex dump; LOG_INIT(4, ...) then
    // restores the threshold for the checks.
    LOG_INIT(2, "p", "f");
    LOG(3, __FILE__, __LINE__).WriteLog("hidden\n");
    WriteBinLog(3, bytes, 2);
    LOG_INIT(4, "p", "f");
    EXPECT_EQ(std::string::npos, Slurp(CurrentFile()).find("hidden"));
    // An unchanged size shows the level 3 dump added no bytes either.
    EXPECT_EQ(5u + 2 * 2047 + 1, Slurp(CurrentFile()).size());
    // A null third argument makes LOG_INIT change nothing, which the global level variable
    // confirms.
    LOG_INIT(1, "p", nullptr);  // ignored
    EXPECT_EQ(4, g_nLogLevel);
}

TEST(BspLog, LongMessageIsCut) {
    std::string dir = TestDir("long");
    LOG_SetDirectory(dir.c_str());
    std::string msg(8000, 'x');
    LOG(1, __FILE__, __LINE__).WriteLog("%s", msg.c_str());
    // The whole record, header included, is limited to 4095 bytes.
    EXPECT_EQ(4095u, Slurp(CurrentFile()).size());
}

TEST(BspLog, UnsafePlacesDropRecords) {
    // The directory is a regular file: nothing is written, no crash.
    std::string asFile = TestDir("plainfile");
    // Without the trailing slash the path names a regular file instead of a directory.
    asFile.pop_back();
    { std::ofstream(asFile) << "x"; }
    LOG_SetDirectory(asFile.c_str());
    LOG(1, __FILE__, __LINE__).WriteLog("dropped\n");
    EXPECT_EQ("x", Slurp(asFile));

    // The directory is a symlink: not followed.
    std::string real = TestDir("real");
    mkdir(real.c_str(), 0700);
    std::string link = TestDir("link");
    link.pop_back();
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    LOG_SetDirectory(link.c_str());
    LOG(1, __FILE__, __LINE__).WriteLog("dropped\n");
    std::string name = CurrentFile();
    // Joins the real directory with the basename of the current file, the place a record would
    // land if the link were followed.
    std::string inReal = real + name.substr(name.rfind('/') + 1);
    struct stat st;
    EXPECT_NE(0, lstat(inReal.c_str(), &st));

    // The hourly file is a symlink: not followed.
    std::string dir = TestDir("filelink");
    mkdir(dir.c_str(), 0700);
    LOG_SetDirectory(dir.c_str());
    std::string victim = dir + "victim";
    { std::ofstream(victim) << "keep"; }
    // The link sits at the exact hourly file name before any record is written there.
    ASSERT_EQ(0, symlink(victim.c_str(), CurrentFile().c_str()));
    LOG(1, __FILE__, __LINE__).WriteLog("dropped\n");
    EXPECT_EQ("keep", Slurp(victim));
}

TEST(BspLog, ManagerTag) {
    std::string dir = TestDir("tag");
    LOG_SetDirectory(dir.c_str());
    // The tag sets both the file name prefix and the header prefix.
    LOG_SetTag("TOLVAUserTool");
    LOG(3, __FILE__, __LINE__).WriteLog("m\n");
    std::string file = CurrentFile();
    EXPECT_NE(std::string::npos, file.find("/TOLVAUserTool_"));
    EXPECT_NE(std::string::npos, Slurp(file).find("] TOLVAUserTool_"));
    // A tag containing a path component is refused and the previous tag stays in force.
    LOG_SetTag("../x");  // refused
    EXPECT_NE(std::string::npos, CurrentFile().find("/TOLVAUserTool_"));
    // Resets the tag to SKF, the name the other tests' patterns expect.
    LOG_SetTag("SKF");
}

}  // namespace
