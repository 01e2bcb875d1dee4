// SPDX-License-Identifier: GPL-3.0-or-later
// Files with several images: composing their images against the library's own
// CoalesceImages, and choosing them with selections through the real binary.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "readers/animation.h"
#include "readers/frame_reader.h"
#include "run/magick.h"
#include "test_support.h"

namespace {

// One image of a generated animation: a block of one colour drawn at (x, y) on the
// canvas, its top-left quarter transparent when `hole`; image 0 fills the canvas
// with four bands instead.
struct Layer {
  size_t width, height;
  ssize_t x, y;
  DisposeType dispose;
  Rgba colour;
  bool hole;
};

Rgba layerPixel(const Layer& layer, size_t index, size_t x, size_t y) {
  if (index == 0) {
    static const Rgba bands[] = {{10, 20, 30, 255}, {200, 30, 40, 255}, {40, 180, 60, 255},
                                 {50, 60, 210, 255}};
    return bands[x * 4 / layer.width];
  }
  if (layer.hole && x < layer.width / 2 && y < layer.height / 2) return kClear;
  return layer.colour;
}

void writeLayers(const std::string& path, const std::string& format, size_t columns, size_t rows,
                 const std::vector<Layer>& layers) {
  ensureMagick();
  WandPtr sequence = makeWand();
  for (size_t k = 0; k < layers.size(); ++k) {
    const Layer& layer = layers[k];
    std::vector<uint8_t> rgba(layer.width * layer.height * 4);
    for (size_t y = 0; y < layer.height; ++y)
      for (size_t x = 0; x < layer.width; ++x) {
        Rgba c = layerPixel(layer, k, x, y);
        uint8_t* p = &rgba[(y * layer.width + x) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
      }
    WandPtr image = makeWand();
    ASSERT_EQ(MagickConstituteImage(image.get(), layer.width, layer.height, "RGBA", CharPixel,
                                    rgba.data()),
              MagickTrue);
    MagickSetImagePage(image.get(), columns, rows, layer.x, layer.y);
    MagickSetImageDispose(image.get(), layer.dispose);
    MagickSetImageDelay(image.get(), 10);
    MagickAddImage(sequence.get(), image.get());
  }
  MagickSetOption(sequence.get(), "webp:lossless", "true");
  MagickResetIterator(sequence.get());
  ASSERT_EQ(MagickWriteImages(sequence.get(), (format + ":" + path).c_str(), MagickTrue),
            MagickTrue)
      << path;
}

// An optimised animation of `count` images on a canvas of columns x rows: small
// blocks at offsets over the bands, half of them with a transparent corner, the
// disposals going round none, background and previous.
std::vector<Layer> optimisedLayers(size_t count, size_t columns, size_t rows) {
  static const DisposeType kDisposals[] = {NoneDispose, BackgroundDispose, PreviousDispose};
  std::vector<Layer> layers = {{columns, rows, 0, 0, NoneDispose, kBlack, false}};
  for (size_t k = 1; k < count; ++k) {
    size_t width = 8 + k % 5 * 3, height = 6 + k % 4 * 3;
    layers.push_back({width, height, ssize_t(k * 7 % (columns - width)),
                      ssize_t(k * 5 % (rows - height)), kDisposals[k % 3],
                      Rgba{uint8_t(40 + k * 9), uint8_t(250 - k * 7), uint8_t(k * 13), 255},
                      k % 2 == 1});
  }
  return layers;
}

// The pixels of an image as 16-bit RGBA.
std::vector<uint16_t> pixelsOf(MagickWand* wand) {
  size_t columns = MagickGetImageWidth(wand), rows = MagickGetImageHeight(wand);
  std::vector<uint16_t> pixels(columns * rows * 4);
  MagickExportImagePixels(wand, 0, 0, columns, rows, "RGBA", ShortPixel, pixels.data());
  return pixels;
}

// Counts the frames of an animated WebP that are blended over the canvas and those
// that replace it (ANMF flags bit 1), read from the file's chunks.
void countWebpBlends(const std::vector<unsigned char>& b, size_t* blended, size_t* replacing) {
  *blended = *replacing = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    size_t length = size_t(b[at + 4]) | size_t(b[at + 5]) << 8 | size_t(b[at + 6]) << 16 |
                    size_t(b[at + 7]) << 24;
    if (at + 24 <= b.size() && std::memcmp(&b[at], "ANMF", 4) == 0)
      ++*((b[at + 8 + 15] & 0x02) != 0 ? replacing : blended);
    at += 8 + length + (length & 1);
  }
}

class Animation : public ToolTest {};

// Every image is composed exactly as the library's CoalesceImages composes the
// whole file, across several decoding batches.
TEST_F(Animation, ImagesAreComposedAsCoalesceImagesComposesThem) {
  static const struct {
    const char* format;
    const char* file;
  } cases[] = {{"GIF", "t.gif"}, {"WEBP", "t.webp"}, {"TIFF", "t.tif"}};
  for (const auto& c : cases) {
    if (!readsFormat(c.format)) {
      std::cout << "note: the library has no " << c.format << " delegate; not tested\n";
      continue;
    }
    writeLayers(path(c.file), c.format, 64, 48, optimisedLayers(21, 64, 48));
    WandPtr library = makeWand();
    ASSERT_EQ(MagickReadImage(library.get(), path(c.file).c_str()), MagickTrue) << c.file;
    const size_t count = MagickGetNumberImages(library.get());
    // The fixture holds what the composition must handle.
    bool offsets = false, disposals[3] = {false, false, false};
    for (size_t i = 0; i < count; ++i) {
      MagickSetIteratorIndex(library.get(), ssize_t(i));
      size_t w, h;
      ssize_t x, y;
      MagickGetImagePage(library.get(), &w, &h, &x, &y);
      offsets = offsets || x != 0 || y != 0;
      DisposeType d = MagickGetImageDispose(library.get());
      if (d == NoneDispose || d == UndefinedDispose) disposals[0] = true;
      if (d == BackgroundDispose) disposals[1] = true;
      if (d == PreviousDispose) disposals[2] = true;
    }
    // The TIFF writer keeps no offsets; its pages still go through the composition.
    if (std::string(c.format) != "TIFF") {
      EXPECT_TRUE(offsets) << c.file << ": no image at an offset";
    }
    if (std::string(c.format) == "GIF") {
      EXPECT_TRUE(disposals[0] && disposals[1] && disposals[2]) << c.file;
    }

    WandPtr coalesced = makeWand(MagickCoalesceImages(library.get()));
    ASSERT_NE(coalesced, nullptr) << c.file;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFrameBytes(path(c.file), &bytes)) << c.file;
    // The encoder writes frames of both blend modes, which 7 composes differently.
    if (std::string(c.format) == "WEBP") {
      size_t blended = 0, replacing = 0;
      countWebpBlends(bytes, &blended, &replacing);
      EXPECT_GT(blended, 0u) << c.file;
      EXPECT_GT(replacing, 1u) << c.file << ": no frame past the first replaces the canvas";
    }
    ASSERT_EQ(countImages(bytes, c.file), count) << c.file;
    size_t seen = 0;
    bool composed = composeAll(bytes, c.file, uint32_t(count), [&](uint32_t i, const Image* image) {
      ++seen;
      WandPtr ours = makeWand(NewMagickWandFromImage(image));
      MagickSetIteratorIndex(coalesced.get(), i);
      ASSERT_EQ(MagickGetImageWidth(ours.get()), MagickGetImageWidth(coalesced.get()))
          << c.file << " #" << i;
      ASSERT_EQ(MagickGetImageHeight(ours.get()), MagickGetImageHeight(coalesced.get()))
          << c.file << " #" << i;
      std::vector<uint16_t> want = pixelsOf(coalesced.get()), got = pixelsOf(ours.get());
      size_t wrong = 0;
      for (size_t p = 0; p < want.size(); ++p) wrong += want[p] != got[p] ? 1 : 0;
      EXPECT_EQ(wrong, 0u) << c.file << " #" << i << ": channel values that differ";
    });
    EXPECT_TRUE(composed) << c.file;
    EXPECT_EQ(seen, count) << c.file;
  }
}

