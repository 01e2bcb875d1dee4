// SPDX-License-Identifier: GPL-3.0-or-later
// The palette's size (-c) and dithering (-d) through the real binary, and the
// mixes dithering keeps between frames.
#include "palette/dither.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "palette/palette.h"
#include "test_support.h"

namespace {

// Smooth shades in every channel with a few edges across them, like a photograph
// of sky and ground: thousands of colours, bands under a small palette.
Rgba photoLike(size_t x, size_t y, int frame) {
  const double u = double(x) / 127, v = double(y) / 127, t = frame * 0.7;
  double r = 90 + 120 * u + 30 * std::sin(6 * v + t);
  double g = 60 + 150 * v * (1 - 0.5 * u) + 20 * std::cos(5 * u - t);
  double b = 200 - 120 * v + 40 * std::sin(3 * (u + v) + t);
  if ((x - 40) * (x - 40) + (y - 80) * (y - 80) < 500) r = 240, g = 200 - 60 * v, b = 40;
  auto byte = [](double c) { return uint8_t(std::lround(std::min(255.0, std::max(0.0, c)))); };
  return Rgba{byte(r), byte(g), byte(b), 255};
}

class DitherTest : public ToolTest {
 protected:
  // Writes `count` 128 x 128 photoLike frames p0.png, p1.png.. and adds "+p0.png"..
  // to *args; their pixels, row by row.
  std::vector<std::vector<Rgba>> photoFrames(int count, std::vector<std::string>* args) const {
    std::vector<std::vector<Rgba>> sources;
    for (int f = 0; f < count; ++f) {
      sources.emplace_back();
      for (size_t y = 0; y < 128; ++y)
        for (size_t x = 0; x < 128; ++x) sources.back().push_back(photoLike(x, y, f));
      const std::string name = "p" + std::to_string(f) + ".png";
      writeImage(path(name), 128, 128, [f](size_t x, size_t y) { return photoLike(x, y, f); });
      args->push_back("+" + name);
    }
    return sources;
  }
};

// The picture blurred by a Gaussian of sigma 1.5 pixels (edges repeated), as an eye
// sees it from a step back; three channels, row by row.
std::vector<double> blurred(const std::vector<Rgba>& pixels, size_t width, size_t height) {
  const double sigma = 1.5;
  const int reach = 5;
  std::vector<double> kernel;
  double total = 0;
  for (int k = -reach; k <= reach; ++k) {
    kernel.push_back(std::exp(-k * k / (2 * sigma * sigma)));
    total += kernel.back();
  }
  for (double& w : kernel) w /= total;
  auto clampAt = [](long v, size_t size) { return size_t(std::min<long>(std::max<long>(v, 0), long(size) - 1)); };
  std::vector<double> across(width * height * 3, 0), out(width * height * 3, 0);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x)
      for (int k = -reach; k <= reach; ++k) {
        const Rgba& p = pixels[y * width + clampAt(long(x) + k, width)];
        const double w = kernel[size_t(k + reach)];
        double* o = &across[(y * width + x) * 3];
        o[0] += w * p.r, o[1] += w * p.g, o[2] += w * p.b;
      }
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x)
      for (int k = -reach; k <= reach; ++k) {
        const double* p = &across[(clampAt(long(y) + k, height) * width + x) * 3];
        const double w = kernel[size_t(k + reach)];
        double* o = &out[(y * width + x) * 3];
        o[0] += w * p[0], o[1] += w * p[1], o[2] += w * p[2];
      }
  return out;
}

