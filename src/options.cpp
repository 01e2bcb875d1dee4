// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "readers/animation.h"
#include "fatal.h"
#include "readers/frame_reader.h"
#include "run_state.h"

void printHelp() {
  std::puts(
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
      "               The background of letterboxed images is internally set to the first "
      "palette color,\n"
      "               so using this setting with different image sizes will cause visible bars "
      "to appear\n"
      "               unless you combine it with the -s option, which will always fill the "
      "canvas for each\n"
      "               frame. The same is true for all imported frames which contain an alpha "
      "channel.");
}

void printLongHelp() {
  printHelp();
  std::puts(
      "\n"
      "Also:\n"
      "   -p      Preview. Also write \"<target>-preview.gif\", the frames as the chunks carry "
      "them,\n"
      "               looping at 10 frames a second.\n"
      "   +PATTERN  A source with *, ? or [ that names no file is expanded by zodidi itself,\n"
      "               its matches in natural order (walk2.png before walk10.png): +'walk/*.png'\n"
      "   --help, -h     Show this text.\n"
      "   --version      Show the name and version.\n"
      "\n"
      "Exit status: 0 on success and for the bare usage text, 1 on any error.\n"
      "See man zodidi for more.");
}

void printNoFrames() { std::puts("You need to specify at least one frame to use, goober."); }

int32_t truncateToInt32(double value) {
  // Cutting first lets 2147483647.9 pass as 2147483647. The range check has to come before the
  // cast, because converting an out-of-range double to an integer is undefined.
  value = std::trunc(value);
  // NaN fails both comparisons and lands here too.
  if (!(value >= -2147483648.0 && value <= 2147483647.0))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Orders names for std::sort by walking both at once. Digit runs are compared as numbers but never
// converted, so a run of any length cannot overflow. Everything else is compared byte by byte.
bool naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // si and sj skip the leading zeros, and ei and ej mark the ends of the runs. For "007", ei -
      // si is 1 while ei - i is 3.
      size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') ++si;
      while (sj < b.size() && b[sj] == '0') ++sj;
      size_t ei = si, ej = sj;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Without leading zeros the longer run is the larger number: "2" has one digit and "10" has
      // two, so walk2 comes before walk10.
      if (ei - si != ej - sj) return ei - si < ej - sj;
      // The runs are equally long here, so text order is also numeric order.
      int order = a.compare(si, ei - si, b, sj, ej - sj);
      if (order != 0) return order < 0;
      if (ei - i != ej - j) return ei - i < ej - j;  // fewer leading zeros first
      i = ei;
      j = ej;
    } else {
      // The unsigned comparison puts bytes above 127 after ASCII, whether or not plain char is
      // signed.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  // At least one name is used up here, and a name that is a prefix of the other comes first. Equal
  // names give false, as std::sort requires.
  return a.size() - i < b.size() - j;
}

// Appends one frame. frames and sources grow together, so index i means the same frame in both,
// and numFrames is their common length. `shown` is only for messages, while `file` is the name
// stored.
static void addFrame(const std::string& file, const std::string& shown, FrameSource source,
                     RunState& st) {
  // Checked before anything is appended, so the 360th frame is accepted and the 361st ends the
  // run.
  if (st.numFrames >= kMaxFrames)
    fatal("Too many frames: at most %d can be used for a single avatar (at \"%s\").", kMaxFrames,
          shown.c_str());
  st.frames.push_back(file);
  st.sources.push_back(source);
  if (source.images > 1 || source.clip)
    wantImage(st.animations, file, source.images, source.image);
  std::printf("Adding frame to search index: %s\n", shown.c_str());
  ++st.numFrames;
}

// A frame file gives all its images, or those `selection` picks (when not null).
// A file of several images names each frame NAME#i; the count comes from the
// file's headers, and a file that cannot be counted is one frame that fails to read
// later, as any unreadable frame does.
static void addFile(const std::string& file, const std::string* selection, RunState& st) {
  bool clip = false;
  // The clamp keeps a huge count from wrapping when narrowed: 2^32 + 1 would otherwise become 1.
  const auto images =
      static_cast<uint32_t>(std::min<size_t>(countFrameImages(file, &clip), UINT32_MAX));
  auto shown = [&](uint32_t i) { return images > 1 ? file + "#" + std::to_string(i) : file; };
  if (selection == nullptr) {
    // A count of 0 also takes this path, so an uncountable file still holds its place in the frame
    // order.
    if (images <= 1) addFrame(file, file, FrameSource{0, images, clip}, st);
    for (uint32_t i = 0; images > 1 && i < images; ++i)
      addFrame(file, shown(i), FrameSource{i, images, clip}, st);
    return;
  }
  // With no count there is nothing to check the selection against, so it is not parsed, and one
  // frame marked kNoImage takes its place.
  if (images == 0) {
    addFrame(file, file + "#" + *selection, FrameSource{kNoImage, 0, clip}, st);
    return;
  }
  std::vector<uint32_t> picked;
  // A selection that is malformed or out of range ends the run here, before any frame of this file
  // is added.
  SelectionFault fault = pickImages(*selection, images, &picked);
  if (fault != SelectionFault::kNone)
    fatal("%s#%s: %s, %s holds %u frame%s", file.c_str(), selection->c_str(),
          fault == SelectionFault::kMalformed ? "not a frame selection" : "no such frames",
          file.c_str(), unsigned(images), images == 1 ? "" : "s");
  for (uint32_t i : picked) addFrame(file, shown(i), FrameSource{i, images, clip}, st);
}

