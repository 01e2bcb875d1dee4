// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/colour_key.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "run/magick.h"

namespace {

// How far out from a keyed pixel the key's colour cast is taken out of its neighbours.
constexpr int kSpillReach = 2;

// How far around an edge pixel the pixels further in are looked at for its colour.
constexpr int kDonorReach = kSpillReach;

// How far, as a share of the distance between them, a hue may lie off the line from
// the key's hue to the hue inside it and still count as a mix of the two.
constexpr float kMixWidth = 0.2f;

// How far, as a share of how far it is pulled toward the key, a mix's hue may lie
// off that line: a pixel that differs from its neighbour in other ways is no mix.
constexpr float kPullWidth = 0.5f;

// The share of the tolerance over which alpha ramps from 0 up to opaque beyond it.
constexpr float kSoftBand = 0.5f;

bool readTolerance(const std::string& text, double* tolerance) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
    return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end == '%') ++end;
  if (*end != '\0' || !(value >= 0.0 && value <= 100.0)) return false;
  *tolerance = value;
  return true;
}

bool readColour(const std::string& text, Rgb* colour) {
  if (text.empty()) return false;
  PixelPtr pixel = makePixel();
  if (PixelSetColor(pixel.get(), text.c_str()) != MagickTrue) return false;
  auto level = [](double value) { return uint8_t(std::lround(std::clamp(value, 0.0, 1.0) * 255)); };
  *colour = Rgb{level(PixelGetRed(pixel.get())), level(PixelGetGreen(pixel.get())),
                level(PixelGetBlue(pixel.get()))};
  return true;
}

// The picture as RGBA of its own depth.
template <typename Sample>
std::vector<unsigned char> asRgba(const OwnImage& image, Sample full) {
  const size_t pixels = size_t(image.width) * image.height;
  std::vector<unsigned char> out(pixels * 4 * sizeof(Sample));
  const auto* in = reinterpret_cast<const Sample*>(image.samples.data());
  auto* rgba = reinterpret_cast<Sample*>(out.data());
  const unsigned channels = image.channels;
  for (size_t p = 0; p < pixels; ++p, in += channels, rgba += 4) {
    if (channels <= 2) {
      rgba[0] = rgba[1] = rgba[2] = in[0];
    } else {
      rgba[0] = in[0];
      rgba[1] = in[1];
      rgba[2] = in[2];
    }
    rgba[3] = channels % 2 == 0 ? in[channels - 1] : full;
  }
  return out;
}

// castLevel of one pixel of 8 or 16 bits a sample.
template <typename Sample>
float castIn(const Sample* pixel, const KeyCast& cast) {
  return float(castLevel(cast, pixel[0], pixel[1], pixel[2]));
}

// Lowers the cast's channels of one pixel by what they stand above the others
// beyond `kept`, the cast the picture itself has there.
template <typename Sample>
void takeOutCast(Sample* pixel, const KeyCast& cast, float kept) {
  const float spill = castIn(pixel, cast) - std::max(kept, 0.0f);
  if (spill <= 0.0f) return;
  for (int k = 0; k < 3; ++k)
    if (cast.high[k]) pixel[k] = Sample(std::lround(float(pixel[k]) - spill));
}

// What keying made of a pixel: transparent, in the soft band, or left as it is.
enum KeyState : uint8_t { kKeyed, kSoft, kLeft };

// How many pixels (counted as a king moves) each pixel lies from the nearest keyed
// or soft one, up to `cap`: two passes, each taking the least of the neighbours it has seen.
std::vector<uint8_t> keyDistances(const std::vector<uint8_t>& state, uint32_t width,
                                  uint32_t height, uint8_t cap) {
  std::vector<uint8_t> distance(state.size(), cap);
  auto relax = [&](size_t p, long x, long y) {
    if (x < 0 || y < 0 || x >= long(width) || y >= long(height)) return;
    const uint8_t next = uint8_t(distance[size_t(y) * width + size_t(x)] + 1);
    if (next < distance[p]) distance[p] = next;
  };
  for (long y = 0; y < long(height); ++y)
    for (long x = 0; x < long(width); ++x) {
      const size_t p = size_t(y) * width + size_t(x);
      if (state[p] != kLeft) {
        distance[p] = 0;
        continue;
      }
      relax(p, x - 1, y);
      relax(p, x - 1, y - 1);
      relax(p, x, y - 1);
      relax(p, x + 1, y - 1);
    }
  for (long y = long(height) - 1; y >= 0; --y)
    for (long x = long(width) - 1; x >= 0; --x) {
      const size_t p = size_t(y) * width + size_t(x);
      relax(p, x + 1, y);
      relax(p, x + 1, y + 1);
      relax(p, x, y + 1);
      relax(p, x - 1, y + 1);
    }
  return distance;
}

