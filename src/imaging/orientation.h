// Orientation: rotating and mirroring the grey picture, and carrying crop rectangles between
// frame coordinates (how the film lies in the scanner) and the oriented picture on screen.
#pragma once

#include "imaging/film_types.h"

namespace lumivex {

// Rotation clockwise in degrees (0, 90, 180, 270; anything else acts as 0), then, with
// `flipHorizontal`, a left-right mirror of the rotated picture. Width and height swap for 90
// and 270. The image is taken by value: with no rotation and no flip it comes back as it is.
GrayImage orientImage(GrayImage image, int rotation, bool flipHorizontal);

// Whether orientImage leaves the picture as it is: its rows stay the rows as scanned.
bool keepsRowsAsScanned(int rotation, bool flipHorizontal);

// A rectangle of the frame in the coordinates of the oriented picture, and back; both
// return an ordered rectangle and each undoes the other.
NormRect rectToDisplay(const NormRect& rect, int rotation, bool flipHorizontal);
NormRect rectFromDisplay(const NormRect& rect, int rotation, bool flipHorizontal);

}  // namespace lumivex
