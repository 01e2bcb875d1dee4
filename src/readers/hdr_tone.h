// SPDX-License-Identifier: GPL-3.0-or-later
// HDR frames (PQ or HLG, BT.2020) brought to 8-bit sRGB as an SDR display shows
// the same scene: tones up to the knee as graded, reference white at about 90 %
// of SDR white, highlights rolled off smoothly above it, colours outside BT.709
// brought in along constant hue.
//
// Input: a row of 16-bit Y'CbCr 4:4:4 in three planes, native byte order, each
// sample the source's code of `bits` bits shifted up to 16 bits, limited or full
// range as the stream states: what swscale writes as AV_PIX_FMT_YUV444P16 (or
// AV_PIX_FMT_YUVA444P16) when it scales a decoded 10- or 12-bit frame, with no
// colour conversion of its own. The BT.2020
// non-constant-luminance matrix is applied here, in floating point: swscale's
// own conversion to 16-bit RGB comes out about 0.15 % dark. Output: 8-bit sRGB
// (BT.709 primaries, the sRGB transfer), interleaved, alpha carried over.
#ifndef ZODIDI_READERS_HDR_TONE_H_
#define ZODIDI_READERS_HDR_TONE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

enum class HdrTransfer {
  kPq,   // SMPTE ST 2084: absolute display light
  kHlg,  // ARIB STD-B67 / BT.2100 HLG: scene light, shown with the display's system gamma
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
  double masteringPeakNits = 0;                  // the mastering display's peak; 0 when not stated
  double maxContentLightNits = 0;                // MaxCLL; 0 when not stated
  double hlgDisplayPeakNits = kDefaultPeakNits;  // HLG's nominal display, for its system gamma
};

/// The light the highlights roll off to: HLG's display peak; for PQ MaxCLL, else the
/// mastering peak, else kDefaultPeakNits; held within twice reference white and 10000.
double rollOffPeakNits(const HdrLight& light);

/// The tables that turn one clip's frames to sRGB: built once, read by any thread.
struct ToneMap {
  std::vector<float> toLight;     // signal -> display light in reference whites
  std::vector<float> lumaOut;     // sqrt(Y / peak) -> luminance shown
  std::vector<float> largestOut;  // sqrt(max / peak) -> largest channel shown
  std::vector<uint8_t> toSrgb;    // linear light * 65535 -> 8-bit sRGB level
  // The coding frames are resized in (toScaledRow): BT.709 light coded by the sRGB
  // transfer, odd about 0, stored as (coded + scaledZero) / scaledSpan over 16 bits.
  std::vector<float> signalLight;  // signal * 65535 -> display light, nearest entry
  std::vector<float> lightCoded;   // |light|, by the bits of its float -> |coded|
  std::vector<float> fromCoded;    // |coded| / codedTop -> |light|
  float codedTop = 0;              // the code of the largest |light| a channel takes
  float scaledZero = 0, scaledSpan = 0;
  float toBt709[9] = {};                // linear BT.2020 RGB -> linear BT.709 RGB
  float peak = 0;                       // roll-off peak in reference whites
  float lumaKnee = 0, largestKnee = 0;  // linear light below which nothing is rolled off
};

/// The tables for a stream of `light`.
ToneMap makeToneMap(const HdrLight& light);

/// How the 16-bit samples code Y'CbCr (see the top of this header).
struct YcbcrCoding {
  unsigned bits = 10;  // the source's bit depth
  bool fullRange = false;
};

/// Turns a row of `count` pixels (see the top of this header) into 8-bit sRGB: RGB,
/// or RGBA when `alpha` is not null.
void toneMapRow(const ToneMap& map, const YcbcrCoding& coding, const uint16_t* y,
                const uint16_t* cb, const uint16_t* cr, const uint16_t* alpha, size_t count,
                uint8_t* out);

/// The coding a frame's luma is scaled in, between its decoded samples and the tone
/// map: the display light of the luma code by the sRGB transfer, over 16 bits.
/// Scaling averages tones there as an SDR picture's resize averages its levels;
/// averaged in the PQ or HLG signal, which is steeper, a fine texture of light and
/// dark comes out darker.
struct LumaScaling {
  std::vector<uint16_t> toScaled;    // source code (`bits` bits) -> scaled code
  std::vector<uint16_t> fromScaled;  // scaled code -> source code shifted to 16 bits
};

/// The tables for samples of `coding` through `map`.
LumaScaling makeLumaScaling(const ToneMap& map, const YcbcrCoding& coding);

/// A row of `count` pixels (see the top of this header) in the coding a frame is
/// resized in, before the rest of the tone map: each channel's display light in
/// BT.709 by the sRGB transfer, odd about 0, over 16 bits; RGB, or
/// RGBA with alpha carried over when `alpha` is not null, interleaved. Resized
/// there, as an SDR picture's levels are, a fine texture of light and dark keeps its
/// tone; averaged in the PQ or HLG signal, which is steeper, it comes out darker.
void toScaledRow(const ToneMap& map, const YcbcrCoding& coding, const uint16_t* y,
                 const uint16_t* cb, const uint16_t* cr, const uint16_t* alpha, size_t count,
                 uint16_t* out);

/// A resized row of `count` pixels of that coding, as RGBA floats of which 65535 is
/// full (colours not weighed by alpha), to 8-bit sRGB: RGB, or RGBA when `alpha`.
void toneMapScaledRow(const ToneMap& map, const float* rgba, size_t count, bool alpha,
                      uint8_t* out);

#endif  // ZODIDI_READERS_HDR_TONE_H_
