// FilmScanner on the virtual scanner: the driver stack it builds, warm-up, status reads and
// the release of the scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "asic/gl128_model.h"
#include "base/scanner_error.h"
#include "session/film_scanner.h"
#include "support/log_capture.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex::testing {
namespace {

// Counts the control-out transfers the twin has recorded so far; the close tests use it to prove
// that a call sent none. The transfers are held in a local so that begin and end belong to the
// same container.
int controlOutCount(const VirtualScanner& twin) {
    auto all = twin.transfers();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const VirtualTransfer& t) {
        return t.kind == VirtualTransfer::Kind::controlOut;
    }));
}

TEST(FilmScanner, BuildsAFreshDriverForTheUnitOnTheSourcesClock) {
    struct Case {
        std::optional<std::string> serial;
    };
    // The reference unit, another unit, and a unit that reports no serial number.
    for (const Case& c : {Case{"20241113"}, Case{"VX8100-00001"}, Case{std::nullopt}}) {
        SCOPED_TRACE(c.serial.value_or("(none)"));
        VirtualScannerSource source;
        OpenedScanner opened = source.open();
        // Replaces the serial number before the scanner takes over `opened`; the expectation below
        // reads `c.serial` because `opened` has been moved from by then.
        opened.serialNumber = c.serial;
        FilmScanner scanner(std::move(opened));
        EXPECT_EQ(scanner.asic().model(), adjustedForSerial(makeOpticFilm8100V2(), c.serial));
        // Compares addresses: the scanner must run on the source's own clock object, not on an
        // equal one.
        EXPECT_EQ(&scanner.clock(), source.clock().get());
        // Construction must not boot the chip, and the calibrator starts empty, while the
        // interface is already claimed.
        EXPECT_FALSE(scanner.asic().initialized());
        EXPECT_TRUE(scanner.asic().motorMovesEnabled);
        EXPECT_TRUE(scanner.asic().parkOK);
        EXPECT_FALSE(scanner.calibrator().afe());
        EXPECT_TRUE(scanner.calibrator().entries().empty());
        EXPECT_TRUE(source.scanner()->interfaceClaimed());
    }
}

TEST(FilmScanner, WarmUpBootsAndSwitchesTheLampOn) {
    VirtualScannerSource source;
    FilmScanner scanner(source.open());
    scanner.warmUp();
    EXPECT_TRUE(scanner.asic().initialized());
    EXPECT_TRUE(source.scanner()->lampOn());
    // Masked, so the other status bits may take any value.
    EXPECT_EQ(scanner.readStatus() & gl128::kStatusAtHome, gl128::kStatusAtHome);
}

TEST(FilmScanner, WarmUpRefusals) {
    struct Case {
        const char* name;
        bool carriageAway;
        bool motorMoves;
        ScannerError expected;
    };
    // Each case blocks warm-up in its own way: the first leaves motor moves enabled, so the
    // carriage position must cause the refusal; the second has no carriage fault and withdraws the
    // permission to move.
    const std::vector<Case> cases = {
        {"carriage away from home", true, true,
         ScannerError::asic("The scanner's carriage is not in its home position, and this "
                            "scanner cannot be sent home by software. Switch the scanner off "
                            "and on again.")},
        {"motor moves disabled", false, false, ScannerError::asic("Motor moves are disabled")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScannerOptions options;
        options.faults.carriageAwayFromHome = c.carriageAway;
        VirtualScannerSource source(options);
        FilmScanner scanner(source.open());
        scanner.asic().motorMovesEnabled = c.motorMoves;
        try {
            scanner.warmUp();
            ADD_FAILURE() << "warm-up went on";
        } catch (const ScannerError& e) {
            EXPECT_EQ(e, c.expected) << e.describe();
        }
        // A refused warm-up must leave the lamp dark, whichever condition stopped it.
        EXPECT_FALSE(source.scanner()->lampOn());
    }
}

TEST(FilmScanner, StatusReadFailureNamesTheCause) {
    VirtualScannerOptions options;
    // The fault lies in the link, so the read fails without a warm-up before it; the expected
    // error carries the low-level cause behind a prefix that names the status read.
    options.faults.badLinkStatus = 0x00;
    VirtualScannerSource source(options);
    FilmScanner scanner(source.open());
    try {
        scanner.readStatus();
        ADD_FAILURE() << "the status read succeeded";
    } catch (const ScannerError& e) {
        EXPECT_EQ(e, ScannerError::asic("GL128 status read failed: Invalid USB link status 0x00 "
                                        "(expected 0x55); scanner unplugged?"));
    }
}

TEST(FilmScanner, CloseBeforeTheBootTouchesNothingAndReleaseGivesTheInterfaceBack) {
    VirtualScannerSource source;
    FilmScanner scanner(source.open());
    // Closing must leave the interface claimed, and releasing gives it back; both are called twice
    // because a repeat has to be harmless. The transfer count is checked before the release, so it
    // covers the two closes alone.
    scanner.close();
    scanner.close();
    EXPECT_TRUE(scanner.closed());
    EXPECT_EQ(controlOutCount(*source.scanner()), 0);
    EXPECT_TRUE(source.scanner()->interfaceClaimed());
    scanner.release();
    scanner.release();
    EXPECT_TRUE(scanner.released());
    EXPECT_FALSE(source.scanner()->interfaceClaimed());
    EXPECT_EQ(source.scanner()->resetCount(), 0);
}

TEST(FilmScanner, CloseAfterWarmUpSwitchesTheLampOffAndParksOnce) {
    VirtualScannerSource source;
    // Declared outside the inner scope, so it is still recording when the scanner's destructor
    // runs and the final check covers errors logged there.
    LogCapture capture;
    {
        FilmScanner scanner(source.open());
        scanner.warmUp();
        scanner.close();
        EXPECT_FALSE(source.scanner()->lampOn());
        EXPECT_TRUE(source.scanner()->atHome());
        // Baseline after the first close: the second may add no control-out transfer, which shows
        // that the shutdown commands are not repeated.
        const int writes = controlOutCount(*source.scanner());
        scanner.close();
        EXPECT_EQ(controlOutCount(*source.scanner()), writes);
        EXPECT_TRUE(source.scanner()->interfaceClaimed());
    }
    // Leaving the scope releases the interface without being asked.
    EXPECT_FALSE(source.scanner()->interfaceClaimed());
    EXPECT_FALSE(source.scanner()->lampOn());
    EXPECT_EQ(capture.startingWith("ERROR ").size(), 0u);
}

}  // namespace
}  // namespace lumivex::testing
