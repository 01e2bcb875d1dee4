// SPDX-License-Identifier: GPL-3.0-or-later
// Frames the tool must refuse, files it must not overwrite, and runs at the
// sizes the command line allows, through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "run/magick.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kIdatAt = 8 + 25;  // after the signature and the IHDR chunk
constexpr size_t kIendBytes = 12;

// The scanlines (filter byte 0, then RGB) of a columns x rows picture.
std::string rgbScanlines(uint32_t columns, uint32_t rows,
                         const std::function<Rgba(uint32_t, uint32_t)>& colour) {
  std::string raw;
  for (uint32_t y = 0; y < rows; ++y) {
    raw.push_back('\0');
    for (uint32_t x = 0; x < columns; ++x) {
      Rgba c = colour(x, y);
      raw += {char(c.r), char(c.g), char(c.b)};
    }
  }
  return raw;
}

const Rgba kOneByOne{10, 200, 30, 255};
std::string onePixelPng() {
  return pngFile(1, 1, rgbScanlines(1, 1, [](uint32_t, uint32_t) { return kOneByOne; }));
}

Rgba quarterColour(uint32_t x, uint32_t y) {
  static const Rgba colours[] = {kRed, kGreen, kBlue, kWhite};
  return colours[(y / 8) * 2 + x / 8];
}
std::string quartersPng() { return pngFile(16, 16, rgbScanlines(16, 16, quarterColour)); }

bool hasMovie(const std::vector<std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
    return e.size() >= 4 && e.compare(e.size() - 4, 4, ".mov") == 0;
  });
}

class BadInput : public ToolTest {
 protected:
  // A 16 x 16 frame anyone can read, for the runs made as nobody.
  void writeGoodFrame() const {
    writeSolid(path("good.png"), 16, 16, kBlue);
    ::chmod(path("good.png").c_str(), 0644);
  }
};

struct BadFrame {
  std::string name;            // as typed after '+'
  std::function<void()> make;  // lays it in the test folder; null: nothing to lay
  std::string why;             // what the line before the error says
  bool unprivileged = false;   // run as nobody (root reads every file)
};

