// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_probe.h"

#include <algorithm>
#include <cmath>

#include "readers/side_limit.h"
#include "readers/video_hdr.h"
#include "readers/video_log.h"

namespace {

// Quarter turns clockwise that the stream's display matrix asks for.
int quarterTurns(const AVStream* stream) {
  const int32_t* matrix = displayMatrix(stream);
  if (matrix == nullptr) return 0;
  double counterClockwise = ff::av_display_rotation_get(matrix);
  if (std::isnan(counterClockwise)) return 0;
  long turns = std::lround(-counterClockwise / 90.0);
  return int(((turns % 4) + 4) % 4);
}

// The sides the frames are shown at, before the display rotation: the sample
// aspect ratio widens or narrows them.
void sampleAspectSides(Demuxer& d, uint32_t* columns, uint32_t* rows) {
  AVCodecParameters* par = d.stream->codecpar;
  *columns = uint32_t(par->width);
  *rows = uint32_t(par->height);
  AVRational aspect = ff::av_guess_sample_aspect_ratio(d.format.get(), d.stream, nullptr);
  if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
    // The ratio is the file's: a width past 32 bits is held at their most, which the
    // side limit then refuses.
    double shown = double(par->width) * aspect.num / aspect.den;
    *columns = uint32_t(std::clamp(std::round(shown), 1.0, double(UINT32_MAX)));
  }
}

}  // namespace

bool probeOpened(Demuxer& d, VideoInfo* info, ImageTimes* times, std::string* why) {
  if (!streamColoursShow(d.stream, why)) return false;
  uint32_t columns = 0, rows = 0;
  sampleAspectSides(d, &columns, &rows);
  info->turns = quarterTurns(d.stream);
  if (info->turns % 2 == 1) std::swap(columns, rows);
  *why = pastFrameSides(columns, rows);
  if (!why->empty()) return false;
  info->columns = columns;
  info->rows = rows;
  // Frames are counted from their packets, read but not decoded.
  PacketPtr packet(ff::av_packet_alloc());
  if (packet == nullptr) {
    *why = "no memory to read it";
    return false;
  }
  std::vector<int64_t> pts;
  int64_t lastDuration = 0;
  bool timed = true;
  int result;
  while ((result = ff::av_read_frame(d.format.get(), packet.get())) >= 0) {
    if (packet->stream_index == d.stream->index && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (at == AV_NOPTS_VALUE) timed = false;
      pts.push_back(at);
      lastDuration = packet->duration;
    }
    ff::av_packet_unref(packet.get());
  }
  uint64_t frames = pts.size();
  // A container whose packets stop with an error before the frames it states is cut
  // short or damaged: it still counts them, and the frames before the damage can be
  // taken. (Frames its edit list leaves out are not packets, and stop at the end.)
  if (result != AVERROR_EOF && d.stream->nb_frames > 0 && uint64_t(d.stream->nb_frames) > frames)
    frames = uint64_t(d.stream->nb_frames);
  if (frames == 0) {
    *why = result != AVERROR_EOF ? "the clip's frames cannot be read: " + errorWords(result)
                                 : "the clip holds no frames";
    return false;
  }
  info->frames = uint32_t(std::min<uint64_t>(frames, UINT32_MAX));
  std::sort(pts.begin(), pts.end());
  bool distinct = std::adjacent_find(pts.begin(), pts.end()) == pts.end();
  // The times are the file's own words: when the first and last lie further apart
  // than 64 bits hold, the clip has no times, as when a frame has none. Within that
  // span every frame's start from the first fits.
  int64_t span = 0;
  if (timed && !pts.empty() && __builtin_sub_overflow(pts.back(), pts.front(), &span))
    timed = false;
  if (timed && distinct && pts.size() == frames) {
    info->pts = pts;
  } else {
    info->pts.clear();
    timed = false;
  }
  info->seekable = timed && !d.apng;
  if (times != nullptr) {
    *times = ImageTimes();
    if (timed) {
      times->num = d.stream->time_base.num;
      times->den = d.stream->time_base.den;
      for (int64_t at : pts) times->start.push_back(at - pts.front());
      // A last duration past what the times can hold is ignored, as a negative one is.
      if (__builtin_add_overflow(span, std::max<int64_t>(lastDuration, 0), &times->end))
        times->end = span;
    }
  }
  return true;
}
