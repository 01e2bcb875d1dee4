// SPDX-License-Identifier: GPL-3.0-or-later
// Selections after "#": parsing, picking by number and by time, the display times
// read from GIF, WebP and APNG headers, and the lines a run prints for them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/magick.h"
#include "readers/image_times.h"
#include "readers/selection.h"
#include "test_support.h"

namespace {

// Times of one tick num / den seconds, images starting at `start`, the last ending at `end`.
ImageTimes timesOf(int64_t num, int64_t den, std::vector<int64_t> start, int64_t end) {
  ImageTimes times;
  times.num = num;
  times.den = den;
  times.start = std::move(start);
  times.end = end;
  return times;
}

// Frames of a constant rate: `count` images of one tick each.
ImageTimes constantRate(int64_t num, int64_t den, int64_t count) {
  std::vector<int64_t> start;
  for (int64_t i = 0; i < count; ++i) start.push_back(i);
  return timesOf(num, den, start, count);
}

std::vector<uint32_t> pick(const std::string& text, const ImageTimes& times, SelectionFault* fault,
                           size_t maxPicks = 1000) {
  Selection selection;
  std::vector<uint32_t> picked;
  *fault = parseSelection(text, &selection);
  if (*fault == SelectionFault::kNone)
    *fault = pickFrames(selection, uint32_t(times.start.size()), times, maxPicks, &picked);
  return picked;
}

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> all;
  for (uint32_t i = first; i <= last; ++i) all.push_back(i);
  return all;
}

// Hundredths as the varying GIF below has them once a viewer holds its 0 cs for 10.
// Images start at 0, 10, 30, 40, 90 and 100 cs and the last ends at 130.
ImageTimes varying() { return timesOf(1, 100, {0, 10, 30, 40, 90, 100}, 130); }

