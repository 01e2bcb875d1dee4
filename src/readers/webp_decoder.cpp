// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/webp_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <webp/decode.h>

#include "readers/byte_order.h"

namespace {

// Turns WebP bytes into header facts or pixels through libwebp. A still is decoded in one call
// straight into the image's own samples, at full size or scaled down. An animation goes through a
// demuxer and a canvas kept in WebpAnimation: opening sets the canvas size and clears it, and each
// compose call then draws the next frame over what the earlier ones left, so frames come only in
// file order until a rewind. decodeWebp takes the same path for an animated file but stops after
// its first frame.
constexpr unsigned char kIccFlag = 0x20, kAnimationFlag = 0x02;

// The bytes of the RIFF payload the file holds: the stated size, cut to the file.
size_t riffEnd(const std::vector<unsigned char>& b) {
  // Bytes after the RIFF payload are thus not walked as chunks: a stated size of 100 gives 108 in
  // a file of 200 bytes, and 90 in one of 90. The size field is read unchecked, so the caller must
  // have passed isWebp first.
  return std::min<size_t>(b.size(), size_t(le32(b, 4)) + 8);
}

// Whether the file holds every byte its RIFF header states.
bool wholeFile(const std::vector<unsigned char>& b) {
  // The sum is made in 64 bits, since a stated size near the 32-bit limit would wrap to a small
  // number and make a cut file look whole.
  return b.size() >= 12 && uint64_t(le32(b, 4)) + 8 <= b.size();
}

// `whole` matters for one status only: libwebp reports missing data both for a file cut short and
// for a complete one whose picture data stops early, and the file's length tells the two apart.
std::string statusWords(VP8StatusCode status, bool whole) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
      // A file that holds all the bytes its header states is corrupt, not cut short.
      return whole ? "the WebP data is corrupt (libwebp: its picture data ends early)"
                   : "the file ends before its picture data";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "the WebP data is corrupt (libwebp: bitstream error)";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "libwebp cannot decode it (a feature it does not support)";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "there is not enough memory to decode it";
    default:
      return "libwebp could not decode it";
  }
}

// The ICC profile of an extended WebP, when its flags say it has one.
std::vector<unsigned char> iccOf(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> icc;
  // The flags are byte 20: 12 bytes of RIFF header, then 8 of the VP8X chunk's own header. Hence
  // at least 21 bytes are needed.
  if (bytes.size() < 21 || std::memcmp(&bytes[12], "VP8X", 4) != 0 ||
      (bytes[20] & kIccFlag) == 0)
    return icc;
  WebPData data = {bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data),
                                                                 WebPDemuxDelete);
  if (demux == nullptr) return icc;
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
    // The iterator points at bytes it does not own for us, so the profile is copied out before the
    // iterator is released and the demuxer goes. A flag with no ICCP chunk behind it leaves the
    // result empty.
    icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return icc;
}

}  // namespace

bool isWebp(const std::vector<unsigned char>& head) {
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
         std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

// Works from a file's start alone, as the sides stand in the first headers. When libwebp cannot
// tell them from these bytes the result is false and both outputs keep their old values.
bool webpCanvasSides(const std::vector<unsigned char>& head, uint32_t* columns, uint32_t* rows) {
  WebPBitstreamFeatures features;
  if (!isWebp(head) || WebPGetFeatures(head.data(), head.size(), &features) != VP8_STATUS_OK)
    return false;
  *columns = uint32_t(features.width);
  *rows = uint32_t(features.height);
  return true;
}

bool webpHeadIsAnimated(const std::vector<unsigned char>& head) {
  return isWebp(head) && head.size() >= 21 && std::memcmp(&head[12], "VP8X", 4) == 0 &&
         (head[20] & kAnimationFlag) != 0;
}

bool readWebpHeader(const std::vector<unsigned char>& bytes, WebpHeader* header,
                    std::string* why) {
  *header = WebpHeader();
  if (!isWebp(bytes)) {
    *why = "the file ends before its picture data";
    return false;
  }
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) {
    *why = statusWords(status, wholeFile(bytes));
    return false;
  }
  header->columns = uint32_t(features.width);
  header->rows = uint32_t(features.height);
  header->animated = features.has_animation != 0;
  header->images = 1;
  if (!header->animated) return true;
  // The frames are the ANMF chunks, each wholly inside the file.
  const size_t end = riffEnd(bytes);
  header->images = 0;
  for (size_t at = 12; at + 8 <= end;) {
    const size_t length = le32(bytes, at + 4);
    // Compared by subtraction, which cannot wrap because the loop condition keeps at + 8 within
    // `end`. A last remainder of fewer than 8 bytes holds no chunk header and simply ends the
    // walk.
    if (length > end - at - 8) {
      *why = "the file ends before its picture data";
      return false;
    }
    if (std::memcmp(&bytes[at], "ANMF", 4) == 0) ++header->images;
    // Chunks are padded to an even length that their size field leaves out: a length of 5 moves on
    // by 8 + 5 + 1 = 14 bytes.
    at += 8 + length + (length & 1);
  }
  if (header->images == 0) {
    *why = "the WebP animation holds no frames";
    return false;
  }
  return true;
}

