// Gl128ScanSession on the virtual scanner: the refusal without motor moves, and which
// correction a pass gets — the host flat-field when calibration left dark and white
// references, the make-up after ASIC shading otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/scanner_error.h"
#include "session/film_scanner.h"
#include "session/gl128_scan_session.h"
#include "support/log_capture.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex::testing {
namespace {

const NormArea kArea{0.30, 0.30, 0.40, 0.40};

TEST(Gl128ScanSession, RefusesWithoutMotorMovesBeforeWritingAnything) {
    VirtualScannerSource source;
    FilmScanner scanner(source.open());
    scanner.warmUp();
    source.scanner()->clearTransfers();
    scanner.asic().motorMovesEnabled = false;
    Gl128ScanSession session(scanner.asic(), scanner.calibrator());
    try {
        session.scanSinglePass(600, kArea, {}, nullptr);
        ADD_FAILURE() << "the pass ran";
    } catch (const ScannerError& e) {
        EXPECT_EQ(e, ScannerError::asic("Motor moves are disabled"));
    }
    auto transfers = source.scanner()->transfers();
    EXPECT_TRUE(std::none_of(transfers.begin(), transfers.end(), [](const VirtualTransfer& t) {
        return t.kind != VirtualTransfer::Kind::controlIn;
    }));
}

// A healthy scanner calibrates to an ASIC shading table; a white strip with dropouts gives
// gains the table cannot hold, and calibration falls back to host references.
TEST(Gl128ScanSession, PassUsesTheCorrectionTheCalibrationChose) {
    struct Case {
        const char* name;
        bool whiteDropouts;
        bool asicShading;
        const char* makeupLabel;
    };
    for (const Case& c : {Case{"healthy", false, true, "INFO asic shading exposure makeup"},
                          Case{"white dropouts", true, false, "INFO host calib exposure makeup"}}) {
        SCOPED_TRACE(c.name);
        VirtualScannerOptions options;
        options.faults.whiteDropouts = c.whiteDropouts;
        VirtualScannerSource source(options);
        LogCapture capture;
        FilmScanner scanner(source.open());
        scanner.warmUp();
        Gl128ScanSession session(scanner.asic(), scanner.calibrator());
        SampleBlock block = session.scanSinglePass(600, kArea, {}, nullptr);
        EXPECT_GT(block.width, 0);
        EXPECT_FALSE(session.bulkStreamActive());
        EXPECT_TRUE(source.scanner()->atHome());

        const CalibEntryPtr active = scanner.calibrator().active();
        ASSERT_TRUE(active);
        EXPECT_EQ(active->asicShading, c.asicShading);
        std::optional<HostReferences> refs = session.hostReferences(*active);
        if (c.asicShading) {
            EXPECT_FALSE(refs);
        } else {
            ASSERT_TRUE(refs);
            EXPECT_EQ(refs->dark, *active->hostDark);
            EXPECT_EQ(refs->white, *active->hostWhite);
            EXPECT_EQ(static_cast<int>(refs->dark.size()), active->pixels);
        }
        EXPECT_EQ(capture.startingWith(c.makeupLabel).size(), 1u);
    }
}

TEST(Gl128ScanSession, HostReferencesOnlyWithBothLevelsAndNoAsicShading) {
    VirtualScannerSource source;
    FilmScanner scanner(source.open());
    Gl128ScanSession session(scanner.asic(), scanner.calibrator());
    const PixelTriples dark(4, {100, 110, 120});
    const PixelTriples white(4, {40000, 41000, 42000});

    CalibEntry host;
    host.hostDark = dark;
    host.hostWhite = white;
    CalibEntry darkOnly;
    darkOnly.hostDark = dark;

    // Nothing active and no shading table trusted: the entry's own levels decide.
    EXPECT_EQ(session.hostReferences(host), (HostReferences{dark, white}));
    EXPECT_FALSE(session.hostReferences(darkOnly));
    EXPECT_FALSE(session.hostReferences(CalibEntry{}));

    // An ASIC-shading entry made active (stored and loaded into the twin's memory) wins
    // over any host levels.
    scanner.asic().initialise();
    auto asicEntry = std::make_shared<CalibEntry>();
    asicEntry->resolution = 600;
    asicEntry->startx = 10;
    asicEntry->pixels = 4;
    asicEntry->asicShading = true;
    asicEntry->shadingBlob = std::vector<uint8_t>(512, 0x20);
    scanner.calibrator().store(asicEntry);
    scanner.calibrator().loadAsicEntry(asicEntry);
    ASSERT_EQ(scanner.calibrator().active(), asicEntry);
    EXPECT_FALSE(session.hostReferences(host));
    // Still so when the ASIC has since forgotten its table: the active entry decides.
    scanner.asic().asicShadingReady = false;
    EXPECT_FALSE(session.hostReferences(host));
}

}  // namespace
}  // namespace lumivex::testing
