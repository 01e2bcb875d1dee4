// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/selection.h"

#include <algorithm>

namespace {

// Products of a time, a rate and a time base reach past 64 bits; every value here
// is non-negative and the bounds on digits keep each product below 2^128.
__extension__ typedef unsigned __int128 Wide;

constexpr size_t kTimeDigits = 9, kTimeDecimals = 9;
constexpr size_t kRateDigits = 6, kRateDecimals = 3;
// Rates sample one frame a step, so the steps are bounded by the picks; this keeps
// k * (1 / rate) within the bounds above whatever the caller asks.
constexpr size_t kMostPicks = size_t(1) << 20;
constexpr uint32_t kTimeBaseLimit = 0x7FFFFFFF;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number at text[*at]: digits, then optionally a point and digits. `whole` and
// `decimals` are the digits before and after the point, as written.
struct Number {
  std::string whole, decimals;
  bool point = false;
};

bool readNumber(const std::string& text, size_t* at, Number* number) {
  *number = Number();
  while (*at < text.size() && isDigit(text[*at])) number->whole += text[(*at)++];
  if (number->whole.empty()) return false;
  if (*at < text.size() && text[*at] == '.') {
    number->point = true;
    ++*at;
    while (*at < text.size() && isDigit(text[*at])) number->decimals += text[(*at)++];
    if (number->decimals.empty()) return false;
  }
  return true;
}

bool startsWith(const std::string& text, size_t at, const char* word) {
  return text.compare(at, std::char_traits<char>::length(word), word) == 0;
}

// A frame number; values past 2^32 - 1 saturate there, past any file's last image.
uint64_t frameNumber(const Number& number) {
  uint64_t value = 0;
  for (char c : number.whole) value = std::min<uint64_t>(value * 10 + uint64_t(c - '0'), UINT32_MAX);
  return value;
}

// A decimal with at most `digits` before the point (more saturate at all nines
// when `saturate`, or fail) and `decimals` after it, trailing zeros aside.
bool toDecimal(const Number& number, size_t digits, size_t decimals, bool saturate,
               Decimal* out) {
  std::string whole = number.whole, fraction = number.decimals;
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.size() > decimals) return false;
  if (whole.size() > digits) {
    if (!saturate) return false;
    whole.assign(digits, '9');
  }
  out->num = 0;
  out->den = 1;
  for (char c : whole) out->num = out->num * 10 + uint64_t(c - '0');
  for (char c : fraction) {
    out->num = out->num * 10 + uint64_t(c - '0');
    out->den *= 10;
  }
  return true;
}

// One end of a range: a frame number, or seconds when followed by "s".
bool readEnd(const std::string& text, size_t* at, bool* seconds, uint64_t* frame, Decimal* time) {
  Number number;
  if (!readNumber(text, at, &number)) return false;
  *seconds = *at < text.size() && text[*at] == 's';
  if (!*seconds) {
    if (number.point) return false;
    *frame = frameNumber(number);
    return true;
  }
  ++*at;
  return toDecimal(number, kTimeDigits, kTimeDecimals, true, time);
}

bool before(const Decimal& a, const Decimal& b) { return Wide(a.num) * b.den < Wide(b.num) * a.den; }

}  // namespace

SelectionFault parseSelection(const std::string& text, Selection* selection) {
  *selection = Selection();
  Selection& s = *selection;
  size_t at = 0;
  if (text.empty()) return SelectionFault::kMalformed;
  if (text[0] != '/') {
    if (!readEnd(text, &at, &s.seconds, &s.first, &s.from)) return SelectionFault::kMalformed;
    s.range = Selection::Range::kOne;
    if (at < text.size() && text[at] == '-') {
      ++at;
      if (at == text.size() || text[at] == '/') {
        s.range = Selection::Range::kOpen;
      } else {
        bool seconds = false;
        if (!readEnd(text, &at, &seconds, &s.last, &s.to) || seconds != s.seconds)
          return SelectionFault::kMalformed;
        s.range = Selection::Range::kClosed;
      }
    }
  }
  if (at < text.size()) {
    if (text[at++] != '/' || s.range == Selection::Range::kOne) return SelectionFault::kMalformed;
    Number number;
    if (!readNumber(text, &at, &number)) return SelectionFault::kMalformed;
    if (startsWith(text, at, "fps")) {
      at += 3;
      s.perSecond = true;
      if (!toDecimal(number, kRateDigits, kRateDecimals, false, &s.rate) || s.rate.num == 0)
        return SelectionFault::kMalformed;
    } else {
      s.every = frameNumber(number);
      if (number.point || s.every == 0) return SelectionFault::kMalformed;
    }
    if (at != text.size()) return SelectionFault::kMalformed;
  }
  if (s.range == Selection::Range::kClosed &&
      (s.seconds ? before(s.to, s.from) : s.last < s.first))
    return SelectionFault::kBackwards;
  return SelectionFault::kNone;
}

bool needsTimes(const Selection& selection) { return selection.seconds || selection.perSecond; }

