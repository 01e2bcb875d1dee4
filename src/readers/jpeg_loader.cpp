// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG files: plain ones decoded by libjpeg-turbo beside the library, the others by
// the library; either may reduce the decode by libjpeg's DCT scaling.
#include <algorithm>
#include <utility>

#include "readers/frame_loader.h"
#include "readers/jpeg_decoder.h"

namespace {

Claim claims(const std::vector<unsigned char>& head, std::string*) {
  return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF
             ? Claim::kMine
             : Claim::kNotMine;
}

bool probeHeader(const std::vector<unsigned char>& bytes, FrameProbe* probe, std::string* why) {
  return libraryProbe(bytes, probe->format, probe, why);
}

// The smallest DCT scale that still covers the size: a 4000 x 3000 photo for
// 256 x 192 decodes at 1/8 rather than 1/4, a fifth less decoding, and its chunks
// come out alike.
void plan(FrameReading* reading, FrameSize size, FrameFilter filter) {
  FramePlan& plan = reading->plan;
  plan.least = leastSize(size, filter, 1);
  if (plan.turned)
    jpegDecodedSides(plan.rows, plan.columns, plan.least.rows, plan.least.columns,
                     &plan.decoded.rows, &plan.decoded.columns);
  else
    jpegDecodedSides(plan.columns, plan.rows, plan.least.columns, plan.least.rows,
                     &plan.decoded.columns, &plan.decoded.rows);
  plan.resizeOwn = true;
  plan.ownBytes = 3 * uint64_t(plan.decoded.columns) * plan.decoded.rows +
                  resizeBytes(plan.decoded.columns, plan.decoded.rows, size.columns, size.rows);
}

bool ownDecode(FrameReading* reading) {
  const FramePlan& plan = reading->plan;
  if (!plan.resizeOwn) return true;
  FrameSize least = plan.least;
  if (plan.turned) std::swap(least.columns, least.rows);
  reading->ownReady = decodeJpegOwn(reading->bytes, least.columns, least.rows, &reading->own);
  if (reading->ownReady) std::vector<unsigned char>().swap(reading->bytes);
  return true;  // else the library's reader takes the file, and says what is wrong
}

FrameFile firstImage(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                     size_t leastColumns, size_t leastRows) {
  std::string hint;
  if (leastColumns > 0 && leastRows > 0) {
    // As stored; the hint goes only where it reduces, as the library's reader would
    // take one past the picture on a side for an enlargement.
    size_t columns = probe.columns, rows = probe.rows;
    if (probe.turned) std::swap(leastColumns, leastRows), std::swap(columns, rows);
    uint32_t decodedColumns = 0, decodedRows = 0;
    jpegDecodedSides(uint32_t(columns), uint32_t(rows), uint32_t(leastColumns), uint32_t(leastRows),
                     &decodedColumns, &decodedRows);
    if (decodedColumns != columns || decodedRows != rows)
      hint = std::to_string(leastColumns) + "x" + std::to_string(leastRows);
  }
  return libraryFirstImage(bytes, probe.format, hint);
}

}  // namespace

const FrameLoader kJpegLoader = {FrameFormat::kJpeg, "JPEG", claims,    libraryCount,
                                 probeHeader,        plan,   ownDecode, libraryTakesBytes,
                                 firstImage,         nullptr};
