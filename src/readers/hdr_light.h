// SPDX-License-Identifier: GPL-3.0-or-later
// What a clip's stream and decoded frames say about their HDR light, read from
// FFmpeg's records for the tone map.
#ifndef ZODIDI_READERS_HDR_LIGHT_H_
#define ZODIDI_READERS_HDR_LIGHT_H_

#include "readers/hdr_tone.h"

struct AVFrame;
struct AVStream;

/// The light of a decoded `frame` of `stream`: false when its transfer is neither
/// PQ nor HLG; otherwise its transfer, and the mastering display's peak and MaxCLL
/// from the frame's side data (its SEI), else from the container's records (mdcv,
/// clli), 0 where neither states them.
bool hdrLightOf(const AVStream* stream, const AVFrame* frame, HdrLight* light);

#endif  // ZODIDI_READERS_HDR_LIGHT_H_
