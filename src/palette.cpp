/*
 * Collects the opaque pixels of a run into one RGB list, reduces them to a table of at most 256
 * colours with the background at entry 0, and turns pixels into indices of that table. Data flows
 * one way: addToHistogram and mergeHistogram fill the list, buildPalette makes the table from it,
 * makeColourMap precomputes candidate entries for each cell of the colour cube, and mapToPalette
 * searches just the cell a pixel falls in. The cell number is packed in mapToPalette and unpacked
 * in candidatesFor, so both must keep the same layout.
 */
#include "palette.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "magick.h"

namespace {

constexpr size_t kMaxSamples = 1 << 18;
constexpr int kCellBits = 4;  // cells of 16 levels a channel
// At 4 bits a channel has 16 cells of 16 levels, so kCellSide - 1 also serves as the mask for a
// cell number.
constexpr int kCellSide = 1 << (8 - kCellBits);

inline uint32_t pack(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

inline int distance(const Rgb& a, int r, int g, int b) {
  int dr = a.r - r, dg = a.g - g, db = a.b - b;
  return dr * dr + dg * dg + db * db;
}

// The distinct colours other than background, in order of first appearance;
// false once there are more than 255 of them.
bool fewColours(const std::vector<std::vector<uint8_t>>& frames, Rgb background,
                std::vector<Rgb>* found) {
  // One bit for each 24-bit colour, 2 MB in all: c >> 6 picks the word and c & 63 the bit.
  std::vector<uint64_t> seen((1u << 24) / 64, 0);
  found->clear();
  const uint32_t bg = uint32_t(background.r) << 16 | uint32_t(background.g) << 8 | background.b;
  for (const auto& frame : frames) {
    // Runs of one colour skip the bit lookup; starting from bg skips a leading run of background
    // too.
    uint32_t last = bg;
    for (size_t i = 0; i + 2 < frame.size(); i += 3) {
      uint32_t c = pack(&frame[i]);
      if (c == last) continue;
      last = c;
      uint64_t bit = uint64_t(1) << (c & 63);
      if (c == bg || (seen[c >> 6] & bit) != 0) continue;
      seen[c >> 6] |= bit;
      found->push_back(Rgb{frame[i], frame[i + 1], frame[i + 2]});
      // On failure `found` holds 256 colours, so the caller has to replace it.
      if (found->size() > 255) return false;
    }
  }
  return true;
}

// Lets the library choose 255 colours for an even sample of the non-background pixels.
std::vector<Rgb> quantisedColours(const std::vector<std::vector<uint8_t>>& frames, Rgb background) {
  auto isBackground = [&](const uint8_t* px) { return Rgb{px[0], px[1], px[2]} == background; };
  size_t total = 0;
  for (const auto& frame : frames)
    for (size_t i = 0; i + 2 < frame.size(); i += 3) total += isBackground(&frame[i]) ? 0 : 1;
  // Integer division lets the sample grow to nearly twice kMaxSamples: 500000 pixels give step 1
  // and are all taken, 600000 give step 2 and 300000 samples.
  size_t step = std::max<size_t>(1, total / kMaxSamples);
  std::vector<uint8_t> sample;
  sample.reserve((total / step + 1) * 3);
  size_t index = 0;
  for (const auto& frame : frames) {
    for (size_t i = 0; i + 2 < frame.size(); i += 3) {
      // The short circuit advances index on non-background pixels only, so the stride ignores how
      // much background lies between them.
      if (isBackground(&frame[i]) || index++ % step != 0) continue;
      sample.insert(sample.end(), &frame[i], &frame[i] + 3);
    }
  }
  // Never 0 here, as buildPalette calls this only after more than 255 non-background colours were
  // found; the division by columns relies on that.
  size_t count = sample.size() / 3;
  size_t columns = std::min<size_t>(count, 512);
  // The image must be a full rectangle: 1000 samples give 512 columns and 2 rows, so 24 pixels are
  // padded.
  size_t rows = (count + columns - 1) / columns;
  // Pad the last row with the sample's own first pixels.
  for (size_t i = 0; sample.size() < columns * rows * 3; ++i) {
    // Copied out first, because the insert may reallocate the vector it reads from.
    uint8_t px[3] = {sample[i * 3], sample[i * 3 + 1], sample[i * 3 + 2]};
    sample.insert(sample.end(), px, px + 3);
  }

  WandPtr wand = makeWand();
  MagickConstituteImage(wand.get(), columns, rows, "RGB", CharPixel, sample.data());
  quantiseUndithered(wand.get(), 255);
  MagickExportImagePixels(wand.get(), 0, 0, columns, rows, "RGB", CharPixel, sample.data());
  std::vector<std::vector<uint8_t>> reduced(1);
  reduced[0] = std::move(sample);
  std::vector<Rgb> colours;
  // Gathers the distinct colours left after reduction; one equal to the background is dropped,
  // since entry 0 already holds it.
  fewColours(reduced, background, &colours);
  return colours;
}

std::vector<uint8_t> candidatesFor(const Palette& palette, int cell) {
  // Lowest level of the cell in each channel: cell 0x3A7 starts at red 48, green 160, blue 112.
  int lo[3] = {(cell >> (2 * kCellBits)) * kCellSide,
               ((cell >> kCellBits) & (kCellSide - 1)) * kCellSide,
               (cell & ((1 << kCellBits) - 1)) * kCellSide};
  // The nearest any entry can be to the cell's farthest point bounds the search.
  std::vector<int> nearDist(palette.count), farDist(palette.count);
  int bound = std::numeric_limits<int>::max();
  for (int e = 1; e < palette.count; ++e) {
    const Rgb& c = palette.colours[e];
    int v[3] = {c.r, c.g, c.b};
    int nearSum = 0, farSum = 0;
    for (int k = 0; k < 3; ++k) {
      int hi = lo[k] + kCellSide - 1;
      // For levels 48 to 63, an entry at 40 has near gap 8 and far gap 23, one at 50 has 0 and 13.
      int nearGap = v[k] < lo[k] ? lo[k] - v[k] : (v[k] > hi ? v[k] - hi : 0);
      int farGap = std::max(v[k] - lo[k], hi - v[k]);
      nearSum += nearGap * nearGap;
      farSum += farGap * farGap;
    }
    nearDist[e] = nearSum;
    farDist[e] = farSum;
    // The entry with the least farSum is at most that far from every colour in the cell, so an
    // entry whose nearSum is greater can't win anywhere in it. That entry always passes its own
    // bound, so the list is never empty when count > 1.
    bound = std::min(bound, farSum);
  }
  std::vector<uint8_t> candidates;
  for (int e = 1; e < palette.count; ++e)
    if (nearDist[e] <= bound) candidates.push_back(static_cast<uint8_t>(e));
  return candidates;
}

}  // namespace

void addToHistogram(ColourHistogram& histogram, const uint8_t* rgba, size_t pixels) {
  for (size_t p = 0; p < pixels; ++p, rgba += 4)
    if (rgba[3] != 0) histogram.rgb.insert(histogram.rgb.end(), rgba, rgba + 3);
}

// Appends in call order, which sets the order of first appearance and so the entry numbers of an
// exact palette.
void mergeHistogram(ColourHistogram& into, ColourHistogram&& from) {
  into.rgb.insert(into.rgb.end(), from.rgb.begin(), from.rgb.end());
  from.rgb.clear();
}

Palette buildPalette(const ColourHistogram& histogram, Rgb background) {
  const std::vector<std::vector<uint8_t>> frames{histogram.rgb};
  std::vector<Rgb> colours;
  if (!fewColours(frames, background, &colours)) colours = quantisedColours(frames, background);
  Palette palette;
  palette.colours[0] = background;
  for (const Rgb& c : colours) palette.colours[palette.count++] = c;
  return palette;
}

ColourMap makeColourMap(const Palette& palette) {
  ColourMap map;
  map.palette = palette;
  map.cells.resize(1u << (3 * kCellBits));
  // With the background alone the cells stay empty, and mapToPalette tests the same condition
  // before it looks in them.
  if (palette.count > 1)
    for (size_t cell = 0; cell < map.cells.size(); ++cell)
      map.cells[cell] = candidatesFor(palette, int(cell));
  return map;
}

void mapToPalette(const ColourMap& map, const uint8_t* rgb, size_t pixels, uint8_t* indices) {
  const Palette& palette = map.palette;
  // A packed colour has 24 bits, so this value matches none and the first opaque pixel is always
  // searched.
  uint32_t lastColour = 0xFFFFFFFF;
  uint8_t lastIndex = 0;
  for (size_t p = 0; p < pixels; ++p, rgb += 4) {
    if (rgb[3] == 0) {
      indices[p] = 0;
      continue;
    }
    uint32_t c = pack(rgb);
    if (c == lastColour) {
      indices[p] = lastIndex;
      continue;
    }
    uint8_t best = 0;
    if (palette.count > 1) {
      // Colour (50, 170, 120) gives steps 3, 10 and 7, hence cell 0x3A7.
      int cell = (rgb[0] >> (8 - kCellBits)) << (2 * kCellBits) |
                 (rgb[1] >> (8 - kCellBits)) << kCellBits | (rgb[2] >> (8 - kCellBits));
      int bestDist = std::numeric_limits<int>::max();
      for (uint8_t e : map.cells[cell]) {
        int d = distance(palette.colours[e], rgb[0], rgb[1], rgb[2]);
        // Candidates are in ascending order, so the strict comparison leaves a tie with the lower
        // entry.
        if (d < bestDist) {
          bestDist = d;
          best = e;
        }
      }
    }
    lastColour = c;
    lastIndex = best;
    indices[p] = best;
  }
}
