// SPDX-License-Identifier: GPL-3.0-or-later
// HDR clips (PQ or HLG transfer, BT.2020) shown as SDR frames: which streams and
// frames are taken, and each HDR frame scaled by libswscale, its luma in the
// coding of LumaScaling, to the size it is shown at, or to three times that when
// it is shown smaller, and then resized the rest of the way as BT.709 light in
// the sRGB coding (toScaledRow); tone mapped to 8-bit sRGB (hdr_tone.h) at the
// size shown, so that the work per pixel is that of a small frame.
#ifndef ZODIDI_READERS_VIDEO_HDR_H_
#define ZODIDI_READERS_VIDEO_HDR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "readers/decoded_pixels.h"
#include "readers/ffmpeg_version.h"
#include "readers/hdr_tone.h"

struct FrameConverter;

/// Whether frames of `transfer` in the colour matrix `matrix` can be shown: false
/// with *why set for linear light, the logarithmic transfers and SMPTE 428, and
/// for PQ or HLG in a matrix other than BT.2020's non-constant-luminance one.
bool coloursShow(AVColorTransferCharacteristic transfer, AVColorSpace matrix, std::string* why);

/// The same for a clip's stream, whose Dolby Vision record (when it has one) must
/// also give a base layer that shows alone.
bool streamColoursShow(const AVStream* stream, std::string* why);

/// Whether `frame` is tone mapped (PQ or HLG transfer) rather than shown as coded.
bool toneMapped(const AVFrame* frame);

/// The tone map of a clip, from its stream and its first decoded frame (the light
/// they state); null when the frame is not tone mapped.
std::shared_ptr<const ToneMap> clipToneMap(const AVStream* stream, const AVFrame* frame);

/// A tone-mapped `frame` as 8-bit sRGB, RGB or RGBA when it carries alpha, scaled
/// (Lanczos) to columns x rows as shown and turned upright by `turns` quarter turns
/// clockwise, through `map` (built from the frame alone when null), with the scaler
/// and tables that *converter keeps between frames; false with *why set when it
/// cannot be converted.
bool convertHdrFrame(const AVFrame* frame, const ToneMap* map, int turns, uint32_t columns,
                     uint32_t rows, FrameConverter* converter, DecodedPixels* pixels,
                     std::string* why);

#endif  // ZODIDI_READERS_VIDEO_HDR_H_
