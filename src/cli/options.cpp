// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "readers/animation.h"
#include "writers/output_guard.h"
#include "cli/fatal.h"
#include "readers/frame_reader.h"
#include "readers/frame_source.h"
#include "readers/image_times.h"
#include "readers/selection.h"
#include "cli/run_state.h"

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
      "   -f NAME Resize filter: lanczos (the default) or point (nearest pixel, no new colours).\n"
      "   -d      Dither: a fixed pattern of palette colours, closer to the picture from a step "
      "back.\n"
      "   Index 0: transparent pixels if the first frame has some, else those of the first "
      "palette colour.\n"
      "   +PATTERN   A source with *, ? or [ that names no file is expanded by zodidi itself,\n"
      "               its matches in natural order (walk2.png before walk10.png): +'walk/*.png'\n"
      "   +FILE#SEL  Some images of an animation or clip: N, A-B, A- by number (from 0), Ns,\n"
      "               As-Bs, As- by the time shown (seconds), then /S every S-th or /Rfps R a\n"
      "               second; or /S, /Rfps alone: +dance.gif#2s-6s/10fps, +clip.mp4#/10fps\n"
      "   +FILE@CxR  A sprite sheet cut into C columns and R rows of cells, each a frame.\n"
      "   --help, -h Show this text.\n"
      "   --version  Show the name and version.\n"
      "\n"
      "Exit status: 0 on success and for the bare usage text, 1 on any error.\n"
      "See man zodidi for more.");
}

void printNoFrames() { std::puts("You need to specify at least one frame to use, goober."); }

int32_t truncateToInt32(double value) {
  value = std::trunc(value);
  // NaN fails both comparisons and lands here too.
  if (!(value >= -2147483648.0 && value <= 2147483647.0))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') ++si;
      while (sj < b.size() && b[sj] == '0') ++sj;
      size_t ei = si, ej = sj;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      int order = a.compare(si, ei - si, b, sj, ej - sj);
      if (order != 0) return order < 0;
      if (ei - i != ej - j) return ei - i < ej - j;  // fewer leading zeros first
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

static void addFrame(const std::string& file, const std::string& shown, FrameSource source,
                     RunState& st) {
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

// The length of a source's times in seconds, as the selection messages give it.
static std::string lengthOf(const ImageTimes& times) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(times.end) * double(times.num) / double(times.den));
  std::string length = text;
  while (length.back() == '0') length.pop_back();
  if (length.back() == '.') length.pop_back();
  return length + " s";
}

// Ends the run for a selection that picks no frames, with the line that says why.
[[noreturn]] static void badSelection(const std::string& file, const std::string& selection,
                                      SelectionFault fault, uint32_t images,
                                      const ImageTimes& times) {
  std::string why;
  switch (fault) {
    case SelectionFault::kMalformed:
      why = "not a frame selection (N, A-B, A-, Ns, As-Bs, As-; a range or nothing then /S or "
            "/Rfps)";
      break;
    case SelectionFault::kBackwards:
      why = "a backwards range (it ends before it starts)";
      break;
    case SelectionFault::kNoTiming:
      why = "times need a source with timing (a video, GIF, WebP or APNG)";
      break;
    default:
      why = "no such frames";
      break;
  }
  std::string holds = file + " holds " + std::to_string(images) + (images == 1 ? " frame" : " frames");
  if (fault == SelectionFault::kNoSuchFrames && times.num != 0) holds += " (" + lengthOf(times) + ")";
  fatal("%s#%s: %s, %s", file.c_str(), selection.c_str(), why.c_str(), holds.c_str());
}

// A frame file gives all its images, or those `selection` picks (when not null).
// A file of several images names each frame NAME#i; the count comes from the
// file's headers, and a file that cannot be counted is one frame that fails to read
// later, as any unreadable frame does. The times the images are shown are read only
// for a selection by time.
static void addFile(const std::string& file, const std::string* selection, RunState& st) {
  bool clip = false;
  VideoInfo headers;
  const auto images = static_cast<uint32_t>(
      std::min<size_t>(countSourceImages(file, &clip, &headers), UINT32_MAX));
  // A clip's headers are read once, here, not again when its frames are imported.
  if (clip && images > 0) keepClipHeaders(st.animations, file, std::move(headers));
  auto shown = [&](uint32_t i) { return images > 1 ? file + "#" + std::to_string(i) : file; };
  if (selection == nullptr) {
    if (images <= 1) addFrame(file, file, FrameSource{0, images, {}, clip}, st);
    for (uint32_t i = 0; images > 1 && i < images; ++i)
      addFrame(file, shown(i), FrameSource{i, images, {}, clip}, st);
    return;
  }
  if (images == 0) {
    addFrame(file, file + "#" + *selection, FrameSource{kNoImage, 0, {}, clip}, st);
    return;
  }
  Selection parsed;
  ImageTimes times;
  std::vector<uint32_t> picked;
  SelectionFault fault = parseSelection(*selection, &parsed);
  if (fault == SelectionFault::kNone && needsTimes(parsed)) sourceTimes(file, &times);
  // One past the limit, so that the limit's own message names the frame too many.
  if (fault == SelectionFault::kNone)
    fault = pickFrames(parsed, images, times, size_t(kMaxFrames) + 1, &picked);
  if (fault != SelectionFault::kNone) badSelection(file, *selection, fault, images, times);
  for (uint32_t i : picked) addFrame(file, shown(i), FrameSource{i, images, {}, clip}, st);
}

