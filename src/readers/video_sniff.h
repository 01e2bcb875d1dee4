// SPDX-License-Identifier: GPL-3.0-or-later
// What a file's first bytes make it: a clip for a demuxer of the allow-list, a
// playlist or script that is refused, or neither.
#ifndef ZODIDI_READERS_VIDEO_SNIFF_H_
#define ZODIDI_READERS_VIDEO_SNIFF_H_

#include <cstddef>
#include <string>
#include <vector>

#include "readers/ffmpeg_version.h"
#include "readers/video.h"

/// Bytes of a file's start that the sniff reads.
constexpr size_t kClipHeadBytes = 4096;

/// What the bytes are, as sniffClip tells; for a clip, *demuxer is the demuxer
/// from the allow-list that reads it.
ClipKind sniffDemuxer(const std::vector<unsigned char>& head, std::string* why,
                      const AVInputFormat** demuxer);

#endif  // ZODIDI_READERS_VIDEO_SNIFF_H_
