// SPDX-License-Identifier: GPL-3.0-or-later
// A colour key: the pixels near one colour (a green screen, a sheet's magenta)
// made transparent, their soft edges partly so, and the colour's spill taken out
// of the edge.
#ifndef ZODIDI_COLOUR_KEY_H_
#define ZODIDI_COLOUR_KEY_H_

#include <string>

#include "palette/rgb.h"
#include "shaping/resample.h"

/// The tolerance of a key typed without one, in per cent.
constexpr double kDefaultKeyTolerance = 15.0;

/// The key colour and how near a pixel must be to it to be keyed.
struct ColourKey {
  bool set = false;
  Rgb colour{0, 0, 0};
  // A percentage of the distance from black to white in RGB: pixels this near the
  // key are transparent.
  double tolerance = kDefaultKeyTolerance;
};

/// Reads "COLOUR" or "COLOUR,TOLERANCE": a colour as the image library reads it
/// (#00ff00, a name, rgb(0,255,0)) and a percentage of 0 to 100, a "%" allowed after
/// it. False when the text has another form or names no colour.
bool parseColourKey(const std::string& text, ColourKey* key);

/// Keys `image` in place, which becomes RGBA of its own depth: a pixel within the
/// tolerance of the key is transparent, one up to half as far again beyond it
/// partly so, with the key's share taken out of its colour, and the key's colour
/// cast (its channels above the others) taken out of the pixels along the keyed
/// parts.
void keyImage(OwnImage* image, const ColourKey& key);

#endif  // ZODIDI_COLOUR_KEY_H_
