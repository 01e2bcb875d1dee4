// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "readers/byte_order.h"

namespace {

// libjpeg reports faults through its error manager; this one jumps back out, and
// counts warnings, after which the library's reader takes the file instead.
struct Errors {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  int warnings = 0;
};

void leave(j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->back, 1); }

void note(j_common_ptr info, int level) {
  if (level < 0) ++reinterpret_cast<Errors*>(info->err)->warnings;
}

void quiet(j_common_ptr) {}

// A TIFF header's whole numbers, in the byte order it states.
uint32_t read16(const unsigned char* p, bool little) { return little ? le16(p) : be16(p); }
uint32_t read32(const unsigned char* p, bool little) { return little ? le32(p) : be32(p); }

// The scale libjpeg takes for a scale of 1 / denominator: the nearest m / 8 not below it.
uint32_t scaledEighths(uint32_t denominator) {
  for (uint32_t m = 1; m < 16; ++m)
    if (8 <= uint64_t(denominator) * m) return m;
  return 16;
}

// The whole factor the library's reader asks libjpeg to reduce by for a hint. A
// hint past the picture on one side works out below 1, which libjpeg would take as
// an enlargement: that is no reduction.
uint32_t hintDenominator(uint32_t width, uint32_t height, uint32_t leastWidth,
                         uint32_t leastHeight) {
  double factor = double(width) / leastWidth;
  if (double(height) / leastHeight < factor) factor = double(height) / leastHeight;
  return factor < 1 ? 1 : uint32_t(factor);
}

bool hasIccProfile(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next)
    if (m->marker == JPEG_APP0 + 2 && m->data_length >= 12 &&
        std::memcmp(m->data, "ICC_PROFILE", 12) == 0)
      return true;
  return false;
}

int orientationOf(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next)
    if (m->marker == JPEG_APP0 + 1) {
      int orientation = exifOrientation(m->data, m->data_length);
      if (orientation != 0) return orientation;
    }
  return 0;
}

// The decode itself, with nothing in it that a jump out of libjpeg would skip
// destroying: *image is sized once the header is read.
bool decodeInto(const std::vector<unsigned char>& bytes, uint32_t leastWidth, uint32_t leastHeight,
                OwnImage* image, int* orientation) {
  jpeg_decompress_struct info;
  Errors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leave;
  errors.manager.emit_message = note;
  errors.manager.output_message = quiet;
  if (setjmp(errors.back) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  const bool plain = (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB ||
                      info.jpeg_color_space == JCS_GRAYSCALE) &&
                     info.data_precision == 8 && !hasIccProfile(info);
  if (!plain || errors.warnings != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  *orientation = orientationOf(info);
  const bool gray = info.jpeg_color_space == JCS_GRAYSCALE;
  info.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  if (leastWidth > 0 && leastHeight > 0 &&
      (leastWidth < info.image_width || leastHeight < info.image_height)) {
    info.scale_num = 1;
    info.scale_denom = hintDenominator(info.image_width, info.image_height, leastWidth, leastHeight);
  }
  jpeg_start_decompress(&info);
  image->width = info.output_width;
  image->height = info.output_height;
  image->channels = gray ? 1 : 3;
  image->deep = false;
  image->samples.resize(size_t(image->width) * image->height * image->channels);
  const size_t stride = size_t(image->width) * image->channels;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image->samples.data() + size_t(info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  const bool clean = errors.warnings == 0;
  jpeg_destroy_decompress(&info);
  return clean;
}

}  // namespace

void jpegDecodedSides(uint32_t width, uint32_t height, uint32_t leastWidth, uint32_t leastHeight,
                      uint32_t* columns, uint32_t* rows) {
  *columns = width;
  *rows = height;
  if (leastWidth == 0 || leastHeight == 0 || (leastWidth >= width && leastHeight >= height))
    return;
  const uint64_t m = scaledEighths(hintDenominator(width, height, leastWidth, leastHeight));
  *columns = uint32_t((uint64_t(width) * m + 7) / 8);
  *rows = uint32_t((uint64_t(height) * m + 7) / 8);
}

bool decodeJpegOwn(const std::vector<unsigned char>& bytes, uint32_t leastWidth,
                   uint32_t leastHeight, OwnImage* image) {
  int orientation = 0;
  if (!decodeInto(bytes, leastWidth, leastHeight, image, &orientation)) {
    *image = OwnImage();
    return false;
  }
  orientImage(*image, orientation);
  return true;
}

int exifOrientation(const unsigned char* exif, size_t length) {
  if (length < 14 || std::memcmp(exif, "Exif\0\0", 6) != 0) return 0;
  const unsigned char* tiff = exif + 6;
  const size_t size = length - 6;
  bool little;
  if (std::memcmp(tiff, "II", 2) == 0)
    little = true;
  else if (std::memcmp(tiff, "MM", 2) == 0)
    little = false;
  else
    return 0;
  const uint32_t ifd = read32(tiff + 4, little);
  if (ifd > size - 2) return 0;  // size is at least 8
  const uint32_t entries = read16(tiff + ifd, little);
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = ifd + 2 + size_t(i) * 12;
    if (at + 12 > size) return 0;
    if (read16(tiff + at, little) != 0x0112) continue;
    if (read16(tiff + at + 2, little) != 3) return 0;  // SHORT
    const uint32_t value = read16(tiff + at + 8, little);
    return value >= 1 && value <= 8 ? int(value) : 0;
  }
  return 0;
}
