// SPDX-License-Identifier: GPL-3.0-or-later
// Command-line options and the frame list.
#ifndef ZODIDI_OPTIONS_H_
#define ZODIDI_OPTIONS_H_

#include <cstdint>
#include <string>

#include "shaping/resize_filter.h"

struct RunState;

/// The options record, filled from the command line.
struct options {
  uint32_t r = 0;   // resolution limit in pixels, a power of two; 0 is no limit
  int32_t s = 0;    // 1: stretch frames to the reference size instead of fitting them
  uint8_t c = 255;  // palette colours minus one
  int32_t o = 0;    // 1: opaque, the first palette colour is not transparent
  int32_t p = 0;    // 1: also write an animated GIF preview
  int32_t d = 0;    // 1: dither the mapping to the palette
  FrameFilter f = FrameFilter::kLanczos;  // how frames are resized
};

/// The most frames one avatar can have.
constexpr int kMaxFrames = 360;

/// Prints the usage text.
void printHelp();
/// Prints the line for a command line without frames.
void printNoFrames();
/// Prints the usage text and the options beyond it, for --help.
void printLongHelp();

/// Orders file names as people count: "walk2" before "walk10".
bool naturalLess(const std::string& a, const std::string& b);

/// Reads a numeric parameter the way atof does, cut toward zero to a signed
/// 32-bit integer; values outside that range become INT32_MIN.
int32_t truncateToInt32(double value);

/// Parses the arguments after the target name into st.opt, st.frames and
/// st.numFrames, printing a line for each frame and limit. Ends the run on
/// the first argument it cannot accept.
void parseArguments(int argc, char** argv, RunState& st);

#endif  // ZODIDI_OPTIONS_H_
