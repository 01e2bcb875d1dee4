// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/frame_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "readers/heif_decoder.h"
#include "readers/jpeg_decoder.h"
#include "readers/webp_decoder.h"

namespace {

// Library pixels are float channels, at most four of them.
constexpr uint64_t kLibraryPixelBytes = 4 * sizeof(Quantum);

bool isAnimated(const FrameSource& source) {
  return source.images > 1 && source.image != kNoImage;
}

// The sides a frame decodes to: a reduced PNG decode shrinks each side by any whole
// factor, a reduced JPEG decode by libjpeg's DCT scaling, while it stays at least
// the size asked for.
FrameSize decodedSides(const FramePlan& plan, uint32_t* pngShrinkBy) {
  const uint32_t columns = plan.columns, rows = plan.rows;
  const FrameSize least = plan.least;
  if (plan.format == FrameFormat::kPng) {
    const uint32_t scale = pngShrink(columns, rows, least.columns, least.rows);
    *pngShrinkBy = scale;
    return {(columns + scale - 1) / scale, (rows + scale - 1) / scale};
  }
  if (plan.format == FrameFormat::kJpeg) {
    FrameSize decoded{0, 0};
    if (plan.turned)
      jpegDecodedSides(rows, columns, least.rows, least.columns, &decoded.rows, &decoded.columns);
    else
      jpegDecodedSides(columns, rows, least.columns, least.rows, &decoded.columns, &decoded.rows);
    return decoded;
  }
  return {columns, rows};
}

// What the library holds at most while a frame is decoded and resized to `size`:
// the decoded image, a turned copy of it, the resize's intermediate image (the
// smaller of the two orders) and the result.
uint64_t libraryBytesFor(const FramePlan& plan, FrameSize size) {
  const FrameSize decoded = plan.decoded;
  uint64_t pixels = uint64_t(decoded.columns) * decoded.rows;
  if (decoded == size && !plan.turned) return kLibraryPixelBytes * pixels;  // no resize
  uint64_t intermediate = std::min(uint64_t(size.columns) * decoded.rows,
                                   uint64_t(decoded.columns) * size.rows);
  uint64_t turned = plan.turned ? pixels : 0;
  return kLibraryPixelBytes * (pixels + turned + intermediate + uint64_t(size.columns) * size.rows);
}

// ------------------------------------------------- WebP and HEIF (libwebp, libheif)

// Opens the image of a WebP or HEIF file that `source` names: its sides from the
// headers, or, for an animated WebP, the frame composed at once in the file's order.
bool openOwnFormat(const AnimationSet& set, const std::string& name, const FrameSource& source,
                   FrameReading* reading) {
  FramePlan& plan = reading->plan;
  FrameProbe& probe = reading->probe;
  reading->image = isAnimated(source) ? source.image : 0;
  if (isAnimated(source) && probe.kind == FrameFormat::kWebp) {
    if (!readWebpFrame(set, name, source, &reading->own, &reading->why)) return false;
    probe.columns = reading->own.width;
    probe.rows = reading->own.height;
  } else {
    if (reading->bytes.empty() && !loadFrameFile(name, &reading->bytes, &reading->why))
      return false;
    if (probe.kind == FrameFormat::kHeif) {
      HeifImageInfo info;
      if (!readHeifInfo(reading->bytes, reading->image, &info, &reading->why)) return false;
      probe.columns = info.columns;
      probe.rows = info.rows;
      reading->thumbnail = FrameSize{info.thumbColumns, info.thumbRows};
      reading->why = pastFrameLimits(info.columns, info.rows);
      if (!reading->why.empty()) return false;
    }
  }
  plan.format = probe.kind;
  plan.columns = uint32_t(probe.columns);
  plan.rows = uint32_t(probe.rows);
  plan.turned = false;  // decoded upright
  return true;
}

// The sides a WebP or HEIF frame decodes to: a WebP still scaled by libwebp, a HEIF
// image from its thumbnail where that is large enough, reduced.
FrameSize ownFormatSides(const FrameReading& reading) {
  const FramePlan& plan = reading.plan;
  if (!reading.own.samples.empty()) return {reading.own.width, reading.own.height};
  FrameSize decoded{plan.columns, plan.rows};
  if (plan.format == FrameFormat::kWebp) {
    webpDecodedSides(plan.columns, plan.rows, plan.least.columns, plan.least.rows,
                     &decoded.columns, &decoded.rows);
  } else {
    HeifImageInfo info;
    info.columns = plan.columns;
    info.rows = plan.rows;
    info.thumbColumns = reading.thumbnail.columns;
    info.thumbRows = reading.thumbnail.rows;
    heifDecodedSides(info, plan.least.columns, plan.least.rows, &decoded.columns, &decoded.rows);
  }
  return decoded;
}

// What decoding a WebP or HEIF frame holds besides the file: libwebp's output and,
// for a lossless WebP, its whole picture as ARGB; libheif's planes of the image it
// decodes and the decoder's own (5 bytes a pixel in all, measured on 4000 x 3000
// photos), and our reduced RGBA.
uint64_t ownFormatBytes(const FrameReading& reading) {
  const FramePlan& plan = reading.plan;
  if (!reading.own.samples.empty()) return reading.own.samples.size();
  const uint64_t decoded = uint64_t(plan.decoded.columns) * plan.decoded.rows;
  if (plan.format == FrameFormat::kWebp)
    return 4 * decoded + webpWorkingBytes(reading.bytes, plan.columns, plan.rows);
  HeifImageInfo info;
  info.thumbColumns = reading.thumbnail.columns;
  info.thumbRows = reading.thumbnail.rows;
  const bool thumbnail = heifThumbnailServes(info, plan.least.columns, plan.least.rows);
  const uint64_t coded = thumbnail ? uint64_t(info.thumbColumns) * info.thumbRows
                                   : uint64_t(plan.columns) * plan.rows;
  return 5 * coded + 8 * decoded + 16 * uint64_t(plan.columns);
}

}  // namespace

