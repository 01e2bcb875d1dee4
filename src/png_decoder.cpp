#include "png_decoder.h"

#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using SpngPtr = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// Stored ancillary data (text, the ICC profile, EXIF) may take this much in all;
// more is refused rather than held.
constexpr size_t kChunkCacheBytes = size_t(64) << 20;
// Rows decoded before they are handed to the image in one go.
constexpr uint32_t kBandRows = 64;
// DEFLATE cannot expand its input more than about 1032 times, so picture data
// that would need more is not in the file, however its header reads.
constexpr uint64_t kMaxInflateRatio = 1032;

const char kChunkLimitWords[] =
    "a chunk states more bytes than the file holds, or the text and profiles take more than "
    "64 MiB";

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t sideLimit(ResourceType type) {
  MagickSizeType limit = GetMagickResourceLimit(type);
  return static_cast<uint32_t>(std::min<MagickSizeType>(limit, 65535));
}

std::string spngWords(int error) { return spng_strerror(error); }

// The reason for an error libspng gave while reading the header and chunks.
std::string headerReason(int error, const std::vector<unsigned char>& bytes, uint32_t maxWidth,
                         uint32_t maxHeight) {
  switch (error) {
    case SPNG_EUSER_WIDTH:
    case SPNG_EUSER_HEIGHT: {
      // IHDR is the first chunk, its sides at a fixed place; libspng checked that already.
      uint32_t width = bigEndian32(&bytes[16]), height = bigEndian32(&bytes[20]);
      uint32_t limit = error == SPNG_EUSER_WIDTH ? maxWidth : maxHeight;
      return std::to_string(width) + " x " + std::to_string(height) +
             " pixels is past the limit of " + std::to_string(limit) + " a side";
    }
    case SPNG_IO_EOF:
    case SPNG_EOF:
      return "the file ends before its picture data";
    case SPNG_ESIGNATURE:
      return "the file is not a PNG";
    case SPNG_ECHUNK_LIMITS:
      return kChunkLimitWords;
    default:
      return "the PNG data is corrupt (" + spngWords(error) + ")";
  }
}

std::string decodeReason(int error) {
  switch (error) {
    case SPNG_IO_EOF:
    case SPNG_EOF:
    case SPNG_EIDAT_TOO_SHORT:
      return "the file ends inside its picture data";
    case SPNG_ECHUNK_LIMITS:
      return kChunkLimitWords;
    default:
      return "the PNG data is corrupt (" + spngWords(error) + ")";
  }
}

std::string trailerReason(int error) {
  switch (error) {
    case SPNG_IO_EOF:
    case SPNG_EOF:
      return "the file ends before its closing chunk";
    case SPNG_ECHUNK_LIMITS:
      return kChunkLimitWords;
    default:
      return "the PNG data is corrupt (" + spngWords(error) + ")";
  }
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

bool importRows(MagickWand* wand, const Layout& l, uint32_t width, uint32_t top, uint32_t rows,
                const std::vector<unsigned char>& pixels) {
  return MagickImportImagePixels(wand, 0, top, width, rows, l.map, l.storage, pixels.data()) ==
         MagickTrue;
}

// Decodes the rows into the wand's image, a band at a time; interlaced files,
// whose passes each cover the whole picture, in one piece.
int decodeInto(spng_ctx* ctx, MagickWand* wand, const spng_ihdr& ihdr, const Layout& l) {
  const size_t rowBytes = size_t(ihdr.width) * l.bytesPerPixel;
  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    std::vector<unsigned char> pixels(rowBytes * ihdr.height);
    int error = spng_decode_image(ctx, pixels.data(), pixels.size(), l.format, l.flags);
    if (error != 0) return error;
    return importRows(wand, l, ihdr.width, 0, ihdr.height, pixels) ? 0 : SPNG_EINTERNAL;
  }
  int error = spng_decode_image(ctx, nullptr, 0, l.format, l.flags | SPNG_DECODE_PROGRESSIVE);
  if (error != 0) return error;
  std::vector<unsigned char> band(rowBytes * std::min(kBandRows, ihdr.height));
  for (uint32_t top = 0; top < ihdr.height; top += kBandRows) {
    const uint32_t rows = std::min(kBandRows, ihdr.height - top);
    for (uint32_t i = 0; i < rows; ++i) {
      error = spng_decode_row(ctx, band.data() + i * rowBytes, rowBytes);
      // The last row ends the image data; any other error is the file's fault.
      if (error == SPNG_EOI && top + i + 1 == ihdr.height) error = 0;
      if (error != 0) return error;
    }
    if (!importRows(wand, l, ihdr.width, top, rows, band)) return SPNG_EINTERNAL;
  }
  return 0;
}

