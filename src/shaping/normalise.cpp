// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/normalise.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shaping/colour_key.h"
#include "shaping/colour_profile.h"
#include "shaping/crop.h"
#include "shaping/flat_background.h"
#include "readers/frame_source.h"
#include "run/ordered_work.h"
#include "run/pixel_budget.h"
#include "shaping/power_of_two.h"
#include "shaping/resample.h"
#include "cli/run_state.h"

namespace {

// A side computed from a ratio, cut toward zero but never 0.
size_t sideFrom(double value) {
  double side = std::trunc(value);
  return side < 1.0 ? 1 : static_cast<size_t>(side);
}

uint32_t fitSide(double value, uint16_t reference) {
  long side = std::lround(value);
  if (side < 1) side = 1;
  if (side + 1 >= reference) side = reference;
  return static_cast<uint32_t>(side);
}

bool readFailed(RunState& st, const std::string& name, const std::string& why) {
  return failBecause(&st.failure, name, why, "ERROR trying to read %s", name.c_str());
}

bool storeFailed(RunState& st, const std::string& why) {
  return failBecause(&st.failure, kFramesFile, why,
                     "ERROR trying to write the frames' temporary file");
}

Rgb pixelAt(MagickWand* wand, ssize_t x, ssize_t y) {
  unsigned char rgb[3] = {0, 0, 0};
  MagickExportImagePixels(wand, x, y, 1, 1, "RGB", CharPixel, rgb);
  return Rgb{rgb[0], rgb[1], rgb[2]};
}

// How the frame's pixels become the run's RGBA: which ones are index 0.
struct Keying {
  Rgb background;
  bool byColour;  // pixels of exactly the background colour are index 0 too
  bool flatten;   // opaque avatar: partly transparent pixels are laid over the background
};

// A decoded frame upright in sRGB and resized, as 8-bit RGBA.
struct Resized {
  std::vector<uint8_t> rgba;
  size_t columns = 0, rows = 0;
  bool hasAlpha = false;
};

// The top-left pixel of a picture of ours as 8-bit RGB, rounded as the resize rounds.
Rgb topLeftOf(const OwnImage& image) {
  unsigned sample[3];
  for (unsigned k = 0; k < 3; ++k) {
    const unsigned channel = image.channels <= 2 ? 0 : k;
    if (image.deep) {
      uint16_t deep;
      std::memcpy(&deep, &image.samples[2 * channel], 2);
      sample[k] = (unsigned(deep) + 128) / 257;
    } else {
      sample[k] = image.samples[channel];
    }
  }
  return Rgb{uint8_t(sample[0]), uint8_t(sample[1]), uint8_t(sample[2])};
}

// What is done to a frame's pixels before it is resized: the crop, then the key.
struct Cutout {
  CropRect crop;
  ColourKey key;
  bool any() const { return crop.set || key.set; }
};

Cutout cutoutOf(const RunState& st) { return Cutout{st.opt.x, st.opt.k}; }

// The library's upright sRGB picture as a picture of ours, of 16-bit samples when
// the library holds more than 8 bits.
OwnImage ownFromLibrary(MagickWand* wand) {
  OwnImage image;
  image.width = uint32_t(MagickGetImageWidth(wand));
  image.height = uint32_t(MagickGetImageHeight(wand));
  image.deep = MagickGetImageDepth(wand) > 8;
  image.channels = MagickGetImageAlphaChannel(wand) == MagickTrue ? 4 : 3;
  image.samples.resize(size_t(image.width) * image.height * image.channels *
                       (image.deep ? 2 : 1));
  MagickExportImagePixels(wand, 0, 0, image.width, image.height,
                          image.channels == 4 ? "RGBA" : "RGB",
                          image.deep ? ShortPixel : CharPixel, image.samples.data());
  return image;
}

void resizeTo(MagickWand* wand, size_t columns, size_t rows, FrameFilter filter) {
  if (MagickGetImageWidth(wand) != columns || MagickGetImageHeight(wand) != rows)
    resizeImage(wand, columns, rows, filter);
}

// The decoded frame upright, in sRGB, resized to `size`, by our resize when the
// decode left the picture in buffers of ours, else by the library's; the decoded
// pixels are let go. *topLeft, when asked for, takes the picture's top-left pixel
// before the resize. A crop or a key is applied to the decoded pixels, before the
// resize, which then weighs the keyed edge by its alpha: the key's colour does not
// spread into the picture, nor the picture's into a keyed background.
Resized resizedPicture(FrameReading* reading, FrameSize size, FrameFilter filter,
                       const Cutout& cutout, Rgb* topLeft = nullptr) {
  Resized picture;
  if (cutout.any()) {
    OwnImage image;
    if (reading->ownReady) {
      image = std::move(reading->own);
    } else {
      uprightInSrgb(reading->wand.get());
      image = ownFromLibrary(reading->wand.get());
      reading->wand.reset();
    }
    if (cutout.crop.set) cropImage(&image, cutout.crop);
    if (topLeft != nullptr) *topLeft = topLeftOf(image);
    if (cutout.key.set) keyImage(&image, cutout.key);
    picture.rgba = resizeToRgba(image, size.columns, size.rows, filter);
    picture.columns = size.columns;
    picture.rows = size.rows;
    picture.hasAlpha = hasAlphaChannel(image);
    return picture;
  }
  if (reading->ownReady) {
    if (topLeft != nullptr) *topLeft = topLeftOf(reading->own);
    picture.rgba = resizeToRgba(reading->own, size.columns, size.rows, filter);
    picture.columns = size.columns;
    picture.rows = size.rows;
    picture.hasAlpha = hasAlphaChannel(reading->own);
    std::vector<unsigned char>().swap(reading->own.samples);
    return picture;
  }
  MagickWand* wand = reading->wand.get();
  uprightInSrgb(wand);
  if (topLeft != nullptr) *topLeft = pixelAt(wand, 0, 0);
  resizeTo(wand, size.columns, size.rows, filter);
  picture.columns = MagickGetImageWidth(wand);
  picture.rows = MagickGetImageHeight(wand);
  picture.rgba.resize(picture.columns * picture.rows * 4);
  MagickExportImagePixels(wand, 0, 0, picture.columns, picture.rows, "RGBA", CharPixel,
                          picture.rgba.data());
  picture.hasAlpha = MagickGetImageAlphaChannel(wand) == MagickTrue;
  reading->wand.reset();
  return picture;
}

// The picture laid at (x, y) on a width x height canvas of bars.
// Bars and transparent pixels (alpha below one half) have alpha 0 and the
// background colour; every other pixel keeps its own colour with alpha 255, except
// that when the background colour is the key, pixels of exactly that colour are
// index 0 too. Without alpha every pixel is opaque. A picture that covers the
// canvas becomes it in place.
std::vector<uint8_t> layOnCanvas(const Keying& keying, uint16_t width, uint16_t height,
                                 Resized&& picture, size_t x, size_t y) {
  const Rgb bg = keying.background;
  const bool hasAlpha = picture.hasAlpha;
  const size_t pictureColumns = picture.columns;
  // Whole pixels as 32-bit words, which the compiler moves several at a time.
  const uint8_t bar[4] = {bg.r, bg.g, bg.b, 0}, opaque[4] = {0, 0, 0, 255};
  uint32_t barWord, opaqueWord;
  std::memcpy(&barWord, bar, 4);
  std::memcpy(&opaqueWord, opaque, 4);
  const bool covers = x == 0 && y == 0 && picture.columns == width && picture.rows == height;
  std::vector<uint8_t> canvas;
  if (covers) {
    canvas = std::move(picture.rgba);
  } else {
    canvas.resize(size_t(width) * height * 4);
    uint8_t* const pixels = canvas.data();
    for (size_t p = 0; p < size_t(width) * height; ++p) std::memcpy(pixels + 4 * p, &barWord, 4);
  }
  const uint8_t* const source = covers ? canvas.data() : picture.rgba.data();
  size_t columns = std::min<size_t>(pictureColumns, width - x);
  size_t rows = std::min<size_t>(picture.rows, height - y);
  if (!hasAlpha && !keying.byColour) {
    // Every pixel opaque and none keyed: each keeps its colour, with alpha 255.
    for (size_t r = 0; r < rows; ++r) {
      const uint8_t* in = source + r * pictureColumns * 4;
      uint8_t* out = &canvas[((y + r) * width + x) * 4];
      for (size_t c = 0; c < columns * 4; c += 4) {
        uint32_t word;
        std::memcpy(&word, in + c, 4);
        word |= opaqueWord;
        std::memcpy(out + c, &word, 4);
      }
    }
    return canvas;
  }
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* in = source + r * pictureColumns * 4;
    uint8_t* out = &canvas[((y + r) * width + x) * 4];
    for (size_t c = 0; c < columns; ++c, out += 4, in += 4) {
      int alpha = hasAlpha ? in[3] : 255;
      uint8_t rgb[3] = {in[0], in[1], in[2]};
      if (keying.flatten) {
        if (alpha < 255) {
          const uint8_t under[3] = {bg.r, bg.g, bg.b};
          for (int k = 0; k < 3; ++k)
            rgb[k] = uint8_t((rgb[k] * alpha + under[k] * (255 - alpha) + 127) / 255);
        }
      } else if (alpha < 128) {
        std::memcpy(out, &barWord, 4);  // transparent: a bar
        continue;
      }
      bool key = keying.byColour && rgb[0] == bg.r && rgb[1] == bg.g && rgb[2] == bg.b;
      out[0] = rgb[0];
      out[1] = rgb[1];
      out[2] = rgb[2];
      out[3] = key ? 0 : 255;
    }
  }
  return canvas;
}

