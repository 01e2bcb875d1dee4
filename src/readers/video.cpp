// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "readers/ffmpeg_version.h"
#include "shaping/resample.h"

namespace {

// ------------------------------------------------------------ FFmpeg's words

// The last error FFmpeg logged on this thread, for the line that says why a clip
// cannot be read. Nothing FFmpeg logs reaches the console.
thread_local std::string tLastWords;

void keepLastWords(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  std::string words = line;
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  if (!words.empty()) tLastWords = words;
}

void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(keepLastWords);
  });
}

std::string errorWords(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof text);
  std::string words = text;
  if (!tLastWords.empty() && tLastWords != words) words = tLastWords + " (" + words + ")";
  return words;
}

// ------------------------------------------------------------------- sniffing

// Demuxers a frame file may be read by; none of them opens another file or address.
const char* const kDemuxers[] = {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mpegts",
                                 "apng"};
const char kDemuxerList[] = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,apng";
// Decoders a frame file's video may be decoded by.
const AVCodecID kCodings[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC,  AV_CODEC_ID_VP8,
                              AV_CODEC_ID_VP9,  AV_CODEC_ID_AV1,   AV_CODEC_ID_MPEG4,
                              AV_CODEC_ID_MJPEG, AV_CODEC_ID_APNG};
const char kDecoderList[] =
    "h264,hevc,vp8,vp9,libvpx,libvpx-vp9,av1,libdav1d,libaom-av1,mpeg4,mjpeg,apng";

// Bytes of a file's start that the sniff reads.
constexpr size_t kHeadBytes = 4096;

// What a playlist, manifest or script is called, from its text or from the demuxer
// its bytes probe as; empty when it is none.
std::string namingKind(const std::vector<unsigned char>& head, const char* demuxer) {
  std::string text(head.begin(), head.begin() + long(std::min(head.size(), kHeadBytes)));
  size_t at = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (text.compare(at, 7, "#EXTM3U") == 0) return "HLS playlists";
  if (text.compare(at, 16, "ffconcat version") == 0) return "ffconcat scripts";
  if (text.find("<MPD") != std::string::npos) return "DASH manifests";
  if (demuxer == nullptr) return "";
  static const struct {
    const char* demuxer;
    const char* kind;
  } kNaming[] = {{"hls", "HLS playlists"},     {"dash", "DASH manifests"},
                 {"concat", "ffconcat scripts"}, {"webm_dash_manifest", "DASH manifests"},
                 {"sdp", "SDP descriptions"},   {"rtsp", "RTSP descriptions"},
                 {"image2", "image sequence patterns"}, {"hds", "HDS manifests"}};
  for (const auto& n : kNaming)
    if (std::strcmp(demuxer, n.demuxer) == 0) return n.kind;
  return "";
}

// Whether an ISO media file's first box names a still picture (HEIF, AVIF, JPEG
// 2000), which the image library reads, rather than a clip.
bool isStillBrand(const std::vector<unsigned char>& head) {
  if (head.size() < 12 || std::memcmp(&head[4], "ftyp", 4) != 0) return false;
  static const char* const kStill[] = {"heic", "heix", "heim", "heis", "mif1", "msf1",
                                       "avif", "avis", "jp2 ", "jpx ", "jpm ", "mjp2"};
  for (const char* brand : kStill)
    if (std::memcmp(&head[8], brand, 4) == 0) return true;
  return false;
}

const AVInputFormat* probeDemuxer(const std::vector<unsigned char>& head, int* score) {
  quietLibraries();
  const size_t size = std::min(head.size(), kHeadBytes);
  std::vector<unsigned char> padded(head.begin(), head.begin() + long(size));
  padded.resize(size + AVPROBE_PADDING_SIZE, 0);
  AVProbeData probe = {};
  probe.filename = "";
  probe.buf = padded.data();
  probe.buf_size = int(size);
  *score = 0;
  return av_probe_input_format3(&probe, 1, score);
}

