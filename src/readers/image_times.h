// SPDX-License-Identifier: GPL-3.0-or-later
// When each image of a source with timing is on screen.
#ifndef ZODIDI_READERS_IMAGE_TIMES_H_
#define ZODIDI_READERS_IMAGE_TIMES_H_

#include <cstdint>
#include <string>
#include <vector>

/// The display times of a source's images, in the source's own time base: one tick
/// is num / den seconds. A source without timing (a still, a multi-page TIFF) has
/// num 0 and no starts.
struct ImageTimes {
  int64_t num = 0, den = 1;
  std::vector<int64_t> start;  // tick at which image i is first shown; start[0] is 0, never decreasing
  int64_t end = 0;             // tick at which the last image leaves the screen
};

/// The display times of a file's images, read without decoding a pixel: those of a
/// GIF, animated WebP or animated PNG from its headers, a video clip's from its
/// packets. False, with `times` empty, for a source without timing or one that
/// cannot be read.
bool sourceTimes(const std::string& name, ImageTimes* times);
/// The same for a GIF, animated WebP or animated PNG file's bytes.
bool imageTimes(const std::vector<unsigned char>& bytes, ImageTimes* times);

#endif  // ZODIDI_READERS_IMAGE_TIMES_H_