double psnr(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// -c N: no chunk uses an index of N or more, the preview shows only those
// entries, and a frame of fewer colours keeps them exactly.
TEST_F(DitherTest, PaletteSizeBindsTheChunksAndThePreview) {
  writeImage(path("a.png"), 128, 128, [](size_t x, size_t y) { return photoLike(x, y, 0); });
  auto few = [](size_t x, size_t y) {  // 16 colours
    return Rgba{uint8_t(x / 16 * 30), uint8_t(y / 64 * 200), 90, 255};
  };
  auto rgb = [](const Rgba& c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; };
  writeImage(path("few.png"), 128, 128, few);
  for (int size : {2, 16, 100}) {
    for (const char* dither : {"", "-d"}) {
      const std::string label = "-c " + std::to_string(size) + " " + dither;
      std::vector<std::string> args = {"bob", "+a.png", "-c", std::to_string(size), "-p", "-o"};
      if (*dither != '\0') args.push_back(dither);
      RunResult r = run(args);
      ASSERT_EQ(r.status, 0) << label << r.out << r.err;
      EXPECT_NE(r.out.find("-c" + std::to_string(size) + " "), std::string::npos) << label;
      Indices indices = readIndices(path("f000.bmp"));
      std::set<uint8_t> used(indices.at.begin(), indices.at.end());
      ASSERT_FALSE(used.empty());
      EXPECT_LT(*used.rbegin(), size) << label;
      EXPECT_GE(used.size(), size_t(size) / 2) << label << ": the palette is used";
      std::set<uint32_t> allowed;
      for (int e = 0; e < size; ++e) {
        Rgba c = tableEntry(path("f000.bmp"), size_t(e));
        allowed.insert(rgb(c));
      }
      Picture preview = readPicture(path("bob-preview.gif"));
      ASSERT_EQ(preview.width, 128u) << label;
      size_t outside = 0;
      for (const Rgba& p : preview.pixels) outside += allowed.count(rgb(p)) == 0;
      EXPECT_EQ(outside, 0u) << label << ": preview pixels outside the first entries";
    }
  }
  RunResult r = run({"bob", "+few.png", "-c", "17", "-o", "-d"});
  ASSERT_EQ(r.status, 0) << r.out;
  Picture kept = readPicture(path("f000.bmp"));
  size_t changed = 0;
  for (size_t y = 0; y < 128; ++y)
    for (size_t x = 0; x < 128; ++x)
      changed += kept.at(x, y) != few(x, y);
  EXPECT_EQ(changed, 0u) << "16 colours in 17 entries are kept exactly, dithered or not";
}

// Seen from a step back (both blurred), the dithered frames are clearly closer to
// the source than the undithered ones, at a full palette and a small one.
TEST_F(DitherTest, DitheringIsCloserFromAStepBack) {
  std::vector<std::string> frames = {"bob"};
  const std::vector<std::vector<Rgba>> sources = photoFrames(3, &frames);
  frames.push_back("-o");
  auto blurredPsnr = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = frames;
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    double sum = 0;
    for (int f = 0; f < 3; ++f) {
      Picture chunk = readPicture(path("f" + std::to_string(f) + "00.bmp"));
      EXPECT_EQ(chunk.width, 128u);
      if (chunk.width != 128u) return 0.0;
      sum += psnr(blurred(chunk.pixels, 128, 128), blurred(sources[size_t(f)], 128, 128));
    }
    return sum / 3;
  };
  for (const char* size : {"256", "16"}) {
    const double plain = blurredPsnr({"-c", size}), dithered = blurredPsnr({"-c", size, "-d"});
    EXPECT_GE(dithered, plain + 1.5) << "-c " << size << ": " << plain << " dB undithered, "
                                     << dithered << " dB dithered";
  }
}

// Dithering mixes only colours near a pixel's own: every dithered pixel is one of
// the 24 palette entries nearest to its source colour, never a far colour
// scattered to make up the mean. Undithered and dithered, the frames keep the
// same palette.
TEST_F(DitherTest, OnlyNearColoursAreMixed) {
  std::vector<std::string> args = {"bob"};
  const std::vector<std::vector<Rgba>> sources = photoFrames(2, &args);
  for (int size : {256, 32}) {
    std::vector<std::string> dithered = args;
    dithered.insert(dithered.end(), {"-o", "-c", std::to_string(size), "-d"});
    ASSERT_EQ(run(dithered).status, 0);
    std::vector<Rgba> entries;
    for (int e = 1; e < size; ++e) entries.push_back(tableEntry(path("f000.bmp"), size_t(e)));
    size_t outside = 0;
    for (int f = 0; f < 2; ++f) {
      const Picture chunk = readPicture(path("f" + std::to_string(f) + "00.bmp"));
      ASSERT_EQ(chunk.pixels.size(), sources[size_t(f)].size());
      for (size_t i = 0; i < chunk.pixels.size(); ++i) {
        const Rgba& source = sources[size_t(f)][i];
        const int taken = squaredGap(chunk.pixels[i], source);
        size_t nearer = 0;  // entries strictly nearer than the one taken
        for (const Rgba& e : entries) nearer += squaredGap(e, source) < taken;
        outside += nearer >= 24;
      }
    }
    EXPECT_EQ(outside, 0u) << "-c " << size << ": dithered pixels that took a far entry";
  }
}

