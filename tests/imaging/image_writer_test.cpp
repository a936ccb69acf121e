/*
 * Writes synthetic 16-bit grey pictures into a temporary folder and reads them back through the
 * plain image libraries, comparing pixels, depth, resolution, profile and tags. Further tests
 * cover how a free file name is chosen, what happens when the name is already taken, and what is
 * left in the folder when a write fails. At 8 bits the expected sample is the high byte of the
 * 16-bit one. The fixture gives each test that uses it an empty folder of its own, so a test can
 * list that folder to prove that nothing was left over. Some tests change process-wide state,
 * namely the OpenMP thread count, the file-size limit and a signal handler, and put it back
 * afterwards.
 */
#include "imaging/image_writer.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "base/scanner_error.h"
#include "image_reader.h"
#include "imaging/gray_bitmap.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing::ReadBack;

// Lists folders and hidden files as well, so a forgotten temporary file would show up whatever its
// name. It does not descend into subfolders.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// An existing file is emptied first. The folder must already exist, since a failed open is not
// reported.
void touch(const fs::path& path, const std::string& contents = "old") {
    std::ofstream(path) << contents;
}

// A missing file gives an empty string, just as an empty one does, so comparisons need a non-empty
// expected text to tell them apart.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// False for missing bytes, for bytes Little CMS cannot parse and for a profile of another colour
// space.
bool iccIsGrey(const std::vector<uint8_t>& icc) {
    if (icc.empty()) {
        return false;
    }
    cmsHPROFILE profile =
        cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (!profile) {
        return false;
    }
    const bool grey = cmsGetColorSpace(profile) == cmsSigGrayData;
    cmsCloseProfile(profile);
    return grey;
}

class ImageWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test programs that run at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() /
               ("lumivex-writer-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed earlier run with the same process id may have left its folder behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // A test that ended early may have left the folder read-only, and its contents could then
        // not be deleted. A folder that no longer exists is no error here.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_);
    }

    // Values that use both bytes, so that a lost low byte or swapped bytes show.
    static std::vector<uint16_t> pattern(int width, int height) {
        std::vector<uint16_t> pixels;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The unsigned product wraps and the cast keeps its low 16 bits. For example, x =
                // 1 and y = 0 give 31153, which is 0x79b1.
                pixels.push_back(static_cast<uint16_t>(x * 2654435761u + y * 40503u));
            }
        }
        return pixels;
    }
    // A smooth ramp for the lossy format.
    static std::vector<uint16_t> ramp(int width, int height) {
        std::vector<uint16_t> pixels;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The width must be at least 2, or the division is by zero. For 37 x 23 the row
                // part ends at 65535 / 2 = 32767 and the column part at 22 * 300 = 6600, so the
                // largest value is 39367 and nothing wraps into a hard edge that JPEG would blur.
                pixels.push_back(static_cast<uint16_t>(x * 65535 / (width - 1) / 2 + y * 300));
            }
        }
        return pixels;
    }
    // Noise that no encoder can shrink.
    static std::vector<uint16_t> noise(int width, int height) {
        std::vector<uint16_t> pixels(static_cast<std::size_t>(width) * height);
        // A fixed start gives the same picture on each run. It must not be 0, because the shifts
        // and XORs below would then produce nothing but zeros.
        uint32_t state = 2463534242u;
        for (auto& p : pixels) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            p = static_cast<uint16_t>(state);
        }
        return pixels;
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------------------------
// What the files hold

