// SPDX-License-Identifier: GPL-3.0-or-later
// A clip's frames decoded on a thread of their own, in the order they are asked
// for, and converted by the threads that take them.
#include "readers/video.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "readers/video_decode.h"
#include "readers/video_hdr.h"
#include "readers/video_input.h"

namespace {

// Decoded frames the queue and the threads converting them hold at most, in bytes.
constexpr size_t kQueueBytes = size_t(48) << 20;
// A frame this many or fewer frames ahead is reached by decoding on, not by seeking.
constexpr uint32_t kDecodeOnFrames = 24;

}  // namespace

struct VideoStream {
  std::string path;
  VideoInfo info;
  std::vector<uint32_t> order;
  uint32_t columns = 0, rows = 0;
  size_t capacity = 2;

  std::mutex lock;
  std::condition_variable changed;
  struct Ready {
    uint32_t image;
    FramePtr frame;  // as decoded; converted by the thread that takes it
  };
  std::deque<Ready> ready;
  std::shared_ptr<const ToneMap> toneMap;  // an HDR clip's, from its first frame decoded
  size_t converting = 0;  // frames taken and being converted; they count toward capacity
  // Converters not in use: each keeps its scaler, made for the clip's first frame.
  std::vector<std::unique_ptr<FrameConverter>> converters;
  bool stopping = false, ended = false, failed = false;
  std::string why;
  std::thread thread;
};

void VideoStreamDeleter::operator()(VideoStream* stream) const {
  {
    std::lock_guard<std::mutex> hold(stream->lock);
    stream->stopping = true;
  }
  stream->changed.notify_all();
  if (stream->thread.joinable()) stream->thread.join();
  delete stream;
}

namespace {

constexpr uint32_t kUnknown = UINT32_MAX;

void fail(VideoStream& s, const std::string& why) {
  std::lock_guard<std::mutex> hold(s.lock);
  s.failed = true;
  s.why = why;
  s.changed.notify_all();
}

// Hands a frame to the queue, waiting while it is full; false once the stream stops.
bool offer(VideoStream& s, uint32_t image, FramePtr frame) {
  if (frame == nullptr) {
    fail(s, "no memory to hold a decoded frame");
    return false;
  }
  std::unique_lock<std::mutex> hold(s.lock);
  s.changed.wait(hold,
                 [&] { return s.stopping || s.ready.size() + s.converting < s.capacity; });
  if (s.stopping) return false;
  s.ready.push_back({image, std::move(frame)});
  s.changed.notify_all();
  return true;
}

bool restart(VideoStream& s, Decoder* d, std::string* why) {
  std::unique_ptr<Demuxer> demuxer = openClipFile(s.path, why);
  return demuxer != nullptr &&
         openDecoder(d, std::move(demuxer),
                     codecThreads(uint64_t(s.info.columns) * s.info.rows), why);
}

// Whether frame `image` is better reached by seeking to the key frame before it
// than by decoding on from frame `next`.
bool worthSeeking(const VideoStream& s, const Decoder& d, uint32_t image, uint32_t next) {
  if (!s.info.seekable || next == kUnknown || image <= next + kDecodeOnFrames) return false;
  AVStream* stream = d.demuxer->stream;
  int entry = ff::av_index_search_timestamp(stream, s.info.pts[image], AVSEEK_FLAG_BACKWARD);
  if (entry < 0) return true;  // no index: the demuxer searches the file
  const AVIndexEntry* key = ff::avformat_index_get_entry(stream, entry);
  return key != nullptr && key->timestamp > s.info.pts[next];
}

// The number of the frame with presentation time `at`; kUnknown when none has it.
uint32_t frameAt(const VideoInfo& info, int64_t at) {
  auto found = std::lower_bound(info.pts.begin(), info.pts.end(), at);
  if (found == info.pts.end() || *found != at) return kUnknown;
  return uint32_t(found - info.pts.begin());
}

void decodeInOrder(VideoStream& s) {
  Decoder d;
  std::string why;
  if (!restart(s, &d, &why)) return fail(s, why);
  uint32_t next = 0;  // the number of the frame the decoder gives next
  uint32_t previous = kUnknown;
  FramePtr last;
  for (uint32_t image : s.order) {
    if (image == previous) {
      if (!offer(s, image, FramePtr(ff::av_frame_clone(last.get())))) return;
      continue;
    }
    bool sought = false, rewound = false;
    if (image < next || worthSeeking(s, d, image, next)) {
      AVStream* stream = d.demuxer->stream;
      if (s.info.seekable && ff::av_seek_frame(d.demuxer->format.get(), stream->index,
                                               s.info.pts[image], AVSEEK_FLAG_BACKWARD) >= 0) {
        ff::avcodec_flush_buffers(d.codec.get());
        d.draining = false;
        next = kUnknown;
        sought = true;
      } else {
        if (!restart(s, &d, &why)) return fail(s, why);
        next = 0;
      }
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.stopping) return;
      }
      int got = nextFrame(&d, &why);
      if (got < 0) return fail(s, why);
      if (got == 0) {
        return fail(s, "the clip is truncated or damaged: it ends after " +
                           std::to_string(next == kUnknown ? 0 : next) + " of the " +
                           std::to_string(s.info.frames) + " frames it states");
      }
      uint32_t at = next;
      if (at == kUnknown) at = frameAt(s.info, d.frame->best_effort_timestamp);
      if (at == kUnknown || at > image) {
        // The seek landed where the frames cannot be told apart, or past the frame:
        // decode from the start instead.
        if (!sought || rewound) return fail(s, "the clip's frames are out of order");
        if (!restart(s, &d, &why)) return fail(s, why);
        rewound = true;
        next = 0;
        continue;
      }
      next = at + 1;
      if (at < image) continue;
      if (frameCorrupt(d.frame.get())) {
        // A frame after the key frame sought may lean on frames before it.
        if (sought && !rewound) {
          if (!restart(s, &d, &why)) return fail(s, why);
          rewound = true;
          next = 0;
          continue;
        }
        return fail(s, damagedWords());
      }
      if (s.toneMap == nullptr && toneMapped(d.frame.get())) {
        std::shared_ptr<const ToneMap> map = clipToneMap(d.demuxer->stream, d.frame.get());
        std::lock_guard<std::mutex> hold(s.lock);
        s.toneMap = std::move(map);
      }
      previous = image;
      last.reset(ff::av_frame_alloc());
      if (last != nullptr) ff::av_frame_move_ref(last.get(), d.frame.get());
      if (!offer(s, image, FramePtr(last != nullptr ? ff::av_frame_clone(last.get()) : nullptr)))
        return;
      break;
    }
  }
  std::lock_guard<std::mutex> hold(s.lock);
  s.ended = true;
  s.changed.notify_all();
}

}  // namespace

