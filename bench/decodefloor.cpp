// SPDX-License-Identifier: GPL-3.0-or-later
// The floor of the import's work, for the benchmark: decoding alone, nothing else.
//
//   decodefloor png FILE...         libspng, every file to 8-bit RGBA
//   decodefloor jpeg W H FILE...    libjpeg-turbo, every file to RGB at the DCT
//                                   scale zodidi takes for a W x H frame (the
//                                   smallest that still covers W x H)
//   decodefloor webp W H FILE...    libwebp, every file to RGB(A) scaled as zodidi
//                                   scales it for a W x H frame (by the largest
//                                   whole factor that keeps twice W x H)
//   decodefloor heif FILE...        libheif, every file's primary image to 8-bit RGB
//
// Prints the pixels decoded, so that nothing is optimised away.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <libheif/heif.h>
#include <spng.h>
#include <webp/decode.h>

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

static size_t decodeWebp(const std::vector<unsigned char>& bytes, unsigned width,
                         unsigned height, std::vector<unsigned char>& out) {
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK) return 0;
  const unsigned columns = unsigned(config.input.width), rows = unsigned(config.input.height);
  unsigned shrink = std::min(columns / (2 * width), rows / (2 * height));
  if (shrink == 0) shrink = 1;
  const unsigned outColumns = (columns + shrink - 1) / shrink, outRows = (rows + shrink - 1) / shrink;
  const unsigned channels = config.input.has_alpha ? 4 : 3;
  out.resize(size_t(outColumns) * outRows * channels);
  config.options.use_scaling = shrink > 1;
  config.options.scaled_width = int(outColumns);
  config.options.scaled_height = int(outRows);
  config.output.colorspace = config.input.has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.data();
  config.output.u.RGBA.stride = int(outColumns * channels);
  config.output.u.RGBA.size = out.size();
  const bool decoded = WebPDecode(bytes.data(), bytes.size(), &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  return decoded ? size_t(outColumns) * outRows : 0;
}

static size_t decodeHeif(const std::vector<unsigned char>& bytes) {
  heif_context* context = heif_context_alloc();
  size_t pixels = 0;
  heif_image_handle* handle = nullptr;
  if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr).code ==
          heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
    heif_image* image = nullptr;
    if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          nullptr).code == heif_error_Ok) {
      pixels = size_t(heif_image_get_width(image, heif_channel_interleaved)) *
               size_t(heif_image_get_height(image, heif_channel_interleaved));
      heif_image_release(image);
    }
    heif_image_handle_release(handle);
  }
  heif_context_free(context);
  return pixels;
}

int main(int argc, char** argv) {
  const bool sized = argc >= 2 && (std::strcmp(argv[1], "jpeg") == 0 || std::strcmp(argv[1], "webp") == 0);
  if (argc < 3 || (sized && argc < 5)) {
    std::fprintf(stderr,
                 "usage: decodefloor png FILE... | decodefloor jpeg|webp W H FILE... | "
                 "decodefloor heif FILE...\n");
    return 2;
  }
  const std::string kind = argv[1];
  const unsigned width = sized ? unsigned(std::atoi(argv[2])) : 0;
  const unsigned height = sized ? unsigned(std::atoi(argv[3])) : 0;
  size_t pixels = 0;
  std::vector<unsigned char> out, bytes;
  for (int i = sized ? 4 : 2; i < argc; ++i) {
    readAll(argv[i], bytes);
    if (kind == "jpeg")
      pixels += decodeJpeg(bytes, width, height);
    else if (kind == "webp")
      pixels += decodeWebp(bytes, width, height, out);
    else if (kind == "heif")
      pixels += decodeHeif(bytes);
    else
      pixels += decodePng(bytes, out);
  }
  std::printf("%zu pixels decoded\n", pixels);
  return 0;
}