// The first frame's sizes worked out from the size its header gives, with the
// lines that tell of each step, before any pixel is decoded.
struct FirstFramePlan {
  std::string messages;
  uint32_t columns = 0, rows = 0;  // the picture after every resize
  uint16_t width = 0, height = 0;  // the reference size: the canvas it is laid on
  size_t x = 0, y = 0;             // where the picture's top-left lands on the canvas
  bool barsTaken = false;          // the bars take the picture's top-left colour
  double shapeScale = 1.0;
};

template <typename... Args>
void say(std::string& messages, const char* format, Args... args) {
  char line[160];
  std::snprintf(line, sizeof line, format, args...);
  messages += line;
}

// The plan's picture placed unscaled, centred, on the next power-of-two canvas when
// either of its sides is not a power of two; false when it is already one, or a
// side would pass the largest canvas.
bool extendPlan(FirstFramePlan* plan) {
  if (isPowerOfTwo(int32_t(plan->columns)) != 0 && isPowerOfTwo(int32_t(plan->rows)) != 0)
    return false;
  const uint32_t width = next_power_of_2(plan->columns), height = next_power_of_2(plan->rows);
  if (width > 32768 || height > 32768) return false;
  say(plan->messages, "Extending image to %ux%u.\n", width, height);
  plan->width = static_cast<uint16_t>(width);
  plan->height = static_cast<uint16_t>(height);
  plan->x = (width - plan->columns) / 2;
  plan->y = (height - plan->rows) / 2;
  plan->barsTaken = true;
  plan->shapeScale = 1.0;
  return true;
}

