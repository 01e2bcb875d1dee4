// SPDX-License-Identifier: GPL-3.0-or-later
// HDR clips (HLG, PQ) and 10-bit SDR clips made by the ffmpeg command line from
// generated pictures, read back through the clip reader and through the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "readers/video.h"
#include "test_support.h"

namespace {

class HdrVideo : public ToolTest {
 protected:
  // Frames `order` of `clip` as the clip reader gives them at columns x rows.
  std::vector<DecodedPixels> readFrames(const std::string& clip, std::vector<uint32_t> order,
                                        uint32_t columns, uint32_t rows) const {
    VideoInfo info;
    std::string why;
    if (!probeVideo(path(clip), &info, nullptr, &why)) {
      ADD_FAILURE() << clip << ": " << why;
      return {};
    }
    VideoStreamPtr stream = startVideoStream(path(clip), info, order, columns, rows);
    std::vector<DecodedPixels> frames(order.size());
    for (size_t i = 0; i < order.size(); ++i)
      if (!takeVideoFrame(*stream, order[i], &frames[i], &why)) {
        ADD_FAILURE() << clip << " frame " << order[i] << ": " << why;
        return {};
      }
    return frames;
  }
};

// Frame `frame` of a picture that moves: soft colour fields and small highlights
// near SDR white, as a pan over a photograph has them.
Rgba moving(size_t frame, size_t x, size_t y) {
  const double u = double(x) / 640.0 + 0.07 * double(frame), v = double(y) / 360.0;
  double r = 130 + 70 * std::sin(6.0 * u + 1.0) * std::cos(3.0 * v);
  double g = 120 + 60 * std::sin(4.0 * v + 2.0 * u);
  double b = 110 + 70 * std::cos(5.0 * u - 3.0 * v);
  const double disc = std::hypot(u - 0.3 - 0.1 * double(frame), (v - 0.5) * 0.5625);
  const double inside = std::min(std::max((0.03 - disc) / 0.015, 0.0), 1.0);
  r += (240 - r) * inside;
  g += (238 - g) * inside;
  b += (232 - b) * inside;
  auto level = [](double c) { return uint8_t(std::lround(std::min(std::max(c, 0.0), 255.0))); };
  return Rgba{level(r), level(g), level(b), 255};
}

// An sRGB level as a BT.709 stream codes it when display light is coded by
// BT.1886's 2.4 power, as zscale does: shown as coded, midtones come out lighter.
uint8_t bt1886Coded(uint8_t level) {
  const double v = level / 255.0;
  const double light = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  return uint8_t(std::lround(255.0 * std::pow(light, 1.0 / 2.4)));
}

TEST_F(HdrVideo, EveryFrameComesBackAsItsSdrSource) {
  constexpr size_t kFrames = 4;
  std::vector<Picture> sources, sdrCoded;
  for (size_t f = 0; f < kFrames; ++f) {
    const std::string name = "frame" + std::to_string(f) + ".png";
    writeImage(path(name), 640, 360, [f](size_t x, size_t y) { return moving(f, x, y); });
    sources.push_back(resizedByLibrary(path(name), 256, 144));
    writeImage(path("coded.png"), 640, 360, [f](size_t x, size_t y) {
      const Rgba c = moving(f, x, y);
      return Rgba{bt1886Coded(c.r), bt1886Coded(c.g), bt1886Coded(c.b), 255};
    });
    sdrCoded.push_back(resizedByLibrary(path("coded.png"), 256, 144));
  }
  // One frame thread: x265 codes alike on any machine.
  makeClip(hdrClipArguments("frame%d.png", "arib-std-b67", "hlg.mp4", "frame-threads=1"));
  makeClip(hdrClipArguments("frame%d.png", "smpte2084", "pq.mkv", "frame-threads=1"));
  makeClip(hdrClipArguments("frame%d.png", "smpte2084", "pq12.mp4", "frame-threads=1", 12));
  makeClip(sdr10ClipArguments("frame%d.png", "sdr10.mp4"));
  // Frames asked for out of order, one twice, as a selection may.
  const std::vector<uint32_t> order = {0, 1, 3, 3, 2};
  for (const char* clip : {"hlg.mp4", "pq.mkv", "pq12.mp4", "sdr10.mp4"}) {
    std::vector<DecodedPixels> frames = readFrames(clip, order, 256, 144);
    ASSERT_EQ(frames.size(), order.size()) << clip;
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_STREQ(frames[i].map, "RGB") << clip;
      const Picture& expected =
          std::string(clip) == "sdr10.mp4" ? sdrCoded[order[i]] : sources[order[i]];
      EXPECT_GE(psnrRgb(expected, frames[i].pixels), 42.0) << clip << " frame " << order[i];
    }
  }
}

