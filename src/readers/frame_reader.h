// SPDX-License-Identifier: GPL-3.0-or-later
// Opening frame files as plain files and decoding them in memory.
#ifndef ZODIDI_FRAME_READER_H_
#define ZODIDI_FRAME_READER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "run/magick.h"
#include "readers/video.h"
#include "shaping/resample.h"

/// The first image of one frame file.
struct FrameFile {
  WandPtr wand{nullptr, DestroyMagickWand};  // null when the file could not be read
  std::string why;  // why the file could not be read, shown on the line before the read error
};

/// The formats that are decoded apart from the library's other coders.
enum class FrameFormat { kPng, kJpeg, kClip, kWebp, kHeif, kOther };

/// What a frame file's header says, before any pixel is decoded.
struct FrameProbe {
  std::string format;            // the library's name of the decoder the content takes
  FrameFormat kind = FrameFormat::kOther;  // `format` where it is decoded apart
  size_t columns = 0, rows = 0;  // the picture's sides as shown, after its orientation
  bool turned = false;           // stored sideways: the stored sides are rows x columns
};

/// Reads `name` as a regular file (no library file-name syntax acts on it);
/// false, with *why set, when it cannot be a frame file.
bool loadFrameFile(const std::string& name, std::vector<unsigned char>* bytes, std::string* why);

/// Chooses the decoder from the content's signature (and, for formats that carry
/// none, the extension of `name`) and reads the size from the header; false, with
/// *why set, for content that is no frame or past the library's size limits.
bool probeFrame(const std::vector<unsigned char>& bytes, const std::string& name,
                FrameProbe* probe, std::string* why);

/// Why a frame of columns x rows is past the library's size limits or the 65535 a
/// side a frame may have; empty when it is within them.
std::string pastFrameLimits(size_t columns, size_t rows);

/// Decodes the first image of probed bytes. A JPEG or PNG may be decoded reduced,
/// to no less than leastColumns x leastRows as shown (0 x 0: full size).
FrameFile decodeProbed(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                       size_t leastColumns = 0, size_t leastRows = 0);

/// Probes and decodes the first image of a frame file's bytes at full size.
FrameFile decodeFrame(const std::vector<unsigned char>& bytes, const std::string& name);

/// Loads, probes and decodes a frame file at full size.
FrameFile readFrameFile(const std::string& name);
/// Reads a frame file's bytes the way readFrameFile does; false when it is no
/// readable regular file.
bool readFrameBytes(const std::string& name, std::vector<unsigned char>* bytes);

/// The first bytes of a frame file, enough to tell its format by; false when it is
/// no readable regular file.
bool readFrameHead(const std::string& name, std::vector<unsigned char>* head);

/// How many images a frame file holds, from its headers: formats that can hold
/// several are pinged, any other is one image with no more read than its signature.
/// 0 when the file is no readable frame. A clip (a video or an animated PNG) is
/// counted from its packet headers, read as a stream, and sets *clip, with what
/// the headers say in *headers when not null.
size_t countFrameImages(const std::string& name, bool* clip = nullptr,
                        VideoInfo* headers = nullptr);
/// The same for a frame file's bytes.
size_t countImages(const std::vector<unsigned char>& bytes, const std::string& name);

/// Decodes images first to first + count - 1 of a frame file's bytes as a list of
/// exactly count images, each with the sides decodeFrame allows; null when any of
/// them cannot be decoded.
ImageListPtr decodeImages(const std::vector<unsigned char>& bytes, const std::string& name,
                          size_t first, size_t count);

// WebP and HEIF files, decoded by libwebp and libheif into buffers of ours.

/// Decodes image `image` of a probed WebP or HEIF file into *own, for a frame resized
/// after to no less than leastColumns x leastRows (0 x 0: full size): a WebP scaled
/// by libwebp as webpDecodedSides says, a HEIF image upright and reduced as
/// heifDecodedSides says. *icc gets the profile that brings its colours to sRGB,
/// empty when they are sRGB. False, with *why set, when it cannot be decoded.
bool decodeOwnFormat(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                     uint32_t image, uint32_t leastColumns, uint32_t leastRows, OwnImage* own,
                     std::vector<unsigned char>* icc, std::string* why);

/// The picture handed to a new image of the library's, with its colour profile
/// attached for the library to convert; null with *why set when it cannot hold it.
WandPtr ownImageToWand(OwnImage&& own, std::vector<unsigned char>&& icc, std::string* why);

#endif  // ZODIDI_FRAME_READER_H_
