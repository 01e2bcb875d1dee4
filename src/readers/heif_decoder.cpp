// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/heif_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <libheif/heif.h>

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
  std::call_once(started, [] { heif_init(nullptr); });
}

// Words for what libheif reports, by its kind: its messages differ from one version
// to the next.
std::string errorWords(const heif_error& error, const char* format) {
  if (error.subcode == heif_suberror_End_of_data) return "the file ends before its picture data";
  const std::string corrupt = std::string("the ") + format + " data is corrupt";
  switch (error.code) {
    case heif_error_Invalid_input:
      return corrupt + " (libheif: invalid input)";
    case heif_error_Decoder_plugin_error:
      return corrupt + " (its decoder reports an error)";
    case heif_error_Unsupported_feature:
    case heif_error_Unsupported_filetype:
      return "libheif cannot decode it (a feature it does not support)";
    case heif_error_Memory_allocation_error:
      return "there is not enough memory to decode it";
    default:
      return "libheif could not decode it";
  }
}

// The file's boxes, read by libheif from bytes it does not copy.
ContextPtr openContext(const std::vector<unsigned char>& bytes, std::string* why) {
  startLibheif();
  const char* format = heifFormat(bytes);
  ContextPtr context(heif_context_alloc(), heif_context_free);
  if (context == nullptr) {
    *why = "there is not enough memory to decode it";
    return context;
  }
  const heif_error error =
      heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
  if (error.code != heif_error_Ok) {
    *why = errorWords(error, format != nullptr ? format : "HEIF");
    context.reset();
  }
  return context;
}

std::vector<heif_item_id> topLevelImages(heif_context* context) {
  const int count = heif_context_get_number_of_top_level_images(context);
  std::vector<heif_item_id> ids(size_t(std::max(count, 0)));
  if (count > 0) heif_context_get_list_of_top_level_image_IDs(context, ids.data(), count);
  return ids;
}

HandlePtr imageHandle(heif_context* context, uint32_t image, std::string* why) {
  HandlePtr handle(nullptr, heif_image_handle_release);
  const std::vector<heif_item_id> ids = topLevelImages(context);
  if (image >= ids.size()) {
    *why = ids.empty() ? "the file holds no image" : "the file holds no image #" + std::to_string(image);
    return handle;
  }
  heif_image_handle* found = nullptr;
  const heif_error error = heif_context_get_image_handle(context, ids[image], &found);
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
  for (heif_item_id id : ids) {
    heif_image_handle* thumb = nullptr;
    if (heif_image_handle_get_thumbnail(handle, id, &thumb).code != heif_error_Ok) continue;
    HandlePtr candidate(thumb, heif_image_handle_release);
    const int width = heif_image_handle_get_width(thumb), height = heif_image_handle_get_height(thumb);
    if (width <= 0 || height <= 0) continue;
    // Its other side as the image's shape gives it, to within a pixel.
    const bool sameShape = std::fabs(width * rows / columns - height) <= 1.0;
    if (sameShape && (best == nullptr || width > heif_image_handle_get_width(best.get())))
      best = std::move(candidate);
  }
  return best;
}

// The primaries of an nclx box as a colour space with the sRGB curve; false when
// they are sRGB's own or unstated, and nothing needs converting.
bool nclxSpace(const heif_color_profile_nclx& nclx, RgbSpace* space) {
  if (nclx.color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
      nclx.color_primaries == heif_color_primaries_unspecified)
    return false;
  *space = kSrgb;
  space->red = {nclx.color_primary_red_x, nclx.color_primary_red_y};
  space->green = {nclx.color_primary_green_x, nclx.color_primary_green_y};
  space->blue = {nclx.color_primary_blue_x, nclx.color_primary_blue_y};
  space->white = {nclx.color_primary_white_x, nclx.color_primary_white_y};
  if (nclx.transfer_characteristics == heif_transfer_characteristic_linear)
    space->curve = TransferCurve{1.0, 1.0, 0.0, 0.0, 0.0};
  space->description = "HEIF nclx primaries (zodidi)";
  return true;
}

// The profile that brings the image's colours to sRGB; empty when they are sRGB.
std::vector<unsigned char> colourProfileOf(const heif_image_handle* handle) {
  std::vector<unsigned char> icc;
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type == heif_color_profile_type_rICC || type == heif_color_profile_type_prof) {
    icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (icc.empty() || heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok)
      icc.clear();
    return icc;
  }
  heif_color_profile_nclx* found = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &found).code != heif_error_Ok) return icc;
  NclxPtr nclx(found, heif_nclx_color_profile_free);
  RgbSpace space;
  if (nclx != nullptr && nclxSpace(*nclx, &space)) icc = iccDisplayProfile(space);
  return icc;
}

}  // namespace

