// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/hdr_tone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// SMPTE ST 2084 (PQ) EOTF constants; signal 1 is 10000 nits.
constexpr double kPqM1 = 2610.0 / 16384.0;
constexpr double kPqM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kPqC1 = 3424.0 / 4096.0;
constexpr double kPqC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kPqC3 = 2392.0 / 4096.0 * 32.0;
constexpr double kPqPeakNits = 10000.0;

// ARIB STD-B67 / BT.2100 HLG OETF constants.
constexpr double kHlgA = 0.17883277;
constexpr double kHlgB = 0.28466892;  // 1 - 4a
constexpr double kHlgC = 0.55991073;  // 0.5 - a ln(4a)
// BT.2100's system gamma holds for nominal display peaks in this range.
constexpr double kHlgMinDisplayNits = 400.0;
constexpr double kHlgMaxDisplayNits = 2000.0;

// Luminance weights of linear BT.709 RGB, and BT.2020's of its non-linear R'G'B'
// for the non-constant-luminance Y'CbCr matrix.
constexpr double kBt709Luma[3] = {0.2126, 0.7152, 0.0722};
constexpr double kBt2020Kr = 0.2627, kBt2020Kb = 0.0593;

// Chromaticities (x, y) of the red, green and blue primaries and of D65.
constexpr double kBt709Primaries[3][2] = {{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}};
constexpr double kBt2020Primaries[3][2] = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}};
constexpr double kD65[2] = {0.3127, 0.3290};

// IEC 61966-2-1 (sRGB) transfer.
constexpr double kSrgbLinearEnd = 0.0031308;
constexpr double kSrgbCodedEnd = 0.04045;

// The luminance curve: tones up to the knee are kept as graded, reference white
// lands at kReferenceWhiteSignal and the room above is the highlights'. The knee
// is as high as the curve allows while its slope still falls steadily.
constexpr double kLumaKnee = 0.85;
// The largest channel's curve only bends where a channel would pass SDR white: a
// saturated colour brighter than SDR allows is dimmed, not clipped into another hue.
constexpr double kLargestKnee = 0.92;
constexpr double kLargestWhite = 0.98;

// Table sizes: segments over the signal, and over the square root of the light.
constexpr int kSteps = 4096;
constexpr int kSrgbSteps = 65535;
// Steps of the signal's table read before the resize, nearest entry: finer than a
// 16-bit code.
constexpr int kFineSteps = 65535;
// The coding's table before the resize is read by the bits of the light's float:
// kCodedBits of its mantissa, for kCodedOctaves octaves from 2^-16 (a twentieth of
// a level) on; light below that codes as 0, light past 256 as 256.
constexpr int kCodedBits = 10;
constexpr int kCodedOctaves = 24;
constexpr uint32_t kCodedLeast = uint32_t(127 - 16) << 23;

// The entry of the coding's table for light `size` (not negative).
inline size_t codedEntry(float size) {
  uint32_t bits;
  std::memcpy(&bits, &size, sizeof bits);
  const uint32_t top = (uint32_t(kCodedOctaves) << 23) - 1;
  const uint32_t above = bits > kCodedLeast ? std::min(bits - kCodedLeast, top) : 0;
  return above >> (23 - kCodedBits);
}

double pqToNits(double signal) {
  double p = std::pow(std::max(signal, 0.0), 1.0 / kPqM2);
  double light = std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p);
  return kPqPeakNits * std::pow(light, 1.0 / kPqM1);
}

double hlgToSceneLight(double signal) {
  signal = std::max(signal, 0.0);
  if (signal <= 0.5) return signal * signal / 3.0;
  return (std::exp((signal - kHlgC) / kHlgA) + kHlgB) / 12.0;
}

// sRGB coding, extended past 1 by the same power law for light brighter than SDR white.
double srgbEncode(double light) {
  if (light <= kSrgbLinearEnd) return 12.92 * light;
  return 1.055 * std::pow(light, 1.0 / 2.4) - 0.055;
}

double srgbDecode(double coded) {
  if (coded <= kSrgbCodedEnd) return coded / 12.92;
  return std::pow((coded + 0.055) / 1.055, 2.4);
}

