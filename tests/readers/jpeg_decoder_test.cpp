// SPDX-License-Identifier: GPL-3.0-or-later
// The EXIF orientation read from a JPEG's APP1 segment, and the segments it must
// not read past.
#include "readers/jpeg_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An APP1 payload: "Exif\0\0", a TIFF header of `order` whose first IFD is at
// `ifd`, then `rest`.
std::string exif(const std::string& order, uint32_t ifd, const std::string& rest) {
  const bool little = order == "II";
  std::string out = std::string("Exif\0\0", 6) + order;
  auto put16 = [&out, little](uint32_t v) {
    out += little ? std::string{char(v & 0xFF), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xFF)};
  };
  put16(42);
  put16(little ? ifd & 0xFFFF : ifd >> 16);
  put16(little ? ifd >> 16 : ifd & 0xFFFF);
  return out + rest;
}

// One IFD of `order` holding the single entry tag, type, count 1, value.
std::string ifdOf(const std::string& order, uint16_t tag, uint16_t type, uint16_t value,
                  uint16_t entries = 1) {
  const bool little = order == "II";
  std::string out;
  auto put16 = [&out, little](uint32_t v) {
    out += little ? std::string{char(v & 0xFF), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xFF)};
  };
  put16(entries);
  put16(tag);
  put16(type);
  put16(little ? 1 : 0);
  put16(little ? 0 : 1);
  put16(value);
  put16(0);
  return out;
}

TEST(JpegDecoder, ExifOrientationIsReadWithinItsSegment) {
  const struct {
    const char* name;
    std::string app1;
    int orientation;
  } cases[] = {
      {"little-endian, turned", exif("II", 8, ifdOf("II", 0x0112, 3, 6)), 6},
      {"big-endian, turned back", exif("MM", 8, ifdOf("MM", 0x0112, 3, 8)), 8},
      {"another tag only", exif("II", 8, ifdOf("II", 0x010F, 3, 6)), 0},
      {"orientation 9", exif("II", 8, ifdOf("II", 0x0112, 3, 9)), 0},
      {"orientation as a LONG", exif("II", 8, ifdOf("II", 0x0112, 4, 6)), 0},
      {"no Exif header", std::string("Exiv\0\0II*\0\x08\0\0\0", 14), 0},
      {"no byte order", exif("XX", 8, ifdOf("II", 0x0112, 3, 6)), 0},
      {"the IFD past the segment", exif("II", 4096, ifdOf("II", 0x0112, 3, 6)), 0},
      {"the IFD at the last 32-bit offset", exif("II", 0xFFFFFFFF, ifdOf("II", 0x0112, 3, 6)), 0},
      {"the IFD one before it", exif("MM", 0xFFFFFFFE, ifdOf("MM", 0x0112, 3, 6)), 0},
      {"more entries than the segment holds", exif("II", 8, ifdOf("II", 0x010F, 3, 6, 50)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.app1.data());
    EXPECT_EQ(exifOrientation(bytes, c.app1.size()), c.orientation);
  }
}

}  // namespace