size_t countSourceImages(const std::string& name, bool* clip, VideoInfo* headers) {
  return countFrameImages(name, clip, headers);
}

bool openFrame(const AnimationSet& set, const std::string& name, const FrameSource& source,
               FrameReading* reading) {
  FramePlan& plan = reading->plan;
  if (source.clip) {
    // Its size from the clip's headers; its frames are decoded on the clip's own thread.
    if (!clipFrameSize(set, name, source, &reading->probe, &reading->why)) return false;
    plan.format = FrameFormat::kClip;
    plan.columns = uint32_t(reading->probe.columns);
    plan.rows = uint32_t(reading->probe.rows);
    plan.turned = false;
    reading->set = &set;
    reading->name = name;
    reading->source = source;
    return true;
  }
  if (isAnimated(source) && source.grid.columns == 0) {
    // An animated WebP or a HEIF file of several images is read by libwebp or libheif.
    std::vector<unsigned char> head;
    if (readFrameHead(name, &head) && (isWebp(head) || heifFormat(head) != nullptr)) {
      reading->probe.kind = isWebp(head) ? FrameFormat::kWebp : FrameFormat::kHeif;
      // A canvas past the limits is refused before it is composed.
      uint32_t columns = 0, rows = 0;
      if (webpCanvasSides(head, &columns, &rows)) reading->why = pastFrameLimits(columns, rows);
      return reading->why.empty() && openOwnFormat(set, name, source, reading);
    }
  }
  if (!isAnimated(source)) {
    if (!loadFrameFile(name, &reading->bytes, &reading->why) ||
        !probeFrame(reading->bytes, name, &reading->probe, &reading->why))
      return false;
    if (reading->probe.kind == FrameFormat::kWebp || reading->probe.kind == FrameFormat::kHeif)
      return openOwnFormat(set, name, source, reading);
    plan.format = reading->probe.kind;
    plan.columns = uint32_t(reading->probe.columns);
    plan.rows = uint32_t(reading->probe.rows);
    plan.turned = reading->probe.turned;
    return true;
  }
  // Composed in the file's order under its own lock; its canvas is its page.
  reading->wand = readSourceFrame(set, name, source);
  if (reading->wand == nullptr) {
    reading->why = "the image library could not decode its image #" + std::to_string(source.image);
    return false;
  }
  plan.format = FrameFormat::kOther;
  plan.columns = uint32_t(MagickGetImageWidth(reading->wand.get()));
  plan.rows = uint32_t(MagickGetImageHeight(reading->wand.get()));
  reading->probe.columns = plan.columns;
  reading->probe.rows = plan.rows;
  return true;
}

