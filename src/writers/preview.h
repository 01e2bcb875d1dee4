// SPDX-License-Identifier: GPL-3.0-or-later
// The animated GIF preview of an avatar, written from the frames' palette indices.
#ifndef ZODIDI_PREVIEW_H_
#define ZODIDI_PREVIEW_H_

#include <cstdint>
#include <string>

#include "palette/palette.h"

/// An animated GIF being built frame by frame: one global colour table, looping,
/// 10 frames a second; index 0 is transparent unless the avatar is opaque.
struct GifPreview {
  std::string bytes;
  uint16_t width = 0, height = 0;
  bool transparent = false;
};

/// Starts a preview of width x height frames with `palette` as its colour table.
GifPreview startPreview(uint16_t width, uint16_t height, const Palette& palette, bool transparent);
/// The bytes of one frame of width x height palette indices, top row first, to be
/// appended to `preview.bytes` in frame order.
std::string previewFrame(const GifPreview& preview, const uint8_t* indices);
/// Closes the preview; `preview.bytes` is then the whole file.
void finishPreview(GifPreview& preview);

#endif  // ZODIDI_PREVIEW_H_