bool allowListed(const AVInputFormat* format) {
  if (format == nullptr) return false;
  for (const char* name : kDemuxers)
    if (std::strcmp(format->name, name) == 0) return true;
  return false;
}

// The demuxer that FFmpeg's probe found with `score`, if it is one from the
// allow-list that reads the bytes as a clip; null when they are no clip.
const AVInputFormat* clipDemuxerOf(const std::vector<unsigned char>& head,
                                   const AVInputFormat* format, int score) {
  if (!allowListed(format) || score < AVPROBE_SCORE_MAX / 4 || isStillBrand(head)) return nullptr;
  return format;
}

// A JPEG's start-of-image marker or a GIF's signature: no container or playlist
// begins so. Such files are spared FFmpeg's probe, which tries every demuxer it has
// and took a third of a second for 360 photos before the first was decoded.
bool isPlainStill(const std::vector<unsigned char>& head) {
  if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return true;
  return head.size() >= 6 && (std::memcmp(head.data(), "GIF87a", 6) == 0 ||
                              std::memcmp(head.data(), "GIF89a", 6) == 0);
}

// What the bytes are, as sniffClip tells; for a clip, *demuxer is the demuxer from
// the allow-list that reads it.
ClipKind sniff(const std::vector<unsigned char>& head, std::string* why,
               const AVInputFormat** demuxer) {
  if (isPlainStill(head)) return ClipKind::kNone;
  int score = 0;
  const AVInputFormat* format = probeDemuxer(head, &score);
  std::string kind = namingKind(head, format != nullptr && score >= AVPROBE_SCORE_MAX / 4
                                          ? format->name
                                          : nullptr);
  if (!kind.empty()) {
    *why = kind + " can name other files and addresses, so they are not taken as frames";
    return ClipKind::kRefused;
  }
  *demuxer = clipDemuxerOf(head, format, score);
  return *demuxer != nullptr ? ClipKind::kClip : ClipKind::kNone;
}

// -------------------------------------------------------------------- opening

// Where a clip's bytes come from: a file read through our own descriptor, so no
// URL syntax acts on its name, or memory.
struct Input {
  int fd = -1;
  const std::vector<unsigned char>* bytes = nullptr;
  int64_t at = 0, size = 0;
};

