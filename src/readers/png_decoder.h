// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding PNG files with libspng, beside the image library rather than through it.
#ifndef ZODIDI_PNG_DECODER_H_
#define ZODIDI_PNG_DECODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "readers/decoded_pixels.h"
#include "run/magick.h"

/// Decodes the PNG in `bytes` into a wand holding one image with the pixels, alpha
/// channel, colourspace, gamma and ICC profile the image library's own PNG reader
/// gives it, reduced by `shrink` as decodePngPixels reduces it. Null when the file
/// cannot be decoded, with `*why` set to a short reason in plain words. Safe to call
/// from several threads at once; it takes none of the library's coders.
WandPtr decodePng(const std::vector<unsigned char>& bytes, std::string* why, uint32_t shrink = 1);

/// The sides a PNG's header states, read from the IHDR chunk at its fixed place
/// without decoding anything; false when the bytes do not start that way.
bool pngHeaderSides(const std::vector<unsigned char>& bytes, uint32_t* width, uint32_t* height);

/// The first half of decodePng: the pixels, in memory of the caller's own. With
/// `shrink` above 1 the picture is decoded reduced, each shrink x shrink block of
/// pixels averaged (colours weighed by alpha) into one of 16 bits a sample, the way
/// a JPEG decoder scales its blocks down; the sides become width / shrink and
/// height / shrink, rounded up.
bool decodePngPixels(const std::vector<unsigned char>& bytes, DecodedPixels* png, std::string* why,
                     uint32_t shrink = 1);

/// The largest shrink that keeps a width x height picture at least leastWidth x
/// leastHeight: 1 when it cannot be reduced.
uint32_t pngShrink(uint32_t width, uint32_t height, uint32_t leastWidth, uint32_t leastHeight);

/// The most bytes decodePngPixels holds for a width x height PNG of `fileBytes`.
uint64_t pngPixelBytes(uint32_t width, uint32_t height, uint32_t shrink = 1,
                       uint64_t fileBytes = 0);

/// The second half: the pixels handed to a new image of the library's, which then
/// holds them; null with *why set when the library cannot hold them.
WandPtr pngToWand(DecodedPixels&& png, std::string* why);

#endif  // ZODIDI_PNG_DECODER_H_
