// SPDX-License-Identifier: GPL-3.0-or-later
// PNG files, decoded by libspng (and our own inflate) beside the library, whose PNG
// coder takes a lock of its own; MNG and JNG stay with the library.
#include <utility>

#include "readers/frame_loader.h"
#include "readers/png_chunks.h"
#include "readers/png_decoder.h"

namespace {

Claim claims(const std::vector<unsigned char>& head, std::string*) {
  return hasPngSignature(head) ? Claim::kMine : Claim::kNotMine;
}

bool probeHeader(const std::vector<unsigned char>& bytes, FrameProbe* probe, std::string* why) {
  uint32_t width = 0, height = 0;
  // Nothing needs decoding to learn the size.
  if (!pngHeaderSides(bytes, &width, &height))
    return libraryProbe(bytes, probe->format, probe, why);
  probe->columns = width;
  probe->rows = height;
  return true;
}

// A whole-factor box average stops at twice the size, leaving the rest to the resize.
void plan(FrameReading* reading, FrameSize size, FrameFilter filter) {
  FramePlan& plan = reading->plan;
  plan.least = leastSize(size, filter, 2);
  plan.shrink = pngShrink(plan.columns, plan.rows, plan.least.columns, plan.least.rows);
  plan.decoded = {(plan.columns + plan.shrink - 1) / plan.shrink,
                  (plan.rows + plan.shrink - 1) / plan.shrink};
  plan.resizeOwn = true;
  plan.ownBytes = pngPixelBytes(plan.columns, plan.rows, plan.shrink, reading->bytes.size()) +
                  resizeBytes(plan.decoded.columns, plan.decoded.rows, size.columns, size.rows);
}

// The pixels need the library only for what its reader would do with them beyond
// decoding: an ICC profile to convert through, or a linear gamma.
bool needsLibrary(const DecodedPixels& png) { return !png.icc.empty() || png.gamma > 0.75; }

bool ownDecode(FrameReading* reading) {
  const bool decoded =
      decodePngPixels(reading->bytes, &reading->png, &reading->why, reading->plan.shrink);
  std::vector<unsigned char>().swap(reading->bytes);
  if (decoded && reading->plan.resizeOwn && !needsLibrary(reading->png)) {
    reading->own = ownImageOf(std::move(reading->png));
    reading->ownReady = true;
  }
  return decoded;
}

FrameFile firstImage(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                     size_t leastColumns, size_t leastRows) {
  FrameFile result;
  result.wand = decodePng(bytes, &result.why,
                          pngShrink(uint32_t(probe.columns), uint32_t(probe.rows),
                                    uint32_t(leastColumns), uint32_t(leastRows)));
  return result;
}

}  // namespace

bool pixelsToLibrary(FrameReading* reading) {
  reading->wand = pngToWand(std::move(reading->png), &reading->why);
  std::vector<unsigned char>().swap(reading->png.pixels);
  return reading->wand != nullptr;
}

const FrameLoader kPngLoader = {FrameFormat::kPng, "PNG",           claims,
                                libraryCount,      probeHeader,     plan,
                                ownDecode,         pixelsToLibrary, firstImage,
                                nullptr};
