// SPDX-License-Identifier: GPL-3.0-or-later
// Sprite sheets cut into their cells through the real binary: which cells become
// frames, in which order, with which pixels, and the grids that are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

class SpriteSheet : public ToolTest {
 protected:
  void expectCells(const std::vector<size_t>& cells);
};

// A 4 x 2 sheet of 16 x 16 cells on transparent black. Cell k holds a 6 x 6 square
// of colour k whose place in the cell moves with k, so a cell cut from the wrong
// place or in the wrong order shows.
constexpr size_t kCell = 16, kColumns = 4, kRows = 2;

Rgba cellColour(size_t k) {
  return Rgba{uint8_t(30 * k + 20), uint8_t(200 - 20 * k), uint8_t(k % 2 ? 230 : 40), 255};
}

Rgba inCell(size_t k, size_t x, size_t y) {
  const size_t left = k, top = 8 - k;
  if (x >= left && x < left + 6 && y >= top && y < top + 6) return cellColour(k);
  return kClear;
}

void writeSheet(const std::string& file) {
  writeImage(file, kCell * kColumns, kCell * kRows, [](size_t x, size_t y) {
    return inCell((y / kCell) * kColumns + x / kCell, x % kCell, y % kCell);
  });
}

// Each chunk is one cell exactly: its opaque square in the cell's colour and place,
// the rest index 0.
void SpriteSheet::expectCells(const std::vector<size_t>& cells) {
  for (size_t frame = 0; frame < cells.size(); ++frame) {
    const std::string chunk = path("f" + std::to_string(frame) + "00.bmp");
    const std::string label = "frame " + std::to_string(frame) + ", cell " +
                              std::to_string(cells[frame]);
    Indices indices = readIndices(chunk);
    ASSERT_EQ(indices.width, kCell) << label;
    ASSERT_EQ(indices.height, kCell) << label;
    size_t wrong = 0;
    for (size_t y = 0; y < kCell; ++y)
      for (size_t x = 0; x < kCell; ++x) {
        Rgba want = inCell(cells[frame], x, y);
        uint8_t index = indices(x, y);
        if (want.a == 0 ? index != 0 : index == 0 || tableEntry(chunk, index) != want) ++wrong;
      }
    EXPECT_EQ(wrong, 0u) << label;
  }
}

TEST_F(SpriteSheet, CellsAreFramesInReadingOrder) {
  writeSheet(path("walker.png"));
  struct {
    std::string arg;
    std::vector<size_t> cells;
  } cases[] = {
      {"+walker.png@4x2", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"+walker.png@4x2#4-7", {4, 5, 6, 7}},  // the second row
      {"+walker.png@4x2#6", {6}},
      {"+walker.png@4x2#1-/3", {1, 4, 7}},
  };
  for (const auto& c : cases) {
    removeAllBut({"compimg.exe", "walker.png"});
    RunResult r = run({"walk", c.arg});
    ASSERT_EQ(r.status, 0) << c.arg << "\n" << r.out << r.err;
    const std::string lines = frameLines("walker.png@4x2", c.cells);
    EXPECT_NE(r.out.find(lines), std::string::npos) << c.arg << "\n" << r.out;
    EXPECT_NE(r.out.find("Importing " + std::to_string(c.cells.size()) + " frames..."),
              std::string::npos)
        << c.arg;
    expectCells(c.cells);
  }
}

// A WebP sheet, decoded by libwebp, is cut as a PNG sheet is.
TEST_F(SpriteSheet, WebpSheetsAreCutAsPngSheets) {
  writeText(path("walker.webp"), webpStill(kCell * kColumns, kCell * kRows, [](size_t x, size_t y) {
              return inCell((y / kCell) * kColumns + x / kCell, x % kCell, y % kCell);
            }, true));
  RunResult r = run({"walk", "+walker.webp@4x2#2-5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(frameLines("walker.webp@4x2", {2, 3, 4, 5})), std::string::npos) << r.out;
  expectCells({2, 3, 4, 5});
}

// A pattern cuts each sheet it matches; a file whose name holds "@" is that file.
TEST_F(SpriteSheet, PatternsCutEachMatchAndRealNamesStayFiles) {
  ASSERT_EQ(::mkdir(path("sheets").c_str(), 0755), 0);
  writeSheet(path("sheets/a2.png"));
  writeSheet(path("sheets/a10.png"));
  RunResult r = run({"walk", "+sheets/*.png@4x2#0-1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Adding frame to search index: sheets/a2.png@4x2#0\n"
                       "Adding frame to search index: sheets/a2.png@4x2#1\n"
                       "Adding frame to search index: sheets/a10.png@4x2#0\n"
                       "Adding frame to search index: sheets/a10.png@4x2#1\n"),
            std::string::npos)
      << r.out;
  expectCells({0, 1, 0, 1});

  writeSheet(path("icon@4x2.png"));
  r = run({"icon", "+icon@4x2.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Adding frame to search index: icon@4x2.png\nImporting 1 frames..."), std::string::npos)
      << r.out;
}

// Grids that do not cut the sheet into whole cells end the run on one line naming
// the sheet, its sides and the grid, before any frame is read.
TEST_F(SpriteSheet, BadGridsAreRefusedBeforeAnythingIsWritten) {
  writeSheet(path("walker.png"));
  const std::string sides = "the sheet is 64x32";
  struct {
    std::string arg, line;
  } cases[] = {
      {"+walker.png@3x2",
       "walker.png@3x2: 3 columns and 2 rows of equal cells do not fit the sheet's 64x32 pixels"},
      {"+walker.png@4x3#0",
       "walker.png@4x3: 4 columns and 3 rows of equal cells do not fit the sheet's 64x32 pixels"},
      {"+walker.png@128x1",
       "walker.png@128x1: 128 columns and 1 row of equal cells do not fit the sheet's 64x32 pixels"},
      {"+walker.png@0x2",
       "walker.png@0x2: \"0x2\" is not a grid of columns x rows such as 8x2 (" + sides + ")"},
      {"+walker.png@4x0",
       "walker.png@4x0: \"4x0\" is not a grid of columns x rows such as 8x2 (" + sides + ")"},
      {"+walker.png@4",
       "walker.png@4: \"4\" is not a grid of columns x rows such as 8x2 (" + sides + ")"},
      {"+walker.png@4x2x1",
       "walker.png@4x2x1: \"4x2x1\" is not a grid of columns x rows such as 8x2 (" + sides + ")"},
      {"+walker.png@x2",
       "walker.png@x2: \"x2\" is not a grid of columns x rows such as 8x2 (" + sides + ")"},
      {"+walker.png@",
       "walker.png@: \"\" is not a grid of columns x rows such as 8x2 (" + sides + ")"},
      {"+walker.png@99999999999x1",
       "walker.png@99999999999x1: \"99999999999x1\" is not a grid of columns x rows such as 8x2 "
       "(" + sides + ")"},
  };
  const std::vector<std::string> before = folderEntries();
  for (const auto& c : cases) {
    RunResult r = run({"walk", "+walker.png", c.arg, "-p"});
    EXPECT_EQ(r.status, 1) << c.arg << "\n" << r.out << r.err;
    EXPECT_EQ(lastLine(r.out), c.line + "\n") << c.arg;
    EXPECT_EQ(r.out.find("Importing"), std::string::npos) << c.arg;
    EXPECT_EQ(folderEntries(), before) << c.arg;
  }
}

}  // namespace
