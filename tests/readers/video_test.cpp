// SPDX-License-Identifier: GPL-3.0-or-later
// Video clips and animated PNG files as frame files: clips made at run time with
// the ffmpeg command line from pictures the tests draw, read through the real
// binary and through the clip reader itself.
#include "readers/video.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "readers/animation.h"
#include "readers/ffmpeg_version.h"
#include "readers/video_decode.h"
#include "run/magick.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const char kFfmpeg[] = "/usr/bin/ffmpeg";

// Frame k of a test clip: four blocks of colours that change from frame to frame.
Rgba blockColour(size_t k, size_t x, size_t y, size_t side) {
  const size_t block = (y * 2 / side) * 2 + x * 2 / side;
  static const Rgba kBase[] = {{200, 40, 30, 255}, {30, 180, 60, 255}, {40, 60, 210, 255},
                               {230, 220, 40, 255}};
  Rgba c = kBase[(block + k) % 4];
  c.r = uint8_t(c.r - 12 * k);
  return c;
}

class Video : public ToolTest {
 protected:
  // Frames p00.png, p01.png... of `frames` block pictures (blockColour), `side` square.
  void writeBlockFrames(size_t frames, size_t side) const {
    for (size_t k = 0; k < frames; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "p%02zu.png", k);
      writeImage(path(name), side, side,
                 [k, side](size_t x, size_t y) { return blockColour(k, x, y, side); });
    }
  }

  // Those frames coded at 10 a second into `file` by the ffmpeg options `coding`.
  void codeBlockFrames(const std::vector<std::string>& coding, const std::string& file) const {
    std::vector<std::string> args = {"-framerate", "10", "-i", "p%02d.png"};
    args.insert(args.end(), coding.begin(), coding.end());
    args.push_back(file);
    makeClip(args);
  }

  // The entries of the test folder but the encoder.
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const std::string& name : folderEntries())
      if (name != "compimg.exe") names.push_back(name);
    return names;
  }
};

// The chunk file of frame `frame` of a 1 x 1 chunk grid.
std::string chunkOf(unsigned frame) { return "f" + std::to_string(frame) + "00.bmp"; }

// The centre of each block of a frame, as the chunk shows it, against the picture.
void expectBlocks(const Picture& chunk, size_t k, const std::string& what) {
  for (size_t by = 0; by < 2; ++by)
    for (size_t bx = 0; bx < 2; ++bx) {
      size_t x = chunk.width / 4 + bx * chunk.width / 2, y = chunk.height / 4 + by * chunk.height / 2;
      Rgba want = blockColour(k, x * 64 / chunk.width, y * 64 / chunk.height, 64);
      EXPECT_TRUE(nearRgb(chunk.at(x, y), want, 6))
          << what << " frame " << k << " at " << x << "," << y << ": " << chunk.at(x, y)
          << " against " << want;
    }
}

