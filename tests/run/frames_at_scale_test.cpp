// SPDX-License-Identifier: GPL-3.0-or-later
// Frames of the sizes users bring, many at once, through the real binary: every
// frame that reads alone reads in a batch, a reduced decode changes no size or line,
// and memory stays bounded however many large frames a run holds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class FramesAtScale : public ToolTest {};

std::vector<std::string> repeated(const std::string& target, const std::string& frame,
                                  size_t count, const std::vector<std::string>& options) {
  std::vector<std::string> args = {target};
  for (size_t i = 0; i < count; ++i) args.push_back("+" + frame);
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// Fifteen 3000 x 3000 frames decoded side by side would hold 2 GiB of the library's
// pixels, past its memory, map and disk limits together; each waits its turn instead.
TEST_F(FramesAtScale, BigFramesThatReadAloneReadInABatch) {
  writeImage(path("big.png"), 3000, 3000, [](size_t x, size_t y) {
    return Rgba{uint8_t(x * 255 / 2999), uint8_t(y * 255 / 2999), 90, 255};
  });
  RunResult r = run(repeated("bob", "big.png", 15, {"-r", "10"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Importing 15 frames...\nCutting up frames into 256x256 chunks..."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(listedChunks().size(), 15u * 16u);
  // The last frame came through whole: its bottom-right chunk shows the gradient's
  // end, as near as 255 colours for 65 536 allow.
  Picture corner = readPicture(path("f1433.bmp"));
  EXPECT_TRUE(nearRgb(corner.at(255, 255), Rgba{255, 255, 90, 255}, 24)) << corner.at(255, 255);
}

// JPEG and PNG frames are decoded reduced (a PNG to no less than twice the size it
// is then resized to, a JPEG to no less than that size); every line and size still
// comes from the size the header gives, and the picture matches the library's own
// resize of the whole frame.
TEST_F(FramesAtScale, ReducedDecodesKeepTheLinesAndThePicture) {
  auto look = [](size_t x, size_t y) {
    if (x < 200 && y < 200) return Rgba{20, 200, 40, 255};  // the top-left, for the bars
    if (x >= 1500 && y >= 1125) return Rgba{30, 40, 220, 255};
    return Rgba{uint8_t(60 + x / 20), uint8_t(40 + y / 20), 90, 255};  // a gentle gradient
  };
  writeImage(path("photo.jpg"), 2000, 1500, look, "JPEG");
  writeImage(path("photo.png"), 2000, 1500, look, "PNG");
  const Picture reference = resizedByLibrary(path("photo.png"), 256, 192);
  ASSERT_EQ(reference.width, 256u);
  ASSERT_EQ(reference.height, 192u);

  const std::string lines =
      "Fitting to resolution limit...\nLetterboxing image to 256x192.\nImporting 2 frames...\n"
      "Cutting up frames into 256x192 chunks...\n";
  for (const std::string frame : {"photo.png", "photo.jpg"}) {
    RunResult r = run({"bob", "+" + frame, "+" + frame, "-r", "8"});
    ASSERT_EQ(r.status, 0) << frame << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(lines), std::string::npos) << frame << "\n" << r.out;
    expectFirstTwoChunksNear(reference, frame);
  }
}

// Sixty-four 2048 x 2048 frames are 1 GiB as RGBA: past the in-memory budget they
// go to a file that has no name, so nothing is left in the folder however the run
// ends, and the run's memory stays well below what holding them all would take.
TEST_F(FramesAtScale, FramesPastTheMemoryBudgetStayBounded) {
  writeSolid(path("red.png"), 2048, 2048, kRed);
  writeSolid(path("blue.png"), 2048, 2048, kBlue);
  std::vector<std::string> args = {"big"};
  for (int i = 0; i < 64; ++i) args.push_back(i % 2 == 0 ? "+red.png" : "+blue.png");
  RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
// The sanitizers' shadow memory, quarantine and histories add their own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Held, the frames alone would be 1 GiB.
  EXPECT_LT(r.peakKilobytes, 900L * 1024) << "peak " << r.peakKilobytes / 1024 << " MiB";
#endif

  std::set<std::string> expected = {"red.png", "blue.png", "compimg.exe", "segments.txt",
                                    "big.mov"};
  for (const std::string& chunk : listedChunks()) expected.insert(chunk);
  EXPECT_EQ(listedChunks().size(), 64u * 64u);
  std::vector<std::string> entries = folderEntries();
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), expected);
  // Frames read back from the file are the frames that went in.
  EXPECT_EQ(readPicture(path("f6277.bmp")).at(10, 10), kRed);
  EXPECT_EQ(readPicture(path("f6377.bmp")).at(10, 10), kBlue);
}

}  // namespace
