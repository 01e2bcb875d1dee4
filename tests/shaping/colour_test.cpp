// SPDX-License-Identifier: GPL-3.0-or-later
// Frames come out upright as their orientation tags say, and in the colours their
// embedded profiles give them, as first and as later frames.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "shaping/colour_profile.h"
#include "run/magick.h"
#include "test_support.h"

namespace {

class Colour : public ToolTest {};

// Writes rgb (width x height, 8-bit RGB) as `format`, with `icc` as its embedded
// profile unless empty, and `orientation` in its orientation tag when the library
// writes one (TIFF).
void writeRgb(const std::string& path, size_t width, size_t height, const std::vector<uint8_t>& rgb,
              const std::string& format, const std::vector<unsigned char>& icc = {},
              OrientationType orientation = UndefinedOrientation) {
  ensureMagick();
  WandPtr wand = makeWand();
  ASSERT_EQ(MagickConstituteImage(wand.get(), width, height, "RGB", CharPixel, rgb.data()),
            MagickTrue);
  if (!icc.empty()) {
    ASSERT_EQ(MagickSetImageProfile(wand.get(), "icc", icc.data(), icc.size()), MagickTrue);
  }
  if (orientation != UndefinedOrientation) MagickSetImageOrientation(wand.get(), orientation);
  MagickSetImageCompressionQuality(wand.get(), 100);
  ASSERT_EQ(MagickWriteImage(wand.get(), (format + ":" + path).c_str()), MagickTrue) << path;
}

// --- Orientation ---------------------------------------------------------------

// The upright picture: a red band along the top, a blue one down the left, white
// elsewhere; where the bands land shows how a frame was turned.
constexpr size_t kWide = 64, kTall = 128, kBand = 12;

Rgba upright(size_t x, size_t y) {
  if (y < kBand) return kRed;
  if (x < kBand) return kBlue;
  return kWhite;
}

// The pixels as a file with orientation tag `tag` stores them (EXIF and TIFF
// numbering): pixel (x, y) of a width x height stored image shows at the returned
// place of the upright picture.
std::pair<size_t, size_t> shownAt(int tag, size_t x, size_t y, size_t width, size_t height) {
  switch (tag) {
    case 3:
      return {width - 1 - x, height - 1 - y};  // turned half round
    case 6:
      return {height - 1 - y, x};  // shown turned a quarter clockwise
    case 8:
      return {y, width - 1 - x};  // shown turned a quarter anticlockwise
    default:
      return {x, y};
  }
}

std::vector<uint8_t> storedPixels(int tag, size_t width, size_t height) {
  std::vector<uint8_t> rgb;
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      std::pair<size_t, size_t> at = shownAt(tag, x, y, width, height);
      Rgba c = upright(at.first, at.second);
      rgb.insert(rgb.end(), {c.r, c.g, c.b});
    }
  return rgb;
}

// An APP1 Exif segment whose one IFD holds the orientation tag (0x0112, SHORT).
std::string exifSegment(int tag) {
  // Little-endian TIFF header, first IFD at 8; one entry: tag, type, count 1, then the value.
  static const char kHead[] = "Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0";
  const std::string payload =
      std::string(kHead, sizeof kHead - 1) + char(tag) + std::string(3 + 4, '\0');  // no next IFD
  const size_t length = payload.size() + 2;
  return std::string{char(0xFF), char(0xE1), char(length >> 8), char(length & 0xFF)} + payload;
}

// Writes the upright picture stored as orientation `tag` says, its tag in an Exif
// segment (JPEG) or the TIFF orientation field.
void writeOriented(const std::string& path, const std::string& format, int tag) {
  const bool quarter = tag == 6 || tag == 8;
  const size_t width = quarter ? kTall : kWide, height = quarter ? kWide : kTall;
  if (format == "TIFF") {
    writeRgb(path, width, height, storedPixels(tag, width, height), format, {},
             static_cast<OrientationType>(tag));
    return;
  }
  writeRgb(path, width, height, storedPixels(tag, width, height), format);
  std::string bytes = readText(path);
  ASSERT_EQ(bytes.compare(0, 2, "\xFF\xD8"), 0) << path;
  writeText(path, bytes.insert(2, exifSegment(tag)));
}

TEST_F(Colour, FramesAreTurnedUprightBeforeTheirSizeIsTaken) {
  static const struct {
    const char* file;
    const char* format;
    int tag;
  } cases[] = {
      {"right-top.jpg", "JPEG", 6},
      {"left-bottom.jpg", "JPEG", 8},
      {"bottom-right.jpg", "JPEG", 3},
      {"right-top.tif", "TIFF", 6},
  };
  writeImage(path("first.png"), kWide, kTall, upright);
  for (const auto& c : cases) {
    writeOriented(path(c.file), c.format, c.tag);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"bob", std::string("+") + c.file},
          std::vector<std::string>{"bob", "+first.png", std::string("+") + c.file}}) {
      RunResult r = run(args);
      ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out << r.err;
      const std::string chunkName = "f" + std::to_string(args.size() - 2) + "00.bmp";
      const std::string what = std::string(c.file) + " as frame " + std::to_string(args.size() - 1);
      Picture chunk = readPicture(path(chunkName));
      // A frame taken as stored would give a 128 x 64 reference, or be fitted small into 64 x 128.
      ASSERT_EQ(chunk.width, kWide) << what;
      ASSERT_EQ(chunk.height, kTall) << what;
      static const struct {
        size_t x, y;
      } probes[] = {{32, 4}, {4, 64}, {58, 64}, {32, 122}, {58, 6}, {6, 122}};
      for (const auto& p : probes)
        EXPECT_TRUE(nearRgb(chunk.at(p.x, p.y), upright(p.x, p.y), 40))
            << what << " at " << p.x << "," << p.y << ": " << chunk.at(p.x, p.y);
    }
  }
}

