/*
 * Fixes the exception's text at construction, so that what() can return a pointer into a stored
 * string, and supplies the kind names that describe() puts in front of it.
 */
#include "base/scanner_error.h"

namespace lumivex {

// Text passed along with Kind::cancelled is discarded, so two cancelled errors compare equal.
ScannerError::ScannerError(Kind kind, std::string message)
    : kind_(kind),
      message_(kind == Kind::cancelled ? std::string("The scan was cancelled.")
                                       : std::move(message)) {}

std::string ScannerError::describe() const {
    return std::string(kindName(kind_)) + "(\"" + message_ + "\")";
}

const char* kindName(ScannerError::Kind kind) noexcept {
    switch (kind) {
        case ScannerError::Kind::usb:
            return "usb";
        case ScannerError::Kind::asic:
            return "asic";
        case ScannerError::Kind::scan:
            return "scan";
        case ScannerError::Kind::calibration:
            return "calibration";
        case ScannerError::Kind::motorTimeout:
            return "motorTimeout";
        case ScannerError::Kind::stuck:
            return "stuck";
        case ScannerError::Kind::notFound:
            return "notFound";
        case ScannerError::Kind::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "unknown";
}

}  // namespace lumivex
