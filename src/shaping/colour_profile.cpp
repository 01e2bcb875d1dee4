// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/colour_profile.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "shaping/orientation.h"

namespace {

using Matrix = std::array<double, 9>;  // row-major 3 x 3
using Vector = std::array<double, 3>;

// The connection space's white as ICC encodes it.
constexpr Vector kD50{0.9642, 1.0, 0.8249};

constexpr Matrix kBradford{0.8951, 0.2664, -0.1614, -0.7502, 1.7135,
                           0.0367, 0.0389, -0.0685, 1.0296};

Matrix multiply(const Matrix& m, const Matrix& n) {
  Matrix p{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) p[r * 3 + c] += m[r * 3 + k] * n[k * 3 + c];
  return p;
}

Vector transform(const Matrix& m, const Vector& v) {
  Vector p{};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) p[r] += m[r * 3 + k] * v[k];
  return p;
}

Matrix inverse(const Matrix& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
               i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
          (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
          (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

Vector xyzOf(Chromaticity c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

// Columns: the XYZ of full red, green and blue, scaled so that white is the space's white.
Matrix rgbToXyz(const RgbSpace& s) {
  const Vector r = xyzOf(s.red), g = xyzOf(s.green), b = xyzOf(s.blue);
  const Matrix primaries{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  const Vector scale = transform(inverse(primaries), xyzOf(s.white));
  Matrix m = primaries;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) m[row * 3 + col] *= scale[col];
  return m;
}

// Bradford adaptation from white `from` to white `to`.
Matrix adaptation(const Vector& from, const Vector& to) {
  const Vector coneFrom = transform(kBradford, from), coneTo = transform(kBradford, to);
  const Matrix gain{coneTo[0] / coneFrom[0], 0, 0, 0, coneTo[1] / coneFrom[1], 0, 0, 0,
                    coneTo[2] / coneFrom[2]};
  return multiply(inverse(kBradford), multiply(gain, kBradford));
}

void put32(std::vector<unsigned char>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<unsigned char>(v >> shift));
}

void put16(std::vector<unsigned char>* out, uint16_t v) {
  out->push_back(static_cast<unsigned char>(v >> 8));
  out->push_back(static_cast<unsigned char>(v));
}

void putSignature(std::vector<unsigned char>* out, const char (&sig)[5]) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(sig[i]));
}

void putFixed(std::vector<unsigned char>* out, double v) {
  put32(out, static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536.0))));
}

// A tag of fixed-point numbers: an XYZ value ("XYZ ") or a matrix ("sf32").
template <typename Numbers>
std::vector<unsigned char> fixedTag(const char (&type)[5], const Numbers& numbers) {
  std::vector<unsigned char> tag;
  putSignature(&tag, type);
  put32(&tag, 0);
  for (double v : numbers) putFixed(&tag, v);
  return tag;
}

std::vector<unsigned char> xyzTag(const Vector& v) { return fixedTag("XYZ ", v); }

// One English text as a multi-localised Unicode record (ASCII text only).
std::vector<unsigned char> textTag(const std::string& text) {
  std::vector<unsigned char> tag;
  putSignature(&tag, "mluc");
  put32(&tag, 0);
  put32(&tag, 1);   // records
  put32(&tag, 12);  // record size
  putSignature(&tag, "enUS");
  put32(&tag, static_cast<uint32_t>(text.size() * 2));
  put32(&tag, 28);  // the text follows the record
  for (char ch : text) put16(&tag, static_cast<uint16_t>(static_cast<unsigned char>(ch)));
  return tag;
}

std::vector<unsigned char> curveTag(const TransferCurve& t) {
  std::vector<unsigned char> tag;
  putSignature(&tag, "para");
  put32(&tag, 0);
  put16(&tag, 3);  // function type 3
  put16(&tag, 0);
  for (double v : {t.gamma, t.a, t.b, t.c, t.d}) putFixed(&tag, v);
  return tag;
}

std::vector<unsigned char> matrixTag(const Matrix& m) { return fixedTag("sf32", m); }

struct Tag {
  char signature[5];
  std::vector<unsigned char> data;
  int sharesWith;  // index of an earlier tag whose data this one reuses, or -1
};