TEST_F(ImageWriterTest, EveryFormatAndDepthReadsBackWithItsLibrary) {
    // bitDepth is what is asked for and storedBits what the file must hold. They differ for JPEG,
    // where a request for 16 still gives 8.
    struct Case {
        OutputFormat format;
        int bitDepth;
        int dpi;
        int storedBits;
    };
    const Case cases[] = {
        {OutputFormat::tiff, 16, 7200, 16}, {OutputFormat::tiff, 8, 300, 8},
        {OutputFormat::png, 16, 2400, 16},  {OutputFormat::png, 8, 3600, 8},
        {OutputFormat::jpeg, 16, 1200, 8},  {OutputFormat::jpeg, 8, 150, 8},
    };
    // The sides differ so that a swapped width and height would show.
    const int w = 37;
    const int h = 23;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(outputFormatName(c.format)) + " " + std::to_string(c.bitDepth));
        const bool lossy = c.format == OutputFormat::jpeg;
        // The scattered values of pattern() would suffer badly from lossy compression, so JPEG
        // gets the smooth ramp.
        const auto pixels = lossy ? ramp(w, h) : pattern(w, h);
        const fs::path destination = dir_ / ("out " + std::to_string(c.bitDepth) + "." +
                                             std::string(fileExtension(c.format)));
        const fs::path written = writeImage(w, h, pixels, destination, c.format, c.bitDepth, c.dpi);
        EXPECT_EQ(written, destination);

        ReadBack r;
        switch (c.format) {
            case OutputFormat::tiff:
                r = testing::readTiff(written);
                EXPECT_EQ(r.compression, COMPRESSION_LZW);
                EXPECT_EQ(r.software, "Lumivex");
                break;
            case OutputFormat::png:
                r = testing::readPng(written);
                break;
            case OutputFormat::jpeg:
                r = testing::readJpeg(written);
                break;
        }
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.width, w);
        EXPECT_EQ(r.height, h);
        EXPECT_EQ(r.bits, c.storedBits);
        EXPECT_EQ(r.samplesPerPixel, 1);
        EXPECT_TRUE(r.grey);
        // Rounded because PNG stores whole pixels per metre: 3600 dpi comes back as 3599.993.
        EXPECT_EQ(std::lround(r.dpiX), c.dpi);
        EXPECT_EQ(std::lround(r.dpiY), c.dpi);
        EXPECT_TRUE(iccIsGrey(r.icc));
        ASSERT_EQ(r.pixels.size(), pixels.size());
        int worst = 0;
        // Keeps just the largest deviation, so a broken file gives one failure and not one per
        // pixel.
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const int expected = c.storedBits == 16 ? pixels[i] : pixels[i] >> 8;
            worst = std::max(worst, std::abs(expected - static_cast<int>(r.pixels[i])));
        }
        // Quality 92 on a smooth ramp stays within a couple of levels.
        EXPECT_LE(worst, lossy ? 3 : 0);
    }
}

// libtiff's own sequential encoder with the writer's tags: what the strips encoded in parallel
// must equal in pixels and (within 0.1 %) in size.
std::uintmax_t sequentialTiffSize(const fs::path& path, int width, int height, int bits,
                                  const std::vector<uint16_t>& pixels) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        return 0;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * (bits / 8);
    const auto& profile = grayGamma22Profile();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // The predictor tag belongs to the LZW codec, so the compression has to be set before it. It
    // stores differences between neighbouring samples, which changes the compressed size
    // considerably; the comparison needs the same setting on both sides.
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // As many whole rows as fit into 256 KiB, but at least one. 4099 pixels at 16 bits are 8198
    // bytes a row, and 262144 / 8198 gives 31 rows; at 8 bits it is 63.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 static_cast<uint32_t>(std::max<std::size_t>(1, (256u << 10) / rowBytes)));
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "Lumivex");
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 2400.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 2400.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
    std::vector<uint8_t> row(rowBytes);
    for (int y = 0; y < height; ++y) {
        const uint16_t* in = pixels.data() + static_cast<std::size_t>(y) * width;
        if (bits == 8) {
            for (int x = 0; x < width; ++x) {
                row[x] = static_cast<uint8_t>(in[x] >> 8);
            }
        } else {
            // Copied because libtiff's predictor works inside the buffer it is given and would
            // alter the caller's pixels.
            std::memcpy(row.data(), in, rowBytes);
        }
        TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
    }
    // Closing writes the last strip and the directory, so the file size is right only after this.
    TIFFClose(tif);
    return fs::file_size(path);
}

// Whether the strips of a TIFF lie in the file one after the other, in order, as a
// sequential encoder leaves them (and a reader going through the file expects them).
bool stripsInFileOrder(const fs::path& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        return false;
    }
    bool ordered = true;
    const uint32_t strips = TIFFNumberOfStrips(tif);
    // A strip must start exactly where the one before it ends, so a gap counts as disorder too. A
    // file with a single strip skips the loop and counts as ordered.
    for (uint32_t s = 1; s < strips; ++s) {
        ordered = ordered && TIFFGetStrileOffset(tif, s) == TIFFGetStrileOffset(tif, s - 1) +
                                                                TIFFGetStrileByteCount(tif, s - 1);
    }
    TIFFClose(tif);
    return ordered;
}

