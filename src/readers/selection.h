// SPDX-License-Identifier: GPL-3.0-or-later
// Selections after "#": which images of a file with several become frames, by
// number or by the time they are shown.
#ifndef ZODIDI_READERS_SELECTION_H_
#define ZODIDI_READERS_SELECTION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readers/image_times.h"

/// An exact decimal number of seconds (or frames a second): num / den, den a power
/// of ten. Times hold at most 9 digits before the point (more saturate there) and 9
/// after; rates at most 6 before and 3 after.
struct Decimal {
  uint64_t num = 0, den = 1;
};

/// A selection parsed: [RANGE][/STEP]. RANGE is frame numbers (N, A-B, A-) or
/// seconds (Ns, As-Bs, As-); STEP is every S-th frame or R frames a second.
struct Selection {
  enum class Range { kAll, kOne, kClosed, kOpen } range = Range::kAll;
  bool seconds = false;       // the range is in seconds
  uint64_t first = 0, last = 0;  // frame numbers, when !seconds (saturating at 2^32 - 1)
  Decimal from, to;           // times, when seconds
  uint64_t every = 1;         // take every every-th frame
  bool perSecond = false;     // sample `rate` frames a second instead
  Decimal rate;
};

/// What is wrong with a selection, if anything.
enum class SelectionFault { kNone, kMalformed, kBackwards, kNoSuchFrames, kNoTiming };

/// Parses the text after "#". A step follows a range of several frames or stands
/// alone; a range that ends before it starts is kBackwards.
SelectionFault parseSelection(const std::string& text, Selection* selection);

/// Whether picking needs the times the images are shown.
bool needsTimes(const Selection& selection);

/// The images `selection` picks of a file holding `images` images, in order, into
/// `picked`, stopping after `maxPicks`. A rate may pick an image more than once.
/// `times` is read only when needsTimes; a source without timing (num 0) or whose
/// times do not describe its images is kNoTiming. A selection that picks nothing or
/// reaches past the last image is kNoSuchFrames.
SelectionFault pickFrames(const Selection& selection, uint32_t images, const ImageTimes& times,
                          size_t maxPicks, std::vector<uint32_t>* picked);

#endif  // ZODIDI_READERS_SELECTION_H_
