// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/video_log.h"

#include <cstdarg>
#include <cstdio>

#include "readers/ffmpeg_version.h"

namespace {

// The last error FFmpeg logged on this thread, for the line that says why a clip
// cannot be read. Nothing FFmpeg logs reaches the console.
thread_local std::string tLastWords;

void keepLastWords(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  std::string words = line;
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  if (!words.empty()) tLastWords = words;
}

}  // namespace

void quietLibraries() {
  ff::av_log_set_level(AV_LOG_ERROR);
  ff::av_log_set_callback(keepLastWords);
}

void forgetLastWords() { tLastWords.clear(); }

const std::string& lastWords() { return tLastWords; }

std::string errorWords(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  ff::av_strerror(error, text, sizeof text);
  std::string words = text;
  if (!tLastWords.empty() && tLastWords != words) words = tLastWords + " (" + words + ")";
  return words;
}
