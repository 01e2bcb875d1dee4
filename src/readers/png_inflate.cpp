// SPDX-License-Identifier: GPL-3.0-or-later
// libspng inflates through zlib a few kilobytes at a time and undoes the filters one
// byte at a time; on photographs those two are nine tenths of a frame's work. Here
// the picture data is inflated in one call of libdeflate, about twice zlib's speed,
// and each filter is undone a pixel at a time with its channels side by side.
#include "readers/png_inflate.h"

#include <libdeflate.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readers/byte_order.h"
#include "readers/png_chunks.h"

namespace {

using DecompressorPtr =
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>;

// A whole inflate holds every row at once, where libspng holds two; on many cores
// that would be a frame's rows for each worker. Inflates in flight hold at most this
// much together; a frame past it is left to libspng, which decodes it a row at a time.
constexpr uint64_t kInflateBudget = uint64_t(32) << 20;
std::atomic<uint64_t> inflateHeld{0};

// A share of kInflateBudget, held while it lives; empty when the budget is spent.
class InflateShare {
 public:
  explicit InflateShare(uint64_t bytes) : bytes_(bytes) {
    uint64_t held = inflateHeld.load();
    do {
      if (held + bytes > kInflateBudget) {
        bytes_ = 0;
        return;
      }
    } while (!inflateHeld.compare_exchange_weak(held, held + bytes));
  }
  ~InflateShare() { inflateHeld -= bytes_; }
  InflateShare(const InflateShare&) = delete;
  InflateShare& operator=(const InflateShare&) = delete;
  bool granted() const { return bytes_ != 0; }

 private:
  uint64_t bytes_;
};

bool checksumHolds(const PngChunk& chunk) {
  // The checksum covers the type and the data, which lie side by side.
  return libdeflate_crc32(0, chunk.type, size_t(chunk.length) + 4) ==
         be32(chunk.data + chunk.length);
}

// The picture data as one stream, and whether the chunks around it are sound: every
// IDAT chunk's checksum holds, and after the last of them come only ancillary chunks
// (libspng drops those with a bad checksum, as libpng does) up to a sound IEND.
bool gatherPictureData(const std::vector<unsigned char>& file, std::vector<unsigned char>* joined,
                       const unsigned char** stream, size_t* streamBytes) {
  size_t at = 8;
  PngChunk chunk;
  do {
    if (!pngChunkAt(file, at, &chunk)) return false;
    at = chunk.next;
  } while (!chunk.is("IDAT"));
  const PngChunk first = chunk;
  size_t parts = 0, total = 0;
  while (chunk.is("IDAT")) {
    if (!checksumHolds(chunk)) return false;
    ++parts;
    total += chunk.length;
    if (!pngChunkAt(file, at, &chunk)) return false;
    at = chunk.next;
  }
  while (!chunk.is("IEND")) {
    if ((chunk.type[0] & 0x20) == 0) return false;  // a critical chunk
    if (!pngChunkAt(file, at, &chunk)) return false;
    at = chunk.next;
  }
  if (chunk.length != 0 || !checksumHolds(chunk)) return false;
  if (parts == 1) {
    *stream = first.data;
    *streamBytes = first.length;
    return true;
  }
  joined->clear();
  joined->reserve(total);
  for (at = size_t(first.data - 8 - file.data()); pngChunkAt(file, at, &chunk) && chunk.is("IDAT");
       at = chunk.next)
    joined->insert(joined->end(), chunk.data, chunk.data + chunk.length);
  *stream = joined->data();
  *streamBytes = joined->size();
  return true;
}

int paeth(int left, int up, int upLeft) {
  const int toLeft = std::abs(up - upLeft), toUp = std::abs(left - upLeft),
            toUpLeft = std::abs(left + up - 2 * upLeft);
  if (toLeft <= toUp && toLeft <= toUpLeft) return left;
  return toUp <= toUpLeft ? up : upLeft;
}

// Undoes one row's filter: `line` is the filtered row, `above` the row above as
// unfiltered (zeros over the top row), `out` where the row goes, which may be `line`
// itself or begin before it: each byte is read before any byte at or after it is
// written. The filters that look left run a pixel at a time, its channels side by side.
template <size_t kBpp>
void unfilter(unsigned filter, const unsigned char* line, const unsigned char* above,
              unsigned char* out, size_t bytes) {
  unsigned left[kBpp] = {}, upLeft[kBpp] = {};
  switch (filter) {
    case 0:
      if (out != line) std::memmove(out, line, bytes);
      break;
    case 1:
      for (size_t x = 0; x < bytes; x += kBpp)
        for (size_t c = 0; c < kBpp; ++c) out[x + c] = uint8_t(left[c] += line[x + c]);
      break;
    case 2:
      for (size_t x = 0; x < bytes; ++x) out[x] = uint8_t(line[x] + above[x]);
      break;
    case 3:
      for (size_t x = 0; x < bytes; x += kBpp)
        for (size_t c = 0; c < kBpp; ++c)
          out[x + c] = uint8_t(left[c] = uint8_t(line[x + c] + ((left[c] + above[x + c]) >> 1)));
      break;
    default:
      for (size_t x = 0; x < bytes; x += kBpp)
        for (size_t c = 0; c < kBpp; ++c) {
          const unsigned up = above[x + c];
          left[c] = uint8_t(line[x + c] + paeth(int(left[c]), int(up), int(upLeft[c])));
          upLeft[c] = up;
          out[x + c] = uint8_t(left[c]);
        }
      break;
  }
}

using Unfilter = void (*)(unsigned, const unsigned char*, const unsigned char*, unsigned char*,
                          size_t);

}  // namespace