VideoStreamPtr startVideoStream(const std::string& path, const VideoInfo& info,
                                std::vector<uint32_t> order, uint32_t columns, uint32_t rows) {
  VideoStreamPtr stream(new VideoStream);
  stream->path = path;
  stream->info = info;
  stream->order = std::move(order);
  stream->columns = columns;
  stream->rows = rows;
  const size_t frameBytes = std::max<size_t>(1, size_t(info.columns) * info.rows * 3 / 2);
  stream->capacity = std::clamp<size_t>(kQueueBytes / frameBytes, 2, 16);
  VideoStream* s = stream.get();
  stream->thread = std::thread([s] { decodeInOrder(*s); });
  return stream;
}

bool takeVideoFrame(VideoStream& s, uint32_t image, DecodedPixels* pixels, std::string* why) {
  std::unique_lock<std::mutex> hold(s.lock);
  for (;;) {
    auto found = std::find_if(s.ready.begin(), s.ready.end(),
                              [image](const VideoStream::Ready& r) { return r.image == image; });
    if (found != s.ready.end()) {
      FramePtr frame = std::move(found->frame);
      std::shared_ptr<const ToneMap> toneMap = s.toneMap;
      s.ready.erase(found);
      ++s.converting;
      std::unique_ptr<FrameConverter> converter;
      if (!s.converters.empty()) {
        converter = std::move(s.converters.back());
        s.converters.pop_back();
      }
      hold.unlock();
      if (converter == nullptr) converter = std::make_unique<FrameConverter>();
      // Frames are converted side by side on the threads that take them.
      bool converted = convertFrame(frame.get(), toneMap.get(), s.info.turns, s.columns, s.rows,
                                    converter.get(), pixels, why);
      frame.reset();
      hold.lock();
      s.converters.push_back(std::move(converter));
      --s.converting;
      s.changed.notify_all();
      return converted;
    }
    if (s.failed || s.ended || s.stopping) {
      *why = s.failed ? s.why : "frame " + std::to_string(image) + " was not asked of the clip";
      return false;
    }
    s.changed.wait(hold);
  }
}
