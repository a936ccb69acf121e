// Tests of image data acquisition: request sizing of full passes (fed lazily so a 7200-dpi
// pass exists only once, in the result), cancellation, the no-data limit, short and empty
// reads, and the stream flag the caller uses to decide whether to drain.
#include <gtest/gtest.h>

#include "support/scanner_error_capture.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "asic/gl128.h"
#include "asic/scripted_asic.h"
#include "base/scanner_error.h"

namespace lumivex {
namespace {

using testing::ScriptedAsic;
using testing::thrownBy;

// The members are built in declaration order, and each is handed those before it, so clock, asic
// and driver must stay in this order. Every test gets a fresh fixture, hence an empty record and a
// zero count. Time is virtual: a wait of thirty seconds costs no real time.
class Gl128Acquisition : public ::testing::Test {
  protected:
    VirtualClock clock;
    ScriptedAsic asic{clock};
    Gl128 driver{asic, makeOpticFilm8100V2(), clock};
    // Bytes handed out so far, over all reads of the test. It carries the pattern's phase from one
    // read to the next and also shows how much the driver took before it stopped.
    std::size_t delivered = 0;

    // Feeds the pattern below, at most `limit` bytes per read.
    void feedPattern(std::size_t limit = SIZE_MAX) {
        // The lambda writes to the fixture through `this`, while `limit` is copied because it is a
        // parameter that is gone once this function returns.
        asic.bulkSource = [this, limit](std::span<uint8_t> buffer) {
            std::size_t n = std::min(buffer.size(), limit);
            for (std::size_t done = 0; done < n;) {
                // The source offset is at most 250 and a piece at most 65536 bytes, so the copy
                // ends within the 65787 bytes of the table. The phase is worked out anew for each
                // piece: a read that starts at stream position 61440 begins at offset 61440 % 251
                // = 196.
                std::size_t piece = std::min(n - done, kPeriodBlock);
                std::memcpy(buffer.data() + done, pattern().data() + (delivered + done) % 251,
                            piece);
                done += piece;
            }
            delivered += n;
            return n;
        };
    }

    // Position 0 of the data must be position 0 of the stream, so a lost, repeated or swapped
    // chunk shows up as a mismatch. Comparing blocks keeps this quick for a pass of some 900 MB.
    // Empty data passes, so the result says nothing about the length.
    static bool patternHolds(std::span<const uint8_t> data) {
        for (std::size_t done = 0; done < data.size();) {
            std::size_t piece = std::min(data.size() - done, kPeriodBlock);
            if (std::memcmp(data.data() + done, pattern().data() + done % 251, piece) != 0) {
                return false;
            }
            done += piece;
        }
        return true;
    }

    // Bytes whose value is their stream position mod 251 (a prime, so that a misplaced
    // chunk shows); a block of it plus one period allows copying from any phase.
    static constexpr std::size_t kPeriodBlock = 65536;
    // Built on the first call and shared by all tests of the fixture, since it depends on nothing
    // but its size.
    static const std::vector<uint8_t>& pattern() {
        static const std::vector<uint8_t> bytes = [] {
            std::vector<uint8_t> out(kPeriodBlock + 251);
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] = static_cast<uint8_t>(i % 251);
            }
            return out;
        }();
        return bytes;
    }
};

// One line here is 62208 bytes, more than the 61440 of the largest bulk read, so each request
// announces a single line and is fetched in two reads, 61440 + 768.
TEST_F(Gl128Acquisition, FullFrameAt7200ReadsOneLinePerRequest) {
    ScanGeometry g = makeScanGeometry(7200, driver.model(), std::nullopt);
    feedPattern();
    bool streaming = false;
    std::size_t progressCalls = 0;
    double lastProgress = 0;
    bool monotonic = true;
    auto data = driver.readImagePass(g, streaming, [&](double p) {
        // Equal values are allowed because the pass reports 1.0 twice, once after the last request
        // and once at the end. That closing call is the extra one in the count below.
        monotonic = monotonic && p >= lastProgress;
        lastProgress = p;
        ++progressCalls;
    });

    ASSERT_EQ(data.size(), 14506u * 62208u);
    EXPECT_TRUE(patternHolds(data));
    EXPECT_FALSE(streaming);
    ASSERT_EQ(asic.announcements.size(), 14506u);
    EXPECT_TRUE(std::all_of(asic.announcements.begin(), asic.announcements.end(),
                            [](const auto& a) { return a.bytes == 62208 && a.index == 0x08; }));
    ASSERT_EQ(asic.bulkReads.size(), 2u * 14506u);
    // The reads must alternate strictly: an even index is the first part of a line, an odd index
    // the 768 bytes left over. Asserting here stops at the first wrong read instead of reporting
    // thousands.
    for (std::size_t i = 0; i < asic.bulkReads.size(); ++i) {
        ASSERT_EQ(asic.bulkReads[i].first, i % 2 == 0 ? 61440u : 768u) << i;
    }
    EXPECT_EQ(progressCalls, 14506u + 1u);
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(lastProgress, 1.0);
}

