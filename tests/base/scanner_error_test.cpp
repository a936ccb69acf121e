/*
 * Pins how ScannerError carries its text and identity: the message given at creation comes back
 * unchanged from what() and message(), equality needs both kind and message to match, and
 * describe() puts the quoted message in brackets after the kind's name.
 */
#include "base/scanner_error.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(ScannerError, MessageIsTheDescription) {
    EXPECT_STREQ(ScannerError::usb("x").what(), "x");
    EXPECT_EQ(ScannerError::cancelled().message(), "The scan was cancelled.");
    EXPECT_STREQ(ScannerError::cancelled().what(), "The scan was cancelled.");
}

TEST(ScannerError, EqualByKindAndMessage) {
    EXPECT_EQ(ScannerError::scan("a"), ScannerError::scan("a"));
    EXPECT_NE(ScannerError::scan("a"), ScannerError::asic("a"));
    EXPECT_NE(ScannerError::scan("a"), ScannerError::scan("b"));
    EXPECT_EQ(ScannerError::cancelled(), ScannerError::cancelled());
}

TEST(ScannerError, DescribeNamesTheKind) {
    EXPECT_EQ(ScannerError::scan("no data").describe(), "scan(\"no data\")");
    EXPECT_EQ(ScannerError::motorTimeout("m").kind(), ScannerError::Kind::motorTimeout);
}

}  // namespace
}  // namespace lumivex