TEST_F(BadInput, EveryBadFrameIsRefusedBeforeAnythingIsWritten) {
  const std::string quarters = quartersPng();
  const std::string idat = quarters.substr(kIdatAt, quarters.size() - kIdatAt - kIendBytes);
  std::string badCrc = onePixelPng();
  badCrc[badCrc.size() - kIendBytes - 1] ^= 0x5A;  // the last byte of IDAT's CRC
  std::string badHeaderCrc = onePixelPng();
  badHeaderCrc[kIdatAt - 1] ^= 0x5A;  // the last byte of IHDR's CRC
  const std::string claim = rgbScanlines(64, 1, [](uint32_t, uint32_t) { return kRed; });
  auto file = [this](const std::string& name, const std::string& bytes) {
    return [this, name, bytes] { writeText(path(name), bytes); };
  };
  const std::string kMissing = "no such file";
  const std::string kOverrun =
      "the file is truncated or corrupt: a chunk states more bytes than the file holds";
  ensureMagick();
  const std::string kLimit = std::to_string(MagickGetResourceLimit(WidthResource));
  const std::string kUnknown = "not a picture in any format the image library knows";
  const std::string msl = "<?xml version=\"1.0\"?><image><read filename=\"good.png\"/></image>\n";
  // WebP, HEIC and AVIF files made by libwebp and libheif, then broken.
  const auto look = [](size_t x, size_t y) { return quarterColour(uint32_t(x / 4), uint32_t(y / 4)); };
  const std::string webp = webpStill(64, 64, look, false), heic = heifStill(64, 64, look, false),
                    avif = heifStill(64, 64, look, true);
  std::string badWebp = webp;
  badWebp[webp.find("VP8 ") + 8 + 3] ^= 0x5A;  // the frame's start code

  auto scribbledBox = [](std::string bytes, const char* box) {
    for (size_t at = bytes.find(box) + 4, end = at + 16; at < end; ++at) bytes[at] = char(0x7F);
    return bytes;
  };
  // A lossless WebP made by libwebp whose header is then made to state 16383 x 16383,
  // the most the format holds: the sides are 14 bits each after the signature byte.
  std::string wideWebp = webpStill(1, 1, look, true);
  const uint32_t bits = uint32_t(uint8_t(wideWebp[21])) | uint32_t(uint8_t(wideWebp[22])) << 8 |
                        uint32_t(uint8_t(wideWebp[23])) << 16 | uint32_t(uint8_t(wideWebp[24])) << 24;
  const uint32_t sides = (bits & ~0x0FFFFFFFu) | 16382u | 16382u << 14;
  for (int k = 0; k < 4; ++k) wideWebp[21 + k] = char(sides >> (8 * k));

  std::vector<BadFrame> cases = {
      {"empty.png", file("empty.png", ""), "the file is empty"},
      {"truncated.png", file("truncated.png", quarters.substr(0, kIdatAt + idat.size() / 2)), kOverrun},
      {"header-only.png", file("header-only.png", quarters.substr(0, kIdatAt)),
       "the file ends before its picture data"},
      {"bad-crc.png", file("bad-crc.png", badCrc), "the PNG data is corrupt (invalid chunk checksum)"},
      {"bad-header-crc.png", file("bad-header-crc.png", badHeaderCrc),
       "the PNG data is corrupt (invalid chunk checksum)"},
      {"text.png", file("text.png", "this is not an image\n"), kUnknown},
      {"text.tga", file("text.tga", "this is not an image either\n"),
       "the image library says: improper image header"},
      {"huge.png", file("huge.png", pngFile(100000, 100000, claim)),
       "100000 x 100000 pixels is past the 65535 a side a frame may have"},
      {"wide.png", file("wide.png", pngFile(100000, 1, claim)),
       "100000 x 1 pixels is past the 65535 a side a frame may have"},
      {"largest.png", file("largest.png", pngFile(65535, 65535, claim)),
       "65535 x 65535 pixels is past the image library's limit of " + kLimit + " a side"},
      {"truncated.webp", file("truncated.webp", webp.substr(0, 40)),
       "the file ends before its picture data"},
      {"cut.webp", file("cut.webp", webp.substr(0, webp.size() - 20)),
       "the file ends before its picture data"},
      {"corrupt.webp", file("corrupt.webp", badWebp),
       "the WebP data is corrupt (libwebp: bitstream error)"},
      {"truncated.heic", file("truncated.heic", heic.substr(0, heic.size() - 10)),
       "the file ends before its picture data"},
      {"corrupt.heic", file("corrupt.heic", scribbledBox(heic, "iloc")),
       "the HEIC data is corrupt or of a kind libheif cannot decode"},
      {"truncated.avif", file("truncated.avif", avif.substr(0, avif.size() - 10)),
       "the file ends before its picture data"},
      {"corrupt.avif", file("corrupt.avif", scribbledBox(avif, "iloc")),
       "the AVIF data is corrupt or of a kind libheif cannot decode"},
      {"dir.png", [this] { fs::create_directory(path("dir.png")); }, "a folder, not a file"},
      {"pipe.png", [this] { ASSERT_EQ(::mkfifo(path("pipe.png").c_str(), 0644), 0); },
       "a named pipe, not a file"},
      {"dangling.png", [this] { fs::create_symlink("missing.png", path("dangling.png")); },
       "a link to a file that does not exist"},
      {"to-dir.png",
       [this] {
         fs::create_directory(path("a-dir"));
         fs::create_symlink("a-dir", path("to-dir.png"));
       },
       "a folder, not a file"},
      {"/dev/zero", nullptr, "a device, not a file"},
      {"missing.png", nullptr, kMissing},
      {"%s%n%d.png", nullptr, kMissing},
      {"locked.png",
       [this] {
         writeSolid(path("locked.png"), 16, 16, kGreen);
         ::chmod(path("locked.png").c_str(), 0);
       },
       "no permission to read it", true},
      // Past the size limit, sparse: a real PNG followed by a hole.
      {"past-limit.png",
       [this] {
         writeSolid(path("past-limit.png"), 16, 16, kGreen);
         fs::resize_file(path("past-limit.png"), (uintmax_t(1) << 30) + 1);
       },
       "the file holds 1073741825 bytes, more than the 1 GiB a frame file may hold"},
      // Names the library would take as its own syntax; none is a file here, and
      // those that could name something else name things that would decode.
      {"xc:red", nullptr, kMissing},
      {"label:hi", nullptr, kMissing},
      {"msl:x", file("x", msl), kMissing},
      {"fd:0", nullptr, kMissing},
      {"-", nullptr, kMissing},
      {"text:/etc/hostname", nullptr, kMissing},
      {"@list.txt", file("list.txt", "good.png\n"), kMissing},
      {"png:good.png", nullptr, kMissing},
      // A 98-byte PNG stating a 2 GiB text chunk: refused before the library
      // reserves the stated length.
      {"2gib-chunk.png",
       file("2gib-chunk.png",
            readText(FUZZ_REGRESSIONS "/decode_frame/png-text-chunk-of-2gib.png")),
       kOverrun},
      // Content that would have the decoder read other files of the user's.
      {"drawing.png",
       file("drawing.png",
            "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
            "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"8\" height=\"8\"><image "
            "width=\"8\" height=\"8\" xlink:href=\"good.png\"/></svg>\n"),
       "SVG drawings can read other files, so they are not taken as frames"},
      {"vector.png", file("vector.png", "viewbox 0 0 8 8\nimage over 0,0 8,8 'good.png'\n"),
       kUnknown},
  };

  // A WebP holds 16383 a side at most: past the library's limit only where the
  // policy sets one below that.
  if (MagickGetResourceLimit(WidthResource) < 16383)
    cases.push_back({"wide.webp", file("wide.webp", wideWebp),
                     "16383 x 16383 pixels is past the image library's limit of " + kLimit + " a side"});
  writeGoodFrame();
  for (const BadFrame& c : cases) {
    if (c.make) c.make();
    const std::vector<std::string> before = folderEntries();
    for (bool later : {false, true}) {
      const std::string where = c.name + (later ? " (after a good frame)" : " (first frame)");
      std::vector<std::string> args = {"bob"};
      if (later) args.push_back("+good.png");
      args.push_back("+" + c.name);
      RunResult r = run(args, c.unprivileged);
      EXPECT_EQ(r.status, 1) << where << "\n" << r.out << r.err;
      EXPECT_EQ(lastLine(r.out), "ERROR trying to read " + c.name + "\n") << where;
      EXPECT_NE(r.out.find("\n" + c.name + ": " + c.why + "\nERROR trying to read"),
                std::string::npos)
          << where << "\n"
          << r.out;
      EXPECT_EQ(r.err, "") << where;
      if (later) {  // the good frame was taken before the bad one ended the run
        EXPECT_NE(r.out.find("Importing 2 frames...\n" + c.name + ": " + c.why +
                             "\nERROR trying to read"),
                  std::string::npos)
            << where << "\n"
            << r.out;
      }
      EXPECT_EQ(folderEntries(), before) << where;
      EXPECT_FALSE(fileExists(path("segments.txt"))) << where;
      EXPECT_FALSE(fileExists(path("f000.bmp"))) << where;
      removeAllBut(before);
    }
  }
}

