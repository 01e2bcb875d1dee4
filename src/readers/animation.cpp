// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/animation.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "readers/byte_order.h"
#include "readers/frame_reader.h"
#include "readers/png_decoder.h"
#include "readers/video_clips.h"

// ------------------------------------------------------------------- slicing

namespace {

void putLe32(std::vector<unsigned char>* b, size_t at, uint32_t value) {
  for (int k = 0; k < 4; ++k) (*b)[at + k] = static_cast<unsigned char>(value >> (8 * k));
}

struct Span {
  size_t begin, end;
};

// The end of the data sub-blocks starting at `at`, past their terminator; 0 when
// they overrun the bytes.
size_t skipSubBlocks(const std::vector<unsigned char>& b, size_t at) {
  while (at < b.size()) {
    size_t length = b[at];
    if (length == 0) return at + 1;
    at += 1 + length;
  }
  return 0;
}

// A GIF cut into the header (signature, screen descriptor, global colours) and one
// span an image: the blocks from the end of the image before to the end of its data.
// The decoder carries two things from one image to the next besides the header:
// the last graphic control extension's disposal and delay, and the gamma of the
// last "ImageMagick" application extension; `control` and `gamma` hold, per image,
// the last such blocks up to its image descriptor.
struct GifLayout {
  size_t header = 0;
  std::vector<Span> images;
  std::vector<Span> control, gamma;  // per image; begin == end when none
};

bool layOutGif(const std::vector<unsigned char>& b, GifLayout* layout) {
  if (b.size() < 13 || (std::memcmp(b.data(), "GIF87a", 6) != 0 &&
                        std::memcmp(b.data(), "GIF89a", 6) != 0))
    return false;
  size_t at = 13;
  if (b[10] & 0x80) at += 3 * (size_t(1) << ((b[10] & 0x07) + 1));
  if (at > b.size()) return false;
  layout->header = at;
  Span control{0, 0}, gamma{0, 0};
  size_t spanStart = at;
  while (at < b.size()) {
    unsigned char c = b[at];
    if (c == ';') break;
    if (c == '!') {
      if (at + 2 > b.size()) return false;
      size_t end = skipSubBlocks(b, at + 2);
      if (end == 0) return false;
      if (b[at + 1] == 0xF9) control = {at, end};
      if (b[at + 1] == 0xFF && at + 14 <= end && std::memcmp(&b[at + 3], "ImageMagick", 11) == 0)
        gamma = {at, end};
      at = end;
      continue;
    }
    if (c != ',') {  // the decoder passes over stray bytes between blocks
      ++at;
      continue;
    }
    if (at + 10 > b.size()) return false;
    unsigned char flags = b[at + 9];
    size_t data = at + 10;
    if (flags & 0x80) data += 3 * (size_t(1) << ((flags & 0x07) + 1));
    if (data + 1 > b.size()) return false;
    size_t end = skipSubBlocks(b, data + 1);
    if (end == 0) return false;
    layout->control.push_back(control);
    layout->gamma.push_back(gamma);
    layout->images.push_back({spanStart, end});
    spanStart = end;
    at = end;
  }
  return !layout->images.empty();
}

// Whether a carried block lies in the span itself.
bool spanHolds(const Span& span, const Span& carried) {
  return carried.begin >= span.begin && carried.begin < span.end;
}

std::vector<unsigned char> sliceGif(const std::vector<unsigned char>& b, const GifLayout& layout,
                                    uint32_t first, uint32_t count) {
  std::vector<unsigned char> out(b.begin(), b.begin() + long(layout.header));
  const Span& span = layout.images[first];
  // The blocks carried into the first image kept here, unless its own span holds
  // them anew. The carried control extension loses its transparency: the decoder
  // forgets that after every image.
  const Span& gamma = layout.gamma[first];
  if (gamma.end > gamma.begin && !spanHolds(span, gamma))
    out.insert(out.end(), b.begin() + long(gamma.begin), b.begin() + long(gamma.end));
  const Span& control = layout.control[first];
  if (control.end > control.begin && !spanHolds(span, control)) {
    size_t from = out.size();
    out.insert(out.end(), b.begin() + long(control.begin), b.begin() + long(control.end));
    // The decoder reads the last data sub-block of the extension.
    size_t at = from + 2, lastBlock = 0;
    while (at < out.size() && out[at] != 0) {
      lastBlock = at + 1;
      at += 1 + out[at];
    }
    if (lastBlock != 0 && lastBlock < out.size()) out[lastBlock] &= 0xFE;
  }
  size_t end = layout.images[first + count - 1].end;
  out.insert(out.end(), b.begin() + long(span.begin), b.begin() + long(end));
  out.push_back(';');
  return out;
}

// An animated WebP cut to some of its frames: every chunk but the frames is kept.
// The decoder lays the first frame of a file onto the whole canvas, so a slice that
// starts later leads with the frame before, to be dropped.
std::vector<unsigned char> sliceWebp(const std::vector<unsigned char>& b, uint32_t first,
                                     uint32_t count) {
  std::vector<unsigned char> none;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WEBP", 4) != 0)
    return none;
  size_t total = std::min<size_t>(b.size(), size_t(le32(b, 4)) + 8);
  std::vector<unsigned char> out(b.begin(), b.begin() + 12);
  uint32_t frame = 0;
  bool animated = false;
  for (size_t at = 12; at + 8 <= total;) {
    size_t length = le32(b, at + 4);
    size_t end = at + 8 + length + (length & 1);
    if (at + 8 + length > total) return none;
    end = std::min(end, total);
    bool isFrame = std::memcmp(&b[at], "ANMF", 4) == 0;
    if (std::memcmp(&b[at], "ANIM", 4) == 0) animated = true;
    if (!isFrame || (frame >= first && frame < first + count))
      out.insert(out.end(), b.begin() + long(at), b.begin() + long(end));
    if (isFrame) ++frame;
    at = end;
  }
  if (!animated || frame < first + count) return none;
  putLe32(&out, 4, uint32_t(out.size() - 8));
  return out;
}

}  // namespace

