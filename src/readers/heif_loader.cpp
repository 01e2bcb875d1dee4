// SPDX-License-Identifier: GPL-3.0-or-later
// HEIC and AVIF stills, decoded by libheif into buffers of ours, upright as the
// file's transforms say; each top-level image of a burst is a frame. Counts, sides
// and thumbnails come from the boxes, never from a decode. Image sequences and
// animated AVIF are not claimed, and go where their signature takes them.
#include <utility>

#include "readers/frame_loader.h"
#include "readers/heif_decoder.h"

namespace {

// The row's name for HEIC and AVIF alike: libheif reads both.
constexpr const char* kFormat = "HEIC";

Claim claims(const std::vector<unsigned char>& head, std::string*) {
  return heifFormat(head) != nullptr ? Claim::kMine : Claim::kNotMine;
}

void count(SourceBytes& file, const std::string&, bool, SourceCount* count) {
  if (!file.readRest()) return;
  HeifImageInfo info;
  std::string why;
  if (readHeifInfo(file.bytes, 0, &info, &why)) count->images = info.images;
}

void takeInfo(const HeifImageInfo& info, FrameProbe* probe) {
  probe->columns = info.columns;
  probe->rows = info.rows;
  probe->thumbColumns = info.thumbColumns;
  probe->thumbRows = info.thumbRows;
}

bool probeHeader(const std::vector<unsigned char>& bytes, FrameProbe* probe, std::string* why) {
  HeifImageInfo info;
  if (!readHeifInfo(bytes, 0, &info, why)) return false;
  takeInfo(info, probe);
  return true;
}

HeifImageInfo infoOf(const FrameReading& reading) {
  HeifImageInfo info;
  info.columns = reading.plan.columns;
  info.rows = reading.plan.rows;
  info.thumbColumns = reading.probe.thumbColumns;
  info.thumbRows = reading.probe.thumbRows;
  return info;
}

// A thumbnail stands in only where it is at least the size itself. What the decode
// holds: libheif's planes of the image it decodes and the decoder's own (5 bytes a
// pixel in all, measured on 4000 x 3000 photos), and our reduced RGBA.
void plan(FrameReading* reading, FrameSize size, FrameFilter filter) {
  FramePlan& plan = reading->plan;
  plan.least = leastSize(size, filter, 1);
  const HeifImageInfo info = infoOf(*reading);
  heifDecodedSides(info, plan.least.columns, plan.least.rows, &plan.decoded.columns,
                   &plan.decoded.rows);
  const bool thumbnail = heifThumbnailServes(info, plan.least.columns, plan.least.rows);
  const uint64_t coded = thumbnail ? uint64_t(info.thumbColumns) * info.thumbRows
                                   : uint64_t(plan.columns) * plan.rows;
  plan.resizeOwn = true;
  plan.ownBytes = 5 * coded + 8 * uint64_t(plan.decoded.columns) * plan.decoded.rows +
                  16 * uint64_t(plan.columns) +
                  resizeBytes(plan.decoded.columns, plan.decoded.rows, size.columns, size.rows);
}

bool ownDecode(FrameReading* reading) {
  const FramePlan& plan = reading->plan;
  if (!decodeHeif(reading->bytes, reading->image, plan.least.columns, plan.least.rows,
                  plan.partThreads, &reading->own, &reading->icc, &reading->why))
    return false;
  ownImageDecoded(reading);
  return true;
}

FrameFile firstImage(const std::vector<unsigned char>& bytes, const FrameProbe&,
                     size_t leastColumns, size_t leastRows) {
  FrameFile result;
  OwnImage own;
  std::vector<unsigned char> icc;
  if (decodeHeif(bytes, 0, uint32_t(leastColumns), uint32_t(leastRows), 0, &own, &icc,
                 &result.why))
    result.wand = ownImageToWand(std::move(own), std::move(icc), &result.why);
  return result;
}

// An image of a burst: its sides and thumbnail from the boxes, held to the limits.
bool openImage(const AnimationSet&, const std::string& name, const FrameSource& source,
               FrameReading* reading) {
  if (!loadFrameFile(name, &reading->bytes, &reading->why)) return false;
  HeifImageInfo info;
  if (!readHeifInfo(reading->bytes, source.image, &info, &reading->why)) return false;
  reading->why = pastFrameLimits(info.columns, info.rows);
  if (!reading->why.empty()) return false;
  FrameProbe& probe = reading->probe;
  probe.format = source.format;
  probe.kind = FrameFormat::kHeif;
  probe.turned = false;  // decoded upright
  takeInfo(info, &probe);
  reading->image = source.image;
  return true;
}

}  // namespace

const FrameLoader kHeifLoader = {FrameFormat::kHeif, kFormat,   claims,
                                 count,              probeHeader, plan,
                                 ownDecode,          ownImageToLibrary, firstImage,
                                 openImage};
