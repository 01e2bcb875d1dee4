// SPDX-License-Identifier: GPL-3.0-or-later
// Every format the readers do not decode apart: the image library reads it whole.
#include <cstring>
#include <utility>

#include "readers/frame_loader.h"
#include "readers/png_decoder.h"

namespace {

// Passes probing and decoding straight to the shared library helpers, and gives other loaders the
// steps they have in common. A FrameReading carries the state: planning records the least size,
// then libraryTakesBytes turns the file's bytes into a wand or a reason. Loaders that decode their
// own pixels convert them with the ownImage functions instead.
bool probeHeader(const std::vector<unsigned char>& bytes, FrameProbe* probe, std::string* why) {
  return libraryProbe(bytes, probe->format, probe, why);
}

FrameFile firstImage(const std::vector<unsigned char>& bytes, const FrameProbe& probe, size_t,
                     size_t) {
  return libraryFirstImage(bytes, probe.format, std::string());
}

}  // namespace

const FrameLoader kLibraryLoader = {FrameFormat::kOther, nullptr,           nullptr,
                                    libraryCount,        probeHeader,       libraryPlan,
                                    libraryDecodesAll,   libraryTakesBytes, firstImage,
                                    nullptr};

// Point sampling gets 0 x 0, which jpegDecodedSides takes as full size. Otherwise 256 x 192 with
// times 2 gives 512 x 384.
FrameSize leastSize(FrameSize size, FrameFilter filter, uint32_t times) {
  if (filter == FrameFilter::kPoint) return FrameSize{0, 0};
  return FrameSize{times * size.columns, times * size.rows};
}

void libraryPlan(FrameReading* reading, FrameSize size, FrameFilter filter) {
  FramePlan& plan = reading->plan;
  plan.least = leastSize(size, filter, 2);
  plan.decoded = FrameSize{plan.columns, plan.rows};
  plan.resizeOwn = false;
  plan.ownBytes = 0;
}

bool libraryDecodesAll(FrameReading*) { return true; }

// Needs the plan's least size set first. Dispatches on the probed kind, so a JPEG goes through its
// own firstImage; the bytes are released even on failure, so it cannot be run twice.
bool libraryTakesBytes(FrameReading* reading) {
  FrameFile file = loaderOf(reading->probe.kind)
                       .decodeFirst(reading->bytes, reading->probe, reading->plan.least.columns,
                                    reading->plan.least.rows);
  std::vector<unsigned char>().swap(reading->bytes);
  reading->wand = std::move(file.wand);
  reading->why = std::move(file.why);
  return reading->wand != nullptr;
}

OwnImage ownImageOf(DecodedPixels&& pixels) {
  OwnImage image;
  image.width = pixels.width;
  image.height = pixels.height;
  image.channels = unsigned(std::strlen(pixels.map));
  // Taken from the storage, not pixels.deep: an 8-bit PNG averaged over blocks holds 16-bit
  // samples though its deep stays false.
  image.deep = pixels.storage == ShortPixel;
  image.samples = std::move(pixels.pixels);
  return image;
}

WandPtr ownImageToWand(OwnImage&& own, std::vector<unsigned char>&& icc, std::string* why) {
  static const char* const kMaps[] = {"I", "IA", "RGB", "RGBA"};
  DecodedPixels pixels;
  pixels.width = own.width;
  pixels.height = own.height;
  // Channels must be 1 to 4: 3 picks index 2, "RGB".
  pixels.map = kMaps[own.channels - 1];
  pixels.storage = own.deep ? ShortPixel : CharPixel;
  pixels.deep = own.deep;
  pixels.gray = own.channels <= 2;
  pixels.pixels = std::move(own.samples);
  pixels.icc = std::move(icc);
  return pngToWand(std::move(pixels), why);
}

void ownImageDecoded(FrameReading* reading) {
  std::vector<unsigned char>().swap(reading->bytes);
  // Colours that need converting go to the library with their profile.
  reading->ownReady = reading->plan.resizeOwn && reading->icc.empty();
}

bool ownImageToLibrary(FrameReading* reading) {
  reading->wand = ownImageToWand(std::move(reading->own), std::move(reading->icc), &reading->why);
  // The move took only the samples and left the sides, so the whole image is reset.
  reading->own = OwnImage();
  return reading->wand != nullptr;
}