namespace {

// Times whose base and ticks the arithmetic below can take exactly.
bool usableTimes(const ImageTimes& t, uint32_t images) {
  if (t.num <= 0 || t.den <= 0 || t.num > kTimeBaseLimit || t.den > kTimeBaseLimit) return false;
  if (t.start.size() != images || images == 0 || t.start[0] != 0) return false;
  for (size_t i = 1; i < t.start.size(); ++i)
    if (t.start[i] < t.start[i - 1]) return false;
  return t.end >= t.start.back();
}

// The tick at which image i leaves the screen.
int64_t endOf(const ImageTimes& t, size_t i) {
  return i + 1 < t.start.size() ? t.start[i + 1] : t.end;
}

// The whole ticks up to seconds / divisor: floor(seconds / divisor in ticks).
Wide floorTicks(Wide secondsNum, Wide secondsDen, const ImageTimes& t) {
  return secondsNum * Wide(t.den) / (secondsDen * Wide(t.num));
}

// The image on screen at `tick`, inside the source's length: the last to start at or
// before it, so an image shown for no time is never the one on screen.
uint32_t shownAt(const ImageTimes& t, Wide tick) {
  auto after = std::upper_bound(t.start.begin(), t.start.end(), tick,
                                [](Wide value, int64_t start) { return value < Wide(start); });
  return uint32_t(after - t.start.begin() - 1);
}

void take(std::vector<uint32_t>* picked, const std::vector<uint32_t>& all, uint64_t every,
          size_t maxPicks) {
  for (size_t k = 0; k < all.size() && picked->size() < maxPicks; k += every)
    picked->push_back(all[k]);
}

}  // namespace

SelectionFault pickFrames(const Selection& s, uint32_t images, const ImageTimes& times,
                          size_t maxPicks, std::vector<uint32_t>* picked) {
  picked->clear();
  maxPicks = std::min(maxPicks, kMostPicks);
  using Range = Selection::Range;
  if (!s.seconds) {
    uint64_t first = s.range == Range::kAll ? 0 : s.first, last = s.last;
    if (s.range == Range::kOne) last = first;
    if (s.range == Range::kAll || s.range == Range::kOpen) {
      if (first >= images) return SelectionFault::kNoSuchFrames;
      last = images - 1;
    }
    if (last >= images) return SelectionFault::kNoSuchFrames;
    if (!s.perSecond) {
      for (uint64_t i = first; i <= last && picked->size() < maxPicks; i += s.every)
        picked->push_back(uint32_t(i));
      return SelectionFault::kNone;
    }
    if (!usableTimes(times, images)) return SelectionFault::kNoTiming;
    if (s.range == Range::kAll) {
      // The whole source, sampled from its first frame: the same as from 0 s.
      Selection whole = s;
      whole.seconds = true;
      whole.range = Range::kOpen;
      whole.from = Decimal();
      return pickFrames(whole, images, times, maxPicks, picked);
    }
    // From the start of image `first` to the end of image `last`, in steps of
    // 1 / rate seconds: rate.den / rate.num * den / num ticks.
    const Wide from = Wide(times.start[first]), to = Wide(endOf(times, last));
    for (Wide k = 0; picked->size() < maxPicks; ++k) {
      Wide tick = from + k * s.rate.den * Wide(times.den) / (Wide(s.rate.num) * Wide(times.num));
      if (tick >= to) break;
      picked->push_back(shownAt(times, tick));
    }
    return picked->empty() ? SelectionFault::kNoSuchFrames : SelectionFault::kNone;
  }

  if (!usableTimes(times, images)) return SelectionFault::kNoTiming;
  const Wide end = Wide(times.end);
  if (s.range == Range::kOne) {
    Wide tick = floorTicks(s.from.num, s.from.den, times);
    if (tick >= end) return SelectionFault::kNoSuchFrames;
    picked->push_back(shownAt(times, tick));
    return SelectionFault::kNone;
  }
  const bool closed = s.range == Range::kClosed;
  if (closed && !before(s.from, s.to)) return SelectionFault::kNoSuchFrames;  // from 2 s to before 2 s
  if (!s.perSecond) {
    // Every image on screen for some time from `from` up to before `to`.
    const Wide after = floorTicks(s.from.num, s.from.den, times);
    // Ticks before `to`: those below its ceiling.
    const Wide to = closed ? (Wide(s.to.num) * Wide(times.den) + Wide(s.to.den) * Wide(times.num) - 1) /
                                 (Wide(s.to.den) * Wide(times.num))
                           : end;
    std::vector<uint32_t> shown;
    for (uint32_t i = 0; i < images; ++i) {
      const Wide begin = Wide(times.start[i]), leave = Wide(endOf(times, i));
      if (leave > begin && leave > after && begin < to) shown.push_back(i);
    }
    take(picked, shown, s.every, maxPicks);
    return picked->empty() ? SelectionFault::kNoSuchFrames : SelectionFault::kNone;
  }
  // Sample k at from + k / rate seconds = (p r + k s q) / (q r), for from = p / q and
  // rate = r / s.
  const Wide den = Wide(s.from.den) * s.rate.num;
  for (Wide k = 0; picked->size() < maxPicks; ++k) {
    const Wide num = Wide(s.from.num) * s.rate.num + k * s.rate.den * s.from.den;
    if (closed && !(num * s.to.den < Wide(s.to.num) * den)) break;
    const Wide tick = floorTicks(num, den, times);
    if (tick >= end) break;
    picked->push_back(shownAt(times, tick));
  }
  return picked->empty() ? SelectionFault::kNoSuchFrames : SelectionFault::kNone;
}
