// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmark's measures of HDR clips, taken from the frames zodidi's clip reader
// gives (before any palette), for bench/video.sh:
//
//   hdrcheck psnr CLIP W H SOURCE...   each frame of CLIP at W x H against SOURCE i
//                                      resized there by the image library's Lanczos;
//                                      prints the least and the mean PSNR (dB)
//   hdrcheck ramps CLIP BANDS          the first frame of CLIP at its size, in BANDS
//                                      bands of rows: grey, then colours, each a ramp
//                                      of linear light from 0 at the left to 1000 nits
//                                      at the right; prints the grey levels that are
//                                      darker than one to their left, the levels the
//                                      grey takes above 203 nits, and the widest hue
//                                      distance (HSV, degrees) of a colour band from
//                                      its hue at 100 nits where colour is left
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "readers/video.h"
#include "run/magick.h"

namespace {

bool readFrames(const std::string& clip, uint32_t columns, uint32_t rows, uint32_t count,
                std::vector<DecodedPixels>* frames) {
  VideoInfo info;
  std::string why;
  if (!probeVideo(clip, &info, nullptr, &why)) {
    std::fprintf(stderr, "hdrcheck: %s: %s\n", clip.c_str(), why.c_str());
    return false;
  }
  if (count == 0) count = info.frames;
  if (columns == 0) columns = info.columns, rows = info.rows;
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < count && i < info.frames; ++i) order.push_back(i);
  VideoStreamPtr stream = startVideoStream(clip, info, order, columns, rows);
  frames->resize(order.size());
  for (uint32_t i : order)
    if (!takeVideoFrame(*stream, i, &(*frames)[i], &why) ||
        (*frames)[i].map != std::string("RGB")) {
      std::fprintf(stderr, "hdrcheck: %s frame %u: %s\n", clip.c_str(), i, why.c_str());
      return false;
    }
  return true;
}

int psnr(const std::string& clip, uint32_t columns, uint32_t rows,
         const std::vector<std::string>& sources) {
  std::vector<DecodedPixels> frames;
  if (!readFrames(clip, columns, rows, uint32_t(sources.size()), &frames)) return 1;
  if (frames.size() != sources.size()) {
    std::fprintf(stderr, "hdrcheck: %s holds %zu frames, not %zu\n", clip.c_str(), frames.size(),
                 sources.size());
    return 1;
  }
  MagickWandGenesis();
  double least = 1e9, sum = 0;
  std::vector<unsigned char> expected(size_t(columns) * rows * 3);
  for (size_t i = 0; i < sources.size(); ++i) {
    WandPtr wand = makeWand();
    if (MagickReadImage(wand.get(), sources[i].c_str()) != MagickTrue ||
        !resizeImage(wand.get(), columns, rows) ||
        MagickExportImagePixels(wand.get(), 0, 0, columns, rows, "RGB", CharPixel,
                                expected.data()) != MagickTrue) {
      std::fprintf(stderr, "hdrcheck: cannot read %s\n", sources[i].c_str());
      return 1;
    }
    double squares = 0;
    for (size_t s = 0; s < expected.size(); ++s) {
      const double d = double(frames[i].pixels[s]) - double(expected[s]);
      squares += d * d;
    }
    const double mse = squares / double(expected.size());
    const double db = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    least = std::min(least, db);
    sum += db;
  }
  MagickWandTerminus();
  std::printf("%.1f %.1f\n", least, sum / double(sources.size()));
  return 0;
}

double hueOf(const unsigned char* c, double* saturation) {
  const int r = c[0], g = c[1], b = c[2];
  const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
  *saturation = hi == 0 ? 0.0 : double(hi - lo) / hi;
  if (hi == lo) return 0.0;
  const double d = hi - lo;
  const double h = hi == r   ? std::fmod((g - b) / d + 6.0, 6.0)
                   : hi == g ? (b - r) / d + 2.0
                             : (r - g) / d + 4.0;
  return 60.0 * h;
}

int ramps(const std::string& clip, uint32_t bands) {
  std::vector<DecodedPixels> frames;
  if (!readFrames(clip, 0, 0, 1, &frames) || frames.empty() || bands == 0) return 1;
  const DecodedPixels& f = frames[0];
  const uint32_t band = f.height / bands;
  auto at = [&](uint32_t x, uint32_t b) {
    return &f.pixels[3 * ((size_t(b) * band + band / 2) * f.width + x)];
  };
  auto columnOf = [&](double nits) { return uint32_t(std::lround(nits / 1000.0 * (f.width - 1))); };
  int darker = 0, previous = 0;
  std::set<int> above;
  for (uint32_t x = 0; x < f.width; ++x) {
    const int level = at(x, 0)[1];
    if (level < previous) ++darker;
    previous = std::max(previous, level);
    if (x > columnOf(203)) above.insert(level);
  }
  double widest = 0;
  for (uint32_t b = 1; b < bands; ++b) {
    double saturation = 0;
    const double reference = hueOf(at(columnOf(100), b), &saturation);
    for (uint32_t x = columnOf(5); x < f.width; ++x) {
      const unsigned char* c = at(x, b);
      double s = 0;
      const double h = hueOf(c, &s);
      if (s < 0.2 || std::max({c[0], c[1], c[2]}) < 16) continue;
      const double apart = std::fabs(h - reference);
      widest = std::max(widest, std::min(apart, 360.0 - apart));
    }
  }
  std::printf("%d %zu %.1f\n", darker, above.size(), widest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "psnr" && argc > 5)
    return psnr(argv[2], uint32_t(std::atoi(argv[3])), uint32_t(std::atoi(argv[4])),
                std::vector<std::string>(argv + 5, argv + argc));
  if (mode == "ramps" && argc == 4) return ramps(argv[2], uint32_t(std::atoi(argv[3])));
  std::fprintf(stderr, "usage: hdrcheck psnr CLIP W H SOURCE... | hdrcheck ramps CLIP BANDS\n");
  return 2;
}
