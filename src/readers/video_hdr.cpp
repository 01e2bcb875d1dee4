// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_hdr.h"

#include <algorithm>
#include <vector>

#include "readers/dolby_vision.h"
#include "readers/hdr_light.h"
#include "readers/video_decode.h"
#include "readers/video_handles.h"
#include "shaping/resample.h"

namespace {

bool hdrTransfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

// Rows of the source recoded at a time: a multiple of every chroma subsampling.
constexpr int kBandRows = 32;
// Samples of padding after a plane, and a row's samples padded, for libswscale.
constexpr size_t kPadding = kScalerSlack / sizeof(uint16_t);

size_t paddedRow(size_t samples) {
  return scalerRow(samples * sizeof(uint16_t)) / sizeof(uint16_t);
}

// A frame shown at less than 1 / kCodedScale of its size, either side, is scaled by
// swscale (its luma in the coding of LumaScaling) to kCodedScale times the size it
// is shown at and resized the rest of the way in the coding of toScaledRow, where
// its chroma too is averaged as light: the texture a larger reduction averages over
// in the signal comes out darker or tinted. The conversion between the codings runs
// on a few times the pixels shown, not on the whole frame; texture of a period under
// about three pixels of that size is still averaged in the signal. Scaled to twice
// the size shown, the two filters one after the other weigh the picture unlike one
// filter: a panned photograph comes back a decibel further from its SDR source.
constexpr uint32_t kCodedScale = 3;

// The 16-bit format of the frame's planes and subsampling, when its samples are
// 9 to 16 bits each in planes of their own, native order, which the luma scaling
// recodes; AV_PIX_FMT_NONE otherwise.
AVPixelFormat recodedFormat(const AVPixFmtDescriptor* desc) {
  const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  for (int c = 0; c < desc->nb_components; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    if (comp.plane != c || comp.step != 2 || comp.shift != 0 || comp.depth <= 8 ||
        comp.depth != desc->comp[0].depth)
      return AV_PIX_FMT_NONE;
  }
  if ((desc->flags & AV_PIX_FMT_FLAG_BE) != 0 || (desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0)
    return AV_PIX_FMT_NONE;
  if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1)
    return alpha ? AV_PIX_FMT_YUVA420P16 : AV_PIX_FMT_YUV420P16;
  if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0)
    return alpha ? AV_PIX_FMT_YUVA422P16 : AV_PIX_FMT_YUV422P16;
  if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0)
    return alpha ? AV_PIX_FMT_YUVA444P16 : AV_PIX_FMT_YUV444P16;
  return AV_PIX_FMT_NONE;
}

