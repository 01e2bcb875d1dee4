// SPDX-License-Identifier: GPL-3.0-or-later
// What an opened clip's headers and packets say before any frame is decoded: the
// shown size, the frame count and each frame's time.
#ifndef ZODIDI_READERS_VIDEO_PROBE_H_
#define ZODIDI_READERS_VIDEO_PROBE_H_

#include <string>

#include "readers/ffmpeg_version.h"
#include "readers/image_times.h"
#include "readers/video.h"
#include "readers/video_input.h"

/// Reads the opened clip's headers and packets (from where it stands: the demuxer
/// is left at its end) into *info, and into *times (when not null) each frame's
/// display start from the first frame's. False with *why set when the clip cannot
/// be shown, its colours included (video_hdr.h).
bool probeOpened(Demuxer& d, VideoInfo* info, ImageTimes* times, std::string* why);

#endif  // ZODIDI_READERS_VIDEO_PROBE_H_
