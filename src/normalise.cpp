#include "normalise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "fatal.h"
#include "animation.h"
#include "run_state.h"
#include "ordered_work.h"
#include "power_of_two.h"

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

Rgb pixelAt(MagickWand* wand, ssize_t x, ssize_t y) {
  unsigned char rgb[3] = {0, 0, 0};
  MagickExportImagePixels(wand, x, y, 1, 1, "RGB", CharPixel, rgb);
  return Rgb{rgb[0], rgb[1], rgb[2]};
}

// The top-left colour becomes the image's background, for the bars an extend adds.
Rgb takeTopLeftAsBackground(MagickWand* wand) {
  PixelPtr colour = makePixel();
  MagickGetImagePixelColor(wand, 0, 0, colour.get());
  MagickSetImageBackgroundColor(wand, colour.get());
  return pixelAt(wand, 0, 0);
}

// Gray, CMYK and other spaces are brought to sRGB before their channels are read
// as RGB or laid on an sRGB canvas.
void toSrgb(MagickWand* wand) {
  if (MagickGetImageColorspace(wand) != sRGBColorspace)
    MagickTransformImageColorspace(wand, sRGBColorspace);
}

WandPtr readOrFail(const RunState& st, unsigned i) {
  WandPtr wand = readSourceFrame(st.animations, st.frames[i], st.sources[i]);
  if (wand == nullptr) fatal("ERROR trying to read %s", st.frames[i].c_str());
  toSrgb(wand.get());
  return wand;
}

// The current image of wand laid at (x, y) over a width x height canvas of the
// background colour, as 8-bit RGB. Transparent parts take the background colour.
std::vector<uint8_t> flattenOnBackground(const RunState& st, MagickWand* wand, ssize_t x,
                                         ssize_t y) {
  std::vector<uint8_t> rgb(size_t(st.width) * st.height * 3);
  bool fills = x == 0 && y == 0 && MagickGetImageWidth(wand) == st.width &&
               MagickGetImageHeight(wand) == st.height;
  if (fills && MagickGetImageAlphaChannel(wand) == MagickFalse) {
    MagickExportImagePixels(wand, 0, 0, st.width, st.height, "RGB", CharPixel, rgb.data());
    return rgb;
  }
  WandPtr canvas = makeWand();
  MagickNewImage(canvas.get(), st.width, st.height, st.pw.get());
  composeOver(canvas.get(), wand, x, y);
  MagickExportImagePixels(canvas.get(), 0, 0, st.width, st.height, "RGB", CharPixel, rgb.data());
  return rgb;
}

