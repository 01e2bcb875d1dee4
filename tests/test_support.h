// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for tests that run the real binary in a temporary folder on images
// they generate themselves.
#ifndef ZODIDI_TEST_SUPPORT_H_
#define ZODIDI_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  bool operator!=(const Rgba& o) const { return !(*this == o); }
};
std::ostream& operator<<(std::ostream& os, const Rgba& c);
/// Whether red, green and blue each differ by at most `tolerance`; alpha is not compared.
bool nearRgb(Rgba a, Rgba b, int tolerance);
/// The squared distance of two colours in RGB; alpha is not compared.
int squaredGap(Rgba a, Rgba b);

constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255}, kClear{0, 0, 0, 0};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
  long peakKilobytes = 0;  // the process's peak resident memory
};

/// An image read back through the library, as 8-bit RGBA, top row first.
struct Picture {
  size_t width = 0, height = 0;
  std::vector<Rgba> pixels;
  Rgba at(size_t x, size_t y) const { return pixels[y * width + x]; }
};

/// The fields of a BMP file's headers that the tool promises.
struct BmpHeader {
  uint32_t headerBytes = 0, bitsPerPixel = 0, compression = 0, coloursUsed = 0;
  int32_t width = 0, height = 0;
  std::string table;  // the colour table bytes
};

/// Starts the library once for the test binary.
void ensureMagick();
/// Whether the library has a coder for `format` (PNG, GIF, ...).
bool readsFormat(const char* format);

/// Writes a width x height image; `format` is the library's format name (PNG, GIF, ...).
void writeImage(const std::string& path, size_t width, size_t height,
                const std::function<Rgba(size_t, size_t)>& colour,
                const std::string& format = "PNG");
/// A one-colour image.
void writeSolid(const std::string& path, size_t width, size_t height, Rgba colour,
                const std::string& format = "PNG");
Picture readPicture(const std::string& path);

/// A width x height picture as a WebP still made by libwebp: lossless, or lossy at
/// quality 90.
std::string webpStill(size_t width, size_t height, const std::function<Rgba(size_t, size_t)>& colour,
                      bool lossless);
/// One top-level image of a HEIF file: the picture as stored, the EXIF-style
/// orientation (1 to 8) it is shown in, and a thumbnail of another picture that fits
/// a square of `thumbnail` pixels (0: none).
struct HeifPicture {
  size_t width, height;
  std::function<Rgba(size_t, size_t)> colour;
  bool alpha = false;
  int orientation = 1;
  size_t thumbnail = 0;
  std::function<Rgba(size_t, size_t)> thumbnailColour;
  int primaries = 0;  // an nclx box's colour primaries (H.273), with the sRGB curve; 0: none
  size_t tile = 0;    // stored as a grid of tiles of this side, as phones store photos; 0: whole
};
/// Whether the libheif at hand can write grids of tiles (1.18 and later).
bool heifWritesGrids();
/// A HEIC (H.265) or, with `avif`, an AVIF (AV1) file of these images made by libheif
/// at quality 90; empty, and a failure added, when libheif cannot make it.
std::string heifFile(const std::vector<HeifPicture>& pictures, bool avif);
/// A HEIF file of one picture.
std::string heifStill(size_t width, size_t height, const std::function<Rgba(size_t, size_t)>& colour,
                      bool avif, bool alpha = false);
/// `file` as the library itself resizes it to columns x rows (Lanczos, alpha-weighted),
/// alpha as the resize leaves it (opaque when the file has none); empty, and a failure
/// added, when it cannot be read.
Picture resizedByLibrary(const std::string& file, size_t columns, size_t rows);
BmpHeader readBmpHeader(const std::string& path);
/// The PSNR (dB) of 8-bit RGB samples `rgb`, row by row, against `expected` (alpha
/// not compared); 99 when they are equal.
double psnrRgb(const Picture& expected, const std::vector<uint8_t>& rgb);

/// The last line of `out`, newline included when there is one.
std::string lastLine(const std::string& out);
/// The line "Adding frame to search index: NAME" a run prints for each of `names`.
std::string frameLines(const std::vector<std::string>& names);
/// The same lines for images `first` to `last` of `file`, each named FILE#i.
std::string frameLines(const std::string& file, unsigned first, unsigned last);
/// The same lines for the given images of `file`, in the order given.
std::string frameLines(const std::string& file, const std::vector<size_t>& images);
/// `out` with every `from` in it replaced by `to`: one run's lines as a run on
/// another file prints them.
std::string renamedIn(std::string out, const std::string& from, const std::string& to);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

