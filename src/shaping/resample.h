// SPDX-License-Identifier: GPL-3.0-or-later
// Resizing pictures held in memory of ours, the way the image library's resize
// weighs them, without handing them to the library.
#ifndef ZODIDI_RESAMPLE_H_
#define ZODIDI_RESAMPLE_H_

#include <cstdint>
#include <vector>

#include "shaping/resize_filter.h"

/// A picture decoded outside the image library: rows top first, samples of 8 bits,
/// or of 16 bits in host order, in the channel order gray, gray + alpha, RGB or RGBA.
struct OwnImage {
  uint32_t width = 0, height = 0;
  unsigned channels = 4;  // 1 to 4, as above
  bool deep = false;      // 16-bit samples
  std::vector<unsigned char> samples;
};

/// Whether the picture has an alpha channel.
inline bool hasAlphaChannel(const OwnImage& image) { return image.channels % 2 == 0; }

/// `image` resized to columns x rows as 8-bit RGBA, the sides filtered one after the
/// other in the library's order and colours weighed by alpha, as the library's own
/// resize does (to within a level or two); opaque 8-bit pictures in fixed point.
/// Gray becomes RGB; without alpha, alpha is 255. The same size is a plain conversion.
std::vector<uint8_t> resizeToRgba(const OwnImage& image, uint32_t columns, uint32_t rows,
                                  FrameFilter filter);

/// `image` resized as resizeToRgba weighs it, in floating point throughout: RGBA
/// floats of which 65535 is full, neither rounded nor clamped, colours no longer
/// weighed by alpha.
std::vector<float> resizeToFloats(const OwnImage& image, uint32_t columns, uint32_t rows,
                                  FrameFilter filter);

/// The most bytes resizeToRgba holds beside its input for a width x height picture.
uint64_t resizeBytes(uint32_t width, uint32_t height, uint32_t columns, uint32_t rows);

// Pictures of ours are turned upright by orientImage, which the readers take from here.
#include "shaping/orientation.h"

#endif  // ZODIDI_RESAMPLE_H_
