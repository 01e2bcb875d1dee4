// SPDX-License-Identifier: GPL-3.0-or-later
// HDR frames to sRGB: pixels coded here by the standards' forward formulas (BT.709
// to BT.2020, light to PQ or HLG signal, R'G'B' to Y'CbCr), then through the tone
// map; and clips made by the ffmpeg command line, decoded by FFmpeg's libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readers/ffmpeg_version.h"
#include "readers/hdr_light.h"
#include "readers/hdr_tone.h"
#include "readers/video_handles.h"
#include "test_support.h"

namespace {

// ST 2084 inverse EOTF: absolute luminance to PQ signal.
double pqSignal(double nits) {
  const double m1 = 0.1593017578125, m2 = 78.84375;
  const double c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  double p = std::pow(std::max(nits, 0.0) / 10000.0, m1);
  return std::pow((c1 + c2 * p) / (1.0 + c3 * p), m2);
}

// HLG as libzimg codes display light (nits, BT.2020) for a 1000-nit display: each
// channel through the inverse of the system gamma (1.2), then the OETF.
void hlgSignal(const double nits[3], double signal[3]) {
  const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
  for (int i = 0; i < 3; ++i) {
    double e = std::pow(std::max(nits[i], 0.0) / 1000.0, 1.0 / 1.2);
    signal[i] = e <= 1.0 / 12.0 ? std::sqrt(3.0 * e) : a * std::log(12.0 * e - b) + c;
  }
}

double srgbToLinear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// BT.2087: linear BT.709 RGB to linear BT.2020 RGB.
void bt709To2020(const double in[3], double out[3]) {
  static const double m[3][3] = {
      {0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
}

struct Rgb8 {
  int r, g, b;
};

// Non-linear BT.2020 R'G'B' as a 10-bit Y'CbCr pixel (the BT.2020 non-constant-
// luminance matrix), limited or full range, its codes shifted to 16 bits as swscale
// gives them.
struct Ycbcr16 {
  uint16_t y, cb, cr;
};
Ycbcr16 codedPixel(const double rgb[3], bool fullRange = false) {
  const double kr = 0.2627, kb = 0.0593;
  double s[3];
  for (int i = 0; i < 3; ++i) s[i] = std::min(std::max(rgb[i], 0.0), 1.0);
  double y = kr * s[0] + (1 - kr - kb) * s[1] + kb * s[2];
  double cb = (s[2] - y) / (2 * (1 - kb)), cr = (s[0] - y) / (2 * (1 - kr));
  // Codes kept to 16 bits, so that only the math is measured, not the 10-bit steps.
  auto code = [](double v) { return uint16_t(std::lround(v * 64.0)); };
  if (fullRange) return {code(1023 * y), code(512 + 1023 * cb), code(512 + 1023 * cr)};
  return {code(64 + 876 * y), code(512 + 896 * cb), code(512 + 896 * cr)};
}

Rgb8 shownSignal(const ToneMap& map, const double signal[3]) {
  Ycbcr16 p = codedPixel(signal);
  uint8_t out[3];
  toneMapRow(map, YcbcrCoding(), &p.y, &p.cb, &p.cr, nullptr, 1, out);
  return {out[0], out[1], out[2]};
}

// One pixel of BT.2020 display light (nits) coded with `transfer`, through the map.
Rgb8 shown(const ToneMap& map, HdrTransfer transfer, const double nits[3]) {
  double signal[3];
  if (transfer == HdrTransfer::kPq)
    for (int i = 0; i < 3; ++i) signal[i] = pqSignal(nits[i]);
  else
    hlgSignal(nits, signal);
  return shownSignal(map, signal);
}

Rgb8 shownGrey(const ToneMap& map, HdrTransfer transfer, double nits) {
  const double light[3] = {nits, nits, nits};
  return shown(map, transfer, light);
}

// HSV hue in degrees, and saturation, of an 8-bit colour.
double hue(const Rgb8& c, double* saturation) {
  int hi = std::max(c.r, std::max(c.g, c.b)), lo = std::min(c.r, std::min(c.g, c.b));
  *saturation = hi == 0 ? 0.0 : double(hi - lo) / hi;
  if (hi == lo) return 0.0;
  double d = hi - lo, h;
  if (hi == c.r)
    h = std::fmod((c.g - c.b) / d + 6.0, 6.0);
  else if (hi == c.g)
    h = (c.b - c.r) / d + 2.0;
  else
    h = (c.r - c.g) / d + 4.0;
  return 60.0 * h;
}

double hueDistance(double a, double b) {
  double d = std::fabs(a - b);
  return std::min(d, 360.0 - d);
}

const HdrTransfer kTransfers[] = {HdrTransfer::kPq, HdrTransfer::kHlg};
const char* nameOf(HdrTransfer t) { return t == HdrTransfer::kPq ? "PQ" : "HLG"; }

HdrLight lightOf(HdrTransfer transfer) {
  HdrLight light;
  light.transfer = transfer;
  return light;
}

TEST(HdrTone, ReferenceWhiteLandsAtNinetyPercentOfSdrWhite) {
  // BT.2408 gives reference white as 58 % PQ and 75 % HLG signal.
  const struct {
    HdrTransfer transfer;
    double signal;
    bool fullRange;
  } cases[] = {{HdrTransfer::kPq, 0.58, false},
               {HdrTransfer::kPq, pqSignal(203.0), false},
               {HdrTransfer::kPq, 0.58, true},
               {HdrTransfer::kHlg, 0.75, false},
               {HdrTransfer::kHlg, 0.75, true}};
  for (const auto& c : cases) {
    ToneMap map = makeToneMap(lightOf(c.transfer));
    const double grey[3] = {c.signal, c.signal, c.signal};
    Ycbcr16 p = codedPixel(grey, c.fullRange);
    const uint16_t alpha = 0x8000;
    uint8_t out[4];
    toneMapRow(map, YcbcrCoding{10, c.fullRange}, &p.y, &p.cb, &p.cr, &alpha, 1, out);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(out[i], 230, 5) << nameOf(c.transfer) << " signal " << c.signal
                                  << (c.fullRange ? " full range" : " limited range");
    EXPECT_EQ(out[3], 0x80) << "alpha";
  }
}

TEST(HdrTone, GreyRampNeverDarkensAndRollsOffAboveReferenceWhite) {
  for (HdrTransfer transfer : kTransfers) {
    ToneMap map = makeToneMap(lightOf(transfer));
    int previous = 0;
    std::set<int> above;
    for (double nits = 0; nits <= 1000.0; nits += 0.5) {
      Rgb8 c = shownGrey(map, transfer, nits);
      ASSERT_TRUE(c.r == c.g && c.g == c.b) << nameOf(transfer) << " grey at " << nits;
      ASSERT_GE(c.r, previous) << nameOf(transfer) << " darker at " << nits << " nits";
      previous = c.r;
      if (nits > 203.0) above.insert(c.r);
    }
    EXPECT_GE(above.size(), 16u) << nameOf(transfer);
    // Rolled off, not clipped: still rising at 600 nits, white only at the peak.
    EXPECT_LT(shownGrey(map, transfer, 600).r, shownGrey(map, transfer, 950).r)
        << nameOf(transfer);
    EXPECT_GE(shownGrey(map, transfer, 1000).r, 254) << nameOf(transfer);
  }
}

TEST(HdrTone, PrimaryRampsKeepTheirHue) {
  // The BT.709 primaries, an orange that a roll-off of each channel on its own
  // turns yellow, and BT.2020's green and red, which BT.709 cannot show.
  const struct {
    const char* name;
    double rgb[3];
    bool bt2020;
  } primaries[] = {{"BT.709 red", {1, 0, 0}, false},
                   {"BT.709 green", {0, 1, 0}, false},
                   {"BT.709 blue", {0, 0, 1}, false},
                   {"BT.709 orange", {1, 0.35, 0.05}, false},
                   {"BT.2020 green", {0, 1, 0}, true},
                   {"BT.2020 red", {1, 0, 0}, true}};
  for (HdrTransfer transfer : kTransfers) {
    ToneMap map = makeToneMap(lightOf(transfer));
    for (const auto& p : primaries) {
      auto at = [&](double nits) {
        double light[3], coded[3];
        for (int i = 0; i < 3; ++i) light[i] = p.rgb[i] * nits;
        if (p.bt2020)
          std::copy(light, light + 3, coded);
        else
          bt709To2020(light, coded);
        return shown(map, transfer, coded);
      };
      double saturation = 0;
      const double reference = hue(at(100.0), &saturation);
      ASSERT_GT(saturation, 0.5) << p.name;
      for (double nits = 5; nits <= 1000.0; nits += 5) {
        Rgb8 c = at(nits);
        double s = 0, h = hue(c, &s);
        if (s < 0.2 || std::max(c.r, std::max(c.g, c.b)) < 16) continue;
        EXPECT_LE(hueDistance(h, reference), 10.0)
            << nameOf(transfer) << " " << p.name << " at " << nits << " nits: " << c.r << ","
            << c.g << "," << c.b;
      }
    }
  }
}

TEST(HdrTone, SdrTonesBelowTheKneeComeBackAsGraded) {
  // SDR colours coded as a 203-nit reference white recipe codes them: sRGB to light,
  // SDR white at 203 nits, BT.709 into BT.2020, then PQ or HLG.
  for (HdrTransfer transfer : kTransfers) {
    ToneMap map = makeToneMap(lightOf(transfer));
    int worst = 0;
    for (int r = 0; r <= 216; r += 8)
      for (int g = 0; g <= 216; g += 8)
        for (int b = 0; b <= 216; b += 8) {
          const int sdr[3] = {r, g, b};
          double light[3], coded[3];
          for (int i = 0; i < 3; ++i) light[i] = 203.0 * srgbToLinear(sdr[i] / 255.0);
          bt709To2020(light, coded);
          Rgb8 c = shown(map, transfer, coded);
          worst = std::max({worst, std::abs(c.r - r), std::abs(c.g - g), std::abs(c.b - b)});
          ASSERT_LE(worst, 2) << nameOf(transfer) << " " << r << "," << g << "," << b
                              << " came back " << c.r << "," << c.g << "," << c.b;
        }
  }
}

TEST(HdrTone, RollOffPeakFollowsTheStatedLight) {
  const struct {
    HdrTransfer transfer;
    double mastering, maxCll;
    double peak;
  } cases[] = {
      {HdrTransfer::kPq, 0, 0, 1000},      {HdrTransfer::kPq, 4000, 0, 4000},
      {HdrTransfer::kPq, 4000, 1500, 1500}, {HdrTransfer::kPq, 0, 100, 406},
      {HdrTransfer::kPq, 20000, 0, 10000}, {HdrTransfer::kHlg, 4000, 1500, 1000},
  };
  for (const auto& c : cases) {
    HdrLight light = lightOf(c.transfer);
    light.masteringPeakNits = c.mastering;
    light.maxContentLightNits = c.maxCll;
    EXPECT_DOUBLE_EQ(rollOffPeakNits(light), c.peak)
        << nameOf(c.transfer) << " mastering " << c.mastering << " MaxCLL " << c.maxCll;
  }
  // A brighter stated peak leaves room for it: 1000 nits is no longer white.
  HdrLight bright = lightOf(HdrTransfer::kPq);
  bright.masteringPeakNits = 4000;
  ToneMap usual = makeToneMap(lightOf(HdrTransfer::kPq)), roomy = makeToneMap(bright);
  EXPECT_LT(shownGrey(roomy, HdrTransfer::kPq, 1000).r,
            shownGrey(usual, HdrTransfer::kPq, 1000).r - 3);
  EXPECT_GE(shownGrey(roomy, HdrTransfer::kPq, 4000).r, 254);
  EXPECT_NEAR(shownGrey(roomy, HdrTransfer::kPq, 203).r, 230, 5);
}

// ------------------------------------------------------------------ clips

// The first frame of a clip as FFmpeg decodes it, with its stream.
struct DecodedFrame {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVFrame, FrameFreer> frame;
  const AVStream* stream = nullptr;
};

DecodedFrame decodeFirstFrame(const std::string& file) {
  DecodedFrame d;
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, file.c_str(), nullptr, nullptr) < 0) return d;
  d.format.reset(opened);
  if (avformat_find_stream_info(opened, nullptr) < 0) return d;
  int index = av_find_best_stream(opened, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return d;
  d.stream = opened->streams[index];
  const AVCodec* codec = avcodec_find_decoder(d.stream->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  if (avcodec_parameters_to_context(decoder.get(), d.stream->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return d;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  bool draining = false;
  while (true) {
    int got = avcodec_receive_frame(decoder.get(), frame.get());
    if (got == 0) {
      d.frame = std::move(frame);
      return d;
    }
    if (got != AVERROR(EAGAIN) || draining) return d;
    if (av_read_frame(opened, packet.get()) < 0) {
      avcodec_send_packet(decoder.get(), nullptr);
      draining = true;
      continue;
    }
    if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
  }
}

// A decoded frame through the tone map at columns x rows: scaled by swscale's
// Lanczos to 16-bit Y'CbCr 4:4:4, as the top of hdr_tone.h asks.
std::vector<uint8_t> shownFrame(const AVFrame* frame, const HdrLight& light, int columns,
                                int rows) {
  std::unique_ptr<SwsContext, ScalerFreer> scaler(sws_getContext(
      frame->width, frame->height, AVPixelFormat(frame->format), columns, rows,
      AV_PIX_FMT_YUV444P16, SWS_LANCZOS | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, nullptr,
      nullptr, nullptr));
  if (scaler == nullptr) return {};
  const size_t plane = size_t(columns) * rows;
  std::vector<uint16_t> yuv(plane * 3);
  uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(yuv.data()),
                        reinterpret_cast<uint8_t*>(yuv.data() + plane),
                        reinterpret_cast<uint8_t*>(yuv.data() + 2 * plane), nullptr};
  int strides[4] = {columns * 2, columns * 2, columns * 2, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) <=
      0)
    return {};
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  YcbcrCoding coding{unsigned(desc->comp[0].depth), frame->color_range == AVCOL_RANGE_JPEG};
  ToneMap map = makeToneMap(light);
  std::vector<uint8_t> out(plane * 3);
  for (int row = 0; row < rows; ++row) {
    const size_t at = size_t(row) * columns;
    toneMapRow(map, coding, &yuv[at], &yuv[plane + at], &yuv[2 * plane + at], nullptr,
               size_t(columns), &out[3 * at]);
  }
  return out;
}

// A picture of soft colour fields and a few bright discs, as photographs have them.
Rgba scene(size_t x, size_t y) {
  const double u = double(x) / 640.0, v = double(y) / 360.0;
  double r = 130 + 60 * std::sin(6.0 * u + 1.0) * std::cos(3.0 * v);
  double g = 120 + 55 * std::sin(4.0 * v + 2.0 * u);
  double b = 110 + 65 * std::cos(5.0 * u - 3.0 * v);
  // Small highlights near SDR white, their edges soft as a lens leaves them.
  const double discs[3][3] = {{0.2, 0.3, 245}, {0.7, 0.6, 252}, {0.5, 0.8, 235}};
  for (const auto& disc : discs) {
    double d = std::hypot(u - disc[0], (v - disc[1]) * 0.5625);
    double inside = std::min(std::max((0.02 - d) / 0.01, 0.0), 1.0);
    r += (disc[2] - r) * inside;
    g += (disc[2] - g) * inside;
    b += (disc[2] - b) * inside;
  }
  auto level = [](double c) { return uint8_t(std::lround(std::min(std::max(c, 0.0), 255.0))); };
  return Rgba{level(r), level(g), level(b), 255};
}

class HdrClip : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    std::string why;
    ASSERT_TRUE(openFfmpeg(&why)) << why;  // as sniffing a clip would have
  }
};

TEST_F(HdrClip, HlgAndPqClipsComeBackAsTheirSdrSource) {
  writeImage(path("scene.png"), 640, 360, scene);
  Picture source = resizedByLibrary(path("scene.png"), 256, 144);
  ASSERT_EQ(source.pixels.size(), 256u * 144u);
  const struct {
    const char* transfer;
    int bits;
    HdrTransfer expected;
    AVPixelFormat format;
  } cases[] = {{"arib-std-b67", 10, HdrTransfer::kHlg, AV_PIX_FMT_YUV420P10LE},
               {"smpte2084", 10, HdrTransfer::kPq, AV_PIX_FMT_YUV420P10LE},
               {"arib-std-b67", 12, HdrTransfer::kHlg, AV_PIX_FMT_YUV420P12LE}};
  for (const auto& c : cases) {
    const std::string clip = std::string(c.transfer) + "-" + std::to_string(c.bits) + ".mp4";
    makeClip(hdrClipArguments("scene.png", c.transfer, clip, "", c.bits));
    DecodedFrame d = decodeFirstFrame(path(clip));
    ASSERT_NE(d.frame, nullptr) << clip;
    EXPECT_EQ(d.frame->format, c.format) << clip;
    HdrLight light;
    ASSERT_TRUE(hdrLightOf(d.stream, d.frame.get(), &light)) << clip;
    EXPECT_EQ(light.transfer, c.expected) << clip;
    std::vector<uint8_t> out = shownFrame(d.frame.get(), light, 256, 144);
    ASSERT_EQ(out.size(), 256u * 144u * 3u) << clip;
    EXPECT_GE(psnrRgb(source, out), 42.0) << clip;
  }
}

TEST_F(HdrClip, Hdr10MetadataIsReadWhenPresent) {
  writeImage(path("scene.png"), 64, 64, scene);
  makeClip(hdrClipArguments("scene.png", "smpte2084", "plain.mp4"));
  makeClip(hdrClipArguments(
      "scene.png", "smpte2084", "hdr10.mp4",
      "hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
      "L(40000000,50):max-cll=1500,400"));
  makeClip(sdr10ClipArguments("scene.png", "sdr10.mp4"));
  const struct {
    const char* clip;
    bool hdr;
    double mastering, maxCll;
  } cases[] = {{"plain.mp4", true, 0, 0},
               {"hdr10.mp4", true, 4000, 1500},
               {"sdr10.mp4", false, 0, 0}};
  for (const auto& c : cases) {
    DecodedFrame d = decodeFirstFrame(path(c.clip));
    ASSERT_NE(d.frame, nullptr) << c.clip;
    HdrLight light;
    EXPECT_EQ(hdrLightOf(d.stream, d.frame.get(), &light), c.hdr) << c.clip;
    if (!c.hdr) continue;
    EXPECT_DOUBLE_EQ(light.masteringPeakNits, c.mastering) << c.clip;
    EXPECT_DOUBLE_EQ(light.maxContentLightNits, c.maxCll) << c.clip;
  }
}

}  // namespace
