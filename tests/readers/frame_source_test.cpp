// SPDX-License-Identifier: GPL-3.0-or-later
// Planning and decoding one frame through the readers' interface.
#include "readers/frame_source.h"

#include <gtest/gtest.h>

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
      {300, 100, 512, 512, 300, 100},  // larger on both sides
      {1200, 400, 256, 128, 450, 150},  // 3/8 still covers 256 x 128
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) +
                              " for " + std::to_string(c.sizeColumns) + "x" +
                              std::to_string(c.sizeRows);
    const std::string file = path("photo.jpg");
    writeImage(file, c.width, c.height,
               [](size_t x, size_t y) { return Rgba{uint8_t(x), uint8_t(y), 90, 255}; }, "JPEG");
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

}  // namespace
