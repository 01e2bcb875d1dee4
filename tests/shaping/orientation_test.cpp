// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/orientation.h"

#include <gtest/gtest.h>

#include <vector>

#include "shaping/resample.h"

TEST(Orientation, OwnPicturesTurnAsTheirTagsSay) {
  // A 3 x 2 picture of samples 0 to 5, one channel: where sample 0 (top-left as
  // stored) lands, and the sides, for each tag.
  static const struct {
    int orientation;
    uint32_t width, height;
    unsigned char first[6];  // the turned picture, row by row
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  for (const auto& c : cases) {
    OwnImage image;
    image.width = 3;
    image.height = 2;
    image.channels = 1;
    image.samples = {0, 1, 2, 3, 4, 5};
    orientImage(image, c.orientation);
    EXPECT_EQ(image.width, c.width) << c.orientation;
    EXPECT_EQ(image.height, c.height) << c.orientation;
    EXPECT_EQ(image.samples, std::vector<unsigned char>(c.first, c.first + 6)) << c.orientation;
  }
}