// The bytes the refusals above break, intact, decode; so each refusal is down to the
// one fault put in.
TEST_F(BadInput, HandMadePngsDecodeWhenIntact) {
  static const struct {
    const char* name;
    std::string (*bytes)();
    size_t side;
    Rgba topLeft, bottomRight;
  } cases[] = {
      {"one.png", onePixelPng, 1, kOneByOne, kOneByOne},
      {"quarters.png", quartersPng, 16, kRed, kWhite},
  };
  for (const auto& c : cases) {
    removeAllBut({"compimg.exe"});
    writeText(path(c.name), c.bytes());
    RunResult r = run({"bob", std::string("+") + c.name});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(lastLine(r.out), "Your avatar name is: bob1s*1h*1v*.mov\n") << c.name;
    EXPECT_EQ(listedChunks(), std::vector<std::string>{"f000.bmp"}) << c.name;
    if (!fileExists(path("f000.bmp"))) continue;
    Picture p = readPicture(path("f000.bmp"));
    ASSERT_EQ(p.width, c.side) << c.name;
    ASSERT_EQ(p.height, c.side) << c.name;
    EXPECT_EQ(p.at(0, 0), c.topLeft) << c.name;
    EXPECT_EQ(p.at(c.side - 1, c.side - 1), c.bottomRight) << c.name;
  }
}