// The pixel an edge pixel's colour is unmixed from: its hue and its share in the
// edge pixel's hue, against the key's.
struct Unmix {
  bool found = false;
  float cast = 0.0f;  // the most key cast of the pixels looked at
  float gap = 0.0f;
  float share = 0.0f;
  float hue[3] = {0.0f, 0.0f, 0.0f};
};

// Looks within kDonorReach of pixel p, among the pixels `donor` holds, for the one
// whose hue mixed with the key's gives p's `hue`, of light nearest p's `light`: in
// a decoded clip the light is sharp where the hue is not. False when none is.
template <typename Sample, typename Light, typename Donor>
bool unmixFrom(const Sample* rgba, uint32_t width, uint32_t height, size_t p, const float* hue,
               float light, const float* keyHue, const KeyCast& cast, Light lightOf, Donor donor,
               Unmix* unmix) {
  const long x = long(p % width), y = long(p / width);
  for (long ny = std::max(0L, y - kDonorReach); ny <= std::min(long(height) - 1, y + kDonorReach);
       ++ny)
    for (long nx = std::max(0L, x - kDonorReach); nx <= std::min(long(width) - 1, x + kDonorReach);
         ++nx) {
      const size_t q = size_t(ny) * width + size_t(nx);
      if (q == p || !donor(q)) continue;
      const Sample* in = rgba + 4 * q;
      if (cast.any) unmix->cast = std::max(unmix->cast, castIn(in, cast));
      const float inLight = lightOf(in);
      const float gap = std::abs(inLight - light);
      if (unmix->found && gap >= unmix->gap) continue;
      float innerHue[3], along = 0.0f, span = 0.0f;
      for (int k = 0; k < 3; ++k) {
        innerHue[k] = float(in[k]) - inLight;
        along += (hue[k] - keyHue[k]) * (innerHue[k] - keyHue[k]);
        span += (innerHue[k] - keyHue[k]) * (innerHue[k] - keyHue[k]);
      }
      const float share = span > 0.0f ? std::clamp(along / span, 0.0f, 1.0f) : 1.0f;
      // Only a hue that lies between the key's and the inner one's is a mix of
      // them: a black outline around a yellow body on magenta is neither.
      float off = 0.0f;
      for (int k = 0; k < 3; ++k) {
        const float onLine = keyHue[k] + share * (innerHue[k] - keyHue[k]);
        off += (hue[k] - onLine) * (hue[k] - onLine);
      }
      const float tube = std::min(kMixWidth, kPullWidth * (1.0f - share));
      if (off > tube * tube * span) continue;
      unmix->found = true;
      unmix->gap = gap;
      unmix->share = share;
      for (int k = 0; k < 3; ++k) unmix->hue[k] = innerHue[k];
    }
  return unmix->found;
}

