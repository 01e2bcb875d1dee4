// SPDX-License-Identifier: GPL-3.0-or-later
// Compares a run's frames with the pictures they should carry, for the cut-out
// benchmark.
//
//   cutout LIST
//   cutout zeros CHUNK...
//
// LIST holds one frame a line, "OUT REF": the frame as the run left it (a frame of
// the preview, "bob-preview.gif[3]", or any RGBA picture) and the true picture,
// centred in it, or "opaque": OUT's own colours, every pixel opaque. REF's pixels of alpha below
// one half are the ones that should be transparent. Prints one line:
//   PIXELS ALPHA_WRONG OPAQUE_MAX EDGE GREENER
// REF's pixels; those whose transparency OUT gets wrong; the largest channel
// difference of a pixel opaque in both; the opaque pixels of OUT next to a
// transparent one; and of these, those whose G - max(R, B) stands more than 24
// levels above REF's there.
// With "zeros", prints the number of index-0 pixels of the 8-bit BMP chunks
// named (RLE8 or plain rows).
#include "bench_picture.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// The index-0 pixels of an 8-bit BMP file; -1 when it is none.
long long zerosOf(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || (uint8_t(b[28]) | uint8_t(b[29]) << 8) != 8)
    return -1;
  const size_t offset = le32(b, 10), width = le32(b, 18);
  const size_t height = size_t(std::abs(int32_t(le32(b, 22)))), compression = le32(b, 30);
  long long zeros = 0;
  if (compression == 0) {
    const size_t stride = (width + 3) / 4 * 4;
    if (offset + stride * height > b.size()) return -1;
    for (size_t y = 0; y < height; ++y)
      for (size_t x = 0; x < width; ++x) zeros += b[offset + y * stride + x] == 0;
    return zeros;
  }
  if (compression != 1) return -1;
  // RLE8: runs of one index, escapes for a row's end, the file's end, a jump and
  // literal runs padded to an even length.
  size_t at = offset;
  while (at + 1 < b.size()) {
    const uint8_t count = uint8_t(b[at]), value = uint8_t(b[at + 1]);
    at += 2;
    if (count > 0) {
      if (value == 0) zeros += count;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      at += 2;
    } else if (value > 2) {
      for (size_t k = 0; k < value && at + k < b.size(); ++k) zeros += b[at + k] == 0;
      at += value + (value & 1);
    }
  }
  return zeros;
}

int greenness(const uint8_t* p) { return int(p[1]) - std::max(int(p[0]), int(p[2])); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "zeros") {
    long long zeros = 0;
    for (int i = 2; i < argc; ++i) {
      const long long z = zerosOf(argv[i]);
      if (z < 0) {
        std::fprintf(stderr, "cutout: %s is no 8-bit BMP\n", argv[i]);
        return 1;
      }
      zeros += z;
    }
    std::printf("%lld\n", zeros);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: cutout LIST\n");
    return 2;
  }
  MagickWandGenesis();
  std::ifstream list(argv[1]);
  std::string outName, refName;
  uint64_t pixels = 0, alphaWrong = 0, edge = 0, greener = 0;
  int opaqueMax = 0;
  Picture out, ref;
  while (list >> outName >> refName) {
    if (!readPicture("cutout", outName, "RGBA", &out)) return 1;
    if (refName == "opaque") {
      ref = out;
      for (size_t p = 3; p < ref.samples.size(); p += 4) ref.samples[p] = 255;
    } else if (!readPicture("cutout", refName, "RGBA", &ref)) {
      return 1;
    }
    if (out.width < ref.width || out.height < ref.height) {
      std::fprintf(stderr, "cutout: %s is smaller than %s\n", outName.c_str(), refName.c_str());
      return 1;
    }
    const size_t dx = (out.width - ref.width) / 2, dy = (out.height - ref.height) / 2;
    auto clear = [&](size_t x, size_t y) { return out.at(x, y)[3] < 128; };
    for (size_t y = 0; y < ref.height; ++y)
      for (size_t x = 0; x < ref.width; ++x) {
        const uint8_t* r = ref.at(x, y);
        const uint8_t* o = out.at(x + dx, y + dy);
        ++pixels;
        const bool refClear = r[3] < 128, outClear = o[3] < 128;
        if (refClear != outClear) ++alphaWrong;
        if (refClear || outClear) continue;
        for (int k = 0; k < 3; ++k)
          opaqueMax = std::max(opaqueMax, std::abs(int(o[k]) - int(r[k])));
        const size_t ox = x + dx, oy = y + dy;
        const bool nextToClear =
            (ox > 0 && clear(ox - 1, oy)) || (ox + 1 < out.width && clear(ox + 1, oy)) ||
            (oy > 0 && clear(ox, oy - 1)) || (oy + 1 < out.height && clear(ox, oy + 1));
        if (!nextToClear) continue;
        ++edge;
        if (greenness(o) > greenness(r) + 24) ++greener;
      }
  }
  std::printf("%llu %llu %d %llu %llu\n", (unsigned long long)pixels,
              (unsigned long long)alphaWrong, opaqueMax, (unsigned long long)edge,
              (unsigned long long)greener);
  MagickWandTerminus();
  return 0;
}
