// SPDX-License-Identifier: GPL-3.0-or-later
#include "test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <libheif/heif.h>
#include <webp/encode.h>

#include "run/magick.h"

namespace fs = std::filesystem;

// The casts to int print the channels as numbers; a uint8_t would reach the stream as a character
// and make a failed comparison unreadable.
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a)
            << ")";
}

// Alpha takes no part, and the limit is inclusive for each channel by itself: with a tolerance of
// 12, reds of 100 and 112 are near, 100 and 113 are not.
bool nearRgb(Rgba a, Rgba b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// The squared distance in RGB, alpha left out: 0 for equal colours, up to 3 * 255 * 255 = 195075
// for black against white. No root is taken, so compare it with squared limits.
int squaredGap(Rgba a, Rgba b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// Every helper here that makes a wand or queries formats calls this first. The static flag keeps
// the library's start to one per process, however many tests run.
void ensureMagick() {
  static bool started = false;
  if (!started) {
    MagickWandGenesis();
    started = true;
  }
}

// Only the number of matching names counts. The names and the array that holds them are separate
// allocations, so each name is released before the array.
bool readsFormat(const char* format) {
  ensureMagick();
  size_t found = 0;
  char** formats = MagickQueryFormats(format, &found);
  for (size_t i = 0; i < found; ++i) MagickRelinquishMemory(formats[i]);
  MagickRelinquishMemory(formats);
  return found > 0;
}

// `colour` is asked once for each pixel, row by row from the top. The ASSERTs leave only this
// function: after a failure the calling test goes on unless it checks for one.
void writeImage(const std::string& path, size_t width, size_t height,
                const std::function<Rgba(size_t, size_t)>& colour, const std::string& format) {
  ensureMagick();
  std::vector<uint8_t> rgba(width * height * 4);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      Rgba c = colour(x, y);
      // Four bytes a pixel, rows without padding: in a picture 8 wide, pixel (3, 2) starts at byte
      // (2 * 8 + 3) * 4 = 76.
      uint8_t* p = &rgba[(y * width + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  WandPtr wand = makeWand();
  ASSERT_EQ(MagickConstituteImage(wand.get(), width, height, "RGBA", CharPixel, rgba.data()),
            MagickTrue);
  // The format goes in front as a prefix ("PNG:" and then the path), so it decides the coding
  // whatever suffix the file name has.
  ASSERT_EQ(MagickWriteImage(wand.get(), (format + ":" + path).c_str()), MagickTrue) << path;
}

void writeSolid(const std::string& path, size_t width, size_t height, Rgba colour,
                const std::string& format) {
  writeImage(path, width, height, [&](size_t, size_t) { return colour; }, format);
}

// The picture in `path`, resized by the library to columns x rows unless they are 0.
static Picture pictureOf(const std::string& path, size_t columns, size_t rows) {
  ensureMagick();
  Picture picture;
  WandPtr wand = makeWand();
  // ASSERT cannot be used in a function that returns a value. The failure is recorded, the caller
  // gets a picture with nothing read into it, and the test runs on.
  if (MagickReadImage(wand.get(), path.c_str()) != MagickTrue) {
    ADD_FAILURE() << "cannot read " << path;
    return picture;
  }
  if (columns != 0 && rows != 0) resizeImage(wand.get(), columns, rows);
  picture.width = MagickGetImageWidth(wand.get());
  picture.height = MagickGetImageHeight(wand.get());
  // The export below writes straight into this vector, so it relies on Rgba being exactly four
  // bytes in the order r, g, b, a.
  picture.pixels.resize(picture.width * picture.height);
  MagickExportImagePixels(wand.get(), 0, 0, picture.width, picture.height, "RGBA", CharPixel,
                          picture.pixels.data());
  // Some readers leave stray alpha values in images that have no alpha channel.
  if (MagickGetImageAlphaChannel(wand.get()) == MagickFalse)
    for (Rgba& c : picture.pixels) c.a = 255;
  return picture;
}

Picture readPicture(const std::string& path) { return pictureOf(path, 0, 0); }

Picture resizedByLibrary(const std::string& file, size_t columns, size_t rows) {
  return pictureOf(file, columns, rows);
}

// Peak signal-to-noise ratio in dB of packed RGB bytes against `expected`, whose alpha is ignored.
// Higher is closer: every channel off by 1 gives a mean square error of 1 and about 48.1 dB. A
// size mismatch records a failure and gives 0, the score of a very bad match.
double psnrRgb(const Picture& expected, const std::vector<uint8_t>& rgb) {
  if (rgb.size() != 3 * expected.pixels.size()) {
    ADD_FAILURE() << rgb.size() / 3 << " pixels compared with " << expected.pixels.size();
    return 0;
  }
  double squares = 0;
  for (size_t i = 0; i < expected.pixels.size(); ++i) {
    const Rgba& e = expected.pixels[i];
    const int channels[3] = {e.r, e.g, e.b};
    for (int c = 0; c < 3; ++c) {
      double d = double(rgb[3 * i + c]) - channels[c];
      squares += d * d;
    }
  }
  double mse = squares / double(3 * expected.pixels.size());
  // Equal pictures have no error to divide by, so they get 99, a finite value that still passes a
  // "greater than" check.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Reads a little-endian number from its highest byte down: the two bytes 36 04 (hex) give 0x0436 =
// 1078. The cast to uint8_t matters where char is signed, as a byte over 127 would otherwise fill
// the upper bits with ones.
static uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

BmpHeader readBmpHeader(const std::string& path) {
  std::string b = readText(path);
  BmpHeader h;
  // 54 bytes are the 14-byte file header and the 40-byte info header; every fixed offset read
  // below lies inside them.
  if (b.size() < 54 || b.compare(0, 2, "BM") != 0) {
    ADD_FAILURE() << path << " is not a BMP file";
    return h;
  }
  h.headerBytes = le(b, 14, 4);
  // Width and height are signed in a BMP: a negative height means rows stored from the top, and
  // the cast keeps that sign for the test to see.
  h.width = int32_t(le(b, 18, 4));
  h.height = int32_t(le(b, 22, 4));
  h.bitsPerPixel = le(b, 28, 2);
  h.compression = le(b, 30, 4);
  h.coloursUsed = le(b, 46, 4);
  // The colour table is what lies between the end of the headers and the pixel data. With a
  // 40-byte info header and pixels at 1078, that is 1078 - 14 - 40 = 1024 bytes, or 256 entries of
  // 4.
  h.table = b.substr(14 + h.headerBytes, size_t(le(b, 10, 4)) - 14 - h.headerBytes);
  return h;
}

// The final newline is dropped only for the search, or the last line would always come out empty.
// The result is cut from `out` and keeps it: "a\nb\n" gives "b\n". Text of a single line comes
// back whole.
std::string lastLine(const std::string& out) {
  std::string body = out;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  size_t cut = body.rfind('\n');
  return out.substr(cut == std::string::npos ? 0 : cut + 1);
}

std::string renamedIn(std::string out, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again without end.
  for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
    out.replace(at, from.size(), to);
  return out;
}

// The lines the tool is expected to print, one for each name in the order given. Both other
// overloads end here, so a change of the tool's wording is followed in this one place.
std::string frameLines(const std::vector<std::string>& names) {
  std::string lines;
  for (const std::string& name : names) lines += "Adding frame to search index: " + name + "\n";
  return lines;
}

// Both ends count: 0 to 2 gives the lines for #0, #1 and #2. A `last` below `first` gives an empty
// string.
std::string frameLines(const std::string& file, unsigned first, unsigned last) {
  std::vector<size_t> images;
  for (unsigned i = first; i <= last; ++i) images.push_back(i);
  return frameLines(file, images);
}

std::string frameLines(const std::string& file, const std::vector<size_t>& images) {
  std::vector<std::string> names;
  for (size_t i : images) names.push_back(file + "#" + std::to_string(i));
  return frameLines(names);
}

// A file that cannot be opened reads as an empty string, with no failure recorded. Callers that
// parse the bytes therefore check the size first.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // installScriptEncoder needs that, as a file still open for writing cannot be executed.
  std::ofstream(path, std::ios::binary) << text;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool fileExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

void ToolTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "zodidi-test-XXXXXX").string();
  // mkdtemp writes the unique name over the X's in place, hence the pointer into the string, and
  // makes the folder with access for its owner only. The chmod below opens it to others.
  ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);  // readable by an unprivileged run
  installEncoder();
}

void ToolTest::TearDown() {
  ::chmod(dir_.c_str(), 0755);
  // The mode is put back first, in case a test took away the rights that removal needs. An error
  // while removing is dropped, so clean-up cannot fail a test.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void ToolTest::installEncoder() const {
  // Overwriting is allowed so that a test can bring the real encoder back after
  // installScriptEncoder has put a script in its place.
  fs::copy_file(COMPIMG_BIN, path("compimg.exe"), fs::copy_options::overwrite_existing);
}

void ToolTest::installScriptEncoder(const std::string& script) const {
  // The script takes the encoder's own file name, so whatever starts compimg.exe gets the script.
  // A newly written file has no execute permission; the chmod below adds it.
  writeText(path("compimg.exe"), "#!/bin/sh\n" + script + "\n");
  ::chmod(path("compimg.exe").c_str(), 0755);
}

std::vector<std::string> ToolTest::listedChunks() const {
  // A missing segments.txt reads as empty text and gives an empty list, so tests should check the
  // number of names as well.
  std::istringstream list(readText(path("segments.txt")));
  std::vector<std::string> names;
  for (std::string line; std::getline(list, line);) names.push_back(line);
  return names;
}

// The listed chunks' contents by name, so two runs compare with a plain ==. A chunk that is listed
// but not on disk appears with empty contents, and a name listed twice appears once.
std::map<std::string, std::string> ToolTest::chunkBytes() const {
  std::map<std::string, std::string> bytes;
  for (const std::string& chunk : listedChunks()) bytes[chunk] = readText(path(chunk));
  return bytes;
}

void ToolTest::removeAllBut(const std::vector<std::string>& kept) const {
  // folderEntries returns a finished list, so removing entries inside the loop does not disturb a
  // directory walk. Names must match `kept` exactly, and a folder goes with all it holds.
  for (const std::string& entry : folderEntries())
    if (std::find(kept.begin(), kept.end(), entry) == kept.end())
      std::filesystem::remove_all(path(entry));
}

std::vector<std::string> ToolTest::folderEntries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  // A directory is walked in no particular order; sorting lets tests compare the list with a fixed
  // one.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads until the end of the file. An error also ends the loop, so a descriptor of -1 from a
// failed open gives an empty string.
static std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

RunResult ToolTest::run(const std::vector<std::string>& args, bool unprivileged) const {
  return runProgram(ZODIDI_BIN, args, unprivileged);
}

// Runs `program` in the test's folder and waits for it. Output goes to files, not pipes: the child
// cannot block on a full pipe, and the parent can wait first and read afterwards. A child that
// cannot be set up exits with 125 (dropping rights), 126 (entering the folder) or 127 (starting
// the program).
RunResult ToolTest::runProgram(const std::string& program, const std::vector<std::string>& args,
                               bool unprivileged) const {
  RunResult result;
  // These files lie beside the test folder, not in it, so folderEntries never lists them and the
  // program run does not find them in its working folder.
  std::string outPath = dir_ + ".stdout", errPath = dir_ + ".stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the rights are dropped: the unprivileged child keeps using the descriptors
    // although it could not open these 0600 files itself.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The group goes first, because setgid would be refused once setuid has given up root. A run
    // that is not root already counts as unprivileged and stays as it is.
    if (unprivileged && ::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(125);
    // This comes after the change of user, so it needs the 0755 mode set in SetUp. _exit, unlike
    // exit, does not flush the parent's copied output buffers or run its exit handlers.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    // execv takes non-const pointers but does not change the strings. argv[0] is the program's
    // path, and the null pointer at the end marks where the list stops.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  // wait4 reports the usage of this one child, where getrusage would mix in earlier ones. On Linux
  // ru_maxrss is in kilobytes.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  result.peakKilobytes = usage.ru_maxrss;
  // Death by a signal becomes 128 plus its number, as in a shell: signal 9 gives 137, so a crash
  // never looks like status 0.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int out = ::open(outPath.c_str(), O_RDONLY), err = ::open(errPath.c_str(), O_RDONLY);
  result.out = drain(out);
  result.err = drain(err);
  ::close(out);
  ::close(err);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return result;
}

void ToolTest::makeClip(const std::vector<std::string>& args) const {
  const char* ffmpeg = "/usr/bin/ffmpeg";
  ASSERT_EQ(::access(ffmpeg, X_OK), 0) << ffmpeg << " is needed to make the test clips";
  // Only errors are logged, so r.err below holds just the cause of a failure. -y overwrites
  // without asking, as runProgram gives the child no input to answer with. File names without a
  // folder land in the test's folder.
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = runProgram(ffmpeg, all);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The sRGB pictures `input` coded by x265 at CRF 18 into `output`, through zscale
// with `zscale`'s output options and then `format`, with x265 parameters `x265`.
static std::vector<std::string> x265ClipArguments(const std::string& input,
                                                  const std::string& zscale,
                                                  const std::string& format,
                                                  const std::string& x265,
                                                  const std::string& output) {
  // ffmpeg applies options to the file that follows them, so the frame rate must stand before -i
  // and the coding options before the output. `zscale` and `x265` are spliced in after a colon and
  // must not begin with one.
  return {"-framerate", "30", "-i", input, "-vf",
          "zscale=tin=iec61966-2-1:min=470bg:pin=709:" + zscale + ",format=" + format,
          "-c:v", "libx265", "-x265-params", "log-level=error:" + x265, "-crf", "18", output};
}

std::vector<std::string> hdrClipArguments(const std::string& input, const std::string& transfer,
                                          const std::string& output, const std::string& x265,
                                          int bits, int whiteNits) {
  // `transfer` is used twice, to convert the pixels and to tag the stream, so it must be a name
  // that both zscale and x265 know. `bits` becomes part of the pixel format: 10 gives yuv420p10le.
  // Extra x265 parameters get their colon only when there are some.
  return x265ClipArguments(
      input, "t=" + transfer + ":m=2020_ncl:p=2020:r=limited:npl=" + std::to_string(whiteNits),
      "yuv420p" + std::to_string(bits) + "le",
      "colorprim=bt2020:transfer=" + transfer + ":colormatrix=bt2020nc:range=limited" +
          (x265.empty() ? "" : ":" + x265),
      output);
}

std::vector<std::string> sdr10ClipArguments(const std::string& input, const std::string& output) {
  // The tags given to x265 repeat what zscale converts to; change both together, or the stream
  // would describe its pixels wrongly.
  return x265ClipArguments(input, "t=709:m=709:p=709:r=limited", "yuv420p10le",
                           "colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited",
                           output);
}

Rgba tableEntry(const std::string& bmp, size_t index) {
  std::string table = readBmpHeader(bmp).table;
  // Entry `index` needs 4 * (index + 1) bytes, so index 255 needs all 1024 of a full table. Past
  // the end the answer is kClear.
  if (table.size() < 4 * (index + 1)) return kClear;
  const char* e = &table[4 * index];
  // BMP stores an entry as blue, green, red and a reserved byte, hence the reversed order. The
  // reserved byte is not used as alpha; the colour is always opaque.
  return Rgba{uint8_t(e[2]), uint8_t(e[1]), uint8_t(e[0]), 255};
}

// Decodes the run-length coded pixels of an 8-bit BMP into palette indices, top row first. The
// data is a series of byte pairs: a count and an index, or a zero and a command. The compression
// field is not looked at, so the file must be of that kind. Under 54 bytes nothing is decoded.
Indices readIndices(const std::string& file) {
  std::string b = readText(file);
  Indices out;
  if (b.size() < 54) return out;
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
  };
  out.width = le32(18);
  out.height = le32(22);
  // Pixels that the data skips keep index 0, which alphaMisses takes for clear.
  out.at.assign(out.width * out.height, 0);
  size_t x = 0, y = 0;  // y counts rows from the bottom
  for (size_t i = le32(10); i + 1 < b.size();) {
    uint8_t count = uint8_t(b[i]), value = uint8_t(b[i + 1]);
    i += 2;
    auto put = [&](uint8_t index) {
      // Rows are stored from the bottom: in a picture 32 high, y = 0 lands in row 31. An index
      // outside the picture is dropped, but x still moves on, so the position stays true to the
      // data.
      if (x < out.width && y < out.height) out.at[(out.height - 1 - y) * out.width + x] = index;
      ++x;
    };
    if (count > 0) {
      // A run: the bytes 05 07 put index 7 five times.
      for (int k = 0; k < count; ++k) put(value);
    } else if (value == 0) {
      // 00 00 ends the row; whatever was left of it stays at index 0.
      x = 0, ++y;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      // 00 02 moves the position right and up by the next two bytes without drawing.
      x += uint8_t(b[i]), y += uint8_t(b[i + 1]);
      i += 2;
    } else {
      for (int k = 0; k < value; ++k) put(uint8_t(b[i + k]));
      // A literal run is padded to an even length: 3 indices take 4 bytes, 4 indices take 4.
      i += value + (value & 1);
    }
  }
  return out;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table.
uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the constant is
    // mixed in only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Highest byte first, the order PNG and the zlib checksum use: 256 becomes 00 00 01 00.
void putBe32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((value >> shift) & 0xFF));
}

std::string pngChunk(const std::string& type, const std::string& data) {
  std::string chunk;
  // The length counts the data alone, while the CRC below covers type and data but not the length.
  // An empty chunk thus takes 12 bytes.
  putBe32(chunk, uint32_t(data.size()));
  chunk += type + data;
  putBe32(chunk, crc32(type + data));
  return chunk;
}

// Wraps `raw` in a zlib stream of stored blocks, which hold the bytes uncompressed, so no
// compressor is needed and the output is the same everywhere.
std::string zlibStored(const std::string& raw) {
  std::string out = "\x78\x01";
  size_t at = 0;
  // The test comes last so that empty input still gets its one final block.
  do {
    // A block's length field has 16 bits. 70000 bytes make two blocks: 65535 with the flag 0, then
    // 4465 with the flag 1 that marks the last.
    size_t n = std::min<size_t>(raw.size() - at, 65535);
    out.push_back(char(at + n == raw.size() ? 1 : 0));
    out.push_back(char(n & 0xFF));
    out.push_back(char(n >> 8));
    // The length is repeated with its bits inverted, low byte first; a decoder rejects a block
    // where the two disagree.
    out.push_back(char(~n & 0xFF));
    out.push_back(char((~n >> 8) & 0xFF));
    out.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes: `a` sums the bytes from 1, `b` sums the values of `a`. The
  // single byte 97 gives 98 for both, stored as 00 62 00 62.
  uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  putBe32(out, b << 16 | a);
  return out;
}

std::string pngHead(uint32_t columns, uint32_t rows, uint8_t colourType) {
  std::string ihdr;
  putBe32(ihdr, columns);
  putBe32(ihdr, rows);
  // Added as a list of characters, since the zeros would end a C string. With the two sizes they
  // make the 13 bytes IHDR must have.
  ihdr += {'\x08', char(colourType), '\0', '\0', '\0'};  // depth 8, no interlace
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr);
}

std::string pngFile(uint32_t columns, uint32_t rows, const std::string& scanlines,
                    uint8_t colourType) {
  // `scanlines` must already hold the filter byte in front of each row: 2 x 2 pixels of 8-bit RGB
  // are (1 + 6) * 2 = 14 bytes. The length is not compared with the sizes, so a file whose data
  // disagrees with its header can be made too.
  return pngHead(columns, rows, colourType) + pngChunk("IDAT", zlibStored(scanlines)) +
         pngChunk("IEND", "");
}

std::vector<unsigned char> bytesOf(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The start of the tool's output, which tests compare byte for byte. ZODIDI_VERSION must be a
// string literal, as it is joined to its neighbours at compile time.
std::string header(const std::string& target) {
  return "zodidi " ZODIDI_VERSION
         "\nAnimated avatar textures from still frames, by the zodidi developers.\n"
         "Creating avatar " +
         target + ".mov\n";
}

std::string webpStill(size_t width, size_t height, const std::function<Rgba(size_t, size_t)>& colour,
                      bool lossless) {
  std::vector<uint8_t> rgba(width * height * 4);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      const Rgba c = colour(x, y);
      uint8_t* p = &rgba[(y * width + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  uint8_t* out = nullptr;
  const int stride = int(width * 4);
  const size_t size =
      lossless ? WebPEncodeLosslessRGBA(rgba.data(), int(width), int(height), stride, &out)
               : WebPEncodeRGBA(rgba.data(), int(width), int(height), stride, 90, &out);
  // The encoder allocated `out`, so the bytes are copied before WebPFree releases it. A failed
  // encoding has size 0 and gives an empty string.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

namespace {

// libheif may hand over the file in several pieces, so each is appended. `userdata` is the string
// whose address heifFile passes to heif_context_write.
heif_error writeToString(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

using HeifImagePtr = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

HeifImagePtr heifImageOf(size_t width, size_t height,
                         const std::function<Rgba(size_t, size_t)>& colour, bool alpha) {
  heif_image* image = nullptr;
  heif_image_create(int(width), int(height), heif_colorspace_RGB,
                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
  // From here the pointer owns the image, and it is released wherever the result goes out of
  // scope.
  HeifImagePtr picture(image, heif_image_release);
  heif_image_add_plane(image, heif_channel_interleaved, int(width), int(height), 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const size_t channels = alpha ? 4 : 3;
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      const Rgba c = colour(x, y);
      // libheif may pad its rows, so they are found by `stride`, not by width * channels: with a
      // stride of 64, pixel (2, 1) of an RGB image is at 64 + 6 = 70.
      uint8_t* p = plane + y * size_t(stride) + x * channels;
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
      if (alpha) p[3] = c.a;
    }
  return picture;
}

// Settled at compile time by the same version check that guards encodeGrid, so a test can ask
// before it sets a tile size.
bool heifWritesGrids() { return LIBHEIF_HAVE_VERSION(1, 18, 0); }

// Encodes `p` as a grid of p.tile x p.tile tiles covering the picture, the last
// column and row reaching past it (the grid's output sides crop them).
heif_error encodeGrid(heif_context* context, heif_encoder* encoder,
                      const heif_encoding_options* options, const HeifPicture& p,
                      heif_image_handle** handle) {
#if LIBHEIF_HAVE_VERSION(1, 18, 0)
  // Rounded up so that the tiles cover the whole picture: a width of 100 with tiles of 64 needs 2
  // columns.
  const size_t columns = (p.width + p.tile - 1) / p.tile, rows = (p.height + p.tile - 1) / p.tile;
  heif_error made = heif_context_add_grid_image(context, uint32_t(p.width), uint32_t(p.height),
                                                uint32_t(columns), uint32_t(rows), options, handle);
  // Both loops stop at the first error, which is then returned; the grid image must exist before a
  // tile can be added to it.
  for (size_t ty = 0; made.code == heif_error_Ok && ty < rows; ++ty)
    for (size_t tx = 0; made.code == heif_error_Ok && tx < columns; ++tx) {
      HeifImagePtr tile = heifImageOf(p.tile, p.tile, [&p, tx, ty](size_t x, size_t y) {
        // Outside the picture the nearest edge pixel is repeated, so `colour` is never asked
        // beyond it: at width 100, x = 40 of the second 64-wide tile would be 104 and becomes 99.
        return p.colour(std::min(p.width - 1, tx * p.tile + x), std::min(p.height - 1, ty * p.tile + y));
      }, p.alpha);
      made = heif_context_add_image_tile(context, *handle, uint32_t(tx), uint32_t(ty), tile.get(),
                                         encoder);
    }
  return made;
#else
  (void)context, (void)encoder, (void)options, (void)p, (void)handle;
  return heif_error{heif_error_Unsupported_feature, heif_suberror_Unspecified, "no grids"};
#endif
}

// Encodes all pictures with one encoder into one context, then writes that context out as the
// bytes of a file. If the encoder is absent or a picture fails to encode, a test failure is
// recorded and the result is empty.
std::string heifFile(const std::vector<HeifPicture>& pictures, bool avif) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                     heif_context_free);
  heif_encoder* made = nullptr;
  heif_context_get_encoder_for_format(context.get(), avif ? heif_compression_AV1 : heif_compression_HEVC,
                                      &made);
  std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(made, heif_encoder_release);
  if (encoder == nullptr) {
    ADD_FAILURE() << "libheif has no " << (avif ? "AV1" : "H.265") << " encoder";
    return "";
  }
  heif_encoder_set_lossy_quality(encoder.get(), 90);
  std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
      heif_encoding_options_alloc(), heif_encoding_options_free);
  for (const HeifPicture& p : pictures) {
    // A grid builds its own tile images in encodeGrid, so there is no whole image here and `image`
    // stays null.
    HeifImagePtr image = p.tile > 0 ? HeifImagePtr(nullptr, heif_image_release)
                                    : heifImageOf(p.width, p.height, p.colour, p.alpha);
    options->image_orientation = heif_orientation(p.orientation);
    // The nclx box is written from the options' profile.
    std::unique_ptr<heif_color_profile_nclx, decltype(&heif_nclx_color_profile_free)> nclx(
        heif_nclx_color_profile_alloc(), heif_nclx_color_profile_free);
    // The options outlive the loop's turn but the profile does not. Without this reset, a picture
    // with no primaries would use the freed profile of the one before.
    options->output_nclx_profile = nullptr;
    if (p.primaries != 0) {
      nclx->color_primaries = heif_color_primaries(p.primaries);
      nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
      nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
      nclx->full_range_flag = 1;
      options->output_nclx_profile = nclx.get();
      // A grid has no whole image to tag; its profile comes from the options alone.
      if (image != nullptr) heif_image_set_nclx_color_profile(image.get(), nclx.get());
      options->macOS_compatibility_workaround_no_nclx_profile = 0;
    }
    heif_image_handle* handle = nullptr;
    const heif_error encoded =
        p.tile > 0 ? encodeGrid(context.get(), encoder.get(), options.get(), p, &handle)
                   : heif_context_encode_image(context.get(), image.get(), encoder.get(),
                                               options.get(), &handle);
    if (encoded.code != heif_error_Ok) {
      ADD_FAILURE() << "libheif could not encode the picture";
      return "";
    }
    // Releasing the handle does not remove the picture, which stays in the context until the file
    // is written.
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> master(
        handle, heif_image_handle_release);
    if (p.thumbnail > 0) {
      // The thumbnail is drawn from a colour function of its own, so a test can tell which of the
      // two pictures a reader took.
      HeifImagePtr other = heifImageOf(p.width, p.height, p.thumbnailColour, p.alpha);
      heif_image_handle* thumb = nullptr;
      EXPECT_EQ(heif_context_encode_thumbnail(context.get(), other.get(), master.get(),
                                              encoder.get(), options.get(), int(p.thumbnail), &thumb)
                    .code,
                heif_error_Ok);
      heif_image_handle_release(thumb);
    }
  }
  std::string bytes;
  // The 1 is the version of the writer interface, not a count.
  heif_writer writer = {1, writeToString};
  heif_context_write(context.get(), &writer, &bytes);
  return bytes;
}

std::string heifStill(size_t width, size_t height, const std::function<Rgba(size_t, size_t)>& colour,
                      bool avif, bool alpha) {
  // The values are matched to HeifPicture's fields by position, so reordering those fields means
  // changing this line.
  HeifPicture picture{width, height, colour, alpha, 1, 0, nullptr, 0};
  return heifFile({picture}, avif);
}

// Allows for lossy coding: a channel may be off by 12, and fewer than one pixel in 50 may be
// further off. At 32 x 32 the limit is 1024 / 50 = 20, so 19 pixels pass and 20 fail.
void ToolTest::expectFirstTwoChunksNear(const Picture& reference, const std::string& label) const {
  for (const char* chunk : {"f000.bmp", "f100.bmp"}) {
    Picture got = readPicture(path(chunk));
    // Sizes are checked first, since the loop below reads `reference` at the chunk's coordinates.
    ASSERT_EQ(got.width, reference.width) << label << " " << chunk;
    ASSERT_EQ(got.height, reference.height) << label << " " << chunk;
    size_t far = 0;
    for (size_t y = 0; y < got.height; ++y)
      for (size_t x = 0; x < got.width; ++x) far += !nearRgb(got.at(x, y), reference.at(x, y), 12);
    EXPECT_LT(far, got.width * got.height / 50) << label << " " << chunk << ": " << far
                                                << " pixels differ";
  }
}

// Counts pixels whose transparency or colour is wrong. Alpha below `clear` must have index 0;
// alpha above `opaque` must have another index and a colour within `levels`. Values from `clear`
// to `opaque`, both included, may go either way.
size_t ToolTest::alphaMisses(const std::string& chunk, const Picture& reference, int clear,
                             int opaque, int levels) const {
  Indices indices = readIndices(path(chunk));
  Picture picture = readPicture(path(chunk));
  EXPECT_EQ(indices.width, reference.width) << chunk;
  EXPECT_EQ(indices.height, reference.height) << chunk;
  // EXPECT does not stop the function, so differing sizes return here, before pixels are read out
  // of range. SIZE_MAX fails any check for a small count.
  if (indices.width != reference.width || indices.height != reference.height) return SIZE_MAX;
  size_t wrong = 0;
  for (size_t y = 0; y < reference.height; ++y)
    for (size_t x = 0; x < reference.width; ++x) {
      const Rgba want = reference.at(x, y);
      if (want.a < clear) wrong += indices(x, y) != 0;
      if (want.a > opaque) wrong += indices(x, y) == 0 || !nearRgb(picture.at(x, y), want, levels);
    }
  return wrong;
}
