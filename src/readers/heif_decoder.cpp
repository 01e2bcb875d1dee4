// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/heif_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <libheif/heif.h>

#include "readers/block_reduce.h"
#include "readers/hevc_decoder.h"
#include "shaping/colour_profile.h"

namespace {

using ContextPtr = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using HandlePtr = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;
using HeifImagePtr = std::unique_ptr<heif_image, decltype(&heif_image_release)>;
using DecodingOptionsPtr =
    std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)>;
using NclxPtr = std::unique_ptr<heif_color_profile_nclx, decltype(&heif_nclx_color_profile_free)>;

// Where libheif's codecs are plugins, heif_init loads them; it is counted, and the
// process keeps it.
void startLibheif() {
  static std::once_flag started;
  // Threads may open files at the same time: one runs this block and the others wait until both
  // calls in it are done, so none reads a file with the decoder half set up.
  std::call_once(started, [] {
    heif_init(nullptr);
    registerHevcDecoder();
  });
}

// Words for what libheif reports. Its own messages, and which kind of error a
// given fault is, differ from one version to the next, so a file it cannot read
// is described by what it may be.
std::string errorWords(const heif_error& error, const char* format) {
  // The subcode is looked at before the code, so a truncated file gets its own words under
  // whichever main error libheif files it.
  if (error.subcode == heif_suberror_End_of_data) return "the file ends before its picture data";
  if (error.code == heif_error_Memory_allocation_error)
    return "there is not enough memory to decode it";
  // format must not be null here, since it is appended to a std::string; callers put "HEIF" in
  // place of an unknown brand.
  return std::string("the ") + format + " data is corrupt or of a kind libheif cannot decode";
}

// The file's boxes, read by libheif from bytes it does not copy.
ContextPtr openContext(const std::vector<unsigned char>& bytes, std::string* why) {
  startLibheif();
  // A brand heifFormat does not know gives null but does not stop the read: the name only serves
  // the error text, and libheif decides whether the file opens.
  const char* format = heifFormat(bytes);
  ContextPtr context(heif_context_alloc(), heif_context_free);
  if (context == nullptr) {
    *why = "there is not enough memory to decode it";
    return context;
  }
  // The context goes on pointing into bytes, so the caller must keep that vector alive and
  // unchanged until the context and all handles and decodes made from it are finished.
  const heif_error error =
      heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
  if (error.code != heif_error_Ok) {
    *why = errorWords(error, format != nullptr ? format : "HEIF");
    // Dropping the context makes a null result the one sign of failure that callers need to test,
    // with *why already filled in.
    context.reset();
  }
  return context;
}

std::vector<heif_item_id> topLevelImages(heif_context* context) {
  const int count = heif_context_get_number_of_top_level_images(context);
  // A negative count is raised to 0 before the cast, which would otherwise turn it into an
  // enormous size.
  std::vector<heif_item_id> ids(size_t(std::max(count, 0)));
  if (count > 0) heif_context_get_list_of_top_level_image_IDs(context, ids.data(), count);
  return ids;
}

// image is a zero-based position in the list of top-level images, not a libheif item ID. With two
// images 0 and 1 are valid, and 2 is refused with "the file holds no image #2". On failure the
// handle is null and *why says the reason.
HandlePtr imageHandle(heif_context* context, uint32_t image, std::string* why) {
  HandlePtr handle(nullptr, heif_image_handle_release);
  const std::vector<heif_item_id> ids = topLevelImages(context);
  if (image >= ids.size()) {
    *why = ids.empty() ? "the file holds no image" : "the file holds no image #" + std::to_string(image);
    return handle;
  }
  heif_image_handle* found = nullptr;
  const heif_error error = heif_context_get_image_handle(context, ids[image], &found);
  // The handle is owned before the error is tested, so every way out of the function releases it.
  handle.reset(found);
  if (error.code != heif_error_Ok || handle == nullptr) {
    *why = errorWords(error, "HEIF");
    handle.reset();
  }
  return handle;
}

