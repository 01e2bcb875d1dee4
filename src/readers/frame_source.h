// SPDX-License-Identifier: GPL-3.0-or-later
// The one interface the import reads frames through, whatever their source: count
// the images of a source, plan one image's sizes and memory, decode it.
#ifndef ZODIDI_FRAME_SOURCE_H_
#define ZODIDI_FRAME_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run/magick.h"
#include "readers/animation.h"
#include "readers/frame_reader.h"
#include "readers/png_decoder.h"
#include "shaping/resample.h"
#include "shaping/resize_filter.h"

struct FrameSize {
  uint32_t columns, rows;
  bool operator==(const FrameSize& o) const { return columns == o.columns && rows == o.rows; }
};

/// What a frame's sizes and memory will be, known before its pixels are decoded.
struct FramePlan {
  FrameFormat format = FrameFormat::kOther;
  uint32_t columns = 0, rows = 0;  // the picture's sides as shown, after its orientation
  bool turned = false;             // stored sideways
  // Set by planFrame: the least size the decoder may reduce to, the sides it
  // decodes to, and the bytes held meanwhile.
  FrameSize least{0, 0};
  FrameSize decoded{0, 0};
  uint32_t shrink = 1;        // reduction of each side of a PNG decode
  // Decoded and resized in buffers of ours, the library left out, where nothing the
  // file holds needs it (a PNG or plain JPEG, upright or turned by EXIF, in sRGB).
  bool resizeOwn = false;
  uint64_t ownBytes = 0;      // what decoders and the resize of ours hold meanwhile
  uint64_t libraryBytes = 0;  // the library's pixels while it decodes and resizes the frame
  // Threads a decoder of ours may start for the parts of one picture (a HEIF grid's
  // tiles, a WebP's filter) on cores the run's frames leave free; 0: it decodes on
  // its caller's.
  unsigned partThreads = 0;
};

/// One frame on its way from its source to pixels: what openFrame read, the plan,
/// and the pixels decoded so far.
struct FrameReading {
  FramePlan plan;
  std::vector<unsigned char> bytes;  // the file's, until they are decoded
  FrameProbe probe;
  DecodedPixels png;  // a PNG's pixels decoded outside the library, for the library
  OwnImage own;   // the picture upright in sRGB, when ownReady, for resizeToRgba
  bool ownReady = false;
  WandPtr wand{nullptr, DestroyMagickWand};  // the library's image, once decoded
  std::string why;  // why the frame cannot be read
  // A WebP or HEIF frame: which image of the file, and the profile that brings the
  // decoded pixels to sRGB (empty: they are sRGB).
  uint32_t image = 0;
  std::vector<unsigned char> icc;
  // A clip's frame: where its decoding thread is found.
  const AnimationSet* set = nullptr;
  std::string name;
  FrameSource source;
};

/// Opens the frame `source` names in file `name` and fills reading->plan's sides
/// and format: from the file's header, or, for an image of a file with several, by
/// composing it (so its pixels are then already in reading->wand). False, with
/// reading->why set, when the frame cannot be read.
bool openFrame(const AnimationSet& set, const std::string& name, const FrameSource& source,
               FrameReading* reading);

/// Plans the decode of an opened frame that will be resized to `size` with `filter`:
/// under Lanczos a PNG may be decoded reduced to no less than twice that size, a JPEG
/// to no less than that size. Sets the plan's decoded sides
/// and the bytes the decode and resize hold.
void planFrame(FrameReading* reading, FrameSize size, FrameFilter filter);

/// The first half of the decode, outside the library: a PNG's pixels, and, when the
/// plan allows, a JPEG's. Where the picture needs nothing of the library it ends in
/// reading->own with ownReady set, and the second half does nothing. The file's
/// bytes are let go once decoded. Does nothing for other frames. False, with
/// reading->why set, when the pixels cannot be decoded.
bool decodeOwn(FrameReading* reading);

/// The second half: the frame as an image of the library's, in reading->wand, from
/// the pixels of the first half or from the file's bytes, as planned. False, with
/// reading->why set, when it cannot be decoded.
bool decodeToLibrary(FrameReading* reading);

#endif  // ZODIDI_FRAME_SOURCE_H_
