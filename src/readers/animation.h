// SPDX-License-Identifier: GPL-3.0-or-later
// Frame files that hold several images: composing them as a viewer shows them,
// one image at a time.
#ifndef ZODIDI_ANIMATION_H_
#define ZODIDI_ANIMATION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run/magick.h"
#include "readers/frame_reader.h"
#include "readers/png_decoder.h"
#include "readers/sprite_sheet.h"
#include "readers/video_clips.h"
#include "readers/webp_decoder.h"

/// Which image of its file a frame is.
struct FrameSource {
  uint32_t image = 0;   // 0-based image of the file; kNoImage for one that cannot be read
  uint32_t images = 1;  // images the file holds; 0 when it could not be counted
  SheetGrid grid;       // a sheet's cells: image is the cell, images their number
  bool clip = false;    // a video or animated PNG, decoded by the clip reader
  // The file's format, as the frame list found it from the file's first bytes, so
  // that it is not sought again; empty: sought when it is opened, and a file of
  // several images is then composed by the library.
  std::string format = std::string();
  // What decoding this image costs, as far as its file's size tells: a file's
  // images share its bytes; 0 for a clip's frames, which decode in turn.
  uint64_t decodeCost = 0;
};

/// The image of a frame whose file could not be counted but was given a selection:
/// it fails to read, as the file would.
constexpr uint32_t kNoImage = UINT32_MAX;

/// The composition state of one file with several images; defined in animation.cpp.
struct AnimationFile;
struct AnimationFileDeleter {
  void operator()(AnimationFile* file) const;
};

/// The files with several images of a run, by name, each with its own composer;
/// the clips and the sprite sheets among them have readers of their own.
/// Composers lock themselves, so frames may be read from several threads at once.
struct AnimationSet {
  std::map<std::string, std::unique_ptr<AnimationFile, AnimationFileDeleter>> files;
  ClipSet clips;
  SheetSet sheets;
};

/// Records that the run takes image `image` of `name`, a file holding `images`
/// images, once more; images are composed, or a clip's decoded, only for the
/// frames recorded.
void wantImage(AnimationSet& set, const std::string& name, uint32_t images, uint32_t image);

/// Decodes the frame that `source` names in file `name`: a file of one image as it
/// is, a sheet's cell cut from its picture, an image of a file with several as the file shows it at that image (drawn
/// over the running canvas with each earlier image's disposal). Null when the frame
/// cannot be read. A file's bytes and canvas are let go once its last recorded frame
/// is read.
WandPtr readSourceFrame(const AnimationSet& set, const std::string& name,
                        const FrameSource& source);

/// The frame that `source` names in the animated WebP `name`, its frames decoded by
/// libwebp and composed in the file's order under the file's lock, into *image as
/// 8-bit RGBA on the canvas. False with *why set when it cannot be read.
bool readWebpFrame(const AnimationSet& set, const std::string& name, const FrameSource& source,
                   OwnImage* image, std::string* why);

/// Every image of an animation's bytes composed in order, the way readSourceFrame
/// composes them, each handed to `take(index, image)`. False when an image cannot be
/// decoded. For tests that hold the composition against the library's own.
bool composeAll(const std::vector<unsigned char>& bytes, const std::string& name,
                uint32_t images, const std::function<void(uint32_t, const Image*)>& take);

/// The bytes of a GIF or animated WebP file cut down to images first to
/// first + count - 1, with what the decoder carries over from earlier images; empty
/// when the bytes are neither or do not hold those images. The slice may begin with
/// `*lead` images before those asked for, to be dropped once decoded.
std::vector<unsigned char> sliceImages(const std::vector<unsigned char>& bytes, uint32_t first,
                                       uint32_t count, uint32_t* lead);

/// The delay of each image of a GIF's bytes, in hundredths of a second, as the
/// decoder reads it: from the last graphic control extension up to the image, so an
/// image without one keeps the delay before it (0 before the first). False when the
/// bytes are no GIF whose blocks can be walked.
bool gifDelays(const std::vector<unsigned char>& bytes, std::vector<uint32_t>* centiseconds);

#endif  // ZODIDI_ANIMATION_H_
