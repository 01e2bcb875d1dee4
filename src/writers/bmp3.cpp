// SPDX-License-Identifier: GPL-3.0-or-later
#include "writers/bmp3.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFileHeaderBytes = 14, kInfoHeaderBytes = 40, kTableBytes = 256 * 4;

void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xFF);
}

// One row in RLE8 into `out`, which holds 2 x columns bytes at least; returns its
// end. Runs of a repeated index go as (count, index); stretches without repeats as
// absolute blocks (0, count, indices..., padded to an even length).
char* encodeRow(const uint8_t* row, uint32_t columns, char* out) {
  uint32_t x = 0;
  while (x < columns) {
    uint32_t run = 1;
    while (x + run < columns && run < 255 && row[x + run] == row[x]) ++run;
    if (run >= 3 || x + run == columns) {
      *out++ = char(run);
      *out++ = char(row[x]);
      x += run;
      continue;
    }
    // Gather literals until a run of three begins.
    uint32_t end = x;
    while (end < columns && end - x < 255) {
      if (end + 2 < columns && row[end] == row[end + 1] && row[end] == row[end + 2]) break;
      ++end;
    }
    uint32_t count = end - x;
    if (count < 3) {
      // Absolute mode needs at least three indices; shorter stretches go as runs of one.
      for (uint32_t i = 0; i < count; ++i) {
        *out++ = char(1);
        *out++ = char(row[x + i]);
      }
    } else {
      *out++ = char(0);
      *out++ = char(count);
      std::memcpy(out, row + x, count);
      out += count;
      if (count % 2 != 0) *out++ = char(0);
    }
    x = end;
  }
  return out;
}

}  // namespace

std::string encodeBmp3(const uint8_t* indices, size_t stride, uint32_t columns, uint32_t rows,
                       const Palette& palette) {
  std::string out;
  out.reserve(kFileHeaderBytes + kInfoHeaderBytes + kTableBytes + size_t(columns) * rows / 2);
  out.append("BM");
  put32(out, 0);  // file size, set below
  put32(out, 0);
  put32(out, kFileHeaderBytes + kInfoHeaderBytes + kTableBytes);
  put32(out, kInfoHeaderBytes);
  put32(out, columns);
  put32(out, rows);  // positive: bottom row first
  put16(out, 1);     // planes
  put16(out, 8);     // bits per pixel
  put32(out, 1);     // BI_RLE8
  put32(out, 0);     // image bytes, set below
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  put32(out, 256);  // colours used
  put32(out, 256);  // colours important
  for (const Rgb& c : palette.colours) {
    out.push_back(char(c.b));
    out.push_back(char(c.g));
    out.push_back(char(c.r));
    out.push_back(char(0));
  }
  const size_t pixelsAt = out.size();
  // A row takes at most two bytes an index (runs of one) and its end.
  std::vector<char> line(2 * size_t(columns) + 2);
  for (uint32_t y = rows; y-- > 0;) {
    char* end = encodeRow(indices + y * stride, columns, line.data());
    *end++ = char(0);
    *end++ = char(y == 0 ? 1 : 0);  // end of line, or end of bitmap after the last
    out.append(line.data(), size_t(end - line.data()));
  }
  set32(out, 2, uint32_t(out.size()));
  set32(out, 34, uint32_t(out.size() - pixelsAt));
  return out;
}