// No speckle: a dithered pixel takes an entry at most twice as far from its source
// colour as the nearest entry, so a colour close to an entry is never drawn with
// far ones, while most pixels are still mixed.
TEST_F(DitherTest, NoEntryFartherThanTwiceTheNearest) {
  writeImage(path("a.png"), 128, 128, [](size_t x, size_t y) { return photoLike(x, y, 0); });
  std::vector<Rgba> source;
  for (size_t y = 0; y < 128; ++y)
    for (size_t x = 0; x < 128; ++x) source.push_back(photoLike(x, y, 0));
  for (int size : {256, 32, 8}) {
    const std::string label = "-c " + std::to_string(size);
    ASSERT_EQ(run({"bob", "+a.png", "-o", "-c", std::to_string(size), "-d"}).status, 0) << label;
    const Picture dithered = readPicture(path("f000.bmp"));
    ASSERT_EQ(dithered.pixels.size(), source.size());
    std::vector<Rgba> entries;
    for (int e = 1; e < size; ++e) entries.push_back(tableEntry(path("f000.bmp"), size_t(e)));
    size_t beyondTwice = 0, mixed = 0;
    for (size_t i = 0; i < source.size(); ++i) {
      int nearest = squaredGap(entries[0], source[i]);
      for (const Rgba& e : entries) nearest = std::min(nearest, squaredGap(e, source[i]));
      const int taken = squaredGap(dithered.pixels[i], source[i]);
      beyondTwice += taken > 4 * nearest;
      mixed += taken > nearest;
    }
    EXPECT_EQ(beyondTwice, 0u) << label << ": pixels that took an entry past twice the nearest";
    EXPECT_GT(mixed, source.size() / 10) << label << ": the frame is dithered";
  }
}

// No dithered pixel lands further from its colour than the run's worst pixel does
// undithered: over a run of two unlike frames, at a palette that fits them well
// and at ones that fit them badly.
TEST_F(DitherTest, NoDotFartherThanTheRunsWorstUndithered) {
  auto dark = [](size_t x, size_t y) {
    const Rgba c = photoLike(x, y, 2);
    return Rgba{uint8_t(c.r / 3), uint8_t(c.g / 3), uint8_t(c.b / 3), 255};
  };
  writeImage(path("a.png"), 128, 128, [](size_t x, size_t y) { return photoLike(x, y, 0); });
  writeImage(path("b.png"), 128, 128, dark);
  const std::vector<Rgba> sources[2] = {readPicture(path("a.png")).pixels,
                                        readPicture(path("b.png")).pixels};
  // The largest squared gap of any pixel of the two frames from its chunk pixel.
  auto largest = [&] {
    int most = 0;
    for (int f = 0; f < 2; ++f) {
      const Picture chunk = readPicture(path("f" + std::to_string(f) + "00.bmp"));
      EXPECT_EQ(chunk.pixels.size(), sources[f].size());
      for (size_t i = 0; i < std::min(chunk.pixels.size(), sources[f].size()); ++i)
        most = std::max(most, squaredGap(chunk.pixels[i], sources[f][i]));
    }
    return most;
  };
  for (int size : {256, 32, 8}) {
    const std::string label = "-c " + std::to_string(size);
    ASSERT_EQ(run({"bob", "+a.png", "+b.png", "-o", "-c", std::to_string(size)}).status, 0)
        << label;
    const int undithered = largest();
    ASSERT_EQ(run({"bob", "+a.png", "+b.png", "-o", "-c", std::to_string(size), "-d"}).status, 0)
        << label;
    const int dithered = largest();
    EXPECT_LE(dithered, undithered) << label << ": squared distances";
    EXPECT_GT(undithered, 0) << label;
  }
}

