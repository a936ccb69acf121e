// Raw line assembly: the bytes of one image pass become a block of 16-bit RGB pixels,
// one row per scan line, with the three colours and both staggered sensor pixel rows
// brought onto the same row.
//
// The CCD of the OpticFilm 8100 has three colour rows a few lines apart and, at the high
// resolutions, two rows of pixels offset vertically (odd and even sensor columns). The
// ASIC delivers every line exactly as the sensor saw it, several optical lines per scan
// line and at the full horizontal sample count. The steps below undo all of that, in this
// order: decode, bin rows, align colour lines, de-stagger, cut to the frame, downsample,
// cut to the pixel width; after the host corrections the session may mirror the rows.
//
// Every step is a pure function: it takes its block by value (pass an rvalue to hand over
// the storage) and returns the result; a step that only drops trailing rows reuses the
// storage instead of copying it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/image_data_sink.h"
#include "base/sample_block.h"
#include "pipeline/channel_histograms.h"
#include "pipeline/raw_layout.h"

namespace lumivex {

// Where a pass saturated: one flag per sample of an assembled block, in the same layout,
// non-zero where any raw sample that fed the sample was at full scale (65535). Row binning,
// the fractional de-stagger and downsampling average raw samples; a saturated one only
// gives a lower bound of the light it saw, so an average that includes it looks like a
// valid level and is not. Steps that must leave saturated film out (the merge of a
// two-exposure scan) read these flags instead of guessing from the values.
struct SaturationMap {
    // Flags(n) leaves the flags unwritten, Flags(n, 0) clears them.
    using Flags = std::vector<uint8_t, UninitialisedBufferAllocator<uint8_t>>;

    int width = 0;
    int height = 0;
    Flags flags;  // width * height * 3

    uint8_t* row(int y) { return flags.data() + static_cast<std::size_t>(y) * width * 3; }
    const uint8_t* row(int y) const {
        return flags.data() + static_cast<std::size_t>(y) * width * 3;
    }
    bool operator==(const SaturationMap&) const = default;
};

// The row offsets that de-staggering applies per column class, and the rows it consumes.
struct StaggerPlan {
    std::vector<double> offsets;
    int marginRows = 0;
    bool operator==(const StaggerPlan&) const = default;
};

// Bytes -> block of width `pixels` and height `opticalLineCount`, little-endian samples.
// Throws ScannerError::scan("Short scan buffer: got N want M") for a short buffer.
SampleBlock decodeSamples(std::span<const uint8_t> bytes, const RawLayout& layout);

// Averages each group of opticalLineCount / lines optical lines into one row (integer
// average, halves rounded up); left-over rows at the bottom are dropped.
SampleBlock binRows(SampleBlock block, const RawLayout& layout);

// Takes each colour from the row its CCD line distance puts it on.
SampleBlock alignColorLines(SampleBlock block, const RawLayout& layout);

// The offsets per column class and the margin rows for a stagger table.
StaggerPlan normalizeStagger(const std::vector<double>& staggerY);

// Brings the staggered sensor pixel rows onto one row: whole-line offsets by row
// selection, fractional ones by Catmull-Rom interpolation.
SampleBlock destagger(SampleBlock block, const RawLayout& layout);

// Keeps the first frameLines rows.
SampleBlock cropToFrame(SampleBlock block, const RawLayout& layout);

// Box-averages hostDownsample x hostDownsample pixels into one.
SampleBlock downsample(SampleBlock block, const RawLayout& layout);

// Keeps the left `pixels` columns.
SampleBlock cropToPixels(SampleBlock block, const RawLayout& layout);

// Reverses the pixel order of every row (R, G, B stay in order inside a pixel).
SampleBlock mirrorRows(SampleBlock block);
SaturationMap mirrorRows(SaturationMap map);

// Decode through cut to the pixel width, in that order. Takes over the byte buffer (the
// caller's vector is left empty once the input checks have passed) and frees it as soon
// as it has been read, so the peak is the raw pass plus about half of it. A layout that
// checkRawLayout refuses fails with its ScannerError before a byte is read.
// With `saturation`, also reports which output samples a saturated raw sample fed (a
// de-stagger tap of zero weight feeds nothing); the samples themselves are the same.
SampleBlock assembleRawScan(std::vector<uint8_t>&& bytes, const RawLayout& layout,
                            SaturationMap* saturation = nullptr);
SampleBlock assembleRawScan(RawPassBytes&& bytes, const RawLayout& layout,
                            SaturationMap* saturation = nullptr);

// assembleRawScan while the pass arrives: the reader hands the bytes over request by
// request (as an ImageDataSink) and the rows whose lines are all there are assembled at
// once, so the raw pass is never held whole (only the few lines the colour shifts and
// the stagger look back over) and the work overlaps the transfer. finish() after the
// last byte gives exactly what assembleRawScan gives for the same bytes.
class StreamedRawAssembly final : public ImageDataSink {
  public:
    // Whether a pass of `layout` can be assembled this way: its lines must be whole
    // 16-bit RGB lines and every step's size rule must hold (a layout that fails one is
    // left to assembleRawScan, which reports it).
    static bool canStream(const RawLayout& layout);

    // Throws ScannerError for a layout canStream refuses. With `trackSaturation`, finish()
    // can also report the saturation map; with `countMakeupWindow`, the histograms of the
    // exposure make-up's window (makeupWindow) of the finished block. Those are counted as
    // the rows are gathered where no later step changes them (at 7200 dpi, for one), so
    // the make-up needs no pass of its own after the last byte; otherwise at the end.
    StreamedRawAssembly(const RawLayout& layout, bool trackSaturation,
                        bool countMakeupWindow = false);
    StreamedRawAssembly(const StreamedRawAssembly&) = delete;
    StreamedRawAssembly& operator=(const StreamedRawAssembly&) = delete;
    ~StreamedRawAssembly() override;

    std::span<uint8_t> space(std::size_t bytes) override;
    void arrived(std::size_t bytes) override;

    // The rows still open and the steps that need the whole block. Throws the short-buffer
    // error of assembleRawScan when fewer bytes arrived than the layout announced.
    // `saturation` is filled only when tracking was asked for, `makeupCounts` only when
    // counting was.
    SampleBlock finish(SaturationMap* saturation = nullptr,
                       ChannelHistograms* makeupCounts = nullptr);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Sets every flagged sample of `block` to full scale, so that whatever tells clipped
// from valid samples by their level sees it. `map` must have the block's size.
void pinSaturatedSamples(SampleBlock& block, const SaturationMap& map);

}  // namespace lumivex
