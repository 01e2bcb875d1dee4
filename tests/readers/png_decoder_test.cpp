// SPDX-License-Identifier: GPL-3.0-or-later
// decodePng against the image library's own PNG reading, kind by kind, and the
// files it must refuse.
#include "readers/png_decoder.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "readers/png_inflate.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kWidth = 37, kHeight = 23;  // odd sides: partial Adam7 blocks and bit packing

struct Rgba16 {
  uint16_t r, g, b, a;
};
using Content = std::function<Rgba16(size_t, size_t)>;

// A 16-bit sample from `levels` evenly spaced ones (2 for black and white, 65536 for all).
uint16_t level(size_t i, uint32_t levels) {
  return uint16_t((i % levels) * 65535 / (levels - 1));
}

Content grays(uint32_t levels) {
  return [levels](size_t x, size_t y) {
    uint16_t v = level(x * 7919 + y * 104729, levels);
    return Rgba16{v, v, v, 65535};
  };
}
Content grayAlpha(uint32_t levels) {
  return [levels](size_t x, size_t y) {
    uint16_t v = level(x * 7919 + y * 104729, levels);
    return Rgba16{v, v, v, level(x * 31 + y * 17 + 5, levels)};
  };
}
Content colours(uint32_t levels, bool alpha) {
  return [levels, alpha](size_t x, size_t y) {
    size_t i = x * 7919 + y * 104729;
    return Rgba16{level(i, levels), level(i * 3 + 1, levels), level(i * 5 + 2, levels),
                  alpha ? level(x * 31 + y * 17 + 5, levels) : uint16_t(65535)};
  };
}
// At most 4 x 4 x 4 colours, with a few alpha levels when asked: fits a palette.
Content few(bool alpha) {
  return [alpha](size_t x, size_t y) {
    size_t i = (x / 3) * 5 + (y / 2) * 11;
    uint16_t a = !alpha ? 65535 : (i % 3 == 0 ? 0 : 65535);
    return Rgba16{level(i, 4), level(i / 4, 4), level(i / 16, 4), a};
  };
}

// The library's PNG writer and the defines that choose the kind of file.
struct Writer {
  const char* colorType;
  const char* bitDepth;
  bool interlace = false;
  bool alpha = false;
  double gamma = 0;          // set on the image when not 0
  const char* keep = "";  // ancillary chunks the writer may add; all others are left out
  bool icc = false;
};

