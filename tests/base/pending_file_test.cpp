/*
 * Exercises the life of a PendingFile against a real folder: open, write, finish, then publish
 * under a final name or be dropped. Most cases run for both kinds of temporary file, since callers
 * should see the same results from either. Listing the whole folder afterwards shows that no
 * temporary file is left behind.
 */
#include "base/pending_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

namespace lumivex {
namespace {

namespace fs = std::filesystem;

class PendingFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() /
               ("lumivex-pending-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Hidden names are listed too, so a leftover temporary file, whose name starts with a dot,
    // would show up.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    std::string contents(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void put(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name) << text;
    }

    fs::path dir_;
};

constexpr PendingFile::Kind kBothKinds[] = {PendingFile::Kind::unnamedWherePossible,
                                            PendingFile::Kind::named};

std::string kindName(PendingFile::Kind kind) {
    return kind == PendingFile::Kind::named ? "named" : "unnamed where possible";
}

TEST_F(PendingFileTest, AbandonedFileLeavesNothing) {
    for (auto kind : kBothKinds) {
        {
            // The inner scope matters: the file is abandoned when its destructor runs at the
            // closing brace, before the folder is listed.
            PendingFile file(dir_, kind);
            ASSERT_TRUE(file.isOpen()) << kindName(kind);
            ASSERT_TRUE(file.writeAll("half a picture"));
            if (kind == PendingFile::Kind::named) {
                EXPECT_TRUE(fs::exists(file.temporaryPath()));
                EXPECT_EQ(file.temporaryPath().filename().string().front(), '.');
            }
        }
        EXPECT_TRUE(files().empty()) << kindName(kind);
    }
}

TEST_F(PendingFileTest, PublishesWithoutReplacing) {
    for (auto kind : kBothKinds) {
        SCOPED_TRACE(kindName(kind));
        // Each kind needs an empty folder, because "free" left by the first round would make the
        // second publish fail with EEXIST.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        put("taken", "theirs");
        PendingFile file(dir_, kind);
        ASSERT_TRUE(file.writeAll("ours"));
        ASSERT_TRUE(file.finishWriting());
        EXPECT_EQ(file.publish(dir_ / "taken", false), EEXIST);
        EXPECT_EQ(contents("taken"), "theirs");
        // The refused attempt above must leave the pending file usable, so the caller can try
        // another name without writing the data again.
        EXPECT_EQ(file.publish(dir_ / "free", false), 0);
        EXPECT_EQ(contents("free"), "ours");
        EXPECT_EQ(file.publish(dir_ / "again", false), EBADF);  // only once
        EXPECT_EQ(files(), (std::set<std::string>{"free", "taken"}));
    }
}

TEST_F(PendingFileTest, NamedFileCanReplace) {
    put("settings", "old");
    PendingFile file(dir_, PendingFile::Kind::named);
    ASSERT_TRUE(file.writeAll("new"));
    ASSERT_TRUE(file.finishWriting());
    EXPECT_EQ(file.publish(dir_ / "settings", true), 0);
    EXPECT_EQ(contents("settings"), "new");
    EXPECT_EQ(files(), (std::set<std::string>{"settings"}));
}

TEST_F(PendingFileTest, MissingFolderIsReported) {
    for (auto kind : kBothKinds) {
        PendingFile file(dir_ / "missing", kind);
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(file.openError(), ENOENT) << kindName(kind);
    }
}

}  // namespace
}  // namespace lumivex
