// The physical constants of the virtual OpticFilm 8100: carriage travel and speeds, where
// the film frame lies, the sensor's geometry, lamp, dark level and noise, and the analog
// front end. They describe the device, not the driver: the twin never looks at the
// driver's model tables, so a driver that programs the wrong window or timing gets a wrong
// scan instead of two pieces of code agreeing on the same mistake.
#pragma once

#include <array>

namespace lumivex {

struct VirtualPhysics {
    // --- Carriage -------------------------------------------------------------------------
    // The stepper moves the film holder 1/14400 inch per step.
    static constexpr double kStepsPerInch = 14400.0;
    // Unit of the acceleration tables in AHB memory. At 16 MHz the slow table brings a
    // 28292-step feed to its end in about 1.85 s and the fast table a 13128-step feed in
    // about 0.18 s.
    static constexpr double kFeedTickSeconds = 1.0 / 16.0e6;
    // Unit of the exposure and line-period registers: a line lasts the longer of the two.
    // An exposure of 14000 is a 3.5 ms line, so a full frame at 7200 dpi takes about a
    // minute of (virtual) time, and a long exposure several minutes.
    static constexpr double kLineTickSeconds = 1.0 / 4.0e6;
    // Speed of the autonomous return home (AGOHOME): one inch per second, so the return
    // from the bottom of the frame takes about four seconds.
    static constexpr double kReturnStepsPerSecond = 14400.0;
    // End stop of the carriage: a feed or pass that would go further stalls there.
    static constexpr double kTravelLimitSteps = 56400.0;
    // Where a carriage left "away from home" (a fault) stands.
    static constexpr double kAwayFromHomeSteps = 3000.0;

    // --- Film holder and frame, along the travel (motor steps from home) ------------------
    // The top edge of the frame window: the reference feed plus the default scan feed.
    static constexpr double kFrameTopSteps = 28292.0 + 13128.0;
    // 25.59 mm of frame height.
    static constexpr double kFrameHeightSteps = 14508.0;
    // The open calibration field of the holder reaches from home to here; the white strip
    // and the stationary strips read it.
    static constexpr double kClearFieldEndSteps = 8000.0;

    // --- Film frame, across the sensor (sensor pixels at 7200 ppi) ------------------------
    // The frame's edge nearest pixel 0 lies under sensor pixel 242 and the frame is 10370
    // pixels (36.58 mm) wide. Rows are mirrored: this edge is the frame's right-hand edge
    // as the user sees the film.
    static constexpr double kFrameFirstSensorPixel = 242.0;
    static constexpr double kFrameWidthSensorPixels = 10370.0;

    // --- Sensor ---------------------------------------------------------------------------
    static constexpr int kSensorDpi = 7200;
    static constexpr int kSensorPixels = 10880;
    // Pixels below this index are masked: they see no light and serve as optical black.
    static constexpr int kOpticalBlackPixels = 130;
    // The three colour rows R, G, B lie 0, 24 and 48 lines (1/7200 inch) apart along the
    // travel: the G and B rows look at film the R row has already passed.
    static constexpr std::array<int, 3> kColourRowLines = {0, 24, 48};
    // The photosites are staggered: the even-numbered pixels sit 4 lines behind the odd.
    static constexpr int kEvenPixelTrailLines = 4;

    // --- Lamp and signal (16-bit units before the front end, gain code 0, offset 0) -------
    // Through the clear field at the sensor's centre with an exposure of 14000.
    static constexpr std::array<double, 3> kLampLevel = {36500.0, 38500.0, 39500.0};
    static constexpr double kReferenceExposure = 14000.0;
    // Lamp profile: 1 − kLampFalloff × u², u = (pixel − centre) / half width; the frame's
    // edges get about 78 % of the centre's light.
    static constexpr double kLampCentrePixel = 5427.0;
    static constexpr double kLampHalfWidthPixels = 5440.0;
    static constexpr double kLampFalloff = 0.22;
    // Dark level of each channel. With 8 DN per offset code the codes that put the black
    // on 48 at gain 0 are about −95, −82 and −81.
    static constexpr std::array<double, 3> kDarkLevel = {808.0, 704.0, 696.0};
    // Fixed pattern: per-pixel dark offsets (DN, rms) and response non-uniformity (rms).
    static constexpr double kDarkNonUniformity = 6.0;
    static constexpr double kResponseNonUniformity = 0.008;
    // Temporal noise of one photosite: read noise (DN rms) and photon noise with this
    // many electrons per DN.
    static constexpr double kReadNoise = 4.0;
    static constexpr double kElectronsPerDN = 2.0;

    // --- Analog front end -----------------------------------------------------------------
    // One offset code moves the signal by 8 DN before the gain.
    static constexpr double kOffsetDNPerCode = 8.0;
    // Gain code g multiplies by kGainBase / (kGainBase − g), g = 0…63.
    static constexpr double kGainBase = 75.6;
    static constexpr double kRail = 65535.0;

    // --- Shading correction in the ASIC ---------------------------------------------------
    static constexpr unsigned kShadingUnity = 8192;
    // Entries per 512-byte block of the shading table; two padding entries follow each.
    static constexpr int kShadingEntriesPerBlock = 126;
};

}  // namespace lumivex
