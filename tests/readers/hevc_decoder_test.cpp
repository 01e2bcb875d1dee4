// SPDX-License-Identifier: GPL-3.0-or-later
// HEIC pictures decoded by FFmpeg's HEVC decoder for libheif: the coded picture,
// the same on one thread as on several.
#include "readers/hevc_decoder.h"

#include <gtest/gtest.h>

#include <libheif/heif.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using ContextPtr = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using HandlePtr = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;
using ImagePtr = std::unique_ptr<heif_image, decltype(&heif_image_release)>;
using OptionsPtr = std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)>;

// The primary image of `file` decoded by libheif into `space` and `chroma` (the
// coded layout for undefined), its HEVC pictures on `threads` threads; null, with
// a failure added, when it cannot be.
ImagePtr decoded(const std::string& file, unsigned threads, heif_colorspace space, heif_chroma chroma) {
  ImagePtr image(nullptr, heif_image_release);
  ContextPtr context(heif_context_alloc(), heif_context_free);
  heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr);
  heif_image_handle* found = nullptr;
  heif_context_get_primary_image_handle(context.get(), &found);
  HandlePtr handle(found, heif_image_handle_release);
  if (handle == nullptr) {
    ADD_FAILURE() << "libheif cannot read the file";
    return image;
  }
  OptionsPtr options(heif_decoding_options_alloc(), heif_decoding_options_free);
  options->strict_decoding = 1;
  useHevcThreads(options.get(), threads);
  heif_image* made = nullptr;
  const heif_error error = heif_decode_image(handle.get(), &made, space, chroma, options.get());
  image.reset(made);
  if (error.code != heif_error_Ok) ADD_FAILURE() << error.message;
  return image;
}

// Each plane of `image`: its channel, sides and depth, then its rows.
std::vector<std::string> planesOf(const heif_image* image) {
  std::vector<std::string> planes;
  for (heif_channel channel : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr, heif_channel_R,
                               heif_channel_G, heif_channel_B, heif_channel_Alpha}) {
    if (!heif_image_has_channel(image, channel)) continue;
    const int width = heif_image_get_width(image, channel);
    const int height = heif_image_get_height(image, channel);
    const int depth = heif_image_get_bits_per_pixel_range(image, channel);
    int stride = 0;
    const uint8_t* rows = heif_image_get_plane_readonly(image, channel, &stride);
    std::string plane = std::to_string(channel) + ": " + std::to_string(width) + "x" +
                        std::to_string(height) + "x" + std::to_string(depth) + "\n";
    const size_t row = size_t(width) * (depth > 8 ? 2 : 1);
    for (int y = 0; y < height; ++y)
      plane.append(reinterpret_cast<const char*>(rows + size_t(y) * size_t(stride)), row);
    planes.push_back(plane);
  }
  return planes;
}

// The RGB samples, and the alpha as gray, of an interleaved RGBA image.
void samplesOf(const heif_image* image, size_t width, size_t height, std::vector<uint8_t>* rgb,
               std::vector<uint8_t>* alpha) {
  int stride = 0;
  const uint8_t* rows = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* p = rows + y * size_t(stride) + 4 * x;
      rgb->insert(rgb->end(), p, p + 3);
      alpha->insert(alpha->end(), 3, p[3]);
    }
}

// YCbCr 4:2:0 with odd sides (chroma planes that round up), the identity matrix's
// GBR planes, and alpha, whose plane is a monochrome picture of its own: each
// decoded by FFmpeg's decoder into the picture that was coded, the same planes on
// one thread and on four.
TEST(HevcDecoder, DecodesLibheifsPicturesOnOneThreadAndOnSeveral) {
  heif_init(nullptr);
  registerHevcDecoder();
  if (LIBHEIF_HAVE_VERSION(1, 21, 0)) GTEST_SKIP() << "libheif threads its own HEVC codec here";
  const auto look = [](size_t x, size_t y) {
    if (x < 40 && y < 30) return Rgba{200, 30, 40, 255};
    return Rgba{uint8_t(40 + x / 2), uint8_t(30 + y / 2), uint8_t(x % 16 < 8 ? 60 : 180),
                uint8_t(x < 90 ? 255 : 40 + y)};
  };
  struct Case {
    const char* name;
    size_t width, height;
    bool alpha;
    int primaries;  // 1: BT.709, coded as YCbCr; 0: none, coded as GBR
    size_t planes;
  };
  for (const Case& c : {Case{"YCbCr, odd sides", 301, 203, false, 1, 3},
                        Case{"YCbCr and alpha", 130, 97, true, 1, 4},
                        Case{"GBR, wider than a CTU row", 1030, 70, false, 0, 3}}) {
    const std::string file =
        heifFile({HeifPicture{c.width, c.height, look, c.alpha, 1, 0, nullptr, c.primaries, 0}}, false);
    ASSERT_FALSE(file.empty()) << c.name;
    const uint64_t before = hevcPicturesDecoded();
    ImagePtr one = decoded(file, 1, heif_colorspace_undefined, heif_chroma_undefined);
    ImagePtr four = decoded(file, 4, heif_colorspace_undefined, heif_chroma_undefined);
    ImagePtr shown = decoded(file, 4, heif_colorspace_RGB, heif_chroma_interleaved_RGBA);
    ASSERT_TRUE(one != nullptr && four != nullptr && shown != nullptr) << c.name;
    // libheif's own codec took none of them: alpha is a picture of its own.
    EXPECT_EQ(hevcPicturesDecoded() - before, c.alpha ? 6u : 3u) << c.name;
    const std::vector<std::string> planes = planesOf(one.get());
    EXPECT_EQ(planes.size(), c.planes) << c.name;
    EXPECT_EQ(planesOf(four.get()), planes) << c.name;
    Picture coded{c.width, c.height, {}};
    Picture codedAlpha{c.width, c.height, {}};
    for (size_t y = 0; y < c.height; ++y)
      for (size_t x = 0; x < c.width; ++x) {
        const Rgba p = look(x, y);
        coded.pixels.push_back(p);
        codedAlpha.pixels.push_back(Rgba{p.a, p.a, p.a, 255});
      }
    std::vector<uint8_t> rgb, alpha;
    samplesOf(shown.get(), c.width, c.height, &rgb, &alpha);
    EXPECT_GT(psnrRgb(coded, rgb), 38.0) << c.name;
    if (c.alpha) {
      EXPECT_GT(psnrRgb(codedAlpha, alpha), 38.0) << c.name;
    }
  }
}

}  // namespace