double hermite(double x0, double y0, double m0, double x1, double y1, double m1, double x) {
  double h = x1 - x0, t = (x - x0) / h, t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * h * m0 + (-2 * t3 + 3 * t2) * y1 +
         (t3 - t2) * h * m1;
}

// A tone curve on non-linear sRGB-coded values (1 is SDR white, past 1 is brighter):
// the identity up to `knee`, then two Hermite pieces through (1, white) to (peak, 1),
// flat at the peak and 1 past it.
struct RollOff {
  double knee = 0, white = 0, peak = 0;
  double slopeAtWhite = 0;  // shared by the two pieces, so the curve stays smooth
};

// The curve for a knee, the level SDR white lands at and the coded peak; the knee is
// lowered where the curve would otherwise bend back.
RollOff makeRollOff(double knee, double white, double codedPeak) {
  RollOff curve;
  curve.white = white;
  curve.peak = std::max(codedPeak, 1.0 + 1e-3);
  // A Hermite piece that leaves slope 1 stays monotone while its mean slope is at
  // least a third of that.
  curve.knee = std::min(knee, (3.0 * white - 1.0) / 2.0);
  double below = (white - curve.knee) / (1.0 - curve.knee);
  double above = (1.0 - white) / (curve.peak - 1.0);
  curve.slopeAtWhite = 2.0 * below * above / (below + above);
  return curve;
}

// The curve at `coded`.
double rollOff(const RollOff& c, double coded) {
  if (coded <= c.knee) return coded;
  if (coded <= 1.0) return hermite(c.knee, c.knee, 1.0, 1.0, c.white, c.slopeAtWhite, coded);
  if (coded < c.peak) return hermite(1.0, c.white, c.slopeAtWhite, c.peak, 1.0, 0.0, coded);
  return 1.0;
}

using Matrix = double[3][3];

