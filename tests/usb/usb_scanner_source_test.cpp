// UsbScannerSource: listing the attached Plustek devices without holding on to them, and
// opening the supported one with its clock and serial number.
#include "usb/usb_scanner_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/scanner_error.h"
#include "support/log_capture.h"
#include "usb/fake_usb_backend.h"
#include "usb/usb_host_transport.h"

namespace lumivex {
namespace {

using ::testing::ElementsAre;
using testing::FakeUsbBackend;
using testing::FakeUsbDevice;
using testing::otherDevice;
using testing::plustekDevice;

class SourceTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so usb and clock have to stay declared above
    // source, which is built from both. The tests keep using the same backend object, so devices
    // set after construction still reach the source.
    SourceTest()
        : usb(std::make_shared<FakeUsbBackend>()),
          clock(std::make_shared<VirtualClock>()),
          source(usb, clock) {}

    std::shared_ptr<FakeUsbBackend> usb;
    std::shared_ptr<VirtualClock> clock;
    UsbScannerSource source;
};

TEST_F(SourceTest, ListsEveryPlustekDeviceInBusOrderWithoutHoldingIt) {
    FakeUsbDevice busy = plustekDevice(0x1824, 7);  // held by another program
    // A failed open costs only the strings: the entry stays in the list with an empty name and
    // serial, because its ids and address don't depend on them.
    busy.openResult = LIBUSB_ERROR_BUSY;
    FakeUsbDevice mute = plustekDevice(0x0C3A, 12);  // stalls its string requests
    mute.stringResult = LIBUSB_ERROR_PIPE;
    FakeUsbDevice bare = plustekDevice(0x1830, 13);  // has no strings at all
    // Index 0 is how a USB descriptor says that no such string exists.
    bare.descriptor.productStringIndex = 0;
    bare.descriptor.serialStringIndex = 0;
    // Without a descriptor there is no vendor id to match, so this device is dropped from the list
    // instead of appearing blank.
    FakeUsbDevice broken = plustekDevice(0x1824, 14);
    broken.descriptorResult = LIBUSB_ERROR_IO;
    FakeUsbDevice far = plustekDevice(0x1824, 127);
    far.descriptor.busNumber = 3;
    // The ports fill the id one byte each below bus and address: bus 3, address 127 and ports 2, 4
    // give 0x03, 0x7F, 0x02, 0x04, then zeros.
    far.descriptor.portNumbers = {2, 4};

    usb->devices = {
        otherDevice(0x046D, 0xC52B), plustekDevice(0x1824, 4), busy, mute, bare, broken, far};
    auto listed = source.list();

    using L = ScannerListing;
    // ElementsAre checks count and order together: seven devices go in, and five come out in the
    // backend's order.
    EXPECT_THAT(
        listed,
        ElementsAre(
            L{0x07B3, 0x1824, "OpticFilm 8100", "SN4", "usb:001:004", 0x0104'0000'0000'0000},
            L{0x07B3, 0x1824, "", "", "usb:001:007", 0x0107'0000'0000'0000},
            L{0x07B3, 0x0C3A, "", "", "usb:001:012", 0x010C'0000'0000'0000},
            L{0x07B3, 0x1830, "", "", "usb:001:013", 0x010D'0000'0000'0000},
            L{0x07B3, 0x1824, "OpticFilm 8100", "SN127", "usb:003:127", 0x037F'0204'0000'0000}));
    EXPECT_EQ(usb->countCalls("claim 0"), 0);
    EXPECT_EQ(usb->countCalls("string 0"), 0);
    EXPECT_TRUE(usb->holdsNothing());
}

// Two attached devices never share an id: bus and address differ between any two of them.
// The port path makes a device that moved to another socket a different device even when
// the bus hands it the address the old one had.
TEST(UsbScannerID, TellsAttachedDevicesApart) {
    struct Device {
        uint8_t bus;
        uint8_t address;
        std::vector<uint8_t> ports;
    };
    // The entries differ in one respect at a time: address, bus, presence of a path, port order,
    // and the sixth port, which lands in the lowest byte of the id.
    const std::vector<Device> devices{
        {1, 4, {}},
        {1, 5, {}},
        {2, 4, {}},
        {1, 4, {1}},
        {1, 4, {2}},
        {1, 4, {1, 3}},
        {1, 4, {3, 1}},
        {255, 127, {15, 15}},
        {1, 4, {1, 2, 3, 4, 5, 6}},
        {1, 4, {1, 2, 3, 4, 5, 7}},
    };
    // A set drops duplicates, so any collision leaves it smaller than the device list.
    std::set<uint64_t> ids;
    for (const auto& device : devices) {
        uint64_t id = usbScannerID(device.bus, device.address, device.ports);
        EXPECT_EQ(id >> 56, device.bus);
        EXPECT_EQ((id >> 48) & 0xFF, device.address);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), devices.size());
}

TEST_F(SourceTest, FailingEnumerationListsNothingAndSaysSo) {
    testing::LogCapture log;
    // A scanner is attached, so the empty list can only come from the failed enumeration.
    usb->devices = {plustekDevice(0x1824)};
    usb->listResult = LIBUSB_ERROR_NO_MEM;
    EXPECT_TRUE(source.list().empty());
    EXPECT_THAT(
        log.startingWith("WARNING "),
        ElementsAre("WARNING USB device enumeration failed: " + usbErrorText(LIBUSB_ERROR_NO_MEM)));
}

TEST_F(SourceTest, OpenPairsTheTransportWithTheClockAndSerial) {
    // The 0x1830 scanner, which list() would show, comes first, so open() has to pass over it and
    // claim the device at index 1.
    usb->devices = {plustekDevice(0x1830, 3), plustekDevice(0x1824, 9)};
    OpenedScanner opened = source.open();
    ASSERT_NE(opened.transport, nullptr);
    EXPECT_EQ(opened.clock, clock);
    EXPECT_EQ(opened.serialNumber, std::optional<std::string>("SN9"));
    EXPECT_THAT(usb->claimed, ElementsAre(std::pair<std::size_t, int>{1, 0}));

    // The transport is the device's: a read goes to its bulk-in pipe.
    usb->bulkIn = {{LIBUSB_SUCCESS, 3}};
    std::vector<uint8_t> buffer(8);
    // A short transfer returns the count received, 3, not the buffer's 8.
    EXPECT_EQ(opened.transport->bulkRead(buffer, 5.0), 3u);

    opened.transport.reset();
    EXPECT_TRUE(usb->holdsNothing());
}

TEST_F(SourceTest, OpenWaitsOnTheSourcesClock) {
    FakeUsbDevice device = plustekDevice(0x1824);
    // Two failed claims precede the success, and the waits between attempts add up to 0.2 s on the
    // shared clock.
    device.claimResults = {LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND, LIBUSB_SUCCESS};
    usb->devices = {device};
    OpenedScanner opened = source.open();
    EXPECT_NEAR(clock->now(), 0.2, 1e-9);
}

TEST_F(SourceTest, OpenWithoutScannerThrowsNotFound) {
    usb->devices = {otherDevice(0x046D, 0xC52B)};
    try {
        source.open();
        // Without this, an open() that returned normally would skip the catch block and its check.
        ADD_FAILURE() << "opened";
    } catch (const ScannerError& error) {
        EXPECT_EQ(error, ScannerError::notFound("No Plustek scanner found. Connect the scanner "
                                                "with USB and switch it on."));
    }
    EXPECT_TRUE(usb->holdsNothing());
}

}  // namespace
}  // namespace lumivex