bool inflatePngRows(const std::vector<unsigned char>& file, const PngRows& rows,
                    std::vector<unsigned char>* pixels,
                    const std::function<void(const unsigned char* row, uint32_t y)>& take) {
  static const Unfilter kUnfilter[] = {unfilter<1>, unfilter<2>, unfilter<3>, unfilter<4>};
  if (rows.bytesPerPixel < 1 || rows.bytesPerPixel > 4 || rows.width == 0 || rows.height == 0)
    return false;
  const size_t rowBytes = size_t(rows.width) * rows.bytesPerPixel, lineBytes = rowBytes + 1;
  const size_t rawBytes = lineBytes * rows.height;
  const InflateShare share(pngInflateBytes(rows.width, rows.height, rows.bytesPerPixel,
                                           file.size()));
  if (!share.granted()) return false;
  std::vector<unsigned char> joined;
  const unsigned char* stream = nullptr;
  size_t streamBytes = 0;
  if (!gatherPictureData(file, &joined, &stream, &streamBytes)) return false;
  // Inflated into `pixels` when given, each row then unfiltered a few bytes to the
  // left of its filtered self, so that the rows end up side by side in the same
  // buffer; else into a buffer of our own, each row unfiltered where it lies.
  std::unique_ptr<unsigned char[]> own;
  unsigned char* raw = nullptr;
  if (pixels != nullptr) {
    pixels->resize(rawBytes);
    raw = pixels->data();
  } else {
    own.reset(new (std::nothrow) unsigned char[rawBytes]);
    raw = own.get();
  }
  DecompressorPtr inflater(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (raw == nullptr || inflater == nullptr) return false;
  size_t inflated = 0;
  // A stream that gives more than the rows, or less, is left to libspng.
  if (libdeflate_zlib_decompress(inflater.get(), stream, streamBytes, raw, rawBytes,
                                 &inflated) != LIBDEFLATE_SUCCESS ||
      inflated != rawBytes)
    return false;
  std::vector<unsigned char>().swap(joined);
  for (uint32_t y = 0; y < rows.height; ++y)
    if (raw[y * lineBytes] > 4) return false;

  const std::vector<unsigned char> zeros(rowBytes, 0);
  const Unfilter undo = kUnfilter[rows.bytesPerPixel - 1];
  const unsigned char* above = zeros.data();
  for (uint32_t y = 0; y < rows.height; ++y) {
    unsigned char* line = raw + y * lineBytes;
    unsigned char* out = pixels != nullptr ? raw + y * rowBytes : line + 1;
    undo(line[0], line + 1, above, out, rowBytes);
    take(out, y);
    above = out;
  }
  if (pixels != nullptr) pixels->resize(rowBytes * rows.height);
  return true;
}

uint64_t pngInflateBytes(uint32_t width, uint32_t height, size_t bytesPerPixel,
                         uint64_t fileBytes) {
  return (uint64_t(width) * bytesPerPixel + 1) * height + fileBytes;
}
