// SPDX-License-Identifier: GPL-3.0-or-later
// Video clips and animated PNG files as frame sources, read through FFmpeg's
// libraries: every decoded frame is an image of the file.
#ifndef ZODIDI_READERS_VIDEO_H_
#define ZODIDI_READERS_VIDEO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/image_times.h"
#include "readers/png_decoder.h"

/// The name frame probes give the decoder of clips (FrameProbe::format).
constexpr const char* kClipFormat = "ZODIDI-CLIP";

/// What the content of a file's first bytes makes it.
enum class ClipKind {
  kNone,     // no clip: an image for the image library
  kClip,     // a container and coding from the allow-list
  kRefused,  // a playlist, manifest or script that names other files or addresses
};

/// Sniffs the first bytes of a file: the demuxer they probe as, taken only from the
/// allow-list (MP4/MOV, Matroska/WebM, AVI, MPEG-TS, APNG). A plain PNG is kNone.
/// For kRefused, *why says what the file is and why it is not taken.
ClipKind sniffClip(const std::vector<unsigned char>& head, std::string* why);

/// What a clip's headers say, before any frame is decoded.
struct VideoInfo {
  uint32_t frames = 0;             // frames the file holds
  uint32_t columns = 0, rows = 0;  // as shown: display rotation and sample aspect applied
  std::vector<int64_t> pts;        // each frame's presentation time, ascending; empty if unknown
  int turns = 0;                   // quarter turns clockwise that show the frames upright
  bool seekable = false;           // a frame may be reached from the key frame before it
};

/// Opens the clip `path` as a stream from disk and counts its frames from its packet
/// headers (no frame is decoded); fills `times` (when not null) with each frame's
/// display start. False with *why set when the file is no clip that can be shown.
bool probeVideo(const std::string& path, VideoInfo* info, ImageTimes* times, std::string* why);

/// The same for a clip held in memory.
bool probeVideoBytes(const std::vector<unsigned char>& bytes, VideoInfo* info, std::string* why);

/// Decodes one clip's frames on a thread of its own, in the order they are asked
/// for, into a queue that holds a few frames at most; defined in video_stream.cpp.
struct VideoStream;
struct VideoStreamDeleter {
  void operator()(VideoStream* stream) const;
};
using VideoStreamPtr = std::unique_ptr<VideoStream, VideoStreamDeleter>;

/// Starts decoding `path`'s frames `order` (image numbers, in the order they will
/// be taken; repeats allowed), each scaled (Lanczos) to columns x rows as it is
/// converted.
VideoStreamPtr startVideoStream(const std::string& path, const VideoInfo& info,
                                std::vector<uint32_t> order, uint32_t columns, uint32_t rows);

/// Waits for image `image`, one of those asked for, and takes it: 8-bit RGB or RGBA,
/// upright, in sRGB. False with *why set when the clip cannot give it. Safe to call
/// from several threads.
bool takeVideoFrame(VideoStream& stream, uint32_t image, DecodedPixels* pixels, std::string* why);

/// The first frame of a clip held in memory at full size; false with *why set.
bool decodeVideoBytes(const std::vector<unsigned char>& bytes, DecodedPixels* pixels,
                      std::string* why);

#endif  // ZODIDI_READERS_VIDEO_H_
