// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/frame_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "readers/byte_order.h"
#include "readers/frame_loader.h"
#include "readers/png_chunks.h"
#include "readers/side_limit.h"
#include "readers/video.h"
#include "shaping/colour_profile.h"

namespace {

// Larger frame files are refused rather than read into memory.
constexpr off_t kMaxFrameFileBytes = off_t(1) << 30;

std::string openFailure(const std::string& name, int error) {
  struct stat link;
  if (error == ENOENT && ::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    return "a link to a file that does not exist";
  switch (error) {
    case ENOENT:
      return "no such file";
    case EACCES:
      return "no permission to read it";
    case ENAMETOOLONG:
      return "the name is too long for the file system";
    default:
      return std::strerror(error);
  }
}

std::string notAFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a file";
  if (S_ISFIFO(mode)) return "a named pipe, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a file";
  if (S_ISSOCK(mode)) return "a socket, not a file";
  return "not a regular file";
}

}  // namespace

namespace {

// A regular file opened for reading, closed when it goes.
struct OpenedFile {
  int fd = -1;
  off_t size = 0;
  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `name` if it is a regular file that is not empty; false, with *why set, if not.
bool openRegular(const std::string& name, OpenedFile* file, std::string* why) {
  // O_NONBLOCK keeps a named pipe from blocking the open; it is refused below.
  file->fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file->fd < 0) {
    *why = openFailure(name, errno);
    return false;
  }
  struct stat info;
  if (::fstat(file->fd, &info) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = notAFile(info.st_mode);
    return false;
  }
  if (info.st_size == 0) {
    *why = "the file is empty";
    return false;
  }
  file->size = info.st_size;
  return true;
}

// Reads on from where the file stands until *bytes holds `limit` bytes or the file
// ends; a limit of the whole file refuses one past kMaxFrameFileBytes.
bool readOn(const OpenedFile& file, std::vector<unsigned char>* bytes, std::string* why,
            size_t limit) {
  if (file.size > kMaxFrameFileBytes && limit >= size_t(kMaxFrameFileBytes)) {
    // Only a whole file is held to the limit: a clip is read as a stream after its head.
    *why = "the file holds " + std::to_string(file.size) +
           " bytes, more than the 1 GiB a frame file may hold";
    return false;
  }
  size_t done = bytes->size();
  bytes->resize(std::max(done, std::min(static_cast<size_t>(file.size), limit)));
  int error = 0;
  while (done < bytes->size()) {
    ssize_t n = ::read(file.fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  const bool ok = done > 0 && error == 0;
  if (!ok) *why = error != 0 ? std::strerror(error) : "the file is empty";
  return ok;
}

// The file's bytes, at most `limit` of them.
bool loadBytes(const std::string& name, std::vector<unsigned char>* bytes, std::string* why,
               size_t limit) {
  OpenedFile file;
  bytes->clear();
  return openRegular(name, &file, why) && readOn(file, bytes, why, limit);
}

}  // namespace

bool loadFrameFile(const std::string& name, std::vector<unsigned char>* bytes, std::string* why) {
  return loadBytes(name, bytes, why, size_t(kMaxFrameFileBytes));
}

namespace {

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
    PngChunk chunk;
    if (!pngChunkAt(bytes, at, &chunk)) return false;
    if (chunk.is("IEND") || chunk.is("MEND")) return true;
    at = chunk.next;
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

// A noun for the formats refused above, for the line that says why.
std::string refusedKind(const std::string& format) {
  static const char* const kDrawings[] = {"SVG", "SVGZ", "MSVG", "RSVG", "MVG"};
  for (const char* f : kDrawings)
    if (format == f) return format + " drawings";
  if (format == "MSL") return "MSL scripts";
  return format + " files";
}

// The library's own words for what went wrong, without the blob's empty file name.
std::string libraryWords(const ExceptionInfo* exception) {
  std::string words = exception->reason != nullptr ? exception->reason : "";
  if (exception->description != nullptr && *exception->description != '\0')
    words += std::string(words.empty() ? "" : ": ") + exception->description;
  for (const char* blank : {" `'", " `\'"}) {
    size_t at = words.find(blank);
    if (at != std::string::npos) words.erase(at, std::strlen(blank));
  }
  // The place in the library's source that reported it.
  size_t at = words.find(" @ ");
  if (at != std::string::npos) words.erase(at);
  return words.empty() ? "no reason given" : words;
}

struct Decoded {
  ImageListPtr images{nullptr, DestroyImageList};
  ExceptionType severity = UndefinedException;
  std::string words;  // the library's, when it reported anything
};

Decoded decode(const std::vector<unsigned char>& bytes, const char* format, bool ping,
               const std::string& sizeHint = std::string(), size_t first = 0,
               size_t count = 1) {
  ImageInfoPtr info(AcquireImageInfo(), DestroyImageInfo);
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  if (format != nullptr) std::strncpy(info->magick, format, sizeof(info->magick) - 1);
  // A ping reads every scene's header: stopping a ping early leaks in some decoders.
  if (!ping) {
    info->scene = first;
    info->number_scenes = count;
  }
  if (!sizeHint.empty()) SetImageOption(info.get(), "jpeg:size", sizeHint.c_str());
  Image* images = ping ? PingBlob(info.get(), bytes.data(), bytes.size(), exception.get())
                       : BlobToImage(info.get(), bytes.data(), bytes.size(), exception.get());
  Decoded out;
  out.images.reset(images);
  out.severity = exception->severity;
  if (exception->severity != UndefinedException) out.words = libraryWords(exception.get());
  return out;
}

bool isFailure(const Decoded& decoded) {
  return decoded.images == nullptr || decoded.severity >= ErrorException;
}

bool turnedSideways(OrientationType orientation) {
  return orientation == LeftTopOrientation || orientation == RightTopOrientation ||
         orientation == RightBottomOrientation || orientation == LeftBottomOrientation;
}

// The loader of the bytes and the format they are decoded as; null, with *why set,
// when they are no frame.
const FrameLoader* frameLoader(const std::vector<unsigned char>& bytes, const std::string& name,
                               std::string* format, std::string* why) {
  for (const FrameLoader* loader : frameLoaders()) {
    if (loader->claims == nullptr) break;
    const Claim claim = loader->claims(bytes, why);
    if (claim == Claim::kRefused) return nullptr;
    if (claim == Claim::kMine) {
      *format = loader->name;
      return loader;
    }
  }
  *format = formatOfContent(bytes);
  if (format->empty()) {
    const char* hinted = formatFromExtension(name);
    if (hinted == nullptr) {
      *why = "not a picture in any format the image library knows";
      return nullptr;
    }
    *format = hinted;
  }
  if (readsOtherFiles(*format)) {
    *why = refusedKind(*format) + " can read other files, so they are not taken as frames";
    return nullptr;
  }
  return &kLibraryLoader;
}

// The format the bytes are decoded as; empty when they are no frame.
std::string frameFormat(const std::vector<unsigned char>& bytes, const std::string& name) {
  std::string format, why;
  return frameLoader(bytes, name, &format, &why) != nullptr ? format : std::string();
}

bool sidesFit(const Image* image) {
  return image->columns > 0 && image->rows > 0 && image->columns <= kMaxFrameSide &&
         image->rows <= kMaxFrameSide;
}

bool holdsSeveral(const std::string& format) {
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  const MagickInfo* coder = GetMagickInfo(format.c_str(), exception.get());
  return coder != nullptr && GetMagickAdjoin(coder) == MagickTrue;
}

// Enough of a file's start for the library to recognise its format.
constexpr size_t kSignatureBytes = 4096;

// Reads the header as `loader` does, and holds the sides to the limits.
bool probeWith(const FrameLoader& loader, const std::vector<unsigned char>& bytes,
               FrameProbe* probe, std::string* why) {
  probe->kind = loader.format;
  probe->turned = false;
  if (!loader.probe(bytes, probe, why)) return false;
  if (probe->columns == 0 || probe->rows == 0) {
    *why = "its header gives a size of 0 pixels";
    return false;
  }
  *why = pastFrameLimits(probe->columns, probe->rows);
  return why->empty();
}

}  // namespace

// The sides the library accepts, from its resource limits, and 16 bits at most.
std::string pastFrameLimits(size_t columns, size_t rows) {
  size_t limitColumns = std::min<size_t>(kMaxFrameSide, GetMagickResourceLimit(WidthResource));
  size_t limitRows = std::min<size_t>(kMaxFrameSide, GetMagickResourceLimit(HeightResource));
  if (columns <= limitColumns && rows <= limitRows) return std::string();
  std::string past = pastFrameSides(columns, rows);
  if (!past.empty()) return past;
  std::string size = std::to_string(columns) + " x " + std::to_string(rows) + " pixels";
  size_t limit = columns > limitColumns ? limitColumns : limitRows;
  return size + " is past the image library's limit of " + std::to_string(limit) + " a side";
}

bool probeFrame(const std::vector<unsigned char>& bytes, const std::string& name,
                FrameProbe* probe, std::string* why) {
  if (!chunksFitFile(bytes)) {
    *why = "the file is truncated or corrupt: a chunk states more bytes than the file holds";
    return false;
  }
  const FrameLoader* loader = frameLoader(bytes, name, &probe->format, why);
  return loader != nullptr && probeWith(*loader, bytes, probe, why);
}

bool probeFrameAs(const std::vector<unsigned char>& bytes, const std::string& format,
                  FrameProbe* probe, std::string* why) {
  if (!chunksFitFile(bytes)) {
    *why = "the file is truncated or corrupt: a chunk states more bytes than the file holds";
    return false;
  }
  probe->format = format;
  return probeWith(loaderNamed(format), bytes, probe, why);
}

bool libraryProbe(const std::vector<unsigned char>& bytes, const std::string& format,
                  FrameProbe* probe, std::string* why) {
  Decoded header = decode(bytes, format.c_str(), true);
  if (isFailure(header)) {
    *why = header.words.empty() ? "the image library could not read its header"
                                : "the image library says: " + header.words;
    return false;
  }
  probe->columns = header.images->columns;
  probe->rows = header.images->rows;
  if (orientationIsShown(format) && turnedSideways(header.images->orientation)) {
    std::swap(probe->columns, probe->rows);
    probe->turned = true;
  }
  return true;
}

FrameFile decodeProbed(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                       size_t leastColumns, size_t leastRows) {
  return loaderOf(probe.kind).decodeFirst(bytes, probe, leastColumns, leastRows);
}

FrameFile libraryFirstImage(const std::vector<unsigned char>& bytes, const std::string& format,
                            const std::string& hint) {
  FrameFile result;
  Decoded decoded = decode(bytes, format.c_str(), false, hint);
  if (isFailure(decoded)) {
    result.why = decoded.words.empty() ? "the image library could not decode it"
                                       : "the image library says: " + decoded.words;
    return result;
  }
  Image* first = decoded.images.get();
  if (first->columns == 0 || first->rows == 0) {
    result.why = "it decodes to no pixels";
    return result;
  }
  result.why = pastFrameLimits(first->columns, first->rows);
  if (!result.why.empty()) return result;

  // A decoder that ignores the scene limit may still hand back more images.
  if (GetImageListLength(first) > 1) DestroyImageList(SplitImageList(first));

  result.wand = makeWand(NewMagickWandFromImage(first));
  return result;
}

FrameFile decodeFrame(const std::vector<unsigned char>& bytes, const std::string& name) {
  FrameProbe probe;
  FrameFile result;
  if (bytes.empty()) {
    result.why = "the file is empty";
    return result;
  }
  if (!probeFrame(bytes, name, &probe, &result.why)) return result;
  return decodeProbed(bytes, probe);
}

FrameFile readFrameFile(const std::string& name) {
  std::vector<unsigned char> bytes;
  FrameFile result;
  if (!loadFrameFile(name, &bytes, &result.why)) return result;
  return decodeFrame(bytes, name);
}

bool readFrameBytes(const std::string& name, std::vector<unsigned char>* bytes) {
  std::string why;
  return loadFrameFile(name, bytes, &why);
}

bool readFrameHead(const std::string& name, std::vector<unsigned char>* head) {
  std::string why;
  return loadBytes(name, head, &why, kSignatureBytes);
}

namespace {

// The images of a file's bytes in `format`, a format that can hold several.
size_t countKnown(const std::vector<unsigned char>& bytes, const std::string& format) {
  if (!chunksFitFile(bytes)) return 0;
  Decoded all = decode(bytes, format.c_str(), true, std::string(), 0, 0);
  if (isFailure(all)) return 0;
  return GetImageListLength(all.images.get());
}

}  // namespace

void libraryCount(SourceBytes& file, const std::string& format, bool timed, SourceCount* count) {
  const bool several = holdsSeveral(format);
  if (!several && !timed) {
    count->images = 1;
    return;
  }
  if (!file.readRest()) return;
  count->images = several ? countKnown(file.bytes, format) : 1;
  if (timed) imageTimes(file.bytes, &count->times);
}

SourceCount countSource(const std::string& name, bool timed) {
  SourceCount count;
  OpenedFile file;
  std::vector<unsigned char> bytes;
  std::string why, format;
  if (!openRegular(name, &file, &why) || !readOn(file, &bytes, &why, kSignatureBytes)) return count;
  const FrameLoader* loader = frameLoader(bytes, name, &format, &why);
  if (loader == nullptr) return count;
  // The rest of the file is read on from its head only when it is needed.
  SourceBytes source{name, bytes,
                     [&] { return readOn(file, &bytes, &why, size_t(kMaxFrameFileBytes)); }};
  loader->count(source, format, timed, &count);
  if (count.images > 0) count.format = format;
  return count;
}

size_t countFrameImages(const std::string& name, bool* clip, VideoInfo* headers) {
  SourceCount count = countSource(name, false);
  if (clip != nullptr) *clip = count.clip;
  if (headers != nullptr && count.clip) *headers = std::move(count.headers);
  return count.images;
}

bool sheetSides(const std::string& name, uint32_t* columns, uint32_t* rows, std::string* format) {
  std::vector<unsigned char> bytes;
  FrameProbe probe;
  std::string why;
  if (!loadFrameFile(name, &bytes, &why) || !probeFrame(bytes, name, &probe, &why)) return false;
  *columns = uint32_t(probe.columns);
  *rows = uint32_t(probe.rows);
  if (format != nullptr) *format = probe.format;
  return true;
}

size_t countImages(const std::vector<unsigned char>& bytes, const std::string& name) {
  if (bytes.empty() || !chunksFitFile(bytes)) return 0;
  std::string format, why;
  const FrameLoader* loader = frameLoader(bytes, name, &format, &why);
  if (loader == nullptr) return 0;
  if (format == kClipFormat) {
    VideoInfo info;
    return probeVideoBytes(bytes, &info, &why) ? info.frames : 0;
  }
  // The row counts as it counts a file, here over bytes that are all read already.
  SourceBytes source{name, bytes, [] { return true; }};
  SourceCount count;
  loader->count(source, format, false, &count);
  return count.images;
}

ImageListPtr decodeImages(const std::vector<unsigned char>& bytes, const std::string& name,
                          size_t first, size_t count) {
  ImageListPtr none(nullptr, DestroyImageList);
  if (bytes.empty() || count == 0 || !chunksFitFile(bytes)) return none;
  std::string format = frameFormat(bytes, name);
  if (format.empty() || format == kClipFormat) return none;
  Decoded decoded = decode(bytes, format.c_str(), false, std::string(), first, count);
  if (isFailure(decoded)) return none;
  ImageListPtr images = std::move(decoded.images);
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
