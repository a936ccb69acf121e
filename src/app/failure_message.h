// The sentence a front end shows for a failed overview or scan, whatever was thrown: the
// ScannerError's own message, the file system's reason for a folder that could not be made,
// and a plain request to scan less when the memory ran out.
#pragma once

#include <exception>
#include <string>

namespace lumivex {

inline constexpr const char* kOutOfMemoryMessage =
    "There is not enough memory for this scan. Choose a smaller selection or a lower "
    "resolution.";

std::string failureMessage(std::exception_ptr failure);

}  // namespace lumivex