FirstFramePlan planFirstFrame(uint16_t width, uint16_t height, uint32_t r, bool stretch,
                              bool extend) {
  FirstFramePlan plan;
  // The recorded size; the limit step may record a size the picture does not have yet.
  plan.columns = width;
  plan.rows = height;
  if (r != 0 && stretch) {
    plan.messages += "Squishing to resolution limit...\n";
    if (r < width) {
      plan.columns = nearest_power_of_2(width);
      plan.rows = nearest_power_of_2(height);
      width = static_cast<uint16_t>(r);
    }
    if (r < height) {
      plan.columns = nearest_power_of_2(width);
      plan.rows = nearest_power_of_2(height);
      height = static_cast<uint16_t>(r);
    }
  } else if (r != 0) {
    plan.messages += "Fitting to resolution limit...\n";
    if (r < width || r < height) {
      if (height < width) {
        plan.rows = static_cast<uint32_t>(sideFrom(r * (double(height) / width)));
        plan.columns = r;
        say(plan.messages, "Letterboxing image to %ux%u.\n", r, plan.rows);
        plan.barsTaken = true;
      } else if (width < height) {
        plan.columns = static_cast<uint32_t>(sideFrom(r * (double(width) / height)));
        plan.rows = r;
        say(plan.messages, "Pillarboxing image to %ux%u.\n", plan.columns, r);
        plan.barsTaken = true;
      } else {
        say(plan.messages, "Resizing image to %ux%u.\n", r, r);
        plan.columns = plan.rows = r;
      }
      width = height = static_cast<uint16_t>(r);
    }
  }

  const bool widthPot = isPowerOfTwo(width) != 0, heightPot = isPowerOfTwo(height) != 0;
  if (!widthPot || !heightPot)
    say(plan.messages, "Uh-oh! Image size %hux%hu is not a power of two!\n", width, height);
  // Extended, the picture as the limit left it keeps its pixels on a larger canvas.
  if (extend && extendPlan(&plan)) return plan;

  // The canvas is the picture unless a bar is added below.
  if (stretch || (!widthPot && !heightPot)) {
    uint32_t columns = nearest_power_of_2(width), rows = nearest_power_of_2(height);
    say(plan.messages, "Resizing image to %ux%u.\n", columns, rows);
    plan.columns = columns;
    plan.rows = rows;
    // Fitted frames of the first frame's shape take the same change of shape.
    plan.shapeScale = (double(columns) / rows) / (double(width) / height);
  } else if (!widthPot) {
    // Letterbox into a square of side height.
    say(plan.messages, "Letterboxing image to %ux%u.\n", unsigned(height), unsigned(height));
    plan.barsTaken = true;
    double ratio = double(height) / width;
    if (ratio < 1.0) {
      plan.columns = height;
      plan.rows = static_cast<uint32_t>(sideFrom(height * ratio));
      plan.y = static_cast<size_t>(std::trunc(0.5 * (height - height * ratio)));
    } else {
      // The picture is already narrower than the square: centre it across.
      plan.x = (height - width) / 2;
    }
    plan.width = plan.height = height;
    return plan;
  } else if (!heightPot) {
    // Pillarbox into a square of side width.
    say(plan.messages, "Pillarboxing image to %ux%u.\n", unsigned(width), unsigned(width));
    plan.barsTaken = true;
    double ratio = double(width) / height;
    if (ratio < 1.0) {
      plan.columns = static_cast<uint32_t>(sideFrom(width * ratio));
      plan.rows = width;
      plan.x = static_cast<size_t>(std::trunc(0.5 * (width - width * ratio)));
    } else {
      // The picture is already lower than the square: centre it down.
      plan.y = (width - height) / 2;
    }
    plan.width = plan.height = width;
    return plan;
  }
  plan.width = static_cast<uint16_t>(plan.columns);
  plan.height = static_cast<uint16_t>(plan.rows);
  return plan;
}

