// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/normalise.h"

#include <algorithm>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "shaping/colour_profile.h"
#include "cli/fatal.h"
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

[[noreturn]] void readFailed(const std::string& name, const std::string& why) {
  fatalBecause(name, why, "ERROR trying to read %s", name.c_str());
}

[[noreturn]] void storeFailed(const std::string& why) {
  fatalBecause(kFramesFile, why, "ERROR trying to write the frames' temporary file");
}

Rgb pixelAt(MagickWand* wand, ssize_t x, ssize_t y) {
  unsigned char rgb[3] = {0, 0, 0};
  MagickExportImagePixels(wand, x, y, 1, 1, "RGB", CharPixel, rgb);
  return Rgb{rgb[0], rgb[1], rgb[2]};
}

// How the frame's pixels become the run's RGBA: which ones are index 0.
struct Keying {
  Rgb background;
  bool byAlpha;  // transparency by alpha; else the background colour is the key
  bool flatten;  // opaque avatar: partly transparent pixels are laid over the background
};

Keying keyingOf(const RunState& st) { return Keying{st.background, st.keyByAlpha, st.opt.o != 0}; }

// An 8-bit RGBA picture laid at (x, y) on a width x height canvas of bars.
// Bars and transparent pixels (alpha below one half) have alpha 0 and the
// background colour; every other pixel keeps its own colour with alpha 255, except
// that when the background is the key colour, pixels of exactly that colour are
// index 0 too. Without alpha every pixel is opaque.
std::vector<uint8_t> layOnCanvas(const Keying& keying, uint16_t width, uint16_t height,
                                 const uint8_t* picture, size_t pictureColumns,
                                 size_t pictureRows, bool hasAlpha, size_t x, size_t y) {
  const Rgb bg = keying.background;
  std::vector<uint8_t> canvas(size_t(width) * height * 4);
  for (size_t p = 0; p < canvas.size(); p += 4) {
    canvas[p] = bg.r;
    canvas[p + 1] = bg.g;
    canvas[p + 2] = bg.b;
    canvas[p + 3] = 0;
  }
  size_t columns = std::min<size_t>(pictureColumns, width - x);
  size_t rows = std::min<size_t>(pictureRows, height - y);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* in = picture + r * pictureColumns * 4;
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
        continue;  // transparent: stays as the bars
      }
      bool key = !keying.byAlpha && rgb[0] == bg.r && rgb[1] == bg.g && rgb[2] == bg.b;
      out[0] = rgb[0];
      out[1] = rgb[1];
      out[2] = rgb[2];
      out[3] = key ? 0 : 255;
    }
  }
  return canvas;
}

