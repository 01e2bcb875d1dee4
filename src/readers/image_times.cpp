// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/image_times.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "readers/animation.h"
#include "readers/byte_order.h"
#include "readers/png_chunks.h"
#include "readers/frame_reader.h"

// Files give each image a delay, and viewers do not show a delay of 10 ms or less
// as written: such images were made to flash by as fast as the viewer could go, and
// viewers hold them for 100 ms instead (a GIF's 0 or 1 cs is 10 cs). The times here
// are those a viewer shows, so a selection by time picks what the viewer has on
// screen then; the preview is played at 10 frames a second, which such an animation
// plays at too.

namespace {

// Delays in ticks of one den-th of a second, as a viewer holds them, laid end to end.
void layEndToEnd(const std::vector<int64_t>& delays, int64_t den, int64_t shortest,
                 ImageTimes* times) {
  times->num = 1;
  times->den = den;
  times->start.clear();
  int64_t at = 0;
  for (int64_t delay : delays) {
    times->start.push_back(at);
    at += delay * 100 <= den ? shortest : delay;
  }
  times->end = at;
}

bool gifTimes(const std::vector<unsigned char>& bytes, ImageTimes* times) {
  std::vector<uint32_t> centiseconds;
  if (!gifDelays(bytes, &centiseconds) || centiseconds.size() < 2) return false;
  layEndToEnd(std::vector<int64_t>(centiseconds.begin(), centiseconds.end()), 100, 10, times);
  return true;
}

// An animated WebP: the duration of each ANMF frame, in milliseconds.
bool webpTimes(const std::vector<unsigned char>& b, ImageTimes* times) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WEBP", 4) != 0)
    return false;
  const size_t total = std::min<size_t>(b.size(), size_t(le32(b, 4)) + 8);
  bool animated = false;
  std::vector<int64_t> delays;
  for (size_t at = 12; at + 8 <= total;) {
    const size_t length = le32(b, at + 4);
    if (at + 8 + length > total) return false;
    if (std::memcmp(&b[at], "ANIM", 4) == 0) animated = true;
    if (std::memcmp(&b[at], "ANMF", 4) == 0) {
      if (length < 16) return false;
      delays.push_back(le24(b, at + 8 + 12));
    }
    at += 8 + length + (length & 1);
  }
  if (!animated || delays.size() < 2) return false;
  layEndToEnd(delays, 1000, 100, times);
  return true;
}

// An animated PNG: the delay_num / delay_den seconds of each frame control chunk (a
// den of 0 is hundredths). The frames are those the chunks control; a default image
// without one before it is not part of the animation.
bool apngTimes(const std::vector<unsigned char>& b, ImageTimes* times) {
  if (!hasPngSignature(b)) return false;
  bool animated = false;
  std::vector<std::pair<int64_t, int64_t>> delays;  // seconds as num / den
  for (size_t at = 8; at + 12 <= b.size();) {
    PngChunk chunk;
    if (!pngChunkAt(b, at, &chunk)) return false;
    if (chunk.is("acTL")) animated = true;
    if (chunk.is("IEND")) break;
    if (chunk.is("fcTL")) {
      if (chunk.length < 26) return false;
      int64_t num = be16(chunk.data + 20);
      int64_t den = be16(chunk.data + 22);
      if (den == 0) den = 100;
      if (num * 100 <= den) num = 1, den = 10;  // at most 10 ms
      delays.emplace_back(num, den);
    }
    at = chunk.next;
  }
  if (!animated || delays.size() < 2) return false;
  // A tick is one lcm-th of a second, the lcm of the denominators; a file whose
  // times do not fit in that base exactly is taken as one without timing.
  int64_t den = 1;
  for (const auto& delay : delays) {
    den = std::lcm(den, delay.second);
    if (den > 0x7FFFFFFF) return false;
  }
  times->num = 1;
  times->den = den;
  times->start.clear();
  int64_t at = 0;
  for (const auto& delay : delays) {
    times->start.push_back(at);
    const int64_t ticks = delay.first * (den / delay.second);
    if (ticks > INT64_MAX - at) return false;
    at += ticks;
  }
  times->end = at;
  return true;
}

}  // namespace

bool imageTimes(const std::vector<unsigned char>& bytes, ImageTimes* times) {
  *times = ImageTimes();
  if (gifTimes(bytes, times) || webpTimes(bytes, times) || apngTimes(bytes, times)) return true;
  *times = ImageTimes();
  return false;
}

bool sourceTimes(const std::string& name, ImageTimes* times) {
  *times = countSource(name, true).times;
  return times->num > 0;
}
