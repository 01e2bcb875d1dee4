// SPDX-License-Identifier: GPL-3.0-or-later
// Frames in sRGB: embedded colour profiles converted, and the ICC display profile
// that conversion targets.
#ifndef ZODIDI_COLOUR_PROFILE_H_
#define ZODIDI_COLOUR_PROFILE_H_

#include <string>
#include <vector>

#include "run/magick.h"
// turnUpright and orientationIsShown, which the readers take from here.
#include "shaping/orientation.h"

struct Chromaticity {
  double x, y;
};

/// An ICC parametric curve of function type 3, from encoded value X to linear Y:
/// Y = (a X + b)^gamma for X >= d, and Y = c X below d. A pure power is a = 1, b = c = d = 0.
struct TransferCurve {
  double gamma, a, b, c, d;
};

/// An RGB colour space as a display profile describes it.
struct RgbSpace {
  Chromaticity red, green, blue, white;
  TransferCurve curve;
  std::string description;
};

/// sRGB: the primaries and D65 white of ITU-R BT.709 and the sRGB curve.
extern const RgbSpace kSrgb;

/// An ICC version 4.3 RGB display profile (matrix and curves) for `space`, its
/// colourants adapted from the space's white to the D50 connection space with Bradford.
std::vector<unsigned char> iccDisplayProfile(const RgbSpace& space);

/// The ICC profile of kSrgb, made once.
const std::vector<unsigned char>& srgbProfile();

/// Brings the current image's colours to sRGB: through an embedded ICC profile when
/// it has one that converts, otherwise from its colour space (an RGB image without a
/// profile is taken as sRGB). Leaves the image with no profiles. Safe to call on
/// several threads at once, each on its own wand.
void convertToSrgb(MagickWand* wand);

/// turnUpright, then convertToSrgb: every size is taken after the turn.
void uprightInSrgb(MagickWand* wand);

#endif  // ZODIDI_COLOUR_PROFILE_H_
