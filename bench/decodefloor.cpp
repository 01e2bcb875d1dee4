// SPDX-License-Identifier: GPL-3.0-or-later
// The floor of the import's work, for the benchmark: decoding alone, nothing else.
//
//   decodefloor png FILE...         libspng, every file to 8-bit RGBA
//   decodefloor jpeg W H FILE...    libjpeg-turbo, every file to RGB at the DCT
//                                   scale zodidi takes for a W x H frame (the
//                                   smallest that still covers W x H)
//
// Prints the pixels decoded, so that nothing is optimised away.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <spng.h>

// The whole file into `bytes`, read as zodidi reads a frame: its size, then one read.
// `bytes` is kept from one file to the next, as zodidi's heaps keep their buffers.
static void readAll(const char* name, std::vector<unsigned char>& bytes) {
  bytes.clear();
  std::FILE* in = std::fopen(name, "rb");
  if (in == nullptr) return;
  if (std::fseek(in, 0, SEEK_END) == 0) {
    const long size = std::ftell(in);
    std::rewind(in);
    if (size > 0) {
      bytes.resize(static_cast<size_t>(size));
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    }
  }
  std::fclose(in);
}

// `out` is kept from one file to the next, so that its pages are not mapped afresh.
static size_t decodePng(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& out) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  size_t size = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    out.resize(size);
    if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, 0) != 0) size = 0;
  }
  spng_ctx_free(ctx);
  return size / 4;
}

static size_t decodeJpeg(const std::vector<unsigned char>& bytes, unsigned width,
                         unsigned height) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  const double across = double(info.image_width) / width;
  const double down = double(info.image_height) / height;
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned>(across < down ? across : down);
  if (info.scale_denom == 0) info.scale_denom = 1;
  jpeg_start_decompress(&info);
  std::vector<unsigned char> row(size_t(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW at = row.data();
    jpeg_read_scanlines(&info, &at, 1);
  }
  const size_t pixels = size_t(info.output_width) * info.output_height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels;
}

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "jpeg") == 0 && argc < 5)) {
    std::fprintf(stderr, "usage: decodefloor png FILE... | decodefloor jpeg W H FILE...\n");
    return 2;
  }
  const bool jpeg = std::strcmp(argv[1], "jpeg") == 0;
  const unsigned width = jpeg ? unsigned(std::atoi(argv[2])) : 0;
  const unsigned height = jpeg ? unsigned(std::atoi(argv[3])) : 0;
  size_t pixels = 0;
  std::vector<unsigned char> out, bytes;
  for (int i = jpeg ? 4 : 2; i < argc; ++i) {
    readAll(argv[i], bytes);
    pixels += jpeg ? decodeJpeg(bytes, width, height) : decodePng(bytes, out);
  }
  std::printf("%zu pixels decoded\n", pixels);
  return 0;
}
