// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_allow_list.h"

#include <cstring>

namespace {

// Demuxers a frame file may be read by, by FFmpeg's names; none of them opens
// another file or address.
const char* const kContainers[] = {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mpegts",
                                   "apng"};

// Codings a frame file's video may have: the name the refusal gives it and the
// decoders that may decode it (FFmpeg's own first, then the external libraries').
const struct {
  AVCodecID id;
  const char* shown;
  const char* decoders;
} kCodings[] = {
    {AV_CODEC_ID_H264, "H.264", "h264"},
    {AV_CODEC_ID_HEVC, "HEVC", "hevc"},
    {AV_CODEC_ID_VP8, "VP8", "vp8,libvpx"},
    {AV_CODEC_ID_VP9, "VP9", "vp9,libvpx-vp9"},
    {AV_CODEC_ID_AV1, "AV1", "av1,libdav1d,libaom-av1"},
    {AV_CODEC_ID_MPEG4, "MPEG-4 Part 2", "mpeg4"},
    {AV_CODEC_ID_MJPEG, "MJPEG", "mjpeg"},
    {AV_CODEC_ID_APNG, "APNG", "apng"},
};

template <typename Rows, typename Field>
std::string joined(const Rows& rows, Field field) {
  std::string list;
  for (const auto& row : rows) {
    if (!list.empty()) list += ',';
    list += field(row);
  }
  return list;
}

}  // namespace

bool allowedDemuxer(const AVInputFormat* format) {
  if (format == nullptr) return false;
  for (const char* name : kContainers)
    if (std::strcmp(format->name, name) == 0) return true;
  return false;
}

const char* demuxerWhitelist() {
  static const std::string list = joined(kContainers, [](const char* name) { return name; });
  return list.c_str();
}

bool allowedCoding(AVCodecID id) {
  for (const auto& coding : kCodings)
    if (coding.id == id) return true;
  return false;
}

const char* decoderWhitelist() {
  static const std::string list =
      joined(kCodings, [](const auto& coding) { return coding.decoders; });
  return list.c_str();
}

std::string codingRefusal(AVCodecID id) {
  std::string taken;
  const size_t count = sizeof kCodings / sizeof kCodings[0];
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) taken += k + 1 == count ? " and " : ", ";
    taken += kCodings[k].shown;
  }
  const AVCodecDescriptor* coding = ff::avcodec_descriptor_get(id);
  return std::string("its video is coded as ") +
         (coding != nullptr ? coding->long_name : "an unknown coding") +
         ", which is not taken as frames (" + taken + " are)";
}
