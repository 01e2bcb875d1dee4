// SPDX-License-Identifier: GPL-3.0-or-later
// Writing 8-bit palette Windows bitmaps with the version-3 (40-byte) header.
#ifndef ZODIDI_BMP3_H_
#define ZODIDI_BMP3_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "palette/palette.h"

/// The bytes of a BMP3 file of `columns` x `rows` 8-bit indices read from `indices`
/// (rows `stride` bytes apart, top row first): the 40-byte header, the full
/// 256-entry colour table and RLE8-compressed rows, bottom row first.
std::string encodeBmp3(const uint8_t* indices, size_t stride, uint32_t columns, uint32_t rows,
                       const Palette& palette);

#endif  // ZODIDI_BMP3_H_
