#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fatal.h"
#include "main.h"

void printHelp() {
  std::puts(
      "usage: zodidi <target MOV> <source images> [options]\n"
      "Where each source begins with +, and is added as an animation frame.\n"
      "A maximum of 360 different frames can be used for a single avatar.\n"
      "If the size of any frame does not match, it will be resized to match the first frame.\n"
      "\n"
      "Available options:\n"
      "   -r #    Maximum resolution, where # is a power of 2. For example, 256 pixels would be "
      "\"-r 8\"\n"
      "   -s      Stretch the image when non-pot or mismatched size, as opposed to fitting it "
      "within.\n"
      "   -c #    Defines the number of colors in the palette, counting from 1. Maximum 256.\n"
      "   -o      Opaque mode. Do not make the first color in the image palette transparent.\n"
      "               The background of letterboxed images is internally set to the first "
      "palette color,\n"
      "               so using this setting with different image sizes will cause visible bars "
      "to appear\n"
      "               unless you combine it with the -s option, which will always fill the "
      "canvas for each\n"
      "               frame. The same is true for all imported frames which contain an alpha "
      "channel.");
}

void printNoFrames() { std::puts("You need to specify at least one frame to use, goober."); }

int32_t truncateToInt32(double value) {
  value = std::trunc(value);
  // NaN fails both comparisons and lands here too.
  if (!(value >= -2147483648.0 && value <= 2147483647.0))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

static void parseLimit(const char* text, RunState& st) {
  int32_t r = truncateToInt32(std::pow(2.0, std::trunc(std::atof(text))));
  if (r > 4096) {
    std::printf("I really, really hope your image is not %d pixels in size.\n", r);
  } else if (r <= 1) {
    std::printf(
        "I'm sorry, Pelko, I'm afraid I can't do that. (%d pixel(s) is too small, clamping "
        "to 2.)\n",
        r);
    r = 2;
  }
  std::printf("Limiting resolution per frame to %dx%d pixels.\n", r, r);
  st.opt.r = static_cast<uint32_t>(r);
}

static void parseColours(const char* text, RunState& st) {
  int32_t c = truncateToInt32(std::atof(text));
  if (c <= 0 || c > 256) fatal("Invalid number of colors: %s", text);
  st.opt.c = static_cast<uint8_t>(c - 1);
}

void parseArguments(int argc, char** argv, RunState& st) {
  st.opt = options();
  st.frames.clear();
  st.numFrames = 0;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    bool last = i + 1 >= argc;
    if (arg[0] == '+') {
      if (st.numFrames >= kMaxFrames)
        fatal("Too many frames: at most %d can be used for a single avatar (at \"%s\").",
              kMaxFrames, arg + 1);
      st.frames.emplace_back(arg + 1);
      std::printf("Adding frame to search index: %s\n", arg + 1);
      ++st.numFrames;
    } else if (std::strcmp(arg, "-r") == 0) {
      if (last) fatal("No parameter for option: -r");
      parseLimit(argv[++i], st);
    } else if (std::strcmp(arg, "-s") == 0) {
      st.opt.s = st.opt.s == 0 ? 1 : 0;
    } else if (std::strcmp(arg, "-o") == 0) {
      st.opt.o = st.opt.o == 0 ? 1 : 0;
    } else if (std::strcmp(arg, "-c") == 0) {
      if (last) fatal("No parameter for option: -c");
      parseColours(argv[++i], st);
    } else {
      fatal("I don't know what \"%s\" means!", arg);
    }
  }
}