void multiply(const Matrix a, const Matrix b, Matrix out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

void invert(const Matrix m, Matrix out) {
  double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // The cofactor of m[j][i], by the cyclic indices.
      int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      out[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
    }
}

// Linear RGB -> CIE XYZ for the primaries, white at Y = 1.
void rgbToXyz(const double primaries[3][2], Matrix out) {
  Matrix xyz;
  for (int c = 0; c < 3; ++c) {
    double x = primaries[c][0], y = primaries[c][1];
    xyz[0][c] = x / y;
    xyz[1][c] = 1.0;
    xyz[2][c] = (1.0 - x - y) / y;
  }
  Matrix inverse;
  invert(xyz, inverse);
  double white[3] = {kD65[0] / kD65[1], 1.0, (1.0 - kD65[0] - kD65[1]) / kD65[1]};
  for (int c = 0; c < 3; ++c) {
    double scale = inverse[c][0] * white[0] + inverse[c][1] * white[1] + inverse[c][2] * white[2];
    for (int r = 0; r < 3; ++r) out[r][c] = xyz[r][c] * scale;
  }
}

// Table t (kSteps + 1 entries over 0..1) at x, linearly between entries.
inline float lookup(const std::vector<float>& t, float x) {
  float position = std::min(std::max(x, 0.0f), 1.0f) * float(kSteps);
  int i = std::min(int(position), kSteps - 1);
  float fraction = position - float(i);
  return t[i] + (t[i + 1] - t[i]) * fraction;
}

// A rolled-off table over the square root of light / peak; 1 at and past the peak.
inline float rolledOff(const std::vector<float>& t, float light, float peak) {
  if (light >= peak) return 1.0f;
  return lookup(t, std::sqrt(light / peak));
}

std::vector<float> curveTable(const RollOff& curve, double peak) {
  std::vector<float> table(kSteps + 1);
  for (int i = 0; i <= kSteps; ++i) {
    double root = double(i) / kSteps;
    table[i] = float(srgbDecode(rollOff(curve, srgbEncode(peak * root * root))));
  }
  return table;
}

// How samples of a coding give the R'G'B' signal: codes shifted to 16 bits put
// limited-range black at 16/256 and the chroma zero at 128/256 of 65536 whatever
// the source's depth; full range spans 2^bits - 1 codes. BT.2020's
// non-constant-luminance matrix.
struct Decoding {
  float lumaZero, lumaScale, chromaScale;
  float crToR, crToG, cbToG, cbToB;
};

Decoding decodingOf(const YcbcrCoding& coding) {
  Decoding d;
  if (coding.fullRange) {
    d.lumaZero = 0.0f;
    d.lumaScale = d.chromaScale = 1.0f / float(65536u - (1u << (16 - coding.bits)));
  } else {
    d.lumaZero = 16.0f * 256.0f;
    d.lumaScale = 1.0f / (219.0f * 256.0f);
    d.chromaScale = 1.0f / (224.0f * 256.0f);
  }
  d.crToR = float(2.0 * (1.0 - kBt2020Kr));
  d.cbToB = float(2.0 * (1.0 - kBt2020Kb));
  const float kg = float(1.0 - kBt2020Kr - kBt2020Kb);
  d.crToG = -float(kBt2020Kr) * d.crToR / kg;
  d.cbToG = -float(kBt2020Kb) * d.cbToB / kg;
  return d;
}

inline void signalOf(const Decoding& d, uint16_t luma, uint16_t cb, uint16_t cr, float out[3]) {
  const float yv = (float(luma) - d.lumaZero) * d.lumaScale;
  const float u = (float(cb) - 32768.0f) * d.chromaScale;
  const float v = (float(cr) - 32768.0f) * d.chromaScale;
  out[0] = yv + d.crToR * v;
  out[1] = yv + d.crToG * v + d.cbToG * u;
  out[2] = yv + d.cbToB * u;
}

// Linear BT.2020 light (1 is reference white) as linear BT.709 light.
inline void toBt709(const ToneMap& map, float r, float g, float b, float out[3]) {
  const float* m = map.toBt709;
  out[0] = m[0] * r + m[1] * g + m[2] * b;
  out[1] = m[3] * r + m[4] * g + m[5] * b;
  out[2] = m[6] * r + m[7] * g + m[8] * b;
}

// Linear BT.709 light (1 is reference white), negative outside BT.709, shown as
// 8-bit sRGB: brought into BT.709's gamut and rolled off.
inline void showBt709(const ToneMap& map, float r7, float g7, float b7, uint8_t* out) {
  float y = float(kBt709Luma[0]) * r7 + float(kBt709Luma[1]) * g7 + float(kBt709Luma[2]) * b7;
  float lowest = std::min(r7, std::min(g7, b7));
  if (lowest < 0.0f) {
    // Outside BT.709: toward grey of the same luminance until the lowest channel is 0,
    // which keeps the hue.
    float keep = y > 0.0f ? y / (y - lowest) : 0.0f;
    r7 = y + (r7 - y) * keep;
    g7 = y + (g7 - y) * keep;
    b7 = y + (b7 - y) * keep;
  }
  float largest = std::max(r7, std::max(g7, b7));
  float scale = 1.0f;
  if (y > map.lumaKnee) scale = rolledOff(map.lumaOut, y, map.peak) / y;
  if (largest > map.largestKnee)
    scale = std::min(scale, rolledOff(map.largestOut, largest, map.peak) / largest);
  const float shown[3] = {r7 * scale, g7 * scale, b7 * scale};
  for (int c = 0; c < 3; ++c) {
    float light = std::min(std::max(shown[c], 0.0f), 1.0f);
    out[c] = map.toSrgb[size_t(light * float(kSrgbSteps) + 0.5f)];
  }
}

}  // namespace

double rollOffPeakNits(const HdrLight& light) {
  double peak = kDefaultPeakNits;
  if (light.transfer == HdrTransfer::kHlg)
    peak = std::min(std::max(light.hlgDisplayPeakNits, kHlgMinDisplayNits), kHlgMaxDisplayNits);
  else if (light.maxContentLightNits > 0)
    peak = light.maxContentLightNits;
  else if (light.masteringPeakNits > 0)
    peak = light.masteringPeakNits;
  return std::min(std::max(peak, 2.0 * kReferenceWhiteNits), kPqPeakNits);
}

