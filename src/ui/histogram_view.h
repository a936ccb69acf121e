// HistogramView: a small histogram of the overview under the selection, with the black and
// white points of the levels in force marked on it, so the user sees what "Automatic levels"
// and "Clip ends" chose and what a frozen pair of levels cuts off.
#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "imaging/film_types.h"

namespace lumivex {

// Counts of the grey values of `image` inside `region` (frame fractions), in `bins` equal bins
// over 0…65535. Empty when the image or the region holds no pixel.
std::vector<uint32_t> grayHistogram(const GrayImage& image, const NormRect& region, int bins);

class HistogramView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kBins = 128;

    explicit HistogramView(QWidget* parent = nullptr);

    // No counts draws an empty frame (before the first overview).
    void setHistogram(std::vector<uint32_t> counts);
    void setLevels(const std::optional<Levels>& levels);

    const std::vector<uint32_t>& histogram() const { return counts_; }
    const std::optional<Levels>& levels() const { return levels_; }

    QSize sizeHint() const override { return {240, 56}; }
    QSize minimumSizeHint() const override { return {120, 40}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<uint32_t> counts_;
    std::optional<Levels> levels_;
};

}  // namespace lumivex