// The current image of wand laid on the canvas as above.
std::vector<uint8_t> layWandOnCanvas(const Keying& keying, uint16_t width, uint16_t height,
                                     MagickWand* wand, size_t x, size_t y) {
  const size_t columns = MagickGetImageWidth(wand), rows = MagickGetImageHeight(wand);
  std::vector<uint8_t> picture(columns * rows * 4);
  MagickExportImagePixels(wand, 0, 0, columns, rows, "RGBA", CharPixel, picture.data());
  return layOnCanvas(keying, width, height, picture.data(), columns, rows,
                     MagickGetImageAlphaChannel(wand) == MagickTrue, x, y);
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

FirstFramePlan planFirstFrame(uint16_t width, uint16_t height, uint32_t r, bool stretch) {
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

// Whether any pixel of the current image is transparent (alpha below one half): an
// alpha channel that every pixel leaves opaque counts as none.
bool hasTransparentPixels(MagickWand* wand) {
  if (MagickGetImageAlphaChannel(wand) != MagickTrue) return false;
  const size_t columns = MagickGetImageWidth(wand), rows = MagickGetImageHeight(wand);
  std::vector<uint8_t> alpha(columns);
  for (size_t r = 0; r < rows; ++r) {
    MagickExportImagePixels(wand, 0, ssize_t(r), columns, 1, "A", CharPixel, alpha.data());
    for (uint8_t a : alpha)
      if (a < 128) return true;
  }
  return false;
}

void resizeTo(MagickWand* wand, size_t columns, size_t rows, FrameFilter filter) {
  if (MagickGetImageWidth(wand) != columns || MagickGetImageHeight(wand) != rows)
    resizeImage(wand, columns, rows, filter);
}

// The frame's size on the canvas: the reference size when stretched, else fitted into it.
FrameSize sizeOnCanvas(const RunState& st, const FramePlan& plan) {
  if (st.opt.s) return FrameSize{st.width, st.height};
  return fitSize(plan.columns, plan.rows, st.width, st.height, st.ratio1, st.shapeScale);
}

// The library's pixels that workers hold at once, at most.
constexpr uint64_t kLibraryInFlightBytes = uint64_t(256) << 20;

// What decoders of ours hold at once: a 4000 x 3000 HEIC photo holds 60 MB in
// libheif while it is decoded, so this lets eight of them run side by side.
constexpr uint64_t kDecodedInFlightBytes = uint64_t(512) << 20;

// Held frames and the work on them are kept to this many bytes of RGBA at once.
constexpr uint64_t kFramesInFlightBytes = uint64_t(128) << 20;

// Keeps a normalised frame for the chunks.
void keepFrame(RunState& st, unsigned index, std::vector<uint8_t>&& rgba) {
  std::string why;
  if (!putFrame(st.store, index, std::move(rgba), &why)) storeFailed(why);
}

}  // namespace

FrameSize fitSize(uint32_t columns, uint32_t rows, uint16_t width, uint16_t height, double ratio1,
                  double shapeScale) {
  if (columns == width && rows == height) return {columns, rows};
  double ratio2 = double(columns) / rows * shapeScale;
  if (ratio1 > ratio2) return {fitSide(height * ratio2, width), height};
  return {width, fitSide(width / ratio2, height)};
}

void normaliseFirstFrame(RunState& st) {
  const std::string& name = st.frames[0];
  FrameReading reading;
  if (!openFrame(st.animations, name, st.sources[0], &reading)) readFailed(name, reading.why);
  // Every size and line comes from the size the header gives; the picture is then
  // decoded reduced as planFrame allows for its final size.
  FirstFramePlan plan = planFirstFrame(static_cast<uint16_t>(reading.plan.columns),
                                       static_cast<uint16_t>(reading.plan.rows), st.opt.r,
                                       st.opt.s != 0);
  planFrame(&reading, FrameSize{plan.columns, plan.rows}, st.opt.f);
  // The first frame's bars and key come from the library's image.
  reading.plan.resizeOwn = false;
  if (!decodeOwn(&reading) || !decodeToLibrary(&reading)) readFailed(name, reading.why);
  std::fputs(plan.messages.c_str(), stdout);

  MagickWand* mw = reading.wand.get();
  uprightInSrgb(mw);
  // The bars' colour is the picture's top-left before it is resized.
  Rgb bar = plan.barsTaken ? pixelAt(mw, 0, 0) : Rgb{0, 0, 0};
  resizeTo(mw, plan.columns, plan.rows, st.opt.f);

  st.width = plan.width;
  st.height = plan.height;
  st.ratio1 = double(st.width) / st.height;
  st.shapeScale = plan.shapeScale;
  // The bars' colour when bars were made, else the top-left pixel.
  st.background = plan.barsTaken ? bar : pixelAt(mw, 0, 0);
  st.keyByAlpha = st.opt.o == 0 && hasTransparentPixels(mw);

  const size_t frameBytes = size_t(st.width) * st.height * 4;
  std::string why;
  if (!openFrameStore(st.store, st.numFrames, frameBytes, kFrameMemoryBudget, &why))
    storeFailed(why);
  std::vector<uint8_t> rgba =
      layWandOnCanvas(keyingOf(st), st.width, st.height, mw, plan.x, plan.y);
  addToHistogram(st.histogram, rgba.data(), rgba.size() / 4);
  keepFrame(st, 0, std::move(rgba));
}

namespace {

// One imported frame, as a worker leaves it for the run.
struct Imported {
  bool readable = false;
  std::string why;
  std::vector<uint8_t> rgba;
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

void countColours(std::vector<ColourShare>& shares, unsigned index,
                  const std::vector<uint8_t>& rgba) {
  ColourShare& share = shares[index % shares.size()];
  std::lock_guard<std::mutex> hold(share.lock);
  addToHistogram(share.colours, rgba.data(), rgba.size() / 4);
}

// The budgets a frame passes in order: `decoded` for pixels a decoder of ours holds
// before they go to the library, `library` for the library's own.
struct Budgets {
  PixelBudget decoded, library;
};

// Decodes the opened frame `index` as planned, within the budgets: decoders of
// ours work side by side with the frames ahead of it in the library, and only a
// frame that goes on to the library waits for the library's budget. Returns the
// library bytes counted in, which the caller releases.
uint64_t decodeWithin(Budgets& budgets, unsigned index, FrameReading* reading, bool* decoded) {
  const FramePlan& plan = reading->plan;
  PixelBudget& library = budgets.library;
  admit(budgets.decoded, index, plan.ownBytes);
  *decoded = decodeOwn(reading);
  const uint64_t held = reading->ownReady ? 0 : plan.libraryBytes;
  admit(library, index, held);
  // No other frame this large can run beside it, so it may have the library's threads.
  const bool alone = held > library.limit / 2 && library.threads > 1;
  if (alone) MagickSetResourceLimit(ThreadResource, library.threads);
  *decoded = *decoded && decodeToLibrary(reading);
  if (!reading->ownReady) release(budgets.decoded, plan.ownBytes);
  if (alone) MagickSetResourceLimit(ThreadResource, 1);
  return held;
}

// The decoded frame upright, in sRGB, resized to `size` and centred on the canvas.
std::vector<uint8_t> fitOnCanvas(const RunState& st, FrameReading* reading, FrameSize size) {
  const size_t x = (st.width - size.columns) / 2, y = (st.height - size.rows) / 2;
  if (reading->ownReady) {
    const std::vector<uint8_t> picture =
        resizeToRgba(reading->own, size.columns, size.rows, st.opt.f);
    std::vector<unsigned char>().swap(reading->own.samples);
    return layOnCanvas(keyingOf(st), st.width, st.height, picture.data(), size.columns,
                       size.rows, hasAlphaChannel(reading->own), x, y);
  }
  MagickWand* wand = reading->wand.get();
  uprightInSrgb(wand);
  resizeTo(wand, size.columns, size.rows, st.opt.f);
  std::vector<uint8_t> rgba = layWandOnCanvas(keyingOf(st), st.width, st.height, wand, x, y);
  reading->wand.reset();
  return rgba;
}

Imported importOne(const RunState& st, Budgets& budgets, std::vector<ColourShare>& shares,
                   unsigned index) {
  Imported frame;
  FrameReading reading;
  if (!openFrame(st.animations, st.frames[index], st.sources[index], &reading)) {
    admit(budgets.decoded, index, 0);  // every index passes, in order
    admit(budgets.library, index, 0);
    frame.why = std::move(reading.why);
    return frame;
  }
  const FrameSize size = sizeOnCanvas(st, reading.plan);
  planFrame(&reading, size, st.opt.f);
  const uint64_t held = decodeWithin(budgets, index, &reading, &frame.readable);
  if (frame.readable) {
    frame.rgba = fitOnCanvas(st, &reading, size);
    countColours(shares, index, frame.rgba);
  } else {
    frame.why = std::move(reading.why);
  }
  if (reading.ownReady) release(budgets.decoded, reading.plan.ownBytes);
  release(budgets.library, held);
  return frame;
}

}  // namespace

void importFrames(RunState& st) {
  std::printf("Importing %d frames...\n", int(st.numFrames));
  const unsigned workers = std::min(workerCount(st.numFrames), workersWithin(kFramesInFlightBytes, st.store.frameBytes));
  bool threaded = workers > 1;
  Budgets budgets;
  // Within the library's memory limit, and no more than a stock policy's 256 MiB
  // however generous the policy, so that a run's peak stays bounded.
  budgets.library.limit =
      std::min<uint64_t>(GetMagickResourceLimit(MemoryResource), kLibraryInFlightBytes);
  budgets.library.threads = threaded ? MagickGetResourceLimit(ThreadResource) : 1;
  budgets.library.next = 1;
  budgets.decoded.limit = kDecodedInFlightBytes;
  budgets.decoded.next = 1;
  // Frames are decoded and resized side by side and taken in frame order, so
  // messages and errors come as in a serial run.
  // A frame that cannot be read or kept ends the run once the workers are done.
  unsigned failed = 0;
  bool storing = false;
  std::string why;
  std::vector<ColourShare> shares(kColourShares);
  bool completed = runInOrder<Imported>(
      1, st.numFrames,
      [threaded] {
        // The workers are the parallelism; the library's own threads would only crowd
        // them. Its thread setting holds per calling thread, so each worker sets it.
        if (threaded) MagickSetResourceLimit(ThreadResource, 1);
      },
      [&st, &budgets, &shares](unsigned i) { return importOne(st, budgets, shares, i); },
      [&st, &failed, &storing, &why](unsigned i, Imported frame) {
        if (!frame.readable) {
          failed = i;
          why = std::move(frame.why);
          return false;
        }
        storing = !putFrame(st.store, i, std::move(frame.rgba), &why);
        return !storing;
      },
      workers);
  if (storing) storeFailed(why);
  if (!completed) readFailed(st.frames[failed], why);
  for (ColourShare& share : shares) mergeHistogram(st.histogram, std::move(share.colours));
}
