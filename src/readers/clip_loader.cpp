// SPDX-License-Identifier: GPL-3.0-or-later
// Video clips and animated PNG files, read through the clip reader (video.h): its
// frames are decoded in order on a thread of the clip's own, upright in sRGB.
#include <utility>

#include "readers/frame_loader.h"
#include "readers/png_decoder.h"
#include "readers/video.h"

namespace {

Claim claims(const std::vector<unsigned char>& head, std::string* why) {
  switch (sniffClip(head, why)) {
    case ClipKind::kRefused:
      return Claim::kRefused;
    case ClipKind::kClip:
      return Claim::kMine;
    case ClipKind::kNone:
      break;
  }
  return Claim::kNotMine;
}

// Read as a stream from disk, never whole. An animated PNG's times are those a
// viewer holds its frames for, from its frame control chunks.
void count(SourceBytes& file, const std::string&, bool timed, SourceCount* count) {
  count->clip = true;
  const bool apng = file.bytes[0] == 0x89;
  ImageTimes* times = timed && !apng ? &count->times : nullptr;
  std::string why;
  if (!probeVideo(file.name, &count->headers, times, &why)) {
    count->headers = VideoInfo();
    count->times = ImageTimes();
    return;
  }
  count->images = count->headers.frames;
  if (times != nullptr && times->num <= 0) count->times = ImageTimes();
  if (timed && apng && file.readRest()) imageTimes(file.bytes, &count->times);
}

bool probeHeader(const std::vector<unsigned char>& bytes, FrameProbe* probe, std::string* why) {
  VideoInfo clip;
  if (!probeVideoBytes(bytes, &clip, why)) return false;
  probe->columns = clip.columns;
  probe->rows = clip.rows;
  return true;
}

// libswscale's Lanczos scales a clip's frame to its size as it converts it, so
// nothing resizes it after; `point` takes the frame whole.
void plan(FrameReading* reading, FrameSize size, FrameFilter filter) {
  FramePlan& plan = reading->plan;
  plan.least = leastSize(size, filter, 2);
  plan.decoded = filter == FrameFilter::kLanczos ? size : FrameSize{plan.columns, plan.rows};
  plan.resizeOwn = true;
  plan.ownBytes = 4 * uint64_t(plan.decoded.columns) * plan.decoded.rows +
                  resizeBytes(plan.decoded.columns, plan.decoded.rows, size.columns, size.rows);
}

// Upright and in sRGB already, scaled to the planned sides as it was converted.
bool ownDecode(FrameReading* reading) {
  const FramePlan& plan = reading->plan;
  if (!readClipFrame(*reading->set, reading->name, reading->source, plan.decoded.columns,
                     plan.decoded.rows, &reading->png, &reading->why))
    return false;
  if (plan.resizeOwn) {
    reading->own = ownImageOf(std::move(reading->png));
    reading->ownReady = true;
  }
  return true;
}

FrameFile firstImage(const std::vector<unsigned char>& bytes, const FrameProbe&, size_t, size_t) {
  FrameFile result;
  DecodedPixels pixels;
  if (decodeVideoBytes(bytes, &pixels, &result.why))
    result.wand = pngToWand(std::move(pixels), &result.why);
  return result;
}

}  // namespace

const FrameLoader kClipLoader = {FrameFormat::kClip, kClipFormat, claims,    count,
                                 probeHeader,        plan,        ownDecode, pixelsToLibrary,
                                 firstImage,         nullptr};
