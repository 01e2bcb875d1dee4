// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding WebP files with libwebp into buffers of ours: stills at a reduced size
// by libwebp's own scaling, animations decoded by libwebp frame by frame and composed.
#ifndef ZODIDI_WEBP_DECODER_H_
#define ZODIDI_WEBP_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <webp/demux.h>

#include "shaping/resample.h"

/// Whether the bytes begin as a WebP file does ("RIFF", a length, "WEBP").
bool isWebp(const std::vector<unsigned char>& head);

/// What a WebP file's chunks say, read without decoding a pixel.
struct WebpHeader {
  uint32_t columns = 0, rows = 0;  // the canvas
  uint32_t images = 0;             // 1 for a still, the ANMF frames of an animation
  bool animated = false;
};

/// Reads the canvas and the image count from the chunks of a WebP file's bytes: a
/// still from its first chunk, an animation from its ANMF chunks. `bytes` may be the
/// file's first bytes only where they show a still. False, with *why set, when the
/// chunks are truncated or malformed.
bool readWebpHeader(const std::vector<unsigned char>& bytes, WebpHeader* header, std::string* why);

/// The canvas a WebP file's first chunk states, from its first bytes; false when
/// they state none.
bool webpCanvasSides(const std::vector<unsigned char>& head, uint32_t* columns, uint32_t* rows);

/// Whether the first bytes of a WebP file show an animation, whose image count
/// needs the whole file's chunks.
bool webpHeadIsAnimated(const std::vector<unsigned char>& head);

/// The sides libwebp scales a columns x rows WebP to when it may be reduced to no
/// less than leastColumns x leastRows (0 x 0: full size): the sides divided by the
/// largest whole factor that keeps both at least that size, rounded up.
void webpDecodedSides(uint32_t columns, uint32_t rows, uint32_t leastColumns, uint32_t leastRows,
                      uint32_t* decodedColumns, uint32_t* decodedRows);

/// The bytes libwebp holds while it decodes the columns x rows WebP in `bytes`,
/// besides the output: a lossless picture whole as ARGB, a lossy one a few rows.
uint64_t webpWorkingBytes(const std::vector<unsigned char>& bytes, uint32_t columns,
                          uint32_t rows);

/// Decodes the WebP in `bytes` into *image as 8-bit RGB, or RGBA when it has alpha,
/// scaled by libwebp to decodedColumns x decodedRows; an animation gives its first
/// frame on the canvas. With `threads` 2 or more, a lossy still's in-loop filter
/// and output run on a thread of libwebp's own. *icc gets its ICC profile, if any.
/// False, with *why set to a short reason in plain words, when it cannot be decoded.
bool decodeWebp(const std::vector<unsigned char>& bytes, uint32_t decodedColumns,
                uint32_t decodedRows, unsigned threads, OwnImage* image,
                std::vector<unsigned char>* icc, std::string* why);

using WebpDemuxPtr = std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)>;

/// An animated WebP being composed, one frame after the other, over the canvas the
/// frames before it and their disposal left: each frame decoded by libwebp and drawn
/// the way the library's composition draws it (blended in floating point, or copied
/// where the frame does not blend).
struct WebpAnimation {
  WebpDemuxPtr demux{nullptr, WebPDemuxDelete};
  uint32_t columns = 0, rows = 0, frames = 0;
  uint32_t next = 0;  // the frame composed next
  std::vector<uint8_t> canvas, frame;  // RGBA; the last frame decoded
  // Where the last frame was drawn, and whether it is cleared before the next.
  uint32_t lastX = 0, lastY = 0, lastColumns = 0, lastRows = 0;
  bool clearLast = false;
};

/// Starts composing the animation in `bytes`, which must outlive it. False, with
/// *why set, when libwebp cannot read it.
bool openWebpAnimation(const std::vector<unsigned char>& bytes, WebpAnimation* animation,
                       std::string* why);

/// Composes the next frame; *canvas then shows it as 8-bit RGBA, held by the
/// animation until the next call. False, with *why set, when the frame cannot be decoded or
/// there is none left.
bool composeNextWebpFrame(WebpAnimation& animation, const uint8_t** canvas, std::string* why);

/// A copy of the canvas composeNextWebpFrame gave, as a picture of ours.
OwnImage copyWebpCanvas(const WebpAnimation& animation, const uint8_t* canvas);

/// Goes back to before the first frame.
void rewindWebpAnimation(WebpAnimation& animation);

#endif  // ZODIDI_WEBP_DECODER_H_
