// SPDX-License-Identifier: GPL-3.0-or-later
// The command line through the real binary: every line printed and the exit status.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "test_support.h"

namespace {

// Compared byte for byte with the output, so a change to a space or line break in the printed help
// must be made here too. Adjacent literals join into one string: a line of help ends only at its
// \n, not where the source wraps.
const char kUsage[] =
    "usage: zodidi <target MOV> <source images> [options]\n"
    "Where each source begins with +, and is added as an animation frame.\n"
    "A maximum of 360 different frames can be used for a single avatar.\n"
    "If the size of any frame does not match, it will be resized to match the first frame.\n"
    "\n"
    "Available options:\n"
    "   -r #    Maximum resolution, where # is a power of 2. For example, 256 pixels would be "
    "\"-r 8\"\n"
    "   -s      Stretch the image when non-pot or mismatched size, as opposed to fitting it "
    "within.\n"
    "   -c #    Defines the number of colors in the palette, counting from 1. Maximum 256.\n"
    "   -o      Opaque mode. Do not make the first color in the image palette transparent.\n"
    "               The background of letterboxed images is internally set to the first palette "
    "color,\n"
    "               so using this setting with different image sizes will cause visible bars to "
    "appear\n"
    "               unless you combine it with the -s option, which will always fill the canvas "
    "for each\n"
    "               frame. The same is true for all imported frames which contain an alpha "
    "channel.\n";

// Ends the output of a run whose arguments all parse but list no frame. An argument error ends the
// run first, so the rows below expect one line or the other, not both.
const char kNoFrames[] = "You need to specify at least one frame to use, goober.\n";

// Takes the limit in pixels, not the exponent typed after -r: "-r 8" gives 2^8, so the rows pass
// 256.
std::string limitLine(int r) {
  return "Limiting resolution per frame to " + std::to_string(r) + "x" + std::to_string(r) +
         " pixels.\n";
}
// The number shown is the value before clamping. "-r 0" gives 2^0 = 1, and "-r -3" gives 2^-3 =
// 0.125, cut to 0. The limit line with 2 still follows.
std::string tooSmall(long long r) {
  return "I'm sorry, Pelko, I'm afraid I can't do that. (" + std::to_string(r) +
         " pixel(s) is too small, clamping to 2.)\n";
}
// A remark only, with no clamping: "-r 13" prints this with 8192 and then the limit line with
// 8192. "-r 12", at 4096, does not bring it up.
std::string tooLarge(int r) {
  return "I really, really hope your image is not " + std::to_string(r) + " pixels in size.\n";
}

class CommandLine : public ToolTest {};

// The bare command counts as asking for help and exits with 0, while a target without frames is an
// error with status 1.
TEST_F(CommandLine, NoArgumentsPrintsUsageAndSucceeds) {
  RunResult r = run({});
  EXPECT_EQ(r.status, 0);
  // The version macro has to be a string literal, because it is joined to its neighbours at
  // compile time. The std::string around kUsage is needed for the +, as two character arrays
  // cannot be added.
  EXPECT_EQ(r.out, "zodidi " ZODIDI_VERSION
                   "\nAnimated avatar textures from still frames, by the zodidi developers.\n" +
                       std::string(kUsage));
  EXPECT_EQ(r.err, "");
}

// Runs that end before any image is read: exact output and status 1.
TEST_F(CommandLine, EndsBeforeReadingAnyImage) {
  // No row creates a.png, so an attempt to read it would add a read error and break the exact
  // match. A fractional exponent is cut before the power is taken: 8.9 gives 256, not about 478.
  static const struct {
    std::vector<std::string> args;
    std::string after;  // output after the banner and the target line
  } cases[] = {
      {{"bob"}, kNoFrames},
      {{"bob.mov"}, kNoFrames},
      {{"bob", "-s", "-o"}, kNoFrames},
      {{"bob", "+a.png", "-q"}, "Adding frame to search index: a.png\nI don't know what \"-q\" means!\n"},
      {{"bob", "-R"}, "I don't know what \"-R\" means!\n"},
      {{"bob", "--r"}, "I don't know what \"--r\" means!\n"},
      {{"bob", "-rs"}, "I don't know what \"-rs\" means!\n"},
      {{"bob", "+a.png", "-r"}, "Adding frame to search index: a.png\nNo parameter for option: -r\n"},
      {{"bob", "+a.png", "-c"}, "Adding frame to search index: a.png\nNo parameter for option: -c\n"},
      {{"bob", "-c", "0"}, "Invalid number of colors: 0\n"},
      {{"bob", "-c", "257"}, "Invalid number of colors: 257\n"},
      {{"bob", "-c", "x"}, "Invalid number of colors: x\n"},
      {{"bob", "-c", "-5"}, "Invalid number of colors: -5\n"},
      {{"bob", "-c", "+a.png"}, "Invalid number of colors: +a.png\n"},
      {{"bob", "-c", "1e10"}, "Invalid number of colors: 1e10\n"},
      {{"bob", "-c", "16"}, kNoFrames},
      {{"bob", "-r", "8"}, limitLine(256) + kNoFrames},
      {{"bob", "-r", "8.9"}, limitLine(256) + kNoFrames},
      {{"bob", "-r", "12"}, limitLine(4096) + kNoFrames},
      {{"bob", "-r", "13"}, tooLarge(8192) + limitLine(8192) + kNoFrames},
      {{"bob", "-r", "16"}, tooLarge(65536) + limitLine(65536) + kNoFrames},
      {{"bob", "-r", "1"}, limitLine(2) + kNoFrames},
      {{"bob", "-r", "0"}, tooSmall(1) + limitLine(2) + kNoFrames},
      {{"bob", "-r", "-3"}, tooSmall(0) + limitLine(2) + kNoFrames},
      {{"bob", "-r", "abc"}, tooSmall(1) + limitLine(2) + kNoFrames},
      {{"bob", "-r", "31"}, tooSmall(-2147483648LL) + limitLine(2) + kNoFrames},
      {{"bob", "-r", "inf"}, tooSmall(-2147483648LL) + limitLine(2) + kNoFrames},
      {{"bob", "-r", "nan"}, tooSmall(-2147483648LL) + limitLine(2) + kNoFrames},
      {{"bob", "-r", "0x3"}, limitLine(8) + kNoFrames},
      {{"bob", "-r", "8", "-r", "9"}, limitLine(256) + limitLine(512) + kNoFrames},
      // The first argument is the target whatever it looks like.
      {{"-r", "8", "+a.png"}, "I don't know what \"8\" means!\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << "args:" << joined;
    // The header is built from the row's own first argument, so the last row expects "-r" as its
    // target and "8" as the first word to be parsed.
    EXPECT_EQ(r.out, header(c.args[0]) + c.after) << "args:" << joined;
    EXPECT_EQ(r.err, "") << "args:" << joined;
  }
  // Checked once for all rows, since they run in the same folder.
  EXPECT_FALSE(fileExists(path("segments.txt")));
}

// Frames are any text after "+", stored as typed; "+-r" is a frame, not an option.
TEST_F(CommandLine, FrameArgumentsAreNamesAsTyped) {
  // The closing "-q" stops the run before any image is read, so none of these files has to exist.
  // A lone "+" is a frame with an empty name.
  RunResult r = run({"bob", "+-r", "+", "+my frame.png", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, header("bob") +
                       "Adding frame to search index: -r\n"
                       "Adding frame to search index: \n"
                       "Adding frame to search index: my frame.png\n"
                       "I don't know what \"-q\" means!\n");
}

TEST_F(CommandLine, AtMost360Frames) {
  std::vector<std::string> args = {"bob"};
  // Names run from f0.png to f360.png, one more than the limit. Being distinct, they let the error
  // show which argument went over.
  for (int i = 0; i < 361; ++i) args.push_back("+f" + std::to_string(i) + ".png");
  RunResult r = run(args);
  EXPECT_EQ(r.status, 1);
  std::string expected = header("bob");
  for (int i = 0; i < 360; ++i)
    expected += "Adding frame to search index: f" + std::to_string(i) + ".png\n";
  // The first 360 frames are still listed, and the error names the 361st, f360.png.
  expected += "Too many frames: at most 360 can be used for a single avatar (at \"f360.png\").\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(CommandLine, FramesUpTo360AreAccepted) {
  // 360 names of a file that does not exist: parsing accepts them all, reading fails.
  std::vector<std::string> args = {"bob"};
  // A repeated name counts as a frame each time, so this reaches the limit exactly.
  for (int i = 0; i < 360; ++i) args.push_back("+missing.png");
  RunResult r = run(args);
  EXPECT_EQ(r.status, 1);
  // Status 1 alone would not do, as an argument error gives it too. The read error shows that
  // parsing got through.
  EXPECT_NE(r.out.find("ERROR trying to read missing.png\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Too many frames"), std::string::npos);
}

// The fraction goes before the range is judged, so 2147483647.9 still fits. INT32_MIN is both the
// mark for out of range, infinity and NaN and the proper result for -2147483648.0, so a caller
// cannot tell them apart.
TEST(TruncateToInt32, CutsTowardZeroAndMarksOutOfRange) {
  static const struct {
    double in;
    int32_t out;
  } cases[] = {
      {2.7, 2},           {-2.7, -2},          {2147483647.9, 2147483647},
      {2147483648.0, INT32_MIN}, {-2147483648.0, INT32_MIN}, {-2147483649.0, INT32_MIN},
      {1.0 / 0.0, INT32_MIN},    {0.0 / 0.0, INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateToInt32(c.in), c.out) << "value " << c.in;
}

}  // namespace
