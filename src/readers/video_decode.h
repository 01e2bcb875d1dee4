// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding an opened clip's frames in order, and converting a decoded frame to
// 8-bit RGB or RGBA, scaled and upright.
#ifndef ZODIDI_READERS_VIDEO_DECODE_H_
#define ZODIDI_READERS_VIDEO_DECODE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/decoded_pixels.h"
#include "readers/ffmpeg_version.h"
#include "readers/hdr_tone.h"
#include "readers/video_handles.h"
#include "readers/video_input.h"

/// One clip being decoded in order: its reader, its decoder and what it has output.
struct Decoder {
  std::unique_ptr<Demuxer> demuxer;
  std::unique_ptr<AVCodecContext, CodecFreer> codec;
  PacketPtr packet{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  bool draining = false;
};

/// The codec's frame threads for frames of `pixels` pixels: each thread holds frames
/// of its own, so large frames get fewer of them.
unsigned codecThreads(uint64_t pixels);

/// Hands `demuxer` to *d and starts a decoder with `threads` frame threads on its
/// stream; false with *why set when it cannot start.
bool openDecoder(Decoder* d, std::unique_ptr<Demuxer> demuxer, unsigned threads,
                 std::string* why);

/// Decodes the next frame into d->frame: 1 when there is one, 0 at the end of the
/// clip, -1 with *why set when it cannot be decoded. A frame may come out damaged
/// (frameCorrupt), which matters only for a frame that is kept.
int nextFrame(Decoder* d, std::string* why);

/// The reason given for a kept frame that decodes damaged.
std::string damagedWords();

/// A decoded frame as 8-bit RGB (RGBA when it carries alpha), scaled to columns x
/// rows as shown, turned upright by `turns` quarter turns clockwise; an HDR frame
/// through its clip's `toneMap` (video_hdr.h). False with *why set when it cannot
/// be converted.
bool convertFrame(const AVFrame* frame, const ToneMap* toneMap, int turns, uint32_t columns,
                  uint32_t rows, DecodedPixels* pixels, std::string* why);

/// Hands `scaled`, 8-bit samples of `channels` (3: RGB, 4: RGBA) at the sides before
/// `turns` quarter turns clockwise, to *pixels as columns x rows, turned upright.
void uprightPixels(std::vector<unsigned char> scaled, unsigned channels, int turns,
                   uint32_t columns, uint32_t rows, DecodedPixels* pixels);

#endif  // ZODIDI_READERS_VIDEO_DECODE_H_
