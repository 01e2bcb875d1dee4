// SPDX-License-Identifier: GPL-3.0-or-later
// The encoder call and the end of a run, through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "test_support.h"

namespace {

class Encoder : public ToolTest {
 protected:
  // An encoder that records its arguments, one a line.
  void installRecorder() const { installScriptEncoder("printf '%s\\n' \"$@\" > args.txt"); }
  // The recorder's printf repeats its format for each argument, so every line is one argument and
  // "-Mmy bob" comes back as a single entry. An argument holding a line break would come back as
  // two.
  std::vector<std::string> recordedArgs() const {
    std::istringstream in(readText(path("args.txt")));
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
};

// Each -o toggles -t: none or two leave it in, one or three take it out. A fractional -c is cut,
// not rounded, so 2.7 gives -c2.
TEST_F(Encoder, ArgumentsFollowTheOptions) {
  static const struct {
    std::vector<std::string> options;
    std::string target;
    std::vector<std::string> args;
  } cases[] = {
      {{}, "bob", {"-ace", "-c256", "-r0", "-pt", "-t", "-emov", "-Mbob", "+segments.txt"}},
      {{"-o"}, "bob", {"-ace", "-c256", "-r0", "-pt", "-emov", "-Mbob", "+segments.txt"}},
      {{"-o", "-o", "-o"}, "bob", {"-ace", "-c256", "-r0", "-pt", "-emov", "-Mbob", "+segments.txt"}},
      {{"-o", "-o"}, "bob", {"-ace", "-c256", "-r0", "-pt", "-t", "-emov", "-Mbob", "+segments.txt"}},
      {{"-c", "16"}, "bob", {"-ace", "-c16", "-r0", "-pt", "-t", "-emov", "-Mbob", "+segments.txt"}},
      {{"-c", "2.7"}, "bob", {"-ace", "-c2", "-r0", "-pt", "-t", "-emov", "-Mbob", "+segments.txt"}},
      {{"-c", "1"}, "bob", {"-ace", "-c1", "-r0", "-pt", "-t", "-emov", "-Mbob", "+segments.txt"}},
      {{}, "my bob", {"-ace", "-c256", "-r0", "-pt", "-t", "-emov", "-Mmy bob", "+segments.txt"}},
      {{}, "$(touch pwned);`touch pwned2`'\"*",
       {"-ace", "-c256", "-r0", "-pt", "-t", "-emov", "-M$(touch pwned);`touch pwned2`'\"*",
        "+segments.txt"}},
  };
  writeSolid(path("a.png"), 32, 32, kGreen);
  for (const auto& c : cases) {
    installRecorder();
    std::vector<std::string> args = {c.target, "+a.png"};
    // The options go after the target and the frame, so the parser has to accept them there.
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << c.target << r.out << r.err;
    EXPECT_EQ(recordedArgs(), c.args) << c.target;
    // The echoed command is joined with bare spaces and no quoting, so only the recorded list can
    // show where one argument ends and the next begins.
    std::string line = "./compimg.exe";
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_NE(r.out.find("Encoding texture file...\n" + line + "\n"), std::string::npos)
        << r.out;
  }
  // Had a shell read the command, the touch commands in the target's name would have made these
  // files.
  EXPECT_FALSE(fileExists(path("pwned")));
  EXPECT_FALSE(fileExists(path("pwned2")));
}

TEST_F(Encoder, DoneLineNamesFramesAndGrid) {
  // 512 x 256 splits into two 256 x 256 chunks side by side, hence 2h and 1v in the name; 12
  // frames of two make the 24 chunks.
  writeSolid(path("a.png"), 512, 256, kBlue);
  std::vector<std::string> args = {"bob"};
  for (int i = 0; i < 12; ++i) args.push_back("+a.png");
  RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string tail = "\n\n!!! DONE !!!\nYour avatar name is: bob12s*2h*1v*.mov\n";
  // Without this check a shorter output would make the subtraction below wrap round and substr
  // throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // The stand-in read all 24 chunks.
  EXPECT_NE(r.out.find("compimg: wrote bob.mov (24 chunks of 256x256)\n"), std::string::npos);
}

TEST_F(Encoder, FailuresAreReportedAndKeepTheChunks) {
  static const struct {
    const char* what;
    const char* script;  // nullptr: no encoder at all
    const char* why;     // the line before the error
  } cases[] = {
      {"missing", nullptr, "./compimg.exe: not found in the current folder"},
      {"exits 3", "exit 3", "./compimg.exe: exited with status 3"},
      {"killed by a signal", "kill -9 $$", "./compimg.exe: killed by signal 9 (SIGKILL)"},
      {"not executable", "", "./compimg.exe: not executable (no permission to run it)"},
  };
  writeSolid(path("a.png"), 32, 32, kGreen);
  for (const auto& c : cases) {
    ::unlink(path("compimg.exe").c_str());
    if (c.script != nullptr) installScriptEncoder(c.script);
    // With no execute bit set, even root is refused, so the case holds whichever user runs the
    // tests.
    if (std::string(c.what) == "not executable") ::chmod(path("compimg.exe").c_str(), 0644);
    RunResult r = run({"bob", "+a.png"});
    // The tool ends with 1 however the encoder failed; an encoder status of 3 is only named in the
    // text.
    EXPECT_EQ(r.status, 1) << c.what;
    const std::string last = std::string(c.why) + "\nERROR trying to run COMPIMG!\n";
    ASSERT_GE(r.out.size(), last.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << c.what;
    EXPECT_EQ(r.out.find("DONE"), std::string::npos) << c.what;
    // A 32 x 32 picture makes one chunk, so the whole list is this line.
    EXPECT_EQ(readText(path("segments.txt")), "f000.bmp\n") << c.what;
    EXPECT_TRUE(fileExists(path("f000.bmp"))) << c.what;
  }
}

// The stand-in refuses what the host's encoder could not take, with one line on
// standard error and a failure status.
TEST_F(Encoder, StandInRefusesBadInput) {
  // Indices 0 (the green key colour) and 1.
  writeImage(path("a.png"), 32, 32, [](size_t x, size_t) { return x < 16 ? kGreen : kRed; });
  // This run leaves the f000.bmp that the cases below list.
  ASSERT_EQ(run({"bob", "+a.png"}).status, 0);
  // A 124-byte header, as the library writes for a plain .bmp name.
  writeSolid(path("v5.bmp"), 32, 32, kGreen, "BMP");
  // Same size, another colour table.
  std::string other = readText(path("f000.bmp"));
  // Byte 54 follows the 14-byte file header and 40-byte info header, so it is the first of the
  // colour table. XOR with a nonzero value is sure to change it.
  other[54] = char(other[54] ^ 0x55);
  writeText(path("other.bmp"), other);
  const std::vector<std::string> good = {"-ace", "-c256", "-r0", "-pt", "-t", "-emov", "-Mbob"};
  static const struct {
    const char* what;
    std::string list;
    std::vector<std::string> args;  // empty: the good arguments and +list.txt
  } cases[] = {
      {"version 5 header", "f000.bmp\nv5.bmp\n", {}},
      {"other colour table", "f000.bmp\nother.bmp\n", {}},
      {"missing chunk", "f000.bmp\nnone.bmp\n", {}},
      {"empty list", "", {}},
      {"no -ace", "f000.bmp\n", {"-c256", "-r0", "-pt", "-emov", "-Mbob", "+list.txt"}},
      {"palette 0", "f000.bmp\n", {"-ace", "-c0", "-r0", "-pt", "-emov", "-Mbob", "+list.txt"}},
      {"index past the palette size", "f000.bmp\n",
       {"-ace", "-c1", "-r0", "-pt", "-emov", "-Mbob", "+list.txt"}},
      {"extra argument", "f000.bmp\n",
       {"-ace", "-c256", "-r0", "-pt", "-emov", "-Mbob", "+list.txt", "x"}},
  };
  for (const auto& c : cases) {
    writeText(path("list.txt"), c.list);
    std::vector<std::string> args = c.args;
    // Empty arguments mean the fault is in the list; otherwise the list is sound and the arguments
    // carry it. With -c1 only index 0 is allowed, and the chunk also holds 1.
    if (args.empty()) {
      args = good;
      args.push_back("+list.txt");
    }
    RunResult r = runProgram(path("compimg.exe"), args);
    EXPECT_EQ(r.status, 2) << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("compimg: ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
  }
  // The same good arguments with a sound list succeed, which ties each refusal above to its own
  // fault.
  writeText(path("list.txt"), "f000.bmp\n");
  std::vector<std::string> args = good;
  args.push_back("+list.txt");
  EXPECT_EQ(runProgram(path("compimg.exe"), args).status, 0);
}

}  // namespace
