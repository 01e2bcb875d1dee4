// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/flat_background.h"

#include <cstddef>
#include <vector>

FlatBackground measureFlatBackground(const uint8_t* rgba, uint32_t width, uint32_t height,
                                     Rgb key) {
  FlatBackground found;
  const size_t pixels = size_t(width) * height;
  auto opaque = [&](size_t i) { return rgba[4 * i + 3] != 0; };
  auto isKey = [&](size_t i) {
    const uint8_t* p = rgba + 4 * i;
    return opaque(i) && p[0] == key.r && p[1] == key.g && p[2] == key.b;
  };
  // The flood starts from every key pixel on the edge; `joined` marks the region.
  std::vector<uint8_t> joined(pixels, 0);
  std::vector<size_t> pending;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      if (!opaque(i)) continue;
      ++found.opaque;
      // The border tests come first and short-circuit, so the four neighbours are read only where
      // they exist.
      const bool edge = x == 0 || y == 0 || x + 1 == width || y + 1 == height || !opaque(i - 1) ||
                        !opaque(i + 1) || !opaque(i - width) || !opaque(i + width);
      if (!edge) continue;
      ++found.edge;
      if (!isKey(i)) continue;
      ++found.edgeKey;
      // Marked when pushed, not when popped, so a pixel enters `pending` once and is counted once
      // in `region`.
      joined[i] = 1;
      pending.push_back(i);
    }
  while (!pending.empty()) {
    const size_t i = pending.back();
    pending.pop_back();
    ++found.region;
    const uint32_t x = uint32_t(i % width), y = uint32_t(i / width);
    auto visit = [&](size_t n) {
      // isKey also demands opacity, so the flood cannot cross transparent pixels.
      if (!joined[n] && isKey(n)) {
        joined[n] = 1;
        pending.push_back(n);
      }
    };
    // Without the column tests, i - 1 or i + 1 would step into the neighbouring row.
    if (x > 0) visit(i - 1);
    if (x + 1 < width) visit(i + 1);
    if (y > 0) visit(i - width);
    if (y + 1 < height) visit(i + width);
  }
  return found;
}

bool hasFlatBackground(const uint8_t* rgba, uint32_t width, uint32_t height, Rgb key) {
  const FlatBackground found = measureFlatBackground(rgba, width, height, key);
  // Shares are compared by multiplying, so no count is divided by; a picture without opaque pixels
  // would pass both as 0 >= 0, hence region > 0. With 1000 opaque pixels, 200 on the edge, it
  // takes a region of 50 and 90 key pixels on the edge.
  return found.region > 0 && found.region * 1000 >= found.opaque * kFlatRegionPerMille &&
         found.edgeKey * 1000 >= found.edge * kFlatEdgePerMille;
}