// Film grain on a gradient: compressible, but not trivially.
std::vector<uint16_t> grainy(int width, int height) {
    std::vector<uint16_t> pixels(static_cast<std::size_t>(width) * height);
    uint32_t state = 88172645u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // The noise adds 0 to 1023. In the largest picture used, 4099 x 4000, the sum reaches
            // 9000 + 12294 + 19995 + 1023 = 42312, which still fits into 16 bits.
            pixels[static_cast<std::size_t>(y) * width + x] =
                static_cast<uint16_t>(9000 + 3 * x + 5 * y + (state & 0x3ff));
        }
    }
    return pixels;
}

TEST_F(ImageWriterTest, TiffStripsEncodedInParallelMatchTheSequentialEncoder) {
    struct Case {
        int width;
        int height;
        int bits;
    };
    // One pixel, one strip, several strips with a short last one (at 16 bits 4099 pixels make
    // 31-row strips), a picture too narrow for more than one strip, and more strips than
    // may wait for an earlier one at a time.
    const Case cases[] = {{1, 1, 16},       {1, 1, 8},      {37, 23, 16},    {37, 23, 8},
                          {4099, 97, 16},   {4099, 97, 8},  {1001, 700, 16}, {3, 5001, 16},
                          {4099, 2000, 16}, {4099, 4000, 8}};
    // More threads than strips in some cases, and strips finishing out of order in others.
    const int threads = omp_get_max_threads();
    // The setting outlives this test, so the previous count is saved above and put back at the
    // end.
    omp_set_num_threads(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     std::to_string(c.bits) + " bits");
        const auto pixels = grainy(c.width, c.height);
        const fs::path written = writeImage(c.width, c.height, pixels, dir_ / "parallel.tif",
                                            OutputFormat::tiff, c.bits, 2400);
        const ReadBack r = testing::readTiff(written);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.compression, COMPRESSION_LZW);
        EXPECT_EQ(r.software, "Lumivex");
        EXPECT_EQ(std::lround(r.dpiX), 2400);
        ASSERT_EQ(r.pixels.size(), pixels.size());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const int expected = c.bits == 16 ? pixels[i] : pixels[i] >> 8;
            // Adds 1 for each differing sample, so one number reports the damage in pictures of
            // many million pixels.
            wrong += expected != r.pixels[i];
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_TRUE(stripsInFileOrder(written));

        // Encodes the same pixels in one thread as the yardstick for size; 0 means that the file
        // could not be opened.
        const auto reference =
            sequentialTiffSize(dir_ / "sequential.tif", c.width, c.height, c.bits, pixels);
        ASSERT_GT(reference, 0u);
        const auto size = fs::file_size(written);
        // The sizes are unsigned and either may be the larger, so they are subtracted as doubles.
        // A reference of 1,000,000 bytes allows a difference of 1000; one below 1000 bytes allows
        // none.
        EXPECT_LE(std::abs(static_cast<double>(size) - static_cast<double>(reference)),
                  0.001 * static_cast<double>(reference))
            << size << " bytes against " << reference;
        // Frees the name for the next case. Otherwise the writer would move on to the next free
        // one and the old files would pile up.
        fs::remove(written);
    }
    omp_set_num_threads(threads);
}

// ---------------------------------------------------------------------------------------------
// Names

TEST_F(ImageWriterTest, NextFileName) {
    struct Case {
        const char* what;
        // Entries to create beforehand; a trailing slash asks for a folder instead of a file.
        std::vector<std::string> existing;
        std::string base;
        OutputFormat format;
        std::string expected;
    };
    // The pattern is the base, a space, the lowest free number from 1 and the extension. A number
    // inside the base is part of the text: "Roll 7" gives "Roll 7 1", not "Roll 8".
    const Case cases[] = {
        {"empty folder", {}, "Scan", OutputFormat::tiff, "Scan 1.tif"},
        {"first gap, whatever follows",
         {"Scan 1.tif", "Scan 2.tif", "Scan 4.tif"},
         "Scan",
         OutputFormat::tiff,
         "Scan 3.tif"},
        {"empty base is Scan", {}, "", OutputFormat::tiff, "Scan 1.tif"},
        {"base ending in a number", {}, "Roll 7", OutputFormat::png, "Roll 7 1.png"},
        {"other formats do not count",
         {"Scan 1.png", "Scan 1.tif"},
         "Scan",
         OutputFormat::jpeg,
         "Scan 1.jpg"},
        {"a folder takes the name too", {"Scan 1.png/"}, "Scan", OutputFormat::png, "Scan 2.png"},
        {"base is not trimmed", {}, " Film ", OutputFormat::png, " Film  1.png"},
    };
    for (const Case& c : cases) {
        fs::path folder = dir_ / "names";
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& name : c.existing) {
            if (name.back() == '/') {
                fs::create_directory(folder / name.substr(0, name.size() - 1));
            } else {
                touch(folder / name);
            }
        }
        EXPECT_EQ(nextFilePath(folder.string(), c.base, c.format), folder / c.expected) << c.what;
    }
}

