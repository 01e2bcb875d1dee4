// SPDX-License-Identifier: GPL-3.0-or-later
// Compares a run's frames with the pictures they should carry, for the cut-out
// benchmark.
//
//   cutout LIST
//
// LIST holds one frame a line, "OUT REF": the frame as the run left it (a frame of
// the preview, "bob-preview.gif[3]", or any RGBA picture) and the true picture,
// centred in it, or "opaque": OUT's own colours, every pixel opaque. REF's pixels of alpha below one half are the ones that should be
// transparent. Prints one line:
//   PIXELS ALPHA_WRONG OPAQUE_MAX EDGE GREENER
// REF's pixels; those whose transparency OUT gets wrong; the largest channel
// difference of a pixel opaque in both; the opaque pixels of OUT next to a
// transparent one; and of these, those whose G - max(R, B) stands more than 24
// levels above REF's there.
#if __has_include(<MagickWand/MagickWand.h>)
#include <MagickWand/MagickWand.h>
#else
#include <wand/MagickWand.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Picture {
  size_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(size_t x, size_t y) const { return &rgba[(y * width + x) * 4]; }
};

bool readRgba(const std::string& name, Picture* picture) {
  MagickWand* wand = NewMagickWand();
  bool ok = MagickReadImage(wand, name.c_str()) == MagickTrue;
  if (ok) {
    picture->width = MagickGetImageWidth(wand);
    picture->height = MagickGetImageHeight(wand);
    picture->rgba.resize(picture->width * picture->height * 4);
    ok = MagickExportImagePixels(wand, 0, 0, picture->width, picture->height, "RGBA", CharPixel,
                                 picture->rgba.data()) == MagickTrue;
  }
  DestroyMagickWand(wand);
  if (!ok) std::fprintf(stderr, "cutout: cannot read %s\n", name.c_str());
  return ok;
}

int greenness(const uint8_t* p) { return int(p[1]) - std::max(int(p[0]), int(p[2])); }

}  // namespace

int main(int argc, char** argv) {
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
    if (!readRgba(outName, &out)) return 1;
    if (refName == "opaque") {
      ref = out;
      for (size_t p = 3; p < ref.rgba.size(); p += 4) ref.rgba[p] = 255;
    } else if (!readRgba(refName, &ref)) {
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
        for (int k = 0; k < 3; ++k) opaqueMax = std::max(opaqueMax, std::abs(int(o[k]) - int(r[k])));
        const size_t ox = x + dx, oy = y + dy;
        const bool nextToClear = (ox > 0 && clear(ox - 1, oy)) ||
                                 (ox + 1 < out.width && clear(ox + 1, oy)) ||
                                 (oy > 0 && clear(ox, oy - 1)) ||
                                 (oy + 1 < out.height && clear(ox, oy + 1));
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
