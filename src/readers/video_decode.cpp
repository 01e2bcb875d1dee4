// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_decode.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "readers/video_allow_list.h"
#include "readers/video_hdr.h"
#include "readers/video_log.h"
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

}  // namespace

unsigned codecThreads(uint64_t pixels) {
  constexpr uint64_t kThreadBytes = uint64_t(32) << 20;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t fit = kThreadBytes / std::max<uint64_t>(1, pixels * 3 / 2);
  return unsigned(std::clamp<uint64_t>(fit, 2, std::min(cores, 8u)));
}

bool openDecoder(Decoder* d, std::unique_ptr<Demuxer> demuxer, unsigned threads,
                 std::string* why) {
  d->demuxer = std::move(demuxer);
  d->draining = false;
  const AVCodecParameters* par = d->demuxer->stream->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  d->codec.reset(avcodec_alloc_context3(decoder));
  if (d->codec == nullptr || d->packet == nullptr || d->frame == nullptr) {
    *why = "no memory to decode it";
    return false;
  }
  int result = avcodec_parameters_to_context(d->codec.get(), par);
  if (result < 0) {
    *why = "the clip's decoder cannot start: " + errorWords(result);
    return false;
  }
  d->codec->pkt_timebase = d->demuxer->stream->time_base;
  d->codec->thread_count = int(threads);
  d->codec->thread_type = FF_THREAD_FRAME;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "codec_whitelist", decoderWhitelist(), 0);
  result = avcodec_open2(d->codec.get(), decoder, &options);
  av_dict_free(&options);
  if (result < 0) {
    *why = "the clip's decoder cannot start: " + errorWords(result);
    return false;
  }
  return true;
}

int nextFrame(Decoder* d, std::string* why) {
  AVFormatContext* format = d->demuxer->format.get();
  for (;;) {
    int result = avcodec_receive_frame(d->codec.get(), d->frame.get());
    if (result == 0) return 1;
    if (result == AVERROR_EOF) return 0;
    if (result != AVERROR(EAGAIN)) {
      *why = "the clip is truncated or damaged: " + errorWords(result);
      return -1;
    }
    if (d->draining) return 0;
    result = av_read_frame(format, d->packet.get());
    if (result < 0) {
      if (result != AVERROR_EOF) {
        *why = "the clip is truncated or damaged: " + errorWords(result);
        return -1;
      }
      d->draining = true;
      avcodec_send_packet(d->codec.get(), nullptr);
      continue;
    }
    if (d->packet->stream_index != d->demuxer->stream->index) {
      av_packet_unref(d->packet.get());
      continue;
    }
    result = avcodec_send_packet(d->codec.get(), d->packet.get());
    av_packet_unref(d->packet.get());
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
                  uint32_t rows, DecodedPixels* pixels, std::string* why) {
  // HDR frames (PQ, HLG) take a path of their own: scaled first, tone mapped after.
  if (!coloursShow(AVColorTransferCharacteristic(frame->color_trc), AVColorSpace(frame->colorspace),
                   why))
    return false;
  if (toneMapped(frame)) return convertHdrFrame(frame, toneMap, turns, columns, rows, pixels, why);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (desc == nullptr || frame->width <= 0 || frame->height <= 0) {
    *why = "a frame of the clip has no pixel format";
    return false;
  }
  const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  const int channels = alpha ? 4 : 3;
  const uint32_t scaledColumns = turns % 2 == 1 ? rows : columns;
  const uint32_t scaledRows = turns % 2 == 1 ? columns : rows;
  const bool sameSize = int(scaledColumns) == frame->width && int(scaledRows) == frame->height;
  // Chroma is interpolated on every row and column, not taken from the nearest sample.
  const int flags = (sameSize ? SWS_BICUBIC : SWS_LANCZOS) | SWS_FULL_CHR_H_INT |
                    SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
  std::unique_ptr<SwsContext, ScalerFreer> scaler(
      sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), int(scaledColumns),
                     int(scaledRows), alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, flags, nullptr,
                     nullptr, nullptr));
  if (scaler == nullptr) {
    *why = std::string("frames of pixel format ") + desc->name + " cannot be converted";
    return false;
  }
  const bool yuv = !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3 &&
                   !(desc->flags & AV_PIX_FMT_FLAG_PAL);
  if (yuv) {
    const int* table = sws_getCoefficients(colourMatrix(frame));
    sws_setColorspaceDetails(scaler.get(), table, fullRange(frame) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  }
  std::vector<unsigned char> scaled(size_t(scaledColumns) * scaledRows * channels);
  uint8_t* planes[4] = {scaled.data(), nullptr, nullptr, nullptr};
  int strides[4] = {int(scaledColumns) * channels, 0, 0, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes,
                strides) <= 0) {
    *why = "a frame of the clip cannot be converted";
    return false;
  }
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