TEST_F(ImageWriterTest, DanglingLinkOccupiesItsName) {
    // The link's target does not exist, so a check that follows links would take the name for
    // free.
    fs::create_symlink(dir_ / "nowhere", dir_ / "Scan 1.tif");
    EXPECT_EQ(nextFilePath(dir_.string(), "Scan", OutputFormat::tiff), dir_ / "Scan 2.tif");
}

TEST_F(ImageWriterTest, BaseNamesThatLeaveTheFolderAreRefused) {
    // The length is passed for the last entry because a string built from the bare literal would
    // stop at the null character and be the harmless "nul".
    const std::string refused[] = {
        "../Scan", "a/b", "/etc/passwd", "Scan/", ".", "..", std::string("nul\0byte", 8)};
    for (const auto& name : refused) {
        // Caught by hand and not with EXPECT_THROW, since the kind and the text of the error
        // matter as well.
        try {
            validateBaseName(name);
            ADD_FAILURE() << "accepted " << name;
        } catch (const ScannerError& error) {
            EXPECT_EQ(error.kind(), ScannerError::Kind::scan);
            EXPECT_NE(error.message().find("base name"), std::string::npos) << error.message();
        }
        // nextFilePath has to refuse the same names by itself, even when the caller has not
        // validated them.
        EXPECT_THROW(nextFilePath(dir_.string(), name, OutputFormat::png), ScannerError) << name;
    }
    // Dots are refused only when they make up the whole name as "." or "..". A backslash is an
    // ordinary character in file names on Linux. The empty name passes because nextFilePath turns
    // it into "Scan".
    const std::string accepted[] = {"", "Roll 7", ".hidden", "...", "a..b", "Film \\ 1"};
    for (const auto& name : accepted) {
        EXPECT_NO_THROW(validateBaseName(name)) << name;
    }
    EXPECT_TRUE(filesIn(dir_).empty());
}

// A file that appears under the chosen name before the picture is ready is kept, and the
// picture takes the next name of the pattern.
TEST_F(ImageWriterTest, NameTakenMeanwhileIsNeverReplaced) {
    // The files in appeared exist before the write, as if they had been created after the name was
    // chosen.
    struct Case {
        std::vector<std::string> appeared;
        std::string chosen;
        std::string expected;
    };
    // A number at the end of the chosen name is counted up until a name is free, so "Roll 7 1"
    // goes on to "Roll 7 2". "photo" has no number and starts at 1.
    const Case cases[] = {
        {{"Scan 3.png"}, "Scan 3.png", "Scan 4.png"},
        {{"Scan 3.png", "Scan 4.png"}, "Scan 3.png", "Scan 5.png"},
        {{"Roll 7 1.png"}, "Roll 7 1.png", "Roll 7 2.png"},
        {{"photo.png"}, "photo.png", "photo 1.png"},
    };
    const auto pixels = pattern(5, 4);
    for (const Case& c : cases) {
        fs::path folder = dir_ / "taken";
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& name : c.appeared) {
            // The text contains the file's own name, so a file that was overwritten or swapped
            // with another would show.
            touch(folder / name, "someone else's " + name);
        }
        const fs::path written =
            writeImage(5, 4, pixels, folder / c.chosen, OutputFormat::png, 16, 600);
        EXPECT_EQ(written, folder / c.expected);
        for (const auto& name : c.appeared) {
            EXPECT_EQ(contentsOf(folder / name), "someone else's " + name);
        }
        auto r = testing::readPng(written);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.pixels, pixels);
        // One file more than before: the picture itself and no temporary file beside it.
        EXPECT_EQ(filesIn(folder).size(), c.appeared.size() + 1);
    }
}

TEST_F(ImageWriterTest, ReplaceModeReplacesTheNamedFile) {
    touch(dir_ / "overview.png");
    const auto pixels = pattern(6, 3);
    // The last argument switches off the search for a free name, so the path returned must be the
    // one passed in.
    const fs::path written = writeImage(6, 3, pixels, dir_ / "overview.png", OutputFormat::png, 16,
                                        300, ExistingFile::replace);
    EXPECT_EQ(written, dir_ / "overview.png");
    EXPECT_EQ(testing::readPng(written).pixels, pixels);
    EXPECT_EQ(filesIn(dir_), (std::set<std::string>{"overview.png"}));
}

