// SPDX-License-Identifier: GPL-3.0-or-later
// The one place that knows which FFmpeg the clip reader is built against (5.1 on
// Debian 12, 7.x on Debian 13), and how its libraries are reached. The clip reader
// includes this header instead of FFmpeg's own.
#ifndef ZODIDI_READERS_FFMPEG_VERSION_H_
#define ZODIDI_READERS_FFMPEG_VERSION_H_

#include <string>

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

// FFmpeg's libraries, with the codec libraries they bring, take longer to load than
// a run of a few stills takes to decode, so they are not linked: openFfmpeg opens
// them the first time a file needs them, and every call goes through ff::NAME, the
// function NAME of FFmpeg's headers as found in the opened libraries.
// clang-format off
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
#define ZODIDI_FFMPEG_SIDE_DATA(X) X(av_packet_side_data_get)
#else
#define ZODIDI_FFMPEG_SIDE_DATA(X) X(av_stream_get_side_data)
#endif
#define ZODIDI_FFMPEG_CALLS(X)                                                                \
  ZODIDI_FFMPEG_SIDE_DATA(X)                                                                  \
  X(av_color_space_name) X(av_dict_free) X(av_dict_set) X(av_display_rotation_get)            \
  X(av_find_best_stream) X(av_frame_alloc) X(av_frame_clone) X(av_frame_free)                 \
  X(av_frame_get_side_data) X(av_frame_move_ref) X(av_free) X(av_freep)                       \
  X(av_guess_sample_aspect_ratio) X(av_index_search_timestamp) X(av_log_set_callback)         \
  X(av_log_set_level) X(av_malloc) X(av_new_packet) X(av_packet_alloc) X(av_packet_free)      \
  X(av_packet_unref) X(av_pix_fmt_desc_get) X(av_probe_input_format3) X(av_read_frame)        \
  X(av_seek_frame) X(av_strerror) X(avcodec_alloc_context3) X(avcodec_descriptor_get)        \
  X(avcodec_find_decoder) X(avcodec_flush_buffers) X(avcodec_free_context)                    \
  X(avcodec_get_name) X(avcodec_open2) X(avcodec_parameters_to_context)                       \
  X(avcodec_receive_frame) X(avcodec_send_packet) X(avformat_alloc_context)                   \
  X(avformat_close_input) X(avformat_find_stream_info) X(avformat_index_get_entry)            \
  X(avformat_open_input) X(avio_alloc_context) X(avio_context_free) X(sws_freeContext)        \
  X(sws_getCachedContext) X(sws_getCoefficients) X(sws_getContext) X(sws_scale)               \
  X(sws_setColorspaceDetails)
// clang-format on

namespace ff {
#define ZODIDI_FFMPEG_DECLARE(name) extern decltype(&::name) name;
ZODIDI_FFMPEG_CALLS(ZODIDI_FFMPEG_DECLARE)
#undef ZODIDI_FFMPEG_DECLARE
}  // namespace ff

/// Opens FFmpeg's libraries, once for the process, finds the calls of ff and turns
/// FFmpeg's log away from the console (quietLibraries); false, with *why set, when
/// they cannot be opened. Any thread may call it; ff's calls are used only after it
/// has returned true, on that thread or one started later.
bool openFfmpeg(std::string* why);

/// The display matrix a stream carries (phones write one for a clip held upright),
/// or null.
inline const int32_t* displayMatrix(const AVStream* stream) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
  // Stream side data moved to the codec parameters in 6.1; the old call is gone in 7.
  const AVPacketSideData* side =
      ff::av_packet_side_data_get(stream->codecpar->coded_side_data,
                                  stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  if (side == nullptr || side->size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(side->data);
#else
  size_t size = 0;
  const uint8_t* data = ff::av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data == nullptr || size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(data);
#endif
}

/// The side data of `type` that a stream carries from its container (a record such
/// as dvcC or mdcv, as FFmpeg parsed it), or null; *size is its length.
inline const uint8_t* streamSideData(const AVStream* stream, AVPacketSideDataType type,
                                     size_t* size) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
  const AVPacketSideData* side = ff::av_packet_side_data_get(
      stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, type);
  if (side == nullptr) return nullptr;
  *size = side->size;
  return side->data;
#else
  return ff::av_stream_get_side_data(stream, type, size);
#endif
}

/// Whether a decoded frame is known to be damaged.
inline bool frameCorrupt(const AVFrame* frame) {
  return (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0;
}

#endif  // ZODIDI_READERS_FFMPEG_VERSION_H_