void set32(std::vector<unsigned char>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    (*out)[at + size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

}  // namespace

const RgbSpace kSrgb{{0.64, 0.33},      // red
                     {0.30, 0.60},      // green
                     {0.15, 0.06},      // blue
                     {0.3127, 0.3290},  // white
                     {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045},
                     "sRGB (zodidi)"};

std::vector<unsigned char> iccDisplayProfile(const RgbSpace& space) {
  const Matrix chad = adaptation(xyzOf(space.white), kD50);
  const Matrix colourants = multiply(chad, rgbToXyz(space));
  const std::vector<unsigned char> curve = curveTag(space.curve);
  const Tag tags[] = {
      {"desc", textTag(space.description), -1},
      {"cprt", textTag("No copyright, use freely"), -1},
      {"wtpt", xyzTag(kD50), -1},
      {"chad", matrixTag(chad), -1},
      {"rXYZ", xyzTag({colourants[0], colourants[3], colourants[6]}), -1},
      {"gXYZ", xyzTag({colourants[1], colourants[4], colourants[7]}), -1},
      {"bXYZ", xyzTag({colourants[2], colourants[5], colourants[8]}), -1},
      {"rTRC", curve, -1},
      {"gTRC", {}, 7},
      {"bTRC", {}, 7},
  };
  constexpr size_t kTags = sizeof tags / sizeof tags[0];

  std::vector<unsigned char> p;
  put32(&p, 0);  // size, set below
  put32(&p, 0);  // preferred colour management module: none
  put32(&p, 0x04300000);
  putSignature(&p, "mntr");
  putSignature(&p, "RGB ");
  putSignature(&p, "XYZ ");
  // A fixed creation date keeps the bytes the same from run to run.
  for (int v : {2024, 1, 1, 0, 0, 0}) put16(&p, static_cast<uint16_t>(v));
  putSignature(&p, "acsp");
  p.resize(64, 0);  // platform, flags, manufacturer, model, attributes
  put32(&p, 0);     // perceptual intent
  for (double c : kD50) putFixed(&p, c);
  p.resize(128, 0);  // creator, profile ID (not computed), reserved

  put32(&p, static_cast<uint32_t>(kTags));
  const size_t table = p.size();
  p.resize(table + kTags * 12, 0);
  size_t offsets[kTags];
  for (size_t i = 0; i < kTags; ++i) {
    const Tag& tag = tags[i];
    const size_t owner = tag.sharesWith < 0 ? i : size_t(tag.sharesWith);
    if (tag.sharesWith < 0) {
      offsets[i] = p.size();
      p.insert(p.end(), tag.data.begin(), tag.data.end());
      p.resize((p.size() + 3) & ~size_t(3), 0);
    }
    const size_t entry = table + i * 12;
    std::copy(tag.signature, tag.signature + 4, p.begin() + long(entry));
    set32(&p, entry + 4, static_cast<uint32_t>(offsets[owner]));
    set32(&p, entry + 8, static_cast<uint32_t>(tags[owner].data.size()));
  }
  set32(&p, 0, static_cast<uint32_t>(p.size()));
  return p;
}

const std::vector<unsigned char>& srgbProfile() {
  static const std::vector<unsigned char> profile = iccDisplayProfile(kSrgb);
  return profile;
}

namespace {

bool hasProfile(MagickWand* wand, const char* name) {
  size_t length = 0;
  unsigned char* profile = MagickGetImageProfile(wand, name, &length);
  if (profile == nullptr) return false;
  MagickRelinquishMemory(profile);
  return length > 0;
}

void removeProfiles(MagickWand* wand) {
  size_t count = 0;
  char** names = MagickGetImageProfiles(wand, "*", &count);
  if (names == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    size_t length = 0;
    MagickRelinquishMemory(MagickRemoveImageProfile(wand, names[i], &length));
    MagickRelinquishMemory(names[i]);
  }
  MagickRelinquishMemory(names);
}

}  // namespace

void uprightInSrgb(MagickWand* wand) {
  turnUpright(wand);
  convertToSrgb(wand);
}

void convertToSrgb(MagickWand* wand) {
  // The library converts only when the image already carries a profile; with
  // none it would merely attach this one.
  if (hasProfile(wand, "icc")) {
    const std::vector<unsigned char>& srgb = srgbProfile();
    // A profile that does not convert (broken, or for another colour space) is
    // ignored, as viewers do.
    if (MagickProfileImage(wand, "icc", srgb.data(), srgb.size()) != MagickTrue)
      MagickClearException(wand);
  }
  removeProfiles(wand);
  if (MagickGetImageColorspace(wand) != sRGBColorspace)
    MagickTransformImageColorspace(wand, sRGBColorspace);
}
