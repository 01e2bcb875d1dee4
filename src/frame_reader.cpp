#include "frame_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "png_decoder.h"

namespace {

// Larger frame files are refused rather than read into memory.
constexpr off_t kMaxFrameFileBytes = off_t(1) << 30;

bool readWholeFile(const std::string& name, std::vector<unsigned char>* bytes) {
  // O_NONBLOCK keeps a named pipe from blocking the open; it is refused below.
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
            info.st_size <= kMaxFrameFileBytes;
  if (ok) {
    bytes->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
      ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bytes->resize(done);
    ok = done > 0;
  }
  ::close(fd);
  return ok;
}

// Formats with no signature to recognise them by; only these take the extension's word.
const char* formatFromExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return nullptr;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (ext == "tga" || ext == "icb" || ext == "vda" || ext == "vst") return "TGA";
  return nullptr;
}

// PNG, MNG and JNG files are chunks that state their own length. The library
// reserves a chunk's stated length before it finds the file shorter (a 98-byte
// file stating a 2 GiB text chunk took 2 GiB), so a chunk that overruns the file
// is refused here as the truncated or corrupt file it is.
bool chunksFitFile(const std::vector<unsigned char>& bytes) {
  static const unsigned char kTail[] = {0x0D, 0x0A, 0x1A, 0x0A};
  bool chunked = bytes.size() >= 8 && (bytes[0] == 0x89 || bytes[0] == 0x8A || bytes[0] == 0x8B) &&
                 std::memcmp(&bytes[4], kTail, 4) == 0;
  if (!chunked) return true;
  size_t at = 8;
  while (at + 12 <= bytes.size()) {
    uint64_t length = uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 |
                      uint64_t(bytes[at + 2]) << 8 | bytes[at + 3];
    if (at + 12 + length > bytes.size()) return false;
    if (std::memcmp(&bytes[at + 4], "IEND", 4) == 0 || std::memcmp(&bytes[at + 4], "MEND", 4) == 0)
      return true;
    at += 12 + size_t(length);
  }
  return at == bytes.size();
}

// The format the library recognises the bytes as by their signature; empty for none.
std::string formatOfContent(const std::vector<unsigned char>& bytes) {
  ImageInfoPtr info(AcquireImageInfo(), DestroyImageInfo);
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  SetImageInfoBlob(info.get(), bytes.data(), bytes.size());
  SetImageInfo(info.get(), 0, exception.get());
  return info->magick;
}

// Formats whose files can name other files or resources that the decoder then
// reads (vector drawings, scripts, documents): a frame collected from elsewhere
// could pull the user's own pictures into the avatar, so they are not frames.
bool readsOtherFiles(const std::string& format) {
  static const char* const kFormats[] = {
      "SVG",   "SVGZ", "MSVG", "RSVG", "MVG",  "MSL",       "TEXT",   "HTML", "SHTML",
      "PS",    "PS2",  "PS3",  "EPS",  "EPSF", "EPSI",      "EPI",    "EPT",  "EPT2",
      "EPT3",  "PDF",  "EPDF", "PDFA", "AI",   "XPS",       "PCL",    "URL",  "HTTP",
      "HTTPS", "FTP",  "FILE", "MPR",  "MPRI", "EPHEMERAL", "INLINE", "VID",  "X"};
  for (const char* f : kFormats)
    if (format == f) return true;
  return false;
}

ImageListPtr decode(const std::vector<unsigned char>& bytes, const char* format, bool ping,
                    ExceptionType* severity) {
  ImageInfoPtr info(AcquireImageInfo(), DestroyImageInfo);
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  if (format != nullptr) std::strncpy(info->magick, format, sizeof(info->magick) - 1);
  if (!ping) {
    info->scene = 0;
    info->number_scenes = 1;
  }
  Image* images = ping ? PingBlob(info.get(), bytes.data(), bytes.size(), exception.get())
                       : BlobToImage(info.get(), bytes.data(), bytes.size(), exception.get());
  *severity = exception->severity;
  return ImageListPtr(images, DestroyImageList);
}

bool isFailure(const ImageListPtr& images, ExceptionType severity) {
  return images == nullptr || severity >= ErrorException;
}

}  // namespace

FrameFile readFrameFile(const std::string& name) {
  std::vector<unsigned char> bytes;
  if (!readWholeFile(name, &bytes)) return FrameFile();
  return decodeFrame(bytes, name);
}

FrameFile decodeFrame(const std::vector<unsigned char>& bytes, const std::string& name) {
  FrameFile result;
  if (bytes.empty()) return result;
  std::string format = formatOfContent(bytes);
  // libspng decodes PNG files outside the library's PNG coder, which takes a lock
  // of its own; MNG and JNG stay with the library.
  if (format == "PNG") {
    result.wand = decodePng(bytes, &result.why);
    return result;
  }
  if (!chunksFitFile(bytes)) return result;
  if (format.empty()) {
    const char* hinted = formatFromExtension(name);
    if (hinted == nullptr) return result;
    format = hinted;
  }
  if (readsOtherFiles(format)) return result;
  ExceptionType severity = UndefinedException;
  ImageListPtr images = decode(bytes, format.c_str(), false, &severity);
  if (isFailure(images, severity)) return result;

  Image* first = images.get();
  if (first->columns == 0 || first->rows == 0 || first->columns > 65535 || first->rows > 65535)
    return result;

  // A decoder that ignores the scene limit may still hand back more images.
  if (GetImageListLength(first) > 1) DestroyImageList(SplitImageList(first));

  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  const MagickInfo* coder = GetMagickInfo(first->magick, exception.get());
  if (coder != nullptr && GetMagickAdjoin(coder) == MagickTrue) {
    ExceptionType pingSeverity = UndefinedException;
    ImageListPtr all = decode(bytes, first->magick, true, &pingSeverity);
    if (all != nullptr) {
      size_t count = GetImageListLength(all.get());
      if (count > 1) result.imagesLeftOut = count - 1;
    }
  }

  result.wand = makeWand(NewMagickWandFromImage(first));
  return result;
}
