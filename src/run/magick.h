// SPDX-License-Identifier: GPL-3.0-or-later
// The one place that knows which ImageMagick the tool is built against.
// Everything that differs between 6.9 and 7 is wrapped here; the rest of the
// code includes this header instead of the library's own.
#ifndef ZODIDI_MAGICK_H_
#define ZODIDI_MAGICK_H_

#include <memory>

#include "shaping/resize_filter.h"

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

/// Resizes the current image to exactly columns x rows: Lanczos, or with `point`
/// the library's sampling, which takes each output pixel from the one source pixel
/// under its centre.
inline bool resizeImage(MagickWand* wand, size_t columns, size_t rows,
                        FrameFilter filter = FrameFilter::kLanczos) {
  if (filter == FrameFilter::kPoint) return MagickSampleImage(wand, columns, rows) == MagickTrue;
#if ZODIDI_MAGICK_MAJOR >= 7
  return MagickResizeImage(wand, columns, rows, LanczosFilter) == MagickTrue;
#else
  return MagickResizeImage(wand, columns, rows, LanczosFilter, 1.0) == MagickTrue;
#endif
}

// Image-level steps of composing an animation, as the library's CoalesceImages takes them.

/// Whether the image carries an alpha channel.
inline bool hasAlpha(const Image* image) {
#if ZODIDI_MAGICK_MAJOR >= 7
  return image->alpha_trait != UndefinedPixelTrait;
#else
  return image->matte != MagickFalse;
#endif
}

/// The operator CoalesceImages draws an image over the canvas with (the first image
/// of a sequence is always copied). 6.9 draws over when the image has alpha and
/// copies it when not. 7 does the same but for an animated WebP frame, whose
/// reader records the frame's blend mode as the property "webp:mux-blend": a frame
/// that blends ("AtopBackgroundAlphaBlend") is drawn over, one that does not is
/// copied, its transparent pixels replacing what was there.
inline CompositeOperator drawOperator(const Image* image) {
#if ZODIDI_MAGICK_MAJOR >= 7
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  const char* blend = GetImageProperty(image, "webp:mux-blend", exception.get());
  if (blend != nullptr)
    return LocaleCompare(blend, "AtopBackgroundAlphaBlend") == 0 ? OverCompositeOp
                                                                 : CopyCompositeOp;
#endif
  return hasAlpha(image) ? OverCompositeOp : CopyCompositeOp;
}

/// Fills the image with its background colour made fully transparent, then gives
/// it the alpha flag of `from` (the pixels keep the transparent value either way).
inline void fillTransparent(Image* image, const Image* from) {
#if ZODIDI_MAGICK_MAJOR >= 7
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  image->background_color.alpha = (MagickRealType)TransparentAlpha;
  SetImageBackgroundColor(image, exception.get());
  image->alpha_trait = from->alpha_trait;
#else
  image->background_color.opacity = (Quantum)TransparentOpacity;
  SetImageBackgroundColor(image);
  image->matte = from->matte;
#endif
}

/// Composites source onto image with its top-left corner at (x, y).
inline void compositeAt(Image* image, const Image* source, CompositeOperator op, ssize_t x,
                        ssize_t y) {
#if ZODIDI_MAGICK_MAJOR >= 7
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  CompositeImage(image, source, op, MagickTrue, x, y, exception.get());
#else
  CompositeImage(image, op, source, x, y);
#endif
}

/// Makes the pixels in bounds fully transparent, keeping their colour; an image
/// without alpha is given an opaque alpha channel first. A negative x clears nothing.
inline void clearToTransparent(Image* image, const RectangleInfo& bounds) {
  if (bounds.x < 0) return;
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
#if ZODIDI_MAGICK_MAJOR >= 7
  if (image->alpha_trait == UndefinedPixelTrait)
    SetImageAlphaChannel(image, OpaqueAlphaChannel, exception.get());
  for (size_t y = 0; y < bounds.height; ++y) {
    Quantum* q = GetAuthenticPixels(image, bounds.x, bounds.y + ssize_t(y), bounds.width, 1,
                                    exception.get());
    if (q == nullptr) break;
    for (size_t x = 0; x < bounds.width; ++x) {
      SetPixelAlpha(image, TransparentAlpha, q);
      q += GetPixelChannels(image);
    }
    if (SyncAuthenticPixels(image, exception.get()) == MagickFalse) break;
  }
#else
  if (image->matte == MagickFalse) SetImageAlphaChannel(image, OpaqueAlphaChannel);
  for (size_t y = 0; y < bounds.height; ++y) {
    PixelPacket* q = GetAuthenticPixels(image, bounds.x, bounds.y + ssize_t(y), bounds.width, 1,
                                        exception.get());
    if (q == nullptr) break;
    for (size_t x = 0; x < bounds.width; ++x) q[x].opacity = (Quantum)TransparentOpacity;
    if (SyncAuthenticPixels(image, exception.get()) == MagickFalse) break;
  }
#endif
}

/// Copies the properties, profiles and artifacts of `from` onto image, as a
/// composed frame takes those of the image drawn last.
inline void takeMetadata(Image* image, const Image* from) {
  CloneImageProfiles(image, from);
  CloneImageProperties(image, from);
  CloneImageArtifacts(image, from);
}

/// A wand holding a copy of `image` with a pixel cache of its own. A plain clone
/// shares the original's cache, and the library's per-thread access to a cache is
/// keyed by OpenMP thread number, which is 0 on every thread of ours: two threads
/// reading clones of one image at once corrupt each other's view of it. Changing
/// the storage class, even to the one it has, makes the clone take its own copy.
/// Null when the copy cannot be made.
inline WandPtr ownCopy(const Image* image) {
  ExceptionPtr exception(AcquireExceptionInfo(), DestroyExceptionInfo);
  ImageListPtr copy(CloneImage(image, 0, 0, MagickTrue, exception.get()), DestroyImageList);
  if (copy == nullptr) return WandPtr(nullptr, DestroyMagickWand);
#if ZODIDI_MAGICK_MAJOR >= 7
  bool own = SetImageStorageClass(copy.get(), copy->storage_class, exception.get()) == MagickTrue;
#else
  bool own = SetImageStorageClass(copy.get(), copy->storage_class) == MagickTrue;
#endif
  if (!own) return WandPtr(nullptr, DestroyMagickWand);
  // The wand's image shares the copy's cache, left its own once `copy` goes.
  return makeWand(NewMagickWandFromImage(copy.get()));
}

/// The name of the library and its version, for the README's "found" line and --version.
inline const char* magickVersionText() {
  size_t number = 0;
  return MagickGetVersion(&number);
}

#endif  // ZODIDI_MAGICK_H_
