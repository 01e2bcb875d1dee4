// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/hevc_decoder.h"

#include <libheif/heif.h>

#if LIBHEIF_HAVE_VERSION(1, 21, 0)

void registerHevcDecoder() {}

// 0 would leave the count to the codec.
void useHevcThreads(heif_decoding_options* options, unsigned threads) {
  options->num_codec_threads = threads > 1 ? int(threads) : 1;
}

uint64_t hevcPicturesDecoded() { return 0; }

#else

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <libheif/heif_plugin.h>

#include "readers/ffmpeg_version.h"
#include "readers/video_handles.h"

namespace {

using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using HeifImagePtr = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

thread_local unsigned tHevcThreads = 0;
std::atomic<uint64_t> gPicturesDecoded{0};

// One picture's NAL units as libheif pushes them, each after a start code, for
// FFmpeg reads a packet of them as a byte stream.
struct HevcDecoding {
  std::vector<uint8_t> stream;
  unsigned threads = 1;
  bool strict = false;
};

constexpr heif_error kOk = {heif_error_Ok, heif_suberror_Unspecified, "Success"};

heif_error pluginError(heif_suberror_code subcode, const char* message) {
  return heif_error{heif_error_Decoder_plugin_error, subcode, message};
}

const char* pluginName() { return "FFmpeg HEVC decoder, threaded"; }

int supportsFormat(heif_compression_format format) {
  // Above libheif's own HEVC codec, which is at the default of 100.
  return format == heif_compression_HEVC ? 120 : 0;
}

heif_error newDecoder(void** decoder) {
  auto* decoding = new HevcDecoding;
  decoding->threads = tHevcThreads > 1 ? tHevcThreads : 1;
  *decoder = decoding;
  return kOk;
}

void freeDecoder(void* decoder) { delete static_cast<HevcDecoding*>(decoder); }

void setStrict(void* decoder, int strict) { static_cast<HevcDecoding*>(decoder)->strict = strict != 0; }

// libheif pushes the parameter sets and the picture's data as NAL units that each
// follow their length in four bytes, big-endian.
heif_error pushData(void* decoder, const void* data, size_t size) {
  auto* decoding = static_cast<HevcDecoding*>(decoder);
  const auto* at = static_cast<const uint8_t*>(data);
  const uint8_t* const end = at + size;
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  while (end - at >= 4) {
    const size_t length = size_t(at[0]) << 24 | size_t(at[1]) << 16 | size_t(at[2]) << 8 | at[3];
    at += 4;
    if (length > size_t(end - at))
      return pluginError(heif_suberror_End_of_data, "the HEVC data ends inside a NAL unit");
    decoding->stream.insert(decoding->stream.end(), kStartCode, kStartCode + 4);
    decoding->stream.insert(decoding->stream.end(), at, at + length);
    at += length;
  }
  if (at != end) return pluginError(heif_suberror_End_of_data, "the HEVC data ends inside a NAL unit");
  return kOk;
}

// The planes of the decoded picture as libheif's planes of the same layout:
// gray as monochrome, YUV (and GBR, the identity matrix's planes) as YCbCr.
heif_error toHeifImage(const AVFrame& frame, heif_image** out) {
  const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(AVPixelFormat(frame.format));
  if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL |
                                         AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_ALPHA)) != 0 ||
      (desc->nb_components != 1 && desc->nb_components != 3) ||
      (desc->nb_components == 3 && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0))
    return pluginError(heif_suberror_Unsupported_data_version, "the HEVC picture's layout is unknown");
  const int depth = desc->comp[0].depth;
  heif_colorspace space = heif_colorspace_monochrome;
  heif_chroma chroma = heif_chroma_monochrome;
  if (desc->nb_components == 3) {
    space = heif_colorspace_YCbCr;
    if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1)
      chroma = heif_chroma_420;
    else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0)
      chroma = heif_chroma_422;
    else if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0)
      chroma = heif_chroma_444;
    else
      return pluginError(heif_suberror_Unsupported_data_version, "the HEVC picture's layout is unknown");
  }
  heif_image* created = nullptr;
  heif_error error = heif_image_create(frame.width, frame.height, space, chroma, &created);
  if (error.code != heif_error_Ok) return error;
  HeifImagePtr image(created, heif_image_release);
  static const heif_channel kChannels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const size_t sampleBytes = depth > 8 ? 2 : 1;
  for (int p = 0; p < desc->nb_components; ++p) {
    const int columns = p == 0 ? frame.width : AV_CEIL_RSHIFT(frame.width, desc->log2_chroma_w);
    const int rows = p == 0 ? frame.height : AV_CEIL_RSHIFT(frame.height, desc->log2_chroma_h);
    error = heif_image_add_plane(image.get(), kChannels[p], columns, rows, depth);
    if (error.code != heif_error_Ok) return error;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), kChannels[p], &stride);
    if (plane == nullptr) return pluginError(heif_suberror_Unspecified, "no memory for the HEVC picture");
    const size_t row = size_t(columns) * sampleBytes;
    for (int y = 0; y < rows; ++y)
      std::memcpy(plane + size_t(y) * size_t(stride),
                  frame.data[p] + size_t(y) * size_t(frame.linesize[p]), row);
  }
  *out = image.release();
  return kOk;
}

