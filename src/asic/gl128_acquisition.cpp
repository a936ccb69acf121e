// Image data acquisition: start the programmed pass and read its raw lines from the
// bulk-in pipe, in announced requests of whole lines, straight into the room a sink gives.
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "asic/gl128.h"
#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {

void Gl128::startImagePass() {
    waitMotorStopped("before the image pass START");
    writeRegister(gl128::kRegClear, 0x07);
    int control = readRegister(gl128::kRegControl) | gl128::kControlScanEnable;
    cachedWrite(gl128::kRegControl, control);
    writeRegister(gl128::kRegStart, 0x01);
}

int Gl128::waitForScanData(const CancelFlag* cancel) {
    constexpr double kLimit = 30.0;
    constexpr double kPoll = 0.02;
    const double start = clock_.now();
    while (true) {
        if (cancel != nullptr && cancel->isSet()) {
            throw ScannerError::cancelled();
        }
        int status = readStatus();
        if ((status & gl128::kStatusNoData) == 0) {
            return status;
        }
        if (clock_.now() - start >= kLimit) {
            throw ScannerError::scan(formatText("No scan data within %.0fs", kLimit));
        }
        clock_.sleep(kPoll);
    }
}

namespace {

// Collects the whole pass in one buffer of its final size.
class WholePassSink final : public ImageDataSink {
  public:
    explicit WholePassSink(std::size_t total) : bytes_(total) {}
    std::span<uint8_t> space(std::size_t bytes) override {
        return std::span<uint8_t>(bytes_).subspan(filled_, bytes);
    }
    void arrived(std::size_t bytes) override { filled_ += bytes; }
    RawPassBytes take() { return std::move(bytes_); }

  private:
    RawPassBytes bytes_;
    std::size_t filled_ = 0;
};

std::size_t passBytes(const ScanGeometry& g) {
    return static_cast<std::size_t>(std::max(g.opticalLineCount, 0)) *
           static_cast<std::size_t>(std::max(g.lineBytes, 0));
}

}  // namespace

RawPassBytes Gl128::readImagePass(const ScanGeometry& g, bool& bulkStreamActive,
                                  const std::function<void(double)>& progress,
                                  const CancelFlag* cancel) {
    WholePassSink sink(passBytes(g));
    readImagePass(g, sink, bulkStreamActive, progress, cancel);
    return sink.take();
}

void Gl128::readImagePass(const ScanGeometry& g, ImageDataSink& sink, bool& bulkStreamActive,
                          const std::function<void(double)>& progress, const CancelFlag* cancel) {
    waitForScanData(cancel);

    const std::size_t total = passBytes(g);
    const std::size_t lineBytes = static_cast<std::size_t>(std::max(g.lineBytes, 1));
    const std::size_t chunk = static_cast<std::size_t>(std::max(model_.imageReadChunkBytes, 1));

    std::size_t received = 0;
    while (received < total) {
        if (cancel != nullptr && cancel->isSet()) {
            throw ScannerError::cancelled();
        }
        // Whole lines of at most `chunk` bytes keep the ASIC's announced transfer and the
        // host's reads aligned; a line longer than a chunk goes alone.
        const std::size_t remaining = total - received;
        std::size_t request = std::min(lineBytes, remaining);
        if (lineBytes < remaining && chunk >= lineBytes) {
            std::size_t k =
                std::max<std::size_t>(1, std::min(chunk / lineBytes, remaining / lineBytes));
            request = k * lineBytes;
        }

        // Every bulk read lands in place in the sink's room.
        const std::span<uint8_t> room = sink.space(request);
        proto_.announceBulkRead(static_cast<uint32_t>(request),
                                GenesysProtocol::kAnnounceImagePass);
        bulkStreamActive = true;
        std::size_t got = 0;
        while (got < request) {
            std::size_t piece = std::min(GenesysProtocol::kBulkChunkBytes, request - got);
            std::size_t n = proto_.transport().bulkRead(room.subspan(got, piece),
                                                        USBTransport::kTransferTimeoutSeconds);
            if (n == 0) {
                // The detail is for the log; the user learns what happened and what helps.
                logError("GL128 image pass: bulk_read returned empty after ", got, " of ", request,
                         " bytes");
                throw ScannerError::usb(
                    "The scanner stopped sending image data. Switch the scanner off and on "
                    "again, then try again.");
            }
            got += std::min(n, piece);
        }
        bulkStreamActive = false;
        sink.arrived(request);
        received += request;
        if (progress) {
            progress(std::min(static_cast<double>(received) / static_cast<double>(total), 1.0));
        }
    }
    if (progress) {
        progress(1.0);
    }
}

}  // namespace lumivex