// A file whose name reads like the library's syntax is that file and nothing else.
TEST_F(BadInput, ALibraryLikeNameOfARealFileIsThatFile) {
  static const char* const names[] = {"xc:red",   "label:hi", "msl:x",     "fd:0",
                                      "-",        "@list",    "png:a.png", "a.png[1x1+0+0]",
                                      "%s%n.png", "text:x"};
  const std::string green =
      pngFile(8, 8, rgbScanlines(8, 8, [](uint32_t, uint32_t) { return kGreen; }));
  writeText(path("x"), "<?xml version=\"1.0\"?><image><read filename=\"xc:red\"/></image>\n");
  for (const char* name : names) {
    writeText(path(name), green);
    RunResult r = run({"bob", std::string("+") + name});
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("Adding frame to search index: ") + name + "\n"),
              std::string::npos)
        << name;
    if (!fileExists(path("f000.bmp"))) {
      ADD_FAILURE() << name << ": no chunk";
      continue;
    }
    Picture p = readPicture(path("f000.bmp"));
    ASSERT_EQ(p.width, 8u) << name;
    EXPECT_EQ(p.at(0, 0), kGreen) << name;
    EXPECT_EQ(p.at(7, 7), kGreen) << name;
    fs::remove(path(name));
    fs::remove(path("f000.bmp"));
  }
}

struct Refusal {
  std::vector<std::string> frames;  // as typed after '+'
  std::function<void()> make;
  std::string output;                // the file the run refuses to write; "" when it must succeed
  std::string frame;                 // the frame the refusal names
  std::vector<std::string> watched;  // files whose bytes must not change
};

TEST_F(BadInput, AFrameTheRunWouldWriteIsRefused) {
  auto bmp = [this](const std::string& name, size_t columns = 16) {
    writeSolid(path(name), columns, 16, kGreen, "BMP");
  };
  const std::vector<Refusal> cases = {
      {{"f000.bmp"}, [&] { bmp("f000.bmp"); }, "f000.bmp", "f000.bmp", {"f000.bmp"}},
      {{"./f000.bmp"}, [&] { bmp("f000.bmp"); }, "f000.bmp", "./f000.bmp", {"f000.bmp"}},
      {{"link.bmp"},
       [&] {
         bmp("f000.bmp");
         fs::create_symlink("f000.bmp", path("link.bmp"));
       },
       "f000.bmp",
       "link.bmp",
       {"f000.bmp"}},
      {{"hard.bmp"},
       [&] {
         bmp("hard.bmp");
         fs::create_hard_link(path("hard.bmp"), path("f000.bmp"));
       },
       "f000.bmp",
       "hard.bmp",
       {"hard.bmp"}},
      // The chunk name is the link, the frame the file it points at.
      {{"real.bmp"},
       [&] {
         bmp("real.bmp");
         fs::create_symlink("real.bmp", path("f000.bmp"));
       },
       "f000.bmp",
       "real.bmp",
       {"real.bmp"}},
      {{"segments.txt"},
       [&] { bmp("segments.txt"); },
       "segments.txt",
       "segments.txt",
       {"segments.txt"}},
      {{"list.bmp"},
       [&] {
         bmp("list.bmp");
         fs::create_hard_link(path("list.bmp"), path("segments.txt"));
       },
       "segments.txt",
       "list.bmp",
       {"list.bmp"}},
      // The second frame's chunk, and a wide frame's second column.
      {{"good.png", "f100.bmp"}, [&] { bmp("f100.bmp"); }, "f100.bmp", "f100.bmp", {"f100.bmp"}},
      {{"f010.bmp"}, [&] { bmp("f010.bmp", 512); }, "f010.bmp", "f010.bmp", {"f010.bmp"}},
      // Only the file counts, not its name: these are no file the run writes.
      {{"f100.bmp"}, [&] { bmp("f100.bmp"); }, "", "", {"f100.bmp"}},
      {{"sub/f000.bmp"},
       [&] {
         fs::create_directory(path("sub"));
         bmp("sub/f000.bmp");
       },
       "",
       "",
       {"sub/f000.bmp"}},
  };
  for (const Refusal& c : cases) {
    removeAllBut({"compimg.exe"});
    writeGoodFrame();
    c.make();
    std::string where;
    std::vector<std::string> args = {"bob"};
    for (const std::string& f : c.frames) {
      args.push_back("+" + f);
      where += " +" + f;
    }
    std::map<std::string, std::string> kept;
    for (const std::string& w : c.watched) kept[w] = readText(path(w));
    const std::vector<std::string> before = folderEntries();
    RunResult r = run(args);
    if (c.output.empty()) {
      EXPECT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
      EXPECT_TRUE(fileExists(path("f000.bmp"))) << where;
    } else {
      EXPECT_EQ(r.status, 1) << where << "\n" << r.out << r.err;
      EXPECT_EQ(lastLine(r.out),
                "ERROR trying to write " + c.output + ": it is the frame " + c.frame + "\n")
          << where;
      EXPECT_EQ(folderEntries(), before) << where;
    }
    for (const auto& [name, bytes] : kept)
      EXPECT_TRUE(readText(path(name)) == bytes) << where << ": " << name << " changed";
  }
}