template <typename Sample>
void keyRgba(Sample* rgba, uint32_t width, uint32_t height, const ColourKey& key, float full) {
  const size_t pixels = size_t(width) * height;
  const float scale = full / 255.0f;
  const float keyColour[3] = {key.colour.r * scale, key.colour.g * scale, key.colour.b * scale};
  // The tolerance is a share of the black-to-white distance, sqrt(3) full levels.
  const float near = float(key.tolerance / 100.0) * std::sqrt(3.0f) * full;
  const float band = std::max(near * kSoftBand, 1.0f);
  auto distanceOf = [&](const Sample* pixel) {
    float squared = 0.0f;
    for (int k = 0; k < 3; ++k) {
      const float step = float(pixel[k]) - keyColour[k];
      squared += step * step;
    }
    return std::sqrt(squared);
  };
  // Light as BT.601 weighs it; a colour's hue is what it has beyond its light.
  auto lightOf = [](const auto* pixel) {
    return 0.299f * float(pixel[0]) + 0.587f * float(pixel[1]) + 0.114f * float(pixel[2]);
  };
  const float keyLight = lightOf(keyColour);
  const float keyHue[3] = {keyColour[0] - keyLight, keyColour[1] - keyLight,
                           keyColour[2] - keyLight};
  std::vector<uint8_t> state(pixels, kLeft);
  for (size_t p = 0; p < pixels; ++p) {
    const float distance = distanceOf(rgba + 4 * p);
    if (distance <= near) {
      rgba[4 * p + 3] = 0;
      state[p] = kKeyed;
    } else if (distance < near + band) {
      state[p] = kSoft;
    }
  }
  // The edge: every pixel left as it is within kSpillReach of a keyed or soft one.
  // Its colour is a mix of the key and the picture's colour further in; a soft
  // pixel's too, so the pixels next to it are not trusted as the picture's.
  const std::vector<uint8_t> inward = keyDistances(state, width, height, kSpillReach + 1);
  auto edge = [&](size_t p) { return inward[p] >= 1 && inward[p] <= kSpillReach; };
  // Soft pixels, and the edge pixels, are mended from pixels further in, ring by
  // ring from the innermost: a mended pixel may lend its colour to the one outside
  // it, and the result does not hang on the order of the rows.
  const KeyCast cast = keyCastOf(key.colour);
  for (int ring = kSpillReach; ring >= 0; --ring)
    for (size_t p = 0; p < pixels; ++p) {
      if (inward[p] != ring || !(state[p] == kSoft || (state[p] == kLeft && edge(p)))) continue;
      Sample* pixel = rgba + 4 * p;
      // Across the soft band the pixel seen is kept x its own colour + (1 - kept)
      // x the key; along the edge its colour cast comes from the key beside it,
      // mostly in hue: a decoded clip's colour planes are coarser than its light.
      const float kept = state[p] == kSoft ? (distanceOf(pixel) - near) / band : 1.0f;
      float light = lightOf(pixel);
      if (kept < 1.0f) {
        light = (light - (1.0f - kept) * keyLight) / std::max(kept, 1e-3f);
        pixel[3] = Sample(std::lround(float(pixel[3]) * kept));
      }
      float hue[3];
      for (int k = 0; k < 3; ++k) hue[k] = float(pixel[k]) - lightOf(pixel);
      Unmix unmix;
      if (!unmixFrom(
              rgba, width, height, p, hue, light, keyHue, cast, lightOf,
              [&](size_t q) { return state[q] == kLeft && !edge(q); }, &unmix))
        unmixFrom(
            rgba, width, height, p, hue, light, keyHue, cast, lightOf,
            [&](size_t q) { return state[q] == kLeft && inward[q] > inward[p]; }, &unmix);
      // The key's share of the hue is handed back to the colour further in; what
      // the pixel's hue has off the line between them stays its own.
      if (unmix.found) {
        for (int k = 0; k < 3; ++k) hue[k] += (1.0f - unmix.share) * (unmix.hue[k] - keyHue[k]);
        // No more hue than the pixel's light has room for: a black outline stays black.
        light = std::clamp(light, 0.0f, full);
        float room = 1.0f;
        for (int k = 0; k < 3; ++k) {
          if (light + hue[k] > full) room = std::min(room, (full - light) / hue[k]);
          if (light + hue[k] < 0.0f) room = std::min(room, light / -hue[k]);
        }
        for (int k = 0; k < 3; ++k) hue[k] *= room;
      }
      for (int k = 0; k < 3; ++k)
        pixel[k] = Sample(std::lround(std::clamp(light + hue[k], 0.0f, full)));
      if (cast.any) takeOutCast(pixel, cast, unmix.cast);
    }
}

}  // namespace

bool parseColourKey(const std::string& text, ColourKey* key) {
  ColourKey read;
  read.set = true;
  // The tolerance follows the last comma, unless that comma is inside rgb(...).
  const size_t comma = text.rfind(',');
  const size_t close = text.rfind(')');
  std::string colour = text;
  if (comma != std::string::npos && (close == std::string::npos || comma > close)) {
    colour = text.substr(0, comma);
    if (!readTolerance(text.substr(comma + 1), &read.tolerance)) return false;
  }
  if (!readColour(colour, &read.colour)) return false;
  *key = read;
  return true;
}

void keyImage(OwnImage* image, const ColourKey& key) {
  if (image->deep) {
    image->samples = asRgba<uint16_t>(*image, 65535);
    image->channels = 4;
    keyRgba(reinterpret_cast<uint16_t*>(image->samples.data()), image->width, image->height, key,
            65535.0f);
  } else {
    image->samples = asRgba<uint8_t>(*image, 255);
    image->channels = 4;
    keyRgba(image->samples.data(), image->width, image->height, key, 255.0f);
  }
}
