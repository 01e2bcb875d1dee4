// SPDX-License-Identifier: GPL-3.0-or-later
// Command-line options, and the arguments taken apart by their syntax alone.
#ifndef ZODIDI_OPTIONS_H_
#define ZODIDI_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "run/failure.h"
#include "shaping/colour_key.h"
#include "shaping/crop.h"
#include "shaping/resize_filter.h"

/// The options record, filled from the command line.
struct options {
  uint32_t r = 0;   // resolution limit in pixels, a power of two; 0 is no limit
  int32_t s = 0;    // 1: stretch frames to the reference size instead of fitting them
  uint8_t c = 255;  // palette colours minus one
  int32_t o = 0;    // 1: opaque, the first palette colour is not transparent
  int32_t p = 0;    // 1: also write an animated GIF preview
  int32_t d = 0;    // 1: dither the mapping to the palette
  FrameFilter f = FrameFilter::kLanczos;  // how frames are resized
  int32_t e = 0;  // 1: extend frames onto power-of-two canvases instead of resizing them
  CropRect x;     // the rectangle cut out of every frame, when set
  ColourKey k;    // the colour made transparent in every frame, when set
};

/// The most frames one avatar can have.
constexpr int kMaxFrames = 360;

/// Prints the usage text.
void printHelp();
/// Prints the line for a command line without frames.
void printNoFrames();
/// Prints the usage text and the options beyond it, for --help.
void printLongHelp();

/// Reads a numeric parameter the way atof does, cut toward zero to a signed
/// 32-bit integer; values outside that range become INT32_MIN.
int32_t truncateToInt32(double value);

/// One way to read a "+" argument: the file or pattern `name`, cut by the grid
/// after "@" when `sheet`, picked by the selection after "#" when `selected`.
struct FrameSplit {
  std::string name;
  bool pattern = false;  // name holds *, ? or [
  bool sheet = false;
  std::string grid;  // the text after "@"
  bool selected = false;
  std::string selection;  // the text after "#"
};

/// A "+" argument: the text after the "+", and the readings of it to try in turn
/// (the first is the text as a whole). The first that names a file, or a pattern
/// with matches, is taken; when none does, a pattern is an error and any other
/// text one frame that fails to read later.
struct FrameArgument {
  std::string text;
  std::vector<FrameSplit> splits;
};

/// An argument that takes part in the frame list, in the order typed: a frame, or
/// a resolution limit, whose lines are printed in their place among the frames'.
struct ListedArgument {
  bool isLimit = false;
  FrameArgument frame;  // when !isLimit
  int32_t limit = 0;    // when isLimit: 2 to the power typed, before it is clamped
};

/// The command line taken apart: the options as the arguments before any error set
/// them, the frames and limits before the first argument that cannot be accepted,
/// and that argument's place and line.
struct ParsedArguments {
  options opt;
  std::vector<ListedArgument> listed;
  int errorAt = 0;  // argv index of the first argument not accepted; 0: none
  Failure error;    // its line
};

/// The readings of the "+" argument text `text`, in the order they are tried.
FrameArgument splitFrameArgument(const std::string& text);

/// Parses argv from index 2 on by syntax alone: reads no file and prints nothing.
ParsedArguments parseArguments(int argc, char** argv);

/// The resolution limit kept for a limit of `r` pixels: r, or 2 for one under 2.
uint32_t keptLimit(int32_t r);

/// Prints the lines of a resolution limit of `r` pixels: its warning, if any, and
/// the limit kept.
void printLimit(int32_t r);

#endif  // ZODIDI_OPTIONS_H_
