// SPDX-License-Identifier: GPL-3.0-or-later
// The run state: every value the stages of one conversion share.
#ifndef ZODIDI_RUN_STATE_H_
#define ZODIDI_RUN_STATE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "run/failure.h"
#include "run/frame_store.h"
#include "readers/animation.h"
#include "cli/options.h"
#include "palette/palette.h"
#include "palette/rgb.h"

// The first frame opened and its sizes planned, until the import decodes it.
struct FirstFrame;

struct RunState {
  std::string filename;                    // target name, exactly as typed
  options opt;
  std::vector<std::string> frames;  // source file names, in argument order
  std::vector<FrameSource> sources;  // which image of its file each frame is
  AnimationSet animations;           // the files with several images and their composers
  uint16_t numFrames = 0;
  uint16_t width = 0, height = 0;          // reference size
  double ratio1 = 1.0;                     // width / height of the reference size
  double shapeScale = 1.0;                 // aspect change of the first frame's picture
  std::shared_ptr<FirstFrame> first;       // from normaliseFirstFrame to importFrames
  Rgb background{0, 0, 0};                 // the first palette colour, 8-bit sRGB
  // Transparency by alpha: set when the first frame has transparent pixels and the
  // avatar is not opaque.
  bool keyByAlpha = false;
  // Otherwise pixels of exactly the background colour are index 0 too, in every
  // frame, when the first frame has a flat background of that colour (or the avatar
  // is opaque, where index 0 is seen as that colour).
  bool keyByColour = false;
  // Every normalised frame as width x height RGBA; alpha is 0 (index 0) or 255.
  FrameStore store;
  ColourHistogram histogram;  // the opaque colours of every frame
  int32_t piecesX = 0, piecesY = 0;  // chunk grid of one frame
  Failure failure;  // why the stage that failed could not go on
};

#endif  // ZODIDI_RUN_STATE_H_
