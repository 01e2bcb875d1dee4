// SPDX-License-Identifier: GPL-3.0-or-later
// The arguments taken apart by syntax, and the frame list that walks them.
#include "cli/frame_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run_state.h"
#include "test_support.h"

namespace {

ParsedArguments parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  return parseArguments(int(words.size()), argv.data());
}

// One reading of a frame argument: "NAME", then " @GRID", " #SELECTION" and " *" for
// a pattern.
std::string shown(const FrameSplit& split) {
  return split.name + (split.sheet ? " @" + split.grid : "") +
         (split.selected ? " #" + split.selection : "") + (split.pattern ? " *" : "");
}

TEST(FrameArguments, AreReadingsToTryInTurn) {
  static const struct {
    const char* text;
    std::vector<std::string> splits;
  } cases[] = {
      {"walk.png", {"walk.png"}},
      {"", {""}},
      {"walk/*.png", {"walk/*.png *"}},
      {"sheet.png@8x2", {"sheet.png@8x2", "sheet.png @8x2"}},
      {"dance.gif#2s-6s/10fps", {"dance.gif#2s-6s/10fps", "dance.gif #2s-6s/10fps"}},
      {"s.png@4x2#1-3", {"s.png@4x2#1-3", "s.png@4x2 #1-3", "s.png @4x2 #1-3"}},
      // The last "#" cuts, and the last "@" before it; an "@" after it cuts only as a
      // sheet of the whole text.
      {"a#b#c", {"a#b#c", "a#b #c"}},
      {"a#b@2x2", {"a#b@2x2", "a#b @2x2", "a #b@2x2"}},
      {"a@b#c@2x2", {"a@b#c@2x2", "a@b#c @2x2", "a@b #c@2x2", "a @b #c@2x2"}},
      {"[ab]@1x2#0", {"[ab]@1x2#0 *", "[ab]@1x2 #0 *", "[ab] @1x2 #0 *"}},
  };
  for (const auto& c : cases) {
    const FrameArgument argument = splitFrameArgument(c.text);
    EXPECT_EQ(argument.text, c.text);
    std::vector<std::string> got;
    for (const FrameSplit& split : argument.splits) got.push_back(shown(split));
    EXPECT_EQ(got, c.splits) << c.text;
  }
}

// The parser lists frames and limits in order up to its first error, whose place and
// line it gives; nothing is printed or read.
TEST(ParseArguments, StopsAtTheFirstErrorWithItsPlace) {
  static const struct {
    std::vector<std::string> words;
    std::string listed;  // F for a frame, a limit's value
    int errorAt;
    std::string error;
  } cases[] = {
      {{"zodidi", "bob"}, "", 0, ""},
      {{"zodidi", "bob", "+a.png", "-r", "8", "+b.png", "-s"}, "F 256 F", 0, ""},
      {{"zodidi", "bob", "+a.png", "-q", "+b.png"}, "F", 3, "I don't know what \"-q\" means!\n"},
      {{"zodidi", "bob", "-r", "0", "+a.png", "-c", "0", "-q"},
       "1 F",
       5,
       "Invalid number of colors: 0\n"},
      {{"zodidi", "bob", "+a.png", "-c"}, "F", 3, "No parameter for option: -c\n"},
      {{"zodidi", "bob", "-f", "box", "+a.png"},
       "",
       2,
       "Invalid resize filter: box (the filters are lanczos and point)\n"},
      // A parameter is taken whatever it looks like.
      {{"zodidi", "bob", "-c", "+a.png"}, "", 2, "Invalid number of colors: +a.png\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& word : c.words) joined += " " + word;
    const ParsedArguments parsed = parse(c.words);
    std::string listed;
    for (const ListedArgument& argument : parsed.listed)
      listed += (listed.empty() ? "" : " ") +
                (argument.isLimit ? std::to_string(argument.limit) : std::string("F"));
    EXPECT_EQ(listed, c.listed) << joined;
    EXPECT_EQ(parsed.errorAt, c.errorAt) << joined;
    EXPECT_EQ(parsed.error.lines, c.error) << joined;
  }
  const ParsedArguments options = parse(
      {"zodidi", "bob", "-s", "-s", "-o", "-c", "2.7", "-r", "-3", "-p", "-d", "-f", "point"});
  EXPECT_EQ(options.opt.s, 0);
  EXPECT_EQ(options.opt.o, 1);
  EXPECT_EQ(options.opt.c, 1);
  EXPECT_EQ(options.opt.r, 2u);
  EXPECT_EQ(options.opt.p, 1);
  EXPECT_EQ(options.opt.d, 1);
  EXPECT_EQ(options.opt.f, FrameFilter::kPoint);
}

class FrameList : public ToolTest {};

// A frame list that cannot be made says why in st.failure and hands back, with the
// frames before it listed; the parser's own error comes after them.
TEST_F(FrameList, HandsItsErrorsBack) {
  ensureMagick();
  const std::string a = path("a.png"), nope = path("nope*.png");
  writeSolid(a, 8, 8, kRed);
  const struct {
    std::vector<std::string> after;  // the words after the target
    unsigned frames;
    std::string failure;
  } cases[] = {
      {{"+" + a, "+" + a, "-q"}, 2, "I don't know what \"-q\" means!\n"},
      {{"+" + a, "+" + nope, "-q"}, 1, "No files match the frame pattern " + nope + "\n"},
      {{"+" + a + "#2"}, 0, a + "#2: no such frames, " + a + " holds 1 frame\n"},
      {{"+" + a + "@3x1", "-c", "0"},
       0,
       a + "@3x1: 3 columns and 1 row of equal cells do not fit the sheet's 8x8 pixels\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"zodidi", "bob"};
    words.insert(words.end(), c.after.begin(), c.after.end());
    RunState st;
    st.filename = "bob";
    EXPECT_FALSE(listFrames(parse(words), st)) << c.failure;
    EXPECT_EQ(st.numFrames, c.frames) << c.failure;
    EXPECT_EQ(st.frames.size(), c.frames) << c.failure;
    EXPECT_EQ(st.failure.lines, c.failure);
  }
  RunState st;
  st.filename = "bob";
  EXPECT_TRUE(listFrames(parse({"zodidi", "bob", "+" + a, "-r", "3"}), st));
  EXPECT_EQ(st.numFrames, 1u);
  EXPECT_EQ(st.opt.r, 8u);
  EXPECT_FALSE(st.failure.failed());
}

}  // namespace
