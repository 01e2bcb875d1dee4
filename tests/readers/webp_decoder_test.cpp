// SPDX-License-Identifier: GPL-3.0-or-later
// WebP files through libwebp: stills against the same picture as PNG, alpha,
// animations composed as the library composed them, counts from the chunks alone,
// and broken files refused.
#include "readers/webp_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <webp/encode.h>
#include <webp/mux.h>

#include "readers/animation.h"
#include "readers/frame_reader.h"
#include "run/magick.h"
#include "test_support.h"

namespace {

using Look = std::function<Rgba(size_t, size_t)>;

// One frame of a hand-made animation: a lossless picture at an even offset, with
// its disposal and blending.
struct AnimFrame {
  size_t width, height;
  int x, y;
  bool disposeToBackground, blend;
  Look look;
};

// An animated WebP laid out frame by frame by libwebp's muxer, so every blend and
// disposal asked for is in the file.
std::string encodeAnimation(int columns, int rows, const std::vector<AnimFrame>& frames) {
  std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxNew(), WebPMuxDelete);
  std::vector<std::string> pictures;
  for (const AnimFrame& f : frames) pictures.push_back(webpStill(f.width, f.height, f.look, true));
  for (size_t k = 0; k < frames.size(); ++k) {
    WebPMuxFrameInfo info = {};
    info.bitstream.bytes = reinterpret_cast<const uint8_t*>(pictures[k].data());
    info.bitstream.size = pictures[k].size();
    info.x_offset = frames[k].x;
    info.y_offset = frames[k].y;
    info.duration = 100;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method =
        frames[k].disposeToBackground ? WEBP_MUX_DISPOSE_BACKGROUND : WEBP_MUX_DISPOSE_NONE;
    info.blend_method = frames[k].blend ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
    EXPECT_EQ(WebPMuxPushFrame(mux.get(), &info, 1), WEBP_MUX_OK) << "frame " << k;
  }
  WebPMuxAnimParams params = {0, 0};
  EXPECT_EQ(WebPMuxSetAnimationParams(mux.get(), &params), WEBP_MUX_OK);
  EXPECT_EQ(WebPMuxSetCanvasSize(mux.get(), columns, rows), WEBP_MUX_OK);
  WebPData assembled;
  WebPDataInit(&assembled);
  EXPECT_EQ(WebPMuxAssemble(mux.get(), &assembled), WEBP_MUX_OK);
  std::string bytes(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return bytes;
}

// A sticker: an opaque first frame with a soft, partly transparent edge, then
// frames of partly transparent blocks blended over it or replacing it, some
// cleared to the background afterwards.
std::string sticker(bool blendAll) {
  const Look base = [](size_t x, size_t y) {
    const uint8_t edge = uint8_t(std::min<size_t>(255, std::min({x, y, 79 - x, 63 - y}) * 32));
    return Rgba{uint8_t(20 + x * 2), uint8_t(200 - y * 2), 90, edge};
  };
  std::vector<AnimFrame> frames = {{80, 64, 0, 0, false, false, base}};
  for (int k = 1; k < 9; ++k) {
    const uint8_t alpha = uint8_t(k % 3 == 0 ? 255 : 40 + k * 25);
    const Look block = [k, alpha](size_t x, size_t y) {
      if ((x + y) % 7 == 0) return kClear;
      return Rgba{uint8_t(30 * k), uint8_t(x * 9), uint8_t(255 - y * 8), alpha};
    };
    frames.push_back({size_t(10 + k * 2), size_t(8 + k), 2 * (k * 3 % 30), 2 * (k * 5 % 24),
                      k % 4 == 2, blendAll || k % 3 != 1, block});
  }
  return encodeAnimation(80, 64, frames);
}

class Webp : public ToolTest {};

// Every frame is composed as the library's composition composed it before: alpha
// alike, colours within a level. 6.9 draws a frame that does not blend over the
// canvas all the same; such frames are held to the format's rule instead: the
// frame's pixels, transparent ones included, replace the canvas's.
TEST_F(Webp, AnimationsComposeAsTheLibraryComposedThem) {
  ensureMagick();
  for (const bool blendAll : {true, false}) {
    SCOPED_TRACE(blendAll ? "every frame blends" : "some frames replace");
    const std::vector<unsigned char> bytes = bytesOf(sticker(blendAll));
    WebpHeader header;
    std::string why;
    ASSERT_TRUE(readWebpHeader(bytes, &header, &why)) << why;
    EXPECT_EQ(header.images, 9u);
    EXPECT_EQ(countImages(bytes, "s.webp"), 9u);
    WebpAnimation animation;
    ASSERT_TRUE(openWebpAnimation(bytes, &animation, &why)) << why;
    const bool asLibrary = blendAll || ZODIDI_MAGICK_MAJOR >= 7;
    size_t seen = 0, blended = 0;
    const bool composed = composeAll(bytes, "s.webp", 9, [&](uint32_t i, const Image* image) {
      ++seen;
      const uint8_t* canvas = nullptr;
      ASSERT_TRUE(composeNextWebpFrame(animation, &canvas, &why)) << i << ": " << why;
      if (i == 1 && !blendAll) {
        // Frame 1 does not blend: its 12 x 9 block at (6, 10) is on the canvas as it is.
        for (size_t y = 0; y < 9; ++y)
          for (size_t x = 0; x < 12; ++x) {
            const uint8_t* p = canvas + ((10 + y) * 80 + 6 + x) * 4;
            // The encoder keeps no colour under full transparency.
            const Rgba got = (x + y) % 7 == 0 ? Rgba{0, 0, 0, p[3]} : Rgba{p[0], p[1], p[2], p[3]};
            const Rgba want = (x + y) % 7 == 0 ? kClear : Rgba{30, uint8_t(x * 9), uint8_t(255 - y * 8), 65};
            ASSERT_EQ(got, want) << x << "," << y;
          }
      }
      if (!asLibrary) return;
      WandPtr library = makeWand(NewMagickWandFromImage(image));
      ASSERT_EQ(MagickGetImageWidth(library.get()), 80u) << i;
      ASSERT_EQ(MagickGetImageHeight(library.get()), 64u) << i;
      std::vector<uint8_t> want(80 * 64 * 4);
      MagickExportImagePixels(library.get(), 0, 0, 80, 64, "RGBA", CharPixel, want.data());
      size_t wrong = 0;
      for (size_t p = 0; p < want.size(); p += 4) {
        const int alpha = want[p + 3];
        wrong += std::abs(int(canvas[p + 3]) - alpha) > 1;
        if (alpha == 0) continue;  // no colour under full transparency
        if (alpha < 255) ++blended;
        for (int k = 0; k < 3; ++k) wrong += std::abs(int(canvas[p + k]) - want[p + k]) > 1;
      }
      EXPECT_EQ(wrong, 0u) << "frame " << i << ": samples that differ";
    });
    EXPECT_TRUE(composed);
    EXPECT_EQ(seen, 9u);
    if (asLibrary) {
      EXPECT_GT(blended, 1000u) << "the sticker shows little partial alpha";
    }
  }
}

// A photograph-like picture: a block of colour at the top left (for the bars), one at
// the bottom right, a gentle gradient between.
Rgba photo(size_t x, size_t y) {
  if (x < 200 && y < 200) return Rgba{20, 200, 40, 255};
  if (x >= 1500 && y >= 1125) return Rgba{30, 40, 220, 255};
  return Rgba{uint8_t(60 + x / 20), uint8_t(40 + y / 20), 90, 255};
}

// WebP stills, decoded by libwebp at a reduced size, give the lines and the picture
// the same frame as PNG gives.
TEST_F(Webp, StillsGiveThePictureThePngGives) {
  writeImage(path("photo.png"), 2000, 1500, photo, "PNG");
  writeText(path("lossless.webp"), webpStill(2000, 1500, photo, true));
  writeText(path("lossy.webp"), webpStill(2000, 1500, photo, false));
  const Picture reference = resizedByLibrary(path("photo.png"), 256, 192);
  ASSERT_EQ(reference.width, 256u);
  ASSERT_EQ(reference.height, 192u);
  RunResult png = run({"bob", "+photo.png", "+photo.png", "-r", "8"});
  ASSERT_EQ(png.status, 0) << png.out << png.err;
  for (const std::string frame : {"lossless.webp", "lossy.webp"}) {
    RunResult r = run({"bob", "+" + frame, "+" + frame, "-r", "8"});
    ASSERT_EQ(r.status, 0) << frame << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, renamedIn(png.out, "photo.png", frame)) << frame;
    expectFirstTwoChunksNear(reference, frame);
  }
}