int readInput(void* opaque, uint8_t* buffer, int size) {
  Input& in = *static_cast<Input*>(opaque);
  if (in.bytes != nullptr) {
    int64_t n = std::min<int64_t>(size, in.size - in.at);
    if (n <= 0) return AVERROR_EOF;
    std::memcpy(buffer, in.bytes->data() + in.at, size_t(n));
    in.at += n;
    return int(n);
  }
  ssize_t n;
  do {
    n = ::read(in.fd, buffer, size_t(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  in.at += n;
  return int(n);
}

int64_t seekInput(void* opaque, int64_t offset, int whence) {
  Input& in = *static_cast<Input*>(opaque);
  if (whence & AVSEEK_SIZE) return in.size;
  whence &= ~AVSEEK_FORCE;
  int64_t target = whence == SEEK_SET   ? offset
                   : whence == SEEK_CUR ? in.at + offset
                   : whence == SEEK_END ? in.size + offset
                                        : -1;
  if (target < 0) return AVERROR(EINVAL);
  if (in.bytes == nullptr && ::lseek(in.fd, target, SEEK_SET) < 0) return AVERROR(errno);
  in.at = target;
  return target;
}

// A demuxer never opens anything of its own: the clip is the only file read.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct FormatCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct IoFreer {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct CodecFreer {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFreer {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
struct DictFreer {
  void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};

// An opened clip: its input, FFmpeg's reader over it and the video stream chosen.
struct Demuxer {
  Input input;
  std::unique_ptr<AVIOContext, IoFreer> io;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  AVStream* stream = nullptr;
  bool apng = false;

  Demuxer() = default;
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  ~Demuxer() {
    format.reset();  // before the input it reads
    io.reset();
    if (input.fd >= 0) ::close(input.fd);
  }
};

bool allowedCoding(AVCodecID id) {
  for (AVCodecID coding : kCodings)
    if (coding == id) return true;
  return false;
}

// Opens FFmpeg's reader on `demuxer->input`, whose first bytes are `head`.
bool openInput(Demuxer* demuxer, const std::vector<unsigned char>& head, std::string* why) {
  tLastWords.clear();
  std::string refusal;
  const AVInputFormat* container = nullptr;
  switch (sniff(head, &refusal, &container)) {
    case ClipKind::kRefused:
      *why = refusal;
      return false;
    case ClipKind::kNone:
      *why = "not a clip in any container that is taken as frames";
      return false;
    case ClipKind::kClip:
      break;
  }
  demuxer->apng = std::strcmp(container->name, "apng") == 0;
  constexpr int kIoBytes = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBytes));
  if (buffer == nullptr) {
    *why = "no memory to read it";
    return false;
  }
  demuxer->io.reset(
      avio_alloc_context(buffer, kIoBytes, 0, &demuxer->input, readInput, nullptr, seekInput));
  if (demuxer->io == nullptr) {
    av_free(buffer);
    *why = "no memory to read it";
    return false;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) {
    *why = "no memory to read it";
    return false;
  }
  format->pb = demuxer->io.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuseOpen;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kDemuxerList, 0);
  av_dict_set(&options, "codec_whitelist", kDecoderList, 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "enable_drefs", "0", 0);
  int result = avformat_open_input(&format, "", container, &options);
  std::unique_ptr<AVDictionary, DictFreer> left(options);
  if (result < 0) {  // the context is freed
    *why = "the clip cannot be read: " + errorWords(result);
    return false;
  }
  demuxer->format.reset(format);
  int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    *why = "the file holds no video";
    return false;
  }
  demuxer->stream = format->streams[index];
  for (unsigned k = 0; k < format->nb_streams; ++k)
    if (int(k) != index) format->streams[k]->discard = AVDISCARD_ALL;
  AVCodecParameters* par = demuxer->stream->codecpar;
  if (!allowedCoding(par->codec_id)) {
    const AVCodecDescriptor* coding = avcodec_descriptor_get(par->codec_id);
    *why = std::string("its video is coded as ") +
           (coding != nullptr ? coding->long_name : "an unknown coding") +
           ", which is not taken as frames (H.264, HEVC, VP8, VP9, AV1, MPEG-4 Part 2, MJPEG and "
           "APNG are)";
    return false;
  }
  if (avcodec_find_decoder(par->codec_id) == nullptr) {
    *why = std::string("this build of FFmpeg has no decoder for ") +
           avcodec_get_name(par->codec_id);
    return false;
  }
  // MPEG-TS states no sizes before its packets are parsed.
  if (par->width <= 0 || par->height <= 0) {
    result = avformat_find_stream_info(format, nullptr);
    if (result < 0 || par->width <= 0 || par->height <= 0) {
      *why = "the clip states no frame size" +
             (result < 0 ? ": " + errorWords(result) : std::string());
      return false;
    }
  }
  return true;
}

std::unique_ptr<Demuxer> openFile(const std::string& path, std::string* why) {
  auto demuxer = std::make_unique<Demuxer>();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  demuxer->input.fd = fd;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *why = "not a regular file";
    return nullptr;
  }
  demuxer->input.size = info.st_size;
  std::vector<unsigned char> head(kHeadBytes);
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? size_t(n) : 0);
  if (!openInput(demuxer.get(), head, why)) return nullptr;
  return demuxer;
}

std::unique_ptr<Demuxer> openBytes(const std::vector<unsigned char>& bytes, std::string* why) {
  auto demuxer = std::make_unique<Demuxer>();
  demuxer->input.bytes = &bytes;
  demuxer->input.size = int64_t(bytes.size());
  if (!openInput(demuxer.get(), bytes, why)) return nullptr;
  return demuxer;
}

