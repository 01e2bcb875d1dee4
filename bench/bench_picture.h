// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures as 8-bit RGB or RGBA, read by the image library, for the benchmark's counters.
#ifndef ZODIDI_BENCH_PICTURE_H_
#define ZODIDI_BENCH_PICTURE_H_

#if __has_include(<MagickWand/MagickWand.h>)
#include <MagickWand/MagickWand.h>
#else
#include <wand/MagickWand.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct Picture {
  size_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> samples;
  /// The samples of pixel (x, y).
  const uint8_t* at(size_t x, size_t y) const { return &samples[(y * width + x) * channels]; }
};

/// Reads `name` into *picture with the channels `map` names ("RGB" or "RGBA"); false,
/// with a line on standard error naming `tool`, when it cannot.
inline bool readPicture(const char* tool, const std::string& name, const char* map,
                        Picture* picture) {
  MagickWand* wand = NewMagickWand();
  bool ok = MagickReadImage(wand, name.c_str()) == MagickTrue;
  if (ok) {
    picture->width = MagickGetImageWidth(wand);
    picture->height = MagickGetImageHeight(wand);
    picture->channels = std::strlen(map);
    picture->samples.resize(picture->width * picture->height * picture->channels);
    ok = MagickExportImagePixels(wand, 0, 0, picture->width, picture->height, map, CharPixel,
                                 picture->samples.data()) == MagickTrue;
  }
  DestroyMagickWand(wand);
  if (!ok) std::fprintf(stderr, "%s: cannot read %s\n", tool, name.c_str());
  return ok;
}

#endif  // ZODIDI_BENCH_PICTURE_H_
