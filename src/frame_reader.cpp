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

namespace {

// Larger frame files are refused rather than read into memory.
constexpr off_t kMaxFrameFileBytes = off_t(1) << 30;

// The file's bytes, at most `limit` of them.
bool readWholeFile(const std::string& name, std::vector<unsigned char>* bytes,
                   size_t limit = size_t(kMaxFrameFileBytes)) {
  // O_NONBLOCK keeps a named pipe from blocking the open; it is refused below.
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
            info.st_size <= kMaxFrameFileBytes;
  if (ok) {
    bytes->resize(std::min(static_cast<size_t>(info.st_size), limit));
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
                    ExceptionType* severity, size_t first = 0, size_t count = 1) {
  ImageInfoPtr info(AcquireImageInfo(), DestroyImageInfo);
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  if (format != nullptr) std::strncpy(info->magick, format, sizeof(info->magick) - 1);
  if (!ping) {
    info->scene = first;
    info->number_scenes = count;
  }
  Image* images = ping ? PingBlob(info.get(), bytes.data(), bytes.size(), exception.get())
                       : BlobToImage(info.get(), bytes.data(), bytes.size(), exception.get());
  *severity = exception->severity;
  return ImageListPtr(images, DestroyImageList);
}

bool isFailure(const ImageListPtr& images, ExceptionType severity) {
  return images == nullptr || severity >= ErrorException;
}

// The format the bytes are decoded as; empty when they are no frame.
std::string frameFormat(const std::vector<unsigned char>& bytes, const std::string& name) {
  std::string format = formatOfContent(bytes);
  if (format.empty()) {
    const char* hinted = formatFromExtension(name);
    if (hinted == nullptr) return "";
    format = hinted;
  }
  return readsOtherFiles(format) ? "" : format;
}

bool sidesFit(const Image* image) {
  return image->columns > 0 && image->rows > 0 && image->columns <= 65535 && image->rows <= 65535;
}

bool holdsSeveral(const std::string& format) {
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  const MagickInfo* coder = GetMagickInfo(format.c_str(), exception.get());
  return coder != nullptr && GetMagickAdjoin(coder) == MagickTrue;
}

// Enough of a file's start for the library to recognise its format.
constexpr size_t kSignatureBytes = 4096;

}  // namespace

bool readFrameBytes(const std::string& name, std::vector<unsigned char>* bytes) {
  return readWholeFile(name, bytes);
}

size_t countFrameImages(const std::string& name) {
  std::vector<unsigned char> head;
  if (!readWholeFile(name, &head, kSignatureBytes)) return 0;
  std::string format = frameFormat(head, name);
  if (format.empty()) return 0;
  if (!holdsSeveral(format)) return 1;
  std::vector<unsigned char> bytes;
  if (!readWholeFile(name, &bytes)) return 0;
  return countImages(bytes, name);
}

size_t countImages(const std::vector<unsigned char>& bytes, const std::string& name) {
  if (bytes.empty() || !chunksFitFile(bytes)) return 0;
  std::string format = frameFormat(bytes, name);
  if (format.empty()) return 0;
  if (!holdsSeveral(format)) return 1;
  ExceptionType severity = UndefinedException;
  ImageListPtr all = decode(bytes, format.c_str(), true, &severity);
  if (isFailure(all, severity)) return 0;
  return GetImageListLength(all.get());
}

ImageListPtr decodeImages(const std::vector<unsigned char>& bytes, const std::string& name,
                          size_t first, size_t count) {
  ImageListPtr none(nullptr, DestroyImageList);
  if (bytes.empty() || count == 0 || !chunksFitFile(bytes)) return none;
  std::string format = frameFormat(bytes, name);
  if (format.empty()) return none;
  ExceptionType severity = UndefinedException;
  ImageListPtr images = decode(bytes, format.c_str(), false, &severity, first, count);
  if (isFailure(images, severity)) return none;
  // Some decoders hand back the images before `first` too, or every image: the
  // ones asked for are the count that end at first + count - 1.
  size_t length = GetImageListLength(images.get());
  size_t end = length >= first + count ? first + count : count;
  if (length < end) return none;
  Image* list = images.release();
  if (end < length) DestroyImageList(SplitImageList(GetImageFromList(list, ssize_t(end - 1))));
  if (end > count) {
    Image* keep = SplitImageList(GetImageFromList(list, ssize_t(end - count - 1)));
    DestroyImageList(list);
    list = keep;
  }
  images.reset(list);
  for (Image* image = list; image != nullptr; image = GetNextImageInList(image))
    if (!sidesFit(image)) return none;
  return images;
}

FrameFile readFrameFile(const std::string& name) {
  std::vector<unsigned char> bytes;
  if (!readWholeFile(name, &bytes)) return FrameFile();
  return decodeFrame(bytes, name);
}

FrameFile decodeFrame(const std::vector<unsigned char>& bytes, const std::string& name) {
  FrameFile result;
  if (bytes.empty() || !chunksFitFile(bytes)) return result;
  std::string format = frameFormat(bytes, name);
  if (format.empty()) return result;
  ExceptionType severity = UndefinedException;
  ImageListPtr images = decode(bytes, format.c_str(), false, &severity);
  if (isFailure(images, severity)) return result;

  Image* first = images.get();
  if (!sidesFit(first)) return result;

  // A decoder that ignores the scene limit may still hand back more images.
  if (GetImageListLength(first) > 1) DestroyImageList(SplitImageList(first));

  result.wand = makeWand(NewMagickWandFromImage(first));
  return result;
}