// The cells of the sheet `file` cut by the grid `gridText` ("CxR"), in reading
// order, or those `selection` picks; each is the frame NAME@CxR#i. The grid must
// cut the sheet's sides into whole cells.
static void addSheet(const std::string& file, const std::string& gridText,
                     const std::string* selection, RunState& st) {
  const std::string sheet = file + "@" + gridText;
  std::vector<unsigned char> bytes;
  FrameProbe probe;
  std::string why;
  if (!loadFrameFile(file, &bytes, &why) || !probeFrame(bytes, file, &probe, &why)) {
    // Unreadable: one frame that fails to read later, with the reason then.
    addFrame(file, selection ? sheet + "#" + *selection : sheet, FrameSource{kNoImage, 0, {}}, st);
    return;
  }
  std::vector<unsigned char>().swap(bytes);
  const unsigned columns = unsigned(probe.columns), rows = unsigned(probe.rows);
  SheetGrid grid;
  if (!parseSheetGrid(gridText, &grid))
    fatal("%s: \"%s\" is not a grid of columns x rows such as 8x2 (the sheet is %ux%u)",
          sheet.c_str(), gridText.c_str(), columns, rows);
  if (columns % grid.columns != 0 || rows % grid.rows != 0)
    fatal("%s: %u column%s and %u row%s of equal cells do not fit the sheet's %ux%u pixels",
          sheet.c_str(), unsigned(grid.columns), grid.columns == 1 ? "" : "s",
          unsigned(grid.rows), grid.rows == 1 ? "" : "s", columns, rows);
  const uint64_t cells = uint64_t(grid.columns) * grid.rows;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(cells, UINT32_MAX));
  std::vector<uint32_t> picked;
  if (selection == nullptr) {
    // More cells than an avatar takes end at the frame limit, so only those are listed.
    for (uint32_t i = 0; i < count && i <= uint32_t(kMaxFrames); ++i) picked.push_back(i);
  } else {
    // Cells have no timing: a selection by time is refused as on a still.
    Selection parsed;
    const ImageTimes none;
    SelectionFault fault = parseSelection(*selection, &parsed);
    if (fault == SelectionFault::kNone)
      fault = pickFrames(parsed, count, none, size_t(kMaxFrames) + 1, &picked);
    if (fault != SelectionFault::kNone) badSelection(sheet, *selection, fault, count, none);
  }
  for (uint32_t i : picked) {
    // A sheet of one cell is its picture, read as any frame file.
    FrameSource source{i, count, count > 1 ? grid : SheetGrid{}};
    if (count > 1) wantCell(st.animations.sheets, file, grid);
    addFrame(file, sheet + "#" + std::to_string(i), source, st);
  }
}

// The files a pattern matches, in natural order; folders are no frames, and nor are
// the files an earlier run wrote here (`outputs`, as device and inode).
static std::vector<std::string> matchPattern(const std::string& pattern,
                                             const std::set<std::pair<dev_t, ino_t>>& outputs) {
  glob_t matches;
  int result = ::glob(pattern.c_str(), GLOB_MARK, nullptr, &matches);
  std::vector<std::string> names;
  if (result == 0)
    for (size_t k = 0; k < matches.gl_pathc; ++k) {
      std::string name = matches.gl_pathv[k];
      if (name.empty() || name.back() == '/') continue;
      struct stat info;
      if (::stat(name.c_str(), &info) == 0 && outputs.count({info.st_dev, info.st_ino}) != 0) {
        std::printf("Skipping %s: it was written by an earlier run\n", name.c_str());
        continue;
      }
      names.push_back(name);
    }
  ::globfree(&matches);
  std::sort(names.begin(), names.end(), naturalLess);
  return names;
}