// --- Colour profiles -----------------------------------------------------------

// ProPhoto (ROMM) RGB: its primaries, D50 white and a pure 1.8 power curve.
const RgbSpace kProPhoto{{0.7347, 0.2653},  // red
                         {0.1596, 0.8404},  // green
                         {0.0366, 0.0001},  // blue
                         {0.3457, 0.3585},  // white
                         {1.8, 1.0, 0.0, 0.0, 0.0}, "ProPhoto RGB (test)"};

// The published RGB-to-XYZ matrix of ProPhoto and XYZ-to-RGB matrix of sRGB, both
// for a D50 white (sRGB's D65 adapted with Bradford).
constexpr double kProPhotoToXyz[3][3] = {
    {0.7976749, 0.1351917, 0.0313534}, {0.2880402, 0.7118741, 0.0000857}, {0.0, 0.0, 0.8252100}};
constexpr double kXyzToSrgb[3][3] = {{3.1338561, -1.6168667, -0.4906146},
                                     {-0.9787684, 1.9161415, 0.0334540},
                                     {0.0719453, -0.2289914, 1.4052427}};

// What a colour-managed viewer shows for the 8-bit ProPhoto colour c.
Rgba proPhotoInSrgb(Rgba c) {
  const double linear[3] = {std::pow(c.r / 255.0, 1.8), std::pow(c.g / 255.0, 1.8),
                            std::pow(c.b / 255.0, 1.8)};
  double xyz[3] = {0, 0, 0}, out[3] = {0, 0, 0};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) xyz[r] += kProPhotoToXyz[r][k] * linear[k];
  uint8_t encoded[3];
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) out[r] += kXyzToSrgb[r][k] * xyz[k];
    double v = std::min(std::max(out[r], 0.0), 1.0);
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    encoded[r] = static_cast<uint8_t>(std::lround(v * 255));
  }
  return {encoded[0], encoded[1], encoded[2], 255};
}

// Four saturated patches, each inside sRGB's gamut, in the quarters of a 64 x 64 frame.
constexpr Rgba kPatches[4] = {
    {180, 90, 40, 255}, {110, 180, 80, 255}, {90, 90, 170, 255}, {150, 70, 100, 255}};

std::vector<uint8_t> patchPixels() {
  std::vector<uint8_t> rgb;
  for (size_t y = 0; y < 64; ++y)
    for (size_t x = 0; x < 64; ++x) {
      Rgba c = kPatches[(y / 32) * 2 + x / 32];
      rgb.insert(rgb.end(), {c.r, c.g, c.b});
    }
  return rgb;
}

TEST_F(Colour, EmbeddedProfilesGiveTheColoursAViewerShows) {
  enum Profile { kNone, kProPhotoProfile, kSrgbProfile, kBroken };
  static const struct {
    const char* file;
    const char* format;
    Profile profile;
  } cases[] = {
      {"prophoto.png", "PNG", kProPhotoProfile},
      {"prophoto.jpg", "JPEG", kProPhotoProfile},
      {"plain.png", "PNG", kNone},
      {"plain.jpg", "JPEG", kNone},
      {"srgb.jpg", "JPEG", kSrgbProfile},
      // A profile that cannot be read is ignored, as viewers do.
      {"broken.jpg", "JPEG", kBroken},
  };
  writeSolid(path("first.png"), 64, 64, kBlack);
  for (const auto& c : cases) {
    std::vector<unsigned char> icc;
    if (c.profile == kProPhotoProfile) icc = iccDisplayProfile(kProPhoto);
    if (c.profile == kSrgbProfile) icc = srgbProfile();
    if (c.profile == kBroken) icc = std::vector<unsigned char>(200, 0x5A);
    writeRgb(path(c.file), 64, 64, patchPixels(), c.format, icc);
    const Picture stored = readPicture(path(c.file));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"bob", std::string("+") + c.file},
          std::vector<std::string>{"bob", "+first.png", std::string("+") + c.file}}) {
      RunResult r = run(args);
      ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out << r.err;
      const std::string what = std::string(c.file) + " as frame " + std::to_string(args.size() - 1);
      Picture chunk = readPicture(path("f" + std::to_string(args.size() - 2) + "00.bmp"));
      ASSERT_EQ(chunk.width, 64u) << what;
      for (size_t i = 0; i < 4; ++i) {
        const size_t x = (i % 2) * 32 + 16, y = (i / 2) * 32 + 16;
        // The values as decoded, JPEG's rounding included, without colour management.
        const Rgba decoded = stored.at(x, y);
        ASSERT_TRUE(nearRgb(decoded, kPatches[i], 3))
            << c.file << " patch " << i << ": " << decoded;
        const Rgba expected = c.profile == kProPhotoProfile ? proPhotoInSrgb(decoded) : decoded;
        EXPECT_TRUE(nearRgb(chunk.at(x, y), expected, 3))
            << what << " patch " << i << ": " << chunk.at(x, y) << " for " << expected;
      }
    }
  }
}

}  // namespace
