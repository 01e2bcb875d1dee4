// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/orientation.h"

#include <cstring>
#include <vector>

#include "shaping/resample.h"

namespace {

// Brings pictures upright by two routes. Wand images are turned by the library, and only when
// their format passes the name test; an OwnImage is rebuilt here pixel by pixel.
std::string formatOf(MagickWand* wand) {
  char* format = MagickGetImageFormat(wand);
  std::string name = format != nullptr ? format : "";
  // The string belongs to the caller, so it is freed once `name` holds a copy.
  MagickRelinquishMemory(format);
  return name;
}

}  // namespace

bool orientationIsShown(const std::string& format) {
  static const char* const kTagged[] = {"JPEG", "TIFF", "TIFF64", "PTIF", "PNG", "WEBP", "HEIC", "AVIF"};
  for (const char* f : kTagged)
    if (format == f) return true;
  return false;
}

void turnUpright(MagickWand* wand) {
  const OrientationType orientation = MagickGetImageOrientation(wand);
  // The library copies the whole image even when there is nothing to turn.
  if (orientation != UndefinedOrientation && orientation != TopLeftOrientation &&
      orientationIsShown(formatOf(wand)))
    MagickAutoOrientImage(wand);
  // Reached for unlisted formats too: their pixels stay put, but the tag no longer asks for a
  // turn.
  MagickSetImageOrientation(wand, TopLeftOrientation);
}

void orientImage(OwnImage& image, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  const uint32_t w = image.width, h = image.height;
  // 5 to 8 swap the sides: a 3 x 2 picture becomes 2 x 3.
  const bool turned = orientation >= 5;
  const uint32_t outW = turned ? h : w, outH = turned ? w : h;
  const size_t bytes = size_t(image.channels) * (image.deep ? 2 : 1);
  std::vector<unsigned char> out(image.samples.size());
  for (uint32_t y = 0; y < outH; ++y)
    for (uint32_t x = 0; x < outW; ++x) {
      // Each output pixel looks up its source. For 6 on a 3 x 2 picture, output (0, 0) takes (0,
      // 1), the bottom left: a clockwise quarter turn.
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        default: sx = w - 1 - y; sy = x; break;  // 8
      }
      std::memcpy(&out[(size_t(y) * outW + x) * bytes], &image.samples[(size_t(sy) * w + sx) * bytes],
                  bytes);
    }
  image.samples.swap(out);
  image.width = outW;
  image.height = outH;
}
