// SPDX-License-Identifier: GPL-3.0-or-later
// The resize filter through the real binary: point keeps the frame's own colours,
// lanczos is the default.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class ResizeFilterTest : public ToolTest {};

// One of `colours` chosen at random for each pixel: noise that any averaging of
// neighbours turns into colours of its own.
std::vector<Rgba> randomPixels(size_t count, const std::vector<Rgba>& colours, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Rgba> pixels(count);
  for (Rgba& p : pixels) p = colours[random() % colours.size()];
  return pixels;
}

std::vector<Rgba> someColours(size_t count) {
  std::vector<Rgba> colours;
  for (size_t i = 0; i < count; ++i)
    colours.push_back(Rgba{uint8_t(i * 37 % 256), uint8_t(i * 91 % 256), uint8_t(i * 53 % 256), 255});
  return colours;
}

// Scaled up by a whole factor (8 x 8 into 32 x 32), each source pixel becomes a
// solid 4 x 4 block of its own colour; scaled down (256 x 256 into 32 x 32, which a
// reduced PNG decode would average), each pixel is one of its 8 x 8 block's. With
// 200 colours in all, every colour is kept exactly.
TEST_F(ResizeFilterTest, PointMakesBlocksAndKeepsEveryColour) {
  const std::vector<Rgba> colours = someColours(200);
  const std::vector<Rgba> first = randomPixels(32 * 32, colours, 1);
  const std::vector<Rgba> small = randomPixels(8 * 8, colours, 2);
  const std::vector<Rgba> large = randomPixels(256 * 256, colours, 3);
  writeImage(path("first.png"), 32, 32, [&](size_t x, size_t y) { return first[y * 32 + x]; });
  writeImage(path("small.png"), 8, 8, [&](size_t x, size_t y) { return small[y * 8 + x]; });
  writeImage(path("large.png"), 256, 256, [&](size_t x, size_t y) { return large[y * 256 + x]; });
  RunResult r = run({"bob", "+first.png", "+small.png", "+large.png", "-f", "point", "-o"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  Picture kept = readPicture(path("f000.bmp")), up = readPicture(path("f100.bmp")),
          down = readPicture(path("f200.bmp"));
  ASSERT_EQ(up.width, 32u);
  ASSERT_EQ(down.width, 32u);
  size_t changed = 0, offBlock = 0, notInBlock = 0;
  for (size_t y = 0; y < 32; ++y)
    for (size_t x = 0; x < 32; ++x) {
      changed += kept.at(x, y) != first[y * 32 + x];
      offBlock += up.at(x, y) != small[(y / 4) * 8 + x / 4];
      bool found = false;
      for (size_t v = y * 8; v < y * 8 + 8 && !found; ++v)
        for (size_t u = x * 8; u < x * 8 + 8 && !found; ++u) found = down.at(x, y) == large[v * 256 + u];
      notInBlock += !found;
    }
  EXPECT_EQ(changed, 0u) << "pixels of the first frame off their own colour";
  EXPECT_EQ(offBlock, 0u) << "pixels of the scaled-up frame off their source pixel";
  EXPECT_EQ(notInBlock, 0u) << "pixels of the scaled-down frame that are none of their block's";

  // Lanczos makes colours of its own in both.
  RunResult lanczos = run({"bob", "+first.png", "+small.png", "+large.png", "-o"});
  ASSERT_EQ(lanczos.status, 0) << lanczos.out << lanczos.err;
  Picture smooth = readPicture(path("f100.bmp"));
  size_t smoothed = 0;
  for (size_t y = 0; y < 32; ++y)
    for (size_t x = 0; x < 32; ++x) smoothed += smooth.at(x, y) != small[(y / 4) * 8 + x / 4];
  EXPECT_GT(smoothed, 100u) << "lanczos should blend the blocks' edges";
}

// -f lanczos is the default: the same bytes as no -f, and as -f point then -f
// lanczos; JPEG and PNG frames alike, scaled down and up.
TEST_F(ResizeFilterTest, LanczosIsTheDefault) {
  auto photo = [](size_t x, size_t y) {
    return Rgba{uint8_t(x * 255 / 300), uint8_t(128 + 100 * std::sin(double(y) / 17)),
                uint8_t((x * y) % 256), 255};
  };
  writeImage(path("a.png"), 300, 200, photo);
  writeImage(path("b.jpg"), 600, 400, photo, "JPEG");
  writeImage(path("c.png"), 40, 30, photo);
  const std::vector<std::string> frames = {"bob", "+a.png", "+b.jpg", "+c.png", "-r", "7"};
  ASSERT_EQ(run(frames).status, 0);
  const auto plain = chunkBytes();
  ASSERT_EQ(plain.size(), 3u);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-f", "lanczos"}, {"-f", "point", "-f", "lanczos"}}) {
    std::vector<std::string> args = frames;
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(chunkBytes() == plain) << extra.back() << ": chunks differ from no -f";
  }
  RunResult point = run({"bob", "+a.png", "+b.jpg", "+c.png", "-r", "7", "-f", "point"});
  ASSERT_EQ(point.status, 0);
  EXPECT_FALSE(chunkBytes() == plain) << "point resizes otherwise";
}

TEST_F(ResizeFilterTest, AnUnknownFilterEndsTheRun) {
  writeSolid(path("a.png"), 16, 16, kRed);
  static const struct {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{"bob", "+a.png", "-f", "bicubic"},
       "Invalid resize filter: bicubic (the filters are lanczos and point)\n"},
      {{"bob", "+a.png", "-f", "Point"},
       "Invalid resize filter: Point (the filters are lanczos and point)\n"},
      {{"bob", "+a.png", "-f"}, "No parameter for option: -f\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, header("bob") + "Adding frame to search index: a.png\n" + c.last);
    EXPECT_FALSE(fileExists(path("f000.bmp"))) << c.args.back();
  }
}

}  // namespace