// A WebP's alpha is kept: transparent pixels are index 0, a partly transparent edge
// is resized weighed by alpha, and opaque pixels keep their colour.
TEST_F(Webp, AlphaIsKept) {
  const auto disc = [](size_t x, size_t y) {
    const double d = std::hypot(double(x) - 127.5, double(y) - 127.5);
    const double alpha = std::min(1.0, std::max(0.0, (100.0 - d) / 8.0));
    return Rgba{250, 120, 30, uint8_t(std::lround(alpha * 255))};
  };
  writeText(path("disc.webp"), webpStill(256, 256, disc, true));
  writeImage(path("disc.png"), 256, 256, disc, "PNG");
  RunResult r = run({"bob", "+disc.webp", "+disc.webp", "-r", "7"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Picture reference = resizedByLibrary(path("disc.png"), 128, 128);
  ASSERT_EQ(reference.width, 128u);
  EXPECT_EQ(alphaMisses("f100.bmp", reference, 96, 160, 8), 0u);
  EXPECT_EQ(readIndices(path("f100.bmp"))(0, 0), 0);
  const Rgba centre = readPicture(path("f100.bmp")).at(64, 64);
  EXPECT_TRUE(nearRgb(centre, Rgba{250, 120, 30, 255}, 4)) << centre;
}

// Images are counted from the chunks: a still from its first chunk alone, so one
// whose picture data is cut off still counts as one image (and fails only when it
// is decoded); an animation from its frame chunks, none of them decoded.
TEST_F(Webp, ImagesAreCountedFromTheChunks) {
  const std::string still = webpStill(300, 200, photo, false);
  writeText(path("cut.webp"), still.substr(0, 60));
  const std::string animation = sticker(true);
  writeText(path("anim.webp"), animation);
  // The last frame's picture data scribbled over, its chunk headers kept.
  std::string broken = animation;
  const size_t last = animation.rfind("VP8L");
  const size_t length = uint8_t(animation[last + 4]) | size_t(uint8_t(animation[last + 5])) << 8;
  for (size_t at = last + 13; at < last + 8 + length; ++at) broken[at] = char(0x5A);
  writeText(path("scribbled.webp"), broken);
  writeText(path("short.webp"), animation.substr(0, animation.size() - 40));
  static const struct {
    const char* name;
    size_t images;
  } cases[] = {{"cut.webp", 1}, {"anim.webp", 9}, {"scribbled.webp", 9}, {"short.webp", 0}};
  for (const auto& c : cases) EXPECT_EQ(countFrameImages(path(c.name)), c.images) << c.name;
}

}  // namespace
