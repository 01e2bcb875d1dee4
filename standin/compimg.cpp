// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the host application's texture encoder, for tests and demos.
//
//   compimg.exe -ace -c<colours> -r0 -pt [-t] -emov -M<name> +<list>
//
// Reads the list, checks that every chunk it names is an 8-bit palette BMP with
// the 40-byte header, that all chunks share one size and one colour table and use
// no index past the palette size, and writes <name>.mov (layout in the README).
// Any fault: one line on standard error and exit status 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exits without unwinding, so local objects of the callers are not destroyed: whatever must be
// cleaned up, such as the temporary file in main, has to go before the call. As it never returns,
// code after a check can rely on the check having held.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "compimg: %s\n", what.c_str());
  std::exit(2);
}

struct Chunk {
  uint32_t columns = 0, rows = 0;
  std::string table;             // 1024 bytes: B, G, R, 0 per entry
  std::vector<uint8_t> indices;  // top row first
};

// Each byte goes through uint8_t first, because a plain char of 0x80 or more may be negative and
// would smear ones over the higher bits. There is no bounds check: readChunk makes sure of 54
// bytes before its first call.
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
uint32_t le16(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8;
}

std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) fail("cannot open " + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Expects c.columns, c.rows and a zero-filled c.indices, since pixels the data skips are never
// written and stay index 0. Only the end-of-bitmap pair 0, 1 ends the loop normally; data that
// runs out before it is a fault.
void decodeRle8(const std::string& b, size_t at, Chunk& c, const std::string& name) {
  uint32_t x = 0, y = 0;  // y counts from the bottom row
  auto bad = [&] { fail(name + ": broken RLE8 data"); };
  auto put = [&](uint8_t v) {
    // Checked per pixel and not when the cursor moves: x equals columns after a full row, and y
    // equals rows after a last end-of-line, and both are fine as long as no pixel follows.
    if (x >= c.columns || y >= c.rows) bad();
    // Turns the bottom-up order round: with 4 rows, y = 0 lands in row 3 of indices.
    c.indices[size_t(c.rows - 1 - y) * c.columns + x++] = v;
  };
  while (true) {
    if (at + 2 > b.size()) bad();
    uint8_t count = uint8_t(b[at]), value = uint8_t(b[at + 1]);
    at += 2;
    if (count > 0) {
      for (int i = 0; i < count; ++i) put(value);
    } else if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      return;
    } else if (value == 2) {
      if (at + 2 > b.size()) bad();
      x += uint8_t(b[at]);
      y += uint8_t(b[at + 1]);
      at += 2;
    } else {
      // Literal run of 3 to 255 indices, stored one byte each.
      if (at + value > b.size()) bad();
      for (int i = 0; i < value; ++i) put(uint8_t(b[at + i]));
      // Literal runs are padded to an even length, so 3 indices take up 4 bytes. A missing pad
      // byte is caught by the length check at the top of the loop.
      at += value + (value % 2);
    }
  }
}

