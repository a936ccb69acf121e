#include "imaging/orientation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace lumivex {

namespace {

int knownRotation(int rotation) {
    return rotation == 90 || rotation == 180 || rotation == 270 ? rotation : 0;
}

struct Point {
    double x;
    double y;
};

Point toDisplay(Point p, int rotation, bool flip) {
    Point q = p;
    switch (knownRotation(rotation)) {
        case 90:
            q = {1 - p.y, p.x};
            break;
        case 180:
            q = {1 - p.x, 1 - p.y};
            break;
        case 270:
            q = {p.y, 1 - p.x};
            break;
        default:
            break;
    }
    if (flip) {
        q.x = 1 - q.x;
    }
    return q;
}

Point fromDisplay(Point p, int rotation, bool flip) {
    if (flip) {
        p.x = 1 - p.x;
    }
    switch (knownRotation(rotation)) {
        case 90:
            return {p.y, 1 - p.x};
        case 180:
            return {1 - p.x, 1 - p.y};
        case 270:
            return {1 - p.y, p.x};
        default:
            return p;
    }
}

// The orientations that keep the picture's shape are mirrors, done in place: 180 degrees is
// a vertical and a horizontal mirror, a flip is a horizontal one, 180 degrees with a flip
// leaves only the vertical one.
GrayImage mirrorInPlace(GrayImage image, bool vertical, bool horizontal) {
    const int64_t W = image.width;
    const int64_t H = image.height;
    uint16_t* pixels = image.pixels.data();
    // Row pairs (r, H-1-r) for a vertical mirror, single rows for a horizontal one.
    const int64_t tasks = vertical ? (H + 1) / 2 : H;
#pragma omp parallel for schedule(static) if (W * H > (1 << 16))
    for (int64_t r = 0; r < tasks; ++r) {
        uint16_t* a = pixels + r * W;
        uint16_t* b = pixels + (vertical ? H - 1 - r : r) * W;
        if (a == b) {
            if (horizontal) {
                std::reverse(a, a + W);
            }
        } else if (horizontal) {
            std::swap_ranges(a, a + W, std::reverse_iterator<uint16_t*>(b + W));
        } else {
            std::swap_ranges(a, a + W, b);
        }
    }
    return image;
}

NormRect ordered(Point a, Point b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

}  // namespace

NormRect rectToDisplay(const NormRect& rect, int rotation, bool flipHorizontal) {
    return ordered(toDisplay({rect.x1, rect.y1}, rotation, flipHorizontal),
                   toDisplay({rect.x2, rect.y2}, rotation, flipHorizontal));
}

NormRect rectFromDisplay(const NormRect& rect, int rotation, bool flipHorizontal) {
    return ordered(fromDisplay({rect.x1, rect.y1}, rotation, flipHorizontal),
                   fromDisplay({rect.x2, rect.y2}, rotation, flipHorizontal));
}

bool keepsRowsAsScanned(int rotation, bool flipHorizontal) {
    return knownRotation(rotation) == 0 && !flipHorizontal;
}

GrayImage orientImage(GrayImage image, int rotation, bool flipHorizontal) {
    const int64_t W = std::max(image.width, 0);
    const int64_t H = std::max(image.height, 0);
    const auto count = static_cast<std::size_t>(W * H);
    if (keepsRowsAsScanned(rotation, flipHorizontal) || image.pixels.size() < count) {
        return image;
    }
    rotation = knownRotation(rotation);
    const bool swapAxes = rotation == 90 || rotation == 270;
    if (!swapAxes) {
        return mirrorInPlace(std::move(image), rotation == 180,
                             rotation == 180 ? !flipHorizontal : flipHorizontal);
    }
    const int64_t newW = H;
    const int64_t newH = W;

    // A quarter turn, flipped or not, is an affine map from a destination (row, column) to a
    // source index: origin + row * rowStep + column * columnStep.
    auto sourceIndex = [&](int64_t r, int64_t c) {
        const int64_t cc = flipHorizontal ? newW - 1 - c : c;
        return rotation == 90 ? (H - 1 - cc) * W + r : cc * W + (W - 1 - r);
    };
    const int64_t origin = sourceIndex(0, 0);
    const int64_t rowStep = sourceIndex(1, 0) - origin;
    const int64_t columnStep = sourceIndex(0, 1) - origin;

    GrayImage out;
    out.width = static_cast<int>(newW);
    out.height = static_cast<int>(newH);
    out.pixels.resize(count);  // left unwritten: the tiles below cover every pixel
    const uint16_t* source = image.pixels.data() + origin;
    uint16_t* target = out.pixels.data();

    // Square tiles keep both the rows read and the rows written of a quarter turn in the
    // first-level cache; without them every read of a 7200 dpi transpose misses.
    constexpr int64_t kTile = 64;
    const int64_t tileRows = (newH + kTile - 1) / kTile;
#pragma omp parallel for schedule(static) if (count > (1u << 16))
    for (int64_t tr = 0; tr < tileRows; ++tr) {
        const int64_t r0 = tr * kTile;
        const int64_t r1 = std::min(r0 + kTile, newH);
        for (int64_t c0 = 0; c0 < newW; c0 += kTile) {
            const int64_t c1 = std::min(c0 + kTile, newW);
            for (int64_t r = r0; r < r1; ++r) {
                const uint16_t* s = source + r * rowStep;
                uint16_t* d = target + r * newW;
                for (int64_t c = c0; c < c1; ++c) {
                    d[c] = s[c * columnStep];
                }
            }
        }
    }
    return out;
}

}  // namespace lumivex
