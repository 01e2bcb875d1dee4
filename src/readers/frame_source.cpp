// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/frame_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "readers/frame_loader.h"

namespace {

// Library pixels are float channels, at most four of them.
constexpr uint64_t kLibraryPixelBytes = 4 * sizeof(Quantum);

bool isAnimated(const FrameSource& source) {
  return source.images > 1 && source.image != kNoImage;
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

// The plan's format and sides are those the probe found.
void planAsProbed(FrameReading* reading) {
  FramePlan& plan = reading->plan;
  plan.format = reading->probe.kind;
  plan.columns = uint32_t(reading->probe.columns);
  plan.rows = uint32_t(reading->probe.rows);
  plan.turned = reading->probe.turned;
}

}  // namespace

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
  if (!isAnimated(source)) {
    // The format the frame list found, when it found one, is not sought again.
    if (!loadFrameFile(name, &reading->bytes, &reading->why)) return false;
    const bool probed =
        source.format.empty()
            ? probeFrame(reading->bytes, name, &reading->probe, &reading->why)
            : probeFrameAs(reading->bytes, source.format, &reading->probe, &reading->why);
    if (!probed) return false;
    planAsProbed(reading);
    return true;
  }
  // A row of its own may read the file's images; else the library composes them in
  // the file's order under the file's lock, and the canvas is the image's page.
  const FrameLoader& loader = loaderNamed(source.format);
  if (loader.openImage != nullptr && source.grid.columns == 0) {
    if (!loader.openImage(set, name, source, reading)) return false;
    planAsProbed(reading);
    return true;
  }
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
  // Only the PNG row reduces by a whole factor; the others decode with none.
  reading->plan.shrink = 1;
  loaderOf(reading->plan.format).plan(reading, size, filter);
  reading->plan.libraryBytes = libraryBytesFor(reading->plan, size);
}

bool decodeOwn(FrameReading* reading) {
  if (reading->wand != nullptr) return true;
  return loaderOf(reading->plan.format).decodeOwn(reading);
}

bool decodeToLibrary(FrameReading* reading) {
  if (reading->wand != nullptr || reading->ownReady) return true;
  return loaderOf(reading->plan.format).toLibrary(reading);
}
