// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/sprite_sheet.h"

#include <mutex>

#include "shaping/colour_profile.h"
#include "readers/frame_reader.h"

namespace {

bool readCount(const std::string& text, size_t* at, uint32_t* value) {
  size_t start = *at;
  uint64_t number = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    number = number * 10 + uint64_t(text[*at] - '0');
    if (number > UINT32_MAX) return false;
    ++*at;
  }
  *value = uint32_t(number);
  return *at > start;
}

std::string keyOf(const std::string& name, const SheetGrid& grid) {
  return name + "@" + std::to_string(grid.columns) + "x" + std::to_string(grid.rows);
}

}  // namespace

bool parseSheetGrid(const std::string& text, SheetGrid* grid) {
  size_t at = 0;
  SheetGrid read;
  if (!readCount(text, &at, &read.columns) || at >= text.size() || text[at++] != 'x' ||
      !readCount(text, &at, &read.rows) || at != text.size() || read.columns == 0 ||
      read.rows == 0)
    return false;
  *grid = read;
  return true;
}

struct SheetFile {
  std::mutex lock;
  uint32_t left = 0;  // cells still to hand out
  bool loaded = false;
  std::string format;  // empty: sought in the file's bytes
  WandPtr sheet{nullptr, DestroyMagickWand};
};

void SheetFileDeleter::operator()(SheetFile* file) const { delete file; }

void wantCell(SheetSet& set, const std::string& name, const SheetGrid& grid,
              const std::string& format) {
  auto& file = set.files[keyOf(name, grid)];
  if (file == nullptr) file.reset(new SheetFile);
  file->format = format;
  ++file->left;
}

namespace {

// The sheet's picture at full size, its format taken as the frame list found it.
WandPtr readSheet(const std::string& name, const std::string& format) {
  if (format.empty()) return std::move(readFrameFile(name).wand);
  std::vector<unsigned char> bytes;
  FrameProbe probe;
  std::string why;
  if (!loadFrameFile(name, &bytes, &why) || !probeFrameAs(bytes, format, &probe, &why))
    return makeWand(nullptr);
  return std::move(decodeProbed(bytes, probe).wand);
}

}  // namespace

WandPtr readSheetCell(const SheetSet& set, const std::string& name, const SheetGrid& grid,
                      uint32_t cell) {
  auto found = set.files.find(keyOf(name, grid));
  if (found == set.files.end() || grid.columns == 0 || grid.rows == 0 ||
      cell >= uint64_t(grid.columns) * grid.rows)
    return makeWand(nullptr);
  SheetFile& f = *found->second;
  std::lock_guard<std::mutex> hold(f.lock);
  if (!f.loaded) {
    f.loaded = true;
    f.sheet = readSheet(name, f.format);
    // Cells are cut from the picture as it is shown.
    if (f.sheet != nullptr) uprightInSrgb(f.sheet.get());
  }
  WandPtr frame = makeWand(nullptr);
  if (f.sheet != nullptr) {
    const size_t columns = MagickGetImageWidth(f.sheet.get()) / grid.columns;
    const size_t rows = MagickGetImageHeight(f.sheet.get()) / grid.rows;
    const auto x = ssize_t((cell % grid.columns) * columns);
    const auto y = ssize_t((cell / grid.columns) * rows);
    // The crop is a new image with pixels of its own, made under the lock: the
    // clone shares the sheet's pixel cache only until then.
    frame = makeWand(CloneMagickWand(f.sheet.get()));
    if (frame != nullptr && (MagickCropImage(frame.get(), columns, rows, x, y) != MagickTrue ||
                             MagickSetImagePage(frame.get(), columns, rows, 0, 0) != MagickTrue))
      frame.reset();
  }
  if (f.left > 0 && --f.left == 0) f.sheet.reset();
  return frame;
}
