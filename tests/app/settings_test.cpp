/*
 * Checks how scan settings are turned into JSON and back, where their file lives, and what loading
 * and saving do when that file is missing, damaged or holds values out of range. The fixture gives
 * each test its own home and configuration folders and points HOME and XDG_CONFIG_HOME at them;
 * these variables belong to the whole process, so the tests cannot run side by side in threads.
 * One set of custom settings exists both as a JSON document and as a struct, and the tests compare
 * decoded, saved and reloaded values against the pair. In the file the settings are one member,
 * "ScanSettings", beside others that saving must keep.
 */
#include "app/settings.h"
#include "app/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
  public:
    // An empty value removes the variable, which is not the same as setting it to an empty string.
    // Objects for the same variable must end in reverse order of creation, as nested scopes do, or
    // an outer value is restored too early.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string because the pointer from getenv may no longer be valid once
            // setenv or unsetenv has run.
            saved_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A variable that did not exist before is removed again, not left behind empty.
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// A home folder and a configuration folder of our own for each test.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep apart tests that run at the same time in separate
        // processes. Removing the folder first clears what an aborted run with the same id may
        // have left.
        root_ = fs::temp_directory_path() /
                ("lumivex-settings-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        home_ = root_ / "home";
        config_ = root_ / "config";
        fs::create_directories(home_);
        fs::create_directories(config_);
        home_env_.emplace("HOME", home_.string());
        config_env_.emplace("XDG_CONFIG_HOME", config_.string());
    }
    void TearDown() override {
        // Undone in reverse order of SetUp: the variables get their old values back before the
        // folders they point at disappear.
        config_env_.reset();
        home_env_.reset();
        fs::remove_all(root_);
    }

    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file when write returns. Existing contents are replaced, and binary mode keeps the bytes
        // as given.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path) {
        // A file that cannot be opened gives an empty string, not an error.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::set<std::string> filesIn(const fs::path& folder) {
        std::set<std::string> names;
        // Looks at one level only and throws if the folder does not exist. The set makes
        // comparisons independent of directory order.
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // A complete document whose every value differs from the defaults.
    static json customDocument() {
        // As no value equals its default, a field that decoding or saving forgets shows up as a
        // difference instead of passing by luck.
        return json::parse(R"({
            "resolution": 7200, "multiExposure": true, "autoLevels": false,
            "adjustments": {"kind": "bwPositive", "brightness": -0.5, "contrast": 0.25,
                            "clipPercent": 1.5},
            "orientation": {"rotation": 270, "flipHorizontal": true},
            "format": "jpeg", "bitDepth": 8, "folderPath": "/srv/scans",
            "baseName": "Roll 7", "openAfterScan": true
        })");
    }
    // The same settings as customDocument(), value for value. A new or changed setting has to be
    // entered in both, or the decoding and saving tests fail.
    static ScanSettings customSettings() {
        ScanSettings s;
        s.resolution = 7200;
        s.multiExposure = true;
        s.autoLevels = false;
        s.adjustments = {FilmKind::bwPositive, -0.5, 0.25, 1.5};
        s.orientation = {270, true};
        s.format = OutputFormat::jpeg;
        s.bitDepth = 8;
        s.folderPath = "/srv/scans";
        s.baseName = "Roll 7";
        s.openAfterScan = true;
        return s;
    }

    fs::path root_;
    fs::path home_;
    fs::path config_;
    // Optional so that SetUp can set the variables once the folders exist and TearDown can choose
    // when to restore them.
    std::optional<ScopedEnv> home_env_;
    std::optional<ScopedEnv> config_env_;
};

