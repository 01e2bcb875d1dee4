// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds parseArguments and then listFrames a command line cut from the input:
// arguments are separated by NUL bytes, the target name first. Both hand their
// errors back, so the harness links the code the tool runs.
//
// Frame patterns are expanded against a small folder the harness lays out; a '/'
// in an argument becomes '_', so that no pattern walks the rest of the file system.
//
// Besides not crashing, a command line that listFrames accepts must leave a state the
// later stages can rely on, one it refuses must say why in lines, and naturalLess, which orders
// pattern matches through std::sort, must be a strict weak ordering on the arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cli/frame_list.h"
#include "cli/options.h"
#include "cli/run_state.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "parse_arguments_fuzzer: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) broken(what);
}

std::string fixture;
const char* const kFixtureFiles[] = {"a1.png", "a2.png",   "a10.png", "a02.png",
                                     "b.gif",  "c[1].png", "x*y.png"};
const char kFixtureFolder[] = "dir.png";

void removeFixture() {
  for (const char* name : kFixtureFiles) ::unlink((fixture + "/" + name).c_str());
  ::rmdir((fixture + "/" + kFixtureFolder).c_str());
  ::rmdir(fixture.c_str());
}

// A folder with a few files for patterns to match.
void layFixture() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zodidi-fuzz-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) broken("cannot make the fixture folder");
  fixture = pattern;
  std::atexit(removeFixture);
  for (const char* name : kFixtureFiles) {
    FILE* file = std::fopen((fixture + "/" + name).c_str(), "w");
    if (file == nullptr) broken("cannot lay the fixture");
    std::fclose(file);
  }
  if (::mkdir((fixture + "/" + kFixtureFolder).c_str(), 0755) != 0)
    broken("cannot lay the fixture");
}

// Patterns are expanded in the fixture folder; the fuzzer's own paths stay relative
// to the folder it was started in.
class InFixture {
 public:
  InFixture() : start_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (start_ < 0 || ::chdir(fixture.c_str()) != 0) broken("cannot enter the fixture folder");
  }
  ~InFixture() {
    if (::fchdir(start_) != 0) broken("cannot leave the fixture folder");
    ::close(start_);
  }

 private:
  int start_;
};

void checkOrdering(const std::vector<std::string>& names) {
  const size_t n = names.size() < 8 ? names.size() : 8;
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = names[i];
    check(!naturalLess(a, a), "naturalLess is not irreflexive");
    for (size_t j = 0; j < n; ++j) {
      const std::string& b = names[j];
      bool ab = naturalLess(a, b), ba = naturalLess(b, a);
      check(!(ab && ba), "naturalLess is not asymmetric");
      for (size_t k = 0; k < n; ++k) {
        const std::string& c = names[k];
        bool bc = naturalLess(b, c), cb = naturalLess(c, b);
        bool ac = naturalLess(a, c), ca = naturalLess(c, a);
        if (ab && bc) check(ac, "naturalLess is not transitive");
        if (!ab && !ba && !bc && !cb) check(!ac && !ca, "naturalLess: equivalence not transitive");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The frame list asks the library how many images a frame file holds.
  MagickWandGenesis();
  layFixture();
  // The usage lines and frame lines are of no interest here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) broken("cannot silence stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      words.emplace_back();
    } else {
      words.back().push_back(data[i] == '/' ? '_' : char(data[i]));
    }
  }
  checkOrdering(words);

  std::vector<char*> argv;
  std::string program = "zodidi";
  argv.push_back(&program[0]);
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const int argc = int(argv.size()) - 1;

  const ParsedArguments parsed = parseArguments(argc, argv.data());
  check(parsed.error.failed() == (parsed.errorAt != 0), "an error without its place, or none");
  check(parsed.errorAt == 0 || (parsed.errorAt >= 2 && parsed.errorAt < argc),
        "the error's place is past the arguments");
  InFixture inFixture;
  RunState st;
  if (!listFrames(parsed, st)) {
    const std::string& lines = st.failure.lines;
    check(!lines.empty() && lines.back() == '\n', "a refused command line gives no line");
    return 0;
  }
  check(!parsed.error.failed(), "a command line with an error was accepted");
  check(st.frames.size() == st.numFrames, "frame count differs from the frame list");
  check(st.sources.size() == st.numFrames, "frame count differs from the source list");
  check(st.numFrames <= kMaxFrames, "more frames than allowed");
  const uint32_t r = st.opt.r;
  check(r == 0 || (r >= 2 && r <= (uint32_t(1) << 30) && (r & (r - 1)) == 0),
        "resolution limit is not 0 or a power of two from 2 to 2^30");
  check(st.opt.s == 0 || st.opt.s == 1, "stretch flag is not 0 or 1");
  check(st.opt.o == 0 || st.opt.o == 1, "opaque flag is not 0 or 1");
  check(st.opt.p == 0 || st.opt.p == 1, "preview flag is not 0 or 1");
  // A frame is a source as typed, or what it names before a "#" selection or an "@"
  // grid (a folder named so fails to read later), or a file a pattern matched; a
  // pattern never matches a folder.
  std::set<std::string> typed;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].empty() || words[i][0] != '+') continue;
    const std::string source = words[i].substr(1);
    typed.insert(source);
    for (size_t at = 0; at < source.size(); ++at)
      if (source[at] == '#' || source[at] == '@') typed.insert(source.substr(0, at));
  }
  for (const std::string& frame : st.frames) {
    struct stat info;
    check(typed.count(frame) == 1 || (::lstat(frame.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)),
          "a frame is neither typed nor a matched file");
  }
  return 0;
}