// ------------------------------------------------------------------ probing

bool isHdr(AVColorTransferCharacteristic transfer, std::string* why) {
  if (transfer == AVCOL_TRC_SMPTE2084)
    *why = "HDR video (PQ transfer, SMPTE 2084) would show washed out, so it is not taken as frames";
  else if (transfer == AVCOL_TRC_ARIB_STD_B67)
    *why = "HDR video (HLG transfer, ARIB STD-B67) would show washed out, so it is not taken as "
           "frames";
  else
    return false;
  return true;
}

// Quarter turns clockwise that the stream's display matrix asks for.
int quarterTurns(const AVStream* stream) {
  const int32_t* matrix = displayMatrix(stream);
  if (matrix == nullptr) return 0;
  double counterClockwise = av_display_rotation_get(matrix);
  if (std::isnan(counterClockwise)) return 0;
  long turns = std::lround(-counterClockwise / 90.0);
  return int(((turns % 4) + 4) % 4);
}

// The sides the frames are shown at, before the display rotation: the sample
// aspect ratio widens or narrows them.
void sampleAspectSides(Demuxer& d, uint32_t* columns, uint32_t* rows) {
  AVCodecParameters* par = d.stream->codecpar;
  *columns = uint32_t(par->width);
  *rows = uint32_t(par->height);
  AVRational aspect = av_guess_sample_aspect_ratio(d.format.get(), d.stream, nullptr);
  if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
    double shown = double(par->width) * aspect.num / aspect.den;
    *columns = uint32_t(std::max(1.0, std::round(shown)));
  }
}

constexpr uint32_t kMaxSide = 65535;

bool probeOpened(Demuxer& d, VideoInfo* info, ImageTimes* times, std::string* why) {
  AVCodecParameters* par = d.stream->codecpar;
  if (isHdr(par->color_trc, why)) return false;
  uint32_t columns = 0, rows = 0;
  sampleAspectSides(d, &columns, &rows);
  info->turns = quarterTurns(d.stream);
  if (info->turns % 2 == 1) std::swap(columns, rows);
  if (columns > kMaxSide || rows > kMaxSide) {
    *why = std::to_string(columns) + " x " + std::to_string(rows) +
           " pixels is past the 65535 a side a frame may have";
    return false;
  }
  info->columns = columns;
  info->rows = rows;
  // Frames are counted from their packets, read but not decoded.
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::vector<int64_t> pts;
  int64_t lastDuration = 0;
  bool timed = true;
  int result;
  while ((result = av_read_frame(d.format.get(), packet.get())) >= 0) {
    if (packet->stream_index == d.stream->index && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (at == AV_NOPTS_VALUE) timed = false;
      pts.push_back(at);
      lastDuration = packet->duration;
    }
    av_packet_unref(packet.get());
  }
  uint64_t frames = pts.size();
  // A container whose packets stop with an error before the frames it states is cut
  // short or damaged: it still counts them, and the frames before the damage can be
  // taken. (Frames its edit list leaves out are not packets, and stop at the end.)
  if (result != AVERROR_EOF && d.stream->nb_frames > 0 && uint64_t(d.stream->nb_frames) > frames)
    frames = uint64_t(d.stream->nb_frames);
  if (frames == 0) {
    *why = result != AVERROR_EOF ? "the clip's frames cannot be read: " + errorWords(result)
                                 : "the clip holds no frames";
    return false;
  }
  info->frames = uint32_t(std::min<uint64_t>(frames, UINT32_MAX));
  std::sort(pts.begin(), pts.end());
  bool distinct = std::adjacent_find(pts.begin(), pts.end()) == pts.end();
  if (timed && distinct && pts.size() == frames) {
    info->pts = pts;
  } else {
    info->pts.clear();
    timed = false;
  }
  info->seekable = timed && !d.apng;
  if (times != nullptr) {
    *times = ImageTimes();
    if (timed) {
      times->num = d.stream->time_base.num;
      times->den = d.stream->time_base.den;
      for (int64_t at : pts) times->start.push_back(at - pts.front());
      times->end = pts.back() - pts.front() + std::max<int64_t>(lastDuration, 0);
    }
  }
  return true;
}