// Eleven lines of 5184 bytes make 57024, which fits one 61440-byte read; twelve would make 62208
// and not fit. The 1210 lines divide evenly into 110 requests, so there is no shorter last one and
// each request needs one read.
TEST_F(Gl128Acquisition, FullFrameAt600ReadsElevenLinesPerRequest) {
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    feedPattern();
    bool streaming = false;
    auto data = driver.readImagePass(g, streaming);
    ASSERT_EQ(data.size(), 1210u * 5184u);
    EXPECT_TRUE(patternHolds(data));
    ASSERT_EQ(asic.announcements.size(), 110u);
    EXPECT_TRUE(std::all_of(asic.announcements.begin(), asic.announcements.end(),
                            [](const auto& a) { return a.bytes == 57024; }));
    EXPECT_EQ(asic.bulkReads.size(), 110u);
}

TEST_F(Gl128Acquisition, LastRequestTakesTheRemainingLines) {
    // 25 lines of 5184 bytes: two requests of 11 lines, then one of 3.
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    g.opticalLineCount = 25;
    feedPattern();
    bool streaming = false;
    std::vector<double> progress;
    auto data = driver.readImagePass(g, streaming, [&](double p) { progress.push_back(p); });
    EXPECT_TRUE(patternHolds(data));
    ASSERT_EQ(asic.announcements.size(), 3u);
    EXPECT_EQ(asic.announcements[0].bytes, 11u * 5184u);
    EXPECT_EQ(asic.announcements[1].bytes, 11u * 5184u);
    EXPECT_EQ(asic.announcements[2].bytes, 3u * 5184u);
    // The doubles are compared exactly. That works for a quotient of lines as well as of bytes,
    // since 57024 / 129600 and 11 / 25 are the same number and round alike. The second 1.0 is the
    // closing call.
    EXPECT_EQ(progress, (std::vector<double>{11.0 / 25, 22.0 / 25, 1.0, 1.0}));
}

// A read that returns less than asked is no error as long as it returns something. The rest is
// fetched under the same announcement, so 22 lines still make two announcements however many reads
// they take.
TEST_F(Gl128Acquisition, ShortReadsAreContinued) {
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    g.opticalLineCount = 22;
    feedPattern(1000);
    bool streaming = false;
    auto data = driver.readImagePass(g, streaming);
    ASSERT_EQ(data.size(), 22u * 5184u);
    EXPECT_TRUE(patternHolds(data));
    EXPECT_EQ(asic.announcements.size(), 2u);
    // Each request of 57024 bytes takes 58 reads, the last asking only for what is missing.
    EXPECT_EQ(asic.bulkReads.size(), 2u * 58u);
    // Index 57 is the 58th read, the last of the first request: 57 reads brought 57000 bytes, so
    // it asks for 24. Asking for more would run into the data of the next request.
    EXPECT_EQ(asic.bulkReads[57].first, 57024u - 57u * 1000u);
}

