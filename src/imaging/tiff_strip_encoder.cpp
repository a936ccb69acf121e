/*
 * Runs libtiff against a sink in memory to get single LZW-compressed strips. The constructor opens
 * a TIFF for writing over the callbacks and sets the layout tags, which must precede the first
 * strip. Each encode moves the sink's base to the end of the file so far, lets libtiff append the
 * strip there, and locates it by the offset and byte count libtiff recorded. File offsets thus
 * keep growing while the buffer restarts with each strip.
 */
#include "imaging/tiff_strip_encoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace lumivex {

namespace {

using Sink = LzwStripEncoder::Sink;

Sink& sinkOf(thandle_t handle) {
    return *static_cast<Sink*>(handle);
}

tmsize_t readNothing(thandle_t, void*, tmsize_t) {
    return 0;
}

tmsize_t writeToSink(thandle_t handle, void* data, tmsize_t size) {
    Sink& sink = sinkOf(handle);
    const auto count = static_cast<uint64_t>(size);
    // Header and directory updates land before the current strip and are not needed.
    if (sink.position >= sink.base) {
        // With base 1000 and position 1200, a write of 50 bytes lands at index 200 and needs a
        // buffer of 250 bytes.
        const auto at = static_cast<std::size_t>(sink.position - sink.base);
        const std::size_t had = sink.bytes.size();
        if (had < at + count) {
            sink.bytes.resize(at + count);
            if (had < at) {
                std::fill(sink.bytes.begin() + had, sink.bytes.begin() + at, 0);  // a gap
            }
        }
        std::memcpy(sink.bytes.data() + at, data, count);
    }
    // Dropped bytes advance the position and the end too, because libtiff takes strip offsets from
    // what the seeks report. A rewrite of the header must not pull the end back, hence the
    // maximum.
    sink.position += count;
    sink.end = std::max(sink.end, sink.position);
    return size;
}

toff_t seekInSink(thandle_t handle, toff_t offset, int whence) {
    Sink& sink = sinkOf(handle);
    switch (whence) {
        case SEEK_SET:
            sink.position = offset;
            break;
        case SEEK_CUR:
            sink.position += offset;
            break;
        case SEEK_END:
            sink.position = sink.end + offset;
            break;
        default:
            return static_cast<toff_t>(-1);
    }
    return sink.position;
}

int closeSink(thandle_t) {
    return 0;
}

toff_t sinkSize(thandle_t handle) {
    return sinkOf(handle).end;
}

int mapNothing(thandle_t, void**, toff_t*) {
    return 0;
}

void unmapNothing(thandle_t, void*, toff_t) {}

int stripMessage(TIFF*, void*, const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    logWarning("TIFF strip encoder ", module ? module : "", ": ", text);
    // A nonzero return marks the message as handled, so libtiff does not pass it on to its
    // process-wide handlers.
    return 1;
}

}  // namespace

bool setStripLayoutTags(TIFF* tif, const TiffStripLayout& layout) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.width) &&
           TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout.height) &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(layout.bits)) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1)) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
           // Differencing neighbours first makes film grain compress far better, and every
           // TIFF reader that knows LZW knows the predictor.
           TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
}

LzwStripEncoder::LzwStripEncoder(const TiffStripLayout& layout) : sink_(std::make_unique<Sink>()) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        // tif_ stays null, so isOpen() is false and encode returns nothing.
        return;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, stripMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, stripMessage, nullptr);
    tif_ = TIFFClientOpenExt("strip", "w", sink_.get(), readNothing, writeToSink, seekInSink,
                             closeSink, sinkSize, mapNothing, unmapNothing, options);
    // The open call has copied the handlers, so the options can go whether it succeeded or not.
    TIFFOpenOptionsFree(options);
    if (tif_ && !setStripLayoutTags(tif_, layout)) {
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

LzwStripEncoder::~LzwStripEncoder() {
    if (tif_) {
        // Closing may still write through the callbacks, so the sink has to outlive this call;
        // members are destroyed only after the destructor's body.
        TIFFClose(tif_);
    }
}

std::optional<std::span<const uint8_t>> LzwStripEncoder::encode(uint32_t strip,
                                                                std::span<uint8_t> rows) {
    if (!tif_) {
        return std::nullopt;
    }
    sink_->base = sink_->end;
    sink_->bytes.clear();
    if (TIFFWriteEncodedStrip(tif_, strip, rows.data(), static_cast<tmsize_t>(rows.size())) < 0) {
        return std::nullopt;
    }
    const uint64_t offset = TIFFGetStrileOffset(tif_, strip);
    const uint64_t count = TIFFGetStrileByteCount(tif_, strip);
    // The order of the tests matters: the subtraction is unsigned and would wrap for an offset
    // below the base.
    if (offset < sink_->base || offset - sink_->base + count > sink_->bytes.size()) {
        return std::nullopt;
    }
    return std::span<const uint8_t>(sink_->bytes.data() + (offset - sink_->base),
                                    static_cast<std::size_t>(count));
}

}  // namespace lumivex