// Whether any pixel of the picture is transparent (alpha below one half): an alpha
// channel that every pixel leaves opaque counts as none.
bool hasTransparentPixels(const Resized& picture) {
  if (!picture.hasAlpha) return false;
  for (size_t p = 3; p < picture.rgba.size(); p += 4)
    if (picture.rgba[p] < 128) return true;
  return false;
}

// The frame's size on the canvas: the reference size when stretched, else fitted into it.
// Extended, a frame that fits the canvas keeps its size.
FrameSize sizeOnCanvas(const RunState& st, FrameSize sides) {
  if (st.opt.e && sides.columns <= st.width && sides.rows <= st.height) return sides;
  if (st.opt.s) return FrameSize{st.width, st.height};
  return fitSize(sides.columns, sides.rows, st.width, st.height, st.ratio1, st.shapeScale);
}

// The frame's sides as it is fitted: its crop's when there is one.
FrameSize sidesOf(const RunState& st, const FramePlan& plan) {
  if (st.opt.x.set) return FrameSize{st.opt.x.columns, st.opt.x.rows};
  return FrameSize{plan.columns, plan.rows};
}

// The size a frame is decoded for: cropped, the whole picture, for the rectangle
// is one of its own pixels.
FrameSize decodeSize(const RunState& st, const FramePlan& plan, FrameSize size) {
  if (st.opt.x.set) return FrameSize{plan.columns, plan.rows};
  return size;
}

// Whether frame `index` costs more to decode than every core's share of the
// run's frames: the others are done before it, and it ends the import alone.
bool outlastsTheOthers(const RunState& st, unsigned index) {
  uint64_t total = 0;
  for (const FrameSource& source : st.sources) total += source.decodeCost;
  return st.sources[index].decodeCost * availableCores() > total;
}

