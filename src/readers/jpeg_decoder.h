// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding plain JPEG files with libjpeg-turbo, beside the image library.
#ifndef ZODIDI_JPEG_DECODER_H_
#define ZODIDI_JPEG_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shaping/resample.h"

/// The sides the library's JPEG reader decodes a width x height JPEG to when told
/// it may reduce it to leastWidth x leastHeight (both as stored): libjpeg's DCT
/// scaling by the whole factor the hint allows (0 x 0: full size).
void jpegDecodedSides(uint32_t width, uint32_t height, uint32_t leastWidth, uint32_t leastHeight,
                      uint32_t* columns, uint32_t* rows);

/// Decodes the JPEG in `bytes` into *image as the library's reader would, reduced as
/// jpegDecodedSides says (sides as stored), then turned upright as its EXIF
/// orientation says. False, with nothing decoded, for a file the library's reader
/// must take: one with an ICC profile, in a colour space other than gray, RGB or
/// YCbCr, of more than 8 bits, or on which the decoder reports anything at all.
bool decodeJpegOwn(const std::vector<unsigned char>& bytes, uint32_t leastWidth,
                   uint32_t leastHeight, OwnImage* image);

/// The EXIF orientation (1 to 8) the APP1 segment `exif` (from "Exif\0\0" on)
/// gives; 0 when it gives none.
int exifOrientation(const unsigned char* exif, size_t length);

#endif  // ZODIDI_JPEG_DECODER_H_
