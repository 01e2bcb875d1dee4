// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/crop.h"

#include <cstring>

namespace {

// Reads decimal digits at text[*at] into *value, at most 9 of them; false if there are none.
bool readNumber(const std::string& text, size_t* at, uint32_t* value) {
  size_t digits = 0;
  uint32_t number = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    // Nine digits reach at most 999999999, which fits 32 bits, so the sum cannot wrap; a tenth
    // digit refuses the whole text, leading zeros included.
    if (++digits > 9) return false;
    number = number * 10 + uint32_t(text[*at] - '0');
    ++*at;
  }
  *value = number;
  return digits > 0;
}

bool readChar(const std::string& text, size_t* at, char wanted) {
  if (*at >= text.size() || text[*at] != wanted) return false;
  ++*at;
  return true;
}

}  // namespace

bool parseCropRect(const std::string& text, CropRect* rect) {
  // Filled apart from *rect, which therefore keeps its old value whenever the text is refused.
  CropRect read;
  size_t at = 0;
  // Each step starts where the last one stopped: "64x32+0+8" gives 64, 32, 0 and 8, and the final
  // test of `at` refuses anything left over, such as a trailing space.
  if (!readNumber(text, &at, &read.columns) || !readChar(text, &at, 'x') ||
      !readNumber(text, &at, &read.rows) || !readChar(text, &at, '+') ||
      !readNumber(text, &at, &read.x) || !readChar(text, &at, '+') ||
      !readNumber(text, &at, &read.y) || at != text.size())
    return false;
  if (read.columns == 0 || read.rows == 0) return false;
  read.set = true;
  *rect = read;
  return true;
}

std::string cropText(const CropRect& rect) {
  return std::to_string(rect.columns) + "x" + std::to_string(rect.rows) + "+" +
         std::to_string(rect.x) + "+" + std::to_string(rect.y);
}

bool cropFits(const CropRect& rect, uint32_t columns, uint32_t rows) {
  // Summed in 64 bits, since a 32-bit x + columns could wrap to a small number and seem to fit.
  return uint64_t(rect.x) + rect.columns <= columns && uint64_t(rect.y) + rect.rows <= rows;
}

void cropImage(OwnImage* image, const CropRect& rect) {
  // Deep samples take two bytes, so a deep RGBA pixel is 8 bytes and a row of 10 is 80.
  const size_t pixelBytes = size_t(image->channels) * (image->deep ? 2 : 1);
  const size_t rowBytes = size_t(rect.columns) * pixelBytes;
  unsigned char* samples = image->samples.data();
  // Rows move toward the start only, so the cut is made in place.
  for (uint32_t r = 0; r < rect.rows; ++r)
    std::memmove(samples + r * rowBytes,
                 samples + ((size_t(rect.y) + r) * image->width + rect.x) * pixelBytes, rowBytes);
  // Changed only after the copy, whose source offsets step by the old width.
  image->width = rect.columns;
  image->height = rect.rows;
  image->samples.resize(rowBytes * rect.rows);
}
