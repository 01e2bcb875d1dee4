// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readers/video_allow_list.h"
#include "readers/video_log.h"
#include "readers/video_sniff.h"

namespace {

// Opens a clip, from a path or from bytes in memory, as an FFmpeg demuxer whose reads and seeks
// all go through callbacks on one ClipInput. Both entry points fill that input and pass the clip's
// first bytes to openInput, which picks the container from them, opens it and selects one video
// stream. The position `at` is shared by reading and seeking, and moves only when one of them
// succeeds.
int readInput(void* opaque, uint8_t* buffer, int size) {
  ClipInput& in = *static_cast<ClipInput*>(opaque);
  if (in.bytes != nullptr) {
    // With 100 bytes and `at` at 90, a request for 64 gives 10 and the next one gives the end; a
    // position past the end gives a negative count, also taken as the end.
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
  // FFmpeg expects AVERROR_EOF at the end, not a count of 0.
  if (n == 0) return AVERROR_EOF;
  in.at += n;
  return int(n);
}

int64_t seekInput(void* opaque, int64_t offset, int whence) {
  ClipInput& in = *static_cast<ClipInput*>(opaque);
  // AVSEEK_SIZE asks for the length and must not move the position.
  if (whence & AVSEEK_SIZE) return in.size;
  whence &= ~AVSEEK_FORCE;
  int64_t target = whence == SEEK_SET   ? offset
                   : whence == SEEK_CUR ? in.at + offset
                   : whence == SEEK_END ? in.size + offset
                                        : -1;
  // An unknown whence lands here too, through its -1. A target past the end passes, and the next
  // read reports the end.
  if (target < 0) return AVERROR(EINVAL);
  if (in.bytes == nullptr && ::lseek(in.fd, target, SEEK_SET) < 0) return AVERROR(errno);
  in.at = target;
  return target;
}

// A demuxer never opens anything of its own: the clip is the only file read.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Opens FFmpeg's reader on `demuxer->input`, whose first bytes are `head`.
bool openInput(Demuxer* demuxer, const std::vector<unsigned char>& head, std::string* why) {
  forgetLastWords();
  std::string refusal;
  const AVInputFormat* container = nullptr;
  switch (sniffDemuxer(head, &refusal, &container)) {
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
  auto* buffer = static_cast<unsigned char*>(ff::av_malloc(kIoBytes));
  if (buffer == nullptr) {
    *why = "no memory to read it";
    return false;
  }
  // The context keeps the address of `demuxer->input`, so the Demuxer must stay where it is while
  // the context is in use.
  demuxer->io.reset(
      ff::avio_alloc_context(buffer, kIoBytes, 0, &demuxer->input, readInput, nullptr, seekInput));
  if (demuxer->io == nullptr) {
    // Until a context exists nothing else owns the buffer; afterwards IoFreer frees it.
    ff::av_free(buffer);
    *why = "no memory to read it";
    return false;
  }
  AVFormatContext* format = ff::avformat_alloc_context();
  if (format == nullptr) {
    *why = "no memory to read it";
    return false;
  }
  format->pb = demuxer->io.get();
  // Marks `pb` as the caller's, so closing the format leaves it to `demuxer->io`.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuseOpen;
  AVDictionary* options = nullptr;
  ff::av_dict_set(&options, "format_whitelist", demuxerWhitelist(), 0);
  ff::av_dict_set(&options, "codec_whitelist", decoderWhitelist(), 0);
  ff::av_dict_set(&options, "protocol_whitelist", "file", 0);
  ff::av_dict_set(&options, "enable_drefs", "0", 0);
  int result = ff::avformat_open_input(&format, "", container, &options);
  // avformat_open_input leaves the options it did not use in the dictionary, which must be freed
  // whether or not it succeeded.
  std::unique_ptr<AVDictionary, DictFreer> left(options);
  if (result < 0) {  // the context is freed
    *why = "the clip cannot be read: " + errorWords(result);
    return false;
  }
  demuxer->format.reset(format);
  int index = ff::av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    *why = "the file holds no video";
    return false;
  }
  demuxer->stream = format->streams[index];
  // Packets of the other streams are dropped by the demuxer.
  for (unsigned k = 0; k < format->nb_streams; ++k)
    if (int(k) != index) format->streams[k]->discard = AVDISCARD_ALL;
  AVCodecParameters* par = demuxer->stream->codecpar;
  if (!allowedCoding(par->codec_id)) {
    *why = codingRefusal(par->codec_id);
    return false;
  }
  if (ff::avcodec_find_decoder(par->codec_id) == nullptr) {
    *why = std::string("this build of FFmpeg has no decoder for ") +
           ff::avcodec_get_name(par->codec_id);
    return false;
  }
  // MPEG-TS states no sizes before its packets are parsed.
  if (par->width <= 0 || par->height <= 0) {
    result = ff::avformat_find_stream_info(format, nullptr);
    if (result < 0 || par->width <= 0 || par->height <= 0) {
      *why = "the clip states no frame size" +
             (result < 0 ? ": " + errorWords(result) : std::string());
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<Demuxer> openClipFile(const std::string& path, std::string* why) {
  auto demuxer = std::make_unique<Demuxer>();
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer; the regular file check then
  // refuses it.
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
  std::vector<unsigned char> head(kClipHeadBytes);
  // pread leaves the descriptor's offset at 0, where the first readInput must start. A failed read
  // gives an empty head.
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? size_t(n) : 0);
  if (!openInput(demuxer.get(), head, why)) return nullptr;
  return demuxer;
}

std::unique_ptr<Demuxer> openClipBytes(const std::vector<unsigned char>& bytes, std::string* why) {
  auto demuxer = std::make_unique<Demuxer>();
  // Only the address is kept, so `bytes` must outlive the Demuxer unchanged.
  demuxer->input.bytes = &bytes;
  demuxer->input.size = int64_t(bytes.size());
  if (!openInput(demuxer.get(), bytes, why)) return nullptr;
  return demuxer;
}
