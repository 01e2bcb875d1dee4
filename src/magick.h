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

/// A wand holding one columns x rows black image, its pixel memory cleared in one go
/// rather than painted (opaque in 6.9, which keeps an opacity channel in every image;
/// without alpha in 7); null when the library's resource limits refuse that size.
inline WandPtr newBlackImage(size_t columns, size_t rows) {
  ImageInfoPtr info(AcquireImageInfo(), DestroyImageInfo);
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
#if ZODIDI_MAGICK_MAJOR >= 7
  ImageListPtr image(AcquireImage(info.get(), exception.get()), DestroyImageList);
  bool sized = image != nullptr &&
               SetImageExtent(image.get(), columns, rows, exception.get()) == MagickTrue;
#else
  ImageListPtr image(AcquireImage(info.get()), DestroyImageList);
  bool sized = image != nullptr && SetImageExtent(image.get(), columns, rows) == MagickTrue;
#endif
  if (!sized || ResetImagePixels(image.get(), exception.get()) != MagickTrue)
    return WandPtr(nullptr, DestroyMagickWand);
  // The wand's image is a clone sharing the pixel cache, left its own once `image` goes.
  return makeWand(NewMagickWandFromImage(image.get()));
}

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

/// Reduces the current image to at most colors colours, without dithering.
inline bool quantiseUndithered(MagickWand* wand, size_t colors) {
#if ZODIDI_MAGICK_MAJOR >= 7
  return MagickQuantizeImage(wand, colors, sRGBColorspace, 0, NoDitherMethod, MagickFalse) ==
         MagickTrue;
#else
  return MagickQuantizeImage(wand, colors, sRGBColorspace, 0, MagickFalse, MagickFalse) ==
         MagickTrue;
#endif
}

/// The name of the library and its version, for the README's "found" line and --version.
inline const char* magickVersionText() {
  size_t number = 0;
  return MagickGetVersion(&number);
}

#endif  // ZODIDI_MAGICK_H_