// Scales the frame's planes into `planes` through `scaler`, made for `recoded`, one
// band of rows at a time: its luma recoded through `luma`, its other planes shifted
// up to 16 bits. False when swscale gives fewer rows than `rows`.
bool scaleRecoded(SwsContext* scaler, const AVFrame* frame, const AVPixFmtDescriptor* desc,
                  const LumaScaling& luma, uint8_t* const planes[4], const int strides[4],
                  int rows) {
  const int bits = desc->comp[0].depth;
  const uint16_t top = uint16_t((1u << bits) - 1);
  const int shift = 16 - bits;
  std::vector<uint16_t> band[4];
  int bandStrides[4] = {};
  for (int c = 0; c < desc->nb_components; ++c) {
    const bool chroma = c == 1 || c == 2;
    const size_t width =
        size_t(chroma ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width);
    const size_t height = size_t(chroma ? kBandRows >> desc->log2_chroma_h : kBandRows);
    band[c].resize(paddedRow(width) * height + kPadding);
    bandStrides[c] = int(paddedRow(width) * sizeof(uint16_t));
  }
  int given = 0;
  for (int y = 0; y < frame->height; y += kBandRows) {
    const int height = std::min(kBandRows, frame->height - y);
    const uint8_t* source[4] = {};
    for (int c = 0; c < desc->nb_components; ++c) {
      const bool chroma = c == 1 || c == 2;
      const int from = chroma ? y >> desc->log2_chroma_h : y;
      const int count = chroma ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
      const int width = chroma ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
      for (int r = 0; r < count; ++r) {
        const auto* in = reinterpret_cast<const uint16_t*>(frame->data[c] + ptrdiff_t(from + r) *
                                                                                frame->linesize[c]);
        uint16_t* out = band[c].data() + size_t(r) * size_t(bandStrides[c]) / sizeof(uint16_t);
        if (c == 0)
          for (int x = 0; x < width; ++x) out[x] = luma.toScaled[std::min(in[x], top)];
        else
          for (int x = 0; x < width; ++x) out[x] = uint16_t(std::min(in[x], top) << shift);
      }
      source[c] = reinterpret_cast<const uint8_t*>(band[c].data());
    }
    given += ff::sws_scale(scaler, source, bandStrides, y, height, planes, strides);
  }
  return given == rows;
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
    const char* name = ff::av_color_space_name(matrix);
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
                     uint32_t rows, FrameConverter* converter, DecodedPixels* pixels,
                     std::string* why) {
  const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (desc == nullptr || frame->width <= 0 || frame->height <= 0) {
    *why = "a frame of the clip has no pixel format";
    return false;
  }
  if ((desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0 || desc->nb_components < 3) {
    *why = std::string("HDR frames of pixel format ") + desc->name + " cannot be converted";
    return false;
  }
  // A clip's map outlives this frame, so tables made for it can be kept.
  const bool kept = map != nullptr;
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
  const YcbcrCoding coding{unsigned(desc->comp[0].depth), frame->color_range == AVCOL_RANGE_JPEG};
  // swscale scales the frame, its chroma brought to full resolution, to the size it
  // is shown at, or where that is less than a kCodedScale-th of the frame's, to
  // kCodedScale times that size, for the rest of the way in toScaledRow's coding.
  // The samples keep the stream's coding, range included, but the luma's where the
  // format allows (LumaScaling).
  const bool twoSteps = uint32_t(frame->width) > kCodedScale * scaledColumns ||
                        uint32_t(frame->height) > kCodedScale * scaledRows;
  const uint32_t width =
      twoSteps ? std::min(uint32_t(frame->width), kCodedScale * scaledColumns) : scaledColumns;
  const uint32_t height =
      twoSteps ? std::min(uint32_t(frame->height), kCodedScale * scaledRows) : scaledRows;
  const AVPixelFormat recoded = recodedFormat(desc);
  // The same scaler again while the frames' sides and format stay as they are.
  std::unique_ptr<SwsContext, ScalerFreer>& scaler = converter->hdrScaler;
  scaler.reset(ff::sws_getCachedContext(
      scaler.release(), frame->width, frame->height,
      recoded != AV_PIX_FMT_NONE ? recoded : AVPixelFormat(frame->format), int(width), int(height),
      alpha ? AV_PIX_FMT_YUVA444P16 : AV_PIX_FMT_YUV444P16,
      SWS_LANCZOS | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (scaler == nullptr) {
    *why = std::string("frames of pixel format ") + desc->name + " cannot be converted";
    return false;
  }
  const size_t stride = paddedRow(width);
  const size_t plane = stride * height;
  std::vector<uint16_t> yuv(plane * channels + kPadding);
  uint8_t* planes[4] = {};
  int strides[4] = {};
  for (unsigned c = 0; c < channels; ++c) {
    planes[c] = reinterpret_cast<uint8_t*>(yuv.data() + c * plane);
    strides[c] = int(stride * sizeof(uint16_t));
  }
  // The luma tables of a clip's map are made once for the coding of its frames.
  LumaScaling ownLuma;
  const LumaScaling* luma = &ownLuma;
  bool scaled;
  if (recoded != AV_PIX_FMT_NONE) {
    if (!kept) {
      ownLuma = makeLumaScaling(*map, coding);
    } else {
      FrameConverter& c = *converter;
      if (c.hdrMap != map || c.hdrCoding.bits != coding.bits ||
          c.hdrCoding.fullRange != coding.fullRange) {
        c.hdrLuma = makeLumaScaling(*map, coding);
        c.hdrMap = map;
        c.hdrCoding = coding;
      }
      luma = &c.hdrLuma;
    }
    scaled = scaleRecoded(scaler.get(), frame, desc, *luma, planes, strides, int(height));
  } else {
    scaled = ff::sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes,
                           strides) > 0;
  }
  if (!scaled) {
    *why = "a frame of the clip cannot be converted";
    return false;
  }
  if (recoded != AV_PIX_FMT_NONE)
    for (uint32_t row = 0; row < height; ++row)
      for (size_t x = row * stride; x < row * stride + width; ++x) yuv[x] = luma->fromScaled[yuv[x]];
  std::vector<unsigned char> shown(size_t(scaledColumns) * scaledRows * channels);
  if (!twoSteps) {
    for (uint32_t row = 0; row < scaledRows; ++row) {
      const size_t at = size_t(row) * stride;
      toneMapRow(*map, coding, &yuv[at], &yuv[plane + at], &yuv[2 * plane + at],
                 alpha ? &yuv[3 * plane + at] : nullptr, scaledColumns,
                 &shown[size_t(row) * scaledColumns * channels]);
    }
  } else {
    OwnImage coded;
    coded.width = width;
    coded.height = height;
    coded.channels = channels;
    coded.deep = true;
    coded.samples.resize(size_t(width) * height * channels * sizeof(uint16_t));
    auto* out = reinterpret_cast<uint16_t*>(coded.samples.data());
    for (uint32_t row = 0; row < height; ++row) {
      const size_t at = size_t(row) * stride;
      toScaledRow(*map, coding, &yuv[at], &yuv[plane + at], &yuv[2 * plane + at],
                  alpha ? &yuv[3 * plane + at] : nullptr, width,
                  out + size_t(row) * width * channels);
    }
    yuv = std::vector<uint16_t>();
    const std::vector<float> resized =
        resizeToFloats(coded, scaledColumns, scaledRows, FrameFilter::kLanczos);
    for (uint32_t row = 0; row < scaledRows; ++row)
      toneMapScaledRow(*map, &resized[size_t(row) * scaledColumns * 4], scaledColumns, alpha,
                       &shown[size_t(row) * scaledColumns * channels]);
  }
  uprightPixels(std::move(shown), channels, turns, columns, rows, pixels);
  return true;
}