// The files a pattern matches, in natural order; folders are no frames.
static std::vector<std::string> matchPattern(const std::string& pattern) {
  glob_t matches;
  // GLOB_MARK adds a "/" to folder names, which is how the loop below tells them apart. No match
  // is a nonzero result too, so it gives an empty list.
  int result = ::glob(pattern.c_str(), GLOB_MARK, nullptr, &matches);
  std::vector<std::string> names;
  if (result == 0)
    for (size_t k = 0; k < matches.gl_pathc; ++k) {
      std::string name = matches.gl_pathv[k];
      if (!name.empty() && name.back() != '/') names.push_back(name);
    }
  ::globfree(&matches);
  std::sort(names.begin(), names.end(), naturalLess);
  return names;
}

static bool isPattern(const std::string& text) {
  return text.find_first_of("*?[") != std::string::npos;
}

// A source that names a file is taken as it is. Otherwise a source with wildcard
// characters is a pattern, expanded here because a shell does not expand a word that
// starts with "+"; and a source that ends in "#SELECTION" after a file or a pattern
// takes those images of the file, or of each match.
static void addFrames(const char* text, RunState& st) {
  struct stat info;
  const std::string source = text;
  // The literal name is tried first, so an existing file called "a[1].png" or "a#2.png" is not
  // taken for a pattern or a selection. lstat looks at a link itself, so a dangling link counts as
  // existing.
  if (::lstat(text, &info) == 0) {
    addFile(source, nullptr, st);
    return;
  }
  std::vector<std::string> names;
  if (isPattern(source)) names = matchPattern(source);
  if (!names.empty()) {
    for (const std::string& name : names) addFile(name, nullptr, st);
    return;
  }
  // The last "#" splits the text, so "a#b.gif#2" gives the base "a#b.gif" and the selection "2".
  size_t hash = source.rfind('#');
  if (hash != std::string::npos) {
    const std::string base = source.substr(0, hash), selection = source.substr(hash + 1);
    if (::lstat(base.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      addFile(base, &selection, st);
      return;
    }
    // names is still empty at this point, so if base is not a pattern the loop adds nothing and
    // control falls through to the last two cases.
    if (isPattern(base)) names = matchPattern(base);
    for (const std::string& name : names) addFile(name, &selection, st);
    if (!names.empty()) return;
  }
  if (isPattern(source)) fatal("No files match the frame pattern %s", text);
  addFile(source, nullptr, st);
}

static void parseLimit(const char* text, RunState& st) {
  // "8" gives 256 and "8.9" is cut to 8 first. Text without a number reads as 0, giving 1 pixel.
  // "31" gives 2147483648, which does not fit, so it becomes INT32_MIN and is clamped to 2 below.
  int32_t r = truncateToInt32(std::pow(2.0, std::trunc(std::atof(text))));
  // A large limit only draws a remark and is kept as typed.
  if (r > 4096) {
    std::printf("I really, really hope your image is not %d pixels in size.\n", r);
  } else if (r <= 1) {
    std::printf(
        "I'm sorry, Pelko, I'm afraid I can't do that. (%d pixel(s) is too small, clamping "
        "to 2.)\n",
        r);
    r = 2;
  }
  std::printf("Limiting resolution per frame to %dx%d pixels.\n", r, r);
  st.opt.r = static_cast<uint32_t>(r);
}

static void parseColours(const char* text, RunState& st) {
  int32_t c = truncateToInt32(std::atof(text));
  // Text that is not a number reads as 0 and is refused here. The accepted range of 1 to 256 is
  // stored minus one, so 256 fits in eight bits as 255.
  if (c <= 0 || c > 256) fatal("Invalid number of colors: %s", text);
  st.opt.c = static_cast<uint8_t>(c - 1);
}

// Starts from a cleared state and then handles the arguments from left to right, so frames are
// numbered in the order typed. argv[1], the target name, is left to the caller.
void parseArguments(int argc, char** argv, RunState& st) {
  st.opt = options();
  st.frames.clear();
  st.sources.clear();
  st.animations = AnimationSet();
  st.numFrames = 0;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    bool last = i + 1 >= argc;
    if (arg[0] == '+') {
      addFrames(arg + 1, st);
    } else if (std::strcmp(arg, "-r") == 0) {
      if (last) fatal("No parameter for option: -r");
      // The increment consumes the value, so the word after -r is never read as an option or a
      // frame, even if it starts with "+".
      parseLimit(argv[++i], st);
    } else if (std::strcmp(arg, "-s") == 0) {
      // Each -s flips the setting, so giving it twice turns stretching off again; -o works the
      // same way, while -p stays on once given.
      st.opt.s = st.opt.s == 0 ? 1 : 0;
    } else if (std::strcmp(arg, "-o") == 0) {
      st.opt.o = st.opt.o == 0 ? 1 : 0;
    } else if (std::strcmp(arg, "-p") == 0) {
      st.opt.p = 1;
    } else if (std::strcmp(arg, "-c") == 0) {
      if (last) fatal("No parameter for option: -c");
      parseColours(argv[++i], st);
    } else {
      fatal("I don't know what \"%s\" means!", arg);
    }
  }
}