// Plans frame `index`'s decode for `size`. A run of fewer frames than cores leaves
// cores free beside each worker, which the parts of one picture may use; in a
// longer run, so does the end of the import for a frame that outlasts the others.
void planDecode(const RunState& st, unsigned index, FrameReading* reading, FrameSize size) {
  planFrame(reading, decodeSize(st, reading->plan, size), st.opt.f);
  const unsigned spare = availableCores() / std::max(1u, unsigned(st.numFrames));
  reading->plan.partThreads = spare >= 2 ? spare : (outlastsTheOthers(st, index) ? 2 : 0);
}

// The frame's name as its line in the frame list shows it.
std::string shownName(const RunState& st, unsigned index) {
  const FrameSource& source = st.sources[index];
  if (source.images > 1) return st.frames[index] + "#" + std::to_string(source.image);
  return st.frames[index];
}

// The line for a crop that does not fit frame `index`, columns x rows.
std::string cropMissLine(const RunState& st, unsigned index, const FramePlan& plan) {
  return "The crop " + cropText(st.opt.x) + " does not fit frame " + shownName(st, index) +
         ", which is " + std::to_string(plan.columns) + "x" + std::to_string(plan.rows);
}

// The library's pixels that workers hold at once, at most.
constexpr uint64_t kLibraryInFlightBytes = uint64_t(256) << 20;

// What decoders of ours hold at once: a 4000 x 3000 HEIC photo holds 60 MB in
// libheif while it is decoded, so this lets twelve of them run side by side.
constexpr uint64_t kDecodedInFlightBytes = uint64_t(768) << 20;

// Held frames and the work on them are kept to this many bytes of RGBA at once.
constexpr uint64_t kFramesInFlightBytes = uint64_t(128) << 20;

// Keeps a normalised frame for the chunks.
// Makes the opaque pixels of exactly `key` index 0, as layOnCanvas does when keying by colour.
void keyBackground(std::vector<uint8_t>& rgba, Rgb key) {
  for (size_t p = 0; p < rgba.size(); p += 4)
    if (rgba[p] == key.r && rgba[p + 1] == key.g && rgba[p + 2] == key.b) rgba[p + 3] = 0;
}

bool keepFrame(RunState& st, unsigned index, std::vector<uint8_t>&& rgba) {
  std::string why;
  return putFrame(st.store, index, std::move(rgba), &why) || storeFailed(st, why);
}

}  // namespace

FrameSize fitSize(uint32_t columns, uint32_t rows, uint16_t width, uint16_t height, double ratio1,
                  double shapeScale) {
  if (columns == width && rows == height) return {columns, rows};
  double ratio2 = double(columns) / rows * shapeScale;
  if (ratio1 > ratio2) return {fitSide(height * ratio2, width), height};
  return {width, fitSide(width / ratio2, height)};
}

struct FirstFrame {
  FrameReading reading;
  FirstFramePlan plan;
};

bool normaliseFirstFrame(RunState& st) {
  const std::string& name = st.frames[0];
  auto first = std::make_shared<FirstFrame>();
  FrameReading& reading = first->reading;
  if (!openFrame(st.animations, name, st.sources[0], &reading))
    return readFailed(st, name, reading.why);
  // Every size and line comes from the size the header gives; the picture is then
  // decoded reduced as planFrame allows for its final size.
  if (st.opt.x.set && !cropFits(st.opt.x, reading.plan.columns, reading.plan.rows))
    return fail(&st.failure, "%s", cropMissLine(st, 0, reading.plan).c_str());
  const FrameSize sides = sidesOf(st, reading.plan);
  const FirstFramePlan& plan = first->plan =
      planFirstFrame(static_cast<uint16_t>(sides.columns), static_cast<uint16_t>(sides.rows),
                     st.opt.r, st.opt.s != 0, st.opt.e != 0);
  // Decoded and resized as any later frame of the same picture is.
  planDecode(st, 0, &reading, FrameSize{plan.columns, plan.rows});
  st.width = plan.width;
  st.height = plan.height;
  st.ratio1 = double(st.width) / st.height;
  st.shapeScale = plan.shapeScale;
  st.first = std::move(first);
  return true;
}