// A small ICC profile that passes libpng's checks of iCCP: the header and one private
// tag of noise, so that the chunk stays longer than libpng's least even compressed.
Bytes iccProfile(bool gray) {
  constexpr uint32_t kTagAt = 144, kTagBytes = 116;
  Bytes p(kTagAt + kTagBytes, 0);
  auto put32 = [&p](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  auto put4 = [&p](size_t at, const char* tag) { std::memcpy(&p[at], tag, 4); };
  put32(0, uint32_t(p.size()));
  put32(8, 0x02100000);
  put4(12, "mntr");
  put4(16, gray ? "GRAY" : "RGB ");
  put4(20, "XYZ ");
  put4(36, "acsp");
  put32(68, 0x0000F6D6);  // the D50 illuminant
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put32(128, 1);
  put4(132, "zodi");
  put32(136, kTagAt);
  put32(140, kTagBytes);
  uint32_t noise = 12345;
  for (uint32_t i = kTagAt; i < p.size(); ++i) p[i] = uint8_t((noise = noise * 1103515245 + 12345) >> 16);
  return p;
}

Bytes writeWithLibrary(const Content& content, const Writer& w) {
  ensureMagick();
  std::vector<uint16_t> pixels;
  for (size_t y = 0; y < kHeight; ++y)
    for (size_t x = 0; x < kWidth; ++x) {
      Rgba16 c = content(x, y);
      pixels.insert(pixels.end(), {c.r, c.g, c.b});
      if (w.alpha) pixels.push_back(c.a);
    }
  WandPtr wand = makeWand();
  EXPECT_EQ(MagickConstituteImage(wand.get(), kWidth, kHeight, w.alpha ? "RGBA" : "RGB",
                                  ShortPixel, pixels.data()),
            MagickTrue);
  MagickSetImageDepth(wand.get(), std::strcmp(w.bitDepth, "16") == 0 ? 16 : 8);
  // Without a colour type the writer picks one: a palette with tRNS it makes only so.
  if (*w.colorType != '\0') MagickSetOption(wand.get(), "png:color-type", w.colorType);
  MagickSetOption(wand.get(), "png:bit-depth", w.bitDepth);
  // Every ancillary chunk the writer makes on its own but the one asked for.
  std::string exclude;
  for (const char* chunk : {"bKGD", "cHRM", "gAMA", "iCCP", "sRGB", "pHYs", "tEXt", "zTXt",
                            "iTXt", "tIME", "date", "EXIF", "vpAg", "zCCP"})
    if (std::strstr(w.keep, chunk) == nullptr) exclude += std::string(exclude.empty() ? "" : ",") + chunk;
  MagickSetOption(wand.get(), "png:exclude-chunk", exclude.c_str());
  if (w.interlace) {
    MagickSetInterlaceScheme(wand.get(), LineInterlace);
    MagickSetImageInterlaceScheme(wand.get(), LineInterlace);
  }
  if (w.gamma != 0) MagickSetImageGamma(wand.get(), w.gamma);
  if (w.icc) {
    Bytes icc = iccProfile(w.colorType[0] == '0' || w.colorType[0] == '4');
    MagickSetImageProfile(wand.get(), "icc", icc.data(), icc.size());
  }
  MagickSetImageFormat(wand.get(), "PNG");
  size_t length = 0;
  unsigned char* blob = MagickGetImageBlob(wand.get(), &length);
  Bytes bytes(blob, blob + length);
  MagickRelinquishMemory(blob);
  return bytes;
}

// Files put together with libspng's encoder, for kinds the library's writer does not
// make: a tRNS colour key on gray and RGB, a palette longer than its tRNS.
struct Built {
  uint8_t colorType, bitDepth;
  bool interlace = false;
  bool trns = true;
  bool srgb = false;
  double gamma = 0;  // a gAMA chunk when not 0
  int filters = -1;  // libspng's SPNG_FILTER_CHOICE flags when not -1
};

Bytes buildWithSpng(const Content& content, const Built& b) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{kWidth, kHeight, b.bitDepth, b.colorType, 0, 0, uint8_t(b.interlace ? 1 : 0)};
  spng_set_ihdr(ctx.get(), &ihdr);
  if (b.filters != -1) spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, b.filters);
  const bool gray = b.colorType == SPNG_COLOR_TYPE_GRAYSCALE ||
                    b.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const bool indexed = b.colorType == SPNG_COLOR_TYPE_INDEXED;
  const bool alpha = b.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     b.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const unsigned channels = (gray || indexed ? 1 : 3) + (alpha ? 1 : 0);
  const uint32_t shift = 16 - b.bitDepth;
  // The key is the colour of pixel (0, 0), so it is sure to occur.
  const Rgba16 key = content(0, 0);
  spng_plte plte{};
  spng_trns trns{};
  trns.gray = uint16_t(key.r >> shift);
  trns.red = uint16_t(key.r >> shift);
  trns.green = uint16_t(key.g >> shift);
  trns.blue = uint16_t(key.b >> shift);
  std::vector<uint32_t> samples;  // per pixel: channel samples or the palette index
  for (size_t y = 0; y < kHeight; ++y)
    for (size_t x = 0; x < kWidth; ++x) {
      Rgba16 c = content(x, y);
      if (indexed) {
        uint32_t i = 0;
        auto same = [&c](const spng_plte_entry& e) {
          return e.red == c.r >> 8 && e.green == c.g >> 8 && e.blue == c.b >> 8;
        };
        while (i < plte.n_entries && !same(plte.entries[i])) ++i;
        if (i == plte.n_entries)
          plte.entries[plte.n_entries++] = {uint8_t(c.r >> 8), uint8_t(c.g >> 8),
                                            uint8_t(c.b >> 8), 255};
        samples.push_back(i);
      } else {
        samples.push_back(c.r >> shift);
        if (!gray) samples.insert(samples.end(), {uint32_t(c.g >> shift), uint32_t(c.b >> shift)});
        if (alpha) samples.push_back(c.a >> shift);
      }
    }
  if (indexed) {
    spng_set_plte(ctx.get(), &plte);
    // Alpha for the first half of the entries only; the rest are opaque.
    trns.n_type3_entries = plte.n_entries / 2;
    for (uint32_t i = 0; i < trns.n_type3_entries; ++i) trns.type3_alpha[i] = uint8_t(i * 37);
  }
  if (b.trns) spng_set_trns(ctx.get(), &trns);
  if (b.srgb) spng_set_srgb(ctx.get(), 0);
  if (b.gamma != 0) spng_set_gama(ctx.get(), b.gamma);

  // Rows in the file's own layout: packed below 8 bits, host-endian at 16.
  const size_t rowBytes = (kWidth * channels * b.bitDepth + 7) / 8;
  Bytes image(rowBytes * kHeight, 0);
  for (size_t y = 0; y < kHeight; ++y)
    for (size_t s = 0; s < kWidth * channels; ++s) {
      uint32_t v = samples[y * kWidth * channels + s];
      unsigned char* row = &image[y * rowBytes];
      if (b.bitDepth == 16) {
        uint16_t host = uint16_t(v);
        std::memcpy(row + s * 2, &host, 2);
      } else {
        size_t bit = s * b.bitDepth;
        row[bit / 8] = uint8_t(row[bit / 8] | v << (8 - b.bitDepth - bit % 8));
      }
    }
  int error = spng_encode_image(ctx.get(), image.data(), image.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(error, 0) << spng_strerror(error);
  size_t length = 0;
  void* png = spng_get_png_buffer(ctx.get(), &length, &error);
  Bytes bytes(static_cast<unsigned char*>(png), static_cast<unsigned char*>(png) + length);
  std::free(png);
  return bytes;
}

