// SPDX-License-Identifier: GPL-3.0-or-later
// Opening frame files as plain files and decoding them in memory.
#ifndef ZODIDI_FRAME_READER_H_
#define ZODIDI_FRAME_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readers/image_times.h"
#include "readers/video.h"
#include "run/magick.h"

/// The first image of one frame file.
struct FrameFile {
  WandPtr wand{nullptr, DestroyMagickWand};  // null when the file could not be read
  std::string why;  // why the file could not be read, shown on the line before the read error
};

/// The formats of the loaders' rows (frame_loader.h): those decoded apart from the
/// library's coders, and the library's own.
enum class FrameFormat { kPng, kJpeg, kClip, kWebp, kHeif, kOther };

/// What a frame file's header says, before any pixel is decoded.
struct FrameProbe {
  std::string format;            // the library's name of the decoder the content takes
  FrameFormat kind = FrameFormat::kOther;  // `format` where it is decoded apart
  size_t columns = 0, rows = 0;  // the picture's sides as shown, after its orientation
  bool turned = false;           // stored sideways: the stored sides are rows x columns
  // A HEIF image's largest thumbnail of the same shape, as shown; 0 x 0 for none.
  uint32_t thumbColumns = 0, thumbRows = 0;
};

/// Reads `name` as a regular file (no library file-name syntax acts on it);
/// false, with *why set, when it cannot be a frame file.
bool loadFrameFile(const std::string& name, std::vector<unsigned char>* bytes, std::string* why);

/// Chooses the decoder from the content's signature (and, for formats that carry
/// none, the extension of `name`) and reads the size from the header; false, with
/// *why set, for content that is no frame or past the library's size limits.
bool probeFrame(const std::vector<unsigned char>& bytes, const std::string& name,
                FrameProbe* probe, std::string* why);

/// probeFrame for bytes whose format is known (a FrameProbe::format found before).
bool probeFrameAs(const std::vector<unsigned char>& bytes, const std::string& format,
                  FrameProbe* probe, std::string* why);

/// Why a frame of columns x rows is past the library's size limits or the 65535 a
/// side a frame may have; empty when it is within them.
std::string pastFrameLimits(size_t columns, size_t rows);

/// Decodes the first image of probed bytes. A PNG, JPEG, WebP or HEIF image may be decoded reduced,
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

/// What the frame list learns of a source file from its headers.
struct SourceCount {
  size_t images = 0;   // 0: no readable frame file
  bool clip = false;   // a video or animated PNG, whose frames the clip reader decodes
  VideoInfo headers;   // a clip's, when images > 0
  ImageTimes times;    // when asked for and the source has timing; else num 0
  std::string format;  // the library's name of its format (FrameProbe::format)
};

/// Opens the frame file `name` once and counts its images from its headers, as
/// countFrameImages does; with `timed`, also the times they are shown, as
/// sourceTimes reads them.
SourceCount countSource(const std::string& name, bool timed);

/// The shown sides of the first image of the frame file `name` (a sprite sheet),
/// and its format when `format` is not null; false when it is no readable frame.
bool sheetSides(const std::string& name, uint32_t* columns, uint32_t* rows,
                std::string* format = nullptr);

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

#endif  // ZODIDI_FRAME_READER_H_
