// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/frame_loader.h"

const std::vector<const FrameLoader*>& frameLoaders() {
  // WebP and HEIF stills before the clips, sparing them FFmpeg's probes; clips before
  // PNG: the library takes an animated PNG for a still.
  static const std::vector<const FrameLoader*> kLoaders = {
      &kWebpLoader, &kHeifLoader, &kClipLoader, &kPngLoader, &kJpegLoader, &kLibraryLoader};
  return kLoaders;
}

const FrameLoader& loaderNamed(const std::string& format) {
  for (const FrameLoader* loader : frameLoaders())
    if (loader->name != nullptr && format == loader->name) return *loader;
  return kLibraryLoader;
}

const FrameLoader& loaderOf(FrameFormat format) {
  for (const FrameLoader* loader : frameLoaders())
    if (loader->format == format) return *loader;
  return kLibraryLoader;
}