// A slice of a GIF decodes to the same images as the whole file, including what the
// decoder carries over from earlier images.
TEST_F(Animation, SlicesDecodeAsTheWholeFile) {
  writeLayers(path("t.gif"), "GIF", 64, 48, optimisedLayers(12, 64, 48));
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(readFrameBytes(path("t.gif"), &bytes));
  ImageListPtr all = decodeImages(bytes, "t.gif", 0, 12);
  ASSERT_NE(all, nullptr);
  for (uint32_t first : {0u, 1u, 5u, 11u}) {
    uint32_t lead = 9;
    std::vector<unsigned char> slice = sliceImages(bytes, first, 12 - first, &lead);
    ASSERT_FALSE(slice.empty()) << first;
    EXPECT_EQ(lead, 0u) << first;
    ImageListPtr part = decodeImages(slice, "t.gif", 0, 12 - first);
    ASSERT_NE(part, nullptr) << first;
    for (uint32_t i = first; i < 12; ++i) {
      const Image* a = GetImageFromList(all.get(), ssize_t(i));
      const Image* b = GetImageFromList(part.get(), ssize_t(i - first));
      EXPECT_EQ(a->page.x, b->page.x) << first << " #" << i;
      EXPECT_EQ(a->page.width, b->page.width) << first << " #" << i;
      EXPECT_EQ(a->dispose, b->dispose) << first << " #" << i;
      WandPtr wa = makeWand(NewMagickWandFromImage(a)), wb = makeWand(NewMagickWandFromImage(b));
      EXPECT_EQ(pixelsOf(wa.get()), pixelsOf(wb.get())) << first << " #" << i;
    }
  }
  uint32_t lead = 0;
  EXPECT_TRUE(sliceImages(bytes, 10, 3, &lead).empty());
}