// ----------------------------------------------------------------- decoding

// The codec's frame threads for frames of `pixels` pixels: each thread holds frames
// of its own, so large frames get fewer of them.
unsigned codecThreads(uint64_t pixels) {
  constexpr uint64_t kThreadBytes = uint64_t(32) << 20;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t fit = kThreadBytes / std::max<uint64_t>(1, pixels * 3 / 2);
  return unsigned(std::clamp<uint64_t>(fit, 2, std::min(cores, 8u)));
}

// One clip being decoded in order: its reader, its decoder and what it has output.
struct Decoder {
  std::unique_ptr<Demuxer> demuxer;
  std::unique_ptr<AVCodecContext, CodecFreer> codec;
  std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
  bool draining = false;
};

bool openDecoder(Decoder* d, std::unique_ptr<Demuxer> demuxer, unsigned threads,
                 std::string* why) {
  d->demuxer = std::move(demuxer);
  d->draining = false;
  const AVCodecParameters* par = d->demuxer->stream->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  d->codec.reset(avcodec_alloc_context3(decoder));
  if (d->codec == nullptr || d->packet == nullptr || d->frame == nullptr) {
    *why = "no memory to decode it";
    return false;
  }
  avcodec_parameters_to_context(d->codec.get(), par);
  d->codec->pkt_timebase = d->demuxer->stream->time_base;
  d->codec->thread_count = int(threads);
  d->codec->thread_type = FF_THREAD_FRAME;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "codec_whitelist", kDecoderList, 0);
  int result = avcodec_open2(d->codec.get(), decoder, &options);
  av_dict_free(&options);
  if (result < 0) {
    *why = "the clip's decoder cannot start: " + errorWords(result);
    return false;
  }
  return true;
}

// Decodes the next frame into d->frame: 1 when there is one, 0 at the end of the
// clip, -1 with *why set when it cannot be decoded. A frame may come out damaged
// (frameCorrupt), which matters only for a frame that is kept.
int nextFrame(Decoder* d, std::string* why) {
  AVFormatContext* format = d->demuxer->format.get();
  for (;;) {
    int result = avcodec_receive_frame(d->codec.get(), d->frame.get());
    if (result == 0) return 1;
    if (result == AVERROR_EOF) return 0;
    if (result != AVERROR(EAGAIN)) {
      *why = "the clip is truncated or damaged: " + errorWords(result);
      return -1;
    }
    if (d->draining) return 0;
    result = av_read_frame(format, d->packet.get());
    if (result < 0) {
      if (result != AVERROR_EOF) {
        *why = "the clip is truncated or damaged: " + errorWords(result);
        return -1;
      }
      d->draining = true;
      avcodec_send_packet(d->codec.get(), nullptr);
      continue;
    }
    if (d->packet->stream_index != d->demuxer->stream->index) {
      av_packet_unref(d->packet.get());
      continue;
    }
    result = avcodec_send_packet(d->codec.get(), d->packet.get());
    av_packet_unref(d->packet.get());
    if (result < 0 && result != AVERROR(EAGAIN)) {
      *why = "the clip is truncated or damaged: " + errorWords(result);
      return -1;
    }
  }
}

std::string damagedWords() {
  return "the clip is truncated or damaged: a frame decodes damaged" +
         (tLastWords.empty() ? std::string() : " (" + tLastWords + ")");
}