// Each frame of a clip is its own picture, in every container and coding, near-losslessly coded.
TEST_F(Video, FramesAreTheirPicturesInEveryContainer) {
  constexpr size_t kFrames = 6;
  writeBlockFrames(kFrames, 64);
  static const struct {
    const char* file;
    std::vector<std::string> coding;
  } cases[] = {
      {"x264.mp4", {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"}},
      {"x264.mov", {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"}},
      {"vp9.webm", {"-c:v", "libvpx-vp9", "-lossless", "1", "-pix_fmt", "yuv444p"}},
      {"vp8.mkv", {"-c:v", "libvpx", "-b:v", "4M", "-qmin", "0", "-qmax", "4"}},
      {"mjpeg.avi", {"-c:v", "mjpeg", "-q:v", "1", "-pix_fmt", "yuvj444p"}},
      {"mpeg4.avi", {"-c:v", "mpeg4", "-q:v", "1"}},
      {"h264.ts", {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"}},
      {"hevc.mp4",
       {"-c:v", "libx265", "-x265-params", "lossless=1:log-level=none", "-pix_fmt", "yuv444p"}},
      {"av1.mkv",
       {"-c:v", "libaom-av1", "-aom-params", "lossless=1", "-cpu-used", "8", "-pix_fmt", "yuv444p"}},
  };
  for (const auto& c : cases) {
    codeBlockFrames(c.coding, c.file);
    RunResult r = run({"bob", std::string("+") + c.file});
    ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out;
    EXPECT_NE(r.out.find(frameLines(c.file, 0, kFrames - 1) + "Importing"), std::string::npos)
        << c.file << "\n" << r.out;
    for (size_t k = 0; k < kFrames; ++k) {
      Picture chunk = readPicture(path(chunkOf(unsigned(k))));
      ASSERT_EQ(chunk.width, 64u) << c.file;
      expectBlocks(chunk, k, c.file);
    }
  }
}

// Colours come back through the matrix and range the stream states; untagged
// streams take BT.709 from 720 lines up and BT.601 below.
TEST_F(Video, ColoursFollowTheStatedMatrixAndRange) {
  static const Rgba kColours[] = {{200, 40, 30, 255}, {30, 180, 60, 255}, {40, 60, 210, 255}};
  static const struct {
    const char* file;
    const char* size;
    const char* matrix;  // the matrix ffmpeg codes with
    const char* range;
    bool tagged;
  } cases[] = {
      {"bt601.mp4", "64x64", "bt601", "tv", true},  {"bt709.mp4", "64x64", "bt709", "tv", true},
      {"bt709-full.mkv", "64x64", "bt709", "pc", true},
      {"bt2020.mp4", "64x64", "bt2020", "tv", true},
      {"untagged-720.mp4", "1280x720", "bt709", "tv", false},
      {"untagged-480.mp4", "640x480", "bt601", "tv", false},
  };
  for (const auto& c : cases)
    for (const Rgba& colour : kColours) {
      char source[64];
      std::snprintf(source, sizeof source, "color=c=0x%02X%02X%02X:s=%s:r=5", colour.r, colour.g,
                    colour.b, c.size);
      std::string space = std::string(c.matrix) == "bt601" ? "smpte170m"
                          : std::string(c.matrix) == "bt2020" ? "bt2020nc"
                                                               : c.matrix;
      std::vector<std::string> args = {
          "-f", "lavfi", "-i", source, "-frames:v", "2", "-vf",
          std::string("scale=out_color_matrix=") + c.matrix + ":out_range=" + c.range +
              ",format=yuv444p",
          "-c:v", "libx264", "-qp", "0"};
      if (c.tagged)
        args.insert(args.end(), {"-colorspace", space, "-color_range", c.range});
      args.push_back(c.file);
      makeClip(args);
      RunResult r = run({"bob", std::string("+") + c.file + "#1", "-r", "5"});
      ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out;
      Picture chunk = readPicture(path("f000.bmp"));
      ASSERT_GT(chunk.width, 0u);
      Rgba got = chunk.at(chunk.width / 2, chunk.height / 2);
      EXPECT_TRUE(nearRgb(got, colour, 3)) << c.file << ": " << got << " against " << colour;
    }
}

// Frames far larger than their chunks, in the codings cameras and encoders give, keep
// their pictures as they are reduced on their planes before they are scaled.
TEST_F(Video, LargeFramesKeepTheirPicturesAsTheyAreReduced) {
  constexpr size_t kFrames = 3, kSide = 640;
  writeBlockFrames(kFrames, kSide);
  static const struct {
    const char* file;
    std::vector<std::string> coding;
  } cases[] = {
      {"x264.mp4", {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"}},
      {"x264-10.mkv", {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p10le"}},
      {"mjpeg.avi", {"-c:v", "mjpeg", "-q:v", "1", "-pix_fmt", "yuvj422p"}},
      {"vp9.webm", {"-c:v", "libvpx-vp9", "-lossless", "1", "-pix_fmt", "yuv444p"}},
  };
  for (const auto& c : cases) {
    codeBlockFrames(c.coding, c.file);
    RunResult r = run({"bob", std::string("+") + c.file, "-r", "6"});
    ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out;
    for (size_t k = 0; k < kFrames; ++k) {
      Picture chunk = readPicture(path(chunkOf(unsigned(k))));
      ASSERT_EQ(chunk.width, 64u) << c.file;
      expectBlocks(chunk, k, c.file);
    }
  }
}

// How far a side is reduced in whole blocks before it is scaled.
TEST(ClipConversion, PlanesShrinkByWholeBlocksToTwoAndAHalfTimesTheTarget) {
  static const struct {
    uint32_t side, target, step, shrink;
  } cases[] = {
      {1920, 256, 2, 3},  // 640: two and a half times 256
      {1080, 144, 2, 3},  // 360
      {3840, 256, 2, 6},  // 640; 7 leaves a part of a chroma block
      {1280, 256, 2, 2},  // 640
      {1279, 256, 1, 1},  // under two and a half times
      {1918, 256, 2, 1},  // 2 leaves half a chroma block
      {1919, 256, 1, 1},  // 1919 is 19 x 101
      {1000, 100, 2, 4},  // 250
      {7680, 64, 1, 16},  // no more than 16
      {1000, 0, 2, 1},    // no target
  };
  for (const auto& c : cases)
    EXPECT_EQ(planeShrink(c.side, c.target, c.step), c.shrink)
        << c.side << " to " << c.target << " in steps of " << c.step;
}

namespace {

// A frame of `format` whose planes hold smooth waves of colour, as a camera's
// picture of soft light would be, tagged BT.709 in the given range.
FramePtr wavesFrame(AVPixelFormat format, int width, int height, bool full) {
  FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  const double kPi = 3.14159265358979;
  for (int c = 0; c < desc->nb_components; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    const bool chroma = c == 1 || c == 2;
    const int w = chroma ? AV_CEIL_RSHIFT(width, desc->log2_chroma_w) : width;
    const int h = chroma ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double u = double(x) / w, v = double(y) / h;
        const double wave = std::sin(2 * kPi * ((c + 2) * u + (3 - c) * v) + c);
        const double level = (c == 3 ? 150 : 128) + (chroma ? 50 : 80) * wave;
        const int sample = int(std::lround(level * (1 << (comp.depth - 8))));
        uint8_t* row = frame->data[comp.plane] + ptrdiff_t(y) * frame->linesize[comp.plane];
        if (comp.depth > 8)
          reinterpret_cast<uint16_t*>(row)[x] = uint16_t(sample);
        else
          row[x] = uint8_t(sample);
      }
  }
  return frame;
}

// The frame scaled to RGB(A) by libswscale's Lanczos in one step, in its own colours.
std::vector<unsigned char> lanczosInOneStep(const AVFrame* frame, int width, int height,
                                            bool alpha) {
  std::unique_ptr<SwsContext, ScalerFreer> scaler(
      sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), width, height,
                     alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24,
                     SWS_LANCZOS | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND,
                     nullptr, nullptr, nullptr));
  const int* table = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(scaler.get(), table, frame->color_range == AVCOL_RANGE_JPEG, table, 1, 0,
                           1 << 16, 1 << 16);
  const int channels = alpha ? 4 : 3;
  std::vector<unsigned char> rgb(size_t(width) * height * channels);
  uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {width * channels, 0, 0, 0};
  sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
  return rgb;
}

}  // namespace

// A frame reduced on its planes and then scaled agrees with the Lanczos alone, in
// every layout of planes, depth and range, and where no block divides its sides.
TEST(ClipConversion, ReducedFramesAgreeWithTheLanczosAlone) {
  std::string opening;
  ASSERT_TRUE(openFfmpeg(&opening)) << opening;  // as sniffing a clip would have
  static const struct {
    AVPixelFormat format;
    int width, height, columns, rows;
    bool full;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, 1920, 1080, 256, 144, false},
      {AV_PIX_FMT_YUVJ422P, 1280, 720, 128, 72, true},
      {AV_PIX_FMT_YUV444P, 1000, 600, 100, 60, false},
      {AV_PIX_FMT_YUV420P10LE, 1280, 720, 256, 144, false},
      {AV_PIX_FMT_YUVA420P, 640, 480, 64, 48, false},
      {AV_PIX_FMT_YUV420P, 1280, 720, 256, 72, false},    // reduced by 2 across, 4 down
      {AV_PIX_FMT_YUV420P, 1918, 1078, 256, 144, false},  // whole blocks divide neither side
      {AV_PIX_FMT_YUVJ420P, 500, 300, 256, 144, true},    // scaled, not reduced
      {AV_PIX_FMT_GBRP, 1280, 720, 256, 144, true},       // planes of RGB
  };
  av_log_set_level(AV_LOG_ERROR);
  for (const auto& c : cases) {
    const char* name = av_get_pix_fmt_name(c.format);
    FramePtr frame = wavesFrame(c.format, c.width, c.height, c.full);
    ASSERT_NE(frame, nullptr) << name;
    const bool alpha = c.format == AV_PIX_FMT_YUVA420P;
    const std::vector<unsigned char> want = lanczosInOneStep(frame.get(), c.columns, c.rows, alpha);
    FrameConverter converter;
    DecodedPixels got;
    std::string why;
    // Twice through one converter: the second frame takes the scalers the first made.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(convertFrame(frame.get(), nullptr, 0, uint32_t(c.columns), uint32_t(c.rows), &converter,
                               &got, &why))
          << name << ": " << why;
      ASSERT_EQ(got.pixels.size(), want.size()) << name;
      double squares = 0;
      int most = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        const int d = int(got.pixels[i]) - int(want[i]);
        squares += d * d;
        most = std::max(most, std::abs(d));
      }
      const double psnr =
          10 * std::log10(255.0 * 255.0 * double(want.size()) / std::max(squares, 1e-9));
      EXPECT_GE(psnr, 50.0) << name << " " << c.width << "x" << c.height << " pass " << pass;
      EXPECT_LE(most, 3) << name << " " << c.width << "x" << c.height << " pass " << pass;
    }
  }
}

// After scaling in YUV, the conversion to RGB gives what libswscale's own conversion
// of the same scaled planes gives, within a level, for each matrix and range and
// with alpha.
TEST(ClipConversion, ScaledPlanesConvertToRgbAsLibswscaleConvertsThem) {
  std::string opening;
  ASSERT_TRUE(openFfmpeg(&opening)) << opening;  // as sniffing a clip would have
  static const struct {
    AVPixelFormat format;
    AVColorSpace space;
    bool full;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false},
      {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, false},
      {AV_PIX_FMT_YUVJ422P, AVCOL_SPC_BT470BG, true},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, false},
      {AV_PIX_FMT_YUVA420P, AVCOL_SPC_BT709, false},
  };
  av_log_set_level(AV_LOG_ERROR);
  const uint32_t columns = 256, rows = 144;
  for (const auto& c : cases) {
    const std::string name = std::string(av_get_pix_fmt_name(c.format)) + " in " +
                             av_color_space_name(c.space) + (c.full ? ", full range" : "");
    FramePtr frame = wavesFrame(c.format, 1280, 720, c.full);
    ASSERT_NE(frame, nullptr) << name;
    frame->colorspace = c.space;
    FrameConverter converter;
    DecodedPixels got;
    std::string why;
    ASSERT_TRUE(convertFrame(frame.get(), nullptr, 0, columns, rows, &converter, &got, &why))
        << name << ": " << why;
    ASSERT_TRUE(converter.inYuv) << name;
    const bool alpha = c.format == AV_PIX_FMT_YUVA420P;
    const int channels = alpha ? 4 : 3;
    const AVPixelFormat shown = alpha ? AV_PIX_FMT_YUVA444P16 : AV_PIX_FMT_YUV444P16;
    std::unique_ptr<SwsContext, ScalerFreer> colour(
        sws_getContext(int(columns), int(rows), shown, int(columns), int(rows),
                       alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24,
                       SWS_POINT | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND, nullptr, nullptr,
                       nullptr));
    ASSERT_NE(colour, nullptr) << name;
    sws_setColorspaceDetails(colour.get(), sws_getCoefficients(converter.matrix), c.full ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    // The scaled planes as the converter keeps them: rows of 64-byte multiples.
    const size_t stride = (size_t(columns) * 2 + 63) & ~size_t(63);
    const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    for (int p = 0; p < channels; ++p) {
      planes[p] = converter.shown.data() + stride * rows * unsigned(p);
      strides[p] = int(stride);
    }
    std::vector<unsigned char> want(size_t(columns) * rows * channels + 64);
    uint8_t* out[4] = {want.data(), nullptr, nullptr, nullptr};
    int outStrides[4] = {int(columns) * channels, 0, 0, 0};
    ASSERT_GT(sws_scale(colour.get(), planes, strides, 0, int(rows), out, outStrides), 0) << name;
    want.resize(size_t(columns) * rows * channels);
    ASSERT_EQ(got.pixels.size(), want.size()) << name;
    size_t differ = 0;
    int most = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const int d = std::abs(int(got.pixels[i]) - int(want[i]));
      most = std::max(most, d);
      differ += d != 0;
    }
    EXPECT_LE(most, 1) << name;
    EXPECT_LE(differ, want.size() / 50) << name << ": rounding, not a bias";
  }
}

