// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/png_decoder.h"

#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readers/block_reduce.h"
#include "readers/byte_order.h"
#include "readers/png_inflate.h"
#include "readers/side_limit.h"

namespace {

using SpngPtr = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// Stored ancillary data (text, the ICC profile, EXIF) may take this much in all;
// more is refused rather than held.
constexpr size_t kChunkCacheBytes = size_t(64) << 20;
// DEFLATE cannot expand its input more than about 1032 times, so picture data
// that would need more is not in the file, however its header reads.
constexpr uint64_t kMaxInflateRatio = 1032;

const char kChunkLimitWords[] =
    "a chunk states more bytes than the file holds, or the text and profiles take more than "
    "64 MiB";

uint32_t sideLimit(ResourceType type) {
  MagickSizeType limit = GetMagickResourceLimit(type);
  return static_cast<uint32_t>(std::min<MagickSizeType>(limit, kMaxFrameSide));
}

std::string spngWords(int error) { return spng_strerror(error); }

// The reason for an error libspng gave; `early` is what a file that ends too soon
// ends before or inside at this stage.
std::string spngReason(int error, const char* early) {
  switch (error) {
    case SPNG_IO_EOF:
    case SPNG_EOF:
    case SPNG_EIDAT_TOO_SHORT:
      return std::string("the file ends ") + early;
    case SPNG_ESIGNATURE:
      return "the file is not a PNG";
    case SPNG_ECHUNK_LIMITS:
      return kChunkLimitWords;
    default:
      return "the PNG data is corrupt (" + spngWords(error) + ")";
  }
}

// The reason for an error libspng gave while reading the header and chunks.
std::string headerReason(int error, const std::vector<unsigned char>& bytes, uint32_t maxWidth,
                         uint32_t maxHeight) {
  if (error != SPNG_EUSER_WIDTH && error != SPNG_EUSER_HEIGHT)
    return spngReason(error, "before its picture data");
  // libspng has checked that IHDR is the first chunk.
  uint32_t width = 0, height = 0;
  pngHeaderSides(bytes, &width, &height);
  uint32_t limit = error == SPNG_EUSER_WIDTH ? maxWidth : maxHeight;
  return std::to_string(width) + " x " + std::to_string(height) + " pixels is past the limit of " +
         std::to_string(limit) + " a side";
}

// How the pixels are asked of libspng and handed to the image library.
struct Layout {
  int format = SPNG_FMT_RGBA8;  // libspng's output format
  int flags = 0;                // libspng's decode flags
  const char* map = "RGBA";     // channel map for the import
  StorageType storage = CharPixel;
  size_t bytesPerPixel = 4;
  bool alpha = true;
  bool gray = false;
};

// The output that keeps every bit of the source and the channels the image library
// gives it: gray stays gray, 16-bit stays 16-bit, a tRNS chunk becomes alpha.
Layout layoutFor(const spng_ihdr& ihdr, bool hasTrns) {
  const bool deep = ihdr.bit_depth == 16;
  Layout l;
  l.storage = deep ? ShortPixel : CharPixel;
  const size_t sample = deep ? 2 : 1;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      l.gray = true;
      l.alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || hasTrns;
      // SPNG_FMT_PNG is the file's own layout, host-endian; libspng expands gray
      // to GA8 and GA16 only from gray without alpha.
      if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA)
        l.format = SPNG_FMT_PNG;
      else if (l.alpha)
        l.format = deep ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
      else
        l.format = deep ? SPNG_FMT_PNG : SPNG_FMT_G8;
      l.map = l.alpha ? "IA" : "I";
      l.bytesPerPixel = (l.alpha ? 2 : 1) * sample;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      l.alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || hasTrns;
      if (l.alpha)
        l.format = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
      else
        l.format = deep ? SPNG_FMT_PNG : SPNG_FMT_RGB8;
      l.map = l.alpha ? "RGBA" : "RGB";
      l.bytesPerPixel = (l.alpha ? 4 : 3) * sample;
      break;
    default:  // indexed, 1 to 8 bits
      l.alpha = hasTrns;
      l.format = l.alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      l.map = l.alpha ? "RGBA" : "RGB";
      l.storage = CharPixel;
      l.bytesPerPixel = l.alpha ? 4 : 3;
      break;
  }
  if (hasTrns) l.flags |= SPNG_DECODE_TRNS;
  return l;
}

// The bytes of picture data the header's sides need before compression.
uint64_t rawImageBytes(const spng_ihdr& ihdr) {
  static const unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  uint64_t bitsPerPixel = uint64_t(kChannels[ihdr.color_type]) * ihdr.bit_depth;
  return uint64_t(ihdr.height) * (1 + (uint64_t(ihdr.width) * bitsPerPixel + 7) / 8);
}

