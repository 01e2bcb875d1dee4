// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_hdr.h"

#include <vector>

#include "readers/dolby_vision.h"
#include "readers/hdr_light.h"
#include "readers/video_decode.h"
#include "readers/video_handles.h"

namespace {

bool hdrTransfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

}  // namespace

bool coloursShow(AVColorTransferCharacteristic transfer, AVColorSpace matrix, std::string* why) {
  const std::string refused = ", so it is not taken as frames";
  switch (transfer) {
    case AVCOL_TRC_LINEAR:
      *why = "video coded as linear light would show dark and harsh" + refused;
      return false;
    case AVCOL_TRC_LOG:
    case AVCOL_TRC_LOG_SQRT:
      *why = std::string("video of a logarithmic transfer (") +
             (transfer == AVCOL_TRC_LOG ? "100:1" : "316:1") + ") would show washed out" + refused;
      return false;
    case AVCOL_TRC_SMPTE428:
      *why =
          "cinema video (SMPTE 428 transfer, X'Y'Z' colour) would show in false colours" + refused;
      return false;
    default:
      break;
  }
  // The tone map reads Y'CbCr by BT.2020's non-constant-luminance matrix, which an
  // untagged HDR stream is taken to use.
  if (hdrTransfer(transfer) && matrix != AVCOL_SPC_BT2020_NCL && matrix != AVCOL_SPC_UNSPECIFIED) {
    const char* name = av_color_space_name(matrix);
    *why = std::string("HDR video (") + (transfer == AVCOL_TRC_SMPTE2084 ? "PQ" : "HLG") +
           " transfer) in the " + (name != nullptr ? name : "unknown") +
           " colour matrix would show in false colours" + refused;
    return false;
  }
  return true;
}

bool streamColoursShow(const AVStream* stream, std::string* why) {
  DoviRecord record;
  if (streamDoviRecord(stream, &record) && !doviBaseLayerShows(record, why)) return false;
  const AVCodecParameters* par = stream->codecpar;
  return coloursShow(par->color_trc, par->color_space, why);
}

bool toneMapped(const AVFrame* frame) { return hdrTransfer(frame->color_trc); }

std::shared_ptr<const ToneMap> clipToneMap(const AVStream* stream, const AVFrame* frame) {
  HdrLight light;
  if (!hdrLightOf(stream, frame, &light)) return nullptr;
  return std::make_shared<const ToneMap>(makeToneMap(light));
}

bool convertHdrFrame(const AVFrame* frame, const ToneMap* map, int turns, uint32_t columns,
                     uint32_t rows, DecodedPixels* pixels, std::string* why) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (desc == nullptr || frame->width <= 0 || frame->height <= 0) {
    *why = "a frame of the clip has no pixel format";
    return false;
  }
  if ((desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0 || desc->nb_components < 3) {
    *why = std::string("HDR frames of pixel format ") + desc->name + " cannot be converted";
    return false;
  }
  ToneMap own;
  if (map == nullptr) {
    HdrLight light;
    hdrLightOf(nullptr, frame, &light);
    own = makeToneMap(light);
    map = &own;
  }
  const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  const unsigned channels = alpha ? 4 : 3;
  const uint32_t scaledColumns = turns % 2 == 1 ? rows : columns;
  const uint32_t scaledRows = turns % 2 == 1 ? columns : rows;
  // Only scaled, not converted: the samples keep the stream's coding, range
  // included, for the tone map to read.
  std::unique_ptr<SwsContext, ScalerFreer> scaler(sws_getContext(
      frame->width, frame->height, AVPixelFormat(frame->format), int(scaledColumns),
      int(scaledRows), alpha ? AV_PIX_FMT_YUVA444P16 : AV_PIX_FMT_YUV444P16,
      SWS_LANCZOS | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (scaler == nullptr) {
    *why = std::string("frames of pixel format ") + desc->name + " cannot be converted";
    return false;
  }
  // swscale writes whole vectors, past the end of a short row: each row of the
  // planes is padded to 64 bytes, and the last plane past its end.
  constexpr size_t kPadding = 64 / sizeof(uint16_t);
  const size_t stride = (size_t(scaledColumns) + kPadding - 1) / kPadding * kPadding;
  const size_t plane = stride * scaledRows;
  std::vector<uint16_t> yuv(plane * channels + kPadding);
  uint8_t* planes[4] = {};
  int strides[4] = {};
  for (unsigned c = 0; c < channels; ++c) {
    planes[c] = reinterpret_cast<uint8_t*>(yuv.data() + c * plane);
    strides[c] = int(stride * sizeof(uint16_t));
  }
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) <=
      0) {
    *why = "a frame of the clip cannot be converted";
    return false;
  }
  const YcbcrCoding coding{unsigned(desc->comp[0].depth), frame->color_range == AVCOL_RANGE_JPEG};
  std::vector<unsigned char> shown(size_t(scaledColumns) * scaledRows * channels);
  for (uint32_t row = 0; row < scaledRows; ++row) {
    const size_t at = size_t(row) * stride;
    toneMapRow(*map, coding, &yuv[at], &yuv[plane + at], &yuv[2 * plane + at],
               alpha ? &yuv[3 * plane + at] : nullptr, scaledColumns,
               &shown[size_t(row) * scaledColumns * channels]);
  }
  uprightPixels(std::move(shown), channels, turns, columns, rows, pixels);
  return true;
}