TEST_F(SettingsTest, Defaults) {
    const ScanSettings s = defaultScanSettings();
    EXPECT_EQ(s.resolution, 2400);
    EXPECT_FALSE(s.multiExposure);
    EXPECT_TRUE(s.autoLevels);
    EXPECT_EQ(s.adjustments, (Adjustments{FilmKind::bwNegative, 0, 0, 0.1}));
    EXPECT_EQ(s.orientation, (Orientation{0, false}));
    EXPECT_EQ(s.format, OutputFormat::tiff);
    EXPECT_EQ(s.bitDepth, 16);
    // The fixture's configuration folder holds no user-dirs.dirs here, so the fallback below the
    // home folder applies.
    EXPECT_EQ(s.folderPath, (home_ / "Pictures").string());
    EXPECT_EQ(s.baseName, "Scan");
    EXPECT_FALSE(s.openAfterScan);
}

TEST_F(SettingsTest, PicturesFolderFromUserDirs) {
    struct Case {
        const char* what;
        std::optional<std::string> userDirs;
        std::string expected;  // "~" stands for the home folder
    };
    // An entry counts only if its path is absolute or starts with $HOME as a whole name; otherwise
    // the result is ~/Pictures. "$HOMEDIR/x" shows why comparing the first five characters is not
    // enough. A trailing slash is dropped, so "$HOME/" gives the home folder itself.
    const Case cases[] = {
        {"no user-dirs file", std::nullopt, "~/Pictures"},
        {"relative to home", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "~/Bilder"},
        {"absolute, trailing slash", "XDG_PICTURES_DIR=\"/data/photos/\"\n", "/data/photos"},
        {"among other entries and comments",
         "# XDG_PICTURES_DIR=\"$HOME/commented\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
         "  XDG_PICTURES_DIR = \"$HOME/Fotos\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
         "~/Fotos"},
        {"shell escapes", "XDG_PICTURES_DIR=\"$HOME/Fotos \\\"neu\\\"\"\n", "~/Fotos \"neu\""},
        {"the home folder itself", "XDG_PICTURES_DIR=\"$HOME/\"\n", "~"},
        {"relative path is invalid", "XDG_PICTURES_DIR=\"Pictures2\"\n", "~/Pictures"},
        {"another variable is not $HOME", "XDG_PICTURES_DIR=\"$HOMEDIR/x\"\n", "~/Pictures"},
        {"unterminated quote", "XDG_PICTURES_DIR=\"$HOME/x\n", "~/Pictures"},
        {"the last entry wins",
         "XDG_PICTURES_DIR=\"$HOME/first\"\nXDG_PICTURES_DIR=\"$HOME/second\"\n", "~/second"},
    };
    for (const Case& c : cases) {
        // Removed before each case, so that the case without a file does not find one and no entry
        // carries over.
        fs::remove(config_ / "user-dirs.dirs");
        if (c.userDirs) {
            write(config_ / "user-dirs.dirs", *c.userDirs);
        }
        std::string expected = c.expected;
        if (expected.front() == '~') {
            // "~/Bilder" becomes the home path followed by "/Bilder", and "~" alone becomes the
            // home path. Absolute expectations stay as they are.
            expected = home_.string() + expected.substr(1);
        }
        EXPECT_EQ(picturesFolder().string(), expected) << c.what;
    }
}

TEST_F(SettingsTest, FileLocation) {
    EXPECT_EQ(settingsFilePath(), config_ / "Lumivex" / "defaults.json");
    {
        // Overrides the fixture's value until the end of the block, then puts it back for the next
        // one.
        ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(settingsFilePath(), home_ / ".config" / "Lumivex" / "defaults.json");
    }
    {
        // A relative path is treated like an unset variable, so the location does not depend on
        // the working directory.
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(settingsFilePath(), home_ / ".config" / "Lumivex" / "defaults.json");
    }
}

TEST_F(SettingsTest, DecodesCompleteDocuments) {
    EXPECT_EQ(decodeSettings(customDocument().dump()), customSettings());

    // Key order, extra keys, whole numbers written as reals and integers given for reals
    // are all fine.
    json variant = customDocument();
    // The library writes this as 7200.0, so the decoder really meets a real number. It is accepted
    // because it has no fraction; 2400.5 is refused in the next test.
    variant["resolution"] = 7200.0;
    variant["adjustments"]["brightness"] = -1;
    variant["somethingNewer"] = {{"x", 1}};
    auto decoded = decodeSettings(variant.dump());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->resolution, 7200);
    EXPECT_EQ(decoded->adjustments.brightness, -1.0);
}

