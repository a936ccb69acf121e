// thrownBy: the ScannerError an action throws, so a test can compare kind and message. An
// action that throws none fails the test (and yields a placeholder error).
#pragma once

#include <gtest/gtest.h>

#include "base/scanner_error.h"

namespace lumivex::testing {

template <class F>
ScannerError thrownBy(F&& action) {
    try {
        action();
    } catch (const ScannerError& e) {
        return e;
    }
    ADD_FAILURE() << "no ScannerError thrown";
    return ScannerError::scan("no ScannerError thrown");
}

}  // namespace lumivex::testing
