// `lumivex scan` and `lumivex overview` end to end on the virtual scanner, run as a user
// runs them: the built program in a child process with its own home, settings and log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "asic/gl128_model.h"
#include "base/log.h"
#include "cli_process.h"
#include "imaging/image_reader.h"
#include "virtual/virtual_film.h"

namespace lumivex::testing {
namespace {

// Size of one scan pixel in frame units at `dpi`.
double pixelX(int dpi) {
    return 1.0 / (dpi * VirtualFilm::frameWidthInches());
}
double pixelY(int dpi) {
    return 1.0 / (dpi * VirtualFilm::frameHeightInches());
}

std::string frameRect(const FrameRect& r) {
    return formatText("%.6g,%.6g,%.6g,%.6g", r.x1, r.y1, r.x2, r.y2);
}

// A grey picture of doubles.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<double> v;

    double at(int x, int y) const {
        return v[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(x)];
    }
};

// The scan's linear light per pixel, recovered from a negative written with the levels
// 1,65535 and no adjustments: the tone curve stored v = 65535 · log10(65535 / u) / log10(65535),
// density relative to full scale, so u = 65535 / 10^(v / 65535 · log10(65535)).
Picture linearFromNegative(const ReadBack& file) {
    Picture p{file.width, file.height, {}};
    const double decades = std::log10(65535.0);
    for (uint16_t v : file.pixels) {
        p.v.push_back(65535.0 / std::pow(10.0, v / 65535.0 * decades));
    }
    return p;
}

// Undoes a clockwise rotation by `rotation` degrees followed by a left-right mirror.
Picture undoOrientation(const Picture& o, int rotation, bool flip) {
    const bool swapped = rotation == 90 || rotation == 270;
    Picture p{swapped ? o.height : o.width, swapped ? o.width : o.height, {}};
    p.v.resize(o.v.size());
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            // Where the original pixel (x, y) went.
            int ox = x, oy = y;
            if (rotation == 90) {
                ox = p.height - 1 - y;
                oy = x;
            } else if (rotation == 180) {
                ox = p.width - 1 - x;
                oy = p.height - 1 - y;
            } else if (rotation == 270) {
                ox = y;
                oy = p.width - 1 - x;
            }
            if (flip) {
                ox = o.width - 1 - ox;
            }
            p.v[static_cast<std::size_t>(y) * p.width + x] = o.at(ox, oy);
        }
    }
    return p;
}

// Pearson correlation of the scan with the truth read from (ox, oy) on; a border of the scan
// is left out. Indifferent to gain and offset, so the exposure does not matter.
double correlation(const Picture& scan, const FilmImage& truth, int ox, int oy, int border) {
    double n = 0, s = 0, t = 0, ss = 0, tt = 0, st = 0;
    for (int y = border; y < scan.height - border; ++y) {
        for (int x = border; x < scan.width - border; ++x) {
            const double a = scan.at(x, y);
            const double b = truth.at(x + ox, y + oy);
            n += 1;
            s += a;
            t += b;
            ss += a * a;
            tt += b * b;
            st += a * b;
        }
    }
    const double vs = ss - s * s / n;
    const double vt = tt - t * t / n;
    return vs > 0 && vt > 0 ? (st - s * t / n) / std::sqrt(vs * vt) : -1;
}

struct Placement {
    int dx = 0;  // film offset of the scan against the selection, in scan pixels
    int dy = 0;
    double correlation = -1;
};

// Where the film in `scan` sits against `selection`, searched over whole pixels within
// `margin`. The scanner starts its window at the selection's right edge (the sensor reads
// the frame from right to left) and at its top, so the truth is anchored there.
Placement placeOnFilm(const Picture& scan, const FrameRect& selection, int dpi, int margin = 3) {
    const double px = pixelX(dpi);
    const double py = pixelY(dpi);
    FrameRect rect;
    rect.x1 = selection.x2 - (scan.width + margin) * px;
    rect.y1 = selection.y1 - margin * py;
    rect.x2 = rect.x1 + (scan.width + 2 * margin + 0.5) * px;
    rect.y2 = rect.y1 + (scan.height + 2 * margin + 0.5) * py;
    const FilmImage truth = VirtualFilm::standard().render(rect, dpi);
    Placement best;
    for (int oy = 0; oy <= 2 * margin; ++oy) {
        for (int ox = 0; ox <= 2 * margin; ++ox) {
            const double r = correlation(scan, truth, ox, oy, 2);
            if (r > best.correlation) {
                best = {ox - margin, oy - margin, r};
            }
        }
    }
    return best;
}