ToneMap makeToneMap(const HdrLight& light) {
  ToneMap map;
  const double display = rollOffPeakNits(light);
  const double peak = display / kReferenceWhiteNits;
  map.peak = float(peak);

  // HLG is shown on a display of its nominal peak Lw with BT.2100's system gamma,
  // applied to each channel as libzimg's HLG coding does (Lw * E^gamma), which
  // keeps SDR pictures coded at 203-nit reference white exactly as graded.
  const double gamma = 1.2 + 0.42 * std::log10(display / 1000.0);
  map.toLight.resize(kSteps + 1);
  for (int i = 0; i <= kSteps; ++i) {
    double signal = double(i) / kSteps;
    map.toLight[i] =
        float(light.transfer == HdrTransfer::kPq
                  ? pqToNits(signal) / kReferenceWhiteNits
                  : display * std::pow(hlgToSceneLight(signal), gamma) / kReferenceWhiteNits);
  }

  const double codedPeak = srgbEncode(peak);
  RollOff luma = makeRollOff(kLumaKnee, kReferenceWhiteSignal, codedPeak);
  RollOff largest = makeRollOff(kLargestKnee, kLargestWhite, codedPeak);
  map.lumaOut = curveTable(luma, peak);
  map.largestOut = curveTable(largest, peak);
  map.lumaKnee = float(srgbDecode(luma.knee));
  map.largestKnee = float(srgbDecode(largest.knee));

  map.toSrgb.resize(kSrgbSteps + 1);
  for (int i = 0; i <= kSrgbSteps; ++i)
    map.toSrgb[i] = uint8_t(std::lround(255.0 * srgbEncode(double(i) / kSrgbSteps)));

  Matrix from2020, to709, xyzTo709, m;
  rgbToXyz(kBt2020Primaries, from2020);
  rgbToXyz(kBt709Primaries, to709);
  invert(to709, xyzTo709);
  multiply(xyzTo709, from2020, m);
  for (int i = 0; i < 9; ++i) map.toBt709[i] = float(m[i / 3][i % 3]);

  // The resize's coding: each BT.709 channel's light by the sRGB transfer, odd about
  // 0 for the colours outside BT.709, over the light the signal can give there.
  const double brightest = std::max(double(map.toLight.back()), 1e-6);
  double above = 0, below = 0;
  for (int r = 0; r < 3; ++r) {
    double positive = 0, negative = 0;
    for (int c = 0; c < 3; ++c) (m[r][c] > 0 ? positive : negative) += m[r][c];
    above = std::max(above, positive * brightest);
    below = std::max(below, -negative * brightest);
  }
  map.codedTop = float(srgbEncode(std::max(above, below)));
  map.scaledZero = float(srgbEncode(below));
  map.scaledSpan = float(srgbEncode(above) + map.scaledZero);
  map.signalLight.resize(kFineSteps + 1);
  for (int i = 0; i <= kFineSteps; ++i)
    map.signalLight[i] = lookup(map.toLight, float(double(i) / kFineSteps));
  // Each entry codes the light at the middle of the floats that read it.
  map.lightCoded.resize(size_t(kCodedOctaves) << kCodedBits);
  for (size_t i = 1; i < map.lightCoded.size(); ++i) {
    const uint32_t first = uint32_t(i << (23 - kCodedBits)) + kCodedLeast;
    float low, high;
    const uint32_t last = first + (1u << (23 - kCodedBits)) - 1;
    std::memcpy(&low, &first, sizeof low);
    std::memcpy(&high, &last, sizeof high);
    map.lightCoded[i] = float(srgbEncode(0.5 * (double(low) + double(high))));
  }
  map.fromCoded.resize(kSteps + 1);
  for (int i = 0; i <= kSteps; ++i)
    map.fromCoded[i] = float(srgbDecode(map.codedTop * double(i) / kSteps));
  return map;
}

void toneMapRow(const ToneMap& map, const YcbcrCoding& coding, const uint16_t* luma,
                const uint16_t* cb, const uint16_t* cr, const uint16_t* alpha, size_t count,
                uint8_t* out) {
  const Decoding d = decodingOf(coding);
  const unsigned channels = alpha != nullptr ? 4 : 3;
  for (size_t p = 0; p < count; ++p, out += channels) {
    float signal[3];
    signalOf(d, luma[p], cb[p], cr[p], signal);
    float light[3];
    toBt709(map, lookup(map.toLight, signal[0]), lookup(map.toLight, signal[1]),
            lookup(map.toLight, signal[2]), light);
    showBt709(map, light[0], light[1], light[2], out);
    if (alpha != nullptr) out[3] = uint8_t(alpha[p] >> 8);
  }
}