// The largest thumbnail of the image's shape (within a pixel), or none.
HandlePtr largestThumbnail(const heif_image_handle* handle) {
  HandlePtr best(nullptr, heif_image_handle_release);
  const int count = heif_image_handle_get_number_of_thumbnails(handle);
  if (count <= 0) return best;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  heif_image_handle_get_list_of_thumbnail_IDs(handle, ids.data(), count);
  const double columns = heif_image_handle_get_width(handle),
               rows = heif_image_handle_get_height(handle);
  // A thumbnail that cannot be opened or has no size is passed over rather than failing the image,
  // which can still be decoded from its full picture.
  for (heif_item_id id : ids) {
    heif_image_handle* thumb = nullptr;
    if (heif_image_handle_get_thumbnail(handle, id, &thumb).code != heif_error_Ok) continue;
    HandlePtr candidate(thumb, heif_image_handle_release);
    const int width = heif_image_handle_get_width(thumb), height = heif_image_handle_get_height(thumb);
    if (width <= 0 || height <= 0) continue;
    // Its other side as the image's shape gives it, to within a pixel.
    const bool sameShape = std::fabs(width * rows / columns - height) <= 1.0;
    // For a 4000x3000 image a 320x240 thumbnail fits, as 320 * 3000 / 4000 = 240; a 160x120
    // thumbnail of a 4000x2250 image does not, as 90 is expected and 120 found. An image width of
    // 0 gives infinity or NaN, which fails the comparison too. Between equal widths the first one
    // listed stays.
    if (sameShape && (best == nullptr || width > heif_image_handle_get_width(best.get())))
      best = std::move(candidate);
  }
  return best;
}

// The primaries of an nclx box as a colour space with the sRGB curve; false when
// they are sRGB's own or unstated, and nothing needs converting.
bool nclxSpace(const heif_color_profile_nclx& nclx, RgbSpace* space) {
  // *space is left untouched on this return, so the caller may use it only after true.
  if (nclx.color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
      nclx.color_primaries == heif_color_primaries_unspecified)
    return false;
  *space = kSrgb;
  space->red = {nclx.color_primary_red_x, nclx.color_primary_red_y};
  space->green = {nclx.color_primary_green_x, nclx.color_primary_green_y};
  space->blue = {nclx.color_primary_blue_x, nclx.color_primary_blue_y};
  space->white = {nclx.color_primary_white_x, nclx.color_primary_white_y};
  // Only a linear transfer replaces the curve taken from kSrgb; with any other one, the box
  // changes the primaries and the white point alone.
  if (nclx.transfer_characteristics == heif_transfer_characteristic_linear)
    space->curve = TransferCurve{1.0, 1.0, 0.0, 0.0, 0.0};
  space->description = "HEIF nclx primaries (zodidi)";
  return true;
}

// The profile that brings the image's colours to sRGB; empty when they are sRGB.
std::vector<unsigned char> colourProfileOf(const heif_image_handle* handle) {
  std::vector<unsigned char> icc;
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  // An embedded ICC profile takes precedence over an nclx box. If it cannot be read the result is
  // empty, and the nclx box is not tried in its place.
  if (type == heif_color_profile_type_rICC || type == heif_color_profile_type_prof) {
    icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (icc.empty() || heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok)
      icc.clear();
    return icc;
  }
  heif_color_profile_nclx* found = nullptr;
  const heif_error got = heif_image_handle_get_nclx_color_profile(handle, &found);
  // A profile may come back beside an error, and is ours to free either way.
  NclxPtr nclx(found, heif_nclx_color_profile_free);
  // Without a readable nclx box icc is still empty here, so the colours are taken as sRGB.
  if (got.code != heif_error_Ok) return icc;
  RgbSpace space;
  if (nclx != nullptr && nclxSpace(*nclx, &space)) icc = iccDisplayProfile(space);
  return icc;
}

}  // namespace

const char* heifFormat(const std::vector<unsigned char>& head) {
  // An ISO media file opens with a four-byte box size, then "ftyp", then the four-byte major
  // brand, so 12 bytes are enough to decide. The compatible brands that follow are not looked at.
  if (head.size() < 12 || std::memcmp(&head[4], "ftyp", 4) != 0) return nullptr;
  const unsigned char* brand = &head[8];
  if (std::memcmp(brand, "avif", 4) == 0) return "AVIF";
  static const char* const kStill[] = {"heic", "heix", "heim", "heis", "mif1"};
  for (const char* still : kStill)
    if (std::memcmp(brand, still, 4) == 0) return "HEIC";
  return nullptr;
}

