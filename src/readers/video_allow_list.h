// SPDX-License-Identifier: GPL-3.0-or-later
// The containers and codings taken as frames: one table, from which FFmpeg's
// format and codec whitelists and the line that refuses any other coding are made.
#ifndef ZODIDI_READERS_VIDEO_ALLOW_LIST_H_
#define ZODIDI_READERS_VIDEO_ALLOW_LIST_H_

#include <string>

#include "readers/ffmpeg_version.h"

/// Whether `format` is a demuxer from the allow-list; false for null.
bool allowedDemuxer(const AVInputFormat* format);

/// The demuxers of the allow-list, comma-separated, as FFmpeg's format_whitelist.
const char* demuxerWhitelist();

/// Whether video coded as `id` is taken as frames.
bool allowedCoding(AVCodecID id);

/// The decoders of the allow-list's codings, comma-separated, as FFmpeg's
/// codec_whitelist.
const char* decoderWhitelist();

/// Why video coded as `id`, a coding off the allow-list, is not taken, naming the
/// codings that are.
std::string codingRefusal(AVCodecID id);

#endif  // ZODIDI_READERS_VIDEO_ALLOW_LIST_H_
