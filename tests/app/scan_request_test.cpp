// The rules that tie the settings to the selected scanner: the resolution a scanner's list
// forces, where two-exposure scanning is offered, and what a scan request snapshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/scan_request.h"
#include "usb/scanner_source.h"

namespace lumivex {
namespace {

TEST(ScanRequest, ResolutionIsCorrectedToWhatTheScannerOffers) {
    struct Case {
        int stored;
        std::vector<int> offered;
        int expected;
    };
    const Case cases[] = {
        {9600, {300, 600, 1200, 2400, 3600, 7200}, 2400},  // the first listed ≥ 2400
        {9600, {300, 1200, 3600, 7200}, 3600},
        {9600, {300, 600, 1200}, 1200},  // none ≥ 2400: the last listed
        {9600, {7200, 3600}, 7200},      // list order, not size
        {9600, {}, 2400},
        {1200, {300, 600, 1200, 2400}, 1200},  // offered: kept
        {500, {300, 600}, 600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(correctedResolution(c.stored, c.offered), c.expected) << c.stored;
    }
}

TEST(ScanRequest, MultiExposureOnlyWhereTheScannerOffersIt) {
    const std::optional<ScannerInfo> info = scannerInfoForProduct(kOpticFilm8100V2ProductID);
    ASSERT_TRUE(info);
    ASSERT_FALSE(info->multiExposureResolutions.empty());
    const int offered = info->multiExposureResolutions.front();
    EXPECT_TRUE(isMultiExposureAvailable(info, offered));
    EXPECT_FALSE(isMultiExposureAvailable(std::nullopt, offered)) << "no scanner selected";
    for (int dpi : info->resolutions) {
        const bool listed = std::count(info->multiExposureResolutions.begin(),
                                       info->multiExposureResolutions.end(), dpi) > 0;
        EXPECT_EQ(isMultiExposureAvailable(info, dpi), listed) << dpi;
    }
    // An unsupported model has no description at all.
    EXPECT_FALSE(scannerInfoForProduct(0x1825));
}

TEST(ScanRequest, SnapshotsSettingsSelectionAndFrozenLevels) {
    // A model that offers two exposures at 2400 dpi only.
    std::optional<ScannerInfo> info = scannerInfoForProduct(kOpticFilm8100V2ProductID);
    info->multiExposureResolutions = {2400};
    const int meDpi = 2400;
    const NormRect crop{0.2, 0.1, 0.6, 0.9};
    const Levels levels{1200, 48000};
    struct Case {
        const char* what;
        bool autoLevels;
        bool multiExposure;
        int resolution;
        std::optional<ScannerInfo> scanner;
        bool expectedMultiExposure;
        std::optional<Levels> expectedLevels;
    };
    const Case cases[] = {
        {"automatic levels are measured from the scan", true, false, 1200, info, false,
         std::nullopt},
        {"levels frozen by the user travel with the request", false, false, 1200, info, false,
         levels},
        {"multi-exposure where offered", true, true, meDpi, info, true, std::nullopt},
        {"multi-exposure asked for where not offered", true, true, 1200, info, false, std::nullopt},
        {"multi-exposure without a scanner", true, true, meDpi, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSettings s;
        s.autoLevels = c.autoLevels;
        s.multiExposure = c.multiExposure;
        s.resolution = c.resolution;
        const ScanRequest r = makeScanRequest(s, crop, levels, c.scanner);
        EXPECT_EQ(r.resolution, c.resolution);
        EXPECT_EQ(r.selection, crop);
        EXPECT_EQ(r.multiExposure, c.expectedMultiExposure);
        EXPECT_EQ(r.frozenLevels, c.expectedLevels);
        EXPECT_EQ(r.settings, s);
    }
    const ScanRequest overview = makeOverviewRequest(ScanSettings{});
    EXPECT_EQ(overview.resolution, 300);
    EXPECT_EQ(overview.selection, NormRect{});
    EXPECT_FALSE(overview.multiExposure);
}

// What can be refused without the scanner is refused before it is opened, with the limit in
// the message: a selection under one line or the narrowest line at the resolution, a file
// name longer than the folder's file system allows.
TEST(ScanRequest, RequestsThatCannotSucceedAreRefusedWithTheirLimit) {
    const std::string folder = ::testing::TempDir();
    struct Case {
        const char* what;
        int resolution;
        NormRect selection;
        std::string baseName;
        const char* refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"whole frame", 2400, {}, "Scan", ""},
        {"a speck",
         2400,
         {0.5, 0.5, 0.5000001, 0.5000001},
         "Scan",
         "too small to scan at 2400 dpi: it must be at least 0.169 mm wide and 0.0106 mm high"},
        {"one row of pixels", 300, {0.2, 0.5, 0.8, 0.5001}, "Scan", "too small to scan at 300 dpi"},
        {"narrow strip", 7200, {0.5, 0.1, 0.5001, 0.9}, "Scan", "too small to scan at 7200 dpi"},
        {"small but enough", 7200, {0.5, 0.5, 0.51, 0.51}, "Scan", ""},
        {"name of 240 bytes", 2400, {}, std::string(240, 'a'), ""},
        {"name of 250 bytes",
         2400,
         {},
         std::string(250, 'a'),
         "can be at most 255 bytes, and the scan's would have 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSettings settings;
        settings.resolution = c.resolution;
        settings.folderPath = folder;
        settings.baseName = c.baseName;
        const ScanRequest request =
            makeScanRequest(settings, c.selection, std::nullopt, scannerInfoForProduct(0x1824));
        if (*c.refusal == '\0') {
            EXPECT_NO_THROW(checkScanRequest(request));
            continue;
        }
        try {
            checkScanRequest(request);
            ADD_FAILURE() << "accepted";
        } catch (const UnusableRequest& e) {
            EXPECT_NE(e.message().find(c.refusal), std::string::npos) << e.message();
        }
    }
}

}  // namespace
}  // namespace lumivex
