// The one place that knows which ImageMagick the tool is built against.
// Everything that differs between 6.9 and 7 is wrapped here; the rest of the
// code includes this header instead of the library's own.
#ifndef ZODIDI_MAGICK_H_
#define ZODIDI_MAGICK_H_

#include <memory>

#if ZODIDI_MAGICK_MAJOR >= 7
#include <MagickWand/MagickWand.h>
#else
#include <wand/MagickWand.h>
#endif

using WandPtr = std::unique_ptr<MagickWand, decltype(&DestroyMagickWand)>;
using PixelPtr = std::unique_ptr<PixelWand, decltype(&DestroyPixelWand)>;
using ImageInfoPtr = std::unique_ptr<ImageInfo, decltype(&DestroyImageInfo)>;
using ExceptionPtr = std::unique_ptr<ExceptionInfo, decltype(&DestroyExceptionInfo)>;
using ImageListPtr = std::unique_ptr<Image, decltype(&DestroyImageList)>;

inline WandPtr makeWand(MagickWand* wand = NewMagickWand()) {
  return WandPtr(wand, DestroyMagickWand);
}
inline PixelPtr makePixel() { return PixelPtr(NewPixelWand(), DestroyPixelWand); }

/// Lanczos resize of the current image to exactly columns x rows.
inline bool resizeImage(MagickWand* wand, size_t columns, size_t rows) {
#if ZODIDI_MAGICK_MAJOR >= 7
  return MagickResizeImage(wand, columns, rows, LanczosFilter) == MagickTrue;
#else
  return MagickResizeImage(wand, columns, rows, LanczosFilter, 1.0) == MagickTrue;
#endif
}

/// Draws source over the current image of wand with its top-left corner at (x, y).
inline bool composeOver(MagickWand* wand, const MagickWand* source, ssize_t x, ssize_t y) {
#if ZODIDI_MAGICK_MAJOR >= 7
  return MagickCompositeImage(wand, source, OverCompositeOp, MagickTrue, x, y) == MagickTrue;
#else
  return MagickCompositeImage(wand, source, OverCompositeOp, x, y) == MagickTrue;
#endif
}

/// The name of the library and its version, for the README's "found" line and --version.
inline const char* magickVersionText() {
  size_t number = 0;
  return MagickGetVersion(&number);
}

#endif  // ZODIDI_MAGICK_H_
