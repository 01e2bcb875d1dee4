// Decoding PNG files with libspng, beside the image library rather than through it.
#ifndef ZODIDI_PNG_DECODER_H_
#define ZODIDI_PNG_DECODER_H_

#include <string>
#include <vector>

#include "magick.h"

/// Decodes the PNG in `bytes` into a wand holding one image with the pixels, alpha
/// channel, colourspace, gamma and ICC profile the image library's own PNG reader
/// gives it. Null when the file cannot be decoded, with `*why` set to a short reason
/// in plain words. Safe to call from several threads at once; it takes none of the
/// library's coders.
WandPtr decodePng(const std::vector<unsigned char>& bytes, std::string* why);

#endif  // ZODIDI_PNG_DECODER_H_