// Whether the file's rows are the layout's pixels as they stand: 8-bit samples,
// no colour key, no palette, no interlacing. Such rows are inflated and unfiltered
// by inflatePngRows rather than by libspng.
bool rowsAreTheLayout(const spng_ihdr& ihdr, bool hasTrns) {
  return ihdr.bit_depth == 8 && !hasTrns && ihdr.interlace_method == SPNG_INTERLACE_NONE &&
         ihdr.color_type != SPNG_COLOR_TYPE_INDEXED;
}

// Decodes every row into `pixels`, in the layout's format, top row first; with a
// shrink above 1, as 16-bit samples averaged over shrink x shrink blocks. `*ours`
// tells whether inflatePngRows did it, having read the file up to IEND, or libspng,
// which has read it to the end of the picture data.
int decodeRows(spng_ctx* ctx, const std::vector<unsigned char>& bytes, const spng_ihdr& ihdr,
               const Layout& l, bool hasTrns, uint32_t shrink, DecodedPixels* png, bool* ours) {
  const size_t rowBytes = size_t(ihdr.width) * l.bytesPerPixel;
  std::vector<unsigned char> whole;
  std::vector<unsigned char>* rows = shrink == 1 ? &png->pixels : &whole;
  BlockReducer reducer;
  if (shrink > 1) {
    reducer.channels = std::strlen(l.map);
    reducer.sampleBytes = l.storage == ShortPixel ? 2 : 1;
    reducer.shrink = shrink;
    reducer.alpha = l.alpha;
    reducer.width = ihdr.width;
    reducer.outWidth = (ihdr.width + shrink - 1) / shrink;
    png->width = reducer.outWidth;
    png->height = (ihdr.height + shrink - 1) / shrink;
    png->storage = ShortPixel;
    png->pixels.resize(size_t(png->width) * png->height * reducer.channels * 2);
  }
  auto reduce = [&](const unsigned char* row, uint32_t y) {
    reducer.addRow(row);
    if ((y + 1) % shrink == 0 || y + 1 == ihdr.height) {
      uint16_t* out = reinterpret_cast<uint16_t*>(png->pixels.data()) +
                      size_t(y / shrink) * png->width * reducer.channels;
      reducer.emitRow(out);
    }
  };
  *ours = false;
  if (rowsAreTheLayout(ihdr, hasTrns)) {
    const PngRows geometry{ihdr.width, ihdr.height, l.bytesPerPixel};
    // Nothing is taken unless the whole file is sound, so libspng starts afresh if not.
    *ours = inflatePngRows(bytes, geometry, shrink == 1 ? rows : nullptr,
                           [&](const unsigned char* row, uint32_t y) {
                             if (shrink > 1) reduce(row, y);
                           });
    if (*ours) return 0;
  }
  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    // The passes each cover the whole picture: decoded whole, then reduced.
    rows->resize(rowBytes * ihdr.height);
    int error = spng_decode_image(ctx, rows->data(), rows->size(), l.format, l.flags);
    if (error != 0 || shrink == 1) return error;
    for (uint32_t y = 0; y < ihdr.height; ++y) reduce(rows->data() + y * rowBytes, y);
    return 0;
  }
  if (shrink == 1) rows->resize(rowBytes * ihdr.height);
  std::vector<unsigned char> row(shrink == 1 ? 0 : rowBytes);
  int error = spng_decode_image(ctx, nullptr, 0, l.format, l.flags | SPNG_DECODE_PROGRESSIVE);
  if (error != 0) return error;
  for (uint32_t y = 0; y < ihdr.height; ++y) {
    unsigned char* into = shrink == 1 ? rows->data() + y * rowBytes : row.data();
    error = spng_decode_row(ctx, into, rowBytes);
    // The last row ends the image data; any other error is the file's fault.
    if (error == SPNG_EOI && y + 1 == ihdr.height) error = 0;
    if (error != 0) return error;
    if (shrink > 1) reduce(into, y);
  }
  return 0;
}

// What the image library's reader records besides the pixels: the file's gamma, a
// linear colourspace when that gamma is above 0.75, gray for gray files, the ICC
// profile. libspng applies no gamma to the pixels, nor does the library.
void carryOver(spng_ctx* ctx, DecodedPixels* png) {
  // The library's reader keeps gamma as a float: the sRGB chunk's when there is
  // one (libpng lets it override gAMA), else gAMA's, else the library's default.
  double gamma = 1.0 / 2.2, stated = 0;
  uint8_t intent = 0;
  if (spng_get_srgb(ctx, &intent) == 0)
    gamma = static_cast<float>(0.45455);
  else if (spng_get_gama(ctx, &stated) == 0 && stated > 0)
    gamma = static_cast<float>(stated);
  png->gamma = gamma;
  spng_iccp iccp{};
  if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile_len > 0)
    png->icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
}

}  // namespace

bool pngHeaderSides(const std::vector<unsigned char>& bytes, uint32_t* width, uint32_t* height) {
  if (bytes.size() < 24 || std::memcmp(&bytes[12], "IHDR", 4) != 0) return false;
  *width = be32(bytes, 16);
  *height = be32(bytes, 20);
  return true;
}