// Frames of an animation go through the whole run composed, out of order and the
// same image twice, the first frame a selected one: each chunk shows its image as
// CoalesceImages gives it, transparent parts in the background colour.
TEST_F(Animation, ChunksShowTheComposedImages) {
  writeLayers(path("t.gif"), "GIF", 64, 64, optimisedLayers(21, 64, 64));
  RunResult r = run({"bob", "+t.gif#17", "+t.gif", "+t.gif#2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<size_t> images = {17};
  for (size_t i = 0; i < 21; ++i) images.push_back(i);
  images.push_back(2);
  WandPtr library = makeWand();
  ASSERT_EQ(MagickReadImage(library.get(), path("t.gif").c_str()), MagickTrue);
  WandPtr coalesced = makeWand(MagickCoalesceImages(library.get()));
  MagickSetIteratorIndex(coalesced.get(), 17);
  std::vector<uint16_t> top = pixelsOf(coalesced.get());
  const Rgba background{uint8_t(top[0] / 257), uint8_t(top[1] / 257), uint8_t(top[2] / 257), 255};
  for (size_t frame = 0; frame < images.size(); ++frame) {
    std::string chunk = path("f" + std::to_string(frame) + "00.bmp");
    Picture picture = readPicture(chunk);
    ASSERT_EQ(picture.width, 64u) << chunk;
    MagickSetIteratorIndex(coalesced.get(), ssize_t(images[frame]));
    std::vector<uint16_t> want = pixelsOf(coalesced.get());
    size_t wrong = 0;
    for (size_t p = 0; p < 64 * 64; ++p) {
      Rgba expected = want[p * 4 + 3] == 0
                          ? background
                          : Rgba{uint8_t(want[p * 4] / 257), uint8_t(want[p * 4 + 1] / 257),
                                 uint8_t(want[p * 4 + 2] / 257), 255};
      if (picture.pixels[p] != expected && wrong++ == 0)
        ADD_FAILURE() << "frame " << frame << " (t.gif#" << images[frame] << ") at "
                      << p % 64 << "," << p / 64 << ": " << picture.pixels[p] << " for "
                      << expected;
    }
    EXPECT_EQ(wrong, 0u) << "frame " << frame;
  }
}

// Five full images of one colour each, so a chunk shows which image it is.
const Rgba kImageColours[] = {{250, 0, 0, 255},
                              {0, 250, 0, 255},
                              {0, 0, 250, 255},
                              {250, 250, 0, 255},
                              {0, 250, 250, 255}};

// Frames of one file go to different threads. The library keys its per-thread view
// of a pixel cache by OpenMP thread number, 0 on each of those threads, so two frames
// that shared a cache (a clone of the canvas and the copy kept for a later ask) would
// be read through one view at once. Each frame handed out has a cache of its own.
TEST_F(Animation, FramesHandedOutHaveTheirOwnPixels) {
  const std::string file = path("t.gif");
  writeLayers(file, "GIF", 64, 48, optimisedLayers(6, 64, 48));
  AnimationSet set;
  for (uint32_t image : {3u, 3u, 2u}) wantImage(set, file, 6, image);
  WandPtr first = readSourceFrame(set, file, FrameSource{3, 6, {}});
  WandPtr again = readSourceFrame(set, file, FrameSource{3, 6, {}});
  WandPtr earlier = readSourceFrame(set, file, FrameSource{2, 6, {}});
  ASSERT_TRUE(first != nullptr && again != nullptr && earlier != nullptr);
  const Image* a = GetImageFromMagickWand(first.get());
  const Image* b = GetImageFromMagickWand(again.get());
  const Image* c = GetImageFromMagickWand(earlier.get());
  EXPECT_NE(a->cache, b->cache);
  EXPECT_NE(a->cache, c->cache);
  EXPECT_EQ(pixelsOf(first.get()), pixelsOf(again.get()));
}

// A GIF of count + 1 images of 16 x 16: image 0 the bands writeLayers draws first,
// then image k + 1 all of kImageColours[k % 5].
void writeColours(const std::string& path, size_t count) {
  std::vector<Layer> layers = {{16, 16, 0, 0, NoneDispose, kBlack, false}};  // the bands
  for (size_t k = 0; k < count; ++k)
    layers.push_back({16, 16, 0, 0, NoneDispose, kImageColours[k % 5], false});
  writeLayers(path, "GIF", 16, 16, layers);
}

class Selections : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // d.gif: the bands, then colours 0 to 4 (images 1 to 5).
    writeColours(path("d.gif"), 5);
    std::filesystem::create_directory(path("w"));
    writeColours(path("w/a.gif"), 2);
    writeColours(path("w/b.gif"), 2);
    writeSolid(path("one.png"), 16, 16, kWhite);
  }
};