// A clip whose display matrix turns it is shown as its player shows it, portrait.
TEST_F(Video, RotatedClipIsUpright) {
  writeImage(path("wide.png"), 64, 32, [](size_t x, size_t y) {
    static const Rgba kQuarters[] = {kRed, kGreen, kBlue, kWhite};
    return kQuarters[(y / 16) * 2 + x / 32];
  });
  makeClip({"-i", "wide.png", "-frames:v", "1", "-c:v", "libx264", "-qp", "0", "-pix_fmt",
            "yuv444p", "coded.mp4"});
  // FFmpeg 6 and later take the rotation as an option of the input; 5 as metadata.
  RunResult options = runProgram(kFfmpeg, {"-hide_banner", "-h", "full"});
  if (options.out.find("display_rotation") != std::string::npos)
    makeClip({"-display_rotation:v:0", "-90", "-i", "coded.mp4", "-c", "copy", "turned.mp4"});
  else
    makeClip({"-i", "coded.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90", "turned.mp4"});
  // The player's view: the ffmpeg command line turns frames by the matrix.
  makeClip({"-i", "turned.mp4", "-frames:v", "1", "shown.png"});
  Picture shown = readPicture(path("shown.png"));
  ASSERT_EQ(shown.width, 32u);
  ASSERT_EQ(shown.height, 64u);
  RunResult r = run({"bob", "+turned.mp4"});
  ASSERT_EQ(r.status, 0) << r.out;
  Picture chunk = readPicture(path("f000.bmp"));
  ASSERT_EQ(chunk.width, 32u);
  ASSERT_EQ(chunk.height, 64u);
  for (size_t y = 8; y < 64; y += 16)
    for (size_t x = 8; x < 32; x += 16)
      EXPECT_TRUE(nearRgb(chunk.at(x, y), shown.at(x, y), 8))
          << x << "," << y << ": " << chunk.at(x, y) << " against " << shown.at(x, y);
}

