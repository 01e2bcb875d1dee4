// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/frame_list.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "cli/run_state.h"
#include "readers/animation.h"
#include "readers/frame_source.h"
#include "readers/image_times.h"
#include "readers/selection.h"
#include "readers/sprite_sheet.h"
#include "writers/output_guard.h"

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

namespace {

using FileIds = std::set<std::pair<dev_t, ino_t>>;

// The share of file `file`'s bytes that one image of `source` takes: a measure of
// what decoding it costs, to start the costliest frames first.
uint64_t decodeCostOf(const std::string& file, const FrameSource& source) {
  struct stat info;
  if (source.clip || stat(file.c_str(), &info) != 0) return 0;
  return uint64_t(info.st_size) / std::max(1u, source.images);
}

bool addFrame(const std::string& file, const std::string& shown, FrameSource source, RunState& st) {
  if (st.numFrames >= kMaxFrames)
    return fail(&st.failure,
                "Too many frames: at most %d can be used for a single avatar (at \"%s\").",
                kMaxFrames, shown.c_str());
  source.decodeCost = decodeCostOf(file, source);
  st.frames.push_back(file);
  st.sources.push_back(source);
  if (source.images > 1 || source.clip) wantImage(st.animations, file, source.images, source.image);
  std::printf("Adding frame to search index: %s\n", shown.c_str());
  ++st.numFrames;
  return true;
}

// The length of a source's times in seconds, as the selection messages give it.
std::string lengthOf(const ImageTimes& times) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f",
                double(times.end) * double(times.num) / double(times.den));
  std::string length = text;
  while (length.back() == '0') length.pop_back();
  if (length.back() == '.') length.pop_back();
  return length + " s";
}

