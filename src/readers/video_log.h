// SPDX-License-Identifier: GPL-3.0-or-later
// FFmpeg's log, kept off the console: what it last logged as an error on a thread
// is the reason given when a clip cannot be read there.
#ifndef ZODIDI_READERS_VIDEO_LOG_H_
#define ZODIDI_READERS_VIDEO_LOG_H_

#include <string>

/// Turns FFmpeg's log away from the console into each thread's last error; done
/// by openFfmpeg as soon as the libraries are open.
void quietLibraries();

/// Forgets the error FFmpeg last logged on this thread.
void forgetLastWords();

/// The error FFmpeg last logged on this thread; empty when none.
const std::string& lastWords();

/// FFmpeg's words for the error code `error`, after the error it last logged on
/// this thread when that says more.
std::string errorWords(int error);

#endif  // ZODIDI_READERS_VIDEO_LOG_H_
