// SPDX-License-Identifier: GPL-3.0-or-later
#include <dlfcn.h>

#include <mutex>

#include "readers/ffmpeg_version.h"
#include "readers/video_log.h"

namespace ff {
#define ZODIDI_FFMPEG_DEFINE(name) decltype(&::name) name = nullptr;
ZODIDI_FFMPEG_CALLS(ZODIDI_FFMPEG_DEFINE)
#undef ZODIDI_FFMPEG_DEFINE
}  // namespace ff

namespace {

// The libraries of the FFmpeg zodidi was built against, by the names their
// versions give them; each brings those it depends on.
const char* const kLibraries[] = {
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
};
constexpr size_t kLibraryCount = sizeof kLibraries / sizeof kLibraries[0];

// Finds `name` in one of the opened libraries into *call; false when none has it.
template <typename Call>
bool find(void* const* opened, const char* name, Call* call) {
  for (size_t i = 0; i < kLibraryCount; ++i) {
    if (void* found = dlsym(opened[i], name)) {
      *call = reinterpret_cast<Call>(found);
      return true;
    }
  }
  return false;
}

// Opens the libraries and finds every call; the reason when that fails, else empty.
std::string openLibraries() {
  void* opened[kLibraryCount] = {};
  for (size_t i = 0; i < kLibraryCount; ++i) {
    opened[i] = dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
    if (opened[i] == nullptr) {
      const char* error = dlerror();
      return std::string("FFmpeg's libraries could not be opened (") +
             (error != nullptr ? error : kLibraries[i]) + ")";
    }
  }
  // Each call is found in one of them; they stay open for the rest of the run.
#define ZODIDI_FFMPEG_FIND(name) \
  if (!find(opened, #name, &ff::name)) return std::string("FFmpeg's libraries have no ") + #name;
  ZODIDI_FFMPEG_CALLS(ZODIDI_FFMPEG_FIND)
#undef ZODIDI_FFMPEG_FIND
  return "";
}

}  // namespace

bool openFfmpeg(std::string* why) {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    failure = openLibraries();
    if (failure.empty()) quietLibraries();
  });
  if (failure.empty()) return true;
  *why = failure;
  return false;
}
