// The command line as the program reads it: bad command lines are refused with a message and
// the usage before the scanner is touched, good ones reach the scan as the options say over
// the stored settings, which are never written back, and the help documents every option.
// Good command lines are checked through --dry-run, which prints the plan a scan would carry
// out without opening a scanner.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/settings.h"
#include "cli_process.h"

namespace lumivex::testing {
namespace {

// The plan of a dry run, "key: value" per line.
std::map<std::string, std::string> planOf(const CliResult& r) {
    std::map<std::string, std::string> plan;
    for (const auto& line : r.outLines()) {
        // The split is at the first ": ", so a value may hold that pair again. "scan area:
        // 0.4,0.1,0.8,0.9" gives the key "scan area" and the value "0.4,0.1,0.8,0.9". Lines
        // without the pair are skipped, and when a key comes twice the later line wins.
        const auto colon = line.find(": ");
        if (colon != std::string::npos) {
            plan[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return plan;
}

// Each case runs the real program once and checks the same things: exit status 2, a message on
// standard error together with the usage, nothing on standard output and no scanner log. A new
// refusal needs just one more row in the table.
TEST(CommandLine, RefusesBadCommandLinesBeforeTouchingTheScanner) {
    // `message` is a fragment looked up anywhere in standard error, not the whole text, so the
    // wording around it may change without breaking a case.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // "24OO" ends in two letters O, so a number followed by other characters must be refused as a
    // whole, not read as 24. A crop is left, top, right, bottom within 0 to 1: "0.5,0.2,0.3,0.9"
    // ends left of where it starts, "0.2,0.4,0.3,0.4" has no height, and "0,0,1.2,1" passes the
    // right edge. "nan" does not count as a number. Levels must rise and stay in range, which
    // rules out both "60000,1000" and "0,70000".
    const Case cases[] = {
        {{}, "No command given."},
        {{"frobnicate"}, "Unknown command \"frobnicate\"."},
        {{"--virtual", "scan"}, "comes before \"--virtual\""},
        {{"scan", "extra"}, "Unexpected argument \"extra\"."},
        {{"scan", "--virtual", "--wat"}, "Unknown option \"--wat\"."},
        {{"scan", "--virtual", "--resolution"}, "\"--resolution\" needs a value."},
        {{"scan", "--virtual", "--resolution", "1000"},
         "--resolution: \"1000\" is not a resolution"},
        {{"scan", "--virtual", "--resolution", "24OO"}, "--resolution: \"24OO\" is not"},
        {{"scan", "--virtual", "--resolution", "-300"}, "--resolution: \"-300\" is not"},
        {{"scan", "--virtual", "--crop", "0.1,0.2,0.3"}, "is not four numbers"},
        {{"scan", "--virtual", "--crop", "0.1,0.2,0.3,0.4,0.5"}, "is not four numbers"},
        {{"scan", "--virtual", "--crop", "0.1,0.2,x,0.4"}, "is not four numbers"},
        {{"scan", "--virtual", "--crop", "0,0,nan,1"}, "is not four numbers"},
        {{"scan", "--virtual", "--crop", "0.5,0.2,0.3,0.9"}, "is not a selection of the frame"},
        {{"scan", "--virtual", "--crop", "0.2,0.4,0.3,0.4"}, "is not a selection of the frame"},
        {{"scan", "--virtual", "--crop", "0,0,1.2,1"}, "is not a selection of the frame"},
        {{"scan", "--virtual", "--crop=-0.1,0,1,1"}, "is not a selection of the frame"},
        {{"scan", "--virtual", "--levels", "60000,1000"}, "is neither auto nor LOW,HIGH"},
        {{"scan", "--virtual", "--levels", "0,70000"}, "is neither auto nor LOW,HIGH"},
        {{"scan", "--virtual", "--levels", "automatic"}, "is neither auto nor LOW,HIGH"},
        {{"scan", "--virtual", "--kind", "slide"}, "is not negative or positive"},
        {{"scan", "--virtual", "--brightness", "1.5"}, "is not a number from -1 to 1"},
        {{"scan", "--virtual", "--contrast", "high"}, "is not a number from -1 to 1"},
        {{"scan", "--virtual", "--clip", "60"}, "is not a percentage"},
        {{"scan", "--virtual", "--clip", "-1"}, "is not a percentage"},
        {{"scan", "--virtual", "--rotate", "45"}, "is not 0, 90, 180 or 270"},
        {{"scan", "--virtual", "--bits", "12"}, "is not 16 or 8"},
        {{"scan", "--virtual", "--format", "gif"}, "is not tiff, png or jpeg"},
        {{"scan", "--virtual", "--flip=yes"}, "\"--flip\" takes no value."},
        {{"scan", "--virtual", "--name", "../escape"}, "cannot be used"},
        {{"scan", "--virtual", "--name", "a/b"}, "cannot be used"},
        {{"scan", "--virtual", "--name", ".."}, "cannot be used"},
        {{"scan", "--virtual", "--name", "."}, "cannot be used"},
        {{"scan", "--virtual", "--folder", ""}, "--folder needs a folder."},
        {{"list", "--crop", "0,0,1,1"}, "\"--crop\" is not an option of \"lumivex list\"."},
        {{"overview", "--virtual", "--resolution", "300"},
         "is not an option of \"lumivex overview\""},
        {{"overview", "--virtual", "-o"}, "\"-o\" needs a value."},
        {{"scan", "--virtual-fault", "stuck-motor"}, "need --virtual"},
        {{"scan", "--virtual", "--virtual-fault", "melted"},
         "is not a fault of the virtual scanner"},
        {{"scan", "--virtual", "--virtual-pace", "fast"}, "is not a number of milliseconds"},
    };
    for (const auto& c : cases) {
        // The joined text serves the failure trace alone; the program gets the arguments as
        // separate strings, so an empty one is still passed although it can't be seen here.
        std::string line;
        for (const auto& a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE("lumivex" + line);
        // A new user per case means new, empty folders, so a log found at the end can only come
        // from this run.
        CliUser user;
        const CliResult r = runLumivex(user, c.args);
        // 2 is the status for a mistake on the command line; a run refused because of a stored
        // value ends with 1, as the test of unusable stored settings expects.
        EXPECT_EQ(r.exitStatus, 2) << r.describe();
        EXPECT_TRUE(r.errContains("lumivex: ")) << r.err;
        EXPECT_TRUE(r.errContains(c.message)) << r.err;
        EXPECT_TRUE(r.errContains("Usage: lumivex list")) << r.err;
        // Message and usage both belong on standard error, so a script reading standard output
        // gets nothing from a refused command.
        EXPECT_EQ(r.out, "");
        // A scan job starts the scanner log first thing: no log, no scanner touched.
        EXPECT_FALSE(fs::exists(user.logFile()));
    }
}

// Stored settings unlike the defaults in every field, so that each override shows.
ScanSettings storedSettings(const CliUser& user) {
    ScanSettings s;
    s.resolution = 1200;
    s.multiExposure = true;
    s.autoLevels = false;
    // The order is film kind, brightness, contrast, clip: the plan shows these as positive, 0.25,
    // -0.5 and 0.5. Swapping two of the numbers would still compile.
    s.adjustments = {FilmKind::bwPositive, 0.25, -0.5, 0.5};
    // Rotation in degrees first, then the flip, shown in the plan as "180" and "on".
    s.orientation = {180, true};
    s.format = OutputFormat::png;
    s.bitDepth = 8;
    // The folder lies under this user's own temporary root and is not created here; the tests
    // built on it for file names expect its path in the plan all the same.
    s.folderPath = (user.root / "stored").string();
    s.baseName = "Roll";
    s.openAfterScan = true;
    return s;
}

// Each case saves the same stored settings, runs a dry run with a few options and compares the
// plan with `stored` overlaid by the lines the case names. Lines a case doesn't name must
// therefore keep their stored value, which shows that an option changes nothing else.
TEST(CommandLine, OptionsOverrideTheStoredSettingsForOneRun) {
    using Plan = std::map<std::string, std::string>;
    struct Case {
        std::vector<std::string> args;
        Plan expected;  // the plan's lines the case is about
    };
    // What every case expects unless it says otherwise: the stored settings.
    const Plan stored = {
        {"scanner", "virtual"},   {"resolution", "1200"},
        {"selection", "0,0,1,1"}, {"scan area", "full frame"},
        {"multi-exposure", "on"}, {"film", "positive"},
        {"levels", "auto"},       {"clip", "0.5"},
        {"brightness", "0.25"},   {"contrast", "-0.5"},
        {"rotation", "180"},      {"flip", "on"},
        {"format", "png"},        {"bits", "8"},
        {"open", "on"},
    };
    // When an option or its opposite is repeated, the last one wins: "--rotate 90 --rotate 270"
    // gives 270. Mirroring turns x from 0.2 to 0.6 into 1 - 0.6 = 0.4 to 1 - 0.2 = 0.8. A crop
    // 0.0004 short of an edge still counts as the full frame, while one 0.001 short does not and
    // gives 0 to 0.999. "tif" is accepted for "tiff" and leaves the stored depth of 8 bits alone.
    const Case cases[] = {
        {{}, {}},
        {{"--resolution", "300", "--kind", "negative", "--rotate", "90", "--no-flip"},
         {{"resolution", "300"}, {"film", "negative"}, {"rotation", "90"}, {"flip", "off"}}},
        {{"--format", "tiff", "--bits", "16"}, {{"format", "tiff"}, {"bits", "16"}}},
        {{"--format=jpeg", "--bits=16"}, {{"format", "jpeg"}, {"bits", "8"}}},  // JPEG is 8-bit
        {{"--format", "tif"}, {{"format", "tiff"}, {"bits", "8"}}},
        // The selection is mirrored in x for the scanner; y keeps its direction.
        {{"--crop", "0.2,0.1,0.6,0.9"},
         {{"selection", "0.2,0.1,0.6,0.9"}, {"scan area", "0.4,0.1,0.8,0.9"}}},
        {{"--crop=0.001,0,1,1"}, {{"selection", "0.001,0,1,1"}, {"scan area", "0,0,0.999,1"}}},
        {{"--crop", "0.0004,0,1,0.9996"},
         {{"selection", "0.0004,0,1,0.9996"}, {"scan area", "full frame"}}},
        {{"--levels", "1000,60000"}, {{"levels", "1000,60000"}}},
        {{"--levels", "1000,60000", "--levels", "auto", "--clip", "0"},
         {{"levels", "auto"}, {"clip", "0"}}},
        {{"--brightness", "-1", "--contrast", "1"}, {{"brightness", "-1"}, {"contrast", "1"}}},
        {{"--rotate", "90", "--rotate", "270", "--flip"}, {{"rotation", "270"}, {"flip", "on"}}},
        {{"--no-multi-exposure", "--no-open"}, {{"multi-exposure", "off"}, {"open", "off"}}},
        {{"--no-multi-exposure", "--multi-exposure"}, {{"multi-exposure", "on"}}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE("lumivex scan --virtual --dry-run" + line);
        CliUser user;
        // Without the saved file the run would fall back to the defaults and the comparison would
        // mean nothing, so a failed save ends the test here.
        ASSERT_TRUE(saveSettings(storedSettings(user), user.settingsFile()));
        // Taken after the save and before the run, as the reference for the check that the run
        // left the file alone.
        const std::string before = fileBytes(user.settingsFile());

        std::vector<std::string> args = {"scan", "--virtual", "--dry-run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult r = runLumivex(user, args);
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        Plan expected = stored;
        // Overwrites just the keys the case names. For "--format tiff --bits 16" two entries
        // change and the other stored ones stay expected.
        for (const auto& [key, value] : c.expected) {
            expected[key] = value;
        }
        // Not const, because operator[] is used for the lookups below: a key the plan lacks reads
        // as an empty string and fails the comparison under its own name.
        Plan plan = planOf(r);
        for (const auto& [key, value] : expected) {
            EXPECT_EQ(plan[key], value) << key;
        }
        // Comparing bytes instead of parsed values also catches a rewrite that keeps the values
        // but changes their order or layout.
        EXPECT_EQ(fileBytes(user.settingsFile()), before) << "the stored settings changed";
        // This holds because the stored settings are all in range. A value out of range makes even
        // a dry run write a warning to the scanner log.
        EXPECT_FALSE(fs::exists(user.logFile())) << "a dry run opened the scanner";
    }
}

// The file name is built from the folder, the base name, a space and a number, and the format's
// extension. The number is added even to a name that ends in one, so "Roll 7" becomes "Roll 7
// 1.tif".
TEST(CommandLine, OutputFileComesFromFolderAndNameOverTheStoredOnes) {
    struct Case {
        std::vector<std::string> args;
        std::string file;  // relative to the test's root folder
    };
    // An empty --name is accepted and gives the base name "Scan", not the stored "Roll". The
    // extensions are the short ones: tiff gives .tif and jpeg gives .jpg.
    const Case cases[] = {
        {{}, "stored/Roll 1.png"},
        {{"--name", "Roll 7", "--format", "tiff"}, "stored/Roll 7 1.tif"},
        {{"--name", ""}, "stored/Scan 1.png"},
        // A relative folder is taken from the working folder.
        {{"--folder", "out/../film", "--format", "jpeg"}, "work/film/Roll 1.jpg"},
    };
    for (const auto& c : cases) {
        CliUser user;
        ASSERT_TRUE(saveSettings(storedSettings(user), user.settingsFile()));
        std::vector<std::string> args = {"scan", "--virtual", "--dry-run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult r = runLumivex(user, args);
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        // The paths are compared as text, so "out/../film" has to arrive already reduced to "film"
        // under the working folder; the same place spelled with ".." would fail.
        EXPECT_EQ(planOf(r)["file"], (user.root.path() / c.file).string());
    }
}

TEST(CommandLine, WithoutStoredSettingsTheDefaultsApply) {
    // A new user has a config folder but no settings file in it, which is the state of a first
    // run.
    CliUser user;
    const CliResult r = runLumivex(user, {"scan", "--virtual", "--dry-run"});
    ASSERT_EQ(r.exitStatus, 0) << r.describe();
    auto plan = planOf(r);
    EXPECT_EQ(plan["resolution"], "2400");
    EXPECT_EQ(plan["film"], "negative");
    EXPECT_EQ(plan["format"], "tiff");
    EXPECT_EQ(plan["bits"], "16");
    // The Pictures folder is looked for under HOME, which the environment of `CliUser` sets, so
    // the real user's folders play no part.
    EXPECT_EQ(plan["file"], (user.home / "Pictures" / "Scan 1.tif").string());
    EXPECT_FALSE(fs::exists(user.settingsFile())) << "the defaults were stored";
}

// Three blocks, each with its own user: a resolution that can't be used, other refused fields and
// files that are not regular, and a base name that leads out of the folder. The first two still
// produce a plan, while the last ends the run.
TEST(CommandLine, StoredSettingsThatCannotBeUsedAsTheyAre) {
    {
        // A resolution this scanner lacks becomes the first one of at least 2400 dpi, as when
        // the desktop application selects the scanner; the stored value stays as it was. An
        // impossible one falls back to 2400 dpi with one warning naming the file, on standard
        // error and in the scanner log.
        CliUser user;
        ScanSettings s = storedSettings(user);
        s.resolution = 9600;
        ASSERT_TRUE(saveSettings(s, user.settingsFile()));
        const CliResult kept = runLumivex(user, {"scan", "--virtual", "--dry-run"});
        ASSERT_EQ(kept.exitStatus, 0) << kept.describe();
        EXPECT_EQ(planOf(kept)["resolution"], "2400");
        // 9600 is replaced without a word, unlike the 0 tried next: it is a possible resolution
        // that this scanner merely lacks.
        EXPECT_EQ(kept.err, "");
        s.resolution = 0;
        ASSERT_TRUE(saveSettings(s, user.settingsFile()));
        const CliResult r = runLumivex(user, {"scan", "--virtual", "--dry-run"});
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_EQ(planOf(r)["resolution"], "2400");
        // The plan uses 2400, but the file must still hold the 0: the replacement applies to the
        // run and is not saved.
        EXPECT_EQ(
            nlohmann::json::parse(fileBytes(user.settingsFile()))["ScanSettings"]["resolution"], 0);
        const std::string warning = "lumivex: warning: The settings file " +
                                    user.settingsFile().string() +
                                    " holds values out of range (resolution)";
        // Exactly one line, so the warning must be neither repeated nor split over several lines.
        EXPECT_EQ(r.errLines().size(), 1u) << r.err;
        EXPECT_TRUE(r.errContains(warning)) << r.err;
        EXPECT_NE(fileBytes(user.logFile()).find("WARNING The settings file"), std::string::npos);
    }
    {
        // Stored values refused as flags are not used either: a bit depth of 12 and an empty
        // folder become 16 bits and the Pictures folder. A FIFO or /dev/zero in the settings'
        // place is not waited on or read without end.
        CliUser user;
        ScanSettings s = storedSettings(user);
        s.bitDepth = 12;
        s.folderPath = "";
        ASSERT_TRUE(saveSettings(s, user.settingsFile()));
        const CliResult r = runLumivex(user, {"scan", "--virtual", "--dry-run"});
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_EQ(planOf(r)["bits"], "16");
        // Only the refused fields fall back. The name "Roll" and the png format still come from
        // the same stored file.
        EXPECT_EQ(planOf(r)["file"], (user.home / "Pictures" / "Roll 1.png").string());
        // Several bad fields share one warning, which lists them by name in the brackets.
        EXPECT_TRUE(r.errContains("out of range (bitDepth, folderPath)")) << r.err;
        for (const char* kind : {"fifo", "zero"}) {
            SCOPED_TRACE(kind);
            // Removes the file but leaves its folder, made by the save above, so the FIFO or link
            // can be put in its place. The second pass removes the FIFO of the first.
            fs::remove(user.settingsFile());
            if (std::string(kind) == "fifo") {
                ASSERT_EQ(::mkfifo(user.settingsFile().c_str(), 0600), 0);
            } else {
                fs::create_symlink("/dev/zero", user.settingsFile());
            }
            // Started directly instead of through `runLumivex` to set a shorter limit: a program
            // stuck on the FIFO or on endless zeros is killed after 20 seconds, not the usual 120.
            CliProcess process(user, {"scan", "--virtual", "--dry-run"});
            const CliResult z = process.wait({}, std::chrono::seconds(20));
            ASSERT_EQ(z.exitStatus, 0) << z.describe();
            // With the whole file unusable the default of 16 bits applies; the stored settings had
            // 12.
            EXPECT_EQ(planOf(z)["bits"], "16");
            EXPECT_TRUE(z.errContains("cannot be used (it is not a regular file)")) << z.err;
        }
    }
    {
        // A stored base name that would leave the folder is refused before scanning; it is
        // not a command-line mistake, so the status is that of a failure.
        CliUser user;
        ScanSettings s = storedSettings(user);
        s.baseName = "../outside";
        ASSERT_TRUE(saveSettings(s, user.settingsFile()));
        // No --dry-run here, so this would be a real scan on the virtual scanner. The missing log
        // below then shows that the refusal came before the scan job began.
        const CliResult r = runLumivex(user, {"scan", "--virtual"});
        EXPECT_EQ(r.exitStatus, 1) << r.describe();
        EXPECT_TRUE(r.errContains("The base name \"../outside\" cannot be used")) << r.err;
        EXPECT_FALSE(fs::exists(user.logFile()));
        // A name given for this run replaces it.
        const CliResult fixed =
            runLumivex(user, {"scan", "--virtual", "--dry-run", "--name", "Inside"});
        ASSERT_EQ(fixed.exitStatus, 0) << fixed.describe();
        // Just the name is replaced; the folder and the png format are still the stored ones.
        EXPECT_EQ(planOf(fixed)["file"], (user.root / "stored" / "Inside 1.png").string());
    }
}

// Every way of asking for help must print the complete text, so "overview -h" has to mention
// options that belong to scan alone, such as --crop. An option added to the program needs its
// entry in this list to be covered.
TEST(CommandLine, HelpDocumentsEveryOption) {
    const std::vector<std::string> options = {"list",
                                              "overview",
                                              "scan",
                                              "--virtual",
                                              "-o, --output",
                                              "--resolution",
                                              "--crop",
                                              "--kind",
                                              "--levels",
                                              "--brightness",
                                              "--contrast",
                                              "--clip",
                                              "--rotate",
                                              "--flip",
                                              "--no-flip",
                                              "--multi-exposure",
                                              "--no-multi-exposure",
                                              "--format",
                                              "--bits",
                                              "--folder",
                                              "--name",
                                              "--open",
                                              "--no-open",
                                              "--dry-run",
                                              "--virtual-fault",
                                              "--virtual-seed",
                                              "--virtual-quiet",
                                              "--virtual-pace",
                                              "--virtual-state",
                                              "Exit status"};
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"help"}, {"scan", "--help"}, {"overview", "-h"}}) {
        CliUser user;
        const CliResult r = runLumivex(user, args);
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        // Help that was asked for goes to standard output with status 0, whereas the usage after a
        // mistake goes to standard error with status 2.
        EXPECT_EQ(r.err, "");
        for (const auto& option : options) {
            // EXPECT instead of ASSERT lets one run report all the entries that are absent from
            // the text, each by name.
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
        }
    }
}

}  // namespace
}  // namespace lumivex::testing