Chunk readChunk(const std::string& name) {
  std::string b = readFile(name);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') fail(name + ": not a BMP file");
  if (le32(b, 14) != 40) fail(name + ": header is not the 40-byte version 3 header");
  Chunk c;
  // Read as signed so that a negative height, which marks a top-down BMP, is refused instead of
  // becoming a huge row count.
  int32_t width = int32_t(le32(b, 18)), height = int32_t(le32(b, 22));
  if (width <= 0 || height <= 0) fail(name + ": unsupported size");
  c.columns = uint32_t(width);
  c.rows = uint32_t(height);
  if (le16(b, 28) != 8) fail(name + ": not 8 bits per pixel");
  uint32_t compression = le32(b, 30), colours = le32(b, 46);
  // In a BMP header, 0 stands for the full 256 entries of an 8-bit palette.
  if (colours == 0) colours = 256;
  uint32_t offset = le32(b, 10);
  if (colours > 256 || 54 + size_t(colours) * 4 > b.size() || offset > b.size())
    fail(name + ": bad colour table");
  // Holds only the entries the header states, 4 bytes each, so 16 colours give 64 bytes. main pads
  // the table to 256 entries when it writes.
  c.table = b.substr(54, size_t(colours) * 4);
  c.indices.assign(size_t(c.columns) * c.rows, 0);
  if (compression == 1) {
    decodeRle8(b, offset, c, name);
  } else if (compression == 0) {
    // Stored rows are padded to a multiple of 4 bytes, so 13 columns take 16; indices holds them
    // without the padding.
    size_t stride = (c.columns + 3) & ~size_t(3);
    if (offset + stride * c.rows > b.size()) fail(name + ": truncated pixels");
    for (uint32_t y = 0; y < c.rows; ++y)
      std::memcpy(&c.indices[size_t(c.rows - 1 - y) * c.columns], &b[offset + y * stride],
                  c.columns);
  } else {
    fail(name + ": unsupported compression");
  }
  // Runs after either decoder, so one test covers both kinds of pixel data.
  for (uint8_t v : c.indices)
    if (v >= colours) fail(name + ": index outside the colour table");
  return c;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t at = 0;
  auto next = [&]() -> std::string {
    if (at >= args.size()) fail("missing arguments");
    return args[at++];
  };
  if (next() != "-ace") fail("first argument must be -ace");
  std::string colourArg = next();
  int colours = colourArg.size() > 2 && colourArg.compare(0, 2, "-c") == 0
                    ? std::atoi(colourArg.c_str() + 2)
                    : 0;
  // atoi stops at the first non-digit and accepts leading zeros, so the argument is rebuilt and
  // compared: "-c16x" and "-c016" both parse as 16 but differ from "-c16".
  if (colours < 1 || colours > 256 || colourArg != "-c" + std::to_string(colours))
    fail("bad palette size: " + colourArg);
  if (next() != "-r0") fail("expected -r0");
  if (next() != "-pt") fail("expected -pt");
  std::string arg = next();
  bool transparent = arg == "-t";
  if (transparent) arg = next();
  if (arg != "-emov") fail("expected -emov");
  arg = next();
  if (arg.size() < 3 || arg.compare(0, 2, "-M") != 0) fail("expected -M<name>");
  std::string name = arg.substr(2);
  arg = next();
  if (arg.size() < 2 || arg[0] != '+') fail("expected +<list>");
  std::string listName = arg.substr(1);
  if (at != args.size()) fail("unexpected argument: " + args[at]);

  std::istringstream list(readFile(listName));
  std::vector<Chunk> chunks;
  std::string line;
  while (std::getline(list, line)) {
    // getline yields no extra line after a final newline, so only a blank line within the list
    // ends up here.
    if (line.empty()) fail(listName + ": empty line");
    chunks.push_back(readChunk(line));
    const Chunk& c = chunks.back();
    if (c.columns != chunks[0].columns || c.rows != chunks[0].rows)
      fail(line + ": size differs from the first chunk");
    if (c.table != chunks[0].table) fail(line + ": colour table differs from the first chunk");
    // A separate limit from the one in readChunk: that one is the BMP's own table, this one the
    // size given with -c, which may be smaller.
    for (uint8_t v : c.indices)
      if (v >= colours) fail(line + ": index " + std::to_string(v) + " past the palette size " +
                             std::to_string(colours));
  }
  if (chunks.empty()) fail(listName + ": no chunks listed");

  std::string out = "ZDAV";
  out.push_back(1);  // version
  out.push_back(char(transparent ? 1 : 0));
  // Stored less one so that 256 fits in a byte, as 255.
  out.push_back(char((colours - 1) & 0xFF));
  out.push_back(0);
  put32(out, uint32_t(chunks.size()));
  put32(out, chunks[0].columns);
  put32(out, chunks[0].rows);
  std::string table = chunks[0].table;
  // Zero-fills the missing entries, so the loop below can read all 256.
  table.resize(1024, '\0');
  for (size_t e = 0; e < 256; ++e) {
    out.push_back(table[e * 4 + 2]);
    out.push_back(table[e * 4 + 1]);
    out.push_back(table[e * 4]);
  }
  for (const Chunk& c : chunks) out.append(c.indices.begin(), c.indices.end());

  std::string target = name + ".mov", temporary = target + ".part";
  {
    // The scope closes the file before the rename. Writing under another name first means a failed
    // write leaves an existing target as it was.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    // The flush brings a write error out here, where it can still be reported; the destructor
    // would swallow it.
    if (!(file << out) || !file.flush()) {
      std::remove(temporary.c_str());
      fail("cannot write " + target);
    }
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    fail("cannot write " + target);
  }
  std::printf("compimg: wrote %s (%zu chunks of %ux%u)\n", target.c_str(), chunks.size(),
              chunks[0].columns, chunks[0].rows);
  return 0;
}