// The chunk types of a PNG file in order, space-separated.
std::string chunkTypes(const Bytes& png) {
  std::string types;
  for (size_t at = 8; at + 8 <= png.size();) {
    uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 |
                      uint32_t(png[at + 2]) << 8 | png[at + 3];
    types += std::string(types.empty() ? "" : " ") + std::string(&png[at + 4], &png[at + 8]);
    at += 12 + size_t(length);
  }
  return types;
}

bool hasChunk(const Bytes& png, const std::string& type) {
  return (" " + chunkTypes(png) + " ").find(" " + type + " ") != std::string::npos;
}

// What the rest of the tool reads of a decoded frame.
struct Seen {
  size_t width = 0, height = 0;
  std::vector<uint16_t> rgba;  // 16-bit RGBA, top row first
  bool alpha = false;
  ColorspaceType colorspace = UndefinedColorspace;
  double gamma = 0;
  Bytes icc;
};

Seen see(MagickWand* wand) {
  Seen s;
  s.width = MagickGetImageWidth(wand);
  s.height = MagickGetImageHeight(wand);
  s.rgba.resize(s.width * s.height * 4);
  MagickExportImagePixels(wand, 0, 0, s.width, s.height, "RGBA", ShortPixel, s.rgba.data());
  s.alpha = MagickGetImageAlphaChannel(wand) == MagickTrue;
  s.colorspace = MagickGetImageColorspace(wand);
  s.gamma = MagickGetImageGamma(wand);
  size_t length = 0;
  unsigned char* icc = MagickGetImageProfile(wand, "icc", &length);
  if (icc != nullptr) s.icc.assign(icc, icc + length);
  MagickRelinquishMemory(icc);
  return s;
}

WandPtr readWithLibrary(const Bytes& png) {
  WandPtr wand = makeWand();
  MagickSetFormat(wand.get(), "PNG");
  if (MagickReadImageBlob(wand.get(), png.data(), png.size()) != MagickTrue) return makeWand();
  return wand;
}

