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
#include "readers/heif_decoder.h"
#include "readers/webp_decoder.h"
#include "shaping/colour_profile.h"
#include "readers/png_decoder.h"
#include "readers/video.h"

namespace {

// Larger frame files are refused rather than read into memory.
constexpr off_t kMaxFrameFileBytes = off_t(1) << 30;

// Frame sides are 16-bit values.
constexpr size_t kMaxSide = 65535;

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

// The file's bytes, at most `limit` of them.
bool loadBytes(const std::string& name, std::vector<unsigned char>* bytes, std::string* why,
               size_t limit) {
  // O_NONBLOCK keeps a named pipe from blocking the open; it is refused below.
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = openFailure(name, errno);
    return false;
  }
  struct stat info;
  bool ok = false;
  if (::fstat(fd, &info) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *why = notAFile(info.st_mode);
  } else if (info.st_size == 0) {
    *why = "the file is empty";
  } else if (info.st_size > kMaxFrameFileBytes && limit >= size_t(kMaxFrameFileBytes)) {
    // Only a whole file is held to the limit: a clip is read as a stream after its head.
    *why = "the file holds " + std::to_string(info.st_size) +
           " bytes, more than the 1 GiB a frame file may hold";
  } else {
    bytes->resize(std::min(static_cast<size_t>(info.st_size), limit));
    size_t done = 0;
    int error = 0;
    while (done < bytes->size()) {
      ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bytes->resize(done);
    ok = done > 0 && error == 0;
    if (!ok) *why = error != 0 ? std::strerror(error) : "the file is empty";
  }
  ::close(fd);
  return ok;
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
    const uint64_t length = be32(bytes, at);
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

// The sides the library accepts, from its resource limits, and 16 bits at most.
std::string pastLimits(size_t columns, size_t rows) {
  size_t limitColumns = std::min<size_t>(kMaxSide, GetMagickResourceLimit(WidthResource));
  size_t limitRows = std::min<size_t>(kMaxSide, GetMagickResourceLimit(HeightResource));
  if (columns <= limitColumns && rows <= limitRows) return std::string();
  std::string size = std::to_string(columns) + " x " + std::to_string(rows) + " pixels";
  if (columns > kMaxSide || rows > kMaxSide) return size + " is past the 65535 a side a frame may have";
  size_t limit = columns > limitColumns ? limitColumns : limitRows;
  return size + " is past the image library's limit of " + std::to_string(limit) + " a side";
}

// The format the bytes are decoded as; empty, with *why set, when they are no frame.
std::string frameFormat(const std::vector<unsigned char>& bytes, const std::string& name,
                        std::string* why = nullptr) {
  std::string unused;
  if (why == nullptr) why = &unused;
  // WebP and HEIF stills are decoded by libwebp and libheif, and spared FFmpeg's probe.
  if (isWebp(bytes)) return "WEBP";
  if (const char* heif = heifFormat(bytes)) return heif;
  // Clips, and playlists that name other files, are told by FFmpeg's probes first:
  // the library takes an animated PNG for a still.
  switch (sniffClip(bytes, why)) {
    case ClipKind::kRefused:
      return "";
    case ClipKind::kClip:
      return kClipFormat;
    case ClipKind::kNone:
      break;
  }
  std::string format = formatOfContent(bytes);
  if (format.empty()) {
    const char* hinted = formatFromExtension(name);
    if (hinted == nullptr) {
      *why = "not a picture in any format the image library knows";
      return "";
    }
    format = hinted;
  }
  if (readsOtherFiles(format)) {
    *why = refusedKind(format) + " can read other files, so they are not taken as frames";
    return "";
  }
  return format;
}

bool sidesFit(const Image* image) {
  return image->columns > 0 && image->rows > 0 && image->columns <= kMaxSide &&
         image->rows <= kMaxSide;
}

bool holdsSeveral(const std::string& format) {
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  const MagickInfo* coder = GetMagickInfo(format.c_str(), exception.get());
  return coder != nullptr && GetMagickAdjoin(coder) == MagickTrue;
}

// Enough of a file's start for the library to recognise its format.
constexpr size_t kSignatureBytes = 4096;

// ------------------------------------------------- WebP and HEIF (libwebp, libheif)

// A WebP's canvas or a HEIF file's first image as shown, from their headers.
bool ownHeaderSides(const std::vector<unsigned char>& bytes, FrameProbe* probe, std::string* why) {
  if (probe->kind == FrameFormat::kWebp) {
    WebpHeader header;
    if (!readWebpHeader(bytes, &header, why)) return false;
    probe->columns = header.columns;
    probe->rows = header.rows;
    return true;
  }
  HeifImageInfo info;
  if (!readHeifInfo(bytes, 0, &info, why)) return false;
  probe->columns = info.columns;
  probe->rows = info.rows;
  return true;
}

}  // namespace

bool decodeOwnFormat(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                     uint32_t image, uint32_t leastColumns, uint32_t leastRows, OwnImage* own,
                     std::vector<unsigned char>* icc, std::string* why) {
  if (probe.kind == FrameFormat::kHeif)
    return decodeHeif(bytes, image, leastColumns, leastRows, own, icc, why);
  uint32_t columns = 0, rows = 0;
  webpDecodedSides(uint32_t(probe.columns), uint32_t(probe.rows), leastColumns, leastRows,
                   &columns, &rows);
  return decodeWebp(bytes, columns, rows, own, icc, why);
}

WandPtr ownImageToWand(OwnImage&& own, std::vector<unsigned char>&& icc, std::string* why) {
  static const char* const kMaps[] = {"I", "IA", "RGB", "RGBA"};
  DecodedPixels pixels;
  pixels.width = own.width;
  pixels.height = own.height;
  pixels.map = kMaps[own.channels - 1];
  pixels.storage = own.deep ? ShortPixel : CharPixel;
  pixels.deep = own.deep;
  pixels.gray = own.channels <= 2;
  pixels.pixels = std::move(own.samples);
  pixels.icc = std::move(icc);
  return pngToWand(std::move(pixels), why);
}

namespace {

WandPtr decodeOwnFormat(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                        uint32_t image, uint32_t leastColumns, uint32_t leastRows,
                        std::string* why) {
  OwnImage own;
  std::vector<unsigned char> icc;
  if (!decodeOwnFormat(bytes, probe, image, leastColumns, leastRows, &own, &icc, why))
    return WandPtr(nullptr, DestroyMagickWand);
  return ownImageToWand(std::move(own), std::move(icc), why);
}

}  // namespace

std::string pastFrameLimits(size_t columns, size_t rows) { return pastLimits(columns, rows); }

bool probeFrame(const std::vector<unsigned char>& bytes, const std::string& name,
                FrameProbe* probe, std::string* why) {
  if (!chunksFitFile(bytes)) {
    *why = "the file is truncated or corrupt: a chunk states more bytes than the file holds";
    return false;
  }
  const std::string format = frameFormat(bytes, name, why);
  if (format.empty()) return false;
  probe->format = format;
  probe->kind = format == "PNG"         ? FrameFormat::kPng
                : format == "JPEG"        ? FrameFormat::kJpeg
                : format == kClipFormat ? FrameFormat::kClip
                : format == "WEBP"      ? FrameFormat::kWebp
                : format == "HEIC" || format == "AVIF" ? FrameFormat::kHeif
                                        : FrameFormat::kOther;
  probe->turned = false;
  uint32_t pngWidth = 0, pngHeight = 0;
  VideoInfo clip;
  if (format == kClipFormat) {
    if (!probeVideoBytes(bytes, &clip, why)) return false;
    probe->columns = clip.columns;
    probe->rows = clip.rows;
  } else if (probe->kind == FrameFormat::kWebp || probe->kind == FrameFormat::kHeif) {
    if (!ownHeaderSides(bytes, probe, why)) return false;
  } else if (probe->kind == FrameFormat::kPng && pngHeaderSides(bytes, &pngWidth, &pngHeight)) {
    // Nothing needs decoding to learn the size.
    probe->columns = pngWidth;
    probe->rows = pngHeight;
  } else {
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
  }
  if (probe->columns == 0 || probe->rows == 0) {
    *why = "its header gives a size of 0 pixels";
    return false;
  }
  *why = pastLimits(probe->columns, probe->rows);
  return why->empty();
}

FrameFile decodeProbed(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                       size_t leastColumns, size_t leastRows) {
  FrameFile result;
  std::string hint;
  if (probe.kind == FrameFormat::kJpeg && leastColumns > 0 && leastRows > 0 &&
      (leastColumns < probe.columns || leastRows < probe.rows)) {
    if (probe.turned) std::swap(leastColumns, leastRows);
    hint = std::to_string(leastColumns) + "x" + std::to_string(leastRows);
  }
  if (probe.format == kClipFormat) {
    DecodedPixels pixels;
    if (decodeVideoBytes(bytes, &pixels, &result.why))
      result.wand = pngToWand(std::move(pixels), &result.why);
    return result;
  }
  if (probe.kind == FrameFormat::kWebp || probe.kind == FrameFormat::kHeif) {
    result.wand = decodeOwnFormat(bytes, probe, 0, uint32_t(leastColumns), uint32_t(leastRows),
                                  &result.why);
    return result;
  }
  // libspng decodes PNG files outside the library's PNG coder, which takes a lock of
  // its own; MNG and JNG stay with the library.
  if (probe.kind == FrameFormat::kPng) {
    result.wand = decodePng(bytes, &result.why,
                            pngShrink(uint32_t(probe.columns), uint32_t(probe.rows),
                                      uint32_t(leastColumns), uint32_t(leastRows)));
    return result;
  }
  Decoded decoded = decode(bytes, probe.format.c_str(), false, hint);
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
  result.why = pastLimits(first->columns, first->rows);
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

size_t countFrameImages(const std::string& name, bool* clip, VideoInfo* headers) {
  std::vector<unsigned char> head;
  std::string why;
  if (clip != nullptr) *clip = false;
  if (!readFrameHead(name, &head)) return 0;
  std::string format = frameFormat(head, name);
  if (format.empty()) return 0;
  if (format == kClipFormat) {
    // Read as a stream from disk, never whole.
    if (clip != nullptr) *clip = true;
    VideoInfo info;
    if (!probeVideo(name, &info, nullptr, &why)) return 0;
    if (headers != nullptr) *headers = info;
    return info.frames;
  }
  // A WebP still is one image and a HEIF file's images are in its boxes: neither is decoded.
  if (format == "WEBP" && !webpHeadIsAnimated(head)) return 1;
  if (format == "HEIC" || format == "AVIF") return countHeifImages(name);
  if (!holdsSeveral(format)) return 1;
  std::vector<unsigned char> bytes;
  if (!loadFrameFile(name, &bytes, &why)) return 0;
  return countImages(bytes, name);
}

size_t countImages(const std::vector<unsigned char>& bytes, const std::string& name) {
  if (bytes.empty() || !chunksFitFile(bytes)) return 0;
  std::string format = frameFormat(bytes, name);
  if (format.empty()) return 0;
  if (format == kClipFormat) {
    VideoInfo info;
    std::string why;
    return probeVideoBytes(bytes, &info, &why) ? info.frames : 0;
  }
  std::string why;
  if (format == "WEBP") {
    WebpHeader header;
    return readWebpHeader(bytes, &header, &why) ? header.images : 0;
  }
  if (format == "HEIC" || format == "AVIF") {
    HeifImageInfo info;
    return readHeifInfo(bytes, 0, &info, &why) ? info.images : 0;
  }
  if (!holdsSeveral(format)) return 1;
  Decoded all = decode(bytes, format.c_str(), true, std::string(), 0, 0);
  if (isFailure(all)) return 0;
  return GetImageListLength(all.images.get());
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