// Reads the boxes only and decodes no pixels, so it costs little beside decodeHeif. *info is
// filled step by step: after a false return for an image number out of range, info->images still
// holds the count.
bool readHeifInfo(const std::vector<unsigned char>& bytes, uint32_t image, HeifImageInfo* info,
                  std::string* why) {
  *info = HeifImageInfo();
  ContextPtr context = openContext(bytes, why);
  if (context == nullptr) return false;
  info->images = uint32_t(topLevelImages(context.get()).size());
  HandlePtr handle = imageHandle(context.get(), image, why);
  if (handle == nullptr) return false;
  const int columns = heif_image_handle_get_width(handle.get()),
            rows = heif_image_handle_get_height(handle.get());
  if (columns <= 0 || rows <= 0) {
    *why = "its header gives a size of 0 pixels";
    return false;
  }
  info->columns = uint32_t(columns);
  info->rows = uint32_t(rows);
  info->alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  // Without a usable thumbnail both thumb sides stay 0, which heifThumbnailServes takes as none.
  HandlePtr thumb = largestThumbnail(handle.get());
  if (thumb != nullptr) {
    info->thumbColumns = uint32_t(heif_image_handle_get_width(thumb.get()));
    info->thumbRows = uint32_t(heif_image_handle_get_height(thumb.get()));
  }
  return true;
}

// A least side of 0 asks for the full picture, so no thumbnail serves it. Otherwise both sides
// must reach the least size: 320x240 serves 256x192 but not 320x241.
bool heifThumbnailServes(const HeifImageInfo& info, uint32_t leastColumns, uint32_t leastRows) {
  return info.thumbColumns > 0 && leastColumns > 0 && leastRows > 0 &&
         info.thumbColumns >= leastColumns && info.thumbRows >= leastRows;
}

namespace {

// How libheif's YCbCr samples become RGB: the matrix's luma weights and the range.
struct YcbcrMatrix {
  float kr = 0.299f, kb = 0.114f;  // BT.601, libheif's own default
  // Stays true when no nclx box is found, so such samples are read as full range.
  bool full = true;
};

// The matrix of the image's nclx box, or libheif's default without one; false for
// one converted by libheif itself (identity, constant luminance and the like).
bool matrixOf(const heif_image_handle* handle, heif_image* image, YcbcrMatrix* matrix) {
  heif_color_profile_nclx* found = nullptr;
  // The box in the file is asked first, and the decoded picture's own colour description only when
  // the file gives none. The result of the second call needs no test, as found stays null if it
  // brings nothing.
  if (heif_image_handle_get_nclx_color_profile(handle, &found).code != heif_error_Ok || found == nullptr)
    heif_image_get_nclx_color_profile(image, &found);
  NclxPtr nclx(found, heif_nclx_color_profile_free);
  if (nclx == nullptr) return true;
  matrix->full = nclx->full_range_flag != 0;
  switch (nclx->matrix_coefficients) {
    case heif_matrix_coefficients_ITU_R_BT_709_5:
      matrix->kr = 0.2126f, matrix->kb = 0.0722f;
      return true;
    case heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G:
    case heif_matrix_coefficients_ITU_R_BT_601_6:
    // These keep the BT.601 weights set as defaults; only the range comes from the box.
    case heif_matrix_coefficients_unspecified:
      return true;
    case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance:
      matrix->kr = 0.2627f, matrix->kb = 0.0593f;
      return true;
    default:
      // The refusal passes through ycbcrRows to decodeHeif, which then decodes again and lets
      // libheif convert to RGB.
      return false;
  }
}

// The planes of an 8-bit YCbCr image, converted to RGB(A) a row at a time, the
// chroma of each pixel taken from the sample that covers it, as libheif takes it.
struct YcbcrRows {
  // The planes are borrowed from the heif_image they were read from, so that image must outlive
  // this struct. When rgb is set, y holds G, cb holds B and cr holds R.
  const uint8_t *y = nullptr, *cb = nullptr, *cr = nullptr, *alpha = nullptr;
  int yStride = 0, cbStride = 0, crStride = 0, alphaStride = 0;
  // Powers of two by which the chroma planes are smaller than luma: 1 and 1 for 4:2:0, 1 and 0 for
  // 4:2:2, 0 and 0 for 4:4:4.
  unsigned shiftX = 0, shiftY = 0;
  uint32_t width = 0, height = 0;
  float rFromCr = 0, gFromCb = 0, gFromCr = 0, bFromCb = 0, lumaScale = 1, chromaScale = 1;
  float lumaOffset = 0;
  bool rgb = false;  // planes of R, G and B in place of Y, Cb and Cr