namespace {

// One imported frame, as a worker leaves it for the run.
struct Imported {
  bool readable = false;
  bool cropMiss = false;  // why holds the line of a crop that does not fit
  std::string why;
  std::vector<uint8_t> rgba;
  // The first frame only: what its pixels settle for the run.
  Rgb background{0, 0, 0};
  bool keyByAlpha = false, keyByColour = false;
};

// Workers count the colours of the frames they import in a few histograms shared
// among them, frame i in share i % kColourShares, merged once all frames are in:
// the cells do not depend on how the frames were shared out, and one histogram a
// worker would hold megabytes each.
struct ColourShare {
  std::mutex lock;
  ColourHistogram colours;
};
constexpr unsigned kColourShares = 4;

// Counts `pixels` RGBA pixels from `rgba` on.
void countColours(std::vector<ColourShare>& shares, unsigned index, const uint8_t* rgba,
                  size_t pixels) {
  ColourShare& share = shares[index % shares.size()];
  std::lock_guard<std::mutex> hold(share.lock);
  addToHistogram(share.colours, rgba, pixels);
}

// What the first frame's pixels settle for every later frame: the background
// colour and how frames are keyed. Later frames are decoded and resized beside the
// first and wait for it only to be laid on the canvas.
struct Settled {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  bool readable = false;  // false: the first frame could not be read, the run ends
  Keying keying;
};

void settle(Settled& settled, bool readable, const Keying& keying) {
  std::lock_guard<std::mutex> hold(settled.lock);
  settled.done = true;
  settled.readable = readable;
  settled.keying = keying;
  settled.changed.notify_all();
}

// Waits for the first frame; false when it could not be read.
bool waitForFirst(Settled& settled, Keying* keying) {
  std::unique_lock<std::mutex> hold(settled.lock);
  settled.changed.wait(hold, [&] { return settled.done; });
  *keying = settled.keying;
  return settled.readable;
}

// Whether the first frame is known to be unreadable already.
bool firstFailed(Settled& settled) {
  std::lock_guard<std::mutex> hold(settled.lock);
  return settled.done && !settled.readable;
}

// The budgets a frame passes in its turn, its place in the order the frames are
// taken: `decoded` for pixels a decoder of ours holds before they go to the
// library, `library` for the library's own.
struct Budgets {
  PixelBudget decoded, library;
};

// Decodes an opened frame as planned, within the budgets in its turn: decoders of
// ours work side by side with the frames ahead of it in the library, and only a
// frame that goes on to the library waits for the library's budget. Returns the
// library bytes counted in, which the caller releases. A frame too large to share
// the library with another of its size has it to itself instead, and decodes with
// the library's threads.
uint64_t decodeWithin(Budgets& budgets, unsigned turn, FrameReading* reading, bool* decoded) {
  const FramePlan& plan = reading->plan;
  PixelBudget& library = budgets.library;
  admit(budgets.decoded, turn, plan.ownBytes);
  *decoded = decodeOwn(reading);
  const uint64_t held = reading->ownReady ? 0 : plan.libraryBytes;
  const bool alone = held > library.limit / 2 && library.threads > 1;
  if (alone) {
    // No other frame enters the library until this one is released, so the
    // process-wide thread limit can be this frame's for its decode.
    admitAlone(library, turn, held);
    MagickSetResourceLimit(ThreadResource, library.threads);
  } else {
    admit(library, turn, held);
  }
  *decoded = *decoded && decodeToLibrary(reading);
  if (alone) MagickSetResourceLimit(ThreadResource, 1);
  if (!reading->ownReady) release(budgets.decoded, plan.ownBytes);
  return held;
}

// Passes a frame through both budgets in its turn holding nothing: every frame
// taken passes.
void passBudgets(Budgets& budgets, unsigned turn) {
  admit(budgets.decoded, turn, 0);
  admit(budgets.library, turn, 0);
}

// Decodes an opened frame within the budgets in its turn and resizes it to `size`;
// what the budgets counted is given back once the decoded pixels are let go.
// False, with reading->why set, when it cannot be decoded.
bool decodeAndResize(Budgets& budgets, unsigned turn, FrameReading* reading, FrameSize size,
                     const Cutout& cutout, FrameFilter filter, Resized* picture,
                     Rgb* topLeft = nullptr) {
  bool decoded = false;
  const uint64_t held = decodeWithin(budgets, turn, reading, &decoded);
  if (decoded) *picture = resizedPicture(reading, size, filter, cutout, topLeft);
  if (reading->ownReady) release(budgets.decoded, reading->plan.ownBytes);
  reading->wand.reset();
  release(budgets.library, held);
  return decoded;
}

// The first frame as the import's item 0, decoded and resized to its plan, with
// what its pixels settle for the later frames, which are let go on once it is
// known: the background colour, and whether frames are keyed by alpha or by that
// colour.
Imported importFirst(const RunState& st, Budgets& budgets, Settled& settled, FirstFrame& first,
                     unsigned turn) {
  Imported out;
  const FirstFramePlan& plan = first.plan;
  // The bars' colour is the picture's top-left before it is resized.
  Rgb bar{0, 0, 0};
  Resized picture;
  out.readable =
      decodeAndResize(budgets, turn, &first.reading, FrameSize{plan.columns, plan.rows},
                      cutoutOf(st), st.opt.f, &picture, plan.barsTaken ? &bar : nullptr);
  if (!out.readable) {
    out.why = std::move(first.reading.why);
    settle(settled, false, Keying{});
    return out;
  }
  // The bars' colour when bars were made, else the top-left pixel.
  out.background = plan.barsTaken || picture.rgba.empty()
                       ? bar
                       : Rgb{picture.rgba[0], picture.rgba[1], picture.rgba[2]};
  out.keyByAlpha = st.opt.o == 0 && hasTransparentPixels(picture);
  // Whether the background colour is a flat background is judged on the frame
  // before any pixel of that colour is keyed, which would make it look like bars.
  Keying keying{out.background, false, st.opt.o != 0};
  out.rgba = layOnCanvas(keying, st.width, st.height, std::move(picture), plan.x, plan.y);
  out.keyByColour =
      !out.keyByAlpha && (st.opt.o != 0 || hasFlatBackground(out.rgba.data(), st.width,
                                                             st.height, out.background));
  if (out.keyByColour) keyBackground(out.rgba, out.background);
  keying.byColour = out.keyByColour;
  settle(settled, true, keying);
  return out;
}

Imported importOne(const RunState& st, Budgets& budgets, Settled& settled,
                   std::vector<ColourShare>& shares, unsigned index, unsigned turn) {
  Imported frame;
  FrameReading reading;
  if (!openFrame(st.animations, st.frames[index], st.sources[index], &reading)) {
    passBudgets(budgets, turn);
    frame.why = std::move(reading.why);
    return frame;
  }
  if (st.opt.x.set && !cropFits(st.opt.x, reading.plan.columns, reading.plan.rows)) {
    passBudgets(budgets, turn);
    frame.cropMiss = true;
    frame.why = cropMissLine(st, index, reading.plan);
    return frame;
  }
  // Once the first frame has failed, nothing later is seen: the run ends at it.
  if (firstFailed(settled)) {
    passBudgets(budgets, turn);
    return frame;
  }
  const FrameSize size = sizeOnCanvas(st, sidesOf(st, reading.plan));
  planDecode(st, index, &reading, size);
  Resized picture;
  if (!decodeAndResize(budgets, turn, &reading, size, cutoutOf(st), st.opt.f, &picture)) {
    frame.why = std::move(reading.why);
    return frame;
  }
  Keying keying;
  if (!waitForFirst(settled, &keying)) return frame;
  frame.readable = true;
  const size_t x = (st.width - size.columns) / 2, y = (st.height - size.rows) / 2;
  frame.rgba = layOnCanvas(keying, st.width, st.height, std::move(picture), x, y);
  // The rows of bars above and below the picture hold no colour that is counted.
  countColours(shares, index, frame.rgba.data() + y * st.width * 4, size.rows * size_t(st.width));
  return frame;
}

// The first frame's part of the run once it is decoded, on the calling thread and
// before any later frame is taken: its lines, the store, the frame kept, and what
// its pixels settled. False, with st.failure set, when the frame cannot be read or
// kept.
bool keepFirst(RunState& st, Imported first) {
  const std::string& name = st.frames[0];
  if (!first.readable) return readFailed(st, name, first.why);
  std::fputs(st.first->plan.messages.c_str(), stdout);
  st.background = first.background;
  st.keyByAlpha = first.keyByAlpha;
  st.keyByColour = first.keyByColour;
  const size_t frameBytes = size_t(st.width) * st.height * 4;
  std::string why;
  if (!openFrameStore(st.store, st.numFrames, frameBytes, kFrameMemoryBudget, &why))
    return storeFailed(st, why);
  addToHistogram(st.histogram, first.rgba.data(), first.rgba.size() / 4);
  if (!keepFrame(st, 0, std::move(first.rgba))) return false;
  std::printf("Importing %d frames...\n", int(st.numFrames));
  return true;
}

}  // namespace

