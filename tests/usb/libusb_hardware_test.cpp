// The libusb backend on this machine's real bus. Without a scanner attached only the
// "nothing here" outcomes can be checked; opening a real scanner is left to a run with
// LUMIVEX_HARDWARE_TESTS=1, so that a test run never grabs a scanner another program uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/scanner_error.h"
#include "usb/model_names.h"
#include "usb/usb_device_watch.h"
#include "usb/usb_host_transport.h"
#include "usb/usb_scanner_source.h"

namespace lumivex {
namespace {

bool supportedScannerListed(const std::vector<ScannerListing>& listed) {
    for (const auto& listing : listed) {
        if (isSupportedProductID(listing.productID)) {
            return true;
        }
    }
    return false;
}

TEST(LibusbHardware, ListsOnlyPlustekDevices) {
    UsbScannerSource source;
    for (const auto& listing : source.list()) {
        EXPECT_EQ(listing.vendorID, kPlustekVendorID);
        EXPECT_EQ(listing.location.rfind("usb:", 0), 0u) << listing.location;
    }
}

TEST(LibusbHardware, OpeningWithoutAScannerIsNotFound) {
    UsbScannerSource source;
    if (supportedScannerListed(source.list())) {
        GTEST_SKIP() << "a supported scanner is attached";
    }
    try {
        USBHostTransport transport;
        FAIL() << "opened a scanner that was not listed";
    } catch (const ScannerError& error) {
        EXPECT_EQ(error.kind(), ScannerError::Kind::notFound) << error.describe();
    }
}

TEST(LibusbHardware, OpensAndReleasesAnAttachedScanner) {
    const char* enabled = std::getenv("LUMIVEX_HARDWARE_TESTS");
    if (enabled == nullptr || std::string(enabled) != "1") {
        GTEST_SKIP() << "set LUMIVEX_HARDWARE_TESTS=1 to use an attached scanner";
    }
    UsbScannerSource source;
    if (!supportedScannerListed(source.list())) {
        GTEST_SKIP() << "no supported scanner attached";
    }
    OpenedScanner opened = source.open();
    auto* transport = dynamic_cast<USBHostTransport*>(opened.transport.get());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->productID(), 0x1824);
    // An idle scanner has nothing in its bulk-in pipe.
    EXPECT_EQ(transport->drainBulkStream(), 0u);
    transport->close();
    EXPECT_TRUE(transport->closed());
}

// Both ways of following this machine's bus start, list only Plustek devices and stop
// without leaving a thread behind.
TEST(LibusbHardware, DeviceWatchesStartAndStop) {
    for (UsbWatchMode mode : {UsbWatchMode::automatic, UsbWatchMode::relisting}) {
        auto watch = makeUsbDeviceWatch(mode);
        for (const auto& scanner : watch->start({[](const USBScanner&) {}, [](uint64_t) {}})) {
            EXPECT_EQ(scanner.vendorID, kPlustekVendorID);
        }
        watch->stop();
        watch->stop();
    }
}

}  // namespace
}  // namespace lumivex