void webpDecodedSides(uint32_t columns, uint32_t rows, uint32_t leastColumns, uint32_t leastRows,
                      uint32_t* decodedColumns, uint32_t* decodedRows) {
  // The largest whole divisor that leaves both sides at or above the least asked for. 4000 x 3000
  // with a least of 1000 x 500 gives min(4, 6) = 4, so 1000 x 750. A least side of zero, or one
  // larger than the picture, leaves the full size; divisions round up, so no side drops to zero.
  uint32_t shrink = 1;
  if (leastColumns > 0 && leastRows > 0)
    shrink = std::max<uint32_t>(1, std::min(columns / leastColumns, rows / leastRows));
  *decodedColumns = (columns + shrink - 1) / shrink;
  *decodedRows = (rows + shrink - 1) / shrink;
}

uint64_t webpWorkingBytes(const std::vector<unsigned char>& bytes, uint32_t columns,
                          uint32_t rows) {
  WebPBitstreamFeatures features;
  const bool lossy = WebPGetFeatures(bytes.data(), bytes.size(), &features) == VP8_STATUS_OK &&
                     features.format == 1;
  // A lossy decode keeps its macroblock rows' samples and, with alpha, the alpha plane.
  if (lossy) return uint64_t(columns) * (features.has_alpha ? rows + 64 : 64) * 2;
  // Also the figure for an animation or for bytes whose features cannot be read: one full canvas
  // of four bytes a pixel.
  return uint64_t(columns) * rows * 4;
}

bool decodeWebp(const std::vector<unsigned char>& bytes, uint32_t decodedColumns,
                uint32_t decodedRows, unsigned threads, OwnImage* image,
                std::vector<unsigned char>* icc, std::string* why) {
  *image = OwnImage();
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    *why = "libwebp could not be started";
    return false;
  }
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) {
    *why = statusWords(status, wholeFile(bytes));
    return false;
  }
  // The first frame comes at the full canvas size, whatever decoded sides were asked for, and
  // always with four channels.
  if (config.input.has_animation) {
    WebpAnimation animation;
    const uint8_t* canvas = nullptr;
    if (!openWebpAnimation(bytes, &animation, why) ||
        !composeNextWebpFrame(animation, &canvas, why))
      return false;
    *image = copyWebpCanvas(animation, canvas);
    *icc = iccOf(bytes);
    return true;
  }
  const uint32_t columns = uint32_t(config.input.width), rows = uint32_t(config.input.height);
  if (decodedColumns == 0 || decodedRows == 0) decodedColumns = columns, decodedRows = rows;
  image->width = decodedColumns;
  image->height = decodedRows;
  image->channels = config.input.has_alpha ? 4 : 3;
  image->deep = false;
  const size_t stride = size_t(decodedColumns) * image->channels;
  image->samples.resize(stride * decodedRows);
  config.options.use_threads = threads >= 2;
  if (decodedColumns != columns || decodedRows != rows) {
    config.options.use_scaling = 1;
    config.options.scaled_width = int(decodedColumns);
    config.options.scaled_height = int(decodedRows);
  }
  config.output.colorspace = config.input.has_alpha ? MODE_RGBA : MODE_RGB;
  // The decoder writes into the image's samples, which must not be resized until it returns.
  // WebPFreeDecBuffer leaves memory marked external alone, so the pixels outlive it.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image->samples.data();
  config.output.u.RGBA.stride = int(stride);
  config.output.u.RGBA.size = image->samples.size();
  status = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    *image = OwnImage();
    *why = statusWords(status, wholeFile(bytes));
    return false;
  }
  *icc = iccOf(bytes);
  return true;
}