ReadBack readScan(const fs::path& file) {
    const std::string ext = file.extension().string();
    return ext == ".tif" ? readTiff(file) : ext == ".png" ? readPng(file) : readJpeg(file);
}

// The one file the run printed, after checking that it is the only line of standard output.
fs::path printedFile(const CliResult& r) {
    const auto lines = r.outLines();
    EXPECT_EQ(lines.size(), 1u) << r.describe();
    return lines.empty() ? fs::path() : fs::path(lines[0]);
}

TEST(ScanCommand, WedgeDensitiesMatchTheFilmAfterInversion) {
    // Tolerance, and why: each wedge step's density, read back from the file through the
    // inverse of the tone curve, must equal the film's density plus one constant (the scan's
    // exposure scale, log10(65535 / S), set by the calibration and the exposure make-up)
    // within 0.01 D. Steps up to density 2.5 are compared: beyond it a single short exposure
    // leaves the film within a few hundred counts of the dark level, where the twin's read
    // noise and the calibration's dark estimate begin to show. Averaging the middle of each
    // step (hundreds of pixels) leaves the photon noise at a thousandth of a density or less;
    // a wrong tone curve, a flat-field off by a few counts of dark level, or a resampling that
    // mixes neighbouring steps (0.15 D apart) moves some steps by several hundredths.
    CliUser user;
    const int dpi = 600;
    const FrameRect selection{0.02, 0.05, 0.98, 0.14};
    const CliResult r =
        runLumivex(user, {"scan", "--virtual", "--resolution", std::to_string(dpi), "--crop",
                          frameRect(selection), "--levels", "1,65535", "--kind", "negative",
                          "--format", "tiff", "--bits", "16", "--folder", "wedge"});
    ASSERT_EQ(r.exitStatus, 0) << r.describe();
    const ReadBack file = readTiff(printedFile(r));
    ASSERT_TRUE(file.ok);
    EXPECT_NEAR(file.width, (selection.x2 - selection.x1) / pixelX(dpi), 2.0);
    EXPECT_NEAR(file.height, (selection.y2 - selection.y1) / pixelY(dpi), 2.0);
    const Picture scan = linearFromNegative(file);

    const VirtualFilm film = VirtualFilm::standard();
    const FrameRect wedge = VirtualFilm::wedgeArea();
    const double stepWidth = (wedge.x2 - wedge.x1) / VirtualFilm::kWedgeSteps;
    const int row0 = scan.height / 5;
    const int row1 = scan.height - scan.height / 5;
    std::vector<double> difference;
    std::vector<double> truthDensity;
    for (int k = 0; k < VirtualFilm::kWedgeSteps; ++k) {
        const double a = wedge.x1 + (k + 0.2) * stepWidth;
        const double b = wedge.x1 + (k + 0.8) * stepWidth;
        // Column c covers frame x from x2 - (W - c) pixels on.
        const int c0 = static_cast<int>(std::ceil(scan.width - (selection.x2 - a) / pixelX(dpi)));
        const int c1 = static_cast<int>(std::floor(scan.width - (selection.x2 - b) / pixelX(dpi)));
        double sum = 0;
        int count = 0;
        for (int y = row0; y < row1; ++y) {
            for (int x = c0; x < c1; ++x) {
                sum += scan.at(x, y);
                ++count;
            }
        }
        ASSERT_GT(count, 100) << "step " << k;
        const double truthT = film.transmittance(a, b, selection.y1 + row0 * pixelY(dpi),
                                                 selection.y1 + row1 * pixelY(dpi));
        const double fileDensity = -std::log10(sum / count / 65535.0);
        truthDensity.push_back(-std::log10(truthT));
        difference.push_back(fileDensity - truthDensity.back());
    }
    std::vector<double> compared;
    for (std::size_t k = 0; k < difference.size(); ++k) {
        if (truthDensity[k] <= 2.5 + 1e-9) {
            compared.push_back(difference[k]);
        }
    }
    ASSERT_EQ(compared.size(), 16u);
    std::vector<double> sorted = compared;
    std::sort(sorted.begin(), sorted.end());
    const double scale = sorted[sorted.size() / 2];
    for (std::size_t k = 0; k < compared.size(); ++k) {
        EXPECT_NEAR(compared[k], scale, 0.01)
            << "step " << k << " film density " << truthDensity[k];
    }
}