bool gifDelays(const std::vector<unsigned char>& bytes, std::vector<uint32_t>* centiseconds) {
  centiseconds->clear();
  GifLayout layout;
  if (!layOutGif(bytes, &layout)) return false;
  for (const Span& control : layout.control) {
    // The decoder takes the delay from the extension's last data sub-block.
    uint32_t delay = 0;
    for (size_t at = control.begin + 2; at < control.end && bytes[at] != 0; at += 1 + bytes[at])
      delay = bytes[at] >= 3 && at + 3 < control.end ? uint32_t(bytes[at + 2]) | uint32_t(bytes[at + 3]) << 8 : 0;
    centiseconds->push_back(delay);
  }
  return true;
}

std::vector<unsigned char> sliceImages(const std::vector<unsigned char>& bytes, uint32_t first,
                                       uint32_t count, uint32_t* lead) {
  *lead = 0;
  GifLayout layout;
  if (layOutGif(bytes, &layout)) {
    if (count == 0 || uint64_t(first) + count > layout.images.size()) return {};
    return sliceGif(bytes, layout, first, count);
  }
  if (count == 0) return {};
  *lead = first > 0 ? 1 : 0;
  return sliceWebp(bytes, first - *lead, count + *lead);
}

// ---------------------------------------------------------------- composing

