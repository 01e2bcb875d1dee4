// SPDX-License-Identifier: GPL-3.0-or-later
// Counts, for the dithering benchmark, the dithered pixels that land further from
// their source colour than the frame's largest error without dithering: the far
// colours a dither pattern scatters over an area.
//
//   farpixels LIST
//
// LIST holds one frame a line, "SOURCE PLAIN DITHERED": the source at its own size,
// and the frame's chunk undithered and dithered with the same palette, the source
// centred in each. Distances are Euclidean in 8-bit RGB. Prints "PIXELS FAR WORST":
// the source pixels, how many of them are far, and the largest distance of a
// dithered pixel from its source.
#include "bench_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The squared distance of source pixel (x, y) from the pixel of `chunk` over it.
int gap(const Picture& source, const Picture& chunk, size_t x, size_t y) {
  const size_t dx = (chunk.width - source.width) / 2, dy = (chunk.height - source.height) / 2;
  const uint8_t* s = source.at(x, y);
  const uint8_t* c = chunk.at(x + dx, y + dy);
  int sum = 0;
  for (int k = 0; k < 3; ++k) sum += (s[k] - c[k]) * (s[k] - c[k]);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: farpixels LIST\n");
    return 2;
  }
  MagickWandGenesis();
  std::ifstream list(argv[1]);
  std::string sourceName, plainName, ditheredName;
  Picture source, plain, dithered;
  uint64_t pixels = 0, far = 0;
  int worst = 0;
  while (list >> sourceName >> plainName >> ditheredName) {
    if (!readPicture("farpixels", sourceName, "RGB", &source) ||
        !readPicture("farpixels", plainName, "RGB", &plain) ||
        !readPicture("farpixels", ditheredName, "RGB", &dithered))
      return 1;
    for (const Picture* chunk : {&plain, &dithered})
      if (chunk->width < source.width || chunk->height < source.height) {
        std::fprintf(stderr, "farpixels: a chunk is smaller than %s\n", sourceName.c_str());
        return 1;
      }
    int largest = 0;
    for (size_t y = 0; y < source.height; ++y)
      for (size_t x = 0; x < source.width; ++x)
        largest = std::max(largest, gap(source, plain, x, y));
    for (size_t y = 0; y < source.height; ++y)
      for (size_t x = 0; x < source.width; ++x) {
        const int g = gap(source, dithered, x, y);
        far += g > largest;
        worst = std::max(worst, g);
      }
    pixels += source.width * source.height;
  }
  std::printf("%llu %llu %.0f\n", (unsigned long long)pixels, (unsigned long long)far,
              std::sqrt(double(worst)));
  MagickWandTerminus();
  return 0;
}