  // Writes width * channels bytes at out. channels must be 4 whenever alpha is set, since the
  // fourth byte is then written for each pixel; row must be below height.
  void convert(uint32_t row, uint8_t* out, unsigned channels) const {
    if (rgb) {
      // Planar RGB is only interleaved: neither the matrix nor the range scaling is applied to it.
      const uint8_t* r = cr + size_t(row) * size_t(crStride);
      const uint8_t* g = y + size_t(row) * size_t(yStride);
      const uint8_t* b = cb + size_t(row) * size_t(cbStride);
      const uint8_t* a = alpha != nullptr ? alpha + size_t(row) * size_t(alphaStride) : nullptr;
      for (uint32_t x = 0; x < width; ++x, out += channels) {
        out[0] = r[x], out[1] = g[x], out[2] = b[x];
        if (a != nullptr) out[3] = a[x];
      }
      return;
    }
    const uint8_t* luma = y + size_t(row) * size_t(yStride);
    // The shift lets neighbouring rows share chroma: in 4:2:0, rows 6 and 7 both read chroma row
    // 3. The columns do the same below with shiftX.
    const uint8_t* blue = cb + size_t(row >> shiftY) * size_t(cbStride);
    const uint8_t* red = cr + size_t(row >> shiftY) * size_t(crStride);
    const uint8_t* a = alpha != nullptr ? alpha + size_t(row) * size_t(alphaStride) : nullptr;
    for (uint32_t x = 0; x < width; ++x, out += channels) {
      // In limited range 16 becomes 0 and 235 becomes (235 - 16) * 255 / 219 = 255; in full range
      // the offset is 0 and the scale 1.
      const float l = (float(luma[x]) - lumaOffset) * lumaScale;
      const float u = (float(blue[x >> shiftX]) - 128.0f) * chromaScale;
      const float v = (float(red[x >> shiftX]) - 128.0f) * chromaScale;
      const float sum[3] = {l + rFromCr * v, l + gFromCb * u + gFromCr * v, l + bFromCb * u};
      // Adding 0.5 makes the cast round to nearest. The clamp has to come before the cast, because
      // converting a float outside the range of uint8_t is undefined, and saturated chroma does
      // push sums below 0 or above 255.
      for (int k = 0; k < 3; ++k)
        out[k] = uint8_t(std::min(255.0f, std::max(0.0f, sum[k] + 0.5f)));
      if (a != nullptr) out[3] = a[x];
    }
  }
};

// The rows of an 8-bit 4:2:0, 4:2:2 or 4:4:4 YCbCr image or of planar RGB, or false
// for any other.
bool ycbcrRows(const heif_image_handle* handle, heif_image* image, YcbcrRows* rows) {
  // *rows may be partly filled when this returns false, so the caller must then drop it. On true,
  // every index that convert forms lies inside its plane.
  const heif_colorspace space = heif_image_get_colorspace(image);
  const heif_chroma chroma = heif_image_get_chroma_format(image);
  rows->rgb = space == heif_colorspace_RGB && chroma == heif_chroma_444;
  if (space != heif_colorspace_YCbCr && !rows->rgb) return false;
  if (chroma != heif_chroma_420 && chroma != heif_chroma_422 && chroma != heif_chroma_444)
    return false;
  // The order matches the slots convert reads for planar RGB: G in place of luma, then B, then R.
  // planes[0] also sets the size of the picture.
  const heif_channel planes[3] = {rows->rgb ? heif_channel_G : heif_channel_Y,
                                  rows->rgb ? heif_channel_B : heif_channel_Cb,
                                  rows->rgb ? heif_channel_R : heif_channel_Cr};
  // convert steps through the planes one byte per sample, so any other depth is refused, here and
  // for alpha below.
  for (heif_channel channel : planes)
    if (!heif_image_has_channel(image, channel) ||
        heif_image_get_bits_per_pixel_range(image, channel) != 8)
      return false;
  YcbcrMatrix matrix;
  // Planar RGB needs no matrix, so its nclx box is not consulted.
  if (!rows->rgb && !matrixOf(handle, image, &matrix)) return false;
  rows->y = heif_image_get_plane_readonly(image, planes[0], &rows->yStride);
  rows->cb = heif_image_get_plane_readonly(image, planes[1], &rows->cbStride);
  rows->cr = heif_image_get_plane_readonly(image, planes[2], &rows->crStride);
  if (heif_image_has_channel(image, heif_channel_Alpha)) {
    if (heif_image_get_bits_per_pixel_range(image, heif_channel_Alpha) != 8) return false;
    rows->alpha = heif_image_get_plane_readonly(image, heif_channel_Alpha, &rows->alphaStride);
  }
  const int width = heif_image_get_width(image, planes[0]),
            height = heif_image_get_height(image, planes[0]);
  if (rows->y == nullptr || rows->cb == nullptr || rows->cr == nullptr || width <= 0 || height <= 0)
    return false;
  rows->width = uint32_t(width);
  rows->height = uint32_t(height);
  rows->shiftX = chroma == heif_chroma_444 ? 0 : 1;
  rows->shiftY = chroma == heif_chroma_420 ? 1 : 0;
  // The sides are rounded up, so an odd edge still has its chroma sample: 5 columns at shift 1
  // need (5 + 1) >> 1 = 3 samples, for the indices 0 to 2. A smaller plane would be read past its
  // end by convert.
  for (heif_channel channel : {planes[1], planes[2]})
    if (heif_image_get_width(image, channel) < int((rows->width + rows->shiftX) >> rows->shiftX) ||
        heif_image_get_height(image, channel) < int((rows->height + rows->shiftY) >> rows->shiftY))
      return false;
  if (rows->alpha != nullptr && (heif_image_get_width(image, heif_channel_Alpha) < width ||
                                 heif_image_get_height(image, heif_channel_Alpha) < height))
    return false;
  // The factors follow from the luma weights, whose sum is 1. For BT.601 kg is 0.587, which gives
  // 1.402 for red from Cr, 1.772 for blue from Cb, and about -0.344 and -0.714 for green from Cb
  // and Cr. For planar RGB they are computed but not used.
  const float kr = matrix.kr, kb = matrix.kb, kg = 1.0f - kr - kb;
  rows->rFromCr = 2.0f * (1.0f - kr);
  rows->bFromCb = 2.0f * (1.0f - kb);
  rows->gFromCb = -2.0f * kb * (1.0f - kb) / kg;
  rows->gFromCr = -2.0f * kr * (1.0f - kr) / kg;
  // Limited range spans 219 luma codes from 16 and 224 chroma codes around 128, both stretched
  // here to 255.
  if (!matrix.full) {
    rows->lumaOffset = 16.0f;
    rows->lumaScale = 255.0f / 219.0f;
    rows->chromaScale = 255.0f / 224.0f;
  }
  return true;
}

// The largest whole factor that keeps width x height at least twice the least size:
// the resize then goes on from there, as it does from a reduced PNG.
uint32_t reductionOf(uint32_t width, uint32_t height, uint32_t leastColumns, uint32_t leastRows) {
  // A least side of 0 means the full size is wanted; it would also divide by zero below.
  if (leastColumns == 0 || leastRows == 0) return 1;
  // 4000x3000 for at least 500x300 gives min(4000 / 1000, 3000 / 600) = 4, so 1000x750 is kept. A
  // picture under twice the least size divides to 0, which is raised to 1: no reduction.
  return std::max<uint32_t>(1, std::min(width / (2 * leastColumns), height / (2 * leastRows)));
}

// The YCbCr rows into *out, reduced by `shrink`: 8-bit samples whole, else 16-bit
// block averages.
void takeRows(const YcbcrRows& rows, uint32_t shrink, OwnImage* out) {
  // The channels follow the alpha plane that was really found, so they agree with what convert
  // writes.
  const unsigned channels = rows.alpha != nullptr ? 4 : 3;
  out->channels = channels;
  if (shrink == 1) {
    out->width = rows.width;
    out->height = rows.height;
    out->deep = false;
    const size_t stride = size_t(rows.width) * channels;
    out->samples.resize(stride * rows.height);
    for (uint32_t y = 0; y < rows.height; ++y) rows.convert(y, &out->samples[y * stride], channels);
    return;
  }
  BlockReducer reducer;
  reducer.channels = channels;
  reducer.sampleBytes = 1;
  reducer.shrink = shrink;
  reducer.alpha = channels == 4;
  reducer.width = rows.width;
  // Rounded up, so the columns left over form a last, narrower block: 1001 columns reduced by 4
  // give 251. The height is rounded the same way.
  reducer.outWidth = (rows.width + shrink - 1) / shrink;
  out->width = reducer.outWidth;
  out->height = (rows.height + shrink - 1) / shrink;
  out->deep = true;
  // The times 2 is for the two bytes of each 16-bit sample, as samples is counted in bytes here.
  out->samples.resize(size_t(out->width) * out->height * channels * 2);
  std::vector<uint8_t> row(size_t(rows.width) * channels);
  for (uint32_t y = 0; y < rows.height; ++y) {
    rows.convert(y, row.data(), channels);
    reducer.addRow(row.data());
    // A row of blocks is emitted once its last source row has been added, and also at the end of
    // the picture for a short last block. With 10 rows reduced by 4 that is after rows 3, 7 and 9,
    // which go to output rows 0, 1 and 2; without the second test the last output row would stay
    // unwritten.
    if ((y + 1) % shrink == 0 || y + 1 == rows.height) {
      uint16_t* into = reinterpret_cast<uint16_t*>(out->samples.data()) +
                       size_t(y / shrink) * out->width * channels;
      reducer.emitRow(into);
    }
  }
}

// An image libheif converts to interleaved RGB(A) itself, copied whole.
bool takeInterleaved(const heif_image* picture, OwnImage* out, std::string* why) {
  // out->channels must be set beforehand to match the chroma that was asked of libheif, as the
  // length of a row is worked out from it.
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(picture, heif_channel_interleaved, &stride);
  const int columns = heif_image_get_width(picture, heif_channel_interleaved),
            rows = heif_image_get_height(picture, heif_channel_interleaved);
  if (plane == nullptr || columns <= 0 || rows <= 0 ||
      heif_image_get_bits_per_pixel_range(picture, heif_channel_interleaved) != 8) {
    *why = "libheif could not give its pixels as 8-bit RGB";
    return false;
  }
  const size_t row = size_t(columns) * out->channels;
  out->width = uint32_t(columns);
  out->height = uint32_t(rows);
  out->deep = false;
  out->samples.resize(row * size_t(rows));
  // Copied row by row because libheif's stride may be longer than the pixels of a row, while
  // samples holds the rows without gaps.
  for (size_t y = 0; y < size_t(rows); ++y)
    std::memcpy(&out->samples[y * row], plane + y * size_t(stride), row);
  return true;
}

}  // namespace