// Fine stripes of light and dark, averaged away when a frame is scaled down, keep
// their mean level as the library's resize of the picture has it, within 2.5
// levels (chroma is still averaged in the signal): scaled in the PQ or HLG signal
// alone, they come out 3 to 9 levels darker.
TEST_F(HdrVideo, FineTextureKeepsItsLevelWhenScaledDown) {
  writeImage(path("stripes.png"), 768, 432, [](size_t x, size_t y) {
    const double wave = std::sin(2.0 * M_PI * double(x + y) / 6.0);
    const uint8_t level = uint8_t(std::lround(190.0 + 62.0 * wave));
    return Rgba{level, uint8_t(level - 30), uint8_t(level - 55), 255};
  });
  const Picture expected = resizedByLibrary(path("stripes.png"), 96, 54);
  auto mean = [](const std::vector<unsigned char>& samples, int channel) {
    double sum = 0;
    for (size_t i = size_t(channel); i < samples.size(); i += 3) sum += samples[i];
    return sum / double(samples.size() / 3);
  };
  std::vector<unsigned char> library;
  for (const Rgba& c : expected.pixels) library.insert(library.end(), {c.r, c.g, c.b});
  for (const char* transfer : {"arib-std-b67", "smpte2084"}) {
    const std::string clip = std::string(transfer) + ".mp4";
    makeClip(hdrClipArguments("stripes.png", transfer, clip, "frame-threads=1"));
    std::vector<DecodedPixels> frames = readFrames(clip, {0}, 96, 54);
    ASSERT_EQ(frames.size(), 1u) << clip;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(mean(frames[0].pixels, c), mean(library, c), 2.5) << clip << " channel " << c;
    EXPECT_GE(psnrRgb(expected, frames[0].pixels), 42.0) << clip;
  }
}

// Coloured stripes twelve pixels apart, shown at an eighth of their size, keep their
// colours as the library's resize of the picture has them: averaged in the PQ or
// HLG signal, chroma included, their green comes out 10 levels lighter (about
// 32 dB). Coded without loss, so that only the reading is measured.
TEST_F(HdrVideo, ColouredTextureKeepsItsColoursWhenShownFarSmaller) {
  writeImage(path("colours.png"), 768, 432, [](size_t x, size_t y) {
    const double wave = std::sin(2.0 * M_PI * double(x + y) / 12.0);
    auto level = [](double c) { return uint8_t(std::lround(c)); };
    return Rgba{level(150.0 + 90.0 * wave), level(60.0 - 40.0 * wave), level(90.0 + 60.0 * wave),
                255};
  });
  const Picture expected = resizedByLibrary(path("colours.png"), 96, 54);
  for (const char* transfer : {"arib-std-b67", "smpte2084"}) {
    const std::string clip = std::string(transfer) + ".mp4";
    makeClip(hdrClipArguments("colours.png", transfer, clip, "lossless=1:frame-threads=1"));
    std::vector<DecodedPixels> frames = readFrames(clip, {0}, 96, 54);
    ASSERT_EQ(frames.size(), 1u) << clip;
    EXPECT_GE(psnrRgb(expected, frames[0].pixels), 40.0) << clip;
  }
}

// A flat frame's colour in the chunk the tool writes for it.
struct FlatCase {
  const char* clip;
  const char* transfer;  // empty: 10-bit SDR
  int whiteNits;         // the light SDR white is coded at
  const char* x265;
  uint8_t level;    // the grey of the picture
  int least, most;  // the grey the chunk holds
};