namespace {

// Images are decoded this many at a time; the batch is all of a file that is held
// decoded besides the canvas.
constexpr uint32_t kBatch = 8;
// Composed frames kept for a worker that asks for them after another passed them.
constexpr size_t kMaxStashed = 16;

using ImagePtr = ImageListPtr;

ImagePtr noImage() { return ImagePtr(nullptr, DestroyImageList); }

ImagePtr cloneImage(const Image* image, size_t columns = 0, size_t rows = 0) {
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  return ImagePtr(CloneImage(image, columns, rows, MagickTrue, exception.get()), DestroyImageList);
}

// The running state of composing one file's images in order, as CoalesceImages
// does: the canvas shows the last image composed; `disposed` is what the canvas
// returns to after an image with "previous" disposal, kept only while one is shown.
struct Composition {
  uint32_t next = 0;  // the image to compose next
  ImagePtr canvas = noImage(), disposed = noImage();
  RectangleInfo lastArea{0, 0, 0, 0};  // where the last image was drawn
  DisposeType lastDispose = UndefinedDispose;
};

// Draws `image`, the composition's next image, onto it. CoalesceImages clones the
// canvas twice an image to keep what it was before; that copy matters only under
// an image with "previous" disposal, so it is made only then.
bool composeNext(Composition& c, const Image* image) {
  ImagePtr base = noImage();
  CompositeOperator op = drawOperator(image);
  if (c.next == 0) {
    RectangleInfo bounds = image->page;
    if (bounds.width == 0) bounds.width = image->columns + size_t(bounds.x > 0 ? bounds.x : 0);
    if (bounds.height == 0) bounds.height = image->rows + size_t(bounds.y > 0 ? bounds.y : 0);
    bounds.x = bounds.y = 0;
    base = cloneImage(image, bounds.width, bounds.height);
    if (base == nullptr) return false;
    fillTransparent(base.get(), image);
    base->page = bounds;
    base->dispose = NoneDispose;
    op = CopyCompositeOp;
  } else if (c.lastDispose == PreviousDispose) {
    base = cloneImage(c.disposed.get());
    if (base == nullptr) return false;
  } else {
    base = std::move(c.canvas);
    if (c.lastDispose == BackgroundDispose) {
      // The area the last image covered, cut to the canvas as CoalesceImages cuts it.
      RectangleInfo bounds = c.lastArea;
      const ssize_t columns = ssize_t(base->columns), rows = ssize_t(base->rows);
      if (bounds.x < 0) {
        bounds.width = size_t(ssize_t(bounds.width) + bounds.x);
        bounds.x = 0;
      }
      if (bounds.x + ssize_t(bounds.width) > columns) bounds.width = size_t(columns - bounds.x);
      if (bounds.y < 0) {
        bounds.height = size_t(ssize_t(bounds.height) + bounds.y);
        bounds.y = 0;
      }
      if (bounds.y + ssize_t(bounds.height) > rows) bounds.height = size_t(rows - bounds.y);
      clearToTransparent(base.get(), bounds);
    }
  }
  if (image->dispose == PreviousDispose) {
    // The next image is drawn over the canvas as it is now, before this one.
    if (c.next == 0 || c.lastDispose != PreviousDispose) c.disposed = cloneImage(base.get());
    if (c.disposed == nullptr) return false;
  } else {
    c.disposed.reset();
  }
  compositeAt(base.get(), image, op, image->page.x, image->page.y);
  if (c.next > 0) takeMetadata(base.get(), image);
  c.canvas = std::move(base);
  c.lastArea = RectangleInfo{image->columns, image->rows, image->page.x, image->page.y};
  c.lastDispose = image->dispose;
  ++c.next;
  return true;
}

ImagePtr takeFirst(ImagePtr& list) {
  Image* head = list.release();
  Image* rest = SplitImageList(head);
  list.reset(rest);
  return ImagePtr(head, DestroyImageList);
}

// Decodes images first to first + count - 1 of a file with several: GIF and
// animated WebP files from a slice of their bytes (their decoders read every image
// before the first asked for), any other through the decoder's own scene limits.
ImagePtr decodeBatch(const std::vector<unsigned char>& bytes, const std::string& name,
                     uint32_t first, uint32_t count) {
  uint32_t lead = 0;
  std::vector<unsigned char> slice = sliceImages(bytes, first, count, &lead);
  if (slice.empty()) return decodeImages(bytes, name, first, count);
  ImagePtr images = decodeImages(slice, name, 0, lead + count);
  while (images != nullptr && lead-- > 0) takeFirst(images);
  return images;
}

}  // namespace

struct AnimationFile {
  std::mutex lock;
  std::string name;
  uint32_t images = 0;
  std::map<uint32_t, uint32_t> wanted;  // image -> frames still to hand it out
  uint32_t left = 0;                    // frames still to hand out in all
  bool loaded = false, broken = false;
  std::string why;  // why the bytes could not be read, when broken
  std::vector<unsigned char> bytes;
  ImagePtr batch = noImage();  // decoded images from composition.next on
  Composition composition;
  std::map<uint32_t, WandPtr> stashed;  // composed frames passed for a later ask
  // An animated WebP, its frames decoded by libwebp from `bytes` and composed, and the
  // frames passed and kept for a later ask.
  WebpAnimation webp;
  std::map<uint32_t, OwnImage> stashedOwn;
};

void AnimationFileDeleter::operator()(AnimationFile* file) const { delete file; }

void wantImage(AnimationSet& set, const std::string& name, uint32_t images, uint32_t image) {
  auto& file = set.files[name];
  if (file == nullptr) {
    file.reset(new AnimationFile);
    file->name = name;
    file->images = images;
  }
  ++file->wanted[image];
  ++file->left;
  // Whether the file is a clip is known only once its frames are opened.
  wantClipImage(set.clips, name, image);
}

namespace {

// Frames leave the lock for other threads, so each takes pixels of its own.
WandPtr copyOf(const Image* image) { return ownCopy(image); }

// Composes up to `image` and returns a copy of the canvas there; composed frames
// wanted later are kept on the way. Called with the file locked.
WandPtr advanceTo(AnimationFile& f, uint32_t image) {
  if (f.composition.next > image) {  // passed and not kept: start again
    f.composition = Composition();
    f.batch.reset();
  }
  while (f.composition.next <= image) {
    uint32_t at = f.composition.next;
    if (f.batch == nullptr) {
      f.batch = decodeBatch(f.bytes, f.name, at, std::min(kBatch, f.images - at));
      if (f.batch == nullptr) return makeWand(nullptr);
    }
    ImagePtr next = takeFirst(f.batch);
    if (!composeNext(f.composition, next.get())) return makeWand(nullptr);
    auto want = f.wanted.find(at);
    uint32_t askers = at == image ? 1 : 0;  // the caller takes one of them now
    if (want != f.wanted.end() && want->second > askers &&
        f.stashed.size() < kMaxStashed && f.stashed.count(at) == 0)
      f.stashed.emplace(at, copyOf(f.composition.canvas.get()));
  }
  return copyOf(f.composition.canvas.get());
}

void release(AnimationFile& f) {
  f.webp = WebpAnimation();  // it reads from the bytes
  f.stashedOwn.clear();
  f.bytes = std::vector<unsigned char>();
  f.batch.reset();
  f.composition = Composition();
  f.stashed.clear();
}

}  // namespace