const char* heifFormat(const std::vector<unsigned char>& head) {
  if (head.size() < 12 || std::memcmp(&head[4], "ftyp", 4) != 0) return nullptr;
  const unsigned char* brand = &head[8];
  if (std::memcmp(brand, "avif", 4) == 0) return "AVIF";
  static const char* const kStill[] = {"heic", "heix", "heim", "heis", "mif1"};
  for (const char* still : kStill)
    if (std::memcmp(brand, still, 4) == 0) return "HEIC";
  return nullptr;
}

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
  HandlePtr thumb = largestThumbnail(handle.get());
  if (thumb != nullptr) {
    info->thumbColumns = uint32_t(heif_image_handle_get_width(thumb.get()));
    info->thumbRows = uint32_t(heif_image_handle_get_height(thumb.get()));
  }
  return true;
}

uint32_t countHeifImages(const std::string& name) {
  startLibheif();
  ContextPtr context(heif_context_alloc(), heif_context_free);
  if (context == nullptr ||
      heif_context_read_from_file(context.get(), name.c_str(), nullptr).code != heif_error_Ok)
    return 0;
  return uint32_t(topLevelImages(context.get()).size());
}

bool heifThumbnailServes(const HeifImageInfo& info, uint32_t leastColumns, uint32_t leastRows) {
  return info.thumbColumns > 0 && leastColumns > 0 && leastRows > 0 &&
         info.thumbColumns >= leastColumns && info.thumbRows >= leastRows;
}

bool decodeHeif(const std::vector<unsigned char>& bytes, uint32_t image, uint32_t leastColumns,
                uint32_t leastRows, OwnImage* out, std::vector<unsigned char>* icc,
                std::string* why) {
  *out = OwnImage();
  icc->clear();
  const char* format = heifFormat(bytes);
  if (format == nullptr) format = "HEIF";
  ContextPtr context = openContext(bytes, why);
  if (context == nullptr) return false;
  // The workers decode frames side by side; a grid's tiles need no threads of libheif's.
  heif_context_set_max_decoding_threads(context.get(), 0);
  HandlePtr handle = imageHandle(context.get(), image, why);
  if (handle == nullptr) return false;
  *icc = colourProfileOf(handle.get());
  HandlePtr thumb = largestThumbnail(handle.get());
  HeifImageInfo info;
  if (thumb != nullptr) {
    info.thumbColumns = uint32_t(heif_image_handle_get_width(thumb.get()));
    info.thumbRows = uint32_t(heif_image_handle_get_height(thumb.get()));
  }
  const heif_image_handle* chosen =
      heifThumbnailServes(info, leastColumns, leastRows) ? thumb.get() : handle.get();
  const bool alpha = heif_image_handle_has_alpha_channel(chosen) != 0;
  DecodingOptionsPtr options(heif_decoding_options_alloc(), heif_decoding_options_free);
  if (options == nullptr) {
    *why = "there is not enough memory to decode it";
    return false;
  }
  options->convert_hdr_to_8bit = 1;
  options->strict_decoding = 1;
  heif_image* decoded = nullptr;
  const heif_error error =
      heif_decode_image(chosen, &decoded, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        options.get());
  HeifImagePtr picture(decoded, heif_image_release);
  if (error.code != heif_error_Ok || picture == nullptr) {
    *why = errorWords(error, format);
    return false;
  }
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(picture.get(), heif_channel_interleaved, &stride);
  const int columns = heif_image_get_width(picture.get(), heif_channel_interleaved),
            rows = heif_image_get_height(picture.get(), heif_channel_interleaved);
  if (plane == nullptr || columns <= 0 || rows <= 0 ||
      heif_image_get_bits_per_pixel_range(picture.get(), heif_channel_interleaved) != 8) {
    *why = "libheif could not give its pixels as 8-bit RGB";
    return false;
  }
  out->width = uint32_t(columns);
  out->height = uint32_t(rows);
  out->channels = alpha ? 4 : 3;
  out->deep = false;
  const size_t row = size_t(columns) * out->channels;
  out->samples.resize(row * size_t(rows));
  for (size_t y = 0; y < size_t(rows); ++y)
    std::memcpy(&out->samples[y * row], plane + y * size_t(stride), row);
  return true;
}
