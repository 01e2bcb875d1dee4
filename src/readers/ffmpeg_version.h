// SPDX-License-Identifier: GPL-3.0-or-later
// The one place that knows which FFmpeg the clip reader is built against (5.1 on
// Debian 12, 7.x on Debian 13). The clip reader includes this header instead of
// FFmpeg's own.
#ifndef ZODIDI_READERS_FFMPEG_VERSION_H_
#define ZODIDI_READERS_FFMPEG_VERSION_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

/// The display matrix a stream carries (phones write one for a clip held upright),
/// or null.
inline const int32_t* displayMatrix(const AVStream* stream) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
  // Stream side data moved to the codec parameters in 6.1; the old call is gone in 7.
  const AVPacketSideData* side =
      av_packet_side_data_get(stream->codecpar->coded_side_data,
                              stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  if (side == nullptr || side->size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(side->data);
#else
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data == nullptr || size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(data);
#endif
}

/// The side data of `type` that a stream carries from its container (a record such
/// as dvcC or mdcv, as FFmpeg parsed it), or null; *size is its length.
inline const uint8_t* streamSideData(const AVStream* stream, AVPacketSideDataType type,
                                     size_t* size) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
  const AVPacketSideData* side = av_packet_side_data_get(
      stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, type);
  if (side == nullptr) return nullptr;
  *size = side->size;
  return side->data;
#else
  return av_stream_get_side_data(stream, type, size);
#endif
}

/// Whether a decoded frame is known to be damaged.
inline bool frameCorrupt(const AVFrame* frame) {
  return (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0;
}

#endif  // ZODIDI_READERS_FFMPEG_VERSION_H_
