// SPDX-License-Identifier: GPL-3.0-or-later
// The normalised frames of a run, held until the chunks are cut from them.
#ifndef ZODIDI_FRAME_STORE_H_
#define ZODIDI_FRAME_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Frames of equal size by index: the first ones in memory, up to a budget, the
/// rest in a file of the run's folder that has no name, so that it is gone however
/// the process ends.
struct FrameStore {
  size_t frameBytes = 0;
  size_t inMemory = 0;  // frames 0 to inMemory - 1 are held in `held`
  std::vector<std::vector<uint8_t>> held;
  int fd = -1;  // the nameless file, when some frames go there
};

/// How messages name the store's file, which has no name of its own.
constexpr char kFramesFile[] = "the frames' temporary file in this folder";

/// Bytes of held frames that a run keeps in memory before it spills to the file.
constexpr size_t kFrameMemoryBudget = size_t(16) << 20;

/// Prepares a store of `count` frames of `frameBytes` each, keeping the first
/// frames in memory within `budget`; the file is opened only when needed.
/// False, with *why set, when the file cannot be made.
bool openFrameStore(FrameStore& store, size_t count, size_t frameBytes, size_t budget,
                    std::string* why);

/// Stores frame `index`; false, with *why set, when the file cannot be written.
bool putFrame(FrameStore& store, size_t index, std::vector<uint8_t>&& frame, std::string* why);

/// Fills *frame with frame `index`; safe from several threads at once, and a frame
/// in memory is handed over (it can be taken once). False, with *why, on a read error.
bool takeFrame(FrameStore& store, size_t index, std::vector<uint8_t>* frame, std::string* why);

/// Closes the file, which the system then removes.
void closeFrameStore(FrameStore& store);

#endif  // ZODIDI_FRAME_STORE_H_
