// SPDX-License-Identifier: GPL-3.0-or-later
// Pixels a reader of ours decoded, in the layout the image library imports.
#ifndef ZODIDI_DECODED_PIXELS_H_
#define ZODIDI_DECODED_PIXELS_H_

#include <cstdint>
#include <vector>

#include "run/magick.h"

/// A frame's pixels decoded outside the image library (a PNG's, a clip frame's),
/// with what the library's reader would record beside them, ready to be handed to it.
struct DecodedPixels {
  std::vector<unsigned char> pixels;  // top row first, in `map` order of `storage` samples
  uint32_t width = 0, height = 0;
  const char* map = "RGBA";
  StorageType storage = CharPixel;
  bool deep = false, gray = false;
  double gamma = 1.0 / 2.2;
  std::vector<unsigned char> icc;
};

#endif  // ZODIDI_DECODED_PIXELS_H_
