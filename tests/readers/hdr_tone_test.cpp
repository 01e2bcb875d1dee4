// SPDX-License-Identifier: GPL-3.0-or-later
// HDR frames to sRGB: pixels coded here by the standards' forward formulas (light
// to PQ or HLG signal, BT.709 to BT.2020), then through the tone map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "readers/hdr_tone.h"

namespace {

// ST 2084 inverse EOTF: absolute luminance to PQ signal.
double pqSignal(double nits) {
  const double m1 = 0.1593017578125, m2 = 78.84375;
  const double c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  double p = std::pow(std::max(nits, 0.0) / 10000.0, m1);
  return std::pow((c1 + c2 * p) / (1.0 + c3 * p), m2);
}

// BT.2100 HLG: display light (nits, BT.2020) through the inverse OOTF of a
// 1000-nit display (gamma 1.2) and the OETF.
void hlgSignal(const double nits[3], double signal[3]) {
  const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
  double yd = 0.2627 * nits[0] + 0.6780 * nits[1] + 0.0593 * nits[2];
  double ys = std::pow(std::max(yd, 0.0) / 1000.0, 1.0 / 1.2);
  for (int i = 0; i < 3; ++i) {
    double e = ys > 0 ? nits[i] / 1000.0 / std::pow(ys, 0.2) : 0.0;
    signal[i] = e <= 1.0 / 12.0 ? std::sqrt(3.0 * e) : a * std::log(12.0 * e - b) + c;
  }
}

double srgbToLinear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// BT.2087: linear BT.709 RGB to linear BT.2020 RGB.
void bt709To2020(const double in[3], double out[3]) {
  static const double m[3][3] = {
      {0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
}

uint16_t code16(double signal) {
  return uint16_t(std::lround(std::min(std::max(signal, 0.0), 1.0) * 65535.0));
}

struct Rgb8 {
  int r, g, b;
};

// One pixel of BT.2020 display light (nits) coded with `transfer`, through the map.
Rgb8 shown(const ToneMap& map, HdrTransfer transfer, const double nits[3]) {
  double signal[3];
  if (transfer == HdrTransfer::kPq)
    for (int i = 0; i < 3; ++i) signal[i] = pqSignal(nits[i]);
  else
    hlgSignal(nits, signal);
  uint16_t in[3] = {code16(signal[0]), code16(signal[1]), code16(signal[2])};
  uint8_t out[3];
  toneMapPixels(map, in, 1, 3, out);
  return {out[0], out[1], out[2]};
}

Rgb8 shownGrey(const ToneMap& map, HdrTransfer transfer, double nits) {
  const double light[3] = {nits, nits, nits};
  return shown(map, transfer, light);
}

// HSV hue in degrees, and saturation, of an 8-bit colour.
double hue(const Rgb8& c, double* saturation) {
  int hi = std::max(c.r, std::max(c.g, c.b)), lo = std::min(c.r, std::min(c.g, c.b));
  *saturation = hi == 0 ? 0.0 : double(hi - lo) / hi;
  if (hi == lo) return 0.0;
  double d = hi - lo, h;
  if (hi == c.r)
    h = std::fmod((c.g - c.b) / d + 6.0, 6.0);
  else if (hi == c.g)
    h = (c.b - c.r) / d + 2.0;
  else
    h = (c.r - c.g) / d + 4.0;
  return 60.0 * h;
}

double hueDistance(double a, double b) {
  double d = std::fabs(a - b);
  return std::min(d, 360.0 - d);
}

const HdrTransfer kTransfers[] = {HdrTransfer::kPq, HdrTransfer::kHlg};
const char* nameOf(HdrTransfer t) { return t == HdrTransfer::kPq ? "PQ" : "HLG"; }

HdrLight lightOf(HdrTransfer transfer) {
  HdrLight light;
  light.transfer = transfer;
  return light;
}

TEST(HdrTone, ReferenceWhiteLandsAtNinetyPercentOfSdrWhite) {
  // BT.2408 gives reference white as 58 % PQ and 75 % HLG signal.
  const struct {
    HdrTransfer transfer;
    double signal;
  } cases[] = {{HdrTransfer::kPq, 0.58},
               {HdrTransfer::kPq, pqSignal(203.0)},
               {HdrTransfer::kHlg, 0.75}};
  for (const auto& c : cases) {
    ToneMap map = makeToneMap(lightOf(c.transfer));
    uint16_t in[4] = {code16(c.signal), code16(c.signal), code16(c.signal), 0x8000};
    uint8_t out[4];
    toneMapPixels(map, in, 1, 4, out);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(out[i], 230, 5) << nameOf(c.transfer) << " signal " << c.signal;
    EXPECT_EQ(out[3], 0x80) << "alpha";
  }
}

TEST(HdrTone, GreyRampNeverDarkensAndRollsOffAboveReferenceWhite) {
  for (HdrTransfer transfer : kTransfers) {
    ToneMap map = makeToneMap(lightOf(transfer));
    int previous = 0;
    std::set<int> above;
    for (double nits = 0; nits <= 1000.0; nits += 0.5) {
      Rgb8 c = shownGrey(map, transfer, nits);
      ASSERT_TRUE(c.r == c.g && c.g == c.b) << nameOf(transfer) << " grey at " << nits;
      ASSERT_GE(c.r, previous) << nameOf(transfer) << " darker at " << nits << " nits";
      previous = c.r;
      if (nits > 203.0) above.insert(c.r);
    }
    EXPECT_GE(above.size(), 16u) << nameOf(transfer);
    // Rolled off, not clipped: still rising at 600 nits, white only at the peak.
    EXPECT_LT(shownGrey(map, transfer, 600).r, shownGrey(map, transfer, 950).r)
        << nameOf(transfer);
    EXPECT_GE(shownGrey(map, transfer, 1000).r, 254) << nameOf(transfer);
  }
}

TEST(HdrTone, PrimaryRampsKeepTheirHue) {
  // The BT.709 primaries, an orange that a roll-off of each channel on its own
  // turns yellow, and BT.2020's green and red, which BT.709 cannot show.
  const struct {
    const char* name;
    double rgb[3];
    bool bt2020;
  } primaries[] = {{"BT.709 red", {1, 0, 0}, false},
                   {"BT.709 green", {0, 1, 0}, false},
                   {"BT.709 blue", {0, 0, 1}, false},
                   {"BT.709 orange", {1, 0.35, 0.05}, false},
                   {"BT.2020 green", {0, 1, 0}, true},
                   {"BT.2020 red", {1, 0, 0}, true}};
  for (HdrTransfer transfer : kTransfers) {
    ToneMap map = makeToneMap(lightOf(transfer));
    for (const auto& p : primaries) {
      auto at = [&](double nits) {
        double light[3], coded[3];
        for (int i = 0; i < 3; ++i) light[i] = p.rgb[i] * nits;
        if (p.bt2020)
          std::copy(light, light + 3, coded);
        else
          bt709To2020(light, coded);
        return shown(map, transfer, coded);
      };
      double saturation = 0;
      const double reference = hue(at(100.0), &saturation);
      ASSERT_GT(saturation, 0.5) << p.name;
      for (double nits = 5; nits <= 1000.0; nits += 5) {
        Rgb8 c = at(nits);
        double s = 0, h = hue(c, &s);
        if (s < 0.2 || std::max(c.r, std::max(c.g, c.b)) < 16) continue;
        EXPECT_LE(hueDistance(h, reference), 10.0)
            << nameOf(transfer) << " " << p.name << " at " << nits << " nits: " << c.r << ","
            << c.g << "," << c.b;
      }
    }
  }
}

TEST(HdrTone, SdrTonesBelowTheKneeComeBackAsGraded) {
  // SDR colours coded as a 203-nit reference white recipe codes them: sRGB to light,
  // SDR white at 203 nits, BT.709 into BT.2020, then PQ or HLG.
  for (HdrTransfer transfer : kTransfers) {
    ToneMap map = makeToneMap(lightOf(transfer));
    int worst = 0;
    for (int r = 0; r <= 216; r += 8)
      for (int g = 0; g <= 216; g += 8)
        for (int b = 0; b <= 216; b += 8) {
          const int sdr[3] = {r, g, b};
          double light[3], coded[3];
          for (int i = 0; i < 3; ++i) light[i] = 203.0 * srgbToLinear(sdr[i] / 255.0);
          bt709To2020(light, coded);
          Rgb8 c = shown(map, transfer, coded);
          worst = std::max({worst, std::abs(c.r - r), std::abs(c.g - g), std::abs(c.b - b)});
          ASSERT_LE(worst, 2) << nameOf(transfer) << " " << r << "," << g << "," << b
                              << " came back " << c.r << "," << c.g << "," << c.b;
        }
  }
}

TEST(HdrTone, RollOffPeakFollowsTheStatedLight) {
  const struct {
    HdrTransfer transfer;
    double mastering, maxCll;
    double peak;
  } cases[] = {
      {HdrTransfer::kPq, 0, 0, 1000},      {HdrTransfer::kPq, 4000, 0, 4000},
      {HdrTransfer::kPq, 4000, 1500, 1500}, {HdrTransfer::kPq, 0, 100, 406},
      {HdrTransfer::kPq, 20000, 0, 10000}, {HdrTransfer::kHlg, 4000, 1500, 1000},
  };
  for (const auto& c : cases) {
    HdrLight light = lightOf(c.transfer);
    light.masteringPeakNits = c.mastering;
    light.maxContentLightNits = c.maxCll;
    EXPECT_DOUBLE_EQ(rollOffPeakNits(light), c.peak)
        << nameOf(c.transfer) << " mastering " << c.mastering << " MaxCLL " << c.maxCll;
  }
  // A brighter stated peak leaves room for it: 1000 nits is no longer white.
  HdrLight bright = lightOf(HdrTransfer::kPq);
  bright.masteringPeakNits = 4000;
  ToneMap usual = makeToneMap(lightOf(HdrTransfer::kPq)), roomy = makeToneMap(bright);
  EXPECT_LT(shownGrey(roomy, HdrTransfer::kPq, 1000).r, shownGrey(usual, HdrTransfer::kPq, 1000).r - 3);
  EXPECT_GE(shownGrey(roomy, HdrTransfer::kPq, 4000).r, 254);
  EXPECT_NEAR(shownGrey(roomy, HdrTransfer::kPq, 203).r, 230, 5);
}

}  // namespace
