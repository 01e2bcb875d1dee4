// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_clips.h"

#include <mutex>
#include <vector>

#include "readers/animation.h"
#include "readers/frame_reader.h"

// Serves each clip's frames from one decoding stream, started on the first read and shared by all
// readers of that name. Images are recorded first, which builds the order the stream decodes in
// and the count of frames due. Headers come from an earlier count or are probed on first need.
// Recording takes no lock, so it has to be finished before threads start reading.
struct ClipFile {
  std::mutex lock;
  std::string name;
  std::vector<uint32_t> order;  // the images in the order frames ask for them
  uint32_t left = 0;            // frames still to hand out
  bool probed = false;
  std::string why;  // why the clip cannot be read; empty when it can
  VideoInfo info;
  VideoStreamPtr stream;
};

void ClipFileDeleter::operator()(ClipFile* file) const { delete file; }

namespace {

ClipFile& clipFile(ClipSet& set, const std::string& name) {
  auto& file = set.files[name];
  if (file == nullptr) {
    file.reset(new ClipFile);
    file->name = name;
  }
  return *file;
}

ClipFile* findClip(const ClipSet& set, const std::string& name, std::string* why) {
  auto found = set.files.find(name);
  if (found == set.files.end()) {
    *why = "the clip was not counted";
    return nullptr;
  }
  return found->second.get();
}

// Probes a clip once, with the file locked.
bool probeClip(ClipFile& f, std::string* why) {
  if (!f.probed) {
    // Set before the attempt, so a failed probe is remembered too and later calls get the same
    // reason.
    f.probed = true;
    // An empty reason means success here, so a failure that gives none needs words of its own.
    if (!probeVideo(f.name, &f.info, nullptr, &f.why) && f.why.empty())
      f.why = "the clip cannot be read";
  }
  *why = f.why;
  return f.why.empty();
}

}  // namespace

void wantClipImage(ClipSet& set, const std::string& name, uint32_t image) {
  ClipFile& file = clipFile(set, name);
  file.order.push_back(image);
  ++file.left;
}

void keepClipHeaders(AnimationSet& set, const std::string& name, VideoInfo headers) {
  ClipFile& file = clipFile(set.clips, name);
  std::lock_guard<std::mutex> hold(file.lock);
  file.info = std::move(headers);
  file.probed = true;
  file.why.clear();
}

bool clipFrameSize(const AnimationSet& set, const std::string& name, const FrameSource& source,
                   FrameProbe* probe, std::string* why) {
  ClipFile* found = findClip(set.clips, name, why);
  if (found == nullptr) return false;
  ClipFile& f = *found;
  std::lock_guard<std::mutex> hold(f.lock);
  if (!probeClip(f, why)) return false;
  // Images count from 0: a clip of 10 frames has 0 to 9.
  if (source.image >= f.info.frames) {
    *why = "the clip holds no frame #" + std::to_string(source.image);
    return false;
  }
  probe->format = kClipFormat;
  probe->columns = f.info.columns;
  probe->rows = f.info.rows;
  probe->turned = false;
  return true;
}

bool readClipFrame(const AnimationSet& set, const std::string& name, const FrameSource& source,
                   uint32_t columns, uint32_t rows, DecodedPixels* pixels, std::string* why) {
  ClipFile* found = findClip(set.clips, name, why);
  if (found == nullptr) return false;
  ClipFile& f = *found;
  VideoStream* stream = nullptr;
  {
    std::lock_guard<std::mutex> hold(f.lock);
    if (!probeClip(f, why)) return false;
    if (f.stream == nullptr) {
      if (columns == 0 || rows == 0) columns = f.info.columns, rows = f.info.rows;
      // The stream gets its own copy of the order, and the first caller's size holds for every
      // later frame.
      f.stream = startVideoStream(name, f.info, f.order, columns, rows);
    }
    stream = f.stream.get();
  }
  // The wait happens with the lock released, so other threads can reach the clip meanwhile. The
  // stream outlives it because this call's own frame is still counted in left.
  const bool taken = takeVideoFrame(*stream, source.image, pixels, why);
  std::lock_guard<std::mutex> hold(f.lock);
  // A failed take counts as well. With two frames recorded, left goes 2, 1, 0 and the second call
  // ends the stream.
  if (f.left > 0 && --f.left == 0) f.stream.reset();
  return taken;
}
