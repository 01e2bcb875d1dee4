// SPDX-License-Identifier: GPL-3.0-or-later
// The picture data of a plain PNG, inflated whole and unfiltered in buffers of our own.
#ifndef ZODIDI_PNG_INFLATE_H_
#define ZODIDI_PNG_INFLATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

/// The rows of a PNG without interlacing whose samples are 8 bits, `bytesPerPixel`
/// (1 to 4) bytes a pixel, after the chunks before its picture data have been read
/// and found sound.
struct PngRows {
  uint32_t width = 0, height = 0;
  size_t bytesPerPixel = 4;
};

/// Inflates the picture data of `file` whole (libdeflate), undoes each row's filter
/// and hands each row to `take`, top row first, with its number. When `pixels` is
/// given, the picture is inflated there and ends as its rows side by side, width x
/// bytesPerPixel bytes apart; else the rows are unfiltered in a buffer of the call's
/// own. `pixels` holds nothing of use after a false. Nothing is handed on until the whole file has been
/// checked: false, with no call of `take`, when anything from the first IDAT chunk to
/// IEND is not as a well-formed file has it (a checksum, a stream that ends early or
/// gives more than the rows, a filter past 4, a critical chunk other than IEND after
/// the picture data), and also when whole inflates on other threads already hold
/// what they may. The caller then decodes the file with libspng, which gives its
/// verdict on such files and holds only a row or two.
bool inflatePngRows(const std::vector<unsigned char>& file, const PngRows& rows,
                    std::vector<unsigned char>* pixels,
                    const std::function<void(const unsigned char* row, uint32_t y)>& take);

/// The most bytes inflatePngRows holds, `pixels` included: the inflated rows and, when
/// the picture data is split over several chunks, a copy of it, at most the file's size.
uint64_t pngInflateBytes(uint32_t width, uint32_t height, size_t bytesPerPixel,
                         uint64_t fileBytes);

#endif  // ZODIDI_PNG_INFLATE_H_
