// USBHostTransport against a scripted device list: which device is opened, every message of
// a failed open, the clean-up of each failure path, the transfers and their limits, the
// drain of an abandoned stream and the release of the device.
#include "usb/usb_host_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/scanner_error.h"
#include "support/log_capture.h"
#include "usb/fake_usb_backend.h"

namespace lumivex {
namespace {

using testing::BulkStep;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeUsbBackend;
using testing::FakeUsbDevice;
using testing::kBulkAttributes;
using testing::kInterruptAttributes;
using testing::otherDevice;
using testing::plustekDevice;

// The message for a listing that worked but held no Plustek device. A scanner that vanishes
// between the listing and the claim gives the same text, while a failed listing gives a shorter
// one without the advice.
const std::string kNoScanner =
    "No Plustek scanner found. Connect the scanner with USB and switch it on.";
// Starts with a full stop because it is appended straight after the closing parenthesis of the
// libusb error text in the two busy messages.
const std::string kQuitAdvice = ". Quit VueScan or any other scanning app and try again.";

// The id is passed as text, in lower-case hex without a prefix, just as the message must show it:
// product id 0x130C is expected as "130c".
std::string unsupportedMessage(const char* id) {
    return std::string("This Plustek scanner (USB ID 07b3:") + id +
           ") is not supported. Only the OpticFilm 8100 (V2, 07b3:1824) is.";
}

// Names each parameterised case after its `name` field.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
    // GoogleTest accepts only letters, digits and underscores here and needs each name to be
    // unique within its suite, so a new case must follow that in its `name`.
    return param.param.name;
}

// Prints a case as its name. Without it GoogleTest prints the case's raw bytes (addresses
// included) beside each test in the test list, and the names CTest takes from that list would
// change from run to run.
template <class Case>
requires requires(const Case& c) {
    // Limits the template to types whose `name` converts to a string view. Without the constraint
    // this overload would also be a candidate for types that have no such field, and printing
    // those would fail to compile.
    std::string_view(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Base of the transport tests. A test scripts usb->devices, opens a transport on the fake backend
// and then reads back what the backend recorded: calls, claims, transfers and the handles still
// open. No real bus or real waiting is involved.
class TransportTest : public ::testing::Test {
  protected:
    // The backend gets a plain pointer to the same clock the transport waits on, so the claim
    // times it records can be compared with the transport's pauses. The clock has to outlive the
    // backend's use of it.
    TransportTest() : usb(std::make_shared<FakeUsbBackend>()) { usb->clock = &clock; }

    // The transport shares the fixture's backend, so a test can inspect the records while the
    // transport is open as well as after it has been closed or destroyed.
    std::unique_ptr<USBHostTransport> open() {
        return std::make_unique<USBHostTransport>(usb, clock);
    }

    // Opens, expecting a ScannerError; returns it.
    ScannerError openFailure() {
        // If the open succeeds by mistake, the returned pointer is a temporary and the transport
        // is destroyed at the end of that statement. An exception of another type is not caught
        // here and fails the test through GoogleTest.
        try {
            open();
        } catch (const ScannerError& error) {
            return error;
        }
        // FAIL() returns from the function without a value, which does not compile in one that
        // returns a ScannerError. The failure is therefore recorded without leaving, and a
        // placeholder error is returned to the caller.
        ADD_FAILURE() << "open succeeded";
        return ScannerError::scan("open succeeded");
    }

    std::shared_ptr<FakeUsbBackend> usb;
    VirtualClock clock;
};

// --- Choosing the device ---------------------------------------------------------------

struct ChoiceCase {
    const char* name;
    // The simulated bus in listing order. Positions in this list are the numbers in recorded calls
    // such as "open 1", and they count devices of other vendors too.
    std::vector<FakeUsbDevice> devices;
    std::optional<std::size_t> opened;  // index of the device that must be opened
    std::string message;                // otherwise the notFound message
};

class DeviceChoice : public TransportTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Covers both outcomes of the choice. With an expected index, exactly that device is opened and
// claimed; without one, the open must fail as notFound with the given message and leave nothing
// held.
TEST_P(DeviceChoice, OpensTheFirstSupportedDeviceOrSaysWhyNot) {
    const ChoiceCase& c = GetParam();
    usb->devices = c.devices;
    if (c.opened) {
        // The transport has to stay alive until the end of this branch, since the checks below
        // expect one live handle and a claimed interface.
        auto transport = open();
        EXPECT_EQ(transport->productID(), 0x1824);
        std::vector<std::string> opens;
        for (const auto& call : usb->calls) {
            // rfind with position 0 can only match at the start, so this is a prefix test that
            // collects the open calls whatever their index.
            if (call.rfind("open ", 0) == 0) {
                opens.push_back(call);
            }
        }
        // Exactly one open is allowed, so a supported device further down the list, or an
        // unsupported one before it, must not be opened even briefly.
        EXPECT_THAT(opens, ElementsAre("open " + std::to_string(*c.opened)));
        // Each claim is recorded as the device's index and the interface number, so this expects
        // interface 0 of the chosen device and no other claim.
        EXPECT_THAT(usb->claimed, ElementsAre(std::pair<std::size_t, int>{*c.opened, 0}));
        EXPECT_EQ(usb->liveHandles, 1);
        EXPECT_EQ(usb->liveLists, 0) << "the device list is kept after opening";
        EXPECT_FALSE(transport->closed());
        EXPECT_FALSE(transport->needsReset());
    } else {
        ScannerError error = openFailure();
        EXPECT_EQ(error, ScannerError::notFound(c.message));
        EXPECT_EQ(usb->countCalls("open 0") + usb->countCalls("open 1"), 0);
        EXPECT_TRUE(usb->holdsNothing());
    }
}

// Takes the device by value and returns the changed copy, so it can wrap plustekDevice() inside a
// case's device list.
FakeUsbDevice unreadable(FakeUsbDevice device) {
    device.descriptorResult = LIBUSB_ERROR_IO;
    return device;
}

// Vendor and product id must both match: 0x1824 from another vendor counts as no scanner. With
// unsupported Plustek models 0x1830 and 0x130C on the bus the message names the later one, "130c".
// In TwoSupportedTakesTheFirst the expected index is 1 because another vendor's device sits at 0.
// An unreadable descriptor does not end the search, so the second scanner is opened.
INSTANTIATE_TEST_SUITE_P(
    Transport, DeviceChoice,
    ::testing::Values(
        ChoiceCase{"NothingAttached", {}, std::nullopt, kNoScanner},
        ChoiceCase{"OnlyOtherVendors",
                   {otherDevice(0x046D, 0xC52B), otherDevice(0x1D6B, 0x0002)},
                   std::nullopt,
                   kNoScanner},
        ChoiceCase{"OtherVendorWithTheSameProductID",
                   {otherDevice(0x04A9, 0x1824)},
                   std::nullopt,
                   kNoScanner},
        ChoiceCase{"OnlyAnUnsupportedModel",
                   {plustekDevice(0x1830)},
                   std::nullopt,
                   unsupportedMessage("1830")},
        ChoiceCase{"LastUnsupportedModelIsNamed",
                   {plustekDevice(0x1830), otherDevice(0x046D, 0xC52B), plustekDevice(0x130C)},
                   std::nullopt,
                   unsupportedMessage("130c")},
        ChoiceCase{
            "SupportedAfterUnsupported", {plustekDevice(0x1830), plustekDevice(0x1824)}, 1, ""},
        ChoiceCase{
            "SupportedBeforeUnsupported", {plustekDevice(0x1824), plustekDevice(0x0C3A)}, 0, ""},
        ChoiceCase{
            "TwoSupportedTakesTheFirst",
            {otherDevice(0x046D, 0xC52B), plustekDevice(0x1824, 5), plustekDevice(0x1824, 6)},
            1,
            ""},
        ChoiceCase{"DeviceWithUnreadableDescriptorIsSkipped",
                   {unreadable(plustekDevice(0x1824, 5)), plustekDevice(0x1824, 6)},
                   1,
                   ""}),
    caseName<ChoiceCase>);

// A supported scanner is in the list, but the listing itself fails, so it cannot be seen. The
// error stays notFound, with the short message that does not tell the user to connect or switch on
// anything.
TEST_F(TransportTest, FailingEnumerationIsNotFound) {
    usb->listResult = LIBUSB_ERROR_NO_MEM;
    usb->devices = {plustekDevice(0x1824)};
    EXPECT_EQ(openFailure(), ScannerError::notFound("No Plustek scanner found."));
    EXPECT_TRUE(usb->holdsNothing());
}

// --- Serial number -----------------------------------------------------------------------

struct SerialCase {
    const char* name;
    uint8_t serialIndex;
    // What reading a string descriptor returns. A failure here must leave the serial empty and
    // must not make the open fail.
    int stringResult;
    std::optional<std::string> serial;
};

class SerialNumber : public TransportTest, public ::testing::WithParamInterface<SerialCase> {};

// The device holds one string, at index 7, and each case varies the index its descriptor points to
// or the result of the read. The open has to succeed in each case, with or without a serial.
TEST_P(SerialNumber, ComesFromTheStringDescriptor) {
    const SerialCase& c = GetParam();
    FakeUsbDevice device = plustekDevice(0x1824);
    device.descriptor.serialStringIndex = c.serialIndex;
    // The spaces around the digits are deliberate: the expected serial in the Present case keeps
    // them.
    device.strings[7] = " 20241113 ";
    device.stringResult = c.stringResult;
    usb->devices = {device};
    auto transport = open();
    EXPECT_EQ(transport->serialNumber(), c.serial);
    // The serial is read as it stands; trimming belongs to whoever compares it.
    EXPECT_EQ(usb->countCalls("string 0"), 0) << "index 0 means the device has no serial";
}

// Index 0 gives no serial without a read. Index 9 is read but has no string behind it, and a
// stalled read at index 7 fails; both end as an empty optional, not as an empty string.
INSTANTIATE_TEST_SUITE_P(
    Transport, SerialNumber,
    ::testing::Values(SerialCase{"Present", 7, LIBUSB_SUCCESS, " 20241113 "},
                      SerialCase{"DeviceHasNone", 0, LIBUSB_SUCCESS, std::nullopt},
                      SerialCase{"Unreadable", 7, LIBUSB_ERROR_PIPE, std::nullopt},
                      SerialCase{"IndexWithoutString", 9, LIBUSB_SUCCESS, std::nullopt}),
    caseName<SerialCase>);

// --- Failures after the device was chosen -------------------------------------------------

struct OpenFailureCase {
    const char* name;
    // Changes a working 0x1824 device before it is put on the bus, so a case states only the fault
    // it is about.
    std::function<void(FakeUsbDevice&)> setup;
    std::string message;
    bool interfaceWasClaimed;  // the failure came after the claim, so a release must precede
};

class OpenFailure : public TransportTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// Shows that a failed constructor cleans up after itself: the destructor does not run for an
// object whose constructor threw, so whatever was opened or claimed by then must be given back on
// the way out.
TEST_P(OpenFailure, ThrowsUsbAndReleasesEverything) {
    const OpenFailureCase& c = GetParam();
    FakeUsbDevice device = plustekDevice(0x1824);
    c.setup(device);
    usb->devices = {device};
    EXPECT_EQ(openFailure(), ScannerError::usb(c.message));
    EXPECT_TRUE(usb->holdsNothing());
    if (c.interfaceWasClaimed) {
        // The exact list fixes the order, the interface before the handle, and also shows that a
        // failed open sends no reset.
        EXPECT_THAT(usb->callsAfter("claim 0"), ElementsAre("release 0", "close 0"));
    } else {
        // Releasing an interface that was never claimed would be a mistake of its own, so these
        // cases must go without a release.
        EXPECT_EQ(usb->countCalls("release 0"), 0);
    }
}

// Missing permissions on the device node are not another program's doing: the message
// names the udev rule instead of telling the user to quit other scanning apps.
const std::string kAccessDenied =
    "Lumivex may not use the scanner's USB device (" + usbErrorText(LIBUSB_ERROR_ACCESS) +
    "). Install the udev rule 60-lumivex.rules that comes with Lumivex (see the README), or add "
    "your user to the group that owns the scanner's device node, then unplug the scanner and "
    "plug it in again.";

// The cases follow the steps of an open: open, configuration, claim, endpoints. The last five fail
// after a successful claim and are therefore the ones that expect a release. ACCESS gives the
// permission message from the open as well as from the claim, while BUSY has different wording in
// each of the two.
INSTANTIATE_TEST_SUITE_P(
    Transport, OpenFailure,
    ::testing::Values(
        OpenFailureCase{"OpenAccessDenied",
                        [](FakeUsbDevice& d) { d.openResult = LIBUSB_ERROR_ACCESS; }, kAccessDenied,
                        false},
        OpenFailureCase{"OpenBusy", [](FakeUsbDevice& d) { d.openResult = LIBUSB_ERROR_BUSY; },
                        "The scanner is in use by another app (" + usbErrorText(LIBUSB_ERROR_BUSY) +
                            ")" + kQuitAdvice,
                        false},
        OpenFailureCase{"ConfigurationUnreadable",
                        [](FakeUsbDevice& d) { d.configurationResult = LIBUSB_ERROR_NO_DEVICE; },
                        usbErrorText(LIBUSB_ERROR_NO_DEVICE), false},
        OpenFailureCase{"SetConfigurationFails",
                        [](FakeUsbDevice& d) {
                            // Only an unconfigured device is given a configuration. With any other
                            // value here the failing result set below would never be reached.
                            d.configuration = 0;
                            d.setConfigurationResult = LIBUSB_ERROR_BUSY;
                        },
                        usbErrorText(LIBUSB_ERROR_BUSY), false},
        OpenFailureCase{"ClaimBusy", [](FakeUsbDevice& d) { d.claimResults = {LIBUSB_ERROR_BUSY}; },
                        "Could not claim the scanner's USB interface (" +
                            usbErrorText(LIBUSB_ERROR_BUSY) + ")" + kQuitAdvice,
                        false},
        OpenFailureCase{"ClaimAccessDenied",
                        [](FakeUsbDevice& d) { d.claimResults = {LIBUSB_ERROR_ACCESS}; },
                        kAccessDenied, false},
        OpenFailureCase{"InterfaceNeverAppears",
                        [](FakeUsbDevice& d) { d.claimResults = {LIBUSB_ERROR_NOT_FOUND}; },
                        "The scanner's USB interface did not appear.", false},
        OpenFailureCase{"NoBulkIn",
                        [](FakeUsbDevice& d) {
                            // Only the bulk-out endpoint is left, so the message must name 0x81
                            // alone.
                            d.endpoints = {{0x02, kBulkAttributes}};
                        },
                        "The scanner's bulk endpoints are missing: interface 0 has no bulk-in "
                        "endpoint 0x81",
                        true},
        OpenFailureCase{"NoBulkOut",
                        [](FakeUsbDevice& d) {
                            // There is a second bulk endpoint at 0x03, but the address has to be
                            // exactly 0x02; a bulk-out endpoint elsewhere does not count.
                            d.endpoints = {{0x81, kBulkAttributes}, {0x03, kBulkAttributes}};
                        },
                        "The scanner's bulk endpoints are missing: interface 0 has no bulk-out "
                        "endpoint 0x02",
                        true},
        OpenFailureCase{"InEndpointIsNotBulk",
                        [](FakeUsbDevice& d) {
                            // The address 0x81 is right but the transfer type is not, so it must
                            // be reported as missing, just as if the endpoint were absent.
                            d.endpoints = {{0x81, kInterruptAttributes}, {0x02, kBulkAttributes}};
                        },
                        "The scanner's bulk endpoints are missing: interface 0 has no bulk-in "
                        "endpoint 0x81",
                        true},
        OpenFailureCase{"NoEndpoints", [](FakeUsbDevice& d) { d.endpoints = {}; },
                        "The scanner's bulk endpoints are missing: interface 0 has neither "
                        "bulk-in endpoint 0x81 nor bulk-out endpoint 0x02",
                        true},
        OpenFailureCase{
            "EndpointsUnreadable", [](FakeUsbDevice& d) { d.endpointsResult = LIBUSB_ERROR_IO; },
            "The scanner's bulk endpoints are missing: " + usbErrorText(LIBUSB_ERROR_IO), true}),
    caseName<OpenFailureCase>);

// A scanner unplugged between the listing and the open, or before the claim, is gone, not
// held by another app.
TEST_F(TransportTest, DeviceGoneBeforeTheClaimIsNotFound) {
    // Both steps report NO_DEVICE and both must end as notFound. The same code while the
    // configuration is read stays a usb error with the plain libusb text, as the
    // ConfigurationUnreadable case shows.
    const std::vector<std::function<void(FakeUsbDevice&)>> unplugs = {
        [](FakeUsbDevice& d) { d.openResult = LIBUSB_ERROR_NO_DEVICE; },
        [](FakeUsbDevice& d) { d.claimResults = {LIBUSB_ERROR_NO_DEVICE}; },
    };
    for (std::size_t i = 0; i < unplugs.size(); ++i) {
        SCOPED_TRACE(i);
        // A new backend for each step, so calls and claims recorded for the first cannot satisfy
        // or spoil the checks for the second.
        usb = std::make_shared<FakeUsbBackend>();
        usb->clock = &clock;
        FakeUsbDevice device = plustekDevice(0x1824);
        unplugs[i](device);
        usb->devices = {device};
        EXPECT_EQ(openFailure(),
                  ScannerError::notFound(
                      "No Plustek scanner found. Connect the scanner with USB and switch it on."));
        EXPECT_TRUE(usb->holdsNothing());
    }
}

// --- Configuration and claim ---------------------------------------------------------------

TEST_F(TransportTest, ConfiguresOnlyAnUnconfiguredDevice) {
    // Configuration 0 means the device is unconfigured. A device already in 1 or 2 keeps its
    // configuration, even though 2 is not the one the transport would set.
    for (int current : {0, 1, 2}) {
        SCOPED_TRACE(current);
        usb = std::make_shared<FakeUsbBackend>();
        FakeUsbDevice device = plustekDevice(0x1824);
        device.configuration = current;
        usb->devices = {device};
        auto transport = open();
        if (current == 0) {
            // The order matters. The configuration is set before the claim because libusb does not
            // change it while an interface is claimed, and automatic detaching of the kernel
            // driver is switched on first because it takes effect during the claim.
            EXPECT_THAT(usb->calls, ElementsAre("list", "open 0", "string 3", "setConfiguration 1",
                                                "autoDetach on", "claim 0"));
        } else {
            EXPECT_EQ(usb->countCalls("setConfiguration 1"), 0);
            EXPECT_THAT(usb->calls,
                        ElementsAre("list", "open 0", "string 3", "autoDetach on", "claim 0"));
        }
    }
}

// NOT_FOUND from a claim means the interface is not there yet, so the transport tries again. Four
// attempts with three pauses of 0.1 s put the claims at 0, 0.1, 0.2 and 0.3 s on the virtual
// clock.
TEST_F(TransportTest, WaitsForTheInterfaceToAppear) {
    FakeUsbDevice device = plustekDevice(0x1824);
    device.claimResults = {LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND,
                           LIBUSB_SUCCESS};
    usb->devices = {device};
    auto transport = open();
    ASSERT_EQ(usb->claimTimes.size(), 4u);
    for (std::size_t i = 0; i < usb->claimTimes.size(); ++i) {
        // Compared with a tolerance because 0.1 has no exact binary form and repeated additions
        // may differ from the product in the last digits.
        EXPECT_NEAR(usb->claimTimes[i], 0.1 * static_cast<double>(i), 1e-9);
    }
    EXPECT_THAT(usb->claimed, ElementsAre(std::pair<std::size_t, int>{0, 0}));
}

TEST_F(TransportTest, GivesUpOnTheInterfaceAfterThirtyAttempts) {
    FakeUsbDevice device = plustekDevice(0x1824);
    // One scripted result is enough for the whole wait, because the backend goes on giving the
    // last entry for later claims.
    device.claimResults = {LIBUSB_ERROR_NOT_FOUND};
    usb->devices = {device};
    EXPECT_EQ(openFailure(), ScannerError::usb("The scanner's USB interface did not appear."));
    ASSERT_EQ(usb->claimTimes.size(), 30u);
    for (std::size_t i = 0; i < usb->claimTimes.size(); ++i) {
        EXPECT_NEAR(usb->claimTimes[i], 0.1 * static_cast<double>(i), 1e-9);
    }
    // No pointless wait after the last attempt.
    EXPECT_NEAR(clock.now(), 2.9, 1e-9);
}

// Only NOT_FOUND is worth waiting for. BUSY on the second attempt must be reported there and then,
// not after the remaining 28 attempts.
TEST_F(TransportTest, ClaimFailureOtherThanNotFoundEndsTheWaitAtOnce) {
    FakeUsbDevice device = plustekDevice(0x1824);
    device.claimResults = {LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_BUSY};
    usb->devices = {device};
    EXPECT_EQ(openFailure(),
              ScannerError::usb("Could not claim the scanner's USB interface (" +
                                usbErrorText(LIBUSB_ERROR_BUSY) + ")" + kQuitAdvice));
    EXPECT_EQ(usb->claimTimes.size(), 2u);
    EXPECT_TRUE(usb->holdsNothing());
}

// --- Transfers -----------------------------------------------------------------------------

class OpenTransportTest : public TransportTest {
  protected:
    // Opening adds entries to usb->calls but none to bulkCalls or controlCalls, so the tests below
    // can count transfers from zero.
    void SetUp() override {
        usb->devices = {plustekDevice(0x1824)};
        transport = open();
    }
    // As a member of the derived fixture it is destroyed before the backend and the clock in the
    // base, which it still needs while closing.
    std::unique_ptr<USBHostTransport> transport;
};

// The setup's fields are request type, request, value and index in that order. The top bit of 0xC0
// marks a transfer from the device to the host. Two bytes are asked for and one arrives, so the
// reply must be cut to one byte and not padded to two.
TEST_F(OpenTransportTest, ControlInReturnsWhatArrived) {
    usb->onControlIn = [](const ControlSetup&, uint8_t* data, uint16_t) {
        data[0] = 0x12;
        return 1;  // one byte of the two asked for
    };
    auto reply = transport->controlTransfer({0xC0, 0x04, 0x018E, 0x0122}, {}, 2);
    EXPECT_THAT(reply, ElementsAre(0x12));
    ASSERT_EQ(usb->controlCalls.size(), 1u);
    const auto& call = usb->controlCalls[0];
    EXPECT_EQ(call.setup.requestType, 0xC0);
    EXPECT_EQ(call.setup.request, 0x04);
    EXPECT_EQ(call.setup.value, 0x018E);
    EXPECT_EQ(call.setup.index, 0x0122);
    EXPECT_EQ(call.length, 2);
    EXPECT_EQ(call.timeoutMs, 5000u);

    // A successful transfer of no bytes is an empty reply, not an error.
    usb->onControlIn = [](const ControlSetup&, uint8_t*, uint16_t) { return 0; };
    EXPECT_TRUE(transport->controlTransfer({0xC0, 0x0C, 0x008E, 0x0001}, {}, 1).empty());
}

// The top bit of 0x40 is clear, so the transfer goes to the device. Its length comes from the four
// bytes given and not from the reply length of 0, and the reply is empty.
TEST_F(OpenTransportTest, ControlOutSendsTheBytes) {
    const std::vector<uint8_t> bytes{0x01, 0xAA, 0x02, 0xBB};
    auto reply = transport->controlTransfer({0x40, 0x04, 0x0083, 0x0000}, bytes, 0);
    EXPECT_TRUE(reply.empty());
    ASSERT_EQ(usb->controlCalls.size(), 1u);
    EXPECT_EQ(usb->controlCalls[0].data, bytes);
    EXPECT_EQ(usb->controlCalls[0].length, 4);
    EXPECT_EQ(usb->controlCalls[0].timeoutMs, 5000u);
}

// One failing read and one failing write. The message pads type and request to two hex digits and
// value and index to four, so an index of 0xAB appears as 0x00ab.
TEST_F(OpenTransportTest, ControlFailuresNameTheRequest) {
    struct Case {
        ControlSetup setup;
        int result;
        std::string message;
    };
    const Case cases[] = {
        {{0xC0, 0x04, 0x008E, 0x1122},
         LIBUSB_ERROR_PIPE,
         "USB control transfer failed (type=0xc0 req=0x04 val=0x008e idx=0x1122): " +
             usbErrorText(LIBUSB_ERROR_PIPE)},
        {{0x40, 0x0C, 0x008C, 0x00AB},
         LIBUSB_ERROR_TIMEOUT,
         "USB control transfer failed (type=0x40 req=0x0c val=0x008c idx=0x00ab): " +
             usbErrorText(LIBUSB_ERROR_TIMEOUT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The same failure is scripted for both directions, since the request type in the case
        // decides which one is used. For the same reason the call below passes both bytes to send
        // and a reply length.
        usb->onControlIn = [&c](const ControlSetup&, uint8_t*, uint16_t) { return c.result; };
        usb->controlOutResult = c.result;
        const std::vector<uint8_t> bytes{0x01};
        try {
            transport->controlTransfer(c.setup, bytes, 2);
            ADD_FAILURE() << "no error";
        } catch (const ScannerError& error) {
            EXPECT_EQ(error, ScannerError::usb(c.message));
        }
    }
}

struct BulkReadCase {
    const char* name;
    // The libusb result and the number of bytes that moved. The two are independent, as a timeout
    // or an unplugged device can come with bytes already transferred.
    BulkStep step;
    std::size_t length;
    double timeoutSeconds;
    unsigned timeoutMs;
    std::optional<std::size_t> returned;  // else it throws
};

class BulkRead : public OpenTransportTest, public ::testing::WithParamInterface<BulkReadCase> {};

// The backend fills a read with the byte values 0, 1, 2 and so on, wrapping after 255. The buffer
// starts as 0xEE, so bytes that were counted but never written would show up.
TEST_P(BulkRead, ReturnsWhatArrivedOrThrows) {
    const BulkReadCase& c = GetParam();
    usb->bulkIn = {c.step};
    std::vector<uint8_t> buffer(c.length, 0xEE);
    if (c.returned) {
        EXPECT_EQ(transport->bulkRead(buffer, c.timeoutSeconds), *c.returned);
        for (std::size_t i = 0; i < *c.returned; ++i) {
            // ASSERT stops at the first wrong byte; EXPECT could report tens of thousands of them
            // for a 61440-byte read.
            ASSERT_EQ(buffer[i], static_cast<uint8_t>(i)) << "byte " << i;
        }
    } else {
        try {
            transport->bulkRead(buffer, c.timeoutSeconds);
            ADD_FAILURE() << "no error";
        } catch (const ScannerError& error) {
            EXPECT_EQ(error, ScannerError::usb("USB bulk read of " + std::to_string(c.length) +
                                               " bytes failed: " + usbErrorText(c.step.result)));
        }
    }
    // One read is one libusb transfer: a short or timed-out read is handed back as it is, without
    // a retry for the rest.
    ASSERT_EQ(usb->bulkCalls.size(), 1u);
    EXPECT_EQ(usb->bulkCalls[0].endpoint, 0x81);
    EXPECT_EQ(usb->bulkCalls[0].length, static_cast<int>(c.length));
    EXPECT_EQ(usb->bulkCalls[0].timeoutMs, c.timeoutMs);
}

// Seconds become milliseconds, so 0.05 gives 50. A timeout of 0.0001 s is 0.1 ms and must become
// 1, because 0 means no time limit to libusb. A timeout is not an error for a read, even with no
// bytes, whereas an unplugged device throws although 100 bytes had come.
INSTANTIATE_TEST_SUITE_P(
    Transport, BulkRead,
    ::testing::Values(
        BulkReadCase{"Complete", {LIBUSB_SUCCESS, 61440}, 61440, 5.0, 5000, 61440},
        BulkReadCase{"ShortPacketEndsIt", {LIBUSB_SUCCESS, 768}, 61440, 5.0, 5000, 768},
        BulkReadCase{
            "TimeoutKeepsTheBytesThatCame", {LIBUSB_ERROR_TIMEOUT, 4096}, 61440, 5.0, 5000, 4096},
        BulkReadCase{"TimeoutWithNothingIsEmpty", {LIBUSB_ERROR_TIMEOUT, 0}, 512, 0.05, 50, 0},
        BulkReadCase{"TinyTimeoutStillTimesOut", {LIBUSB_ERROR_TIMEOUT, 0}, 512, 0.0001, 1, 0},
        BulkReadCase{"Stall", {LIBUSB_ERROR_PIPE, 0}, 61440, 5.0, 5000, std::nullopt},
        BulkReadCase{"Unplugged", {LIBUSB_ERROR_NO_DEVICE, 100}, 12000, 5.0, 5000, std::nullopt},
        BulkReadCase{"Overflow", {LIBUSB_ERROR_OVERFLOW, 0}, 100, 5.0, 5000, std::nullopt}),
    caseName<BulkReadCase>);

struct BulkWriteCase {
    const char* name;
    BulkStep step;
    std::size_t length;
    std::optional<std::size_t> returned;  // else it throws
};

class BulkWrite : public OpenTransportTest, public ::testing::WithParamInterface<BulkWriteCase> {};

// As with reads, one call makes one transfer, here on endpoint 0x02 with a fixed limit of 5 s. The
// returned count may be smaller than the data, so a caller has to look at it.
TEST_P(BulkWrite, ReportsWhatWentOutOrThrows) {
    const BulkWriteCase& c = GetParam();
    usb->bulkOut = {c.step};
    std::vector<uint8_t> data(c.length, 0x33);
    if (c.returned) {
        EXPECT_EQ(transport->bulkWrite(data), *c.returned);
    } else {
        try {
            transport->bulkWrite(data);
            ADD_FAILURE() << "no error";
        } catch (const ScannerError& error) {
            EXPECT_EQ(error, ScannerError::usb("USB bulk write of " + std::to_string(c.length) +
                                               " bytes failed: " + usbErrorText(c.step.result)));
        }
    }
    ASSERT_EQ(usb->bulkCalls.size(), 1u);
    EXPECT_EQ(usb->bulkCalls[0].endpoint, 0x02);
    EXPECT_EQ(usb->bulkCalls[0].length, static_cast<int>(c.length));
    EXPECT_EQ(usb->bulkCalls[0].timeoutMs, 5000u);
}

// Unlike a read, a write that times out with nothing sent throws. If part went out, its size is
// returned: 8192 of 61440 bytes tells the caller that 53248 are still unsent.
INSTANTIATE_TEST_SUITE_P(
    Transport, BulkWrite,
    ::testing::Values(
        BulkWriteCase{"Complete", {LIBUSB_SUCCESS, 61440}, 61440, 61440},
        BulkWriteCase{"Short", {LIBUSB_SUCCESS, 1000}, 61440, 1000},
        BulkWriteCase{"TimeoutAfterPartReportsThePart", {LIBUSB_ERROR_TIMEOUT, 8192}, 61440, 8192},
        BulkWriteCase{"TimeoutWithNothingSentFails", {LIBUSB_ERROR_TIMEOUT, 0}, 8192, std::nullopt},
        BulkWriteCase{"Stall", {LIBUSB_ERROR_PIPE, 0}, 64, std::nullopt}),
    caseName<BulkWriteCase>);

// After close() the transport itself reports NO_DEVICE in the usual message for each bulk
// transfer. The empty call records show that the backend, whose handle is already closed, is not
// asked.
TEST_F(OpenTransportTest, TransfersAfterCloseFailWithoutTouchingTheDevice) {
    transport->close();
    const std::string gone = usbErrorText(LIBUSB_ERROR_NO_DEVICE);
    std::vector<uint8_t> buffer(16);
    EXPECT_THROW(transport->controlTransfer({0xC0, 0x04, 0x008E, 0x0122}, {}, 2), ScannerError);
    try {
        transport->bulkRead(buffer, 5.0);
        ADD_FAILURE() << "no error";
    } catch (const ScannerError& error) {
        EXPECT_EQ(error, ScannerError::usb("USB bulk read of 16 bytes failed: " + gone));
    }
    try {
        transport->bulkWrite(buffer);
        ADD_FAILURE() << "no error";
    } catch (const ScannerError& error) {
        EXPECT_EQ(error, ScannerError::usb("USB bulk write of 16 bytes failed: " + gone));
    }
    EXPECT_TRUE(usb->bulkCalls.empty());
    EXPECT_TRUE(usb->controlCalls.empty());
}

// --- Draining ------------------------------------------------------------------------------

struct DrainCase {
    const char* name;
    // The results of successive bulk reads. Once they are used up, a further read brings no bytes.
    std::vector<BulkStep> stream;
    std::size_t drained;
    // The length asked for in each read, including the last one that ends the drain.
    std::vector<int> readLengths;
};

class Drain : public OpenTransportTest, public ::testing::WithParamInterface<DrainCase> {};

// Draining reads and throws away what an abandoned scan left in the bulk-in pipe, with a short
// timeout of 50 ms per read so that an idle pipe ends it quickly. Afterwards the halt on both
// endpoints is cleared, the second even if the first fails.
TEST_P(Drain, DiscardsUpToTheLimitThenClearsBothPipes) {
    const DrainCase& c = GetParam();
    usb->bulkIn.assign(c.stream.begin(), c.stream.end());
    usb->devices[0].clearHaltResult = LIBUSB_ERROR_IO;  // dropped: draining must not throw
    // Remembers how many calls the opening made, so that only those added by the drain are
    // compared below.
    std::size_t callsBefore = usb->calls.size();

    EXPECT_EQ(transport->drainBulkStream(), c.drained);

    std::vector<int> lengths;
    for (const auto& call : usb->bulkCalls) {
        EXPECT_EQ(call.endpoint, 0x81);
        EXPECT_EQ(call.timeoutMs, 50u);
        lengths.push_back(call.length);
    }
    EXPECT_THAT(lengths, ElementsAreArray(c.readLengths));
    EXPECT_THAT(std::vector<std::string>(usb->calls.begin() + static_cast<long>(callsBefore),
                                         usb->calls.end()),
                ElementsAre("clearHalt 0x81", "clearHalt 0x02"));
    // The drain only marks the device for a reset and leaves it open; the reset itself is sent by
    // close().
    EXPECT_TRUE(transport->needsReset());
    EXPECT_FALSE(transport->closed());
}

// The limit is 245760 bytes, four full reads of 61440. A short read does not end the drain: after
// 61440 + 38560 = 100000 bytes a third read is made, and its lack of data ends it. In
// LastReadAsksOnlyForTheRest, 50000 + 3 * 61440 = 234320 bytes leave 11440 for the fifth read. An
// error ends the drain at once, so the step after it is never read.
INSTANTIATE_TEST_SUITE_P(Transport, Drain,
                         ::testing::Values(DrainCase{"IdlePipe", {}, 0, {61440}},
                                           DrainCase{
                                               "ShortTail",
                                               {{LIBUSB_SUCCESS, 61440}, {LIBUSB_SUCCESS, 38560}},
                                               100000,
                                               {61440, 61440, 61440}},
                                           DrainCase{"StopsAtTheLimit",
                                                     {{LIBUSB_SUCCESS, 61440},
                                                      {LIBUSB_SUCCESS, 61440},
                                                      {LIBUSB_SUCCESS, 61440},
                                                      {LIBUSB_SUCCESS, 61440},
                                                      {LIBUSB_SUCCESS, 61440}},
                                                     245760,
                                                     {61440, 61440, 61440, 61440}},
                                           DrainCase{"LastReadAsksOnlyForTheRest",
                                                     {{LIBUSB_SUCCESS, 50000},
                                                      {LIBUSB_SUCCESS, 61440},
                                                      {LIBUSB_SUCCESS, 61440},
                                                      {LIBUSB_SUCCESS, 61440},
                                                      {LIBUSB_SUCCESS, 61440}},
                                                     245760,
                                                     {61440, 61440, 61440, 61440, 11440}},
                                           DrainCase{"ErrorEndsIt",
                                                     {{LIBUSB_SUCCESS, 61440},
                                                      {LIBUSB_ERROR_PIPE, 0},
                                                      {LIBUSB_SUCCESS, 61440}},
                                                     61440,
                                                     {61440, 61440}},
                                           DrainCase{"TimeoutWithDataCountsAndGoesOn",
                                                     {{LIBUSB_ERROR_TIMEOUT, 1000}},
                                                     1000,
                                                     {61440, 61440}}),
                         caseName<DrainCase>);

// --- Closing -------------------------------------------------------------------------------

TEST_F(OpenTransportTest, CloseReleasesOnceAndResetsOnlyAfterADrain) {
    // Each case gives whether to drain first, how often to close, and the full list of calls
    // expected after the claim.
    struct Case {
        bool drain;
        int closes;
        std::vector<std::string> afterClaim;
    };
    const std::vector<Case> cases = {
        {false, 1, {"release 0", "close 0"}},
        {false, 2, {"release 0", "close 0"}},
        {true, 1, {"clearHalt 0x81", "clearHalt 0x02", "reset", "release 0", "close 0"}},
        {true, 3, {"clearHalt 0x81", "clearHalt 0x02", "reset", "release 0", "close 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.afterClaim) + " closes " +
                     std::to_string(c.closes));
        // Closes the transport of the previous round first. Assigning the new one alone would
        // destroy the old one only after the new open had finished.
        transport.reset();
        usb = std::make_shared<FakeUsbBackend>();
        usb->devices = {plustekDevice(0x1824)};
        transport = open();
        if (c.drain) {
            transport->drainBulkStream();
        }
        for (int i = 0; i < c.closes; ++i) {
            transport->close();
        }
        EXPECT_TRUE(transport->closed());
        // The reset has to come before the release and the close, because it needs the handle to
        // be open. Two or three closes must give the same list as one.
        EXPECT_THAT(usb->callsAfter("claim 0"), ElementsAreArray(c.afterClaim));
        EXPECT_TRUE(usb->holdsNothing());
        transport.reset();  // the destructor must not release a second time
        EXPECT_THAT(usb->callsAfter("claim 0"), ElementsAreArray(c.afterClaim));
    }
}

// The drain beforehand makes the difference visible: the reset in the expected calls shows that
// the destructor goes through the same steps as close() and does not merely drop the handle.
TEST_F(OpenTransportTest, DestructorCloses) {
    transport->drainBulkStream();
    transport.reset();
    EXPECT_THAT(usb->callsAfter("clearHalt 0x02"), ElementsAre("reset", "release 0", "close 0"));
    EXPECT_TRUE(usb->holdsNothing());
}

// Neither a failed reset nor a failed release may throw or keep the handle from being closed. Real
// failures leave a warning in the log, but a reset answered with NOT_FOUND is an expected outcome
// and stays silent.
TEST_F(OpenTransportTest, CloseSurvivesFailuresAndLogsThem) {
    struct Case {
        int resetResult;
        int releaseResult;
        std::vector<std::string> afterReset;
        bool warns;
    };
    const std::vector<Case> cases = {
        // The device re-enumerated: its old handle has nothing left to release.
        {LIBUSB_ERROR_NOT_FOUND, LIBUSB_SUCCESS, {"close 0"}, false},
        {LIBUSB_ERROR_IO, LIBUSB_SUCCESS, {"release 0", "close 0"}, true},
        {LIBUSB_SUCCESS, LIBUSB_ERROR_IO, {"release 0", "close 0"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.afterReset));
        // Made anew in each round, so a warning from one case cannot count for the next.
        testing::LogCapture log;
        transport.reset();
        usb = std::make_shared<FakeUsbBackend>();
        usb->devices = {plustekDevice(0x1824)};
        usb->devices[0].resetResult = c.resetResult;
        usb->devices[0].releaseResult = c.releaseResult;
        transport = open();
        // Without the drain close() would send no reset, and the scripted reset results would not
        // be used.
        transport->drainBulkStream();
        transport->close();
        EXPECT_THAT(usb->callsAfter("reset"), ElementsAreArray(c.afterReset));
        EXPECT_EQ(usb->liveHandles, 0);
        // Checks both directions: a warning must be there when the case expects one and must be
        // absent when it does not.
        EXPECT_EQ(!log.startingWith("WARNING ").empty(), c.warns);
    }
}

}  // namespace
}  // namespace lumivex
