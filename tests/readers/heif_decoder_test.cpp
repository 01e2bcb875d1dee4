// SPDX-License-Identifier: GPL-3.0-or-later
// HEIC and AVIF files through libheif: frames against the same picture as PNG,
// turned upright, alpha kept, thumbnails only where large enough, and every image
// of a file with several.
#include "readers/heif_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "readers/frame_reader.h"
#include "test_support.h"

namespace {

class Heif : public ToolTest {};

// Reads the boxes of the first image of `bytes`, before anything is decoded.
::testing::AssertionResult infoOf(const std::vector<unsigned char>& bytes, HeifImageInfo* info) {
  std::string why;
  if (readHeifInfo(bytes, 0, info, &why)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

// A photograph-like picture of 2000 x 1500 as shown: a block at the top left (for the
// bars), one at the bottom right, a gentle gradient between.
Rgba shown(size_t x, size_t y) {
  if (x < 200 && y < 200) return Rgba{20, 200, 40, 255};
  if (x >= 1500 && y >= 1125) return Rgba{30, 40, 220, 255};
  return Rgba{uint8_t(60 + x / 20), uint8_t(40 + y / 20), 90, 255};
}

// HEIC and AVIF stills give the lines and the picture the same frame gives as PNG;
// one stored sideways, to be turned a quarter clockwise, comes out upright.
TEST_F(Heif, FramesGiveThePictureThePngGives) {
  writeImage(path("photo.png"), 2000, 1500, shown, "PNG");
  writeText(path("photo.heic"), heifStill(2000, 1500, shown, false));
  writeText(path("photo.avif"), heifStill(2000, 1500, shown, true));
  // Stored 1500 x 2000: stored (x, y) is shown at (1999 - y, x).
  HeifPicture sideways{1500, 2000, [](size_t x, size_t y) { return shown(1999 - y, x); }, false, 6,
                       0, nullptr, 0};
  writeText(path("turned.heic"), heifFile({sideways}, false));
  const Picture reference = resizedByLibrary(path("photo.png"), 256, 192);
  ASSERT_EQ(reference.width, 256u);
  ASSERT_EQ(reference.height, 192u);
  RunResult png = run({"bob", "+photo.png", "+photo.png", "-r", "8"});
  ASSERT_EQ(png.status, 0) << png.out << png.err;
  for (const std::string frame : {"photo.heic", "photo.avif", "turned.heic"}) {
    RunResult r = run({"bob", "+" + frame, "+" + frame, "-r", "8"});
    ASSERT_EQ(r.status, 0) << frame << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, renamedIn(png.out, "photo.png", frame)) << frame;
    expectFirstTwoChunksNear(reference, frame);
  }
}

// A photo as phones store it: a grid of 512 x 512 tiles reaching past the picture's
// sides, turned a quarter by its orientation, with a small thumbnail of another
// colour. It gives the lines and the picture the PNG gives.
TEST_F(Heif, PhoneGridOfTilesGivesThePictureThePngGives) {
  if (!heifWritesGrids()) GTEST_SKIP() << "this libheif cannot write grids of tiles";
  writeImage(path("photo.png"), 2000, 1500, shown, "PNG");
  HeifPicture grid{1500, 2000, [](size_t x, size_t y) { return shown(1999 - y, x); }, false, 6,
                   160, [](size_t, size_t) { return kBlue; }, 0, 512};
  writeText(path("phone.heic"), heifFile({grid}, false));
  HeifImageInfo info;
  ASSERT_TRUE(infoOf(bytesOf(readText(path("phone.heic"))), &info));
  EXPECT_EQ(info.columns, 2000u);
  EXPECT_EQ(info.rows, 1500u);
  RunResult png = run({"bob", "+photo.png", "+photo.png", "-r", "8"});
  ASSERT_EQ(png.status, 0) << png.out << png.err;
  RunResult r = run({"bob", "+phone.heic", "+phone.heic", "-r", "8"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, renamedIn(png.out, "photo.png", "phone.heic"));
  expectFirstTwoChunksNear(resizedByLibrary(path("photo.png"), 256, 192), "phone.heic");
}

// Every orientation is applied when the image is decoded, and the sides the boxes
// give before decoding are the sides shown.
TEST_F(Heif, ImagesAreTurnedAndMirroredAsStored) {
  // Stored 96 x 64: red at the top left, green at the top right, blue below.
  const auto stored = [](size_t x, size_t y) {
    if (y < 32) return x < 48 ? kRed : kGreen;
    return kBlue;
  };
  static const struct {
    int orientation;
    uint32_t columns, rows;
    Rgba topLeft, topRight;
  } cases[] = {{1, 96, 64, kRed, kGreen},   {2, 96, 64, kGreen, kRed},
               {3, 96, 64, kBlue, kBlue},   {6, 64, 96, kBlue, kRed},
               {8, 64, 96, kGreen, kBlue},  {5, 64, 96, kRed, kBlue}};
  for (const auto& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    HeifPicture picture{96, 64, stored, false, c.orientation, 0, nullptr, 0};
    const std::vector<unsigned char> bytes = bytesOf(heifFile({picture}, false));
    HeifImageInfo info;
    ASSERT_TRUE(infoOf(bytes, &info));
    EXPECT_EQ(info.columns, c.columns);
    EXPECT_EQ(info.rows, c.rows);
    OwnImage image;
    std::vector<unsigned char> icc;
    std::string why;
    ASSERT_TRUE(decodeHeif(bytes, 0, 0, 0, 0, &image, &icc, &why)) << why;
    ASSERT_EQ(image.width, c.columns);
    ASSERT_EQ(image.height, c.rows);
    ASSERT_EQ(image.channels, 3u);
    EXPECT_TRUE(icc.empty());
    const auto at = [&image](size_t x, size_t y) {
      const unsigned char* p = &image.samples[(y * image.width + x) * 3];
      return Rgba{p[0], p[1], p[2], 255};
    };
    EXPECT_TRUE(nearRgb(at(4, 4), c.topLeft, 16)) << at(4, 4);
    EXPECT_TRUE(nearRgb(at(image.width - 5, 4), c.topRight, 16)) << at(image.width - 5, 4);
  }
}

// An AVIF's alpha is kept: transparent pixels are index 0, opaque ones keep their colour.
TEST_F(Heif, AvifAlphaIsKept) {
  const auto disc = [](size_t x, size_t y) {
    const double d = std::hypot(double(x) - 127.5, double(y) - 127.5);
    const double alpha = std::min(1.0, std::max(0.0, (100.0 - d) / 8.0));
    return Rgba{250, 120, 30, uint8_t(std::lround(alpha * 255))};
  };
  writeText(path("disc.avif"), heifStill(256, 256, disc, true, true));
  writeImage(path("disc.png"), 256, 256, disc, "PNG");
  RunResult r = run({"bob", "+disc.avif", "+disc.avif", "-r", "7"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Picture reference = resizedByLibrary(path("disc.png"), 128, 128);
  ASSERT_EQ(reference.width, 128u);
  EXPECT_EQ(alphaMisses("f100.bmp", reference, 64, 192, 12), 0u);
  EXPECT_EQ(readIndices(path("f100.bmp"))(0, 0), 0);
}

// A thumbnail stands in only where it is at least the size the frame is resized to.
// Here it shows another colour, so the picture tells which was decoded.
TEST_F(Heif, ThumbnailsServeOnlyWhereLargeEnough) {
  HeifPicture picture{1024, 768, [](size_t, size_t) { return kRed; }, false, 1, 320,
                      [](size_t, size_t) { return kBlue; }, 0};
  writeText(path("thumbed.heic"), heifFile({picture}, false));
  HeifImageInfo info;
  ASSERT_TRUE(infoOf(bytesOf(readText(path("thumbed.heic"))), &info));
  EXPECT_EQ(info.thumbColumns, 320u);
  EXPECT_EQ(info.thumbRows, 240u);
  static const struct {
    const char* limit;
    Rgba colour;
  } cases[] = {{"8", kBlue}, {"9", kRed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-r ") + c.limit);
    RunResult r = run({"bob", "+thumbed.heic", "+thumbed.heic", "-r", c.limit});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(nearRgb(readPicture(path("f100.bmp")).at(100, 100), c.colour, 16));
    removeAllBut({"thumbed.heic", "compimg.exe"});
  }
}

// A file of several top-level images gives each as a frame NAME#i, in the file's order.
TEST_F(Heif, EveryImageOfABurstIsAFrame) {
  std::vector<HeifPicture> burst;
  for (Rgba colour : {kRed, kGreen, kBlue})
    burst.push_back({128, 128, [colour](size_t, size_t) { return colour; }, false, 1, 0, nullptr, 0});
  writeText(path("burst.heic"), heifFile(burst, false));
  EXPECT_EQ(countFrameImages(path("burst.heic")), 3u);
  RunResult r = run({"bob", "+burst.heic"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(frameLines("burst.heic", 0, 2)), std::string::npos) << r.out;
  const Rgba colours[] = {kRed, kGreen, kBlue};
  for (int i = 0; i < 3; ++i) {
    const Rgba got = readPicture(path("f" + std::to_string(i) + "00.bmp")).at(64, 64);
    EXPECT_TRUE(nearRgb(got, colours[i], 16)) << "image " << i << ": " << got;
  }
}

// Colours in other primaries, as an nclx box states them, are brought to sRGB; those
// in sRGB's primaries are taken as they are.
TEST_F(Heif, NclxColoursAreBroughtToSrgb) {
  const Rgba colour{120, 160, 110, 255};
  // Display P3's primaries to sRGB's, both with D65 white, on linear light.
  const double toSrgb[3][3] = {{1.2249, -0.2247, 0.0}, {-0.0420, 1.0419, 0.0}, {-0.0197, -0.0786, 1.0979}};
  const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const auto encoded = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
  const double in[3] = {linear(colour.r / 255.0), linear(colour.g / 255.0), linear(colour.b / 255.0)};
  uint8_t out[3];
  for (int k = 0; k < 3; ++k)
    out[k] = uint8_t(std::lround(255 * encoded(toSrgb[k][0] * in[0] + toSrgb[k][1] * in[1] + toSrgb[k][2] * in[2])));
  const Rgba converted{out[0], out[1], out[2], 255};
  ASSERT_FALSE(nearRgb(converted, colour, 6)) << "the colour barely changes: " << converted;
  static const struct {
    int primaries;
    Rgba want;
  } cases[] = {{12, converted}, {1, colour}};
  for (const auto& c : cases) {
    SCOPED_TRACE("primaries " + std::to_string(c.primaries));
    HeifPicture picture{64, 64, [colour](size_t, size_t) { return colour; }, false, 1, 0, nullptr,
                        c.primaries};
    writeText(path("p.heic"), heifFile({picture}, false));
    RunResult r = run({"bob", "+p.heic", "+p.heic"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* chunk : {"f000.bmp", "f100.bmp"}) {
      const Rgba got = readPicture(path(chunk)).at(32, 32);
      EXPECT_TRUE(nearRgb(got, c.want, 3)) << chunk << ": " << got << " for " << c.want;
    }
    removeAllBut({"compimg.exe"});
  }
}

}  // namespace
