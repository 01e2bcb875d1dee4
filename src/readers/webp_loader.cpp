// SPDX-License-Identifier: GPL-3.0-or-later
// WebP files, decoded by libwebp into buffers of ours: a still scaled down by
// libwebp itself, an animation's frames composed by the composer of animation.h.
// Counts and sides come from the RIFF chunks, never from a decode.
#include <utility>

#include "readers/frame_loader.h"
#include "readers/webp_decoder.h"

namespace {

constexpr const char* kFormat = "WEBP";

Claim claims(const std::vector<unsigned char>& head, std::string*) {
  return isWebp(head) ? Claim::kMine : Claim::kNotMine;
}

// A still is one image from its first chunk; an animation's frames are its ANMF
// chunks, read whole, as are the times a selection by time needs.
void count(SourceBytes& file, const std::string&, bool timed, SourceCount* count) {
  if (!webpHeadIsAnimated(file.bytes) && !timed) {
    count->images = 1;
    return;
  }
  if (!file.readRest()) return;
  WebpHeader header;
  std::string why;
  if (!readWebpHeader(file.bytes, &header, &why)) return;
  count->images = header.images;
  if (timed) imageTimes(file.bytes, &count->times);
}

bool probeHeader(const std::vector<unsigned char>& bytes, FrameProbe* probe, std::string* why) {
  WebpHeader header;
  if (!readWebpHeader(bytes, &header, why)) return false;
  probe->columns = header.columns;
  probe->rows = header.rows;
  return true;
}

// libwebp scales a still by the largest whole factor that keeps it twice the size;
// an animation's frame was composed on its canvas when it was opened.
void plan(FrameReading* reading, FrameSize size, FrameFilter filter) {
  FramePlan& plan = reading->plan;
  plan.least = leastSize(size, filter, 2);
  uint64_t held = 0;
  if (!reading->own.samples.empty()) {
    plan.decoded = {reading->own.width, reading->own.height};
    held = reading->own.samples.size();
  } else {
    webpDecodedSides(plan.columns, plan.rows, plan.least.columns, plan.least.rows,
                     &plan.decoded.columns, &plan.decoded.rows);
    // libwebp's output, and for a lossless WebP its whole picture as ARGB.
    held = 4 * uint64_t(plan.decoded.columns) * plan.decoded.rows +
           webpWorkingBytes(reading->bytes, plan.columns, plan.rows);
  }
  plan.resizeOwn = true;
  plan.ownBytes =
      held + resizeBytes(plan.decoded.columns, plan.decoded.rows, size.columns, size.rows);
}

bool ownDecode(FrameReading* reading) {
  const FramePlan& plan = reading->plan;
  if (reading->own.samples.empty() &&
      !decodeWebp(reading->bytes, plan.decoded.columns, plan.decoded.rows, plan.partThreads,
                  &reading->own, &reading->icc, &reading->why))
    return false;
  ownImageDecoded(reading);
  return true;
}

FrameFile firstImage(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                     size_t leastColumns, size_t leastRows) {
  FrameFile result;
  uint32_t columns = 0, rows = 0;
  webpDecodedSides(uint32_t(probe.columns), uint32_t(probe.rows), uint32_t(leastColumns),
                   uint32_t(leastRows), &columns, &rows);
  OwnImage own;
  std::vector<unsigned char> icc;
  if (decodeWebp(bytes, columns, rows, 0, &own, &icc, &result.why))
    result.wand = ownImageToWand(std::move(own), std::move(icc), &result.why);
  return result;
}

// A frame of an animation, composed at once in the file's order; a canvas past the
// limits is refused before anything is composed.
bool openImage(const AnimationSet& set, const std::string& name, const FrameSource& source,
               FrameReading* reading) {
  std::vector<unsigned char> head;
  uint32_t columns = 0, rows = 0;
  if (readFrameHead(name, &head) && webpCanvasSides(head, &columns, &rows)) {
    reading->why = pastFrameLimits(columns, rows);
    if (!reading->why.empty()) return false;
  }
  if (!readWebpFrame(set, name, source, &reading->own, &reading->why)) return false;
  FrameProbe& probe = reading->probe;
  probe.format = kFormat;
  probe.kind = FrameFormat::kWebp;
  probe.columns = reading->own.width;
  probe.rows = reading->own.height;
  probe.turned = false;
  reading->image = source.image;
  return true;
}

}  // namespace

const FrameLoader kWebpLoader = {FrameFormat::kWebp, kFormat,   claims,
                                 count,              probeHeader, plan,
                                 ownDecode,          ownImageToLibrary, firstImage,
                                 openImage};