TEST(Selection, PicksByNumberAndByTime) {
  const ImageTimes ntsc = constantRate(1001, 30000, 600);  // 29.97 frames a second
  const ImageTimes gif = constantRate(10, 100, 120);       // 10 cs an image
  const ImageTimes clip = constantRate(1, 30, 300);
  // Two images at one tick: the second is on screen, the first is never seen.
  const ImageTimes stacked = timesOf(1, 10, {0, 1, 1, 2}, 3);
  static const struct {
    const char* text;
    const ImageTimes* times;
    std::vector<uint32_t> picked;
  } cases[] = {
      {"2s", &clip, {60}},
      {"10s", &gif, {100}},
      {"2s", &ntsc, {59}},  // 2 s is 59.94 frames in
      {"0s", &clip, {0}},
      {"9.999s", &clip, {299}},
      {"2s-2.2s", &clip, range(60, 65)},
      {"2s-2.2001s", &clip, range(60, 66)},  // frame 66 starts at 2.2 s, before 2.2001
      {"1.99s-2s", &clip, {59}},
      {"9.95s-", &clip, range(298, 299)},
      {"9.95s-20s", &clip, range(298, 299)},  // the source ends first
      {"0s-1s/10", &clip, {0, 10, 20}},
      {"/100", &clip, {0, 100, 200}},
      {"/10fps", &gif, range(0, 10)},
      {"/5fps", &gif, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
      {"10.3s-/10fps", &gif, {103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113}},
      {"11s-/10fps", &gif, range(110, 119)},
      {"11s-/2.5fps", &gif, {110, 114, 118}},
      {"1s-1.2s/20fps", &gif, {10, 10, 11, 11}},
      {"1s-1.2s/7.5fps", &clip, {30, 34}},  // at 1 s and 1.1333 s
      // 1 / 29.97 s is a millionth longer than the clip's tick of 1001 / 30000 s.
      {"0s-0.1s/29.97fps", &ntsc, {0, 1, 2}},
      {"/30fps", &ntsc, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // cut at 10 by the limit below
      {"10-15/10fps", &clip, {10, 13}},  // frames 10 to 15 last 0.2 s
      {"10-12/10fps", &clip, {10}},
      {"290-/15fps", &clip, {290, 292, 294, 296, 298}},
      {"1-2", &stacked, {1, 2}},
      {"0.1s", &stacked, {2}},
      {"0s-", &stacked, {0, 2, 3}},
      {"/10fps", &stacked, {0, 2, 3}},
  };
  for (const auto& c : cases) {
    SelectionFault fault;
    EXPECT_EQ(pick(c.text, *c.times, &fault, 11), c.picked) << c.text;
    EXPECT_EQ(fault, SelectionFault::kNone) << c.text;
  }
}

TEST(Selection, Faults) {
  const ImageTimes timed = varying(), untimed;
  static const struct {
    const char* text;
    bool timing;
    SelectionFault fault;
  } cases[] = {
      {"", true, SelectionFault::kMalformed},
      {"2x", true, SelectionFault::kMalformed},
      {"1.2.3s", true, SelectionFault::kMalformed},
      {"s", true, SelectionFault::kMalformed},
      {"-2s", true, SelectionFault::kMalformed},
      {"1.5", true, SelectionFault::kMalformed},  // frames are whole
      {"2.s", true, SelectionFault::kMalformed},
      {".5s", true, SelectionFault::kMalformed},
      {"1-2s", true, SelectionFault::kMalformed},  // one kind of end
      {"1s-2", true, SelectionFault::kMalformed},
      {"0-10/0fps", true, SelectionFault::kMalformed},
      {"/0", true, SelectionFault::kMalformed},
      {"/1.5", true, SelectionFault::kMalformed},
      {"/fps", true, SelectionFault::kMalformed},
      {"/10fpss", true, SelectionFault::kMalformed},
      {"/1234567fps", true, SelectionFault::kMalformed},  // past 6 digits
      {"/1.0005fps", true, SelectionFault::kMalformed},   // past 3 decimals
      {"1s/10fps", true, SelectionFault::kMalformed},     // a step needs a range
      {"2/2", true, SelectionFault::kMalformed},
      {"0s-1.0000000001s", true, SelectionFault::kMalformed},  // past 9 decimals
      {"5-2", true, SelectionFault::kBackwards},
      {"0.9s-0.2s", true, SelectionFault::kBackwards},
      {"0.5s-0.25s/10fps", true, SelectionFault::kBackwards},
      {"1.3s", true, SelectionFault::kNoSuchFrames},  // the end of the last image
      {"1.3s-", true, SelectionFault::kNoSuchFrames},
      {"2s-3s", true, SelectionFault::kNoSuchFrames},
      {"2s-3s/10fps", true, SelectionFault::kNoSuchFrames},
      {"0.2s-0.2s", true, SelectionFault::kNoSuchFrames},
      {"99999999999999s", true, SelectionFault::kNoSuchFrames},
      {"6-/10fps", true, SelectionFault::kNoSuchFrames},
      {"2-6/10fps", true, SelectionFault::kNoSuchFrames},
      {"2s", false, SelectionFault::kNoTiming},
      {"0s-", false, SelectionFault::kNoTiming},
      {"/10fps", false, SelectionFault::kNoTiming},
      {"0-3/10fps", false, SelectionFault::kNoTiming},
  };
  for (const auto& c : cases) {
    Selection selection;
    std::vector<uint32_t> picked;
    SelectionFault fault = parseSelection(c.text, &selection);
    if (fault == SelectionFault::kNone)
      fault = pickFrames(selection, 6, c.timing ? timed : untimed, 1000, &picked);
    EXPECT_EQ(fault, c.fault) << c.text;
    EXPECT_TRUE(picked.empty()) << c.text;
  }
  // Frame numbers need no times.
  SelectionFault fault;
  EXPECT_EQ(pick("1-5/2", timesOf(0, 1, {0, 0, 0, 0, 0, 0}, 0), &fault),
            (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(fault, SelectionFault::kNone);
  // Times that do not describe the images are no timing.
  Selection selection;
  std::vector<uint32_t> picked;
  ASSERT_EQ(parseSelection("0s", &selection), SelectionFault::kNone);
  EXPECT_EQ(pickFrames(selection, 7, timed, 1000, &picked), SelectionFault::kNoTiming);
}

// A rate stops at the picks asked for, however long the source.
TEST(Selection, PicksStopAtTheLimit) {
  SelectionFault fault;
  const ImageTimes hour = constantRate(1, 1000, 3600000);
  EXPECT_EQ(pick("/999999fps", hour, &fault, 361).size(), 361u);
  EXPECT_EQ(pick("/1", hour, &fault, 361).size(), 361u);
  EXPECT_EQ(pick("0s-/1", hour, &fault, 361).size(), 361u);
  EXPECT_EQ(fault, SelectionFault::kNone);
}

// Writes `format` (GIF, WEBP, TIFF) of 8 x 8 images, image i a colour of its own
// shown for delays[i] hundredths of a second.
void writeTimed(const std::string& path, const std::string& format,
                const std::vector<size_t>& delays) {
  ensureMagick();
  WandPtr sequence = makeWand();
  for (size_t i = 0; i < delays.size(); ++i) {
    std::vector<uint8_t> rgb(8 * 8 * 3);
    for (size_t p = 0; p < 64; ++p)
      rgb[3 * p] = uint8_t(i * 37), rgb[3 * p + 1] = uint8_t(255 - i * 11), rgb[3 * p + 2] = 128;
    WandPtr image = makeWand();
    ASSERT_EQ(MagickConstituteImage(image.get(), 8, 8, "RGB", CharPixel, rgb.data()), MagickTrue);
    MagickSetImageDelay(image.get(), delays[i]);
    MagickAddImage(sequence.get(), image.get());
  }
  MagickSetOption(sequence.get(), "webp:lossless", "true");
  MagickResetIterator(sequence.get());
  ASSERT_EQ(MagickWriteImages(sequence.get(), (format + ":" + path).c_str(), MagickTrue),
            MagickTrue)
      << path;
}

// An APNG of 1 x 1 frames put together chunk by chunk, each frame control chunk with
// its delay as num / den; `defaultShown` puts a frame control before the IDAT.
std::string apngFile(const std::vector<std::pair<uint16_t, uint16_t>>& delays, bool defaultShown) {
  std::string actl;
  putBe32(actl, uint32_t(delays.size()));
  putBe32(actl, 0);
  uint32_t sequence = 0;
  auto fctl = [&](std::pair<uint16_t, uint16_t> delay) {
    std::string data;
    putBe32(data, sequence++);
    putBe32(data, 1);
    putBe32(data, 1);
    putBe32(data, 0);
    putBe32(data, 0);
    data += {char(delay.first >> 8), char(delay.first & 0xFF), char(delay.second >> 8),
             char(delay.second & 0xFF), '\0', '\0'};
    return pngChunk("fcTL", data);
  };
  const std::string pixels = zlibStored(std::string("\0\xff\0\0", 4));
  std::string png = pngHead(1, 1) + pngChunk("acTL", actl);
  size_t k = 0;
  if (defaultShown) png += fctl(delays[k++]);
  png += pngChunk("IDAT", pixels);
  for (; k < delays.size(); ++k) {
    png += fctl(delays[k]);
    std::string fdat;
    putBe32(fdat, sequence++);
    png += pngChunk("fdAT", fdat + pixels);
  }
  return png + pngChunk("IEND", "");
}

void putLe(std::string& out, uint32_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out += char(k < 4 ? value >> (8 * k) & 0xFF : 0);
}

// An animated WebP's chunks with frames of the given durations in milliseconds;
// the frames hold no picture, which reading the times never looks at.
std::string webpFile(const std::vector<uint32_t>& durations) {
  std::string body = "WEBP";
  auto chunk = [&](const char* type, const std::string& data) {
    body += type;
    putLe(body, uint32_t(data.size()), 4);
    body += data;
    if (data.size() % 2 == 1) body += '\0';
  };
  std::string vp8x(10, '\0');
  vp8x[0] = 0x02;  // animated
  chunk("VP8X", vp8x);
  chunk("ANIM", std::string(6, '\0'));
  for (uint32_t duration : durations) {
    std::string anmf;
    putLe(anmf, 0, 6);  // x, y
    putLe(anmf, 0, 6);  // width - 1, height - 1
    putLe(anmf, duration, 3);
    anmf += '\0';
    chunk("ANMF", anmf);
  }
  std::string file = "RIFF";
  putLe(file, uint32_t(body.size()), 4);
  return file + body;
}

class SourceTimes : public ToolTest {};

// Each format's delays as a viewer shows them: 10 ms or less is held for 100 ms.
TEST_F(SourceTimes, AreTheDelaysAViewerShows) {
  ImageTimes times;
  writeTimed(path("v.gif"), "GIF", {10, 20, 0, 50, 1, 30});
  ASSERT_TRUE(sourceTimes(path("v.gif"), &times));
  EXPECT_EQ(times.num, 1);
  EXPECT_EQ(times.den, 100);
  EXPECT_EQ(times.start, (std::vector<int64_t>{0, 10, 30, 40, 90, 100}));
  EXPECT_EQ(times.end, 130);
  ASSERT_TRUE(imageTimes(bytesOf(webpFile({100, 20, 10, 0, 250, 11})), &times));
  EXPECT_EQ(times.num, 1);
  EXPECT_EQ(times.den, 1000);
  EXPECT_EQ(times.start, (std::vector<int64_t>{0, 100, 120, 220, 320, 570}));
  EXPECT_EQ(times.end, 581);
  // The library's own files: one time an image it counts.
  if (readsFormat("WEBP")) {
    writeTimed(path("v.webp"), "WEBP", {10, 20, 30, 40, 50});
    ASSERT_TRUE(sourceTimes(path("v.webp"), &times));
    EXPECT_EQ(times.start.size(), 5u);
    EXPECT_GT(times.end, times.start.back());
  } else {
    std::cout << "note: the library has no WEBP delegate; not tested\n";
  }
  // Delays of 1/3 s, 1/4 s, 0 (held) and 7/100 (a den of 0): a tick of 1/300 s.
  ASSERT_TRUE(imageTimes(bytesOf(apngFile({{1, 3}, {1, 4}, {0, 5}, {7, 0}}, true)), &times));
  EXPECT_EQ(times.num, 1);
  EXPECT_EQ(times.den, 300);
  EXPECT_EQ(times.start, (std::vector<int64_t>{0, 100, 175, 205}));
  EXPECT_EQ(times.end, 226);
  // A default image without a frame control before it is not part of the animation.
  ASSERT_TRUE(imageTimes(bytesOf(apngFile({{1, 2}, {3, 2}, {1, 2}}, false)), &times));
  EXPECT_EQ(times.start, (std::vector<int64_t>{0, 1, 4}));
  EXPECT_EQ(times.end, 5);
}

TEST_F(SourceTimes, StillsAndPagesHaveNone) {
  writeSolid(path("one.png"), 8, 8, kWhite);
  writeSolid(path("one.gif"), 8, 8, kWhite, "GIF");
  writeTimed(path("pages.tif"), "TIFF", {10, 10, 10});
  writeText(path("empty.gif"), "");
  for (const char* name : {"one.png", "one.gif", "pages.tif", "empty.gif", "missing.gif"}) {
    ImageTimes times;
    times.num = 5;
    EXPECT_FALSE(sourceTimes(path(name), &times)) << name;
    EXPECT_EQ(times.num, 0) << name;
    EXPECT_TRUE(times.start.empty()) << name;
  }
}

class TimeSelections : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Shown from 0, 10, 30, 40, 90 and 100 cs to 130: the 0 is held for 10.
    writeTimed(path("v.gif"), "GIF", {10, 20, 0, 50, 10, 30});
    writeSolid(path("one.png"), 8, 8, kWhite);
    writeTimed(path("pages.tif"), "TIFF", {10, 10, 10});
  }
};

// Every form picks the images on screen at its times, listed in order.
TEST_F(TimeSelections, EachFormListsItsFrames) {
  static const struct {
    const char* selection;
    std::vector<size_t> images;
  } cases[] = {
      {"0s", {0}},
      {"0.29s", {1}},
      {"0.3s", {2}},
      {"1.29s", {5}},
      {"0.1s-0.4s", {1, 2}},
      {"0.35s-0.95s", {2, 3, 4}},
      {"0.95s-", {4, 5}},
      {"0.1s-/2", {1, 3, 5}},
      {"/10fps", {0, 1, 1, 2, 3, 3, 3, 3, 3, 4, 5, 5, 5}},
      {"0.35s-0.95s/20fps", {2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4}},
      {"1-3/10fps", {1, 1, 2, 3, 3, 3, 3, 3}},
      {"1-4/2", {1, 3}},
      {"/4", {0, 4}},
  };
  for (const auto& c : cases) {
    const std::string source = std::string("v.gif#") + c.selection;
    RunResult r = run({"bob", "+" + source});
    ASSERT_EQ(r.status, 0) << source << "\n" << r.out << r.err;
    const std::string lines = header("bob") + frameLines("v.gif", c.images);
    EXPECT_EQ(r.out.substr(0, lines.size()), lines) << source;
    EXPECT_EQ(r.out.find("Adding frame", lines.size()), std::string::npos) << source;
  }
}

// A selection that cannot be taken ends the run at parse time with one line.
TEST_F(TimeSelections, FaultsEndTheRunWithOneLine) {
  const std::string forms =
      "not a frame selection (N, A-B, A-, Ns, As-Bs, As-; a range or nothing then /S or /Rfps)";
  const std::string timing = "times need a source with timing (a video, GIF, WebP or APNG)";
  static const struct {
    std::string source, line;
  } cases[] = {
      {"one.png#2s", "one.png#2s: " + timing + ", one.png holds 1 frame"},
      {"pages.tif#0s-1s", "pages.tif#0s-1s: " + timing + ", pages.tif holds 3 frames"},
      {"pages.tif#/10fps", "pages.tif#/10fps: " + timing + ", pages.tif holds 3 frames"},
      {"v.gif#2x", "v.gif#2x: " + forms + ", v.gif holds 6 frames"},
      {"v.gif#1.2.3s", "v.gif#1.2.3s: " + forms + ", v.gif holds 6 frames"},
      {"v.gif#s", "v.gif#s: " + forms + ", v.gif holds 6 frames"},
      {"v.gif#-2s", "v.gif#-2s: " + forms + ", v.gif holds 6 frames"},
      {"v.gif#0-10/0fps", "v.gif#0-10/0fps: " + forms + ", v.gif holds 6 frames"},
      {"v.gif#2s-", "v.gif#2s-: no such frames, v.gif holds 6 frames (1.3 s)"},
      {"v.gif#1.3s", "v.gif#1.3s: no such frames, v.gif holds 6 frames (1.3 s)"},
      {"v.gif#0-10/10fps", "v.gif#0-10/10fps: no such frames, v.gif holds 6 frames (1.3 s)"},
      {"v.gif#5-2", "v.gif#5-2: a backwards range (it ends before it starts), v.gif holds 6 frames"},
      {"v.gif#0.9s-0.2s",
       "v.gif#0.9s-0.2s: a backwards range (it ends before it starts), v.gif holds 6 frames"},
  };
  const std::vector<std::string> before = folderEntries();
  for (const auto& c : cases) {
    RunResult r = run({"bob", "+" + c.source});
    EXPECT_EQ(r.status, 1) << c.source;
    EXPECT_EQ(r.out, header("bob") + c.line + "\n") << c.source;
    EXPECT_EQ(folderEntries(), before) << c.source;
  }
}

// A folder with a selection is a folder, not a missing file.
TEST_F(TimeSelections, AFolderWithASelectionIsAFolder) {
  ASSERT_EQ(::mkdir(path("dir.png").c_str(), 0755), 0);
  RunResult r = run({"bob", "+dir.png#2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, header("bob") +
                       "Adding frame to search index: dir.png#2\n"
                       "dir.png: a folder, not a file\n"
                       "ERROR trying to read dir.png\n");
}

}  // namespace