void setBackground(RunState& st, Rgb colour) {
  st.background = colour;
  st.pw = makePixel();
  PixelSetRed(st.pw.get(), colour.r / 255.0);
  PixelSetGreen(st.pw.get(), colour.g / 255.0);
  PixelSetBlue(st.pw.get(), colour.b / 255.0);
  PixelSetAlpha(st.pw.get(), 1.0);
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
  st.mw = readOrFail(st, 0);
  MagickWand* mw = st.mw.get();
  const uint32_t r = st.opt.r;
  // The recorded size; the limit step may record a size the image does not have yet.
  uint16_t width = static_cast<uint16_t>(MagickGetImageWidth(mw));
  uint16_t height = static_cast<uint16_t>(MagickGetImageHeight(mw));
  bool barsTaken = false;
  Rgb bar{0, 0, 0};
  auto takeBackground = [&] {
    bar = takeTopLeftAsBackground(mw);
    barsTaken = true;
  };

  if (r != 0 && st.opt.s) {
    std::puts("Squishing to resolution limit...");
    if (r < width) {
      resizeImage(mw, nearest_power_of_2(width), nearest_power_of_2(height));
      width = static_cast<uint16_t>(r);
    }
    if (r < height) {
      resizeImage(mw, nearest_power_of_2(width), nearest_power_of_2(height));
      height = static_cast<uint16_t>(r);
    }
  } else if (r != 0) {
    std::puts("Fitting to resolution limit...");
    if (r < width || r < height) {
      if (height < width) {
        size_t rows = sideFrom(r * (double(height) / width));
        std::printf("Letterboxing image to %ux%u.\n", r, unsigned(rows));
        takeBackground();
        resizeImage(mw, r, rows);
      } else if (width < height) {
        size_t columns = sideFrom(r * (double(width) / height));
        std::printf("Pillarboxing image to %ux%u.\n", unsigned(columns), r);
        takeBackground();
        resizeImage(mw, columns, r);
      } else {
        std::printf("Resizing image to %ux%u.\n", r, r);
        resizeImage(mw, r, r);
      }
      width = height = static_cast<uint16_t>(r);
    }
  }

  const bool widthPot = isPowerOfTwo(width) != 0, heightPot = isPowerOfTwo(height) != 0;
  if (!widthPot || !heightPot)
    std::printf("Uh-oh! Image size %hux%hu is not a power of two!\n", width, height);

  if (st.opt.s || (!widthPot && !heightPot)) {
    uint32_t columns = nearest_power_of_2(width), rows = nearest_power_of_2(height);
    std::printf("Resizing image to %ux%u.\n", columns, rows);
    resizeImage(mw, columns, rows);
    // Fitted frames of the first frame's shape take the same change of shape.
    st.shapeScale = (double(columns) / rows) / (double(width) / height);
  } else if (!widthPot) {
    // Letterbox into a square of side height.
    std::printf("Letterboxing image to %ux%u.\n", unsigned(height), unsigned(height));
    takeBackground();
    double ratio = double(height) / width;
    if (ratio < 1.0) {
      resizeImage(mw, height, sideFrom(height * ratio));
      auto y = static_cast<ssize_t>(-0.5 * (height - height * ratio));
      MagickExtentImage(mw, height, height, 0, y);
    } else {
      // The picture is already narrower than the square: centre it across.
      MagickExtentImage(mw, height, height, -ssize_t((height - width) / 2), 0);
    }
  } else if (!heightPot) {
    // Pillarbox into a square of side width.
    std::printf("Pillarboxing image to %ux%u.\n", unsigned(width), unsigned(width));
    takeBackground();
    double ratio = double(width) / height;
    if (ratio < 1.0) {
      resizeImage(mw, sideFrom(width * ratio), width);
      auto x = static_cast<ssize_t>(-0.5 * (width - width * ratio));
      MagickExtentImage(mw, width, width, x, 0);
    } else {
      // The picture is already lower than the square: centre it down.
      MagickExtentImage(mw, width, width, 0, -ssize_t((width - height) / 2));
    }
  }

  st.width = static_cast<uint16_t>(MagickGetImageWidth(mw));
  st.height = static_cast<uint16_t>(MagickGetImageHeight(mw));
  st.ratio1 = double(st.width) / st.height;
  // The bars' colour when bars were made, else the top-left pixel.
  setBackground(st, barsTaken ? bar : pixelAt(mw, 0, 0));
  st.pixels.assign(st.numFrames, {});
  st.pixels[0] = flattenOnBackground(st, mw, 0, 0);
}

namespace {

// One imported frame, as a worker leaves it for the run.
struct Imported {
  bool readable = false;
  std::vector<uint8_t> rgb;
};

Imported importOne(const RunState& st, unsigned i) {
  Imported frame;
  WandPtr wand = readSourceFrame(st.animations, st.frames[i], st.sources[i]);
  frame.readable = wand != nullptr;
  if (!frame.readable) return frame;
  MagickWand* mw = wand.get();
  toSrgb(mw);
  auto columns = static_cast<uint32_t>(MagickGetImageWidth(mw));
  auto rows = static_cast<uint32_t>(MagickGetImageHeight(mw));
  FrameSize size = st.opt.s ? FrameSize{st.width, st.height}
                            : fitSize(columns, rows, st.width, st.height, st.ratio1, st.shapeScale);
  if (!(size == FrameSize{columns, rows})) resizeImage(mw, size.columns, size.rows);
  frame.rgb = flattenOnBackground(st, mw, ssize_t(st.width - size.columns) / 2,
                                  ssize_t(st.height - size.rows) / 2);
  return frame;
}

}  // namespace

void importFrames(RunState& st) {
  std::printf("Importing %d frames...\n", int(st.numFrames));
  bool threaded = workerCount(st.numFrames) > 1;
  // Frames are decoded and resized side by side and taken in frame order, so
  // messages and errors come as in a serial run.
  unsigned failed = 0;
  bool completed = runInOrder<Imported>(
      1, st.numFrames,
      [threaded] {
        // The workers are the parallelism; the library's own threads would only crowd
        // them. Its thread setting holds per calling thread, so each worker sets it.
        if (threaded) MagickSetResourceLimit(ThreadResource, 1);
      },
      [&st](unsigned i) { return importOne(st, i); },
      [&st, &failed](unsigned i, Imported frame) {
        if (!frame.readable) {
          failed = i;
          return false;
        }
        st.pixels[i] = std::move(frame.rgb);
        return true;
      });
  if (!completed) fatal("ERROR trying to read %s", st.frames[failed].c_str());
}