bool openWebpAnimation(const std::vector<unsigned char>& bytes, WebpAnimation* animation,
                       std::string* why) {
  *animation = WebpAnimation();
  // The demuxer refers to these bytes rather than copying them, so they must outlive the
  // animation.
  WebPData data = {bytes.data(), bytes.size()};
  animation->demux.reset(WebPDemux(&data));
  if (animation->demux == nullptr) {
    *why = "the WebP animation is truncated or corrupt";
    return false;
  }
  WebPDemuxer* demux = animation->demux.get();
  animation->columns = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  animation->rows = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  animation->frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
  // Comes after the sides are set, because the rewind sizes the canvas from them.
  rewindWebpAnimation(*animation);
  return true;
}

namespace {

// `over` drawn onto `under` as the library's Over draws it, in floating point.
void blendOver(uint8_t* under, const uint8_t* over) {
  // Colours are not premultiplied, hence the division by the joint alpha; the caller skips pixels
  // where either alpha is zero, so it is never zero. With 200 at alpha 128 over an opaque 100, sa
  // is about 0.502, keep 0.498, and the result 150.
  const float sa = over[3] / 255.0f, da = under[3] / 255.0f;
  const float alpha = sa + da * (1.0f - sa);
  const float keep = da * (1.0f - sa) / alpha;
  for (int k = 0; k < 3; ++k)
    under[k] = uint8_t(std::lround((over[k] * sa / alpha + under[k] * keep)));
  under[3] = uint8_t(std::lround(alpha * 255.0f));
}

}  // namespace

bool composeNextWebpFrame(WebpAnimation& animation, const uint8_t** canvas, std::string* why) {
  const auto broken = [&animation, why] {
    *why = "the WebP data of frame " + std::to_string(animation.next) + " is truncated or corrupt";
    return false;
  };
  WebPIterator frame;
  if (animation.demux == nullptr || animation.next >= animation.frames ||
      !WebPDemuxGetFrame(animation.demux.get(), int(animation.next + 1), &frame))
    return broken();
  const uint32_t x = uint32_t(frame.x_offset), y = uint32_t(frame.y_offset);
  const uint32_t columns = uint32_t(frame.width), rows = uint32_t(frame.height);
  // The first frame has an empty canvas below it, so it is copied whatever blending it asks for.
  const bool blend = frame.blend_method == WEBP_MUX_BLEND && animation.next > 0;
  const bool clear = frame.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND;
  const size_t stride = size_t(columns) * 4;
  animation.frame.resize(stride * rows);
  // Decoded into a buffer apart, and only when the frame lies inside the canvas. A frame that
  // fails therefore leaves the canvas and the frame number as they were.
  const bool decoded =
      x + columns <= animation.columns && y + rows <= animation.rows &&
      WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, animation.frame.data(),
                         animation.frame.size(), int(stride)) != nullptr;
  WebPDemuxReleaseIterator(&frame);
  if (!decoded) return broken();
  uint8_t* pixels = animation.canvas.data();
  const size_t canvasStride = size_t(animation.columns) * 4;
  // The last frame's disposal is put off until now, so that the canvas handed out for it still
  // showed it. It must come before this frame is drawn, as the two rectangles may overlap.
  if (animation.clearLast)
    for (uint32_t r = 0; r < animation.lastRows; ++r)
      std::memset(pixels + (animation.lastY + r) * canvasStride + size_t(animation.lastX) * 4, 0,
                  size_t(animation.lastColumns) * 4);
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* out = pixels + (y + r) * canvasStride + size_t(x) * 4;
    const uint8_t* in = animation.frame.data() + r * stride;
    if (!blend) {
      std::memcpy(out, in, stride);
      continue;
    }
    for (uint32_t c = 0; c < columns; ++c, out += 4, in += 4) {
      if (in[3] == 255 || out[3] == 0)
        std::memcpy(out, in, 4);
      else if (in[3] != 0)
        blendOver(out, in);
    }
  }
  animation.lastX = x, animation.lastY = y;
  animation.lastColumns = columns, animation.lastRows = rows;
  animation.clearLast = clear;
  ++animation.next;
  *canvas = pixels;
  return true;
}

OwnImage copyWebpCanvas(const WebpAnimation& animation, const uint8_t* canvas) {
  OwnImage image;
  image.width = animation.columns;
  image.height = animation.rows;
  image.channels = 4;
  image.deep = false;
  image.samples.assign(canvas, canvas + size_t(animation.columns) * animation.rows * 4);
  return image;
}

// The demuxer stays open, so playing again costs no new parse. Dropping the pending clear keeps a
// rectangle from the previous run off the fresh canvas.
void rewindWebpAnimation(WebpAnimation& animation) {
  animation.canvas.assign(size_t(animation.columns) * animation.rows * 4, 0);
  animation.next = 0;
  animation.clearLast = false;
}
