// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a clip: its bytes read through our own I/O, from a file's descriptor or
// from memory, by a demuxer of the allow-list that opens nothing else.
#ifndef ZODIDI_READERS_VIDEO_INPUT_H_
#define ZODIDI_READERS_VIDEO_INPUT_H_

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/ffmpeg_version.h"
#include "readers/video_handles.h"

/// Where a clip's bytes come from: a file read through our own descriptor, so no
/// URL syntax acts on its name, or memory.
struct ClipInput {
  int fd = -1;
  const std::vector<unsigned char>* bytes = nullptr;
  int64_t at = 0, size = 0;
};

/// An opened clip: its input, FFmpeg's reader over it and the video stream chosen.
struct Demuxer {
  ClipInput input;
  std::unique_ptr<AVIOContext, IoFreer> io;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  AVStream* stream = nullptr;
  bool apng = false;

  Demuxer() = default;
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  ~Demuxer() {
    format.reset();  // before the input it reads
    io.reset();
    if (input.fd >= 0) ::close(input.fd);
  }
};

/// Opens the clip `path` as a stream from disk, its video stream chosen and its
/// coding checked against the allow-list; null with *why set when it is no clip
/// that can be read.
std::unique_ptr<Demuxer> openClipFile(const std::string& path, std::string* why);

/// The same for a clip held in memory, which must outlive the demuxer.
std::unique_ptr<Demuxer> openClipBytes(const std::vector<unsigned char>& bytes, std::string* why);

#endif  // ZODIDI_READERS_VIDEO_INPUT_H_
