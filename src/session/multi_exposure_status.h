// What the two-pass multi-exposure scan of a Gl128ScanSession shows the user: its status
// texts, the label of its make-up and how its two passes fill the progress bar. The scan
// itself (scanMultiExposure, scanExposurePass) is in gl128_scan_session_multi_exposure.cpp.
//
// Dense negatives hide their shadows in the noise of one exposure. The session scans the
// area once with the model's short exposure, chooses a longer exposure from what that pass
// shows, recalibrates and scans it again, registers the long pass onto the short one,
// resamples it and merges the two by their noise. Both passes are parked and cleaned up
// like any single pass; the merged block gets the same make-up and border clamp as a
// single pass, under its own label.
#pragma once

namespace lumivex {

// The status texts of a two-pass scan, in the order the session shows them. The "Scanning"
// texts appear with the first data of their pass, not when the pass is programmed.
inline constexpr const char* kStatusMeCalibrating = "Calibrating…";
inline constexpr const char* kStatusMeScanningShort = "Scanning short exposure…";
inline constexpr const char* kStatusMeCalibratingLong = "Calibrating for long exposure…";
inline constexpr const char* kStatusMeScanningLong = "Scanning long exposure…";
inline constexpr const char* kStatusMeAligning = "Aligning exposures…";
inline constexpr const char* kStatusMeMerging = "Merging exposures…";

// The label under which the merged block's make-up is logged.
inline constexpr const char* kMeMakeupLabel = "me deliverable";

// The job's progress for a fraction `passFraction` of one pass: the short pass fills the
// first half of the bar and the long pass the second, never beyond the end.
double multiExposureProgress(bool longPass, double passFraction);

}  // namespace lumivex