TEST_F(ImageWriterTest, FolderIsCreatedWithItsParents) {
    // Three levels are missing. The function takes the path of the file and creates the folder
    // that file goes into.
    const fs::path file = dir_ / "a" / "b" / "c" / "Scan 1.tif";
    createDestinationFolder(file);
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    writeImage(3, 3, pattern(3, 3), file, OutputFormat::tiff, 16, 600);
    EXPECT_TRUE(testing::readTiff(file).ok);

    // A regular file where a folder should be: the file-system error comes through as it is.
    touch(dir_ / "plain");
    EXPECT_THROW(createDestinationFolder(dir_ / "plain" / "sub" / "Scan 1.tif"),
                 fs::filesystem_error);
}

// ---------------------------------------------------------------------------------------------
// Failures

void expectScanError(const std::function<void()>& run, const std::string& message) {
    // Compares the whole message, not a part of it. An exception of another type is not caught
    // here and reaches the test framework.
    try {
        run();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const ScannerError& error) {
        EXPECT_EQ(error.kind(), ScannerError::Kind::scan);
        EXPECT_EQ(error.message(), message);
    }
}

TEST_F(ImageWriterTest, PictureThatCannotBeMadeWritesNothing) {
    const auto pixels = pattern(4, 4);
    struct Case {
        const char* what;
        int width, height, bitDepth;
        OutputFormat format;
        std::size_t pixelCount;
    };
    const Case cases[] = {
        {"12 bits", 4, 4, 12, OutputFormat::tiff, 16},
        {"12 bits PNG", 4, 4, 12, OutputFormat::png, 16},
        {"too few pixels", 4, 4, 16, OutputFormat::png, 15},
        {"no width", 0, 4, 16, OutputFormat::tiff, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectScanError(
            [&] {
                // The span holds the first pixelCount of the 16 pixels; with 15 it is one short of
                // 4 x 4.
                writeImage(c.width, c.height, std::span(pixels).first(c.pixelCount),
                           dir_ / "Scan 1.tif", c.format, c.bitDepth, 300);
            },
            "Could not create the image file.");
    }
    EXPECT_TRUE(filesIn(dir_).empty());
    // JPEG ignores the depth, so the same depth is fine there.
    EXPECT_NO_THROW(writeImage(4, 4, pixels, dir_ / "Scan 1.jpg", OutputFormat::jpeg, 12, 300));
}

TEST_F(ImageWriterTest, FolderThatIsAFileWritesNothing) {
    touch(dir_ / "plain");
    // Unlike createDestinationFolder, which lets the file-system error through, writeImage must
    // report this as a ScannerError with the system's reason at the end.
    expectScanError(
        [&] {
            writeImage(4, 4, pattern(4, 4), dir_ / "plain" / "Scan 1.png", OutputFormat::png, 16,
                       300);
        },
        "Could not create the image file: Not a directory.");
    EXPECT_EQ(filesIn(dir_), (std::set<std::string>{"plain"}));
}

// Runs `action` as an ordinary user when the tests run as root (as they do in CI), where
// folder permissions would not stop anything: in a child process that has given up root for
// the unprivileged "nobody" account. Returns the message of the ScannerError it threw, or
// "(no error)".
std::string scannerErrorAsOrdinaryUser(const fs::path& folder,
                                       const std::function<void()>& action) {
    // Shared by both ways of running the action: directly in this process, or in the child.
    auto messageOf = [&] {
        try {
            action();
        } catch (const ScannerError& e) {
            return e.message();
        }
        return std::string("(no error)");
    };
    if (::geteuid() != 0) {
        return messageOf();
    }
    constexpr uid_t kNobody = 65534;
    // The folder (directly under the temporary directory, which anyone may enter) belongs to
    // the child's account, so only its permission bits can refuse the write.
    if (::chown(folder.c_str(), kNobody, kNobody) != 0) {
        ADD_FAILURE() << "chown " << folder;
    }
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    // The child works on a copy of the memory, so nothing it stores reaches the parent. The pipe
    // carries the message back.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        // Stays in place if the account cannot be changed. The action is then not run as root, and
        // the caller's comparison fails with this text.
        std::string message = "(could not drop root)";
        // The group has to change first, because a process that has given up root may no longer
        // change it.
        if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
            message = messageOf();
        }
        // The child leaves through _exit right after this. It must not return into the test, where
        // the fixture would delete the folder a second time.
        [[maybe_unused]] const auto written = ::write(pipeEnds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string message;
    char buffer[256];
    // read returns 0 once no write end is open. That is why the parent closes its own copy above;
    // otherwise this loop would wait forever.
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return message;
}

TEST_F(ImageWriterTest, ReadOnlyFolderWritesNothingAndSaysWhy) {
    // The folder can still be listed and entered, but no file can be created in it.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string message = scannerErrorAsOrdinaryUser(dir_, [&] {
        writeImage(4, 4, pattern(4, 4), dir_ / "Scan 1.png", OutputFormat::png, 16, 300);
    });
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(message, "Could not create the image file: Permission denied.");
    EXPECT_TRUE(filesIn(dir_).empty());
}