// A black image of the header's size; the library's resource limits refuse sizes
// it could not hold before a pixel is decoded.
WandPtr newImage(const spng_ihdr& ihdr) {
  WandPtr wand = newBlackImage(ihdr.width, ihdr.height);
  if (wand != nullptr) MagickSetImageDepth(wand.get(), ihdr.bit_depth == 16 ? 16 : 8);
  return wand;
}

// What the image library's reader records besides the pixels: the file's gamma, a
// linear colourspace when that gamma is above 0.75, gray for gray files, the ICC
// profile. libspng applies no gamma to the pixels, nor does the library.
void carryOver(spng_ctx* ctx, MagickWand* wand, const Layout& l) {
  // The library's reader keeps gamma as a float: the sRGB chunk's when there is
  // one (libpng lets it override gAMA), else gAMA's, else the library's default.
  double gamma = 1.0 / 2.2, stated = 0;
  uint8_t intent = 0;
  if (spng_get_srgb(ctx, &intent) == 0)
    gamma = static_cast<float>(0.45455);
  else if (spng_get_gama(ctx, &stated) == 0 && stated > 0)
    gamma = static_cast<float>(stated);
  const bool linear = gamma > 0.75;
  // Setting the colourspace resets the gamma, so it goes first.
  if (l.gray)
    MagickSetImageColorspace(wand, linear ? LinearGRAYColorspace : GRAYColorspace);
  else if (linear)
    MagickSetImageColorspace(wand, RGBColorspace);
  MagickSetImageGamma(wand, gamma);
  spng_iccp iccp{};
  if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile_len > 0)
    MagickSetImageProfile(wand, "icc", iccp.profile, iccp.profile_len);
}

}  // namespace

WandPtr decodePng(const std::vector<unsigned char>& bytes, std::string* why) {
  WandPtr none(nullptr, DestroyMagickWand);
  SpngPtr ctx(spng_ctx_new(0), spng_ctx_free);
  if (ctx == nullptr) {
    *why = "there is not enough memory to decode it";
    return none;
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
    return none;
  }
  if (rawImageBytes(ihdr) > kMaxInflateRatio * bytes.size() + 1024) {
    *why = "the file is too short for the " + std::to_string(ihdr.width) + " x " +
           std::to_string(ihdr.height) + " pixels its header states";
    return none;
  }
  spng_trns trns{};
  error = spng_get_trns(ctx.get(), &trns);
  if (error != 0 && error != SPNG_ECHUNKAVAIL) {
    *why = headerReason(error, bytes, maxWidth, maxHeight);
    return none;
  }
  const Layout layout = layoutFor(ihdr, error == 0);

  WandPtr wand = newImage(ihdr);
  if (wand == nullptr) {
    *why = std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
           " pixels is more than the image library may hold";
    return none;
  }
  error = decodeInto(ctx.get(), wand.get(), ihdr, layout);
  if (error != 0) {
    *why = decodeReason(error);
    return none;
  }
  // The chunks after the picture data, up to IEND, are checked as libpng checks them.
  error = spng_decode_chunks(ctx.get());
  if (error != 0) {
    *why = trailerReason(error);
    return none;
  }
  carryOver(ctx.get(), wand.get(), layout);
  return wand;
}