bool importFrames(RunState& st) {
  const size_t frameBytes = size_t(st.width) * st.height * 4;
  // How many frames of the reference size fit the budget of frames in flight.
  const unsigned fit = workersWithin(kFramesInFlightBytes, frameBytes);
  const unsigned workers = std::min(workerCount(st.numFrames), fit);
  bool threaded = workers > 1;
  Budgets budgets;
  // Within the library's memory limit, and no more than a stock policy's 256 MiB
  // however generous the policy, so that a run's peak stays bounded.
  budgets.library.limit =
      std::min<uint64_t>(GetMagickResourceLimit(MemoryResource), kLibraryInFlightBytes);
  // The library's thread limit is one setting of the whole process. The workers are
  // the parallelism and the library's own threads would only crowd them, so the
  // limit is one from here until the workers are done, except while a frame has
  // the library to itself (decodeWithin). Images of a file of several are composed
  // in the library before their frames are counted in, so in a run that has such
  // frames no frame can be sure to be alone there, and none is given the threads.
  const MagickSizeType libraryThreads = MagickGetResourceLimit(ThreadResource);
  const bool composed = std::any_of(st.sources.begin(), st.sources.end(), [](const FrameSource& s) {
    return !s.clip && s.images > 1;
  });
  budgets.library.threads = threaded && !composed ? libraryThreads : 1;
  if (threaded) MagickSetResourceLimit(ThreadResource, 1);
  budgets.library.next = 0;
  budgets.decoded.limit = kDecodedInFlightBytes;
  budgets.decoded.next = 0;
  // The costliest frames start first, so that the run does not end waiting on one
  // large file alone; the first frame starts before them all, as the others wait
  // for it before they are laid on the canvas. Workers may run as far ahead as
  // four times their number while the frames done ahead fit the frames' budget, so
  // that few workers are not left idle behind one slow frame.
  std::vector<uint64_t> costs(st.numFrames);
  for (unsigned i = 1; i < st.numFrames; ++i) costs[i] = st.sources[i].decodeCost;
  costs[0] = UINT64_MAX;
  const unsigned ahead = std::min(4 * workers, fit);
  // Frames are decoded and resized side by side, the first among them, and taken in
  // frame order, so messages and errors come as in a serial run: the first frame's
  // lines, then the import's, and nothing of a later frame when the first fails.
  // A frame that cannot be read or kept ends the run once the workers are done.
  unsigned failed = 0;
  bool storing = false, cropMiss = false, firstKept = false;
  std::string why;
  std::vector<ColourShare> shares(kColourShares);
  Settled settled;
  bool completed = runInOrder<Imported>(
      0, st.numFrames,
      [] {},
      [&st, &budgets, &settled, &shares](unsigned i, unsigned turn) {
        return i == 0 ? importFirst(st, budgets, settled, *st.first, turn)
                      : importOne(st, budgets, settled, shares, i, turn);
      },
      [&st, &failed, &storing, &cropMiss, &firstKept, &why](unsigned i, Imported frame) {
        if (i == 0) return firstKept = keepFirst(st, std::move(frame));
        if (!frame.readable) {
          failed = i;
          cropMiss = frame.cropMiss;
          why = std::move(frame.why);
          return false;
        }
        storing = !putFrame(st.store, i, std::move(frame.rgba), &why);
        return !storing;
      },
      workers, &costs, ahead);
  if (threaded) MagickSetResourceLimit(ThreadResource, libraryThreads);
  st.first.reset();
  if (!firstKept) return false;
  if (storing) return storeFailed(st, why);
  if (cropMiss) return fail(&st.failure, "%s", why.c_str());
  if (!completed) return readFailed(st, st.frames[failed], why);
  for (ColourShare& share : shares) mergeHistogram(st.histogram, std::move(share.colours));
  return true;
}