TEST(ScanCommand, SelectionAndOrientationLandWhereTheyShould) {
    // Tolerance, and why: undoing the requested orientation must give back a picture of the
    // selection's size (within a pixel of rounding) whose film sits within one scan pixel of
    // the selection, correlating at 0.95 or more with the film there. The area holds the
    // resolution bars across and along the travel with their group edges, so a picture
    // turned the wrong way, mirrored, or taken from the mirrored place on the frame (a
    // selection not mirrored for the scanner) correlates far lower; the checks against
    // those wrong readings below show that the measure tells them apart.
    const int dpi = 600;
    const FrameRect selection{0.02, 0.17, 0.38, 0.385};
    const FrameRect mirrored{1 - selection.x2, selection.y1, 1 - selection.x1, selection.y2};
    struct Case {
        int rotation;
        bool flip;
    };
    for (const Case c : {Case{0, false}, Case{90, false}, Case{180, true}, Case{270, false}}) {
        SCOPED_TRACE(::testing::Message() << "rotation " << c.rotation << " flip " << c.flip);
        CliUser user;
        std::vector<std::string> args = {"scan",         "--virtual",
                                         "--resolution", std::to_string(dpi),
                                         "--crop",       frameRect(selection),
                                         "--levels",     "1,65535",
                                         "--format",     "png",
                                         "--bits",       "16",
                                         "--folder",     "out",
                                         "--rotate",     std::to_string(c.rotation)};
        if (c.flip) {
            args.push_back("--flip");
        }
        const CliResult r = runLumivex(user, args);
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        const ReadBack file = readPng(printedFile(r));
        ASSERT_TRUE(file.ok);
        const Picture oriented = linearFromNegative(file);
        const Picture scan = undoOrientation(oriented, c.rotation, c.flip);
        EXPECT_NEAR(scan.width, (selection.x2 - selection.x1) / pixelX(dpi), 1.5);
        EXPECT_NEAR(scan.height, (selection.y2 - selection.y1) / pixelY(dpi), 1.5);

        const Placement placed = placeOnFilm(scan, selection, dpi);
        EXPECT_GE(placed.correlation, 0.95);
        EXPECT_LE(std::abs(placed.dx), 1);
        EXPECT_LE(std::abs(placed.dy), 1);

        // The wrong readings the check must reject.
        EXPECT_LT(placeOnFilm(scan, mirrored, dpi).correlation, 0.6) << "mirrored place";
        EXPECT_LT(
            placeOnFilm(undoOrientation(oriented, c.rotation, !c.flip), selection, dpi).correlation,
            0.6)
            << "mirror left in";
        if (c.rotation == 90 || c.rotation == 270) {
            EXPECT_LT(
                placeOnFilm(undoOrientation(oriented, 360 - c.rotation, c.flip), selection, dpi)
                    .correlation,
                0.6)
                << "turned the other way";
        }
    }
}

TEST(ScanCommand, WritesTheChosenFormatUnderTheNextFreeName) {
    struct Case {
        const char* format;
        const char* bits;
        const char* extension;
        int writtenBits;
    };
    const Case cases[] = {
        {"tiff", "16", "tif", 16},
        {"png", "8", "png", 8},
        {"jpeg", "16", "jpg", 8},  // JPEG is always 8-bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        CliUser user;
        std::vector<std::string> args = {
            "scan",     "--virtual", "--resolution", "150",  "--crop",   "0.4,0.4,0.6,0.6",
            "--format", c.format,    "--bits",       c.bits, "--folder", "a/b/c",
            "--name",   "Roll 7"};
        for (int n = 1; n <= 2; ++n) {
            const CliResult r = runLumivex(user, args);
            ASSERT_EQ(r.exitStatus, 0) << r.describe();
            const fs::path expected =
                user.work / "a" / "b" / "c" / ("Roll 7 " + std::to_string(n) + "." + c.extension);
            EXPECT_EQ(printedFile(r), expected);
            const ReadBack file = readScan(expected);
            ASSERT_TRUE(file.ok);
            EXPECT_EQ(file.bits, c.writtenBits);
            EXPECT_EQ(file.samplesPerPixel, 1);
            EXPECT_NEAR(file.dpiX, 150, 0.5);
            EXPECT_NEAR(file.dpiY, 150, 0.5);
            EXPECT_NEAR(file.width, 0.2 / pixelX(150), 1.5);
            EXPECT_NEAR(file.height, 0.2 / pixelY(150), 1.5);
        }
        EXPECT_EQ(filesIn(user.work / "a" / "b" / "c").size(), 2u);
    }
}

