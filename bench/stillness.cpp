// SPDX-License-Identifier: GPL-3.0-or-later
// Counts, over a run's frames, the pixels that stay the same in the source from
// one frame to the next and those of them whose chunk pixel changed anyway, for
// the dithering benchmark.
//
//   stillness LIST
//
// LIST holds one frame a line, "SOURCE CHUNK": the source at its own size and the
// one chunk of that frame, the source centred in it. Prints "STILL CHANGED".
// Chunk pixels are compared by colour, which an index change shows unless two
// entries share a colour.
#include "bench_picture.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool samePixel(const Picture& a, const Picture& b, size_t x, size_t y) {
  const uint8_t *p = a.at(x, y), *q = b.at(x, y);
  return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stillness LIST\n");
    return 2;
  }
  MagickWandGenesis();
  std::ifstream list(argv[1]);
  std::string sourceName, chunkName;
  Picture source, chunk, lastSource, lastChunk;
  uint64_t still = 0, changed = 0;
  for (bool first = true; list >> sourceName >> chunkName; first = false) {
    if (!readPicture("stillness", sourceName, "RGB", &source) ||
        !readPicture("stillness", chunkName, "RGB", &chunk))
      return 1;
    if (chunk.width < source.width || chunk.height < source.height) {
      std::fprintf(stderr, "stillness: %s is smaller than %s\n", chunkName.c_str(),
                   sourceName.c_str());
      return 1;
    }
    const size_t dx = (chunk.width - source.width) / 2, dy = (chunk.height - source.height) / 2;
    if (!first)
      for (size_t y = 0; y < source.height; ++y)
        for (size_t x = 0; x < source.width; ++x)
          if (samePixel(source, lastSource, x, y)) {
            ++still;
            changed += !samePixel(chunk, lastChunk, x + dx, y + dy);
          }
    std::swap(source, lastSource);
    std::swap(chunk, lastChunk);
  }
  std::printf("%llu %llu\n", (unsigned long long)still, (unsigned long long)changed);
  MagickWandTerminus();
  return 0;
}