/// Each test gets a fresh folder; it holds the stand-in encoder unless told otherwise.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  /// Runs zodidi with `args` (the program name is added) in the test folder; with
  /// `unprivileged`, as user nobody when the tests run as root, so that folder
  /// permissions bind.
  RunResult run(const std::vector<std::string>& args, bool unprivileged = false) const;
  /// Runs `program` with `args` in the test folder.
  RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                       bool unprivileged = false) const;
  /// Runs the ffmpeg command line with `args` in the test folder, quiet and
  /// overwriting; a missing ffmpeg or a failed run fails the test.
  void makeClip(const std::vector<std::string>& args) const;
  /// Every entry of the test folder, sorted.
  std::vector<std::string> folderEntries() const;
  /// Removes whatever a run added to the folder, so the next case starts alike.
  void removeAllBut(const std::vector<std::string>& kept) const;
  void installEncoder() const;
  /// Replaces the encoder with a shell script whose body is `script`.
  void installScriptEncoder(const std::string& script) const;
  std::vector<std::string> listedChunks() const;
  /// Every listed chunk's bytes, by name.
  std::map<std::string, std::string> chunkBytes() const;
  /// Checks that the chunks f000.bmp and f100.bmp have `reference`'s sides and that
  /// fewer than one pixel in fifty is more than 12 levels from it (the palette's and
  /// a lossy decoder's own error; only edges may differ more); `label` tags each check.
  void expectFirstTwoChunksNear(const Picture& reference, const std::string& label) const;
  /// The pixels of chunk `chunk` that disagree with `reference`'s alpha: index 0 where
  /// its alpha is above `opaque`, or not index 0 where it is below `clear`, or an
  /// opaque pixel more than `levels` from its colour.
  size_t alphaMisses(const std::string& chunk, const Picture& reference, int clear, int opaque,
                     int levels) const;

  std::string dir_;
};

/// Entry `index` of a BMP chunk's colour table (transparent black past its end).
Rgba tableEntry(const std::string& bmp, size_t index);

/// The palette indices of an RLE8 chunk, top row first.
struct Indices {
  size_t width = 0, height = 0;
  std::vector<uint8_t> at;  // row by row
  uint8_t operator()(size_t x, size_t y) const { return at[y * width + x]; }
};
Indices readIndices(const std::string& file);

/// The ffmpeg arguments that code the pictures `input` (a file, or a printf pattern
/// of files) as HEVC of `bits` (10 or 12) in BT.2020 with `transfer` ("arib-std-b67"
/// for HLG, "smpte2084" for PQ) into `output`: zscale (libzimg) takes the pictures
/// as sRGB with SDR white at `whiteNits` (203 by default), limited range; `x265`
/// adds x265 parameters, such as HDR10's master-display and max-cll.
std::vector<std::string> hdrClipArguments(const std::string& input, const std::string& transfer,
                                          const std::string& output,
                                          const std::string& x265 = "", int bits = 10,
                                          int whiteNits = 203);
/// The same pictures as 10-bit HEVC in BT.709, SDR.
std::vector<std::string> sdr10ClipArguments(const std::string& input, const std::string& output);

// PNG files put together byte by byte, so that each broken one differs from a
// file that decodes in a known place.

/// The CRC-32 a PNG chunk carries.
uint32_t crc32(const std::string& bytes);
/// Appends `value` to `out`, most significant byte first.
void putBe32(std::string& out, uint32_t value);
/// A chunk of `type` holding `data`: its length, type, data and CRC.
std::string pngChunk(const std::string& type, const std::string& data);
/// A zlib stream holding `raw` in stored (uncompressed) deflate blocks.
std::string zlibStored(const std::string& raw);
/// The signature and IHDR of an 8-bit PNG of `colourType` (2 RGB, 0 grey, 6 RGBA)
/// claiming columns x rows, not interlaced: what a file's other chunks follow.
std::string pngHead(uint32_t columns, uint32_t rows, uint8_t colourType = 2);
/// An 8-bit PNG of `colourType` (2 RGB, 0 grey) whose IHDR claims columns x rows and
/// whose one IDAT holds `scanlines`, not interlaced.
std::string pngFile(uint32_t columns, uint32_t rows, const std::string& scanlines,
                    uint8_t colourType = 2);
/// The bytes of `text`, as the readers take a file.
std::vector<unsigned char> bytesOf(const std::string& text);

/// The banner and target line every run with a target prints first.
std::string header(const std::string& target);

#endif  // ZODIDI_TEST_SUPPORT_H_