// A sample aspect ratio widens the frames as they are shown.
TEST_F(Video, SampleAspectWidensTheFrames) {
  makeClip({"-f", "lavfi", "-i", "color=c=red:s=64x64:r=5", "-frames:v", "1", "-vf", "setsar=2/1",
            "-c:v", "libx264", "sar.mkv"});
  RunResult r = run({"bob", "+sar.mkv"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Cutting up frames into 128x64 chunks"), std::string::npos) << r.out;
}

// The frame limit counts a clip's frames from its headers, before any is decoded.
TEST_F(Video, FrameLimitIsCountedBeforeDecoding) {
  makeClip({"-f", "lavfi", "-i", "testsrc2=s=32x32:r=30", "-frames:v", "361", "-c:v", "libx264",
            "long.mp4"});
  RunResult r = run({"bob", "+long.mp4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, header("bob") + frameLines("long.mp4", 0, 359) +
                       "Too many frames: at most 360 can be used for a single avatar (at "
                       "\"long.mp4#360\").\n");
  EXPECT_EQ(written(), std::vector<std::string>({"long.mp4"}));
  r = run({"bob", "+long.mp4#350-"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(frameLines("long.mp4", 350, 360) + "Importing 11 frames"),
            std::string::npos)
      << r.out;
}

// A frame reached by seeking late in a clip has the pixels it has when the clip is
// decoded from its start, and a clip asked for frames out of order gives each.
TEST_F(Video, SeekingGivesTheFramesDecodingFromTheStartGives) {
  // H.264 with B-frames and closed groups; HEVC with open ones, whose leading
  // frames lean on the group before.
  static const struct {
    const char* file;
    std::vector<std::string> coding;
  } cases[] = {
      {"gop.mp4", {"-c:v", "libx264", "-g", "40", "-bf", "2"}},
      {"gop.mkv", {"-c:v", "libx265", "-x265-params", "keyint=40:open-gop=1:log-level=none"}},
  };
  ensureMagick();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25", "-frames:v",
                                     "150"};
    args.insert(args.end(), c.coding.begin(), c.coding.end());
    args.push_back(c.file);
    makeClip(args);
    const std::string file = path(c.file);
    bool clip = false;
    ASSERT_EQ(countFrameImages(file, &clip), 150u) << c.file;
    ASSERT_TRUE(clip);
    auto decoded = [&](const std::vector<uint32_t>& images) {
      AnimationSet set;
      for (uint32_t i : images) wantImage(set, file, 150, i);
      std::vector<std::vector<uint8_t>> pixels;
      for (uint32_t i : images) {
        DecodedPixels frame;
        std::string why;
        const bool read =
            readClipFrame(set, file, FrameSource{i, 150, {}, true}, 0, 0, &frame, &why);
        EXPECT_TRUE(read) << c.file << " " << i << ": " << why;
        if (!read) return pixels;
        EXPECT_EQ(frame.width, 96u);
        EXPECT_EQ(frame.height, 64u);
        pixels.push_back(std::move(frame.pixels));
      }
      return pixels;
    };
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < 150; ++i) all.push_back(i);
    const auto fromStart = decoded(all);
    ASSERT_EQ(fromStart.size(), 150u) << c.file;
    static const std::vector<uint32_t> kOrders[] = {
        {130, 131, 132, 133, 134}, {100, 145, 20, 20, 149, 0}, {41, 39, 121}, {78, 79, 80, 81}};
    for (const auto& order : kOrders) {
      const auto picked = decoded(order);
      ASSERT_EQ(picked.size(), order.size()) << c.file;
      for (size_t k = 0; k < order.size(); ++k)
        EXPECT_EQ(picked[k], fromStart[order[k]]) << c.file << " frame " << order[k];
    }
  }
}

// A clip is read as a stream, never whole: one past the 1 GiB a still may hold
// (a free box of 1.5 GiB, left a hole in the file, after the frames) reads in
// the memory of a small one.
TEST_F(Video, LargeClipIsReadAsAStream) {
  makeClip({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=10", "-frames:v", "20", "-c:v", "libx264",
            "-movflags", "+faststart", "small.mp4"});
  const uint64_t kFree = uint64_t(3) << 29;
  std::string box;
  putBe32(box, uint32_t(kFree));
  box += "free";
  const std::string small = readText(path("small.mp4"));
  writeText(path("large.mp4"), small + box);
  fs::resize_file(path("large.mp4"), small.size() + kFree);
  RunResult r = run({"bob", "+large.mp4#10-19"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(frameLines("large.mp4", 10, 19) + "Importing 10 frames"),
            std::string::npos)
      << r.out;
  RunResult same = run({"bob", "+small.mp4#10-19"});
  ASSERT_EQ(same.status, 0) << same.out;
  // Read whole, it would take 1.5 GiB more.
  EXPECT_LT(r.peakKilobytes, same.peakKilobytes + 64 * 1024)
      << r.peakKilobytes << " KiB against " << same.peakKilobytes << " KiB";
}

// The clip reader's display times are the frames' times from the first frame on.
TEST_F(Video, DisplayTimesComeFromThePackets) {
  makeClip({"-f", "lavfi", "-i", "testsrc2=s=32x32:r=8", "-frames:v", "12", "-c:v", "libx264",
            "-bf", "2", "timed.mkv"});
  VideoInfo info;
  ImageTimes times;
  std::string why;
  ASSERT_TRUE(probeVideo(path("timed.mkv"), &info, &times, &why)) << why;
  ASSERT_EQ(info.frames, 12u);
  ASSERT_EQ(times.start.size(), 12u);
  ASSERT_GT(times.num, 0);
  auto seconds = [&](int64_t ticks) { return double(ticks) * double(times.num) / double(times.den); };
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(seconds(times.start[size_t(i)]), i / 8.0, 0.002) << i;
  EXPECT_NEAR(seconds(times.end), 12 / 8.0, 0.002);
}

// A selection by time picks a clip's frames by their display times.
TEST_F(Video, TimeSelectionsPickFramesByTheirTimes) {
  makeClip({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=30", "-frames:v", "90", "-c:v", "libx264",
            "t30.mp4"});
  RunResult r = run({"bob", "+t30.mp4#1s-2s/10fps"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string lines;
  for (unsigned i = 30; i < 60; i += 3) lines += frameLines("t30.mp4", i, i);
  EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Importing 10 frames"), std::string::npos) << r.out;
}

// A truncated clip says why before anything is written, unless only the frames
// before the cut are selected; clips of a transfer or an HDR colour matrix that
// cannot be shown are refused rather than shown wrong; files that name other files
// are no frames, whatever they are called.
TEST_F(Video, BrokenClipsAndPlaylistsAreRefusedWithNothingWritten) {
  makeClip({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=10", "-frames:v", "40", "-c:v", "libx264",
            "-movflags", "+faststart", "whole.mp4"});
  const std::string whole = readText(path("whole.mp4"));
  writeText(path("cut.mp4"), whole.substr(0, whole.size() / 2));
  // The frames are tagged too: FFmpeg 7 codes the frames' own tags, not the options'.
  static const struct {
    const char* file;
    const char* matrix;
    const char* transfer;
  } tagged[] = {{"ictcp.mp4", "ictcp", "smpte2084"},
                {"hlg709.mkv", "bt709", "arib-std-b67"},
                {"linear.mp4", "bt709", "linear"},
                {"log.mkv", "bt709", "log100"}};
  for (const auto& t : tagged)
    makeClip({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=10", "-frames:v", "3", "-vf",
              std::string("setparams=color_primaries=bt2020:colorspace=") + t.matrix +
                  ":color_trc=" + t.transfer,
              "-c:v", "libx264", "-color_primaries", "bt2020", "-colorspace", t.matrix,
              "-color_trc", t.transfer, t.file});
  writeText(path("list.m3u8"), "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nwhole.mp4\n");
  writeText(path("list.mp4"), "#EXTM3U\n#EXTINF:4,\nwhole.mp4\n#EXT-X-ENDLIST\n");
  writeText(path("join.ffconcat"), "ffconcat version 1.0\nfile whole.mp4\n");
  writeText(path("join.mp4"), "ffconcat version 1.0\nfile whole.mp4\n");
  makeClip({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=10", "-frames:v", "3", "-c:v", "mpeg2video",
            "mpeg2.mkv"});
  writeText(path("dash.mpd"),
            "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">\n</MPD>\n");
  static const struct {
    const char* file;
    const char* why;  // the start of the reason line
  } cases[] = {
      {"cut.mp4", "cut.mp4: the clip is truncated or damaged"},
      {"ictcp.mp4",
       "ictcp.mp4: HDR video (PQ transfer) in the ictcp colour matrix would show in false "
       "colours, so it is not taken as frames\n"},
      {"hlg709.mkv",
       "hlg709.mkv: HDR video (HLG transfer) in the bt709 colour matrix would show in false "
       "colours, so it is not taken as frames\n"},
      {"linear.mp4",
       "linear.mp4: video coded as linear light would show dark and harsh, so it is not taken "
       "as frames\n"},
      {"log.mkv",
       "log.mkv: video of a logarithmic transfer (100:1) would show washed out, so it is not "
       "taken as frames\n"},
      {"list.m3u8", "list.m3u8: HLS playlists can name other files"},
      {"list.mp4", "list.mp4: HLS playlists can name other files"},
      {"join.ffconcat", "join.ffconcat: ffconcat scripts can name other files"},
      {"join.mp4", "join.mp4: ffconcat scripts can name other files"},
      {"dash.mpd", "dash.mpd: DASH manifests can name other files"},
      {"mpeg2.mkv",
       "mpeg2.mkv: its video is coded as MPEG-2 video, which is not taken as frames (H.264, "
       "HEVC, VP8, VP9, AV1, MPEG-4 Part 2, MJPEG and APNG are)\n"},
  };
  const std::vector<std::string> inputs = written();
  for (const auto& c : cases) {
    RunResult r = run({"bob", std::string("+") + c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    const std::string failed = std::string("\nERROR trying to read ") + c.file + "\n";
    ASSERT_GE(r.out.size(), failed.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - failed.size()), failed) << r.out;
    EXPECT_NE(r.out.find(std::string("\n") + c.why), std::string::npos) << r.out;
    EXPECT_EQ(written(), inputs) << c.file;
  }
  // The frames before the damage are taken.
  RunResult r = run({"bob", "+cut.mp4#0-9"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Importing 10 frames...\n"), std::string::npos) << r.out;
}

// A Matroska element: its ID's bytes, then its size in eight bytes, then `data`.
std::string ebml(const std::string& id, const std::string& data) {
  std::string element = id + '\x01';
  for (int shift = 48; shift >= 0; shift -= 8) element += char((data.size() >> shift) & 0xFF);
  return element + data;
}

// An element holding the unsigned number `value` in eight bytes.
std::string ebmlUint(const std::string& id, uint64_t value) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += char((value >> shift) & 0xFF);
  return ebml(id, bytes);
}

// A Matroska file of MJPEG frames, each the picture `jpeg`, one to a cluster whose
// timestamp (in milliseconds) is the file's own word.
std::string mjpegMatroska(const std::string& jpeg, const std::vector<uint64_t>& clusterTimes) {
  std::string file = ebml("\x1A\x45\xDF\xA3", ebmlUint("\x42\x86", 1) + ebmlUint("\x42\xF7", 1) +
                                                 ebmlUint("\x42\xF2", 4) + ebmlUint("\x42\xF3", 8) +
                                                 ebml("\x42\x82", "matroska") +
                                                 ebmlUint("\x42\x87", 4) + ebmlUint("\x42\x85", 2));
  std::string video = ebmlUint("\xB0", 16) + ebmlUint("\xBA", 16);
  std::string track = ebmlUint("\xD7", 1) + ebmlUint("\x73\xC5", 1) + ebmlUint("\x83", 1) +
                      ebml("\x86", "V_MJPEG") + ebml("\xE0", video);
  std::string segment = ebml("\x15\x49\xA9\x66", ebmlUint("\x2A\xD7\xB1", 1000000)) +
                        ebml("\x16\x54\xAE\x6B", ebml("\xAE", track));
  // A simple block of track 1, at the cluster's time, a key frame.
  const std::string block = ebml("\xA3", std::string("\x81\x00\x00\x80", 4) + jpeg);
  for (uint64_t at : clusterTimes)
    segment += ebml("\x1F\x43\xB6\x75", ebmlUint("\xE7", at) + block);
  return file + ebml("\x18\x53\x80\x67", segment);
}

// A clip's times are the file's own: times whose first and last are further apart
// than 64 bits hold are no times, as missing ones are, and the frames still read.
TEST_F(Video, TimesPastSixtyFourBitsAreNoTimes) {
  makeClip({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", "-pix_fmt", "yuvj444p",
            "red.jpg"});
  const std::string jpeg = readText(path("red.jpg"));
  // The demuxer rounds times this large to some hundreds of ticks: these it keeps.
  constexpr int64_t kEighth = int64_t(1) << 61;  // of the span 64 bits hold
  static const struct {
    const char* file;
    int64_t first, last;  // the clusters' times, as the file's 64 bits read signed
    bool timed;
  } cases[] = {
      {"plain.mkv", 0, 40, true},
      {"widest.mkv", -3 * kEighth, kEighth - (1 << 20), true},  // 2^63 - 2^20 apart
      {"past.mkv", -3 * kEighth, 2 * kEighth, false},           // 2^63 + 2^61 apart
  };
  for (const auto& c : cases) {
    writeText(path(c.file), mjpegMatroska(jpeg, {uint64_t(c.first), uint64_t(c.last)}));
    VideoInfo info;
    ImageTimes times;
    std::string why;
    ASSERT_TRUE(probeVideo(path(c.file), &info, &times, &why)) << c.file << ": " << why;
    EXPECT_EQ(info.frames, 2u) << c.file;
    EXPECT_EQ(info.seekable, c.timed) << c.file;
    if (c.timed) {
      EXPECT_EQ(info.pts, std::vector<int64_t>({c.first, c.last})) << c.file;
      const int64_t apart = int64_t(uint64_t(c.last) - uint64_t(c.first));
      EXPECT_EQ(times.start, std::vector<int64_t>({0, apart})) << c.file;
    } else {
      EXPECT_TRUE(info.pts.empty()) << c.file;
      EXPECT_EQ(times.num, 0) << c.file;
      EXPECT_TRUE(times.start.empty()) << c.file;
    }
    RunResult r = run({"bob", std::string("+") + c.file});
    ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out;
    EXPECT_TRUE(nearRgb(readPicture(path(chunkOf(1))).at(8, 8), kRed, 8)) << c.file;
  }
}

// Every frame of an animated PNG, composed with its disposal and blending, keeps
// its transparency; a plain PNG is still one frame.
TEST_F(Video, AnimatedPngFramesKeepTheirAlpha) {
  constexpr size_t kFrames = 5, kSide = 32;
  // A block moving over a transparent canvas, with a corner that stays: the
  // encoder codes later frames as changes blended over, or disposed from, the last.
  auto pixel = [](size_t k, size_t x, size_t y) {
    if (x < 8 && y < 8) return Rgba{250, 250, 250, 255};
    if (x >= 4 * k + 8 && x < 4 * k + 16 && y >= 12 && y < 20) return Rgba{220, 30, 40, 255};
    return kClear;
  };
  for (size_t k = 0; k < kFrames; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "a%02zu.png", k);
    writeImage(path(name), kSide, kSide, [&](size_t x, size_t y) { return pixel(k, x, y); });
  }
  makeClip({"-framerate", "5", "-i", "a%02d.png", "-plays", "0", "-f", "apng", "walk.png"});
  writeSolid(path("plain.png"), kSide, kSide, kGreen);
  RunResult r = run({"bob", "+walk.png", "+plain.png"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(frameLines("walk.png", 0, kFrames - 1) +
                       "Adding frame to search index: plain.png\n"),
            std::string::npos)
      << r.out;
  for (size_t k = 0; k < kFrames; ++k) {
    Indices indices = readIndices(path(chunkOf(unsigned(k))));
    Picture chunk = readPicture(path(chunkOf(unsigned(k))));
    ASSERT_EQ(indices.width, kSide);
    for (size_t y = 0; y < kSide; ++y)
      for (size_t x = 0; x < kSide; ++x) {
        Rgba want = pixel(k, x, y);
        if (want.a == 0) {
          EXPECT_EQ(indices(x, y), 0) << "frame " << k << " at " << x << "," << y;
        } else {
          EXPECT_NE(indices(x, y), 0) << "frame " << k << " at " << x << "," << y;
          EXPECT_TRUE(nearRgb(chunk.at(x, y), want, 2))
              << "frame " << k << " at " << x << "," << y << ": " << chunk.at(x, y);
        }
      }
  }
}

// What a file's first bytes make it.
// FFmpeg's libraries are opened for a clip, never for a run of stills that only
// readers of ours and the library read (the loader's list of what it loads).
TEST_F(Video, StillsLeaveFfmpegsLibrariesUnopened) {
  writeSolid(path("a.png"), 64, 48, kRed);
  writeSolid(path("b.jpg"), 64, 48, kGreen, "JPEG");
  writeText(path("c.webp"), webpStill(
                                64, 48, [](size_t, size_t) { return kBlue; }, false));
  makeClip({"-i", "a.png", "-frames:v", "1", "-c:v", "libx264", "d.mp4"});
  const std::string avformat = "libavformat.so";
  RunResult stills =
      runProgram("/usr/bin/env", {"LD_DEBUG=libs", ZODIDI_BIN, "t", "+a.png", "+b.jpg", "+c.webp"});
  ASSERT_EQ(stills.status, 0) << stills.out;
  EXPECT_EQ(stills.err.find(avformat), std::string::npos) << stills.err.substr(0, 2000);
  RunResult clip = runProgram("/usr/bin/env", {"LD_DEBUG=libs", ZODIDI_BIN, "t", "+d.mp4"});
  ASSERT_EQ(clip.status, 0) << clip.out;
  EXPECT_NE(clip.err.find(avformat), std::string::npos);
}

TEST(ClipSniff, ContainersOnTheAllowListAreClips) {
  const std::string idat = pngChunk("IDAT", zlibStored(std::string("\0\1\2\3", 4))) +
                           pngChunk("IEND", "");
  std::string png = pngHead(1, 1) + idat;
  // An acTL chunk before the first IDAT makes the PNG animated.
  std::string apng = pngHead(1, 1) + pngChunk("acTL", std::string("\0\0\0\1\0\0\0\0", 8)) + idat;
  static const struct {
    const char* what;
    std::string head;
    ClipKind kind;
  } cases[] = {
      {"plain PNG", png, ClipKind::kNone},
      {"animated PNG", apng, ClipKind::kClip},
      {"HLS playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n", ClipKind::kRefused},
      {"ffconcat script", "ffconcat version 1.0\nfile a.mp4\n", ClipKind::kRefused},
      {"text", "hello\n", ClipKind::kNone},
      {"HEIF still",
       std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0mif1heic",
                   24),
       ClipKind::kNone},
      {"TIFF", std::string("II*\0\x08\0\0\0", 8), ClipKind::kNone},
      // Chunks are stepped over by their lengths to the first IDAT or acTL; where
      // neither comes within the bytes sniffed, FFmpeg's probe decides.
      {"animated PNG after a long text",
       pngHead(1, 1) + pngChunk("tEXt", std::string(3000, 'a')) +
           pngChunk("acTL", std::string("\0\0\0\1\0\0\0\0", 8)) + idat,
       ClipKind::kClip},
      {"plain PNG after a text past the sniff, as sniffed",
       (pngHead(1, 1) + pngChunk("tEXt", std::string(5000, 'a')) + idat).substr(0, 4096),
       ClipKind::kNone},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(sniffClip(bytesOf(c.head), &why), c.kind) << c.what;
    EXPECT_EQ(why.empty(), c.kind != ClipKind::kRefused) << c.what << ": " << why;
  }
}

}  // namespace