// The file-size limit makes every write past it fail, as a full disk would, for root too.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        // Lowers just the soft limit. The hard limit stays, so the destructor can raise the soft
        // one again without being root.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // SIGXFSZ would end the process by default. With the signal ignored, the write itself
        // fails with "File too large" and the writer can report it.
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    // The limit goes first, so no write can exceed it once the signal has its old handling back.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedHandler_);
    }

  private:
    rlimit saved_{};
    void (*savedHandler_)(int) = nullptr;
};

TEST_F(ImageWriterTest, FailedWriteLeavesNothingBehind) {
    // At 16 bits these are 240,000 bytes that do not compress, far above the limit of 16,384 set
    // below, so the write is sure to break off midway.
    const auto pixels = noise(400, 300);
    struct Case {
        OutputFormat format;
        ExistingFile existing;
    };
    const Case cases[] = {
        {OutputFormat::tiff, ExistingFile::takeNextFreeName},
        {OutputFormat::png, ExistingFile::takeNextFreeName},
        {OutputFormat::jpeg, ExistingFile::takeNextFreeName},
        {OutputFormat::tiff, ExistingFile::replace},
        {OutputFormat::png, ExistingFile::replace},
        {OutputFormat::jpeg, ExistingFile::replace},
    };
    for (const Case& c : cases) {
        const bool replace = c.existing == ExistingFile::replace;
        SCOPED_TRACE(std::string(outputFormatName(c.format)) + (replace ? " replace" : ""));
        const std::string name = "Scan 1." + std::string(fileExtension(c.format));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The old file has to survive the failure, so it may be replaced only once the new picture
        // is completely written.
        if (replace) {
            touch(dir_ / name, "the previous picture");
        }
        // Declared outside the block below so that the error outlives the limit. The checks then
        // run without it.
        std::optional<ScannerError> error;
        {
            // Applies to whatever this process writes, test output included, so its scope covers
            // the one call.
            FileSizeLimit limit(16 * 1024);
            try {
                writeImage(400, 300, pixels, dir_ / name, c.format, 16, 600, c.existing);
            } catch (const ScannerError& e) {
                error = e;
            }
        }
        ASSERT_TRUE(error);
        // The file-size limit fails the write as a full disk would, with the system's reason.
        EXPECT_EQ(error->message(), "Could not write " + name + ": File too large.");
        if (replace) {
            EXPECT_EQ(filesIn(dir_), (std::set<std::string>{name}));
            EXPECT_EQ(contentsOf(dir_ / name), "the previous picture");
        } else {
            EXPECT_TRUE(filesIn(dir_).empty());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Formats

TEST(OutputFormat, NamesExtensionsAndDepths) {
    struct Case {
        OutputFormat format;
        const char* name;
        const char* extension;
        // The depth actually written when 16 bits are asked for.
        int bitsFor16;
    };
    const Case cases[] = {{OutputFormat::tiff, "tiff", "tif", 16},
                          {OutputFormat::png, "png", "png", 16},
                          {OutputFormat::jpeg, "jpeg", "jpg", 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(outputFormatName(c.format), c.name);
        EXPECT_EQ(outputFormatFromName(c.name), c.format);
        EXPECT_EQ(fileExtension(c.format), c.extension);
        EXPECT_EQ(writtenBitDepth(c.format, 16), c.bitsFor16);
        EXPECT_EQ(writtenBitDepth(c.format, 8), 8);
    }
    // Names are matched exactly, including case, and file extensions are not names: "tiff" is
    // known but "tif" is not.
    for (const char* unknown : {"tif", "jpg", "TIFF", ""}) {
        EXPECT_FALSE(outputFormatFromName(unknown)) << unknown;
    }
}

}  // namespace
}  // namespace lumivex