struct Kind {
  const char* name;
  std::function<Bytes()> make;
  uint8_t colorType, bitDepth;  // as the file's header must state them
  bool interlaced;
  std::vector<std::string> chunks;  // ancillary chunks the file must hold
};

Kind written(const char* name, const Content& content, const Writer& w, uint8_t colorType,
             uint8_t bitDepth, std::vector<std::string> chunks = {}) {
  return {name, [content, w] { return writeWithLibrary(content, w); }, colorType, bitDepth,
          w.interlace, std::move(chunks)};
}
Kind built(const char* name, const Content& content, const Built& b,
           std::vector<std::string> chunks = {"tRNS"}) {
  return {name,         [content, b] { return buildWithSpng(content, b); },
          b.colorType,  b.bitDepth,
          b.interlace,  std::move(chunks)};
}

TEST(PngDecoder, EveryKindDecodesAsTheLibraryReadsIt) {
  ensureMagick();
  const std::vector<Kind> kinds = {
      written("gray 1-bit", grays(2), {"0", "1"}, 0, 1),
      written("gray 2-bit", grays(4), {"0", "2"}, 0, 2),
      written("gray 4-bit", grays(16), {"0", "4"}, 0, 4),
      written("gray 8-bit", grays(256), {"0", "8"}, 0, 8),
      written("gray 16-bit", grays(65536), {"0", "16"}, 0, 16),
      written("gray+alpha 8-bit", grayAlpha(256), {"4", "8", false, true}, 4, 8),
      written("gray+alpha 16-bit", grayAlpha(65536), {"4", "16", false, true}, 4, 16),
      written("RGB 8-bit", colours(256, false), {"2", "8"}, 2, 8),
      written("RGB 16-bit", colours(65536, false), {"2", "16"}, 2, 16),
      written("RGBA 8-bit", colours(256, true), {"6", "8", false, true}, 6, 8),
      written("RGBA 16-bit", colours(65536, true), {"6", "16", false, true}, 6, 16),
      written("palette", few(false), {"3", "8"}, 3, 8),
      written("palette 4-bit", grays(16), {"3", "4"}, 3, 4),
      written("palette with tRNS", few(true), {"", "8", false, true}, 3, 8, {"tRNS"}),
      written("interlaced RGB 8-bit", colours(256, false), {"2", "8", true}, 2, 8),
      written("interlaced gray 16-bit", grays(65536), {"0", "16", true}, 0, 16),
      written("interlaced gray 1-bit", grays(2), {"0", "1", true}, 0, 1),
      written("interlaced RGBA 16-bit", colours(65536, true), {"6", "16", true, true}, 6, 16),
      written("interlaced palette with tRNS", few(true), {"", "8", true, true}, 3, 8, {"tRNS"}),
      written("iCCP", colours(256, true), {"6", "8", false, true, 0, "iCCP,sRGB,zTXt", true}, 6, 8,
              {"iCCP"}),
      written("iCCP gray", grays(256), {"0", "8", false, false, 0, "iCCP,sRGB,zTXt", true}, 0, 8,
              {"iCCP"}),
      built("gray 1-bit with tRNS", grays(2), {0, 1}),
      built("gray 2-bit with tRNS", grays(4), {0, 2}),
      built("gray 8-bit with tRNS", grays(256), {0, 8}),
      built("gray 16-bit with tRNS", grays(65536), {0, 16}),
      built("RGB 8-bit with tRNS", colours(256, false), {2, 8}),
      built("RGB 16-bit with tRNS", colours(65536, false), {2, 16}),
      built("interlaced RGB 16-bit with tRNS", colours(65536, false), {2, 16, true}),
      built("palette with a short tRNS", few(false), {3, 8}),
      built("sRGB", colours(256, false), {2, 8, false, false, true}, {"sRGB"}),
      built("sRGB beside a gAMA of 1.0", grays(256), {0, 8, false, false, true, 1.0},
            {"sRGB", "gAMA"}),
      built("gAMA 0.3 gray 16-bit with tRNS", grays(65536), {0, 16, false, true, false, 0.3},
            {"gAMA", "tRNS"}),
      built("palette 8-bit without tRNS", few(false), {3, 8, false, false}, {}),
      // Written by libspng too: ImageMagick 7's writer leaves gAMA out for these.
      built("gAMA 0.7", colours(256, false), {2, 8, false, false, false, 0.7}, {"gAMA"}),
      built("gAMA 1.0 gray", grays(256), {0, 8, false, false, false, 1.0}, {"gAMA"}),
      built("gAMA 1.0 RGB", colours(256, false), {2, 8, false, false, false, 1.0}, {"gAMA"}),
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const Bytes png = k.make();
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png[24], k.bitDepth) << "the fixture's bit depth";
    EXPECT_EQ(png[25], k.colorType) << "the fixture's colour type";
    EXPECT_EQ(png[28], k.interlaced ? 1 : 0) << "the fixture's interlace method";
    for (const std::string& chunk : k.chunks) EXPECT_TRUE(hasChunk(png, chunk)) << chunk << " in " << chunkTypes(png);

    WandPtr library = readWithLibrary(png);
    ASSERT_EQ(MagickGetNumberImages(library.get()), 1u);
    std::string why;
    WandPtr ours = decodePng(png, &why);
    ASSERT_NE(ours, nullptr) << why;
    EXPECT_EQ(why, "");
    EXPECT_EQ(MagickGetNumberImages(ours.get()), 1u);

    const Seen want = see(library.get()), got = see(ours.get());
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_EQ(got.alpha, want.alpha);
    // Where a file has both, the PNG standard has sRGB take the place of gAMA, as
    // ImageMagick 6.9's reader and this decoder do; 7.1's reader lets gAMA win and
    // takes the file as linear. Its pixels are the same either way.
    const bool gammaWins = ZODIDI_MAGICK_MAJOR >= 7 && hasChunk(png, "sRGB") && hasChunk(png, "gAMA");
    if (!gammaWins) {
      EXPECT_EQ(got.colorspace, want.colorspace);
      // ImageMagick 7 keeps the gamma in single precision.
      EXPECT_NEAR(got.gamma, want.gamma, 1e-5);
    }
    EXPECT_EQ(got.icc, want.icc);
    EXPECT_EQ(got.icc.empty(), !hasChunk(png, "iCCP")) << "an ICC profile exactly when iCCP";
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < want.rgba.size(); ++i)
      if (got.rgba[i] != want.rgba[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at pixel " << first / 4 << " channel " << first % 4 << ": "
                          << got.rgba[first] << " against " << want.rgba[first];
  }
}

