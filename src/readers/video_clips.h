// SPDX-License-Identifier: GPL-3.0-or-later
// The clips of a run: what each one's headers say, the frames the run takes of it
// in their order, and its decoding thread once its first frame is asked for.
#ifndef ZODIDI_READERS_VIDEO_CLIPS_H_
#define ZODIDI_READERS_VIDEO_CLIPS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "readers/decoded_pixels.h"
#include "readers/video.h"

struct AnimationSet;
struct FrameProbe;
struct FrameSource;

/// The state of one clip of the run; defined in video_clips.cpp.
struct ClipFile;
struct ClipFileDeleter {
  void operator()(ClipFile* file) const;
};

/// The clips of a run, by name. Each locks itself, so frames may be read from
/// several threads at once.
struct ClipSet {
  std::map<std::string, std::unique_ptr<ClipFile, ClipFileDeleter>> files;
};

/// Records that the run takes image `image` of the file `name` once more, should it
/// be read as a clip: its frames are decoded in the order recorded.
void wantClipImage(ClipSet& set, const std::string& name, uint32_t image);

/// Records what the headers of the clip `name` say, read while its frames were
/// counted, so that they are not read again.
void keepClipHeaders(AnimationSet& set, const std::string& name, VideoInfo headers);

/// The shown size of a clip's frames, from its headers, into probe (whose format
/// becomes kClipFormat); false with *why set when the clip cannot be read.
bool clipFrameSize(const AnimationSet& set, const std::string& name, const FrameSource& source,
                   FrameProbe* probe, std::string* why);

/// The frame that `source` names in the clip `name`, 8-bit RGB or RGBA, upright in
/// sRGB, scaled to columns x rows (0 x 0: the shown size). The clip's frames are
/// decoded in frame order on a thread of its own from the first call on, all at the
/// size that call asks for; the last frame recorded ends the thread. False with
/// *why set when the clip cannot give it.
bool readClipFrame(const AnimationSet& set, const std::string& name, const FrameSource& source,
                   uint32_t columns, uint32_t rows, DecodedPixels* pixels, std::string* why);

#endif  // ZODIDI_READERS_VIDEO_CLIPS_H_
