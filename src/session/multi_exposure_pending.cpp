// The two-pass multi-exposure scan is not part of this build yet. Until it is, a job that
// asks for it fails with a clear message instead of quietly delivering a single exposure,
// which the user could not tell apart from the merged result. This file goes away when
// the multi-exposure session arrives.
#include "session/gl128_scan_session.h"
#include "usb/scanner_error.h"

namespace lumivex {

SampleBlock Gl128ScanSession::scanMultiExposure(int /*resolution*/,
                                                const std::optional<NormArea>& /*area*/,
                                                const ProgressHandler& /*progress*/,
                                                const StatusHandler& /*status*/,
                                                const CancelFlag* /*cancel*/) {
    throw ScannerError::scan(
        "Multi-exposure scanning is not available in this version. Turn off multi-exposure "
        "and scan again.");
}

}  // namespace lumivex
