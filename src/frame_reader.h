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
};

/// Opens `name` as a regular file (no library file-name syntax acts on it), decodes
/// its first image from the bytes, the decoder chosen by the content's signature and,
/// for formats that carry none, by the extension. Sides must fit in 16 bits.
FrameFile readFrameFile(const std::string& name);

/// Decodes the first image of a frame file's bytes; `name` only lends its
/// extension to formats without a signature.
FrameFile decodeFrame(const std::vector<unsigned char>& bytes, const std::string& name);

/// Reads a frame file's bytes the way readFrameFile does; false when it is no
/// readable regular file.
bool readFrameBytes(const std::string& name, std::vector<unsigned char>* bytes);

/// How many images a frame file holds, from its headers: formats that can hold
/// several are pinged, any other is one image with no more read than its signature.
/// 0 when the file is no readable frame.
size_t countFrameImages(const std::string& name);
/// The same for a frame file's bytes.
size_t countImages(const std::vector<unsigned char>& bytes, const std::string& name);

/// Decodes images first to first + count - 1 of a frame file's bytes as a list of
/// exactly count images, each with the sides decodeFrame allows; null when any of
/// them cannot be decoded.
ImageListPtr decodeImages(const std::vector<unsigned char>& bytes, const std::string& name,
                          size_t first, size_t count);

#endif  // ZODIDI_FRAME_READER_H_
