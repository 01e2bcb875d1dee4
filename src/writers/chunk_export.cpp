// SPDX-License-Identifier: GPL-3.0-or-later
#include "writers/chunk_export.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "writers/atomic_file.h"
#include "writers/bmp3.h"
#include "writers/output_guard.h"
#include "cli/run_state.h"
#include "run/ordered_work.h"
#include "palette/run_palette.h"
#include "writers/preview.h"

namespace {

// The bytes that export workers hold at once, at most.
constexpr uint64_t kExportInFlightBytes = uint64_t(256) << 20;

int digits(int32_t value) {
  int n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

int32_t piecesOf(uint16_t side) { return side <= 255 ? 1 : side >> 8; }

bool writeFailed(RunState& st, const std::string& name, const std::string& why) {
  return failBecause(&st.failure, name, why, "ERROR trying to write %s", name.c_str());
}

}  // namespace

std::string chunkName(int32_t frame, int32_t column, int32_t row, int32_t piecesX,
                      int32_t piecesY) {
  int columnDigits = piecesX > 10 ? digits(piecesX - 1) : 1;
  int rowDigits = piecesY > 10 ? digits(piecesY - 1) : 1;
  auto padded = [](int32_t value, int width) {
    std::string text = std::to_string(value);
    if (int(text.size()) < width) text.insert(0, size_t(width) - text.size(), '0');
    return text;
  };
  return "f" + std::to_string(frame) + padded(column, columnDigits) + padded(row, rowDigits) +
         ".bmp";
}

bool exportChunks(RunState& st) {
  st.piecesX = piecesOf(st.width);
  st.piecesY = piecesOf(st.height);
  const int32_t chunkw = st.width / st.piecesX, chunkh = st.height / st.piecesY;
  std::printf("Cutting up frames into %dx%d chunks...\n", chunkw, chunkh);

  std::vector<std::string> names;  // in the order of writing
  for (int32_t i = 0; i < st.numFrames; ++i)
    for (int32_t ih = 0; ih < st.piecesY; ++ih)
      for (int32_t iw = 0; iw < st.piecesX; ++iw)
        names.push_back(chunkName(i, iw, ih, st.piecesX, st.piecesY));
  const std::string previewName = previewNameOf(st.filename);
  std::vector<std::string> outputs = names;
  outputs.emplace_back(kSegmentList);
  if (st.opt.p != 0) outputs.push_back(previewName);
  if (!refuseOverwritingFrames(st, outputs)) return false;

  // The old list goes first: from here on it would name chunks this run replaces.
  if (::unlink(kSegmentList) != 0 && errno != ENOENT)
    return writeFailed(st, kSegmentList, std::strerror(errno));

  ColourMap map;
  if (!buildRunPalette(st, &map)) return false;
  GifPreview preview;
  if (st.opt.p != 0) preview = startPreview(st.width, st.height, map.palette, st.opt.o == 0);

  // Frames are mapped and encoded side by side; files are written here in order.
  struct Encoded {
    std::vector<std::string> chunks;  // row by row
    std::string previewFrame;
    std::string why;  // set when the frame could not be read back
  };
  auto encode = [&](unsigned i) {
    Encoded out;
    std::vector<uint8_t> rgba;
    if (!takeFrame(st.store, i, &rgba, &out.why)) return out;
    std::vector<uint8_t> indices(size_t(st.width) * st.height);
    indexFrame(st, map, rgba.data(), indices.data());
    std::vector<uint8_t>().swap(rgba);
    for (int32_t ih = 0; ih < st.piecesY; ++ih)
      for (int32_t iw = 0; iw < st.piecesX; ++iw) {
        const uint8_t* origin =
            indices.data() + size_t(ih) * chunkh * st.width + size_t(iw) * chunkw;
        out.chunks.push_back(
            encodeBmp3(origin, st.width, uint32_t(chunkw), uint32_t(chunkh), map.palette));
      }
    if (st.opt.p != 0) out.previewFrame = previewFrame(preview, indices.data());
    return out;
  };
  // A frame that cannot be read back or written ends the run once the workers are done.
  std::string list;
  const std::string* failed = nullptr;
  int unread = 0;  // the frame, counted from 1, that could not be read back
  std::string why;
  auto name = names.cbegin();
  auto write = [&](unsigned i, Encoded frame) {
    if (!frame.why.empty()) {
      unread = int(i) + 1;
      why = std::move(frame.why);
      return false;
    }
    for (size_t k = 0; k < frame.chunks.size(); ++k, ++name) {
      std::printf("Saving frame #%d, chunk offset %d,%d\n", int(i) + 1, int(k % st.piecesX),
                  int(k / st.piecesX));
      if (!writeFileAtomically(*name, frame.chunks[k], &why)) {
        failed = &*name;
        return false;
      }
      list += *name;
      list += '\n';
    }
    preview.bytes += frame.previewFrame;
    return true;
  };
  // Each worker holds a frame's RGBA, its indices and its chunks: 6 bytes a pixel.
  const unsigned workers =
      workersWithin(kExportInFlightBytes, uint64_t(st.width) * st.height * 6);
  if (!runInOrder<Encoded>(
          0, st.numFrames, [] {}, encode, write, workers)) {
    if (unread != 0)
      return failBecause(&st.failure, kFramesFile, why,
                         "ERROR trying to read back frame #%d from the frames' temporary file",
                         unread);
    return writeFailed(st, *failed, why);
  }
  closeFrameStore(st.store);
  if (!writeFileAtomically(kSegmentList, list, &why)) return writeFailed(st, kSegmentList, why);
  if (st.opt.p != 0) {
    finishPreview(preview);
    if (!writeFileAtomically(previewName, preview.bytes, &why))
      return writeFailed(st, previewName, why);
    std::printf("Wrote preview %s\n", previewName.c_str());
  }
  return true;
}