// The colour matrix a frame's stream states, or the usual one for its height.
int colourMatrix(const AVFrame* frame) {
  switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      return frame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

bool fullRange(const AVFrame* frame) {
  if (frame->color_range == AVCOL_RANGE_JPEG) return true;
  if (frame->color_range == AVCOL_RANGE_MPEG) return false;
  switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

// A decoded frame as 8-bit RGB (RGBA when it carries alpha), scaled to columns x
// rows as shown, upright.
bool convertFrame(const AVFrame* frame, int turns, uint32_t columns, uint32_t rows,
                  DecodedPixels* pixels, std::string* why) {
  if (isHdr(frame->color_trc, why)) return false;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (desc == nullptr || frame->width <= 0 || frame->height <= 0) {
    *why = "a frame of the clip has no pixel format";
    return false;
  }
  const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  const int channels = alpha ? 4 : 3;
  const uint32_t scaledColumns = turns % 2 == 1 ? rows : columns;
  const uint32_t scaledRows = turns % 2 == 1 ? columns : rows;
  const bool sameSize = int(scaledColumns) == frame->width && int(scaledRows) == frame->height;
  // Chroma is interpolated on every row and column, not taken from the nearest sample.
  const int flags = (sameSize ? SWS_BICUBIC : SWS_LANCZOS) | SWS_FULL_CHR_H_INT |
                    SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
  std::unique_ptr<SwsContext, ScalerFreer> scaler(
      sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), int(scaledColumns),
                     int(scaledRows), alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, flags, nullptr,
                     nullptr, nullptr));
  if (scaler == nullptr) {
    *why = std::string("frames of pixel format ") + desc->name + " cannot be converted";
    return false;
  }
  const bool yuv = !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3 &&
                   !(desc->flags & AV_PIX_FMT_FLAG_PAL);
  if (yuv) {
    const int* table = sws_getCoefficients(colourMatrix(frame));
    sws_setColorspaceDetails(scaler.get(), table, fullRange(frame) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  }
  std::vector<unsigned char> scaled(size_t(scaledColumns) * scaledRows * channels);
  uint8_t* planes[4] = {scaled.data(), nullptr, nullptr, nullptr};
  int strides[4] = {int(scaledColumns) * channels, 0, 0, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes,
                strides) <= 0) {
    *why = "a frame of the clip cannot be converted";
    return false;
  }
  *pixels = DecodedPixels();
  if (turns != 0) {
    // A quarter turn clockwise is EXIF orientation 6, a half turn 3, three quarters 8.
    static const int kOrientation[] = {1, 6, 3, 8};
    OwnImage upright{scaledColumns, scaledRows, unsigned(channels), false, std::move(scaled)};
    orientImage(upright, kOrientation[turns]);
    scaled = std::move(upright.samples);
  }
  pixels->pixels = std::move(scaled);
  pixels->width = columns;
  pixels->height = rows;
  pixels->map = alpha ? "RGBA" : "RGB";
  pixels->storage = CharPixel;
  return true;
}

// ------------------------------------------------------------------ streaming

using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// Decoded frames the queue and the threads converting them hold at most, in bytes.
constexpr size_t kQueueBytes = size_t(48) << 20;
// A frame this many or fewer frames ahead is reached by decoding on, not by seeking.
constexpr uint32_t kDecodeOnFrames = 24;

}  // namespace

struct VideoStream {
  std::string path;
  VideoInfo info;
  std::vector<uint32_t> order;
  uint32_t columns = 0, rows = 0;
  size_t capacity = 2;

  std::mutex lock;
  std::condition_variable changed;
  struct Ready {
    uint32_t image;
    FramePtr frame;  // as decoded; converted by the thread that takes it
  };
  std::deque<Ready> ready;
  size_t converting = 0;  // frames taken and being converted; they count toward capacity
  bool stopping = false, ended = false, failed = false;
  std::string why;
  std::thread thread;
};

void VideoStreamDeleter::operator()(VideoStream* stream) const {
  {
    std::lock_guard<std::mutex> hold(stream->lock);
    stream->stopping = true;
  }
  stream->changed.notify_all();
  if (stream->thread.joinable()) stream->thread.join();
  delete stream;
}

