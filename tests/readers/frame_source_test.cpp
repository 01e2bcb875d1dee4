// SPDX-License-Identifier: GPL-3.0-or-later
// Planning and decoding one frame through the readers' interface.
#include "readers/frame_source.h"

#include <gtest/gtest.h>

#include "readers/frame_reader.h"
#include "readers/video.h"
#include "test_support.h"

namespace {

class FramePlanning : public ToolTest {};

// A reduced JPEG decode never enlarges: asked for more than the picture holds on
// one side, it decodes at full size, by our decoder and by the library's alike.
TEST_F(FramePlanning, JpegReductionStopsAtFullSize) {
  static const struct {
    uint32_t width, height, sizeColumns, sizeRows, decodedColumns, decodedRows;
  } cases[] = {
      {300, 100, 256, 128, 300, 100},  // taller than the picture: no reduction
      {100, 300, 128, 256, 100, 300},
      {300, 100, 512, 512, 300, 100},   // larger on both sides
      {1200, 400, 256, 128, 450, 150},  // 3/8 still covers 256 x 128
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " for " +
                              std::to_string(c.sizeColumns) + "x" + std::to_string(c.sizeRows);
    const std::string file = path("photo.jpg");
    writeImage(
        file, c.width, c.height,
        [](size_t x, size_t y) {
          return Rgba{uint8_t(x), uint8_t(y), 90, 255};
        },
        "JPEG");
    for (bool own : {true, false}) {
      const AnimationSet none;
      FrameReading reading;
      ASSERT_TRUE(openFrame(none, file, FrameSource{}, &reading)) << label << ": " << reading.why;
      planFrame(&reading, FrameSize{c.sizeColumns, c.sizeRows}, FrameFilter::kLanczos);
      EXPECT_EQ(reading.plan.decoded, (FrameSize{c.decodedColumns, c.decodedRows})) << label;
      reading.plan.resizeOwn = own;
      ASSERT_TRUE(decodeOwn(&reading) && decodeToLibrary(&reading)) << label << ": " << reading.why;
      if (own) {
        ASSERT_TRUE(reading.ownReady) << label;
        EXPECT_EQ(reading.own.width, c.decodedColumns) << label;
        EXPECT_EQ(reading.own.height, c.decodedRows) << label;
      } else {
        ASSERT_NE(reading.wand, nullptr) << label;
        EXPECT_EQ(MagickGetImageWidth(reading.wand.get()), c.decodedColumns) << label;
        EXPECT_EQ(MagickGetImageHeight(reading.wand.get()), c.decodedRows) << label;
      }
    }
  }
}

class FrameLoaders : public ToolTest {};

// Each file goes to its loader's row, the same one whether its format is sought in
// its bytes or taken from the frame list's count: an animated PNG is a clip, a plain
// one is the PNG row's, WebP and HEIF files have rows of their own, and the library
// takes the rest.
TEST_F(FrameLoaders, EachFileGoesToItsRow) {
  ensureMagick();
  auto stripes = [](size_t x, size_t) { return x % 2 ? kRed : kBlue; };
  writeImage(path("still.png"), 12, 6, stripes);
  writeImage(path("photo.jpg"), 12, 6, stripes, "JPEG");
  writeImage(path("pages.tif"), 12, 6, stripes, "TIFF");
  writeImage(path("one.gif"), 12, 6, stripes, "GIF");
  writeText(path("still.webp"), webpStill(12, 6, stripes, true));
  writeText(path("photo.heic"), heifStill(12, 6, stripes, false));
  writeText(path("photo.avif"), heifStill(12, 6, stripes, true));
  for (const char* clip : {"apng", "mp4"})
    ASSERT_NO_FATAL_FAILURE(
        makeClip({"-f", "lavfi", "-i", "testsrc2=s=12x6:r=10", "-frames:v", "3", "-f", clip,
                  path(std::string(clip) == "apng" ? "moving.png" : "clip.mp4")}));
  static const struct {
    const char* file;
    FrameFormat kind;
    const char* format;
    size_t images;
  } cases[] = {
      {"still.png", FrameFormat::kPng, "PNG", 1},
      {"photo.jpg", FrameFormat::kJpeg, "JPEG", 1},
      {"pages.tif", FrameFormat::kOther, "TIFF", 1},
      {"one.gif", FrameFormat::kOther, "GIF", 1},
      {"still.webp", FrameFormat::kWebp, "WEBP", 1},
      {"photo.heic", FrameFormat::kHeif, "HEIC", 1},
      {"photo.avif", FrameFormat::kHeif, "HEIC", 1},  // the row's one name for libheif's files
      {"moving.png", FrameFormat::kClip, kClipFormat, 3},
      {"clip.mp4", FrameFormat::kClip, kClipFormat, 3},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFrameBytes(path(c.file), &bytes)) << c.file;
    FrameProbe sought, taken;
    std::string why;
    ASSERT_TRUE(probeFrame(bytes, path(c.file), &sought, &why)) << c.file << ": " << why;
    EXPECT_EQ(sought.kind, c.kind) << c.file;
    EXPECT_EQ(sought.format, c.format) << c.file;
    EXPECT_EQ(sought.columns, 12u) << c.file;
    EXPECT_EQ(sought.rows, 6u) << c.file;
    const SourceCount count = countSource(path(c.file), false);
    EXPECT_EQ(count.images, c.images) << c.file;
    EXPECT_EQ(count.clip, c.kind == FrameFormat::kClip) << c.file;
    EXPECT_EQ(count.format, c.format) << c.file;
    ASSERT_TRUE(probeFrameAs(bytes, count.format, &taken, &why)) << c.file << ": " << why;
    EXPECT_EQ(taken.kind, sought.kind) << c.file;
    EXPECT_EQ(taken.columns, sought.columns) << c.file;
    EXPECT_EQ(taken.rows, sought.rows) << c.file;
  }
}

}  // namespace