// Every selection form, alone and after a pattern; each chunk shows the image picked.
TEST_F(Selections, EachFormPicksItsImages) {
  static const struct {
    std::vector<std::string> sources;
    std::vector<std::string> shown;
    std::vector<int> colours;  // index into kImageColours of each frame; -1 white
  } cases[] = {
      {{"d.gif#3"}, {"d.gif#3"}, {2}},
      {{"d.gif#2-4"}, {"d.gif#2", "d.gif#3", "d.gif#4"}, {1, 2, 3}},
      {{"d.gif#4-"}, {"d.gif#4", "d.gif#5"}, {3, 4}},
      {{"d.gif#1-5/2"}, {"d.gif#1", "d.gif#3", "d.gif#5"}, {0, 2, 4}},
      {{"d.gif#1-/3"}, {"d.gif#1", "d.gif#4"}, {0, 3}},
      {{"d.gif#5", "d.gif#1"}, {"d.gif#5", "d.gif#1"}, {4, 0}},
      {{"w/*.gif#1-2"}, {"w/a.gif#1", "w/a.gif#2", "w/b.gif#1", "w/b.gif#2"}, {0, 1, 0, 1}},
      {{"one.png#0"}, {"one.png"}, {-1}},
      {{"one.png", "d.gif#5-5"}, {"one.png", "d.gif#5"}, {-1, 4}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"bob"};
    std::string what;
    for (const std::string& s : c.sources) args.push_back("+" + s), what += " +" + s;
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
    std::string lines = header("bob") + frameLines(c.shown);
    EXPECT_EQ(r.out.substr(0, lines.size()), lines) << what;
    for (size_t frame = 0; frame < c.colours.size(); ++frame) {
      std::string chunk = path("f" + std::to_string(frame) + "00.bmp");
      if (!fileExists(chunk)) {
        ADD_FAILURE() << what << ": no " << chunk;
        continue;
      }
      Rgba want = c.colours[frame] < 0 ? kWhite : kImageColours[c.colours[frame]];
      EXPECT_EQ(readPicture(chunk).at(8, 8), want) << what << " frame " << frame;
    }
    TearDown();
    SetUp();
  }
}

