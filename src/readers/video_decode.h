// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding an opened clip's frames in order, and converting a decoded frame to
// 8-bit RGB or RGBA, scaled and upright.
#ifndef ZODIDI_READERS_VIDEO_DECODE_H_
#define ZODIDI_READERS_VIDEO_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/decoded_pixels.h"
#include "readers/ffmpeg_version.h"
#include "readers/hdr_tone.h"
#include "readers/video_handles.h"
#include "readers/video_input.h"
#include "shaping/plane_scale.h"

/// libswscale's vector code reads and writes whole blocks past a row's last sample:
/// each row of a plane it reads or writes starts on kScalerSlack bytes, and a buffer
/// it writes has kScalerSlack bytes after its last plane.
constexpr size_t kScalerSlack = 64;

/// The bytes a row of `bytes` bytes takes in a plane libswscale reads or writes.
inline size_t scalerRow(size_t bytes) {
  return (bytes + kScalerSlack - 1) / kScalerSlack * kScalerSlack;
}

/// One clip being decoded in order: its reader, its decoder and what it has output.
struct Decoder {
  std::unique_ptr<Demuxer> demuxer;
  std::unique_ptr<AVCodecContext, CodecFreer> codec;
  PacketPtr packet{ff::av_packet_alloc()};
  FramePtr frame{ff::av_frame_alloc()};
  bool draining = false;
};

/// The codec's frame threads for frames of `pixels` pixels: each thread holds frames
/// of its own, so large frames get fewer of them.
unsigned codecThreads(uint64_t pixels);

/// Hands `demuxer` to *d and starts a decoder with `threads` frame threads on its
/// stream; false with *why set when it cannot start.
bool openDecoder(Decoder* d, std::unique_ptr<Demuxer> demuxer, unsigned threads, std::string* why);

/// Decodes the next frame into d->frame: 1 when there is one, 0 at the end of the
/// clip, -1 with *why set when it cannot be decoded. A frame may come out damaged
/// (frameCorrupt), which matters only for a frame that is kept.
int nextFrame(Decoder* d, std::string* why);

/// The reason given for a kept frame that decodes damaged.
std::string damagedWords();

/// What converting frames of one clip keeps from frame to frame: the scalers made for
/// the last frame's coding and sides, and the room its scaled planes take.
struct FrameConverter {
  std::unique_ptr<SwsContext, ScalerFreer> scaler;  // libswscale's, to the size shown
  std::vector<PlaneScaler> planes;  // or ours, one for each component of the frame
  bool inYuv = false;  // the frame is scaled to 16-bit YUV, converted to RGB after it
  int format = -1, fromColumns = 0, fromRows = 0, toColumns = 0, toRows = 0;
  int matrix = 0;
  bool full = false;
  PlaneRoom room;              // what the plane scalers reuse
  std::vector<uint8_t> shown;  // the frame's 16-bit planes at the size shown
  // An HDR clip's frames keep their scaler, and the luma tables of `hdrMap` for
  // samples of `hdrCoding`, from one frame to the next.
  std::unique_ptr<SwsContext, ScalerFreer> hdrScaler;
  const ToneMap* hdrMap = nullptr;
  YcbcrCoding hdrCoding;
  LumaScaling hdrLuma;
};

/// The factor a side of `side` samples is reduced by before it is scaled to `target`:
/// the largest up to 16 that leaves at least two and a half times the target and
/// divides the side in steps of `step` samples (the chroma's spacing), so every
/// reduced sample averages a whole block; 1 when none does.
uint32_t planeShrink(uint32_t side, uint32_t target, uint32_t step);

/// A decoded frame as 8-bit RGB (RGBA when it carries alpha), scaled to columns x
/// rows as shown, turned upright by `turns` quarter turns clockwise; an HDR frame
/// through its clip's `toneMap` (video_hdr.h). False with *why set when it cannot
/// be converted. An SDR frame of planes scales each plane by a PlaneScaler: one well
/// over the size averaged in whole blocks first (see planeShrink), and a Lanczos
/// as libswscale's over those.
bool convertFrame(const AVFrame* frame, const ToneMap* toneMap, int turns, uint32_t columns,
                  uint32_t rows, FrameConverter* converter, DecodedPixels* pixels,
                  std::string* why);

/// Hands `scaled`, 8-bit samples of `channels` (3: RGB, 4: RGBA) at the sides before
/// `turns` quarter turns clockwise, to *pixels as columns x rows, turned upright.
void uprightPixels(std::vector<unsigned char> scaled, unsigned channels, int turns,
                   uint32_t columns, uint32_t rows, DecodedPixels* pixels);

#endif  // ZODIDI_READERS_VIDEO_DECODE_H_