// Pixels that keep their colour from one frame to the next keep their index, while
// the part that changes is dithered anew; index 0 is where it is undithered.
TEST_F(DitherTest, StillAreasStayStill) {
  // The left half is the same in both frames, the right half moves; a transparent
  // hole makes index 0 by alpha.
  auto frame = [](int f) {
    return [f](size_t x, size_t y) {
      if (std::hypot(double(x) - 96, double(y) - 20) < 10) return Rgba{0, 0, 0, 0};
      return photoLike(x, y, x < 64 ? 0 : f);
    };
  };
  writeImage(path("a.png"), 128, 128, frame(0));
  writeImage(path("b.png"), 128, 128, frame(3));
  RunResult undithered = run({"bob", "+a.png", "+b.png", "-c", "32"});
  ASSERT_EQ(undithered.status, 0) << undithered.out;
  const Indices plainA = readIndices(path("f000.bmp"));
  RunResult r = run({"bob", "+a.png", "+b.png", "-c", "32", "-d", "-p"});
  ASSERT_EQ(r.status, 0) << r.out;
  const Indices a = readIndices(path("f000.bmp")), b = readIndices(path("f100.bmp"));
  ASSERT_EQ(a.width, 128u);
  size_t stillChanged = 0, movedChanged = 0, zeroMoved = 0;
  for (size_t y = 0; y < 128; ++y)
    for (size_t x = 0; x < 128; ++x) {
      (x < 64 ? stillChanged : movedChanged) += a(x, y) != b(x, y);
      zeroMoved += (a(x, y) == 0) != (plainA(x, y) == 0);
    }
  EXPECT_EQ(stillChanged, 0u) << "still pixels whose index changed";
  EXPECT_GT(movedChanged, 1000u) << "the moving half changes";
  EXPECT_EQ(zeroMoved, 0u) << "pixels whose index 0 dithering changed";
  EXPECT_GT(std::count(a.at.begin(), a.at.end(), 0), 200) << "the hole is index 0";

  // The preview shows the dithered frames: each of its frames is that frame's chunk,
  // transparent where the chunk is index 0.
  for (int f = 0; f < 2; ++f) {
    const std::string chunkName = "f" + std::to_string(f) + "00.bmp";
    Picture preview = readPicture(path("bob-preview.gif") + "[" + std::to_string(f) + "]");
    Picture chunk = readPicture(path(chunkName));
    const Indices& at = f == 0 ? a : b;
    ASSERT_EQ(preview.pixels.size(), chunk.pixels.size());
    size_t differ = 0;
    for (size_t i = 0; i < chunk.pixels.size(); ++i)
      differ += preview.pixels[i].a == 0 ? at.at[i] != 0
                                         : !nearRgb(preview.pixels[i], chunk.pixels[i], 0);
    EXPECT_EQ(differ, 0u) << chunkName << ": preview pixels unlike the chunk's";
  }
}

// Mixes kept from one frame to the next belong to their palette: a frame dithered
// to another palette in between takes only that palette's entries, and the first
// palette gives the same indices again.
TEST(DitherMixes, KeptForOnePaletteOnly) {
  std::vector<uint8_t> rgba;
  for (size_t y = 0; y < 64; ++y)
    for (size_t x = 0; x < 64; ++x) {
      const Rgba c = photoLike(x * 2, y * 2, 0);
      rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
    }
  Palette wide, narrow;
  for (int e = 1; e < 64; ++e)
    wide.colours[size_t(e)] =
        Rgb{uint8_t(e % 4 * 80), uint8_t(e / 4 % 4 * 80), uint8_t(e / 16 * 80)};
  wide.count = 64;
  narrow = wide;
  narrow.count = 8;
  const ColourMap wideMap = makeColourMap(wide), narrowMap = makeColourMap(narrow);
  std::vector<uint8_t> first(64 * 64), between(64 * 64), again(64 * 64);
  ditherToPalette(wideMap, rgba.data(), 64, 64, first.data());
  ditherToPalette(narrowMap, rgba.data(), 64, 64, between.data());
  ditherToPalette(wideMap, rgba.data(), 64, 64, again.data());
  EXPECT_GT(*std::max_element(first.begin(), first.end()), 8) << "the wide palette is used";
  EXPECT_LT(*std::max_element(between.begin(), between.end()), 8);
  EXPECT_EQ(*std::min_element(between.begin(), between.end()), 1);
  EXPECT_TRUE(first == again);
}

// -d twice is off again: the same bytes as without it.
TEST_F(DitherTest, DitherToggles) {
  writeImage(path("a.png"), 128, 128, [](size_t x, size_t y) { return photoLike(x, y, 0); });
  ASSERT_EQ(run({"bob", "+a.png", "-c", "64"}).status, 0);
  const auto plain = chunkBytes();
  ASSERT_EQ(run({"bob", "+a.png", "-c", "64", "-d", "-d"}).status, 0);
  EXPECT_TRUE(chunkBytes() == plain);
  ASSERT_EQ(run({"bob", "+a.png", "-c", "64", "-d"}).status, 0);
  EXPECT_FALSE(chunkBytes() == plain);
}

}  // namespace
