// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds the input to decodeFrame as the bytes of a frame file. The name ends in
// ".tga", so input that no decoder recognises by its signature is also tried as
// TGA, the way a frame file of that name would be.
//
// Besides not crashing, a decoded frame must have the sides the rest of the tool
// relies on.
//
// ImageMagick is not instrumented, so the fuzzer would see the same few branches of
// frame_reader.cpp for every format and keep hardly any input. Each input therefore
// also reaches one of kMarks small functions, chosen by the format its signature
// names and by what decoding made of it; each function is coverage of its own, so
// inputs of a new format or with a new outcome are kept. Clips (the containers
// FFmpeg's libraries read for the tool) have a slot of their own.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "readers/frame_reader.h"
#include "readers/video.h"
#include "run/magick.h"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "decode_frame_fuzzer: %s\n", what);
  std::abort();
}

constexpr size_t kFormatSlots = 64, kClipSlot = kFormatSlots, kOutcomes = 9,
                 kMarks = (kFormatSlots + 1) * kOutcomes;

volatile size_t markSink;

template <size_t N>
[[gnu::noinline]] void mark() {
  markSink = N;
}

template <size_t... N>
constexpr std::array<void (*)(), sizeof...(N)> markTable(std::index_sequence<N...>) {
  return {&mark<N>...};
}

constexpr auto kMarkTable = markTable(std::make_index_sequence<kMarks>());

// The slot of the format the bytes' signature names; slot 0 when none does.
size_t formatSlot(const std::vector<unsigned char>& bytes) {
  std::string why;
  if (sniffClip(bytes, &why) == ClipKind::kClip) return kClipSlot;
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  const MagicInfo* magic = GetMagicInfo(bytes.data(), bytes.size(), exception.get());
  const char* name = magic != nullptr ? GetMagicName(magic) : nullptr;
  if (name == nullptr) return 0;
  uint32_t hash = 2166136261u;
  for (const char* c = name; *c != '\0'; ++c) hash = (hash ^ uint8_t(*c)) * 16777619u;
  return 1 + hash % (kFormatSlots - 1);
}

// A frame larger than this is probed but not decoded. A header of a few bytes can
// state such a size, and converting its pixels is work in proportion to them, not a
// further path: a 16 x 16 clip stretched by its sample aspect to millions of pixels
// took over a minute under the sanitizers, past the harness's time limit.
constexpr uint64_t kMostDecodedPixels = uint64_t(1) << 22;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MagickWandGenesis();
  // One thread: a decoder's fault shows on the stack that fed it the input.
  SetMagickResourceLimit(ThreadResource, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  const size_t slot = bytes.empty() ? 0 : formatSlot(bytes);
  // decodeFrame in its two halves, with frames past kMostDecodedPixels probed but
  // not decoded.
  FrameProbe probe;
  std::string why;
  FrameFile frame;
  if (!bytes.empty() && probeFrame(bytes, "frame.tga", &probe, &why) &&
      uint64_t(probe.columns) * probe.rows <= kMostDecodedPixels)
    frame = decodeProbed(bytes, probe);
  if (frame.wand == nullptr) {
    kMarkTable[slot * kOutcomes]();
    return 0;
  }
  MagickWand* wand = frame.wand.get();
  const size_t columns = MagickGetImageWidth(wand);
  const size_t rows = MagickGetImageHeight(wand);
  check(columns >= 1 && columns <= 65535, "decoded width is not 1 to 65535");
  check(rows >= 1 && rows <= 65535, "decoded height is not 1 to 65535");
  check(MagickGetNumberImages(wand) == 1, "the wand holds more than the first image");
  // 0 is no image; then one bit each for alpha, further images and grey.
  const size_t outcome = 1 + (MagickGetImageAlphaChannel(wand) == MagickTrue ? 1 : 0) +
                         (countImages(bytes, "frame.tga") > 1 ? 2 : 0) +
                         (MagickGetImageColorspace(wand) == GRAYColorspace ? 4 : 0);
  kMarkTable[slot * kOutcomes + outcome]();
  return 0;
}
