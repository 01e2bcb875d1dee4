// Opening frame files as plain files and decoding them in memory.
#ifndef ZODIDI_FRAME_READER_H_
#define ZODIDI_FRAME_READER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "magick.h"

/// The first image of one frame file.
struct FrameFile {
  WandPtr wand{nullptr, DestroyMagickWand};  // null when the file could not be read
  size_t imagesLeftOut = 0;                  // further images the file holds, never decoded
  std::string why;  // why the file could not be read, shown on the line before the read error
};

/// Opens `name` as a regular file (no library file-name syntax acts on it), decodes
/// its first image from the bytes, the decoder chosen by the content's signature and,
/// for formats that carry none, by the extension. Sides must fit in 16 bits.
FrameFile readFrameFile(const std::string& name);

/// Decodes the first image of a frame file's bytes; `name` only lends its
/// extension to formats without a signature.
FrameFile decodeFrame(const std::vector<unsigned char>& bytes, const std::string& name);

#endif  // ZODIDI_FRAME_READER_H_