TEST_F(Gl128Acquisition, EmptyReadEndsThePassWithTheStreamOpen) {
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    std::size_t calls = 0;
    asic.bulkSource = [&](std::span<uint8_t> buffer) -> std::size_t {
        // Calls one and two bring 40000 + 17024 bytes and complete the first request. Call three
        // brings 40000 of the second, and call four returns nothing.
        if (++calls > 3) {
            return 0;
        }
        return std::min<std::size_t>(buffer.size(), 40000);
    };
    bool streaming = false;
    ScannerError e = thrownBy([&] { driver.readImagePass(g, streaming); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::usb);
    // The first request (57024) completed in two reads; the second got 40000 then nothing.
    EXPECT_EQ(e.message(),
              "The scanner stopped sending image data. Switch the scanner off and on again, then "
              "try again.");
    // The flag is an output that outlives the exception. It stays true because 17024 announced
    // bytes were still outstanding when the pass gave up.
    EXPECT_TRUE(streaming);
}

// The transport's own error comes through with its text unchanged. The very first read fails here,
// so the flag has to be raised before reading starts, not after the first bytes arrive.
TEST_F(Gl128Acquisition, TransportFailurePropagatesWithTheStreamOpen) {
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    asic.bulkSource = [](std::span<uint8_t>) -> std::size_t {
        throw ScannerError::usb("USB bulk read failed: timeout");
    };
    bool streaming = false;
    ScannerError e = thrownBy([&] { driver.readImagePass(g, streaming); });
    EXPECT_EQ(e.message(), "USB bulk read failed: timeout");
    EXPECT_TRUE(streaming);
}

TEST_F(Gl128Acquisition, CancelBeforeTheCallReadsNothing) {
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    feedPattern();
    CancelFlag cancel;
    cancel.set();
    bool streaming = false;
    ScannerError e = thrownBy([&] { driver.readImagePass(g, streaming, {}, &cancel); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::cancelled);
    // The flag is checked even before the wait for data, so not one status read goes out. With
    // nothing announced, the stream flag stays false and there is nothing to drain.
    EXPECT_EQ(asic.statusReads, 0);
    EXPECT_TRUE(asic.announcements.empty());
    EXPECT_TRUE(asic.bulkReads.empty());
    EXPECT_FALSE(streaming);
}

TEST_F(Gl128Acquisition, CancelTakesEffectBeforeTheNextRequest) {
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    feedPattern();
    CancelFlag cancel;
    int requests = 0;
    bool streaming = false;
    ScannerError e = thrownBy([&] {
        driver.readImagePass(
            g, streaming,
            [&](double) {
                // Progress is reported after a request has been read in full, so cancelling in the
                // third call leaves three complete requests, 171072 bytes, and stops the fourth
                // from being announced. That is why the stream flag is false here, unlike after a
                // failed read.
                if (++requests == 3) {
                    cancel.set();
                }
            },
            &cancel);
    });
    EXPECT_EQ(e.kind(), ScannerError::Kind::cancelled);
    EXPECT_EQ(asic.announcements.size(), 3u);
    EXPECT_EQ(delivered, 3u * 57024u);
    EXPECT_FALSE(streaming);
}

TEST_F(Gl128Acquisition, WaitsForTheFirstData) {
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    g.opticalLineCount = 2;
    feedPattern();
    // The two values differ in bit 0x40, which is set while there is no data. The wait must end
    // soon after it clears at 1.5 s; the upper bound below allows less than 50 ms of polling
    // delay.
    asic.scriptStatus({{0, 0x48}, {1.5, 0x08}});
    bool streaming = false;
    driver.readImagePass(g, streaming);
    EXPECT_GE(clock.now(), 1.5);
    EXPECT_LT(clock.now(), 1.55);
}

TEST_F(Gl128Acquisition, NoDataWithinThirtySeconds) {
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    feedPattern();
    // Bit 0x40 stays set for good, so the wait runs into its limit. It comes before the first
    // request, hence no announcement.
    asic.status = [] { return 0x4A; };
    bool streaming = false;
    ScannerError e = thrownBy([&] { driver.readImagePass(g, streaming); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_EQ(e.message(), "No scan data within 30s");
    EXPECT_GE(clock.now(), 30.0);
    EXPECT_LT(clock.now(), 30.1);
    EXPECT_TRUE(asic.announcements.empty());

    // A cancel while waiting ends the wait at once.
    CancelFlag cancel;
    int reads = 0;
    asic.status = [&] {
        if (++reads == 10) {
            cancel.set();
        }
        return 0x48;
    };
    // The clock already stands past 30 s, so reaching the tenth read shows that the limit counts
    // from the start of each call. The flag is set during that read and seen before an eleventh.
    e = thrownBy([&] { driver.waitForScanData(&cancel); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::cancelled);
    EXPECT_EQ(reads, 10);

    // A failing status read is an ASIC error.
    asic.failStatusReads = true;
    e = thrownBy([&] { driver.waitForScanData(nullptr); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
}

TEST_F(Gl128Acquisition, StartImagePass) {
    // Register 0x01 is changed by setting bit 0 and keeping the rest, 0x22 becoming 0x23, so it
    // needs a known starting value. The write to 0x0F must come last, and it bypasses the cache.
    asic.registers[0x01] = 0x22;
    driver.startImagePass();
    EXPECT_EQ(asic.events, (std::vector<std::string>{"W 0D=07", "W 01=23", "W 0F=01"}));
    EXPECT_EQ(driver.cached(0x01, -1), 0x23);
    EXPECT_FALSE(driver.regCache().contains(0x0F));

    asic.clearRecords();
    // With this status the start throws before it gets to 0x0F. The records were cleared above
    // because the first, successful start had written that register.
    asic.status = [] { return 0x01; };
    EXPECT_THROW(driver.startImagePass(), ScannerError);
    EXPECT_TRUE(asic.valuesWrittenTo(0x0F).empty());
}

}  // namespace
}  // namespace lumivex