// `png` with the sides in its header replaced, the header's CRC made to match.
Bytes withSides(Bytes png, uint32_t width, uint32_t height) {
  auto put32 = [&png](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put32(16, width);
  put32(20, height);
  // over the type and the 13 bytes of IHDR
  put32(29, crc32(std::string(reinterpret_cast<const char*>(&png[12]), 17)));
  return png;
}

TEST(PngDecoder, HostileAndBrokenFilesAreRefusedWithAReason) {
  ensureMagick();
  const Bytes rgb = writeWithLibrary(colours(256, false), {"2", "8"});
  const uint32_t widthLimit = uint32_t(GetMagickResourceLimit(WidthResource));
  const std::string text = readText(FUZZ_REGRESSIONS "/decode_frame/png-text-chunk-of-2gib.png");
  static_assert(kWidth * kHeight > 64, "the truncation below must cut the picture data");
  const struct {
    const char* name;
    Bytes png;
    std::string reason;  // a part of the reason given
  } cases[] = {
      {"a 98-byte file stating a 2 GiB tEXt chunk", Bytes(text.begin(), text.end()),
       "the file ends before its closing chunk"},
      {"a header of 100000 x 100000", withSides(rgb, 100000, 100000), "past the limit of"},
      {"a side one past the library's width limit", withSides(rgb, widthLimit + 1, 1),
       "past the limit of " + std::to_string(std::min(widthLimit, 65535u)) + " a side"},
      {"a header of 9000 x 9000 over a few hundred bytes", withSides(rgb, 9000, 9000),
       "too short for the 9000 x 9000 pixels"},
      {"a file cut inside its picture data", Bytes(rgb.begin(), rgb.end() - 40),
       "ends inside its picture data"},
      {"a file cut after its header", Bytes(rgb.begin(), rgb.begin() + 33),
       "ends before its picture data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    WandPtr wand = decodePng(c.png, &why);
    EXPECT_EQ(wand, nullptr);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// Pixels, sides and layout alike, for the tests below.
void expectSamePixels(const DecodedPixels& got, const DecodedPixels& want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_STREQ(got.map, want.map);
  EXPECT_EQ(got.storage, want.storage);
  ASSERT_EQ(got.pixels.size(), want.pixels.size());
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < want.pixels.size(); ++i)
    if (got.pixels[i] != want.pixels[i] && differ++ == 0) first = i;
  EXPECT_EQ(differ, 0u) << "first at byte " << first;
}

// Rows of 8-bit samples are inflated and unfiltered by the decoder itself; an
// interlaced file of the same pixels goes through libspng, which is the reference.
TEST(PngDecoder, PlainRowsUnderEveryFilterDecodeAsLibspngDecodesThem) {
  const struct {
    const char* name;
    uint8_t colorType;
    Content content;
  } kinds[] = {
      {"gray", SPNG_COLOR_TYPE_GRAYSCALE, grays(256)},
      {"gray+alpha", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, grayAlpha(256)},
      {"RGB", SPNG_COLOR_TYPE_TRUECOLOR, colours(256, false)},
      {"RGBA", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, colours(256, true)},
  };
  const struct {
    const char* name;
    int choice;
  } filters[] = {
      {"none", SPNG_FILTER_CHOICE_NONE}, {"sub", SPNG_FILTER_CHOICE_SUB},
      {"up", SPNG_FILTER_CHOICE_UP},     {"average", SPNG_FILTER_CHOICE_AVG},
      {"paeth", SPNG_FILTER_CHOICE_PAETH}, {"all five", SPNG_FILTER_CHOICE_ALL},
  };
  for (const auto& kind : kinds)
    for (const auto& filter : filters) {
      Built plain{kind.colorType, 8, false, false};
      plain.filters = filter.choice;
      Built interlaced = plain;
      interlaced.interlace = true;
      const Bytes ours = buildWithSpng(kind.content, plain);
      const Bytes reference = buildWithSpng(kind.content, interlaced);
      for (uint32_t shrink : {1u, 2u, 5u}) {
        SCOPED_TRACE(std::string(kind.name) + ", " + filter.name + ", shrink " +
                     std::to_string(shrink));
        ASSERT_EQ(ours[28], 0) << "the fixture is not interlaced";
        ASSERT_EQ(reference[28], 1) << "the reference is interlaced";
        DecodedPixels got, want;
        std::string why;
        ASSERT_TRUE(decodePngPixels(ours, &got, &why, shrink)) << why;
        ASSERT_TRUE(decodePngPixels(reference, &want, &why, shrink)) << why;
        expectSamePixels(got, want);
        const size_t channels = std::strlen(want.map);
        EXPECT_TRUE(inflatePngRows(ours, {uint32_t(kWidth), uint32_t(kHeight), channels}, nullptr,
                                   [](const unsigned char*, uint32_t) {}))
            << "the file is one the decoder inflates itself";
      }
    }
}

// A 4 x 3 RGB file put together chunk by chunk: the signature and IHDR, then `rest`.
std::string rgb4x3(const std::string& rest) { return pngHead(4, 3) + rest; }

std::string withBadCrc(std::string chunk) {
  chunk.back() = char(chunk.back() ^ 1);
  return chunk;
}

// Files that are odd from their picture data on get the verdict libspng gives them,
// whether the decoder's own inflate takes them or leaves them to libspng.
TEST(PngDecoder, OddPictureDataGetsLibspngsVerdict) {
  std::string pixels;  // 4 x 3 RGB, every sample different
  for (int i = 0; i < 36; ++i) pixels.push_back(char(i * 7 + 3));
  std::string rows;  // the same, each row under filter 0
  for (int y = 0; y < 3; ++y) rows += '\0' + pixels.substr(size_t(y) * 12, 12);
  const std::string stream = zlibStored(rows), end = pngChunk("IEND", "");
  const std::string idat = pngChunk("IDAT", stream);
  std::string badFilter = rows;
  badFilter[13] = '\x05';
  std::string badAdler = stream;
  badAdler.back() = char(badAdler.back() ^ 1);
  const struct {
    const char* name;
    std::string png;
    const char* reason;  // a part of the reason given; null when it decodes
    bool inflatedOwn = false;  // taken by inflatePngRows rather than left to libspng
  } cases[] = {
      {"text after the picture data", rgb4x3(idat + pngChunk("tEXt", std::string("date:create\0x", 13)) + end),
       nullptr, true},
      {"an ancillary chunk with a bad checksum after it",
       rgb4x3(idat + withBadCrc(pngChunk("zzZz", "abc")) + end), nullptr, true},
      {"the stream split over three chunks, one empty",
       rgb4x3(pngChunk("IDAT", stream.substr(0, 9)) + pngChunk("IDAT", "") +
              pngChunk("IDAT", stream.substr(9)) + end),
       nullptr, true},
      {"bytes after the stream in its chunk", rgb4x3(pngChunk("IDAT", stream + "junk") + end),
       nullptr, true},
      {"a stream that gives a row more", rgb4x3(pngChunk("IDAT", zlibStored(rows + rows.substr(0, 13))) + end),
       nullptr},
      {"bytes after IEND", rgb4x3(idat + end + "trailing"), nullptr, true},
      {"a bad checksum on the picture data", rgb4x3(withBadCrc(idat) + end),
       "invalid chunk checksum"},
      {"a bad checksum on a later IDAT chunk",
       rgb4x3(idat + withBadCrc(pngChunk("IDAT", "")) + end), "invalid chunk checksum"},
      {"a bad checksum on IEND", rgb4x3(idat + withBadCrc(end)), "invalid chunk checksum"},
      {"IEND with data", rgb4x3(idat + pngChunk("IEND", "x")), "invalid chunk length"},
      {"a filter of 5", rgb4x3(pngChunk("IDAT", zlibStored(badFilter)) + end),
       "invalid scanline filter"},
      {"a stream a byte short", rgb4x3(pngChunk("IDAT", zlibStored(rows.substr(0, rows.size() - 1))) + end),
       "ends inside its picture data"},
      {"a bad stream checksum", rgb4x3(pngChunk("IDAT", badAdler) + end), "IDAT stream error"},
      {"an unknown critical chunk after it", rgb4x3(idat + pngChunk("ZZZZ", "") + end),
       "unknown critical chunk"},
      {"picture data after text", rgb4x3(idat + pngChunk("tEXt", std::string("a\0b", 3)) + idat + end),
       "invalid chunk position"},
      {"no IEND", rgb4x3(idat), "the file ends before its closing chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png(c.png.begin(), c.png.end());
    DecodedPixels got;
    std::string why;
    const bool decoded = decodePngPixels(png, &got, &why);
    unsigned rowsTaken = 0;
    EXPECT_EQ(inflatePngRows(png, {4, 3, 3}, nullptr,
                             [&rowsTaken](const unsigned char*, uint32_t) { ++rowsTaken; }),
              c.inflatedOwn);
    EXPECT_EQ(rowsTaken, c.inflatedOwn ? 3u : 0u) << "rows are handed on only from a sound file";
    if (c.reason == nullptr) {
      ASSERT_TRUE(decoded) << why;
      DecodedPixels want;
      want.width = 4;
      want.height = 3;
      want.map = "RGB";
      want.pixels.assign(pixels.begin(), pixels.end());
      expectSamePixels(got, want);
    } else {
      EXPECT_FALSE(decoded);
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}


}  // namespace
