// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/hdr_light.h"

#include "readers/ffmpeg_version.h"

namespace {

// The record of type T from the frame's side data (its SEI), else from the stream's
// (the container's), when one of them holds a whole one; null otherwise.
template <typename T>
const T* recordOf(const AVStream* stream, const AVFrame* frame, AVFrameSideDataType frameType,
                  AVPacketSideDataType streamType) {
  // The frame is asked first and wins over the stream. A record shorter than T counts as absent,
  // so the search goes on to the stream.
  const AVFrameSideData* side = ff::av_frame_get_side_data(frame, frameType);
  if (side != nullptr && side->size >= sizeof(T)) return reinterpret_cast<const T*>(side->data);
  size_t size = 0;
  const uint8_t* data = stream != nullptr ? streamSideData(stream, streamType, &size) : nullptr;
  if (data != nullptr && size >= sizeof(T)) return reinterpret_cast<const T*>(data);
  return nullptr;
}

}  // namespace

// *light is reset before the transfer is tested, so a false return leaves it at its defaults. The
// frame must not be null; the stream may be, and then only the frame's records are searched.
bool hdrLightOf(const AVStream* stream, const AVFrame* frame, HdrLight* light) {
  *light = HdrLight();
  if (frame->color_trc == AVCOL_TRC_SMPTE2084)
    light->transfer = HdrTransfer::kPq;
  else if (frame->color_trc == AVCOL_TRC_ARIB_STD_B67)
    light->transfer = HdrTransfer::kHlg;
  else
    return false;
  const auto* mastering =
      recordOf<AVMasteringDisplayMetadata>(stream, frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA,
                                           AV_PKT_DATA_MASTERING_DISPLAY_METADATA);
  // The denominator is tested because av_q2d divides by it: 10000000/10000 gives 1000 nits, while
  // a zero one leaves the peak at 0, which rollOffPeakNits passes over.
  if (mastering != nullptr && mastering->has_luminance && mastering->max_luminance.den > 0)
    light->masteringPeakNits = av_q2d(mastering->max_luminance);
  const auto* content = recordOf<AVContentLightMetadata>(
      stream, frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, AV_PKT_DATA_CONTENT_LIGHT_LEVEL);
  // A MaxCLL of 0 is stored as it is, and rollOffPeakNits then falls back on the mastering peak.
  if (content != nullptr) light->maxContentLightNits = content->MaxCLL;
  return true;
}
