// SPDX-License-Identifier: GPL-3.0-or-later
// HDR frames (PQ or HLG, BT.2020) brought to 8-bit sRGB as an SDR display shows
// the same scene: tones up to the knee as graded, reference white at 90 % of SDR
// white, highlights rolled off smoothly above it, colours outside BT.709 brought
// in along constant hue.
//
// Input: pixels of 16-bit non-linear R'G'B' in BT.2020 primaries, interleaved,
// native byte order, 0 to 65535 standing for signal 0 to 1, i.e. the Y'CbCr
// frame already through the BT.2020 non-constant-luminance matrix with its
// stated range expanded and scaled to the size it will be shown at; swscale
// gives this as AV_PIX_FMT_RGB48 (AV_PIX_FMT_RGBA64 with alpha) with the
// SWS_CS_BT2020 coefficients. Output: 8-bit sRGB (BT.709 primaries, the sRGB
// transfer), interleaved, alpha carried over as its high byte.
#ifndef ZODIDI_READERS_HDR_TONE_H_
#define ZODIDI_READERS_HDR_TONE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

enum class HdrTransfer {
  kPq,   // SMPTE ST 2084: absolute display light
  kHlg,  // ARIB STD-B67 / BT.2100 HLG: scene light, shown through the OOTF
};

/// Luminance that BT.2408 takes as HDR reference (diffuse) white. It is shown at
/// kReferenceWhiteSignal of SDR white (level 234): BT.2408's "about 90 %", at its
/// upper side, since SDR white itself is coded at reference white and every step
/// below SDR white is an error on SDR-graded content.
constexpr double kReferenceWhiteNits = 203.0;
constexpr double kReferenceWhiteSignal = 0.918;
/// Roll-off peak when the stream states none.
constexpr double kDefaultPeakNits = 1000.0;

/// What a stream says about its light.
struct HdrLight {
  HdrTransfer transfer = HdrTransfer::kPq;
  double masteringPeakNits = 0;      // the mastering display's peak; 0 when not stated
  double maxContentLightNits = 0;    // MaxCLL; 0 when not stated
  double hlgDisplayPeakNits = kDefaultPeakNits;  // HLG's nominal display, for its system gamma
};

/// The light the highlights roll off to: HLG's display peak; for PQ MaxCLL, else the
/// mastering peak, else kDefaultPeakNits; held within twice reference white and 10000.
double rollOffPeakNits(const HdrLight& light);

/// A tone curve on non-linear sRGB-coded values (1 is SDR white, past 1 is brighter):
/// the identity up to `knee`, then two Hermite pieces through (1, white) to (peak, 1),
/// flat at the peak and 1 past it.
struct RollOff {
  double knee = 0, white = 0, peak = 0;
  double slopeAtWhite = 0;  // shared by the two pieces, so the curve stays smooth
};

/// The curve for a knee, the level SDR white lands at and the coded peak; the knee is
/// lowered where the curve would otherwise bend back.
RollOff makeRollOff(double knee, double white, double codedPeak);
/// The curve at `coded`.
double rollOff(const RollOff& curve, double coded);

/// The tables that turn one clip's frames to sRGB: built once, read by any thread.
struct ToneMap {
  HdrTransfer transfer = HdrTransfer::kPq;
  std::vector<float> toLight;   // signal -> light in reference whites (PQ) or scene light (HLG)
  std::vector<float> hlgGain;   // sqrt of scene luminance -> OOTF gain in reference whites
  std::vector<float> lumaOut;   // sqrt(Y / peak) -> luminance shown
  std::vector<float> largestOut;  // sqrt(max / peak) -> largest channel shown
  std::vector<uint8_t> toSrgb;  // linear light * 65535 -> 8-bit sRGB level
  float toBt709[9] = {};        // linear BT.2020 RGB -> linear BT.709 RGB
  float peak = 0;               // roll-off peak in reference whites
  float lumaKnee = 0, largestKnee = 0;  // linear light below which nothing is rolled off
};

/// The tables for a stream of `light`.
ToneMap makeToneMap(const HdrLight& light);

/// Turns `count` pixels of 16-bit R'G'B' (see the top of this header) into 8-bit
/// sRGB; `channels` is 3 (RGB) or 4 (RGBA) for both.
void toneMapPixels(const ToneMap& map, const uint16_t* in, size_t count, unsigned channels,
                   uint8_t* out);

#endif  // ZODIDI_READERS_HDR_TONE_H_