bool decodePngPixels(const std::vector<unsigned char>& bytes, DecodedPixels* png, std::string* why,
                     uint32_t shrink) {
  SpngPtr ctx(spng_ctx_new(0), spng_ctx_free);
  if (ctx == nullptr) {
    *why = "there is not enough memory to decode it";
    return false;
  }
  const uint32_t maxWidth = sideLimit(WidthResource), maxHeight = sideLimit(HeightResource);
  spng_set_image_limits(ctx.get(), maxWidth, maxHeight);
  // No chunk can be longer than the file that holds it.
  spng_set_chunk_limits(ctx.get(), std::min(bytes.size(), size_t(INT32_MAX)), kChunkCacheBytes);
  // As libpng does: a damaged critical chunk is an error, a damaged ancillary one is dropped.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());

  spng_ihdr ihdr{};
  int error = spng_get_ihdr(ctx.get(), &ihdr);
  if (error != 0) {
    *why = headerReason(error, bytes, maxWidth, maxHeight);
    return false;
  }
  if (rawImageBytes(ihdr) > kMaxInflateRatio * bytes.size() + 1024) {
    *why = "the file is too short for the " + std::to_string(ihdr.width) + " x " +
           std::to_string(ihdr.height) + " pixels its header states";
    return false;
  }
  spng_trns trns{};
  error = spng_get_trns(ctx.get(), &trns);
  if (error != 0 && error != SPNG_ECHUNKAVAIL) {
    *why = headerReason(error, bytes, maxWidth, maxHeight);
    return false;
  }
  const bool hasTrns = error == 0;
  const Layout layout = layoutFor(ihdr, hasTrns);
  png->width = ihdr.width;
  png->height = ihdr.height;
  png->deep = ihdr.bit_depth == 16;
  png->gray = layout.gray;
  png->map = layout.map;
  png->storage = layout.storage;
  bool ours = false;
  error = decodeRows(ctx.get(), bytes, ihdr, layout, hasTrns, std::max(1u, shrink), png, &ours);
  if (error != 0) {
    *why = spngReason(error, "inside its picture data");
    return false;
  }
  // The chunks after the picture data, up to IEND, are checked as libpng checks them.
  if (!ours) error = spng_decode_chunks(ctx.get());
  if (error != 0) {
    *why = spngReason(error, "before its closing chunk");
    return false;
  }
  carryOver(ctx.get(), png);
  return true;
}

uint64_t pngPixelBytes(uint32_t width, uint32_t height, uint32_t shrink, uint64_t fileBytes) {
  // 16-bit RGBA at most; an interlaced file is decoded whole before it is reduced.
  const uint64_t whole = uint64_t(width) * height * 8;
  // Rows inflated whole are 8-bit, 4 bytes a pixel at most; unreduced, they become
  // the pixels.
  const uint64_t inflated = pngInflateBytes(width, height, 4, fileBytes);
  if (shrink <= 1) return std::max(whole, inflated);
  return std::max(whole, inflated) + whole / (uint64_t(shrink) * shrink);
}

uint32_t pngShrink(uint32_t width, uint32_t height, uint32_t leastWidth, uint32_t leastHeight) {
  if (leastWidth == 0 || leastHeight == 0) return 1;
  return std::max(1u, std::min(width / leastWidth, height / leastHeight));
}

WandPtr pngToWand(DecodedPixels&& png, std::string* why) {
  // A black image of the header's size; the library's resource limits refuse sizes
  // it could not hold.
  WandPtr wand = newBlackImage(png.width, png.height);
  if (wand == nullptr) {
    *why = std::to_string(png.width) + " x " + std::to_string(png.height) +
           " pixels is more than the image library may hold";
    return wand;
  }
  MagickSetImageDepth(wand.get(), png.deep || png.storage == ShortPixel ? 16 : 8);
  if (MagickImportImagePixels(wand.get(), 0, 0, png.width, png.height, png.map, png.storage,
                              png.pixels.data()) != MagickTrue) {
    *why = "the image library could not take its pixels";
    return WandPtr(nullptr, DestroyMagickWand);
  }
  std::vector<unsigned char>().swap(png.pixels);
  const bool linear = png.gamma > 0.75;
  // Setting the colourspace resets the gamma, so it goes first.
  if (png.gray)
    MagickSetImageColorspace(wand.get(), linear ? LinearGRAYColorspace : GRAYColorspace);
  else if (linear)
    MagickSetImageColorspace(wand.get(), RGBColorspace);
  MagickSetImageGamma(wand.get(), png.gamma);
  if (!png.icc.empty())
    MagickSetImageProfile(wand.get(), "icc", png.icc.data(), png.icc.size());
  return wand;
}

WandPtr decodePng(const std::vector<unsigned char>& bytes, std::string* why, uint32_t shrink) {
  DecodedPixels png;
  if (!decodePngPixels(bytes, &png, why, shrink)) return WandPtr(nullptr, DestroyMagickWand);
  return pngToWand(std::move(png), why);
}
