// The run state: every value the stages of one conversion share.
#ifndef ZODIDI_RUN_STATE_H_
#define ZODIDI_RUN_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "animation.h"
#include "magick.h"
#include "options.h"
#include "rgb.h"

struct RunState {
  std::string filename;                    // target name, exactly as typed
  WandPtr mw{nullptr, DestroyMagickWand};  // the frame being worked on
  options opt;
  std::vector<std::string> frames;  // source file names, in argument order
  std::vector<FrameSource> sources;  // which image of its file each frame is
  AnimationSet animations;           // the files with several images and their composers
  uint16_t numFrames = 0;
  uint16_t width = 0, height = 0;          // reference size
  double ratio1 = 1.0;                     // width / height of the reference size
  double shapeScale = 1.0;                 // aspect change of the first frame's picture
  PixelPtr pw{nullptr, DestroyPixelWand};  // background: the first palette colour
  Rgb background{0, 0, 0};                 // pw as 8-bit sRGB
  // Every normalised frame as width x height 8-bit RGB, in frame order.
  std::vector<std::vector<uint8_t>> pixels;
  int32_t piecesX = 0, piecesY = 0;  // chunk grid of one frame
};

#endif  // ZODIDI_RUN_STATE_H_
