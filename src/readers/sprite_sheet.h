// SPDX-License-Identifier: GPL-3.0-or-later
// Sprite sheets: one picture of equal cells, each cell a frame.
#ifndef ZODIDI_READERS_SPRITE_SHEET_H_
#define ZODIDI_READERS_SPRITE_SHEET_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "run/magick.h"

/// The columns and rows of cells that a sheet is cut into.
struct SheetGrid {
  uint32_t columns = 0, rows = 0;  // 0 x 0: the frame is no sheet
};

/// Reads "CxR" (two whole numbers of at least 1) into *grid; false when the text
/// is anything else.
bool parseSheetGrid(const std::string& text, SheetGrid* grid);

/// The decoded sheet and the cells still to be cut from it; defined in sprite_sheet.cpp.
struct SheetFile;
struct SheetFileDeleter {
  void operator()(SheetFile* file) const;
};

/// The sheets of a run, by file and grid. Each decodes its picture once, for the
/// first cell asked for, and lets it go after the last; cells may be read from
/// several threads at once.
struct SheetSet {
  std::map<std::string, std::unique_ptr<SheetFile, SheetFileDeleter>> files;
};

/// Records that the run takes one more cell of `name` cut by `grid`; `format` is
/// the sheet's (FrameProbe::format), when known, so that it is not sought again.
void wantCell(SheetSet& set, const std::string& name, const SheetGrid& grid,
              const std::string& format = std::string());

/// Cell `cell` (in reading order: left to right, then down) of the sheet `name` cut
/// by `grid`, upright and in sRGB, with its alpha; null when the sheet cannot be read.
WandPtr readSheetCell(const SheetSet& set, const std::string& name, const SheetGrid& grid,
                      uint32_t cell);

#endif  // ZODIDI_READERS_SPRITE_SHEET_H_