static bool isPattern(const std::string& text) {
  return text.find_first_of("*?[") != std::string::npos;
}

// The files an earlier run for this target left here, as device and inode.
static std::set<std::pair<dev_t, ino_t>> earlierOutputFiles(const RunState& st) {
  std::set<std::pair<dev_t, ino_t>> files;
  for (const std::string& name : earlierOutputs(st.filename)) {
    struct stat info;
    if (::stat(name.c_str(), &info) == 0) files.insert({info.st_dev, info.st_ino});
  }
  return files;
}

// Whether anything is there by that name; a folder then fails to read as a frame.
static bool exists(const std::string& name) {
  struct stat info;
  return ::lstat(name.c_str(), &info) == 0;
}

// Adds the frames of `name`, a file or a pattern, cut by `grid` when not null and
// picked by `selection` when not null. False when name is neither a file nor a
// pattern with matches.
static bool addNamed(const std::string& name, const std::string* grid,
                     const std::string* selection,
                     const std::set<std::pair<dev_t, ino_t>>& outputs, RunState& st) {
  std::vector<std::string> names;
  if (exists(name)) {
    names.push_back(name);
  } else if (isPattern(name)) {
    names = matchPattern(name, outputs);
  }
  for (const std::string& match : names) {
    if (grid != nullptr) {
      addSheet(match, *grid, selection, st);
    } else {
      addFile(match, selection, st);
    }
  }
  return !names.empty();
}

// A source that names a file is taken as it is. Otherwise a source with wildcard
// characters is a pattern, expanded here because a shell does not expand a word that
// starts with "+"; a source NAME@CxR cuts the sheet NAME (a file or a pattern) into
// C columns and R rows of cells; and a source that ends in "#SELECTION" after any of
// these takes those images of the file, or of each match.
static void addFrames(const char* text, RunState& st) {
  const std::string source = text;
  const std::set<std::pair<dev_t, ino_t>> outputs =
      isPattern(source) ? earlierOutputFiles(st) : std::set<std::pair<dev_t, ino_t>>();
  if (addNamed(source, nullptr, nullptr, outputs, st)) return;
  // NAME@GRID, then NAME#SELECTION and NAME@GRID#SELECTION.
  size_t at = source.rfind('@');
  if (at != std::string::npos && source.find('#', at) == std::string::npos) {
    const std::string grid = source.substr(at + 1);
    if (addNamed(source.substr(0, at), &grid, nullptr, outputs, st)) return;
  }
  size_t hash = source.rfind('#');
  if (hash != std::string::npos) {
    const std::string base = source.substr(0, hash), selection = source.substr(hash + 1);
    if (addNamed(base, nullptr, &selection, outputs, st)) return;
    at = base.rfind('@');
    if (at != std::string::npos) {
      const std::string grid = base.substr(at + 1);
      if (addNamed(base.substr(0, at), &grid, &selection, outputs, st)) return;
    }
  }
  if (isPattern(source)) fatal("No files match the frame pattern %s", text);
  addFile(source, nullptr, st);
}

static void parseLimit(const char* text, RunState& st) {
  int32_t r = truncateToInt32(std::pow(2.0, std::trunc(std::atof(text))));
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
  if (c <= 0 || c > 256) fatal("Invalid number of colors: %s", text);
  st.opt.c = static_cast<uint8_t>(c - 1);
}

static void parseFilter(const char* text, RunState& st) {
  if (std::strcmp(text, "lanczos") == 0) {
    st.opt.f = FrameFilter::kLanczos;
  } else if (std::strcmp(text, "point") == 0) {
    st.opt.f = FrameFilter::kPoint;
  } else {
    fatal("Invalid resize filter: %s (the filters are lanczos and point)", text);
  }
}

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
      parseLimit(argv[++i], st);
    } else if (std::strcmp(arg, "-s") == 0) {
      st.opt.s = st.opt.s == 0 ? 1 : 0;
    } else if (std::strcmp(arg, "-o") == 0) {
      st.opt.o = st.opt.o == 0 ? 1 : 0;
    } else if (std::strcmp(arg, "-p") == 0) {
      st.opt.p = 1;
    } else if (std::strcmp(arg, "-d") == 0) {
      st.opt.d = st.opt.d == 0 ? 1 : 0;
    } else if (std::strcmp(arg, "-f") == 0) {
      if (last) fatal("No parameter for option: -f");
      parseFilter(argv[++i], st);
    } else if (std::strcmp(arg, "-c") == 0) {
      if (last) fatal("No parameter for option: -c");
      parseColours(argv[++i], st);
    } else {
      fatal("I don't know what \"%s\" means!", arg);
    }
  }
}