namespace {

constexpr uint32_t kUnknown = UINT32_MAX;

void fail(VideoStream& s, const std::string& why) {
  std::lock_guard<std::mutex> hold(s.lock);
  s.failed = true;
  s.why = why;
  s.changed.notify_all();
}

// Hands a frame to the queue, waiting while it is full; false once the stream stops.
bool offer(VideoStream& s, uint32_t image, FramePtr frame) {
  if (frame == nullptr) {
    fail(s, "no memory to hold a decoded frame");
    return false;
  }
  std::unique_lock<std::mutex> hold(s.lock);
  s.changed.wait(hold,
                 [&] { return s.stopping || s.ready.size() + s.converting < s.capacity; });
  if (s.stopping) return false;
  s.ready.push_back({image, std::move(frame)});
  s.changed.notify_all();
  return true;
}

bool restart(VideoStream& s, Decoder* d, std::string* why) {
  std::unique_ptr<Demuxer> demuxer = openFile(s.path, why);
  return demuxer != nullptr &&
         openDecoder(d, std::move(demuxer),
                     codecThreads(uint64_t(s.info.columns) * s.info.rows), why);
}

// Whether frame `image` is better reached by seeking to the key frame before it
// than by decoding on from frame `next`.
bool worthSeeking(const VideoStream& s, const Decoder& d, uint32_t image, uint32_t next) {
  if (!s.info.seekable || next == kUnknown || image <= next + kDecodeOnFrames) return false;
  AVStream* stream = d.demuxer->stream;
  int entry = av_index_search_timestamp(stream, s.info.pts[image], AVSEEK_FLAG_BACKWARD);
  if (entry < 0) return true;  // no index: the demuxer searches the file
  const AVIndexEntry* key = avformat_index_get_entry(stream, entry);
  return key != nullptr && key->timestamp > s.info.pts[next];
}

// The number of the frame with presentation time `at`; kUnknown when none has it.
uint32_t frameAt(const VideoInfo& info, int64_t at) {
  auto found = std::lower_bound(info.pts.begin(), info.pts.end(), at);
  if (found == info.pts.end() || *found != at) return kUnknown;
  return uint32_t(found - info.pts.begin());
}

void decodeInOrder(VideoStream& s) {
  quietLibraries();
  Decoder d;
  std::string why;
  if (!restart(s, &d, &why)) return fail(s, why);
  uint32_t next = 0;  // the number of the frame the decoder gives next
  uint32_t previous = kUnknown;
  FramePtr last;
  for (uint32_t image : s.order) {
    if (image == previous) {
      if (!offer(s, image, FramePtr(av_frame_clone(last.get())))) return;
      continue;
    }
    bool sought = false, rewound = false;
    if (image < next || worthSeeking(s, d, image, next)) {
      AVStream* stream = d.demuxer->stream;
      if (s.info.seekable &&
          av_seek_frame(d.demuxer->format.get(), stream->index, s.info.pts[image],
                        AVSEEK_FLAG_BACKWARD) >= 0) {
        avcodec_flush_buffers(d.codec.get());
        d.draining = false;
        next = kUnknown;
        sought = true;
      } else {
        if (!restart(s, &d, &why)) return fail(s, why);
        next = 0;
      }
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.stopping) return;
      }
      int got = nextFrame(&d, &why);
      if (got < 0) return fail(s, why);
      if (got == 0) {
        return fail(s, "the clip is truncated or damaged: it ends after " +
                           std::to_string(next == kUnknown ? 0 : next) + " of the " +
                           std::to_string(s.info.frames) + " frames it states");
      }
      uint32_t at = next;
      if (at == kUnknown) at = frameAt(s.info, d.frame->best_effort_timestamp);
      if (at == kUnknown || at > image) {
        // The seek landed where the frames cannot be told apart, or past the frame:
        // decode from the start instead.
        if (!sought || rewound) return fail(s, "the clip's frames are out of order");
        if (!restart(s, &d, &why)) return fail(s, why);
        rewound = true;
        next = 0;
        continue;
      }
      next = at + 1;
      if (at < image) continue;
      if (frameCorrupt(d.frame.get())) {
        // A frame after the key frame sought may lean on frames before it.
        if (sought && !rewound) {
          if (!restart(s, &d, &why)) return fail(s, why);
          rewound = true;
          next = 0;
          continue;
        }
        return fail(s, damagedWords());
      }
      previous = image;
      last.reset(av_frame_alloc());
      if (last != nullptr) av_frame_move_ref(last.get(), d.frame.get());
      if (!offer(s, image, FramePtr(last != nullptr ? av_frame_clone(last.get()) : nullptr)))
        return;
      break;
    }
  }
  std::lock_guard<std::mutex> hold(s.lock);
  s.ended = true;
  s.changed.notify_all();
}

}  // namespace

