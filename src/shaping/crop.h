// SPDX-License-Identifier: GPL-3.0-or-later
// A rectangle cut out of every frame before it is fitted.
#ifndef ZODIDI_CROP_H_
#define ZODIDI_CROP_H_

#include <cstdint>
#include <string>

#include "shaping/resample.h"

/// A rectangle of a frame's own pixels: columns x rows at (x, y) of the upright picture.
struct CropRect {
  bool set = false;
  uint32_t columns = 0, rows = 0;
  uint32_t x = 0, y = 0;
};

/// Reads "WxH+X+Y" (decimal sides of at least 1, offsets of 0 or more, nothing
/// else). False when the text has another form.
bool parseCropRect(const std::string& text, CropRect* rect);

/// The rectangle as typed: "WxH+X+Y".
std::string cropText(const CropRect& rect);

/// Whether the rectangle lies inside a columns x rows picture.
bool cropFits(const CropRect& rect, uint32_t columns, uint32_t rows);

/// Cuts the rectangle, which must fit, out of `image` in place.
void cropImage(OwnImage* image, const CropRect& rect);

#endif  // ZODIDI_CROP_H_