heif_error decodeImage(void* decoder, heif_image** out) {
  auto* decoding = static_cast<HevcDecoding*>(decoder);
  *out = nullptr;
  const AVCodec* codec = ff::avcodec_find_decoder(AV_CODEC_ID_HEVC);
  CodecPtr context(ff::avcodec_alloc_context3(codec));
  PacketPtr packet(ff::av_packet_alloc());
  FramePtr frame(ff::av_frame_alloc());
  if (codec == nullptr || context == nullptr || packet == nullptr || frame == nullptr ||
      decoding->stream.size() > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE ||
      ff::av_new_packet(packet.get(), int(decoding->stream.size())) < 0)
    return pluginError(heif_suberror_Unspecified, "no memory for the HEVC decoder");
  // A picture's rows are decoded side by side where it was coded in wavefronts
  // or slices; one picture is all there is, so frame threads would not help.
  context->thread_count = int(decoding->threads);
  context->thread_type = FF_THREAD_SLICE;
  if (ff::avcodec_open2(context.get(), codec, nullptr) < 0)
    return pluginError(heif_suberror_Unspecified, "FFmpeg's HEVC decoder could not be started");
  std::memcpy(packet->data, decoding->stream.data(), decoding->stream.size());
  decoding->stream = std::vector<uint8_t>();
  const bool sent = ff::avcodec_send_packet(context.get(), packet.get()) >= 0 &&
                    ff::avcodec_send_packet(context.get(), nullptr) >= 0;
  if (!sent || ff::avcodec_receive_frame(context.get(), frame.get()) < 0)
    return pluginError(heif_suberror_Unspecified, "the HEVC data is corrupt");
  // Strict, a picture the decoder had to patch up (a slice missing or broken) is
  // refused; a stray SEI message or the like it skips is not.
  if (decoding->strict && (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0))
    return pluginError(heif_suberror_Unspecified, "the HEVC data is corrupt");
  const heif_error made = toHeifImage(*frame, out);
  if (made.code == heif_error_Ok) ++gPicturesDecoded;
  return made;
}

const heif_decoder_plugin kHevcPlugin = {
    3,               // plugin_api_version
    pluginName,      // get_plugin_name
    nullptr,         // init_plugin
    nullptr,         // deinit_plugin
    supportsFormat,  // does_support_format
    newDecoder,      // new_decoder
    freeDecoder,     // free_decoder
    pushData,        // push_data
    decodeImage,     // decode_image
    setStrict,       // set_strict_decoding
    "ffmpeg-hevc",   // id_name
};

}  // namespace

void registerHevcDecoder() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    std::string why;  // without FFmpeg, libheif's own decoder is left to decode
    if (!openFfmpeg(&why) || ff::avcodec_find_decoder(AV_CODEC_ID_HEVC) == nullptr) return;
    heif_register_decoder_plugin(&kHevcPlugin);
  });
}

void useHevcThreads(heif_decoding_options*, unsigned threads) { tHevcThreads = threads; }

uint64_t hevcPicturesDecoded() { return gPicturesDecoded; }

#endif
