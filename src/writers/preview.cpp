// SPDX-License-Identifier: GPL-3.0-or-later
#include "writers/preview.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kMaxCodes = 4096;
constexpr uint16_t kClear = 256, kEnd = 257;
constexpr uint16_t kDelay = 10;  // hundredths of a second: 10 frames a second

void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}

// Variable-length LZW codes, packed from the lowest bit, cut into sub-blocks.
struct CodeWriter {
  std::string data;
  uint32_t bits = 0;
  int count = 0;
  void put(uint32_t code, int size) {
    bits |= code << count;
    count += size;
    while (count >= 8) {
      data.push_back(char(bits & 0xFF));
      bits >>= 8;
      count -= 8;
    }
  }
  void flush() {
    if (count > 0) data.push_back(char(bits & 0xFF));
    bits = 0;
    count = 0;
  }
};

// The string table of one frame as an open-addressed hash from (prefix code, index)
// to code; a stamp per slot lets a clear code empty it without touching every slot.
struct CodeTable {
  static constexpr uint32_t kSlots = 1 << 14;
  std::vector<uint32_t> keys = std::vector<uint32_t>(kSlots);
  std::vector<uint16_t> codes = std::vector<uint16_t>(kSlots);
  std::vector<uint32_t> stamps = std::vector<uint32_t>(kSlots, 0);
  uint32_t stamp = 1;

  uint32_t slotOf(uint32_t key) const {
    uint32_t slot = (key * 2654435761u) >> 18;
    while (stamps[slot] == stamp && keys[slot] != key) slot = (slot + 1) & (kSlots - 1);
    return slot;
  }
};

void encodeLzw(std::string& out, const uint8_t* indices, size_t count) {
  CodeTable table;
  CodeWriter writer;
  int codeSize = 9;
  uint16_t nextCode = kEnd + 1;
  writer.put(kClear, codeSize);
  uint32_t prefix = indices[0];
  for (size_t i = 1; i < count; ++i) {
    uint32_t key = prefix << 8 | indices[i];
    uint32_t slot = table.slotOf(key);
    if (table.stamps[slot] == table.stamp) {
      prefix = table.codes[slot];
      continue;
    }
    writer.put(prefix, codeSize);
    if (nextCode < kMaxCodes) {
      table.keys[slot] = key;
      table.codes[slot] = nextCode;
      table.stamps[slot] = table.stamp;
      if (nextCode == (1u << codeSize) && codeSize < 12) ++codeSize;
      ++nextCode;
    } else {
      writer.put(kClear, codeSize);
      table.stamp++;
      codeSize = 9;
      nextCode = kEnd + 1;
    }
    prefix = indices[i];
  }
  writer.put(prefix, codeSize);
  writer.put(kEnd, codeSize);
  writer.flush();

  out.push_back(8);  // minimum code size
  for (size_t at = 0; at < writer.data.size(); at += 255) {
    size_t n = std::min<size_t>(255, writer.data.size() - at);
    out.push_back(char(n));
    out.append(writer.data, at, n);
  }
  out.push_back(0);
}

}  // namespace

GifPreview startPreview(uint16_t width, uint16_t height, const Palette& palette, bool transparent) {
  GifPreview preview;
  preview.width = width;
  preview.height = height;
  preview.transparent = transparent;
  std::string& out = preview.bytes;
  out = "GIF89a";
  put16(out, width);
  put16(out, height);
  out.push_back(char(0xF7));  // a global table of 256 entries
  out.push_back(0);           // background index
  out.push_back(0);
  for (const Rgb& c : palette.colours) out.append({char(c.r), char(c.g), char(c.b)});
  out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16);  // loop for ever
  put16(out, 0);
  out.push_back(0);
  return preview;
}

std::string previewFrame(const GifPreview& preview, const uint8_t* indices) {
  std::string out;
  out.append("\x21\xF9\x04", 3);
  // Transparent frames are cleared before the next, so nothing shows through.
  out.push_back(char(preview.transparent ? (2 << 2) | 1 : (1 << 2)));
  put16(out, kDelay);
  out.push_back(0);  // transparent index
  out.push_back(0);
  out.push_back(0x2C);
  put16(out, 0);
  put16(out, 0);
  put16(out, preview.width);
  put16(out, preview.height);
  out.push_back(0);  // no local table
  encodeLzw(out, indices, size_t(preview.width) * preview.height);
  return out;
}

void finishPreview(GifPreview& preview) { preview.bytes.push_back(0x3B); }