TEST_F(SettingsTest, IncompleteOrMalformedDocumentsDecodeToNothing) {
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
    };
    // Nothing is converted or filled in: one missing key, unknown name or wrong type rejects the
    // whole document. 1LL << 40 is 1099511627776, which fits JSON but not a 32-bit int, where
    // narrowing it unchecked would typically give 0.
    const Case cases[] = {
        {"no openAfterScan", [](json& j) { j.erase("openAfterScan"); }},
        {"format tif", [](json& j) { j["format"] = "tif"; }},
        {"unknown kind", [](json& j) { j["adjustments"]["kind"] = "colourNegative"; }},
        {"no clipPercent", [](json& j) { j["adjustments"].erase("clipPercent"); }},
        {"no orientation", [](json& j) { j.erase("orientation"); }},
        {"no flipHorizontal", [](json& j) { j["orientation"].erase("flipHorizontal"); }},
        {"resolution as text", [](json& j) { j["resolution"] = "2400"; }},
        {"fractional resolution", [](json& j) { j["resolution"] = 2400.5; }},
        {"resolution beyond int", [](json& j) { j["resolution"] = 1LL << 40; }},
        {"null bit depth", [](json& j) { j["bitDepth"] = nullptr; }},
        {"autoLevels as a number", [](json& j) { j["autoLevels"] = 1; }},
        {"folder as a number", [](json& j) { j["folderPath"] = 3; }},
        {"adjustments as a list", [](json& j) { j["adjustments"] = json::array(); }},
        {"not an object",
         [](json& j) {
             j = json::array({1, 2});
         }},
    };
    for (const Case& c : cases) {
        // Each case spoils a fresh copy, so its single defect is the only reason for the refusal.
        json document = customDocument();
        c.spoil(document);
        EXPECT_FALSE(decodeSettings(document.dump())) << c.what;
    }
    // Text that is cut off or empty must also come back as an empty result, not as a parser
    // exception.
    EXPECT_FALSE(decodeSettings("{\"resolution\": 2400,"));
    EXPECT_FALSE(decodeSettings(""));
}

// Whatever is wrong with the stored settings, loading gives the complete defaults: nothing of
// the stored document is merged in.
TEST_F(SettingsTest, LoadFallsBackToCompleteDefaults) {
    const fs::path file = settingsFilePath();
    struct Case {
        const char* what;
        std::optional<std::string> contents;
    };
    // Apart from the missing key this document is valid and still says 7200 dpi, so any merging
    // into the defaults would be noticed.
    json lacking = customDocument();
    lacking.erase("openAfterScan");
    json tif = customDocument();
    tif["format"] = "tif";
    // The JSON library turns a braced list of pairs that start with a string into an object, so
    // these are {"ScanSettings": ...}. In the string case the right settings are there, but as
    // quoted text, which does not count.
    const Case cases[] = {
        {"no file", std::nullopt},
        {"lacking openAfterScan", json{{"ScanSettings", lacking}}.dump()},
        {"format tif", json{{"ScanSettings", tif}}.dump()},
        {"no ScanSettings member", json{{"Other", 1}}.dump()},
        {"settings as a string", json{{"ScanSettings", customDocument().dump()}}.dump()},
        {"not JSON", "ScanSettings = 7200"},
    };
    const ScanSettings defaults = defaultScanSettings();
    // Makes sure the defaults come from the fixture's home folder before every case is compared
    // with them.
    ASSERT_EQ(defaults.folderPath, (home_ / "Pictures").string());
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.contents) {
            write(file, *c.contents);
        }
        EXPECT_EQ(loadSettings(), defaults) << c.what;
    }
}

