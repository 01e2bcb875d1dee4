// SPDX-License-Identifier: GPL-3.0-or-later
// Deleters that hand FFmpeg's handles back through its own free functions, for
// std::unique_ptr.
#ifndef ZODIDI_READERS_VIDEO_HANDLES_H_
#define ZODIDI_READERS_VIDEO_HANDLES_H_

#include <memory>

#include "readers/ffmpeg_version.h"

struct FormatCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct IoFreer {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct DictFreer {
  void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};
struct CodecFreer {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFreer {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

#endif  // ZODIDI_READERS_VIDEO_HANDLES_H_