void toScaledRow(const ToneMap& map, const YcbcrCoding& coding, const uint16_t* luma,
                 const uint16_t* cb, const uint16_t* cr, const uint16_t* alpha, size_t count,
                 uint16_t* out) {
  const Decoding d = decodingOf(coding);
  const unsigned channels = alpha != nullptr ? 4 : 3;
  const float* m = map.toBt709;
  const float* light = map.signalLight.data();
  const float* coded = map.lightCoded.data();
  const float steps = float(kFineSteps);
  const float toScaled = 65535.0f / map.scaledSpan, zero = map.scaledZero * toScaled;
  for (size_t p = 0; p < count; ++p, out += channels) {
    float signal[3];
    signalOf(d, luma[p], cb[p], cr[p], signal);
    float l[3];
    for (int c = 0; c < 3; ++c)
      l[c] = light[int(std::min(std::max(signal[c], 0.0f), 1.0f) * steps + 0.5f)];
    for (int c = 0; c < 3; ++c) {
      const float shown = m[3 * c] * l[0] + m[3 * c + 1] * l[1] + m[3 * c + 2] * l[2];
      const float size = coded[codedEntry(std::fabs(shown))] * toScaled;
      const float scaled = zero + (shown < 0.0f ? -size : size) + 0.5f;
      out[c] = uint16_t(std::min(std::max(scaled, 0.0f), 65535.0f));
    }
    if (alpha != nullptr) out[3] = alpha[p];
  }
}

void toneMapScaledRow(const ToneMap& map, const float* rgba, size_t count, bool alpha,
                      uint8_t* out) {
  const unsigned channels = alpha ? 4 : 3;
  const float toCoded = map.scaledSpan / 65535.0f;
  for (size_t p = 0; p < count; ++p, rgba += 4, out += channels) {
    float light[3];
    for (int c = 0; c < 3; ++c) {
      const float coded = rgba[c] * toCoded - map.scaledZero;
      light[c] = std::copysign(lookup(map.fromCoded, std::fabs(coded) / map.codedTop), coded);
    }
    showBt709(map, light[0], light[1], light[2], out);
    if (alpha) out[3] = uint8_t(std::lround(std::min(std::max(rgba[3], 0.0f), 65535.0f) / 257.0f));
  }
}

LumaScaling makeLumaScaling(const ToneMap& map, const YcbcrCoding& coding) {
  // The scaled coding at each step of the signal, rising with it.
  const size_t steps = map.toLight.size() - 1;
  const double brightest = std::max(double(map.toLight.back()), 1e-6);
  std::vector<double> scaled(steps + 1);
  for (size_t i = 0; i <= steps; ++i)
    scaled[i] =
        std::max(srgbEncode(double(map.toLight[i]) / brightest), i > 0 ? scaled[i - 1] : 0.0);
  // The signal's codes in the source's bits, as toneMapRow reads them.
  const unsigned bits = coding.bits;
  const double zero = coding.fullRange ? 0.0 : double(16u << (bits - 8));
  const double span = coding.fullRange ? double((1u << bits) - 1) : double(219u << (bits - 8));
  const double shift = double(1u << (16 - bits));

  LumaScaling tables;
  tables.toScaled.resize(size_t(1) << bits);
  for (size_t code = 0; code < tables.toScaled.size(); ++code) {
    double position = std::min(std::max((double(code) - zero) / span, 0.0), 1.0) * double(steps);
    size_t i = std::min(size_t(position), steps - 1);
    double at = scaled[i] + (scaled[i + 1] - scaled[i]) * (position - double(i));
    tables.toScaled[code] = uint16_t(std::lround(65535.0 * at));
  }
  tables.fromScaled.resize(65536);
  size_t i = 0;
  for (size_t code = 0; code < tables.fromScaled.size(); ++code) {
    const double want = double(code) / 65535.0;
    while (i + 1 < steps && scaled[i + 1] < want) ++i;
    const double width = scaled[i + 1] - scaled[i];
    const double fraction =
        width > 0 ? std::min(std::max((want - scaled[i]) / width, 0.0), 1.0) : 0.0;
    const double signal = (double(i) + fraction) / double(steps);
    tables.fromScaled[code] =
        uint16_t(std::lround(std::min((zero + span * signal) * shift, 65535.0)));
  }
  return tables;
}
