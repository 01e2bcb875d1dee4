// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video.h"

#include "readers/video_decode.h"
#include "readers/video_hdr.h"
#include "readers/video_input.h"
#include "readers/video_probe.h"
#include "readers/video_sniff.h"

// Sniffs, probes and decodes clips by chaining the demuxer, decoder and converter helpers. Each
// probe owns its demuxer and drops it on return; the path form can also fill display times, while
// the in-memory form passes null for them. The in-memory decode probes first, because the size and
// quarter turns found there decide how its one frame is converted.
ClipKind sniffClip(const std::vector<unsigned char>& head, std::string* why) {
  const AVInputFormat* demuxer = nullptr;
  return sniffDemuxer(head, why, &demuxer);
}

bool probeVideo(const std::string& path, VideoInfo* info, ImageTimes* times, std::string* why) {
  std::unique_ptr<Demuxer> demuxer = openClipFile(path, why);
  return demuxer != nullptr && probeOpened(*demuxer, info, times, why);
}

bool probeVideoBytes(const std::vector<unsigned char>& bytes, VideoInfo* info, std::string* why) {
  std::unique_ptr<Demuxer> demuxer = openClipBytes(bytes, why);
  return demuxer != nullptr && probeOpened(*demuxer, info, nullptr, why);
}

bool decodeVideoBytes(const std::vector<unsigned char>& bytes, DecodedPixels* pixels,
                      std::string* why) {
  VideoInfo info;
  std::unique_ptr<Demuxer> demuxer = openClipBytes(bytes, why);
  if (demuxer == nullptr || !probeOpened(*demuxer, &info, nullptr, why)) return false;
  // Probing has already read through the clip's packets, so the decoder gets a fresh demuxer that
  // begins at the first one.
  demuxer = openClipBytes(bytes, why);
  Decoder d;
  if (demuxer == nullptr || !openDecoder(&d, std::move(demuxer), 1, why)) return false;
  int got = nextFrame(&d, why);
  if (got <= 0) {
    // nextFrame fills *why only for a negative result; 0 means the clip ended without a frame.
    if (got == 0) *why = "the clip holds no frame that decodes";
    return false;
  }
  if (frameCorrupt(d.frame.get())) {
    *why = damagedWords();
    return false;
  }
  FrameConverter converter;
  std::shared_ptr<const ToneMap> toneMap = clipToneMap(d.demuxer->stream, d.frame.get());
  return convertFrame(d.frame.get(), toneMap.get(), info.turns, info.columns, info.rows,
                      &converter, pixels, why);
}
