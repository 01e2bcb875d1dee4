// SPDX-License-Identifier: GPL-3.0-or-later
// Chunk files and the segment list, through the real binary.
#include "writers/atomic_file.h"
#include "writers/chunk_export.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "run/frame_store.h"
#include "palette/palette.h"
#include "cli/run_state.h"
#include "test_support.h"

namespace {

class ChunkExport : public ToolTest {};

// A frame whose 256 x 256 blocks each have their own colour, so every chunk shows
// which block it was cut from.
Rgba blockColour(size_t frame, size_t column, size_t row) {
  return Rgba{uint8_t(40 * column + 10), uint8_t(60 * row + 20), uint8_t(30 * frame + 5), 255};
}

TEST_F(ChunkExport, OneFrameGivesOneChunkAndTheDoneBlock) {
  writeImage(path("a.png"), 256, 256, [](size_t x, size_t) { return x < 128 ? kRed : kBlue; });
  RunResult r = run({"bob", "+a.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, header("bob") +
                       "Adding frame to search index: a.png\n"
                       "Importing 1 frames...\n"
                       "Cutting up frames into 256x256 chunks...\n"
                       "Saving frame #1, chunk offset 0,0\n"
                       "Encoding texture file...\n"
                       "./compimg.exe -ace -c256 -r0 -pt -t -emov -Mbob +segments.txt\n"
                       "compimg: wrote bob.mov (1 chunks of 256x256)\n"
                       "\n\n!!! DONE !!!\n"
                       "Your avatar name is: bob1s*1h*1v*.mov\n");
  EXPECT_EQ(readText(path("segments.txt")), "f000.bmp\n");
  BmpHeader h = readBmpHeader(path("f000.bmp"));
  EXPECT_EQ(h.headerBytes, 40u);
  EXPECT_EQ(h.bitsPerPixel, 8u);
  EXPECT_EQ(h.compression, 1u);
  EXPECT_EQ(h.coloursUsed, 256u);
  Picture p = readPicture(path("f000.bmp"));
  EXPECT_EQ(p.at(0, 0), kRed);
  EXPECT_EQ(p.at(255, 255), kBlue);
  EXPECT_EQ(readText(path("bob.mov")).substr(0, 4), "ZDAV");
}

TEST_F(ChunkExport, LargeReferenceIsCutRowByRow) {
  for (size_t f = 0; f < 2; ++f)
    writeImage(path("f" + std::to_string(f) + ".png"), 1024, 512,
               [f](size_t x, size_t y) { return blockColour(f, x / 256, y / 256); });
  RunResult r = run({"bob", "+f0.png", "+f1.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> expected;
  std::string saving;
  for (int f = 0; f < 2; ++f)
    for (int row = 0; row < 2; ++row)
      for (int column = 0; column < 4; ++column) {
        expected.push_back("f" + std::to_string(f) + std::to_string(column) +
                           std::to_string(row) + ".bmp");
        saving += "Saving frame #" + std::to_string(f + 1) + ", chunk offset " +
                  std::to_string(column) + "," + std::to_string(row) + "\n";
      }
  EXPECT_EQ(listedChunks(), expected);
  EXPECT_NE(r.out.find("Cutting up frames into 256x256 chunks...\n" + saving), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Your avatar name is: bob2s*4h*2v*.mov\n"), std::string::npos);
  std::string table;
  for (size_t i = 0; i < expected.size(); ++i) {
    size_t f = i / 8, row = (i % 8) / 4, column = i % 4;
    Picture p = readPicture(path(expected[i]));
    ASSERT_EQ(p.width, 256u) << expected[i];
    ASSERT_EQ(p.height, 256u) << expected[i];
    EXPECT_EQ(p.at(0, 0), blockColour(f, column, row)) << expected[i];
    EXPECT_EQ(p.at(255, 255), blockColour(f, column, row)) << expected[i];
    // One colour table for the run, and 8 bits a pixel even for one-colour chunks.
    BmpHeader h = readBmpHeader(path(expected[i]));
    EXPECT_EQ(h.bitsPerPixel, 8u) << expected[i];
    if (i == 0) table = h.table;
    EXPECT_EQ(h.table, table) << expected[i];
  }
}

TEST_F(ChunkExport, GridsOverTenKeepEveryNameUnique) {
  // 16 columns; 12 frames is where plain names would first collide.
  writeImage(path("wide.png"), 4096, 256, [](size_t x, size_t) { return blockColour(0, x / 256, 0); });
  std::vector<std::string> args = {"bob"};
  for (int i = 0; i < 12; ++i) args.push_back("+wide.png");
  RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> names = listedChunks();
  ASSERT_EQ(names.size(), 12u * 16u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(names[0], "f0000.bmp");
  EXPECT_EQ(names[10], "f0100.bmp");
  EXPECT_EQ(names[16 * 11], "f11000.bmp");
  Picture p = readPicture(path("f1100.bmp"));  // frame 1, column 10
  EXPECT_EQ(p.at(0, 0), blockColour(0, 10, 0));
}

TEST(ChunkName, PlainUpToTenPaddedBeyond) {
  static const struct {
    int frame, column, row, piecesX, piecesY;
    const char* name;
  } cases[] = {
      {0, 0, 0, 1, 1, "f000.bmp"},     {12, 1, 0, 2, 1, "f1210.bmp"},
      {3, 9, 9, 10, 10, "f399.bmp"},   {1, 10, 0, 11, 1, "f1100.bmp"},
      {11, 0, 0, 11, 1, "f11000.bmp"}, {2, 3, 12, 4, 16, "f2312.bmp"},
      {2, 3, 1, 4, 16, "f2301.bmp"},   {0, 5, 7, 128, 128, "f0005007.bmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chunkName(c.frame, c.column, c.row, c.piecesX, c.piecesY), c.name)
        << c.frame << "/" << c.column << "/" << c.row << " of " << c.piecesX << "x" << c.piecesY;
}

// Entry 0 is the colour of the bars, and only bar (and transparent) pixels use it.
TEST_F(ChunkExport, BackgroundIsTheFirstPaletteColour) {
  const Rgba bar{12, 200, 34, 255};
  // 256 x 200 with a bar-coloured top-left corner: pillarboxed to 256 x 256.
  writeImage(path("a.png"), 256, 200, [&](size_t x, size_t y) {
    if (x < 8 && y < 8) return bar;
    return Rgba{uint8_t(x), uint8_t(y), 128, 255};
  });
  // A second frame with a transparent half and a near-bar colour.
  writeImage(path("b.png"), 256, 256, [&](size_t x, size_t) {
    if (x < 128) return kClear;
    return Rgba{13, 200, 34, 255};
  });
  RunResult r = run({"bob", "+a.png", "+b.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string table = readBmpHeader(path("f000.bmp")).table;
  ASSERT_GE(table.size(), 4u);
  EXPECT_EQ(Rgba({uint8_t(table[2]), uint8_t(table[1]), uint8_t(table[0]), 255}), bar);
  Picture first = readPicture(path("f000.bmp"));
  EXPECT_EQ(first.at(100, 5), bar);    // the bar above the picture
  EXPECT_EQ(first.at(100, 250), bar);  // and below it
  Picture second = readPicture(path("f100.bmp"));
  EXPECT_EQ(second.at(10, 10), bar);              // transparent, laid over the background
  EXPECT_NE(second.at(200, 10), bar);             // near the background is not the background
  EXPECT_EQ(readBmpHeader(path("f100.bmp")).table, table);
}

TEST_F(ChunkExport, OldListGoesAndOtherFilesStay) {
  writeText(path("segments.txt"), "f999.bmp\n");
  writeText(path("f999.bmp"), "kept");
  writeSolid(path("a.png"), 64, 64, kRed);
  RunResult r = run({"bob", "+a.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readText(path("segments.txt")), "f000.bmp\n");
  EXPECT_EQ(readText(path("f999.bmp")), "kept");
}

// Files that cannot be written end the run before the encoder, and leave no
// partial list and no temporaries.
TEST_F(ChunkExport, WriteFailuresEndTheRun) {
  static const struct {
    const char* blocker;  // a directory standing where a file must go
    const char* line;
  } cases[] = {
      {"f100.bmp", "f100.bmp: Is a directory\nERROR trying to write f100.bmp\n"},
      {"segments.txt", "segments.txt: Is a directory\nERROR trying to write segments.txt\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    writeSolid(path("a.png"), 64, 64, kRed);
    std::filesystem::create_directories(path(c.blocker) + "/inside");
    installScriptEncoder("touch encoder-ran");
    RunResult r = run({"bob", "+a.png", "+a.png"});
    EXPECT_EQ(r.status, 1) << c.blocker;
    ASSERT_GE(r.out.size(), strlen(c.line)) << c.blocker;
    EXPECT_EQ(r.out.substr(r.out.size() - strlen(c.line)), c.line) << c.blocker << "\n" << r.out;
    EXPECT_FALSE(fileExists(path("encoder-ran"))) << c.blocker;
    for (const std::string& name : folderEntries())
      EXPECT_FALSE(isTemporaryName(name)) << name;
    std::set<std::string> allowed = {"a.png", "compimg.exe", "f000.bmp", c.blocker};
    for (const std::string& name : folderEntries())
      EXPECT_TRUE(allowed.count(name)) << c.blocker << ": left " << name;
    TearDown();
  }
}

TEST_F(ChunkExport, UnwritableFolderEndsTheRun) {
  writeSolid(path("a.png"), 64, 64, kRed);
  ::chmod(path("").c_str(), 0555);
  RunResult r = run({"bob", "+a.png"}, /*unprivileged=*/true);
  ::chmod(path("").c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("f000.bmp: Permission denied\nERROR trying to write f000.bmp\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Encoding texture file"), std::string::npos);
  EXPECT_FALSE(fileExists(path("segments.txt")));
}

// A frame that cannot be read back from the frames' file ends the run with the
// read-back error once the export's workers are done, after the frames before it
// are written. Here the file is a folder, which refuses to be read: frame 1 is held
// in memory, frames 2 and 3 are to come from the file. The run's messages go to
// standard error in the child, where the death test sees them.
TEST_F(ChunkExport, FrameThatCannotBeReadBackEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunState st;
  st.filename = "bob";
  st.numFrames = 3;
  st.width = st.height = 16;
  st.frames = {"a.png", "b.png", "c.png"};
  std::vector<uint8_t> red(16 * 16 * 4);
  for (size_t p = 0; p < red.size(); p += 4) red[p] = red[p + 3] = 255;
  addToHistogram(st.histogram, red.data(), 16 * 16);
  st.store.frameBytes = red.size();
  st.store.inMemory = 1;
  st.store.held = {red};
  st.store.fd = ::open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(st.store.fd, 0);
  EXPECT_EXIT(
      {
        // The child runs the test afresh in a folder of its own, gone when it ends.
        static std::string folder;
        folder = path("");
        std::atexit([] {
          std::error_code ignored;
          std::filesystem::remove_all(folder, ignored);
        });
        if (::chdir(folder.c_str()) != 0 || ::dup2(2, 1) < 0) std::_Exit(3);
        // As main ends a failed run.
        if (!exportChunks(st)) {
          std::fputs(st.failure.lines.c_str(), stdout);
          std::exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "Cutting up frames into 16x16 chunks...\n"
      "Saving frame #1, chunk offset 0,0\n"
      "the frames' temporary file in this folder: Is a directory\n"
      "ERROR trying to read back frame #2 from the frames' temporary file\n$");
  ::close(st.store.fd);
}

}  // namespace