TEST_F(HdrVideo, ToolShowsFlatFramesAtTheirSdrLevelAndRollsOffToTheStatedPeak) {
  const std::string hdr10 =
      "hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
      "L(40000000,50):max-cll=4000,400";
  const FlatCase cases[] = {
      {"hlg.mp4", "arib-std-b67", 203, "", 128, 125, 131},
      {"pq.mp4", "smpte2084", 203, "", 128, 125, 131},
      {"sdr10.mp4", "", 203, "", 128, 131, 137},  // coded 134 (bt1886Coded)
      {"hlg-dark.mkv", "arib-std-b67", 203, "", 40, 37, 43},
      // White coded at 1000 nits: the peak when the stream states none, rolled off
      // below white when its HDR10 records say 4000, still above reference white.
      {"pq-bright.mp4", "smpte2084", 1000, "", 255, 254, 255},
      {"pq-bright-hdr10.mp4", "smpte2084", 1000, hdr10.c_str(), 255, 236, 249},
      {"hlg-bright.mp4", "arib-std-b67", 1000, "", 255, 254, 255},
  };
  for (const FlatCase& c : cases) {
    const std::string picture = "grey" + std::to_string(c.level) + ".png";
    writeSolid(path(picture), 64, 64, Rgba{c.level, c.level, c.level, 255});
    if (*c.transfer == '\0')
      makeClip(sdr10ClipArguments(picture, c.clip));
    else
      makeClip(hdrClipArguments(picture, c.transfer, c.clip, c.x265, 10, c.whiteNits));
    RunResult r = run({"bob", std::string("+") + c.clip, "-r", "6"});
    ASSERT_EQ(r.status, 0) << c.clip << "\n" << r.out;
    Picture chunk = readPicture(path("f000.bmp"));
    ASSERT_EQ(chunk.width, 64u) << c.clip;
    const Rgba centre = chunk.at(32, 32);
    EXPECT_TRUE(centre.r == centre.g && centre.g == centre.b) << c.clip << ": " << centre;
    EXPECT_GE(centre.g, c.least) << c.clip << ": " << centre;
    EXPECT_LE(centre.g, c.most) << c.clip << ": " << centre;
    removeAllBut({"compimg.exe"});
  }
}

// HSV hue in degrees, and saturation, of a colour.
double hueOf(Rgba c, double* saturation) {
  const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  *saturation = hi == 0 ? 0.0 : double(hi - lo) / hi;
  if (hi == lo) return 0.0;
  const double d = hi - lo;
  double h = hi == c.r   ? std::fmod((c.g - c.b) / d + 6.0, 6.0)
             : hi == c.g ? (c.b - c.r) / d + 2.0
                         : (c.r - c.g) / d + 4.0;
  return 60.0 * h;
}

TEST_F(HdrVideo, PqRampsToAThousandNitsKeepTheirOrderAndHue) {
  // Bands of grey, BT.709 red, green and blue, each a ramp of linear light from 0
  // at the left to 1000 nits at the right, coded without loss as PQ in BT.2020.
  constexpr size_t kColumns = 512, kBand = 16;
  writeImage(path("ramps.png"), kColumns, 4 * kBand, [](size_t x, size_t y) {
    const uint8_t v = uint8_t(std::lround(255.0 * double(x) / double(kColumns - 1)));
    switch (y / kBand) {
      case 0:
        return Rgba{v, v, v, 255};
      case 1:
        return Rgba{v, 0, 0, 255};
      case 2:
        return Rgba{0, v, 0, 255};
      default:
        return Rgba{0, 0, v, 255};
    }
  });
  makeClip({"-i", "ramps.png", "-vf",
            "zscale=tin=linear:min=470bg:pin=709:t=smpte2084:m=2020_ncl:p=2020:r=limited:"
            "npl=1000,format=yuv444p10le",
            "-c:v", "libx265", "-x265-params",
            "log-level=error:lossless=1:colorprim=bt2020:transfer=smpte2084:"
            "colormatrix=bt2020nc:range=limited",
            "ramps.mp4"});
  std::vector<DecodedPixels> frames = readFrames("ramps.mp4", {0}, kColumns, 4 * kBand);
  ASSERT_EQ(frames.size(), 1u);
  const std::vector<unsigned char>& rgb = frames[0].pixels;
  auto at = [&](size_t x, size_t band) {
    const size_t i = 3 * ((band * kBand + kBand / 2) * kColumns + x);
    return Rgba{rgb[i], rgb[i + 1], rgb[i + 2], 255};
  };
  auto columnOf = [](double nits) { return size_t(std::lround(nits / 1000.0 * (kColumns - 1))); };
  int previous = 0;
  std::set<int> above;
  for (size_t x = 0; x < kColumns; ++x) {
    const Rgba grey = at(x, 0);
    ASSERT_GE(grey.g, previous) << "grey darker at column " << x;
    previous = grey.g;
    if (x > columnOf(203)) above.insert(grey.g);
  }
  EXPECT_GE(above.size(), 16u) << "levels above reference white";
  for (size_t band = 1; band < 4; ++band) {
    double saturation = 0;
    const double reference = hueOf(at(columnOf(100), band), &saturation);
    ASSERT_GT(saturation, 0.5) << "band " << band;
    for (size_t x = columnOf(5); x < kColumns; ++x) {
      const Rgba c = at(x, band);
      double s = 0;
      const double h = hueOf(c, &s);
      if (s < 0.2 || std::max({c.r, c.g, c.b}) < 16) continue;
      const double apart = std::min(std::fabs(h - reference), 360.0 - std::fabs(h - reference));
      EXPECT_LE(apart, 10.0) << "band " << band << " column " << x << ": " << c;
    }
  }
}

}  // namespace