TEST_F(SettingsTest, SaveThenLoadRoundTrip) {
    EXPECT_TRUE(saveSettings(customSettings()));
    EXPECT_EQ(loadSettings(), customSettings());
    ScanSettings changed = customSettings();
    // Quotes need escaping in JSON and the dash is not ASCII; both must survive the trip through
    // the file.
    changed.baseName = "Frame \"12\" – Ilford";
    // 0.1 has no exact binary form, yet the comparison below is exact, so the number must be
    // written with enough digits to read back the same double.
    changed.adjustments.clipPercent = 0.1;
    EXPECT_TRUE(saveSettings(changed));
    EXPECT_EQ(loadSettings(), changed);
    const auto stored = json::parse(read(settingsFilePath()));
    // Enumerations are stored by name, so the file does not depend on their numeric order.
    EXPECT_EQ(stored["ScanSettings"]["format"], "jpeg");
    EXPECT_EQ(stored["ScanSettings"]["adjustments"]["kind"], "bwPositive");
}

TEST_F(SettingsTest, SaveKeepsOtherMembersAndLeavesNoTemporaryFile) {
    const fs::path file = settingsFilePath();
    write(file, R"({"WindowFrame": [10, 20, 800, 600], "ScanSettings": {"old": true},
                    "RecentFolders": ["/a", "/b"]})");
    ASSERT_TRUE(saveSettings(customSettings()));
    const auto stored = json::parse(read(file));
    EXPECT_EQ(stored["WindowFrame"], json::parse("[10, 20, 800, 600]"));
    EXPECT_EQ(stored["RecentFolders"], json::parse(R"(["/a", "/b"])"));
    // Equality with the complete document also proves that the stored {"old": true} was replaced
    // as a whole: a merge would have left "old" in it.
    EXPECT_EQ(stored["ScanSettings"], customDocument());
    EXPECT_EQ(filesIn(file.parent_path()), (std::set<std::string>{"defaults.json"}));
}

TEST_F(SettingsTest, UnsavableSettingsLeaveTheFileAlone) {
    const fs::path file = settingsFilePath();
    ASSERT_TRUE(saveSettings(customSettings()));
    const std::string before = read(file);

    ScanSettings badText = customSettings();
    badText.folderPath = "/srv/\xff\xfe";  // not UTF-8: cannot be stored as JSON
    // The JSON library throws by default when it has to write invalid UTF-8; the encoder must turn
    // that into an empty result and the save into false.
    EXPECT_FALSE(encodeSettings(badText));
    EXPECT_FALSE(saveSettings(badText));
    // Compared byte by byte: the failed save must not have truncated or rewritten the earlier
    // file.
    EXPECT_EQ(read(file), before);
    EXPECT_EQ(filesIn(file.parent_path()), (std::set<std::string>{"defaults.json"}));

    // A configuration folder that cannot exist (a file stands in its way).
    write(root_ / "blocked", "");
    // The parent folder would have to be created beneath a regular file. This must end in false,
    // not in an exception.
    EXPECT_FALSE(saveSettings(customSettings(), root_ / "blocked" / "Lumivex" / "defaults.json"));
}

TEST_F(SettingsTest, UnreadableJsonIsReplacedOnSave) {
    const fs::path file = settingsFilePath();
    write(file, "{ this is not json");
    // Saving keeps the other members of a readable file, but text that does not parse has none to
    // keep and must not block the save.
    EXPECT_TRUE(saveSettings(customSettings()));
    EXPECT_EQ(loadSettings(), customSettings());
}

