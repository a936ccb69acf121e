// The selection-to-area rule: when a selection counts as the whole frame, and how the rest
// is clamped, ordered and mirrored into the scanner's x direction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "session/scan_selection.h"

namespace lumivex {
namespace {

// Runs each selection in a table through scanAreaForSelection and compares the result with the
// expected area, where an empty optional stands for the whole frame.
TEST(ScanAreaForSelection, MapsSelectionsToScannerAreas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        NormRect selection;
        std::optional<NormArea> area;
    };
    // The limit is inclusive: 0.0005 from every edge is still the whole frame, while one edge at
    // 0.0006 is enough to yield an area. In the NaN case x 0 to 0.7 mirrors to 0.3 to 1, and y 0.3
    // to 0 is reordered to 0 to 0.3.
    const Case cases[] = {
        {"whole frame", {0, 0, 1, 1}, std::nullopt},
        {"within the tolerance of every edge", {0.0004, 0.0, 1.0, 0.9996}, std::nullopt},
        {"exactly at the tolerance", {0.0005, 0.0005, 0.9995, 0.9995}, std::nullopt},
        {"beyond the frame, clamped to it", {-0.2, -1, 1.5, 3}, std::nullopt},
        {"reversed whole frame", {1, 1, 0, 0}, std::nullopt},
        {"left edge just inside", {0.001, 0, 1, 1}, NormArea{0, 0, 0.999, 1}},
        {"top edge just inside", {0, 0.0006, 1, 1}, NormArea{0, 0.0006, 1, 1}},
        {"bottom edge just inside", {0, 0, 1, 0.9994}, NormArea{0, 0, 1, 0.9994}},
        {"mirrored in x, y kept", {0.2, 0.1, 0.6, 0.9}, NormArea{0.4, 0.1, 0.8, 0.9}},
        {"corners given the other way round", {0.6, 0.9, 0.2, 0.1}, NormArea{0.4, 0.1, 0.8, 0.9}},
        {"clamped before mirroring", {-0.5, 0.25, 0.5, 2}, NormArea{0.5, 0.25, 1, 1}},
        {"NaN counts as 0", {nan, 0.3, 0.7, nan}, NormArea{0.3, 0, 1, 0.3}},
        {"left half of the frame is the scanner's right half",
         {0, 0, 0.5, 1},
         NormArea{0.5, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto area = scanAreaForSelection(c.selection);
        // A mismatch ends the test here, so c.area is dereferenced below only when it holds a
        // value.
        ASSERT_EQ(area.has_value(), c.area.has_value());
        if (area) {
            // Mirroring subtracts from 1, which rounds in binary floating point, so exact equality
            // could fail.
            EXPECT_NEAR(area->x1, c.area->x1, 1e-12);
            EXPECT_NEAR(area->y1, c.area->y1, 1e-12);
            EXPECT_NEAR(area->x2, c.area->x2, 1e-12);
            EXPECT_NEAR(area->y2, c.area->y2, 1e-12);
            // Mirroring turns the selection's right edge into x1, so order must hold after that
            // step too.
            EXPECT_LE(area->x1, area->x2);
            EXPECT_LE(area->y1, area->y2);
        }
    }
}

}  // namespace
}  // namespace lumivex