TEST(ScanCommand, OverviewIsTheWholeFrameRenderedAsThePreview) {
    for (int rotation : {0, 90}) {
        SCOPED_TRACE(rotation);
        CliUser user;
        ScanSettings stored = defaultScanSettings();
        stored.orientation.rotation = rotation;
        ASSERT_TRUE(saveSettings(stored, user.settingsFile()));

        const CliResult r = runLumivex(user, {"overview", "--virtual", "-o", "shots/frame.png"});
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_EQ(printedFile(r), user.work / "shots" / "frame.png");
        const ReadBack file = readPng(user.work / "shots" / "frame.png");
        ASSERT_TRUE(file.ok);
        EXPECT_EQ(file.bits, 8);
        EXPECT_TRUE(file.grey);
        EXPECT_NEAR(file.dpiX, 300, 0.5);
        // The whole frame as the scanner's model describes it: the window's width, and the
        // output height of the default full-frame pass.
        const Gl128Model model = makeOpticFilm8100V2();
        const double frameW = model.xSizeTAmm / 25.4 * 300;
        const double frameH = model.fullFrameOutputInches * 300;
        EXPECT_NEAR(file.width, rotation == 0 ? frameW : frameH, 2.0);
        EXPECT_NEAR(file.height, rotation == 0 ? frameH : frameW, 2.0);

        // A negative prints inverted: the wedge's thinnest step (left, top band of the frame)
        // comes out darker than its densest one.
        Picture picture{file.width, file.height, {file.pixels.begin(), file.pixels.end()}};
        if (rotation == 90) {
            picture = undoOrientation(picture, 90, false);
        }
        const FrameRect wedge = VirtualFilm::wedgeArea();
        const int y = static_cast<int>((wedge.y1 + wedge.y2) / 2 * picture.height);
        const double step = (wedge.x2 - wedge.x1) / VirtualFilm::kWedgeSteps;
        const int thin = static_cast<int>((wedge.x1 + 0.5 * step) * picture.width);
        const int dense = static_cast<int>((wedge.x2 - 0.5 * step) * picture.width);
        EXPECT_LT(picture.at(thin, y) + 100, picture.at(dense, y));
    }
    {
        // Without -o the overview takes the next free name in the working folder; with -o an
        // existing file of that name is replaced.
        CliUser user;
        for (int n = 1; n <= 2; ++n) {
            const CliResult r = runLumivex(user, {"overview", "--virtual"});
            ASSERT_EQ(r.exitStatus, 0) << r.describe();
            EXPECT_EQ(printedFile(r), user.work / ("Overview " + std::to_string(n) + ".png"));
        }
        for (int n = 1; n <= 2; ++n) {
            const CliResult r = runLumivex(user, {"overview", "--virtual", "-o", "same.png"});
            ASSERT_EQ(r.exitStatus, 0) << r.describe();
        }
        EXPECT_EQ(filesIn(user.work).size(), 3u);
    }
}

TEST(ScanCommand, ScannerFaultsGiveTheirMessageAndNoFile) {
    struct Case {
        const char* fault;
        const char* message;
        bool parked;  // an unplugged scanner cannot be parked any more
    };
    const Case cases[] = {
        {"carriage-away",
         "The scanner's carriage is not in its home position, and this scanner cannot be sent "
         "home by software. Switch the scanner off and on again, then scan.",
         false},
        {"stuck-motor", "The scanner reports its motor running", true},
        {"no-data-image", "No scan data within", true},
        {"unplug-after=100000", "The scanner was disconnected during the scan.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        CliUser user;
        const CliResult r =
            runLumivex(user, {"scan", "--virtual", "--resolution", "300", "--folder", "out",
                              "--virtual-fault", c.fault, "--virtual-state"});
        EXPECT_EQ(r.exitStatus, 1) << r.describe();
        const auto lines = r.errLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("lumivex: ") && line.find(c.message) != std::string::npos;
        })) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(filesIn(user.work / "out").empty());
        EXPECT_TRUE(r.errContains("interface=released")) << r.err;
        if (c.parked) {
            EXPECT_TRUE(r.errContains("carriage=home motor=stopped lamp=off")) << r.err;
        }
    }
}

TEST(ListCommand, ListsTheVirtualScannerAfterTheAttachedOnes) {
    CliUser user;
    const CliResult r = runLumivex(user, {"list", "--virtual"});
    ASSERT_EQ(r.exitStatus, 0) << r.describe();
    const auto lines = r.outLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "virtual  Plustek OpticFilm 8100  serial VX8100-00001");
    // Listing claims nothing and scans nothing: no job, no scanner log.
    EXPECT_FALSE(fs::exists(user.logFile()));
}

