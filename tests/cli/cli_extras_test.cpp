// SPDX-License-Identifier: GPL-3.0-or-later
// --help, --version, frame patterns and the preview, through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "run/magick.h"
#include "cli/frame_list.h"
#include "test_support.h"

namespace {

class Extras : public ToolTest {};

TEST_F(Extras, HelpAndVersionAreTheOnlyArgument) {
  for (const char* flag : {"--help", "-h"}) {
    RunResult r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("usage: zodidi <target MOV> <source images> [options]\n", 0), 0u) << flag;
    EXPECT_NE(r.out.find("frame. The same is true for all imported frames which contain an alpha "
                         "channel.\n\nAlso:\n   -p      Preview."),
              std::string::npos)
        << flag << "\n"
        << r.out;
  }
  // The filter, dithering and transparency lines, one each.
  RunResult help = run({"--help"});
  // The leading newline ties each text to the start of a line in the help.
  for (const char* line :
       {"\n   -f NAME Resize filter: lanczos (the default) or point (nearest pixel, no new "
        "colours).\n",
        "\n   -d      Dither: a fixed pattern of palette colours, closer to the picture from a "
        "step back.\n",
        "\n   Index 0: bars and transparent pixels (a sprite's, or keyed by -k); if the first "
        "frame has none,\n"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line << help.out;
  RunResult v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("zodidi " ZODIDI_VERSION "\nImageMagick ", 0), 0u) << v.out;
  // Anywhere else they are a target name or an unknown argument.
  RunResult target = run({"--help", "+a.png"});
  // No a.png is laid here, so only the opening of the output is checked, not the status: it shows
  // that "--help" was taken as the target.
  EXPECT_EQ(target.out.rfind(header("--help"), 0), 0u) << target.out;
  RunResult later = run({"bob", "--version"});
  EXPECT_EQ(later.out, header("bob") + "I don't know what \"--version\" means!\n");
}

// Plain byte order would put walk10 before walk2. Where two digit runs have the same value, as in
// frame9 and frame09, the one without the leading zero comes first. Equal names must give false,
// as a sort needs a strict order.
TEST(NaturalOrder, CountsDigitRunsAsNumbers) {
  static const struct {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"walk2.png", "walk10.png", true}, {"walk10.png", "walk2.png", false},
      {"walk2.png", "walk2.png", false}, {"a.png", "b.png", true},
      {"frame9", "frame09", true},       {"frame09", "frame10", true},
      {"x1y2", "x1y10", true},           {"walk", "walk1", true},
      {"Walk1", "walk1", true},          {"9", "10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST_F(Extras, PatternsExpandInNaturalOrder) {
  std::filesystem::create_directories(path("walk/sub.png"));  // a folder is no frame
  // Laid in the order 10, 2, 1, so neither the order of creation nor byte order (f1, f10, f2)
  // gives the expected f1, f2, f10.
  for (int i : {10, 2, 1}) writeSolid(path("walk/f" + std::to_string(i) + ".png"), 16, 16, kRed);
  // Read as a pattern, this name would want a file starting with o or d, and there is none; the
  // frame can only be found by taking the name literally.
  writeSolid(path("walk/[odd]*.png"), 16, 16, kBlue);  // a real name with wildcards
  RunResult r = run({"bob", "+walk/f*.png", "+walk/[odd]*.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(header("bob") + "Adding frame to search index: walk/f1.png\n"
                                        "Adding frame to search index: walk/f2.png\n"
                                        "Adding frame to search index: walk/f10.png\n"
                                        "Adding frame to search index: walk/[odd]*.png\n"
                                        "Importing 4 frames...\n",
                        0),
            0u)
      << r.out;
  // The first digit of a chunk name is the frame, counted from 0. The only blue picture being in
  // f300 shows that the literal name kept its place after the three matches.
  EXPECT_EQ(readPicture(path("f300.bmp")).at(0, 0), kBlue);

  RunResult none = run({"bob", "+walk/*.jpg"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, header("bob") + "No files match the frame pattern walk/*.jpg\n");
}

TEST_F(Extras, PatternMatchesCountTowardTheLimit) {
  std::filesystem::create_directories(path("many"));
  // Names 0 to 360 make 361 files, one more than allowed. In natural order 359 is the 360th and
  // last one accepted, and 360 is the one refused. Their being empty does not matter, as the run
  // is expected to end on the limit message.
  for (int i = 0; i < 361; ++i) writeText(path("many/" + std::to_string(i)), "");
  RunResult r = run({"bob", "+many/*"});
  EXPECT_EQ(r.status, 1);
  const std::string last =
      "Too many frames: at most 360 can be used for a single avatar (at \"many/360\").\n";
  // Keeps the subtraction below from wrapping round when the output is shorter than the message.
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  EXPECT_NE(r.out.find("Adding frame to search index: many/359\n"), std::string::npos);
}

// Each preview frame is its chunks pixel for pixel; index 0 (the flat background on the
// right) is transparent unless opaque.
TEST_F(Extras, PreviewShowsTheFramesAsTheChunksCarryThem) {
  // A fixed seed gives the same pictures on every run.
  std::mt19937 random(11);
  const Rgba bar{9, 9, 9, 255};
  for (int f = 0; f < 3; ++f) {
    std::vector<Rgba> noise(512 * 256);
    // The mask clears the low four bits of blue, so no noise pixel can equal the bar colour, whose
    // blue is 9. The braces evaluate left to right, which keeps the order of the draws fixed.
    for (Rgba& c : noise)
      c = Rgba{uint8_t(random()), uint8_t(random()), uint8_t(random() & 0xF0), 255};
    // The bar colour fills a 4 x 4 corner and everything from x = 251 on. The first chunk column
    // thus mixes noise and background, and the second, x = 256 to 511, is background alone.
    writeImage(path("n" + std::to_string(f) + ".png"), 512, 256, [&](size_t x, size_t y) {
      return (x < 4 && y < 4) || x > 250 ? bar : noise[y * 512 + x];
    });
  }
  for (bool opaque : {false, true}) {
    std::vector<std::string> args = {"bob", "+n0.png", "+n1.png", "+n2.png", "-p"};
    if (opaque) args.push_back("-o");
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nWrote preview bob-preview.gif\nEncoding texture file...\n"),
              std::string::npos)
        << r.out;
    ensureMagick();
    WandPtr gif = makeWand();
    ASSERT_EQ(MagickReadImage(gif.get(), path("bob-preview.gif").c_str()), MagickTrue);
    ASSERT_EQ(MagickGetNumberImages(gif.get()), 3u);
    // Puts the iterator before the first image, so that the first MagickNextImage lands on frame 0
    // and f stays in step with the chunk names.
    MagickResetIterator(gif.get());
    for (int f = 0; MagickNextImage(gif.get()) == MagickTrue; ++f) {
      // GIF delays count hundredths of a second, so 10 is a tenth of a second a frame.
      EXPECT_EQ(MagickGetImageDelay(gif.get()), 10u);
      ASSERT_EQ(MagickGetImageWidth(gif.get()), 512u);
      std::vector<Rgba> frame(512 * 256);
      // Writes four bytes a pixel straight into the vector, which relies on Rgba being exactly r,
      // g, b, a in that order with no padding.
      MagickExportImagePixels(gif.get(), 0, 0, 512, 256, "RGBA", CharPixel, frame.data());
      for (int column = 0; column < 2; ++column) {
        Picture chunk =
            readPicture(path("f" + std::to_string(f) + std::to_string(column) + "0.bmp"));
        for (size_t y = 0; y < 256; ++y)
          for (size_t x = 0; x < 256; ++x) {
            // Chunk coordinates map into the 512-wide frame: x = 3, y = 2 in column 1 is element 2
            // * 512 + 256 + 3 = 1283.
            Rgba want = chunk.at(x, y), got = frame[y * 512 + column * 256 + x];
            // The chunk is read back as colours, not indices, so index 0 is recognised by the bar
            // colour. Only alpha is compared there, since the colour under a fully transparent
            // pixel carries no meaning; with -o the same pixels must match in full.
            if (!opaque && want == bar) {
              ASSERT_EQ(got.a, 0) << "frame " << f << " x " << column * 256 + x << " y " << y;
            } else {
              ASSERT_EQ(got, want) << "frame " << f << " x " << column * 256 + x << " y " << y;
            }
          }
      }
    }
    EXPECT_EQ(MagickGetImageIterations(gif.get()), 0u);  // loops for ever
  }
}

// A pattern never takes the files an earlier run for the target wrote here: its
// preview, and the chunks its list names. Named outright, the preview a run is
// about to write is refused before any frame is read.
TEST_F(Extras, PatternsSkipWhatAnEarlierRunWrote) {
  writeSolid(path("a.gif"), 16, 16, kRed, "GIF");
  writeSolid(path("other.bmp"), 16, 16, kBlue, "BMP");
  // Leaves behind the preview, the chunk f000.bmp and the list naming it, which the next run has
  // to recognise. Nothing after this makes sense if it fails.
  ASSERT_EQ(run({"bob", "+a.gif", "-p"}).status, 0);
  ASSERT_TRUE(fileExists(path("bob-preview.gif")));
  RunResult r = run({"bob", "+*.gif", "+*.bmp", "-p"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Each pattern reports what it skips before it adds its matches, so the preview's line comes
  // ahead of a.gif.
  EXPECT_EQ(r.out.rfind(header("bob") + "Skipping bob-preview.gif: it was written by an earlier run\n"
                                        "Adding frame to search index: a.gif\n"
                                        "Skipping f000.bmp: it was written by an earlier run\n"
                                        "Adding frame to search index: other.bmp\n"
                                        "Importing 2 frames...\n",
                        0),
            0u)
      << r.out;
  // Another target's preview is a picture like any other.
  RunResult other = run({"ann", "+*.gif"});
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  // The second bob run rewrote the preview with two frames, hence #0 and #1, and with a.gif that
  // makes three. A picture holding one frame is listed without a number.
  EXPECT_EQ(other.out.rfind(header("ann") + "Adding frame to search index: a.gif\n"
                                            "Adding frame to search index: bob-preview.gif#0\n"
                                            "Adding frame to search index: bob-preview.gif#1\n"
                                            "Importing 3 frames...\n",
                            0),
            0u)
      << other.out;

  const std::string preview = readText(path("bob-preview.gif"));
  // Picking one frame with #1 must not hide that the file is the one -p is about to write; the
  // error names the file without the number.
  RunResult named = run({"bob", "+a.gif", "+bob-preview.gif#1", "-p"});
  EXPECT_EQ(named.status, 1);
  // The whole output is compared, so the absence of an "Importing" line shows that the run stopped
  // before reading frames.
  EXPECT_EQ(named.out, header("bob") + "Adding frame to search index: a.gif\n"
                                       "Adding frame to search index: bob-preview.gif#1\n"
                                       "ERROR trying to write bob-preview.gif: it is the frame "
                                       "bob-preview.gif\n");
  // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
  EXPECT_TRUE(readText(path("bob-preview.gif")) == preview);
  // Named on its own, the preview of another run is a frame like any other.
  RunResult unasked = run({"bob", "+bob-preview.gif"});
  EXPECT_EQ(unasked.status, 0) << unasked.out;
  EXPECT_NE(unasked.out.find("Adding frame to search index: bob-preview.gif#0\n"),
            std::string::npos)
      << unasked.out;
}

TEST_F(Extras, PreviewNameIsTheTargetAsTyped) {
  writeSolid(path("a.png"), 16, 16, kRed);
  // Each name holds something ImageMagick reads as syntax in a file name (%d, [1], a format
  // prefix) or looks like an option.
  for (const std::string target : {"a%d[1]", "png:x", "-x y"}) {
    RunResult r = run({target, "+a.png", "-p"});
    EXPECT_EQ(r.status, 0) << target << r.out << r.err;
    EXPECT_TRUE(fileExists(path(target + "-preview.gif"))) << target;
    // The signature shows the format too: had "png:" been taken as a prefix, the file would hold
    // PNG data.
    EXPECT_EQ(readText(path(target + "-preview.gif")).substr(0, 6), "GIF89a") << target;
  }
  // The names that would appear if the library had its way: %d replaced by a number, and "png:"
  // stripped off. The loop removes nothing, so a stray file from any of its runs would still be
  // here.
  EXPECT_FALSE(fileExists(path("a1[1]-preview.gif")));
  EXPECT_FALSE(fileExists(path("x-preview.gif")));
}

}  // namespace
