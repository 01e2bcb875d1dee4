// SPDX-License-Identifier: GPL-3.0-or-later
#include "writers/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "cli/run_state.h"

// Files are matched by device and inode instead of by name, so a frame reached through another
// path or a link is still found. The map points into st.frames, which must not change meanwhile;
// of frames that are the same file, the first is the one reported.
bool refuseOverwritingFrames(RunState& st, const std::vector<std::string>& outputs) {
  std::map<std::pair<dev_t, ino_t>, const std::string*> frames;
  for (const std::string& frame : st.frames) {
    struct stat info;
    if (::stat(frame.c_str(), &info) == 0)
      frames.emplace(std::make_pair(info.st_dev, info.st_ino), &frame);
  }
  for (const std::string& output : outputs) {
    struct stat info;
    // An output that cannot be looked up, usually because it does not exist yet, matches no frame.
    if (::stat(output.c_str(), &info) != 0) continue;
    auto hit = frames.find({info.st_dev, info.st_ino});
    if (hit != frames.end())
      return fail(&st.failure, "ERROR trying to write %s: it is the frame %s", output.c_str(),
                  hit->second->c_str());
  }
  return true;
}

std::string previewNameOf(const std::string& target) { return target + "-preview.gif"; }

// Chunk names depend on the grid, so they are left to the full check that exportChunks makes
// before it removes the old list.
bool refuseOverwritingFramesEarly(RunState& st) {
  std::vector<std::string> outputs = {kSegmentList};
  if (st.opt.p != 0) outputs.push_back(previewNameOf(st.filename));
  return refuseOverwritingFrames(st, outputs);
}

// The first two names are returned whether or not the files exist; without a readable list they
// are the whole result.
std::vector<std::string> earlierOutputs(const std::string& target) {
  std::vector<std::string> outputs = {kSegmentList, previewNameOf(target)};
  std::string list;
  // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO.
  int fd = ::open(kSegmentList, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return outputs;
  struct stat info;
  // The list is a short text file; anything else under its name is not ours.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < (off_t(1) << 24)) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) list.append(buffer, size_t(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(start, end - start);
    // Only names the run itself gives its chunks: f<digits>.bmp in this folder.
    bool chunk = name.size() > 5 && name[0] == 'f' &&
                 name.compare(name.size() - 4, 4, ".bmp") == 0 &&
                 name.find_first_not_of("0123456789", 1) == name.size() - 4;
    // For "f012.bmp" the first non-digit after the f is at 4, which is 8 - 4, so it passes; a name
    // with a slash does not.
    if (chunk) outputs.push_back(name);
    start = end + 1;
  }
  return outputs;
}
