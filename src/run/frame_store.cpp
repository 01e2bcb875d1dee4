// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/frame_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace {

// A file in the current folder that no name refers to.
int openNamelessFile(std::string* why) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // File systems without O_TMPFILE: a named file, unlinked at once.
  char name[] = "./.zodidi-frames.XXXXXX";
  fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  ::unlink(name);
  return fd;
}

}  // namespace

bool openFrameStore(FrameStore& store, size_t count, size_t frameBytes, size_t budget,
                    std::string* why) {
  // Lets a store be opened again without leaking the file of its earlier use.
  closeFrameStore(store);
  store.frameBytes = frameBytes;
  // With a budget of 16777216 and frames of 1000000 bytes, 16 stay in memory; of 40 frames, the
  // other 24 go to the file. Frames of zero bytes skip the division and all stay in memory.
  store.inMemory = frameBytes == 0 ? count : std::min(count, budget / frameBytes);
  store.held.assign(store.inMemory, {});
  if (store.inMemory < count) store.fd = openNamelessFile(why);
  return store.inMemory == count || store.fd >= 0;
}

bool putFrame(FrameStore& store, size_t index, std::vector<uint8_t>&& frame, std::string* why) {
  if (index < store.inMemory) {
    store.held[index] = std::move(frame);
    return true;
  }
  // File positions count from the first spilled frame: with 16 in memory, frame 18 starts at 2 *
  // frameBytes.
  off_t at = off_t(index - store.inMemory) * off_t(store.frameBytes);
  size_t done = 0;
  while (done < frame.size()) {
    // A write may take only part of the frame, so the loop goes on from done. The explicit
    // position leaves the descriptor's shared offset alone.
    ssize_t n = ::pwrite(store.fd, frame.data() + done, frame.size() - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = n < 0 ? std::strerror(errno) : "the file system took no more bytes";
      return false;
    }
    done += size_t(n);
  }
  return true;
}

bool takeFrame(FrameStore& store, size_t index, std::vector<uint8_t>* frame, std::string* why) {
  if (index < store.inMemory) {
    *frame = std::move(store.held[index]);
    return true;
  }
  frame->resize(store.frameBytes);
  off_t at = off_t(index - store.inMemory) * off_t(store.frameBytes);
  size_t done = 0;
  while (done < frame->size()) {
    ssize_t n = ::pread(store.fd, frame->data() + done, frame->size() - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file, where repeating the read would never fill the frame.
    if (n <= 0) {
      *why = n < 0 ? std::strerror(errno) : "the file ended early";
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// inMemory keeps its value while held is emptied, so the store must be opened again before another
// put or take.
void closeFrameStore(FrameStore& store) {
  if (store.fd >= 0) ::close(store.fd);
  store.fd = -1;
  store.held.clear();
}
