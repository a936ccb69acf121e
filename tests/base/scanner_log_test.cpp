/*
 * Tests the log file writer against a real file in a temporary folder, and the hook that receives
 * finished lines from the log functions. The fixture names its folder after the process and the
 * test, so tests running side by side do not share a file. Expected lines are compared as exact
 * text wherever the time is fixed by the test.
 */
#include "base/scanner_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;

class ScannerLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("lumivex-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left over from an earlier process with the same id would add its old lines to
        // contents().
        fs::remove_all(dir_);
        path_ = dir_ / "Logs" / "Lumivex" / "scanner.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string contents() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeFileOfSize(std::uintmax_t size) {
        fs::create_directories(path_.parent_path());
        std::ofstream out(path_);
        out << std::string(size, 'x');
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(ScannerLogTest, TimestampIsIso8601UtcWholeSeconds) {
    using namespace std::chrono;
    auto time = sys_days{year{2026} / December / 15} + hours{3} + minutes{15} + seconds{54} +
                milliseconds{870};
    EXPECT_EQ(formatLogTimestamp(time), "2026-12-15T03:15:54Z");
}

TEST_F(ScannerLogTest, CreatesFolderAndWritesLinesInOrder) {
    using namespace std::chrono;
    ScannerLogFile log;
    ASSERT_TRUE(log.open(path_));
    auto time = sys_days{year{2026} / December / 15} + hours{3} + minutes{15} + seconds{54};
    log.writeAt(time, "INFO GL128 initialised (OpticFilm 8100 (V2))");
    log.writeAt(time, "WARNING second");
    log.flush();
    EXPECT_EQ(contents(),
              "2026-12-15T03:15:54Z INFO GL128 initialised (OpticFilm 8100 (V2))\n"
              "2026-12-15T03:15:54Z WARNING second\n");
}

TEST_F(ScannerLogTest, SizeLimitAtOpening) {
    struct Case {
        std::uintmax_t size;
        bool kept;
    };
    for (Case c : {Case{kScannerLogSizeLimit, true}, Case{kScannerLogSizeLimit + 1, false}}) {
        writeFileOfSize(c.size);
        {
            // The log is destroyed at the end of this block, before the file is read back and
            // removed.
            ScannerLogFile log;
            ASSERT_TRUE(log.open(path_));
            log.write("INFO hello");
            log.flush();
        }
        auto text = contents();
        // write() stamps the current time, so only the length of the line can be predicted; the
        // date here merely has the right width.
        const std::size_t lineLength = std::string("2026-12-15T03:15:54Z INFO hello\n").size();
        EXPECT_EQ(text.size(), (c.kept ? c.size : 0) + lineLength) << "size " << c.size;
        // "INFO hello" and its newline are 11 characters.
        EXPECT_EQ(text.substr(text.size() - 11), "INFO hello\n");
        fs::remove(path_);
    }
}

TEST_F(ScannerLogTest, UnopenableFileLeavesLoggingOff) {
    fs::create_directories(path_);  // a folder where the file should be
    ScannerLogFile log;
    EXPECT_FALSE(log.open(path_));
    log.write("INFO dropped");
    log.flush();
    EXPECT_FALSE(log.isOpen());
}

TEST_F(ScannerLogTest, LocationFollowsXdgStateHome) {
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    // path_ lies at Logs/Lumivex/scanner.log below dir_, so the variable's value is used as the
    // base folder without anything in between.
    EXPECT_EQ(scannerLogPath(), path_);
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(scannerLogPath(), fs::path("/home/someone/.local/state/Logs/Lumivex/scanner.log"));
}

TEST(LogHook, LevelWordsAndConcatenation) {
    std::vector<std::string> lines;
    setLogHook([&](const std::string& m) { lines.push_back(m); });
    logInfo("scan ", 600, "dpi pixels=", 864);
    logWarningF("GL128 %s: %#04x", "strip", 0x22);
    logError("ratio=", 2.0, " ", 1.5, " ", true);
    // The hook holds a reference to the local vector, so it has to be removed before the test
    // returns.
    setLogHook({});
    logInfo("dropped");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"INFO scan 600dpi pixels=864", "WARNING GL128 strip: 0x22",
                                        "ERROR ratio=2.0 1.5 true"}));
}

}  // namespace
}  // namespace lumivex