// A settings file that cannot be used as it is gives the defaults (all of them, or those of the
// values out of range) and one warning naming the file and the reason. A FIFO or a device in
// its place is neither waited on nor read without end.
TEST_F(SettingsTest, UnusableFilesGiveDefaultsAndOneWarning) {
    const fs::path file = settingsFilePath();
    const ScanSettings defaults = defaultScanSettings();
    // Replaces one top-level value of the complete document. Nested values such as brightness are
    // changed by hand in their cases.
    auto with = [](const char* key, json value) {
        json document = customDocument();
        document[key] = std::move(value);
        return json{{"ScanSettings", document}}.dump();
    };
    // Builds the expected result from the custom settings, so a case also checks that values
    // within range are kept when others are reset.
    auto custom = [](const std::function<void(ScanSettings&)>& change) {
        ScanSettings s = customSettings();
        change(s);
        return s;
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        ScanSettings expected;
        const char* reason;
    };
    // Structural problems give the full defaults, while a value out of range resets only itself.
    // It goes back to its default and not to the nearest limit: brightness 5 becomes 0. The size
    // case has 2 << 20, or 2097152, bytes against a limit of 1048576, and its reason shows that
    // size is judged before the text is parsed.
    const Case cases[] = {
        {"a symlink to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, defaults,
         "(it is not a regular file)"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, defaults,
         "(it is not a regular file)"},
        {"a folder", [&] { fs::create_directory(file); }, defaults, "(it is not a regular file)"},
        {"2 MiB of [", [&] { write(file, std::string(2 << 20, '[')); }, defaults,
         "(it is larger than 1 MiB)"},
        {"not JSON", [&] { write(file, "{ ScanSettings"); }, defaults, "(it is not valid JSON)"},
        {"an array", [&] { write(file, "[]"); }, defaults, "(it is not a JSON object)"},
        {"incomplete", [&] { write(file, R"({"ScanSettings": {"resolution": 300}})"); }, defaults,
         "(its settings are incomplete or of the wrong kind)"},
        {"bit depth 12", [&] { write(file, with("bitDepth", 12)); },
         custom([](ScanSettings& s) { s.bitDepth = 16; }), "out of range (bitDepth)"},
        {"empty and relative folders, odd resolution",
         [&] {
             // The folder is spoiled before the resolution, yet the warning names the resolution
             // first: the order in the message is fixed and does not follow the file.
             json document = customDocument();
             document["folderPath"] = "";
             document["resolution"] = -300;
             write(file, json{{"ScanSettings", document}}.dump());
         },
         custom([&](ScanSettings& s) {
             s.folderPath = (home_ / "Pictures").string();
             s.resolution = 2400;
         }),
         "out of range (resolution, folderPath)"},
        {"relative folder", [&] { write(file, with("folderPath", "scans")); },
         custom([&](ScanSettings& s) { s.folderPath = (home_ / "Pictures").string(); }),
         "out of range (folderPath)"},
        {"levels and turns",
         [&] {
             json document = customDocument();
             document["adjustments"]["brightness"] = 5;
             document["adjustments"]["clipPercent"] = 60;
             document["orientation"]["rotation"] = 45;
             write(file, json{{"ScanSettings", document}}.dump());
         },
         custom([](ScanSettings& s) {
             s.adjustments.brightness = 0;
             s.adjustments.clipPercent = 0.1;
             s.orientation.rotation = 0;
         }),
         "out of range (brightness, clipPercent, rotation)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all also handles the folder left by an earlier case, and on the symlink it
        // removes the link, not its target.
        fs::remove_all(file);
        // The link, FIFO and folder cases do not create parent folders themselves, unlike write().
        fs::create_directories(file.parent_path());
        // An ASSERT inside one of these lambdas returns from the lambda only, so the checks below
        // still run after it fails.
        c.make();
        const LoadedSettings loaded = readSettingsFile(file);
        EXPECT_EQ(loaded.settings, c.expected);
        EXPECT_NE(loaded.warning.find("The settings file " + file.string()), std::string::npos)
            << loaded.warning;
        EXPECT_NE(loaded.warning.find(c.reason), std::string::npos) << loaded.warning;
    }
    fs::remove_all(file);
    // A missing file is the normal state before the first save, so unlike the cases above it gives
    // no warning.
    EXPECT_EQ(readSettingsFile(file).warning, "");  // no file: the defaults, silently
    write(file, json{{"ScanSettings", customDocument()}}.dump());
    EXPECT_EQ(readSettingsFile(file).warning, "");
}

}  // namespace
}  // namespace lumivex