// Tells the sides of the decoded picture from readHeifInfo's result alone, by the same choice of
// thumbnail, the same factor and the same rounding up as decodeHeif and takeRows; a change to one
// must be made in the others. A picture that goes through takeInterleaved is kept whole instead.
void heifDecodedSides(const HeifImageInfo& info, uint32_t leastColumns, uint32_t leastRows,
                      uint32_t* columns, uint32_t* rows) {
  uint32_t width = info.columns, height = info.rows;
  if (heifThumbnailServes(info, leastColumns, leastRows))
    width = info.thumbColumns, height = info.thumbRows;
  const uint32_t shrink = reductionOf(width, height, leastColumns, leastRows);
  *columns = (width + shrink - 1) / shrink;
  *rows = (height + shrink - 1) / shrink;
}

// bytes must stay unchanged during the call, as the context reads from them in place. The outputs
// are cleared first, so nothing from an earlier picture remains after a failure; on false *why
// holds the reason, though *icc may already be filled.
bool decodeHeif(const std::vector<unsigned char>& bytes, uint32_t image, uint32_t leastColumns,
                uint32_t leastRows, unsigned threads, OwnImage* out,
                std::vector<unsigned char>* icc, std::string* why) {
  *out = OwnImage();
  icc->clear();
  const char* format = heifFormat(bytes);
  if (format == nullptr) format = "HEIF";
  ContextPtr context = openContext(bytes, why);
  if (context == nullptr) return false;
  heif_context_set_max_decoding_threads(context.get(), int(threads));
  HandlePtr handle = imageHandle(context.get(), image, why);
  if (handle == nullptr) return false;
  *icc = colourProfileOf(handle.get());
  // The profile was taken from the full image's handle, and it goes with the pixels even when they
  // come from the thumbnail.
  HandlePtr thumb = largestThumbnail(handle.get());
  // Only the thumb fields are filled, which is all that heifThumbnailServes reads.
  HeifImageInfo info;
  if (thumb != nullptr) {
    info.thumbColumns = uint32_t(heif_image_handle_get_width(thumb.get()));
    info.thumbRows = uint32_t(heif_image_handle_get_height(thumb.get()));
  }
  // Borrowed from thumb or handle, which both own their handles until the function returns.
  const heif_image_handle* chosen =
      heifThumbnailServes(info, leastColumns, leastRows) ? thumb.get() : handle.get();
  const bool alpha = heif_image_handle_has_alpha_channel(chosen) != 0;
  DecodingOptionsPtr options(heif_decoding_options_alloc(), heif_decoding_options_free);
  if (options == nullptr) {
    *why = "there is not enough memory to decode it";
    return false;
  }
  // takeInterleaved accepts 8-bit samples only, so deeper pictures have to be brought down by
  // libheif.
  options->convert_hdr_to_8bit = 1;
  // Makes libheif report invalid data as an error instead of returning what it could salvage.
  options->strict_decoding = 1;
  useHevcThreads(options.get(), threads);
  // The coded YCbCr planes, turned as the file says; converted here, a row at a time.
  // A picture of more than 8 bits, which the boxes tell, goes to libheif's
  // conversion at once rather than being decoded twice.
  heif_image* decoded = nullptr;
  heif_error error;
  HeifImagePtr picture(nullptr, heif_image_release);
  // libheif gives -1 for a depth it cannot tell, which takes this way too; ycbcrRows then checks
  // the real depth of the planes.
  if (heif_image_handle_get_luma_bits_per_pixel(chosen) <= 8) {
    // Undefined colour space and chroma ask for the picture in the form it was coded in, without a
    // conversion to RGB.
    error = heif_decode_image(chosen, &decoded, heif_colorspace_undefined, heif_chroma_undefined,
                              options.get());
    picture.reset(decoded);
    if (error.code != heif_error_Ok || picture == nullptr) {
      *why = errorWords(error, format);
      return false;
    }
    YcbcrRows rows;
    if (ycbcrRows(chosen, picture.get(), &rows)) {
      // The factor is worked out from the decoded planes' own sides, so it suits the thumbnail as
      // well as the full image.
      takeRows(rows, reductionOf(rows.width, rows.height, leastColumns, leastRows), out);
      return true;
    }
  }
  // Anything else (gray, RGB, more than 8 bits) libheif converts.
  picture.reset();
  // The count has to agree with the chroma asked for below, 4 with RGBA and 3 with RGB, because
  // takeInterleaved measures its rows by it. The first decoded picture has been released by now,
  // so the two are not held in memory together.
  out->channels = alpha ? 4 : 3;
  error = heif_decode_image(chosen, &decoded, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            options.get());
  picture.reset(decoded);
  if (error.code != heif_error_Ok || picture == nullptr) {
    *why = errorWords(error, format);
    return false;
  }
  return takeInterleaved(picture.get(), out, why);
}
