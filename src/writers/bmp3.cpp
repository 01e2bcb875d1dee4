// SPDX-License-Identifier: GPL-3.0-or-later
#include "writers/bmp3.h"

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

// One row in RLE8: runs of a repeated index as (count, index); stretches without
// repeats as absolute blocks (0, count, indices..., padded to an even length).
void encodeRow(std::string& out, const uint8_t* row, uint32_t columns) {
  uint32_t x = 0;
  while (x < columns) {
    uint32_t run = 1;
    while (x + run < columns && run < 255 && row[x + run] == row[x]) ++run;
    if (run >= 3 || x + run == columns) {
      out.push_back(char(run));
      out.push_back(char(row[x]));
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
        out.push_back(char(1));
        out.push_back(char(row[x + i]));
      }
    } else {
      out.push_back(char(0));
      out.push_back(char(count));
      out.append(reinterpret_cast<const char*>(row + x), count);
      if (count % 2 != 0) out.push_back(char(0));
    }
    x = end;
  }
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
  for (uint32_t y = rows; y-- > 0;) {
    encodeRow(out, indices + y * stride, columns);
    out.push_back(char(0));
    out.push_back(char(y == 0 ? 1 : 0));  // end of line, or end of bitmap after the last
  }
  set32(out, 2, uint32_t(out.size()));
  set32(out, 34, uint32_t(out.size() - pixelsAt));
  return out;
}