// A bad selection ends the run at parse time with one line, and nothing is written.
TEST_F(Selections, BadOnesEndTheRunBeforeAnythingIsWritten) {
  const std::string forms =
      "not a frame selection (N, A-B, A-, Ns, As-Bs, As-; a range or nothing then /S or /Rfps)";
  const struct {
    const char* source;
    std::string line;
  } cases[] = {
      {"d.gif#x", "d.gif#x: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#", "d.gif#: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#-2", "d.gif#-2: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#1-2-3", "d.gif#1-2-3: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#2/2", "d.gif#2/2: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#0-4/0", "d.gif#0-4/0: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#0-/x", "d.gif#0-/x: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#+1", "d.gif#+1: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#1-3/", "d.gif#1-3/: " + forms + ", d.gif holds 6 frames"},
      {"d.gif#6", "d.gif#6: no such frames, d.gif holds 6 frames"},
      {"d.gif#4-2", "d.gif#4-2: a backwards range (it ends before it starts), d.gif holds 6 frames"},
      {"d.gif#2-6", "d.gif#2-6: no such frames, d.gif holds 6 frames"},
      {"d.gif#6-", "d.gif#6-: no such frames, d.gif holds 6 frames"},
      {"d.gif#99999999999", "d.gif#99999999999: no such frames, d.gif holds 6 frames"},
      {"one.png#1", "one.png#1: no such frames, one.png holds 1 frame"},
      {"w/*.gif#3", "w/a.gif#3: no such frames, w/a.gif holds 3 frames"},
  };
  const std::vector<std::string> before = folderEntries();
  for (const auto& c : cases) {
    RunResult r = run({"bob", "+one.png", std::string("+") + c.source, "+d.gif"});
    EXPECT_EQ(r.status, 1) << c.source;
    EXPECT_EQ(r.out, header("bob") + frameLines({"one.png"}) + c.line + "\n") << c.source;
    EXPECT_EQ(folderEntries(), before) << c.source;
  }
}

// The frame limit counts every image, across files, before any is decoded.
TEST_F(Selections, TheLimitCountsEveryImage) {
  std::vector<Layer> layers(200, Layer{2, 2, 0, 0, NoneDispose, kRed, false});
  writeLayers(path("g.gif"), "GIF", 2, 2, layers);
  const std::vector<std::string> before = folderEntries();
  RunResult r = run({"bob", "+g.gif", "+g.gif"});
  std::vector<std::string> shown;
  for (int i = 0; i < 200; ++i) shown.push_back("g.gif#" + std::to_string(i));
  for (int i = 0; i < 160; ++i) shown.push_back("g.gif#" + std::to_string(i));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, header("bob") + frameLines(shown) +
                       "Too many frames: at most 360 can be used for a single avatar (at "
                       "\"g.gif#160\").\n");
  EXPECT_EQ(folderEntries(), before);
}

// A name that is a file is taken as it is, even with "#" in it.
TEST_F(Selections, ANameThatIsAFileIsTheFile) {
  writeSolid(path("d.gif#1"), 16, 16, kWhite, "PNG");
  RunResult r = run({"bob", "+d.gif#1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string lines = header("bob") + frameLines({"d.gif#1"});
  EXPECT_EQ(r.out.substr(0, lines.size()), lines);
  EXPECT_EQ(readPicture(path("f000.bmp")).at(8, 8), kWhite);
}

}  // namespace