struct LoadCase {
  std::string what;
  std::string target;
  std::vector<std::string> frames;  // as typed after '+'
  int status;
  std::string lastLine;             // without its newline
  std::vector<std::string> chunks;  // listed in segments.txt; none: no list
  std::string movie;                // the encoder's file; "": none is written
};

// A name of exactly `bytes` bytes: folders of 200-character names, then the file.
std::string deepName(size_t bytes) {
  std::string name;
  for (char letter = 'a'; name.size() + 201 + 5 <= bytes; ++letter)
    name += std::string(200, letter) + "/";
  return name + std::string(bytes - name.size() - 4, 'z') + ".png";
}

TEST_F(BadInput, LongNamesOddNamesAndTheMostFrames) {
  const std::string deep = deepName(4000), tooDeep = deepName(5000);
  const std::string longTarget(1000, 't'), oddTarget = "\xff\xfe";
  std::vector<std::string> mostFrames(360, "small.png"), mostChunks;
  for (int i = 0; i < 360; ++i) mostChunks.push_back("f" + std::to_string(i) + "00.bmp");
  ASSERT_EQ(deep.size(), 4000u);
  ASSERT_EQ(tooDeep.size(), 5000u);

  const std::vector<LoadCase> cases = {
      {"360 frames", "bob", mostFrames, 0, "Your avatar name is: bob360s*1h*1v*.mov", mostChunks,
       "bob.mov"},
      {"4000-byte frame name",
       "bob",
       {deep},
       0,
       "Your avatar name is: bob1s*1h*1v*.mov",
       {"f000.bmp"},
       "bob.mov"},
      {"5000-byte frame name", "bob", {tooDeep}, 1, "ERROR trying to read " + tooDeep, {}, ""},
      // The encoder cannot make a file of that name; the chunks are already written.
      {"1000-byte target",
       longTarget,
       {"small.png"},
       1,
       "ERROR trying to run COMPIMG!",
       {"f000.bmp"},
       ""},
      {"target not in UTF-8",
       oddTarget,
       {"small.png"},
       0,
       "Your avatar name is: " + oddTarget + "1s*1h*1v*.mov",
       {"f000.bmp"},
       oddTarget + ".mov"},
  };
  for (const LoadCase& c : cases) {
    removeAllBut({"compimg.exe"});
    writeSolid(path("small.png"), 16, 16, kRed);
    fs::create_directories(path(deep).substr(0, path(deep).rfind('/')));
    writeText(path(deep), readText(path("small.png")));
    ASSERT_TRUE(fileExists(path(deep)));
    std::vector<std::string> args = {c.target};
    for (const std::string& f : c.frames) args.push_back("+" + f);
    RunResult r = run(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << lastLine(r.out) << r.err;
    EXPECT_EQ(lastLine(r.out), c.lastLine + "\n") << c.what;
    EXPECT_NE(r.out.find("Adding frame to search index: " + c.frames[0] + "\n"), std::string::npos)
        << c.what;
    if (c.chunks.empty()) {
      EXPECT_FALSE(fileExists(path("segments.txt"))) << c.what;
    } else {
      EXPECT_EQ(listedChunks(), c.chunks) << c.what;
      for (const std::string& chunk : c.chunks)
        EXPECT_TRUE(fileExists(path(chunk))) << c.what << ": " << chunk;
    }
    if (c.movie.empty()) {
      EXPECT_FALSE(hasMovie(folderEntries())) << c.what;
    } else {
      EXPECT_TRUE(fileExists(path(c.movie))) << c.what;
    }
  }
}

}  // namespace
