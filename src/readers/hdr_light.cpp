// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/hdr_light.h"

#include "readers/ffmpeg_version.h"

namespace {

const AVMasteringDisplayMetadata* masteringOf(const AVStream* stream, const AVFrame* frame) {
  const AVFrameSideData* side =
      av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  if (side != nullptr && side->size >= sizeof(AVMasteringDisplayMetadata))
    return reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data);
  size_t size = 0;
  const uint8_t* data = stream != nullptr
                            ? streamSideData(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size)
                            : nullptr;
  if (data != nullptr && size >= sizeof(AVMasteringDisplayMetadata))
    return reinterpret_cast<const AVMasteringDisplayMetadata*>(data);
  return nullptr;
}

const AVContentLightMetadata* contentLightOf(const AVStream* stream, const AVFrame* frame) {
  const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  if (side != nullptr && side->size >= sizeof(AVContentLightMetadata))
    return reinterpret_cast<const AVContentLightMetadata*>(side->data);
  size_t size = 0;
  const uint8_t* data =
      stream != nullptr ? streamSideData(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size) : nullptr;
  if (data != nullptr && size >= sizeof(AVContentLightMetadata))
    return reinterpret_cast<const AVContentLightMetadata*>(data);
  return nullptr;
}

}  // namespace

bool hdrLightOf(const AVStream* stream, const AVFrame* frame, HdrLight* light) {
  *light = HdrLight();
  if (frame->color_trc == AVCOL_TRC_SMPTE2084)
    light->transfer = HdrTransfer::kPq;
  else if (frame->color_trc == AVCOL_TRC_ARIB_STD_B67)
    light->transfer = HdrTransfer::kHlg;
  else
    return false;
  const AVMasteringDisplayMetadata* mastering = masteringOf(stream, frame);
  if (mastering != nullptr && mastering->has_luminance && mastering->max_luminance.den > 0)
    light->masteringPeakNits = av_q2d(mastering->max_luminance);
  const AVContentLightMetadata* content = contentLightOf(stream, frame);
  if (content != nullptr) light->maxContentLightNits = content->MaxCLL;
  return true;
}