// The line for a selection that picks no frames, which says why.
bool badSelection(const std::string& file, const std::string& selection, SelectionFault fault,
                  uint32_t images, const ImageTimes& times, Failure* failure) {
  std::string why;
  switch (fault) {
    case SelectionFault::kMalformed:
      why =
          "not a frame selection (N, A-B, A-, Ns, As-Bs, As-; a range or nothing then /S or "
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
  std::string holds =
      file + " holds " + std::to_string(images) + (images == 1 ? " frame" : " frames");
  if (fault == SelectionFault::kNoSuchFrames && times.num != 0)
    holds += " (" + lengthOf(times) + ")";
  return fail(failure, "%s#%s: %s, %s", file.c_str(), selection.c_str(), why.c_str(),
              holds.c_str());
}

// A frame file gives all its images, or those `selection` picks (when not null).
// A file of several images names each frame NAME#i; the count comes from the
// file's headers, and a file that cannot be counted is one frame that fails to read
// later, as any unreadable frame does. The times the images are shown are read only
// for a selection by time, in the same look at the file as the count.
bool addFile(const std::string& file, const std::string* selection, RunState& st) {
  Selection parsed;
  SelectionFault fault =
      selection != nullptr ? parseSelection(*selection, &parsed) : SelectionFault::kNone;
  const bool timed = selection != nullptr && fault == SelectionFault::kNone && needsTimes(parsed);
  SourceCount counted = countSource(file, timed);
  const auto images = static_cast<uint32_t>(std::min<size_t>(counted.images, UINT32_MAX));
  const bool clip = counted.clip;
  // A clip's headers are read once, here, not again when its frames are imported.
  if (clip && images > 0) keepClipHeaders(st.animations, file, std::move(counted.headers));
  auto shown = [&](uint32_t i) { return images > 1 ? file + "#" + std::to_string(i) : file; };
  if (selection == nullptr) {
    if (images <= 1)
      return addFrame(file, file, FrameSource{0, images, {}, clip, std::move(counted.format)}, st);
    for (uint32_t i = 0; i < images; ++i)
      if (!addFrame(file, shown(i), FrameSource{i, images, {}, clip, counted.format}, st))
        return false;
    return true;
  }
  if (images == 0)
    return addFrame(file, file + "#" + *selection, FrameSource{kNoImage, 0, {}, clip}, st);
  std::vector<uint32_t> picked;
  // One past the limit, so that the limit's own message names the frame too many.
  if (fault == SelectionFault::kNone)
    fault = pickFrames(parsed, images, counted.times, size_t(kMaxFrames) + 1, &picked);
  if (fault != SelectionFault::kNone)
    return badSelection(file, *selection, fault, images, counted.times, &st.failure);
  for (uint32_t i : picked)
    if (!addFrame(file, shown(i), FrameSource{i, images, {}, clip, counted.format}, st))
      return false;
  return true;
}

// The cells of the sheet `file` cut by the grid `gridText` ("CxR"), in reading
// order, or those `selection` picks; each is the frame NAME@CxR#i. The grid must
// cut the sheet's sides into whole cells.
bool addSheet(const std::string& file, const std::string& gridText, const std::string* selection,
              RunState& st) {
  const std::string sheet = file + "@" + gridText;
  uint32_t columns = 0, rows = 0;
  std::string format;
  if (!sheetSides(file, &columns, &rows,
                  &format))  // unreadable: one frame that fails to read later
    return addFrame(file, selection ? sheet + "#" + *selection : sheet,
                    FrameSource{kNoImage, 0, {}}, st);
  SheetGrid grid;
  if (!parseSheetGrid(gridText, &grid))
    return fail(&st.failure,
                "%s: \"%s\" is not a grid of columns x rows such as 8x2 (the sheet is %ux%u)",
                sheet.c_str(), gridText.c_str(), columns, rows);
  if (columns % grid.columns != 0 || rows % grid.rows != 0)
    return fail(&st.failure,
                "%s: %u column%s and %u row%s of equal cells do not fit the sheet's %ux%u pixels",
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
    if (fault != SelectionFault::kNone)
      return badSelection(sheet, *selection, fault, count, none, &st.failure);
  }
  for (uint32_t i : picked) {
    // A sheet of one cell is its picture, read as any frame file.
    FrameSource source{i, count, count > 1 ? grid : SheetGrid{}};
    if (count > 1) wantCell(st.animations.sheets, file, grid, format);
    if (!addFrame(file, sheet + "#" + std::to_string(i), source, st)) return false;
  }
  return true;
}

// The files a pattern matches, in natural order; folders are no frames, and nor are
// the files an earlier run wrote here (`outputs`, as device and inode).
std::vector<std::string> matchPattern(const std::string& pattern, const FileIds& outputs) {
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

// The files an earlier run for this target left here, as device and inode.
FileIds earlierOutputFiles(const std::string& target) {
  FileIds files;
  for (const std::string& name : earlierOutputs(target)) {
    struct stat info;
    if (::stat(name.c_str(), &info) == 0) files.insert({info.st_dev, info.st_ino});
  }
  return files;
}

// Whether anything is there by that name; a folder then fails to read as a frame.
bool exists(const std::string& name) {
  struct stat info;
  return ::lstat(name.c_str(), &info) == 0;
}

// Adds the frames of one reading of an argument, when its name is a file or a
// pattern with matches; *taken tells whether it was.
bool addSplit(const FrameSplit& split, const FileIds& outputs, RunState& st, bool* taken) {
  std::vector<std::string> names;
  if (exists(split.name)) {
    names.push_back(split.name);
  } else if (split.pattern) {
    names = matchPattern(split.name, outputs);
  }
  *taken = !names.empty();
  const std::string* selection = split.selected ? &split.selection : nullptr;
  for (const std::string& match : names) {
    const bool added =
        split.sheet ? addSheet(match, split.grid, selection, st) : addFile(match, selection, st);
    if (!added) return false;
  }
  return true;
}

// A source that names a file is taken as it is. Otherwise a source with wildcard
// characters is a pattern, expanded here because a shell does not expand a word that
// starts with "+"; a source NAME@CxR cuts the sheet NAME (a file or a pattern) into
// C columns and R rows of cells; and a source that ends in "#SELECTION" after any of
// these takes those images of the file, or of each match.
bool addFrames(const FrameArgument& argument, RunState& st) {
  const FrameSplit& whole = argument.splits.front();
  const FileIds outputs = whole.pattern ? earlierOutputFiles(st.filename) : FileIds();
  for (const FrameSplit& split : argument.splits) {
    bool taken = false;
    if (!addSplit(split, outputs, st, &taken)) return false;
    if (taken) return true;
  }
  if (whole.pattern)
    return fail(&st.failure, "No files match the frame pattern %s", argument.text.c_str());
  return addFile(argument.text, nullptr, st);
}

}  // namespace

bool listFrames(const ParsedArguments& parsed, RunState& st) {
  st.opt = parsed.opt;
  st.frames.clear();
  st.sources.clear();
  st.animations = AnimationSet();
  st.numFrames = 0;
  for (const ListedArgument& argument : parsed.listed) {
    if (argument.isLimit) {
      printLimit(argument.limit);
    } else if (!addFrames(argument.frame, st)) {
      return false;
    }
  }
  if (!parsed.error.failed()) return true;
  st.failure.lines += parsed.error.lines;
  return false;
}
