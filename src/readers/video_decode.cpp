// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_decode.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "readers/video_allow_list.h"
#include "readers/video_hdr.h"
#include "readers/video_log.h"
#include "shaping/plane_scale.h"
#include "shaping/resample.h"

namespace {

// The colour matrix a frame's stream states, or the usual one for its height.
int colourMatrix(const AVFrame* frame) {
  switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      return frame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

bool fullRange(const AVFrame* frame) {
  if (frame->color_range == AVCOL_RANGE_JPEG) return true;
  if (frame->color_range == AVCOL_RANGE_MPEG) return false;
  switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

// The most a side is reduced by block averages before it is scaled: a block of
// 16 x 16 8-bit samples sums within 16 bits.
constexpr uint32_t kMostShrink = 16;

// The bytes of a sample when a frame of this format is planes of native-endian 8- or
// 16-bit samples, each component a plane of its own, which the plane scalers take as
// they are; 0 otherwise.
int planarSampleBytes(const AVPixFmtDescriptor* desc) {
  constexpr uint64_t kUnfit = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                              AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT |
                              AV_PIX_FMT_FLAG_BAYER;
  if (!(desc->flags & AV_PIX_FMT_FLAG_PLANAR) || (desc->flags & kUnfit)) return 0;
  if (desc->comp[0].depth > 16) return 0;
  const int bytes = desc->comp[0].depth <= 8 ? 1 : 2;
  if (bytes == 2 && bool(desc->flags & AV_PIX_FMT_FLAG_BE) != bool(AV_NE(1, 0))) return 0;
  int used = 0;
  for (int c = 0; c < desc->nb_components; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    if (comp.step != bytes || comp.offset != 0 || comp.shift != 0 ||
        comp.depth != desc->comp[0].depth || (used & (1 << comp.plane)))
      return 0;
    used |= 1 << comp.plane;
  }
  return bytes;
}

// The converter's plane scalers for the frame's components, each scaled to
// columns x rows: a side at least two and a half times that is averaged in whole
// blocks first (planeShrink), every plane by the same factors so the chroma stays
// where it was.
void makePlaneScalers(const AVFrame* frame, const AVPixFmtDescriptor* desc, uint32_t columns,
                      uint32_t rows, FrameConverter* converter) {
  const uint32_t kx = planeShrink(uint32_t(frame->width), columns, 1u << desc->log2_chroma_w);
  const uint32_t ky = planeShrink(uint32_t(frame->height), rows, 1u << desc->log2_chroma_h);
  converter->planes.clear();
  for (int c = 0; c < desc->nb_components; ++c) {
    // Components 1 and 2 of YUV are its chroma.
    const bool chroma = (c == 1 || c == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    const uint32_t width =
        uint32_t(chroma ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width);
    const uint32_t height =
        uint32_t(chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height);
    if (c > 0 && converter->planes[0].width == width && converter->planes[0].height == height)
      converter->planes.push_back(converter->planes[0]);
    else if (c > 1 && converter->planes[1].width == width && converter->planes[1].height == height)
      converter->planes.push_back(converter->planes[1]);
    else
      converter->planes.push_back(
          makePlaneScaler(width, height, kx, ky, columns, rows, desc->comp[0].depth));
  }
}

// Makes the converter's scalers anew when the frame's coding, sides or colours differ
// from the last frame's. A frame scaled to another size is scaled to 16-bit 4:4:4 at
// the size shown, then converted to RGB there: by plane scalers of ours when its
// samples are planes of YUV or RGB, else, when it is YUV, by libswscale's Lanczos
// (which filters planar output on its fast paths); any other frame goes to RGB in one
// step through libswscale. False when libswscale cannot convert it.
bool makeScalers(const AVFrame* frame, const AVPixFmtDescriptor* desc, uint32_t columns,
                 uint32_t rows, bool alpha, FrameConverter* converter) {
  const bool yuv = !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3 &&
                   !(desc->flags & AV_PIX_FMT_FLAG_PAL);
  const int matrix = yuv ? colourMatrix(frame) : 0;
  const bool full = yuv && fullRange(frame);
  FrameConverter& c = *converter;
  if ((c.scaler != nullptr || !c.planes.empty()) && c.format == frame->format &&
      c.fromColumns == frame->width && c.fromRows == frame->height && c.toColumns == int(columns) &&
      c.toRows == int(rows) && c.matrix == matrix && c.full == full)
    return true;
  c.scaler.reset();
  c.planes.clear();
  c.inYuv = false;
  const int* coefficients = ff::sws_getCoefficients(matrix);
  const AVPixelFormat rgb = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  const bool sameSize = int(columns) == frame->width && int(rows) == frame->height;
  const bool planarRgb = (desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3;
  if (!sameSize && (yuv || planarRgb) && planarSampleBytes(desc) != 0) {
    makePlaneScalers(frame, desc, columns, rows, converter);
    c.inYuv = yuv;
  } else if (yuv && !sameSize) {
    const AVPixelFormat shown = alpha ? AV_PIX_FMT_YUVA444P16 : AV_PIX_FMT_YUV444P16;
    c.scaler.reset(ff::sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format),
                                      int(columns), int(rows), shown,
                                      SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (c.scaler == nullptr) return false;
    // The range stays as it is while scaling; the conversion to RGB expands it.
    ff::sws_setColorspaceDetails(c.scaler.get(), coefficients, full ? 1 : 0, coefficients,
                                 full ? 1 : 0, 0, 1 << 16, 1 << 16);
    c.inYuv = true;
  } else {
    const int flags = (sameSize ? SWS_BICUBIC : SWS_LANCZOS) | SWS_FULL_CHR_H_INT |
                      SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
    c.scaler.reset(ff::sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format),
                                      int(columns), int(rows), rgb, flags, nullptr, nullptr,
                                      nullptr));
    if (c.scaler == nullptr) return false;
    if (yuv) {
      ff::sws_setColorspaceDetails(c.scaler.get(), coefficients, full ? 1 : 0,
                                   ff::sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
  }
  c.format = frame->format;
  c.fromColumns = frame->width;
  c.fromRows = frame->height;
  c.toColumns = int(columns);
  c.toRows = int(rows);
  c.matrix = matrix;
  c.full = full;
  return true;
}

// A 16-bit sample of 256 a level as the nearest 8-bit level.
inline uint8_t levelOf(uint16_t sample) {
  return uint8_t(std::min<unsigned>(255u, (sample + 128u) >> 8));
}

// 16-bit Y'CbCr 4:4:4 planes (8-bit levels times 256, as libswscale holds them), and
// alpha when there are four, converted to 8-bit RGB(A) rows into `into`, with the
// matrix's coefficients as libswscale takes them and the range expanded to full.
void shownToRgb(const uint8_t* const planes[4], size_t stride, uint32_t columns, uint32_t rows,
                int channels, int matrix, bool full, unsigned char* into) {
  // The table is for limited-range colour difference: full range spreads it over 255
  // levels, not 224.
  const int* table = ff::sws_getCoefficients(matrix);
  const float chroma = (full ? 224.0f / 255.0f : 1.0f) / (65536.0f * 256.0f);
  const float crv = float(table[0]) * chroma, cbu = float(table[1]) * chroma;
  const float cgu = float(table[2]) * chroma, cgv = float(table[3]) * chroma;
  const float luma = full ? 1.0f / 256.0f : 255.0f / (219.0f * 256.0f);
  const float black = full ? 0.0f : 16.0f * 256.0f;
  std::vector<int32_t> lanes(size_t(columns) * 3);
  int32_t* red = lanes.data();
  int32_t* green = red + columns;
  int32_t* blue = green + columns;
  for (uint32_t y = 0; y < rows; ++y) {
    const uint16_t* row[4];
    for (int p = 0; p < channels; ++p)
      row[p] = reinterpret_cast<const uint16_t*>(planes[p] + y * stride);
    // The three channels side by side first, in a loop the compiler vectorises, then
    // laid out as pixels.
    // Levels are rounded to nearest: 256.5 more, truncated, less 256 is the floor of
    // the level plus one half for every level that is not clamped to 0 anyway.
    for (uint32_t x = 0; x < columns; ++x) {
      const float l = (float(row[0][x]) - black) * luma + 256.5f;
      const float u = float(row[1][x]) - 32768.0f, v = float(row[2][x]) - 32768.0f;
      red[x] = std::clamp(int32_t(l + crv * v) - 256, 0, 255);
      green[x] = std::clamp(int32_t(l - cgu * u - cgv * v) - 256, 0, 255);
      blue[x] = std::clamp(int32_t(l + cbu * u) - 256, 0, 255);
    }
    unsigned char* out = into + size_t(y) * columns * unsigned(channels);
    for (uint32_t x = 0; x < columns; ++x, out += channels) {
      out[0] = uint8_t(red[x]);
      out[1] = uint8_t(green[x]);
      out[2] = uint8_t(blue[x]);
      if (channels == 4) out[3] = levelOf(row[3][x]);
    }
  }
}

// 16-bit RGB(A) planes converted to 8-bit RGB(A) rows into `into`, rounded.
void shownRgbToRgb(const uint8_t* const planes[4], size_t stride, uint32_t columns, uint32_t rows,
                   int channels, unsigned char* into) {
  for (uint32_t y = 0; y < rows; ++y) {
    unsigned char* out = into + size_t(y) * columns * unsigned(channels);
    for (int p = 0; p < channels; ++p) {
      const uint16_t* row = reinterpret_cast<const uint16_t*>(planes[p] + y * stride);
      for (uint32_t x = 0; x < columns; ++x)
        out[size_t(x) * unsigned(channels) + unsigned(p)] = levelOf(row[x]);
    }
  }
}

// The frame scaled to columns x rows and converted to 8-bit RGB(A) into `into`.
bool scaleToRgb(const AVFrame* frame, const AVPixFmtDescriptor* desc, uint32_t columns,
                uint32_t rows, int channels, FrameConverter* converter, unsigned char* into) {
  uint8_t* rgb[4] = {into, nullptr, nullptr, nullptr};
  int rgbStrides[4] = {int(columns) * channels, 0, 0, 0};
  FrameConverter& c = *converter;
  if (c.planes.empty() && !c.inYuv)
    return ff::sws_scale(c.scaler.get(), frame->data, frame->linesize, 0, frame->height, rgb,
                         rgbStrides) > 0;
  // The planes between the two steps, padded for libswscale (kScalerSlack).
  const size_t stride = scalerRow(size_t(columns) * 2);
  const size_t plane = stride * rows;
  if (c.shown.size() < plane * unsigned(channels) + kScalerSlack)
    c.shown.resize(plane * unsigned(channels) + kScalerSlack);
  uint8_t* shown[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
  for (int p = 0; p < channels; ++p) {
    shown[p] = c.shown.data() + plane * unsigned(p);
    strides[p] = int(stride);
  }
  if (!c.planes.empty()) {
    // Component k into plane k of the shown frame: Y, U, V or R, G, B, then alpha.
    for (int k = 0; k < channels; ++k) {
      const int p = desc->comp[k].plane;
      scalePlane(c.planes[size_t(k)], frame->data[p], frame->linesize[p], shown[k], stride,
                 &c.room);
    }
  } else if (ff::sws_scale(c.scaler.get(), frame->data, frame->linesize, 0, frame->height, shown,
                           strides) <= 0) {
    return false;
  }
  if (c.inYuv)
    shownToRgb(shown, stride, columns, rows, channels, c.matrix, c.full, into);
  else
    shownRgbToRgb(shown, stride, columns, rows, channels, into);
  return true;
}

}  // namespace

uint32_t planeShrink(uint32_t side, uint32_t target, uint32_t step) {
  if (target == 0 || step == 0) return 1;
  // At two and a half times the target the pair keeps within a level or so of the
  // Lanczos alone; nearer, the blocks show through its taps.
  const uint64_t most = uint64_t(side) * 2 / (uint64_t(target) * 5);
  for (uint32_t k = uint32_t(std::min<uint64_t>(kMostShrink, most)); k > 1; --k)
    if (side % (k * step) == 0) return k;
  return 1;
}

unsigned codecThreads(uint64_t pixels) {
  constexpr uint64_t kThreadBytes = uint64_t(32) << 20;
  const uint64_t fit = kThreadBytes / std::max<uint64_t>(1, pixels * 3 / 2);
  // Even on 2 cores, 8 frame threads keep the decode ahead of the workers that
  // convert its frames: held to 2 there, a 1080p clip took 12 % longer for the
  // same CPU time.
  return unsigned(std::clamp<uint64_t>(fit, 2, 8));
}

bool openDecoder(Decoder* d, std::unique_ptr<Demuxer> demuxer, unsigned threads, std::string* why) {
  d->demuxer = std::move(demuxer);
  d->draining = false;
  const AVCodecParameters* par = d->demuxer->stream->codecpar;
  const AVCodec* decoder = ff::avcodec_find_decoder(par->codec_id);
  d->codec.reset(ff::avcodec_alloc_context3(decoder));
  if (d->codec == nullptr || d->packet == nullptr || d->frame == nullptr) {
    *why = "no memory to decode it";
    return false;
  }
  int result = ff::avcodec_parameters_to_context(d->codec.get(), par);
  if (result < 0) {
    *why = "the clip's decoder cannot start: " + errorWords(result);
    return false;
  }
  d->codec->pkt_timebase = d->demuxer->stream->time_base;
  d->codec->thread_count = int(threads);
  d->codec->thread_type = FF_THREAD_FRAME;
  AVDictionary* options = nullptr;
  ff::av_dict_set(&options, "codec_whitelist", decoderWhitelist(), 0);
  result = ff::avcodec_open2(d->codec.get(), decoder, &options);
  ff::av_dict_free(&options);
  if (result < 0) {
    *why = "the clip's decoder cannot start: " + errorWords(result);
    return false;
  }
  return true;
}

int nextFrame(Decoder* d, std::string* why) {
  AVFormatContext* format = d->demuxer->format.get();
  for (;;) {
    int result = ff::avcodec_receive_frame(d->codec.get(), d->frame.get());
    if (result == 0) return 1;
    if (result == AVERROR_EOF) return 0;
    if (result != AVERROR(EAGAIN)) {
      *why = "the clip is truncated or damaged: " + errorWords(result);
      return -1;
    }
    if (d->draining) return 0;
    result = ff::av_read_frame(format, d->packet.get());
    if (result < 0) {
      if (result != AVERROR_EOF) {
        *why = "the clip is truncated or damaged: " + errorWords(result);
        return -1;
      }
      d->draining = true;
      ff::avcodec_send_packet(d->codec.get(), nullptr);
      continue;
    }
    if (d->packet->stream_index != d->demuxer->stream->index) {
      ff::av_packet_unref(d->packet.get());
      continue;
    }
    result = ff::avcodec_send_packet(d->codec.get(), d->packet.get());
    ff::av_packet_unref(d->packet.get());
    if (result < 0 && result != AVERROR(EAGAIN)) {
      *why = "the clip is truncated or damaged: " + errorWords(result);
      return -1;
    }
  }
}

std::string damagedWords() {
  return "the clip is truncated or damaged: a frame decodes damaged" +
         (lastWords().empty() ? std::string() : " (" + lastWords() + ")");
}

bool convertFrame(const AVFrame* frame, const ToneMap* toneMap, int turns, uint32_t columns,
                  uint32_t rows, FrameConverter* converter, DecodedPixels* pixels,
                  std::string* why) {
  // HDR frames (PQ, HLG) take a path of their own: scaled first, tone mapped after.
  if (!coloursShow(AVColorTransferCharacteristic(frame->color_trc), AVColorSpace(frame->colorspace),
                   why))
    return false;
  if (toneMapped(frame))
    return convertHdrFrame(frame, toneMap, turns, columns, rows, converter, pixels, why);
  const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (desc == nullptr || frame->width <= 0 || frame->height <= 0) {
    *why = "a frame of the clip has no pixel format";
    return false;
  }
  const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  const int channels = alpha ? 4 : 3;
  const uint32_t scaledColumns = turns % 2 == 1 ? rows : columns;
  const uint32_t scaledRows = turns % 2 == 1 ? columns : rows;

  // Scaled in its own coding, then converted to RGB at the size shown.
  if (!makeScalers(frame, desc, scaledColumns, scaledRows, alpha, converter)) {
    *why = std::string("frames of pixel format ") + desc->name + " cannot be converted";
    return false;
  }
  // Room past the last row for libswscale's whole-block writes, let go of after.
  const size_t bytes = size_t(scaledColumns) * scaledRows * channels;
  std::vector<unsigned char> scaled(bytes + kScalerSlack);
  if (!scaleToRgb(frame, desc, scaledColumns, scaledRows, channels, converter, scaled.data())) {
    *why = "a frame of the clip cannot be converted";
    return false;
  }
  scaled.resize(bytes);
  uprightPixels(std::move(scaled), unsigned(channels), turns, columns, rows, pixels);
  return true;
}

void uprightPixels(std::vector<unsigned char> scaled, unsigned channels, int turns,
                   uint32_t columns, uint32_t rows, DecodedPixels* pixels) {
  *pixels = DecodedPixels();
  if (turns != 0) {
    // A quarter turn clockwise is EXIF orientation 6, a half turn 3, three quarters 8.
    static const int kOrientation[] = {1, 6, 3, 8};
    OwnImage upright{turns % 2 == 1 ? rows : columns, turns % 2 == 1 ? columns : rows, channels,
                     false, std::move(scaled)};
    orientImage(upright, kOrientation[turns]);
    scaled = std::move(upright.samples);
  }
  pixels->pixels = std::move(scaled);
  pixels->width = columns;
  pixels->height = rows;
  pixels->map = channels == 4 ? "RGBA" : "RGB";
  pixels->storage = CharPixel;
}
