// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_sniff.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "readers/png_chunks.h"
#include "readers/video_allow_list.h"

namespace {

// What a playlist, manifest or script is called, from its text or from the demuxer
// its bytes probe as; empty when it is none.
std::string namingKind(const std::vector<unsigned char>& head, const char* demuxer) {
  std::string text(head.begin(), head.begin() + long(std::min(head.size(), kClipHeadBytes)));
  size_t at = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (text.compare(at, 7, "#EXTM3U") == 0) return "HLS playlists";
  if (text.compare(at, 16, "ffconcat version") == 0) return "ffconcat scripts";
  if (text.find("<MPD") != std::string::npos) return "DASH manifests";
  if (demuxer == nullptr) return "";
  static const struct {
    const char* demuxer;
    const char* kind;
  } kNaming[] = {{"hls", "HLS playlists"},     {"dash", "DASH manifests"},
                 {"concat", "ffconcat scripts"}, {"webm_dash_manifest", "DASH manifests"},
                 {"sdp", "SDP descriptions"},   {"rtsp", "RTSP descriptions"},
                 {"image2", "image sequence patterns"}, {"hds", "HDS manifests"}};
  for (const auto& n : kNaming)
    if (std::strcmp(demuxer, n.demuxer) == 0) return n.kind;
  return "";
}

// Whether an ISO media file's first box names a still picture (HEIF, AVIF, JPEG
// 2000), which the image library reads, rather than a clip.
bool isStillBrand(const std::vector<unsigned char>& head) {
  if (head.size() < 12 || std::memcmp(&head[4], "ftyp", 4) != 0) return false;
  static const char* const kStill[] = {"heic", "heix", "heim", "heis", "mif1", "msf1",
                                       "avif", "avis", "jp2 ", "jpx ", "jpm ", "mjp2"};
  for (const char* brand : kStill)
    if (std::memcmp(&head[8], brand, 4) == 0) return true;
  return false;
}

const AVInputFormat* probeDemuxer(const std::vector<unsigned char>& head, int* score) {
  const size_t size = std::min(head.size(), kClipHeadBytes);
  std::vector<unsigned char> padded(head.begin(), head.begin() + long(size));
  padded.resize(size + AVPROBE_PADDING_SIZE, 0);
  AVProbeData probe = {};
  probe.filename = "";
  probe.buf = padded.data();
  probe.buf_size = int(size);
  *score = 0;
  return ff::av_probe_input_format3(&probe, 1, score);
}

// The demuxer that FFmpeg's probe found with `score`, if it is one from the
// allow-list that reads the bytes as a clip; null when they are no clip.
const AVInputFormat* clipDemuxerOf(const AVInputFormat* format, int score) {
  if (!allowedDemuxer(format) || score < AVPROBE_SCORE_MAX / 4) return nullptr;
  return format;
}

inline bool startsWith(const std::vector<unsigned char>& head, const char* magic, size_t size) {
  return head.size() >= size && std::memcmp(head.data(), magic, size) == 0;
}

// Whether a PNG's picture data comes before any animation control chunk, within
// the bytes at hand: then it is a still, not an animated PNG. Only each chunk's
// length and type need be at hand, as the picture data runs on past them.
bool isStillPng(const std::vector<unsigned char>& head) {
  if (!hasPngSignature(head)) return false;
  for (size_t at = 8; at + 8 <= head.size(); at += size_t(be32(head, at)) + 12) {
    const unsigned char* type = &head[at + 4];
    if (std::memcmp(type, "IDAT", 4) == 0) return true;
    if (std::memcmp(type, "acTL", 4) == 0) return false;
  }
  return false;
}

// A JPEG's start-of-image marker, a GIF's or a TIFF's signature, a still PNG or an
// ISO file whose first box names a still picture: no container or playlist begins
// so. Such files are spared FFmpeg's probe, which tries every demuxer it has and
// took a third of a second for 360 photos before the first was decoded, and the
// loading of FFmpeg's libraries.
bool isPlainStill(const std::vector<unsigned char>& head) {
  if (startsWith(head, "\xFF\xD8\xFF", 3) || startsWith(head, "GIF87a", 6) ||
      startsWith(head, "GIF89a", 6) || startsWith(head, "II*\0", 4) ||
      startsWith(head, "MM\0*", 4) || isStillBrand(head))
    return true;
  return isStillPng(head);
}

}  // namespace

ClipKind sniffDemuxer(const std::vector<unsigned char>& head, std::string* why,
                      const AVInputFormat** demuxer) {
  if (isPlainStill(head)) return ClipKind::kNone;
  if (!openFfmpeg(why)) return ClipKind::kRefused;
  int score = 0;
  const AVInputFormat* format = probeDemuxer(head, &score);
  std::string kind = namingKind(head, format != nullptr && score >= AVPROBE_SCORE_MAX / 4
                                          ? format->name
                                          : nullptr);
  if (!kind.empty()) {
    *why = kind + " can name other files and addresses, so they are not taken as frames";
    return ClipKind::kRefused;
  }
  *demuxer = clipDemuxerOf(format, score);
  return *demuxer != nullptr ? ClipKind::kClip : ClipKind::kNone;
}
