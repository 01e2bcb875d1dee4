// SPDX-License-Identifier: GPL-3.0-or-later
// Turning frames upright as their orientation tags say: the library's images and
// pictures of ours.
#ifndef ZODIDI_ORIENTATION_H_
#define ZODIDI_ORIENTATION_H_

#include <string>

#include "run/magick.h"

struct OwnImage;

/// Whether the library's orientation of an image in `format` is how the picture is
/// to be shown (an EXIF or TIFF tag), rather than the order its rows are stored in
/// (the TGA decoder lays the rows out by the file's origin and reports that origin).
bool orientationIsShown(const std::string& format);

/// Turns the current image upright as its orientation tag says, where the tag is
/// how the picture is shown, and marks it upright. Safe to call on several threads
/// at once, each on its own wand.
void turnUpright(MagickWand* wand);

/// Turns the picture as an EXIF orientation tag (2 to 8) says; 1 and unknown values
/// leave it as it is.
void orientImage(OwnImage& image, int orientation);

#endif  // ZODIDI_ORIENTATION_H_
