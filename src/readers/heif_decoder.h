// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding HEIC and AVIF stills with libheif into buffers of ours, upright as the
// file's transforms say.
#ifndef ZODIDI_HEIF_DECODER_H_
#define ZODIDI_HEIF_DECODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "shaping/resample.h"

/// The format name of a HEIF still file ("HEIC", or "AVIF" for AV1 stills) from its
/// first box; null for any other bytes, image sequences and animated AVIF included.
const char* heifFormat(const std::vector<unsigned char>& head);

/// What the boxes of a HEIF file say about one of its top-level images, before any
/// pixel is decoded.
struct HeifImageInfo {
  uint32_t images = 0;             // top-level images in the file
  uint32_t columns = 0, rows = 0;  // the image as shown, after rotation and mirror
  uint32_t thumbColumns = 0, thumbRows = 0;  // its largest thumbnail of the same shape; 0 for none
  bool alpha = false;
};

/// Reads the boxes of the HEIF file in `bytes` and what they say of top-level image
/// `image` (in file order). False, with *why set, when libheif cannot read them or
/// there is no such image.
bool readHeifInfo(const std::vector<unsigned char>& bytes, uint32_t image, HeifImageInfo* info,
                  std::string* why);

/// Whether the thumbnail stands in for the image when it is decoded for a frame
/// that is resized to no less than leastColumns x leastRows: only where it is at
/// least that large on both sides.
bool heifThumbnailServes(const HeifImageInfo& info, uint32_t leastColumns, uint32_t leastRows);

/// The sides decodeHeif gives for the image `info` tells of, resized after to no
/// less than leastColumns x leastRows (0 x 0: full size): its thumbnail's where that
/// serves, reduced by the largest whole factor that keeps them at least twice that.
void heifDecodedSides(const HeifImageInfo& info, uint32_t leastColumns, uint32_t leastRows,
                      uint32_t* columns, uint32_t* rows);

/// Decodes top-level image `image` of the HEIF file in `bytes` (or its thumbnail,
/// where heifThumbnailServes) into *image as RGB, or RGBA when it has alpha, rotated
/// and mirrored as the file says, reduced as heifDecodedSides says: 8-bit samples
/// whole, 16-bit block averages reduced (colours weighed by alpha). *icc gets the colour profile that brings
/// it to sRGB: its ICC profile, or one made from its nclx primaries when they are
/// not sRGB's; empty when it is in sRGB. A grid's tiles, or a picture's rows, are
/// decoded on up to `threads` threads (0: on the caller's). False, with *why set to
/// a short reason in plain words, when it cannot be decoded.
bool decodeHeif(const std::vector<unsigned char>& bytes, uint32_t image, uint32_t leastColumns,
                uint32_t leastRows, unsigned threads, OwnImage* out,
                std::vector<unsigned char>* icc, std::string* why);

#endif  // ZODIDI_HEIF_DECODER_H_
