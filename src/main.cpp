// SPDX-License-Identifier: GPL-3.0-or-later
// zodidi: turns a list of still images into the chunked texture input of an
// animated avatar and runs the host's encoder on it.
#include "run_state.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "chunk_export.h"
#include "encoder.h"
#include "fatal.h"
#include "normalise.h"
#include "options.h"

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
  // Frame buffers come and go on every worker thread; a fixed threshold keeps them
  // mapped and returned to the system at once instead of parked in per-thread heaps.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  MagickWandGenesis();
  st.mw = makeWand();
  parseArguments(argc, argv, st);
  if (st.numFrames == 0) {
    printNoFrames();
    return 1;
  }
  normaliseFirstFrame(st);
  importFrames(st);
  exportChunks(st);
  runEncoder(st);
  return 0;
}