ClipKind sniffClip(const std::vector<unsigned char>& head, std::string* why) {
  const AVInputFormat* demuxer = nullptr;
  return sniff(head, why, &demuxer);
}

bool probeVideo(const std::string& path, VideoInfo* info, ImageTimes* times, std::string* why) {
  std::unique_ptr<Demuxer> demuxer = openFile(path, why);
  return demuxer != nullptr && probeOpened(*demuxer, info, times, why);
}

bool probeVideoBytes(const std::vector<unsigned char>& bytes, VideoInfo* info, std::string* why) {
  std::unique_ptr<Demuxer> demuxer = openBytes(bytes, why);
  return demuxer != nullptr && probeOpened(*demuxer, info, nullptr, why);
}

VideoStreamPtr startVideoStream(const std::string& path, const VideoInfo& info,
                                std::vector<uint32_t> order, uint32_t columns, uint32_t rows) {
  VideoStreamPtr stream(new VideoStream);
  stream->path = path;
  stream->info = info;
  stream->order = std::move(order);
  stream->columns = columns;
  stream->rows = rows;
  const size_t frameBytes = std::max<size_t>(1, size_t(info.columns) * info.rows * 3 / 2);
  stream->capacity = std::clamp<size_t>(kQueueBytes / frameBytes, 2, 16);
  VideoStream* s = stream.get();
  stream->thread = std::thread([s] { decodeInOrder(*s); });
  return stream;
}

bool takeVideoFrame(VideoStream& s, uint32_t image, DecodedPixels* pixels, std::string* why) {
  std::unique_lock<std::mutex> hold(s.lock);
  for (;;) {
    auto found = std::find_if(s.ready.begin(), s.ready.end(),
                              [image](const VideoStream::Ready& r) { return r.image == image; });
    if (found != s.ready.end()) {
      FramePtr frame = std::move(found->frame);
      s.ready.erase(found);
      ++s.converting;
      hold.unlock();
      // Frames are converted side by side on the threads that take them.
      bool converted = convertFrame(frame.get(), s.info.turns, s.columns, s.rows, pixels, why);
      frame.reset();
      hold.lock();
      --s.converting;
      s.changed.notify_all();
      return converted;
    }
    if (s.failed || s.ended || s.stopping) {
      *why = s.failed ? s.why : "frame " + std::to_string(image) + " was not asked of the clip";
      return false;
    }
    s.changed.wait(hold);
  }
}

bool decodeVideoBytes(const std::vector<unsigned char>& bytes, DecodedPixels* pixels,
                      std::string* why) {
  VideoInfo info;
  std::unique_ptr<Demuxer> demuxer = openBytes(bytes, why);
  if (demuxer == nullptr || !probeOpened(*demuxer, &info, nullptr, why)) return false;
  demuxer = openBytes(bytes, why);
  Decoder d;
  if (demuxer == nullptr || !openDecoder(&d, std::move(demuxer), 1, why)) return false;
  int got = nextFrame(&d, why);
  if (got <= 0) {
    if (got == 0) *why = "the clip holds no frame that decodes";
    return false;
  }
  if (frameCorrupt(d.frame.get())) {
    *why = damagedWords();
    return false;
  }
  return convertFrame(d.frame.get(), info.turns, info.columns, info.rows, pixels, why);
}
