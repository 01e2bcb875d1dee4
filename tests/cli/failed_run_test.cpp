// SPDX-License-Identifier: GPL-3.0-or-later
// A run whose stage fails: the stage hands its lines back, and nothing it started
// still runs once the run state is let go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/frame_list.h"
#include "cli/options.h"
#include "cli/run_state.h"
#include "shaping/normalise.h"
#include "test_support.h"

namespace {

// The threads of this process.
size_t threadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A joined thread can stay listed for a moment while the kernel finishes its exit:
// the count is read again until it falls to `expected`, for a second at most.
size_t threadCountSettledTo(size_t expected) {
  size_t count = threadCount();
  for (int tries = 0; tries < 100 && count > expected; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount();
  }
  return count;
}

class FailedRun : public ToolTest {
 protected:
  // A good picture, a file that is no picture, and a clip of 120 frames. The clip is
  // listed before and after the bad file, so its decoding thread has been started by
  // the frames before the bad one, and still has frames to give after it: more than
  // the import's workers may take ahead of the frame they wait for and the stream
  // may queue.
  void SetUp() override {
    ToolTest::SetUp();
    writeSolid(path("good.png"), 32, 32, kRed);
    writeText(path("bad.png"), "this is no picture\n");
    ASSERT_NO_FATAL_FAILURE(
        makeClip({"-f", "lavfi", "-i", "testsrc2=s=32x32:r=10", "-frames:v", "120", "-c:v",
                  "libx264", "-pix_fmt", "yuv420p", "clip.mp4"}));
  }
};

constexpr char kBadLines[] =
    "bad.png: not a picture in any format the image library knows\n"
    "ERROR trying to read bad.png\n";

TEST_F(FailedRun, EndsWithStatusOneAndTheStageLinesLast) {
  RunResult r = run({"bob", "+good.png", "+clip.mp4", "+bad.png", "+clip.mp4"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(lastLine(r.out), "ERROR trying to read bad.png\n");
  const size_t at = r.out.size() - std::string(kBadLines).size();
  EXPECT_EQ(r.out.substr(at), kBadLines) << r.out;
  EXPECT_EQ(r.out.find("Cutting up"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// The first frame's pixels are decoded while later frames are opened and decoded
// beside it. When the first cannot be decoded, the run prints exactly what a run of
// that frame alone prints; when a later frame cannot, its lines come in frame order
// after the first frame's and the import's, whatever frames after it fail as well.
TEST_F(FailedRun, AFramesErrorComesAsInASerialRun) {
  writeImage(path("big.png"), 1000, 600, [](size_t x, size_t y) {
    const uint32_t h = uint32_t(x * 2654435761u ^ y * 40503u);
    return Rgba{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), 255};
  });
  // Its rows read until one of the last has a filter no PNG has: the frame opens, and
  // its decode fails well after the frames beside it have started.
  std::string rows;
  for (uint32_t y = 0; y < 600; ++y) {
    rows.push_back(y == 550 ? '\x09' : '\0');
    for (uint32_t x = 0; x < 1000 * 3; ++x) rows.push_back(char((x * 7 + y * 3) & 0xFF));
  }
  writeText(path("cut.png"), pngFile(1000, 600, rows));
  const std::vector<std::string> before = folderEntries();
  RunResult alone = run({"bob", "+cut.png"});
  ASSERT_EQ(alone.status, 1) << alone.out;
  const std::string listed = frameLines({"cut.png"});
  const size_t at = alone.out.find(listed);
  ASSERT_NE(at, std::string::npos) << alone.out;
  const std::string head = alone.out.substr(0, at), cutLines = alone.out.substr(at + listed.size());
  EXPECT_EQ(cutLines, "cut.png: the PNG data is corrupt (invalid scanline filter)\n"
                      "ERROR trying to read cut.png\n");

  struct Case {
    std::vector<std::string> frames;
    std::string afterListing;  // what follows the frames' lines
  };
  const std::string bigLines =
      "Uh-oh! Image size 1000x600 is not a power of two!\nResizing image to 1024x512.\n";
  std::vector<std::string> many(12, "big.png");
  std::vector<std::string> firstBad = {"cut.png"};
  firstBad.insert(firstBad.end(), many.begin(), many.end());
  firstBad.insert(firstBad.end(), {"bad.png", "cut.png", "big.png"});
  std::vector<std::string> laterBad = many;
  laterBad.insert(laterBad.begin() + 5, {"cut.png", "bad.png"});
  laterBad.push_back("cut.png");
  const std::vector<Case> cases = {
      {firstBad, cutLines},
      {laterBad, bigLines + "Importing 15 frames...\n" + cutLines},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"bob"};
    for (const std::string& frame : c.frames) args.push_back("+" + frame);
    // On one core there is one worker, which takes the first frame and then the next.
    std::vector<std::string> onOneCore = {"-c", "0", ZODIDI_BIN};
    onOneCore.insert(onOneCore.end(), args.begin(), args.end());
    for (bool oneCore : {false, true}) {
      RunResult r = oneCore ? runProgram("/usr/bin/taskset", onOneCore) : run(args);
      const std::string where = c.frames.front() + " first" + (oneCore ? ", on one core" : "");
      EXPECT_EQ(r.status, 1) << where;
      EXPECT_EQ(r.out, head + frameLines(c.frames) + c.afterListing) << where;
      EXPECT_EQ(r.err, "") << where;
      EXPECT_EQ(folderEntries(), before) << where;
    }
  }
}

// In process: the import returns with the clip's decoding thread (and the codec's
// threads) still running; letting the run state go stops them all.
TEST_F(FailedRun, NoThreadOutlivesTheRunState) {
  ensureMagick();
  const std::filesystem::path home = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // ThreadSanitizer starts a thread of its own when the process makes its first one:
  // it is made here, so that it is in the count before the run as after it. The
  // count is taken once the first thread has left the task list.
  pid_t first = 0;
  std::thread([&first] { first = ::gettid(); }).join();
  const std::string firstTask = "/proc/self/task/" + std::to_string(first);
  for (int tries = 0; tries < 100 && std::filesystem::exists(firstTask); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t before = threadCount();
  {
    RunState st;
    std::vector<std::string> args = {"zodidi", "bob", "+good.png", "+clip.mp4", "+bad.png",
                                     "+clip.mp4"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(listFrames(parseArguments(int(argv.size()), argv.data()), st));
    ASSERT_EQ(st.numFrames, 242);
    EXPECT_TRUE(normaliseFirstFrame(st)) << st.failure.lines;
    EXPECT_FALSE(importFrames(st));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.failure.lines, kBadLines);
    EXPECT_GT(threadCount(), before) << "the clip's decoding thread has frames left to give";
  }
  EXPECT_EQ(threadCountSettledTo(before), before);
  std::filesystem::current_path(home);
}

}  // namespace
