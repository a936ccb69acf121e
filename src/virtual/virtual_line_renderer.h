// Renders the lines of one acquisition of the virtual scanner (a strip or an image pass)
// exactly as the GL128 would deliver them: 16-bit little-endian samples, R G B per pixel,
// after the analog front end and, when it is on, the ASIC's shading correction.
//
// Everything that is constant over the acquisition is computed once per output pixel
// (sensor response and dark offsets over the pixel's footprint, front-end gain and
// offset, noise variances, the film's column factors); a line then costs a handful of
// multiply-adds per sample plus one hash for its noise. Lines are independent, so a batch
// of them renders in parallel and always gives the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace lumivex {

class VirtualFilm;
class VirtualSensor;

// Where the film sits in one image pass relative to the first pass of the job, in frame
// units: the sensor at frame position (x, y) sees the film point
// (x − shiftX, y × (1 − scaleY) − shiftY).
struct FilmPlacement {
    double shiftX = 0;
    double shiftY = 0;
    double scaleY = 0;
};

// Everything an acquisition takes from the ASIC's registers and memory at START.
struct AcquisitionSetup {
    int startPixel = 0;        // first sensor pixel of the window
    int pixelFactor = 1;       // sensor pixels averaged into one output pixel
    int pixels = 0;            // output pixels per line
    int lines = 0;             // lines the acquisition delivers
    bool motorised = false;    // the carriage moves while the lines are read
    double startSteps = 0;     // carriage position at START
    double stepsPerLine = 0;   // travel per delivered line (motorised)
    double exposureScale = 1;  // exposure ÷ the reference exposure
    bool lampOn = false;
    std::array<int, 3> gainCodes{};     // 0…63
    std::array<int, 3> offsetCodes{};   // signed, −255…255
    bool shading = false;               // DVDSET: dark subtraction and gain per pixel
    std::vector<uint16_t> shadingDark;  // 3 per output pixel
    std::vector<uint16_t> shadingGain;  // 3 per output pixel, 8192 = ×1
    bool deadPixelPairs = false;        // every 126th pixel pair reads black
    bool noise = true;
    uint64_t noiseKey = 0;
    FilmPlacement placement;
};

class VirtualLineRenderer {
  public:
    VirtualLineRenderer(AcquisitionSetup setup, const VirtualSensor& sensor,
                        const VirtualFilm& film);
    ~VirtualLineRenderer();

    const AcquisitionSetup& setup() const { return setup_; }
    std::size_t lineBytes() const { return static_cast<std::size_t>(setup_.pixels) * 6; }

    // Renders lines [first, first + count) into `out`: count × 3 × pixels 16-bit samples
    // whose bytes, in memory order, are the little-endian stream the ASIC delivers.
    void render(int first, int count, uint16_t* out) const;

    // Transmittance a channel's photosites of parity `even` see on delivered line `line`,
    // averaged over the line's footprint, per output pixel (for tests and the truth).
    std::vector<float> filmRow(int line, int channel, bool even) const;

  private:
    struct Scratch;
    void renderLine(int line, uint16_t* out, Scratch& scratch) const;
    // Film transmittance per output pixel for the photosites of one channel and parity.
    void filmRowInto(int line, int channel, bool even, std::vector<float>& factors,
                     float* out) const;
    void carriageSpan(int line, double& from, double& to) const;

    AcquisitionSetup setup_;
    const VirtualFilm& film_;
    // Per-thread working rows, kept between batches; render() is not reentrant.
    mutable std::vector<std::unique_ptr<Scratch>> scratch_;
    std::size_t pixelCount_ = 0;
    // Film terms that are non-zero somewhere in this window, and their column factors
    // (one row of pixelCount_ floats per active term).
    std::vector<int> activeTerms_;
    std::vector<std::pair<std::size_t, std::size_t>> termColumns_;  // non-zero columns
    std::vector<float> columnFactors_;
    // 1 for output pixels read from the even (trailing) photosite row, 0 for the odd row.
    std::vector<float> evenShare_;
    bool anyEven_ = false;
    bool anyOdd_ = false;
    // Per channel and output pixel: signal per unit transmittance, offset, and the noise
    // variance's constant and per-transmittance parts, all after the front-end gain.
    std::array<std::vector<float>, 3> signal_;
    std::array<std::vector<float>, 3> offset_;
    std::array<float, 3> readVariance_{};
    std::array<std::vector<float>, 3> shotVariance_;
};

}  // namespace lumivex
