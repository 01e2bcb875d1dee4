// SPDX-License-Identifier: GPL-3.0-or-later
// Deleters that hand FFmpeg's handles back through its own free functions, for
// std::unique_ptr.
#ifndef ZODIDI_READERS_VIDEO_HANDLES_H_
#define ZODIDI_READERS_VIDEO_HANDLES_H_

#include <memory>

#include "readers/ffmpeg_version.h"

// Each deleter passes the address of its own parameter, because FFmpeg's free functions take a
// pointer to the handle and null it; sws_freeContext takes the handle itself.
struct FormatCloser {
  void operator()(AVFormatContext* format) const { ff::avformat_close_input(&format); }
};
struct IoFreer {
  void operator()(AVIOContext* io) const {
    // avio_context_free leaves the buffer alone, so it goes first, read from the context because
    // FFmpeg may have replaced the one given at creation.
    ff::av_freep(&io->buffer);
    ff::avio_context_free(&io);
  }
};
struct DictFreer {
  void operator()(AVDictionary* dict) const { ff::av_dict_free(&dict); }
};
struct CodecFreer {
  void operator()(AVCodecContext* codec) const { ff::avcodec_free_context(&codec); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { ff::av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { ff::av_frame_free(&frame); }
};
struct ScalerFreer {
  void operator()(SwsContext* scaler) const { ff::sws_freeContext(scaler); }
};

using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

#endif  // ZODIDI_READERS_VIDEO_HANDLES_H_