TEST(ScanCommand, AnUnusableFolderIsRefusedBeforeScanning) {
    CliUser user;
    { std::ofstream(user.work / "notes.txt") << "a file, not a folder\n"; }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"scan", "--virtual", "--folder", "notes.txt/scans"},
             {"overview", "--virtual", "-o", "notes.txt/frame.png"}}) {
        SCOPED_TRACE(args[0]);
        const CliResult r = runLumivex(user, args);
        EXPECT_EQ(r.exitStatus, 1) << r.describe();
        EXPECT_TRUE(r.errContains((user.work / "notes.txt").string() + " is not a folder."))
            << r.err;
        // Refused before the job: it would have opened the scanner log first.
        EXPECT_FALSE(fs::exists(user.logFile()));
    }
}

// A selection too small for the resolution or a name too long for the folder is refused at
// once with exit 2, also for a dry run, before the scanner is opened (no scanner log).
TEST(ScanCommand, RequestsThatCannotSucceedAreRefusedBeforeTheScanner) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string longName(250, 'a');
    const Case cases[] = {
        {{"--crop", "0.5,0.5,0.5000001,0.5000001"},
         "The selection is too small to scan at 2400 dpi"},
        {{"--crop", "0.5,0.5,0.5000001,0.5000001", "--dry-run"}, "too small to scan at 2400 dpi"},
        {{"--name", longName}, "file names in "},
        {{"--name", longName, "--dry-run"}, "can be at most 255 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        CliUser user;
        std::vector<std::string> args = {"scan", "--virtual", "--folder", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult r = runLumivex(user, args);
        EXPECT_EQ(r.exitStatus, 2) << r.describe();
        EXPECT_TRUE(r.errContains("lumivex: ")) << r.err;
        EXPECT_TRUE(r.errContains(c.message)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(user.logFile()));
        EXPECT_TRUE(filesIn(user.work / "out").empty());
    }
}

TEST(ScanCommand, SignalsCancelLikeTheCancelButton) {
    struct Case {
        const char* what;
        int signal;
        const char* sendAfter;  // the progress line after which the signal is sent
        int pace;               // milliseconds per job event, so the signal lands in time
        const char* message;
        int status;
    };
    const Case cases[] = {
        {"Ctrl-C while the pass is read", SIGINT, "Scanning… 10%", 20, "Cancelling…", 130},
        {"SIGTERM while the pass is read", SIGTERM, "Scanning… 20%", 20, "Cancelling…", 143},
        {"Ctrl-C before calibration", SIGINT, "Calibrating…", 400, "Cancelling after calibration…",
         130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliUser user;
        CliProcess process(user, {"scan", "--virtual", "--resolution", "300", "--folder", "out",
                                  "--virtual-pace", std::to_string(c.pace), "--virtual-state"});
        bool sent = false;
        const CliResult r = process.wait([&](const std::string& line) {
            if (!sent && line == c.sendAfter) {
                sent = true;
                process.sendSignal(c.signal);
                // A second Ctrl-C while cancelling must not kill the program.
                process.sendSignal(c.signal);
            }
        });
        ASSERT_TRUE(sent) << r.describe();
        EXPECT_EQ(r.killedBy, 0) << r.describe();
        EXPECT_EQ(r.exitStatus, c.status) << r.describe();
        const auto lines = r.errLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << r.err;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Scan cancelled."), lines.end()) << r.err;
        EXPECT_TRUE(r.errContains(
            "virtual scanner: carriage=home motor=stopped lamp=off interface=released"))
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(filesIn(user.work / "out").empty());
    }
}

// The file is written after the scanner is released; a signal while it is being encoded must
// still leave no file, for each of the signals that mean "stop".
TEST(ScanCommand, SignalWhileTheFileIsWrittenLeavesNoFile) {
    struct Case {
        int signal;
        int status;
    };
    for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
        SCOPED_TRACE(c.signal);
        CliUser user;
        const fs::path out = user.work / "out";
        CliProcess process(user, {"scan", "--virtual", "--resolution", "1200", "--format", "png",
                                  "--folder", out.string()});
        std::atomic<bool> sent{false};
        std::atomic<bool> done{false};
        std::thread spy([&] {
            while (!done && !sent) {
                if (holdsFileIn(process.pid(), out)) {
                    process.sendSignal(c.signal);
                    sent = true;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const CliResult r = process.wait();
        done = true;
        spy.join();
        ASSERT_TRUE(sent) << "the file was never seen open; " << r.describe();
        EXPECT_EQ(r.exitStatus, c.status) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(filesIn(out).empty());
    }
}

// Under a file-size limit (`ulimit -f`) a write fails like on a full disk: the system's
// reason, exit 1, and nothing left in the folder, hidden temporary files included.
TEST(ScanCommand, AFileSizeLimitIsAWriteFailure) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"overview", "--virtual", "-o", "out/ov.png"}, "Could not write ov.png: File too large."},
        {{"scan", "--virtual", "--resolution", "300", "--format", "png", "--folder", "out"},
         "Could not write Scan 1.png: File too large."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CliUser user;
        fs::create_directories(user.work / "out");
        CliProcess process(user, c.args, false, 12 * 1024);
        const CliResult r = process.wait();
        EXPECT_EQ(r.killedBy, 0) << r.describe();
        EXPECT_EQ(r.exitStatus, 1) << r.describe();
        EXPECT_TRUE(r.errContains("lumivex: " + std::string(c.message))) << r.err;
        EXPECT_TRUE(filesIn(user.work / "out").empty());
    }
}

TEST(ScanCommand, ProgressIsPlainLinesWhenStandardErrorIsNotATerminal) {
    CliUser user;
    const CliResult r =
        runLumivex(user, {"scan", "--virtual", "--resolution", "300", "--folder", "out"});
    ASSERT_EQ(r.exitStatus, 0) << r.describe();
    std::vector<std::string> statuses;
    std::vector<int> percents;
    for (const auto& line : r.errLines()) {
        if (line.starts_with("Scanning… ") && line.ends_with("%")) {
            percents.push_back(std::stoi(line.substr(std::string("Scanning… ").size())));
        } else {
            statuses.push_back(line);
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Opening scanner…", "Warming up…", "Calibrating…",
                                                  "Scanning…", "Processing…"}));
    // One line per tenth of the pass, in order; the pass itself reports far more often.
    ASSERT_FALSE(percents.empty());
    EXPECT_LE(percents.size(), 10u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
    for (int p : percents) {
        EXPECT_EQ(p % 10, 0) << p;
    }
    EXPECT_EQ(percents.back(), 100);
}

TEST(ScanCommand, ProgressIsABarOnATerminal) {
    CliUser user;
    CliProcess process(user, {"scan", "--virtual", "--resolution", "300", "--folder", "out"},
                       /*terminal=*/true);
    const CliResult r = process.wait();
    ASSERT_EQ(r.exitStatus, 0) << r.describe();
    // The status line is redrawn in place, never scrolled: no line feed at all.
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    EXPECT_TRUE(r.errContains("\r\x1b[KCalibrating…")) << r.err;
    EXPECT_TRUE(r.errContains("\r\x1b[KScanning… [")) << r.err;
    EXPECT_TRUE(r.errContains("] 100%")) << r.err;
    // Cleared at the end, so the path printed next starts on a clean line.
    EXPECT_TRUE(r.err.ends_with("\r\x1b[K")) << r.err;
    EXPECT_EQ(printedFile(r), user.work / "out" / "Scan 1.tif");
}

TEST(ScanCommand, OpenHandsTheFileToXdgOpenWithoutAShell) {
    CliUser user;
    const fs::path record = user.root / "opened.txt";
    const fs::path fake = user.bin / "xdg-open";
    {
        std::ofstream script(fake);
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
               << record.string() << ".part'\nmv '" << record.string() << ".part' '"
               << record.string() << "'\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    // Blanks and shell syntax in the name: a shell would split it or run the command.
    const std::string name = "Roll $(touch pwned); `touch pwned2` 7";
    const CliResult r =
        runLumivex(user, {"scan", "--virtual", "--resolution", "150", "--crop", "0.4,0.4,0.6,0.6",
                          "--folder", "out", "--name", name, "--open"});
    ASSERT_EQ(r.exitStatus, 0) << r.describe();
    const fs::path written = printedFile(r);
    EXPECT_EQ(written, user.work / "out" / (name + " 1.tif"));
    // The viewer is not waited for; give the stand-in a moment to write down its arguments.
    for (int i = 0; i < 200 && !fs::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(fileBytes(record), written.string() + "\n");
    EXPECT_FALSE(fs::exists(user.work / "pwned"));
    EXPECT_FALSE(fs::exists(user.work / "pwned2"));
}

}  // namespace
}  // namespace lumivex::testing