void planFrame(FrameReading* reading, FrameSize size, FrameFilter filter) {
  FramePlan& plan = reading->plan;
  // A reduced decode averages pixels, which `point` must not: it decodes at full size.
  // A PNG's whole-factor box average stops at twice the size, leaving the rest to
  // the resize. A JPEG takes the smallest DCT scale that still covers the size: a
  // 4000 x 3000 photo for 256 x 192 decodes at 1/8 rather than 1/4, a fifth less
  // decoding, and its chunks come out alike.
  // A HEIF thumbnail stands in only where it is at least the size itself.
  const uint32_t times =
      plan.format == FrameFormat::kJpeg || plan.format == FrameFormat::kHeif ? 1 : 2;
  plan.least = filter == FrameFilter::kPoint ? FrameSize{0, 0}
                                             : FrameSize{times * size.columns, times * size.rows};
  plan.shrink = 1;
  plan.decoded = decodedSides(plan, &plan.shrink);
  // libswscale's Lanczos scales a clip's frame to its size as it converts it, so
  // nothing resizes it after; `point` takes the frame whole.
  if (plan.format == FrameFormat::kClip && filter == FrameFilter::kLanczos) plan.decoded = size;
  const bool ownFormat = plan.format == FrameFormat::kWebp || plan.format == FrameFormat::kHeif;
  if (ownFormat) plan.decoded = ownFormatSides(*reading);
  plan.libraryBytes = libraryBytesFor(plan, size);
  const bool ours = reading->wand == nullptr;
  plan.resizeOwn = ours && (plan.format == FrameFormat::kPng || plan.format == FrameFormat::kJpeg ||
                            plan.format == FrameFormat::kClip || ownFormat);
  const uint64_t resize =
      resizeBytes(plan.decoded.columns, plan.decoded.rows, size.columns, size.rows);
  if (ours && plan.format == FrameFormat::kPng)
    plan.ownBytes =
        pngPixelBytes(plan.columns, plan.rows, plan.shrink, reading->bytes.size()) + resize;
  else if (ours && ownFormat)
    plan.ownBytes = ownFormatBytes(*reading) + resize;
  else if (ours && plan.format == FrameFormat::kClip)
    plan.ownBytes = 4 * uint64_t(plan.decoded.columns) * plan.decoded.rows + resize;
  else if (plan.resizeOwn)
    plan.ownBytes = 3 * uint64_t(plan.decoded.columns) * plan.decoded.rows + resize;
  else
    plan.ownBytes = 0;
}

namespace {

// A PNG's pixels need the library only for what its reader would do with them
// beyond decoding: an ICC profile to convert through, or a linear gamma.
bool needsLibrary(const DecodedPixels& png) { return !png.icc.empty() || png.gamma > 0.75; }

OwnImage ownImageOf(DecodedPixels&& png) {
  OwnImage image;
  image.width = png.width;
  image.height = png.height;
  image.channels = unsigned(std::strlen(png.map));
  image.deep = png.storage == ShortPixel;
  image.samples = std::move(png.pixels);
  return image;
}

}  // namespace

bool decodeOwn(FrameReading* reading) {
  if (reading->wand != nullptr) return true;
  const FramePlan& plan = reading->plan;
  if (plan.format == FrameFormat::kClip) {
    // Upright and in sRGB already, scaled to the planned sides as it was converted.
    if (!readClipFrame(*reading->set, reading->name, reading->source, plan.decoded.columns,
                       plan.decoded.rows, &reading->png, &reading->why))
      return false;
    if (plan.resizeOwn) {
      reading->own = ownImageOf(std::move(reading->png));
      reading->ownReady = true;
    }
    return true;
  }
  if (plan.format == FrameFormat::kJpeg && plan.resizeOwn) {
    FrameSize least = plan.least;
    if (plan.turned) std::swap(least.columns, least.rows);
    reading->ownReady = decodeJpegOwn(reading->bytes, least.columns, least.rows, &reading->own);
    if (reading->ownReady) std::vector<unsigned char>().swap(reading->bytes);
    return true;  // else the library's reader takes the file, and says what is wrong
  }
  if (plan.format == FrameFormat::kWebp || plan.format == FrameFormat::kHeif) {
    // An animated WebP's frame was composed when it was opened.
    if (reading->own.samples.empty() &&
        !decodeOwnFormat(reading->bytes, reading->probe, reading->image, plan.least.columns,
                         plan.least.rows, &reading->own, &reading->icc, &reading->why))
      return false;
    std::vector<unsigned char>().swap(reading->bytes);
    // Colours that need converting go to the library with their profile.
    reading->ownReady = plan.resizeOwn && reading->icc.empty();
    return true;
  }
  if (plan.format != FrameFormat::kPng) return true;
  bool decoded = decodePngPixels(reading->bytes, &reading->png, &reading->why, plan.shrink);
  std::vector<unsigned char>().swap(reading->bytes);
  if (decoded && plan.resizeOwn && !needsLibrary(reading->png)) {
    reading->own = ownImageOf(std::move(reading->png));
    reading->ownReady = true;
  }
  return decoded;
}

bool decodeToLibrary(FrameReading* reading) {
  if (reading->wand != nullptr || reading->ownReady) return true;
  if (reading->plan.format == FrameFormat::kWebp || reading->plan.format == FrameFormat::kHeif) {
    reading->wand = ownImageToWand(std::move(reading->own), std::move(reading->icc), &reading->why);
    reading->own = OwnImage();
  } else if (reading->plan.format == FrameFormat::kPng || reading->plan.format == FrameFormat::kClip) {
    reading->wand = pngToWand(std::move(reading->png), &reading->why);
    std::vector<unsigned char>().swap(reading->png.pixels);
  } else {
    FrameFile file = decodeProbed(reading->bytes, reading->probe, reading->plan.least.columns,
                                  reading->plan.least.rows);
    std::vector<unsigned char>().swap(reading->bytes);
    reading->wand = std::move(file.wand);
    reading->why = std::move(file.why);
  }
  return reading->wand != nullptr;
}
