// SPDX-License-Identifier: GPL-3.0-or-later
// zodidi: turns a list of still images into the chunked texture input of an
// animated avatar and runs the host's encoder on it.
#include "cli/run_state.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "writers/chunk_export.h"
#include "writers/output_guard.h"
#include "run/encoder.h"
#include "run/folder_lock.h"
#include "shaping/normalise.h"
#include "cli/frame_list.h"
#include "cli/options.h"

// Ends a run whose stage failed: the clip streams are stopped (the workers of every
// stage are joined before it returns), so that nothing runs beside the exit, and
// then the stage's lines are printed.
static int endFailedRun(RunState& st) {
  st.animations = AnimationSet();
  std::fputs(st.failure.lines.c_str(), stdout);
  return 1;
}

static void printBanner() {
  std::puts("zodidi " ZODIDI_VERSION);
  std::puts("Animated avatar textures from still frames, by the zodidi developers.");
}

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    printLongHelp();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zodidi %s\n%s\n", ZODIDI_VERSION, magickVersionText());
    return 0;
  }
  printBanner();
  if (argc <= 1) {
    printHelp();
    return 0;
  }
  RunState st;
  st.filename = argv[1];
  std::printf("Creating avatar %s.mov\n", st.filename.c_str());
  if (argc <= 2) {
    printNoFrames();
    return 1;
  }
  // Frame buffers of a few megabytes come and go on every worker thread. Mapping
  // each afresh costs a page fault a page and a process-wide lock that the workers
  // queue on (three times the wall time on a busy host), so buffers under 16 MiB
  // come from a few heaps that keep what they freed for the next frame; larger
  // ones are still mapped and returned at once.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_ARENA_MAX, 4);
  MagickWandGenesis();
  if (!listFrames(parseArguments(argc, argv), st)) return endFailedRun(st);
  if (st.numFrames == 0) {
    printNoFrames();
    return 1;
  }
  // One run writes in a folder at a time: the lock is held until the encoder, which
  // inherits it, has ended.
  FolderLock lock;
  if (!lockCurrentFolder(&lock, st.frames, &st.failure)) return endFailedRun(st);
  if (!refuseOverwritingFramesEarly(st) || !normaliseFirstFrame(st) || !importFrames(st) ||
      !exportChunks(st))
    return endFailedRun(st);
  if (!runEncoder(st)) return endFailedRun(st);
  unlockCurrentFolder(&lock);
  return 0;
}