WandPtr readSourceFrame(const AnimationSet& set, const std::string& name,
                        const FrameSource& source) {
  if (source.image == kNoImage) return makeWand(nullptr);
  if (source.clip) {
    DecodedPixels pixels;
    std::string why;
    if (!readClipFrame(set, name, source, 0, 0, &pixels, &why)) return makeWand(nullptr);
    return pngToWand(std::move(pixels), &why);
  }
  if (source.grid.columns != 0) return readSheetCell(set.sheets, name, source.grid, source.image);
  auto found = set.files.find(name);
  if (source.images <= 1 || found == set.files.end()) {
    if (source.image != 0) return makeWand(nullptr);
    return std::move(readFrameFile(name).wand);
  }
  AnimationFile& f = *found->second;
  std::lock_guard<std::mutex> hold(f.lock);
  if (!f.loaded) {
    f.loaded = true;
    f.broken = !readFrameBytes(name, &f.bytes);
  }
  WandPtr frame = makeWand(nullptr);
  auto kept = f.stashed.find(source.image);
  if (kept != f.stashed.end()) {
    frame = std::move(kept->second);
    f.stashed.erase(kept);
  } else if (!f.broken && source.image < f.images) {
    frame = advanceTo(f, source.image);
  }
  auto want = f.wanted.find(source.image);
  if (want != f.wanted.end() && want->second > 0) --want->second;
  if (f.left > 0 && --f.left == 0) release(f);
  return frame;
}

namespace {

// Composes an animated WebP up to `image` into *out; composed frames wanted later are
// kept on the way. Called with the file locked.
bool advanceWebpTo(AnimationFile& f, uint32_t image, OwnImage* out, std::string* why) {
  if (f.webp.demux == nullptr && !openWebpAnimation(f.bytes, &f.webp, why)) return false;
  if (f.webp.next > image) rewindWebpAnimation(f.webp);  // passed and not kept: start again
  const uint8_t* canvas = nullptr;
  while (f.webp.next <= image) {
    const uint32_t at = f.webp.next;
    if (!composeNextWebpFrame(f.webp, &canvas, why)) return false;
    auto want = f.wanted.find(at);
    const uint32_t askers = at == image ? 1 : 0;  // the caller takes one of them now
    if (want != f.wanted.end() && want->second > askers && f.stashedOwn.size() < kMaxStashed &&
        f.stashedOwn.count(at) == 0)
      f.stashedOwn.emplace(at, copyWebpCanvas(f.webp, canvas));
  }
  *out = copyWebpCanvas(f.webp, canvas);
  return true;
}

}  // namespace

bool readWebpFrame(const AnimationSet& set, const std::string& name, const FrameSource& source,
                   OwnImage* image, std::string* why) {
  auto found = set.files.find(name);
  if (found == set.files.end() || source.image == kNoImage) {
    *why = "the file was not counted";
    return false;
  }
  AnimationFile& f = *found->second;
  std::lock_guard<std::mutex> hold(f.lock);
  if (!f.loaded) {
    f.loaded = true;
    f.broken = !loadFrameFile(name, &f.bytes, &f.why);
  }
  bool read = false;
  auto kept = f.stashedOwn.find(source.image);
  if (kept != f.stashedOwn.end()) {
    *image = std::move(kept->second);
    f.stashedOwn.erase(kept);
    read = true;
  } else if (f.broken) {
    *why = f.why;
  } else if (source.image >= f.images) {
    *why = "the file holds no image #" + std::to_string(source.image);
  } else {
    read = advanceWebpTo(f, source.image, image, why);
  }
  auto want = f.wanted.find(source.image);
  if (want != f.wanted.end() && want->second > 0) --want->second;
  if (f.left > 0 && --f.left == 0) release(f);
  return read;
}

bool composeAll(const std::vector<unsigned char>& bytes, const std::string& name,
                uint32_t images, const std::function<void(uint32_t, const Image*)>& take) {
  Composition composition;
  for (uint32_t first = 0; first < images; first += kBatch) {
    ImagePtr batch = decodeBatch(bytes, name, first, std::min(kBatch, images - first));
    if (batch == nullptr) return false;
    while (batch != nullptr) {
      ImagePtr next = takeFirst(batch);
      if (!composeNext(composition, next.get())) return false;
      take(composition.next - 1, composition.canvas.get());
    }
  }
  return true;
}
