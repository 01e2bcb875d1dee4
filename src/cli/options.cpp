// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// The numbers in this text are typed by hand. The 256 colours, for one, are enforced separately in
// parseColours, so a changed limit has to be changed in both places.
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

// Starts with the short usage, so options described there need no second description here.
void printLongHelp() {
  printHelp();
  std::puts(
      "\n"
      "Also:\n"
      "   -p      Preview. Also write \"<target>-preview.gif\", the frames as the chunks carry "
      "them,\n"
      "               looping at 10 frames a second.\n"
      "   -f NAME Resize filter: lanczos (the default) or point (nearest pixel, no new colours).\n"
      "   -d      Dither: a fixed pattern of palette colours, closer to the picture from a step "
      "back.\n"
      "   -k COLOUR[,TOL] Colour key: pixels within TOL % of the black-to-white distance "
      "(default 15)\n"
      "               of COLOUR are transparent, their edge partly, the colour's cast taken off "
      "it;\n"
      "               COLOUR as #rrggbb or a name: -k '#00b140,15' (a green screen), -k "
      "magenta,5\n"
      "   -x WxH+X+Y Crop every frame, upright, to this rectangle before it is fitted; the "
      "first frame's\n"
      "               crop sets the reference shape: -x 1080x1080+0+420\n"
      "   -e      Extend: a first frame whose sides are not powers of two is placed unscaled "
      "on the next\n"
      "               power-of-two canvas (44x48 on 64x64, bars around it); later frames that "
      "fit it are\n"
      "               placed unscaled too, larger ones fitted. Under -r, after the limit.\n"
      "   Index 0: bars and transparent pixels (a sprite's, or keyed by -k); if the first "
      "frame has none,\n"
      "               pixels of exactly its top-left colour when that is a flat background: "
      "a region of\n"
      "               that colour joined to the picture's edge holding at least 5 % of its "
      "pixels and 45 %\n"
      "               of its edge (a sprite on magenta). A photo or a clip has none: only bars "
      "are index 0.\n"
      "   +PATTERN   A source with *, ? or [ that names no file is expanded by zodidi itself,\n"
      "               its matches in natural order (walk2.png before walk10.png): +'walk/*.png'\n"
      "   +FILE#SEL  Some images of an animation or clip: N, A-B, A- by number (from 0), Ns,\n"
      "               As-Bs, As- by the time shown (seconds), then /S every S-th or /Rfps R a\n"
      "               second; or /S, /Rfps alone: +dance.gif#2s-6s/10fps, +clip.mp4#/10fps\n"
      "   +FILE@CxR  A sprite sheet cut into C columns and R rows of cells, each a frame.\n"
      "   --help, -h Show this text.\n"
      "   --version  Show the name and version.\n"
      "\n"
      "Exit status: 0 on success and for the bare usage text, 1 on any error.\n"
      "See man zodidi for more.");
}

// Shared by two cases in main: no arguments after the target, and arguments that listed no frame,
// such as options alone.
void printNoFrames() { std::puts("You need to specify at least one frame to use, goober."); }

// Rounds toward zero: 8.9 gives 8 and -0.5 gives 0. Converting an out-of-range double to an
// integer is undefined in C++, so anything that does not fit becomes INT32_MIN, which parseColours
// refuses and keptLimit raises to 2.
int32_t truncateToInt32(double value) {
  value = std::trunc(value);
  // NaN fails both comparisons and lands here too.
  if (!(value >= -2147483648.0 && value <= 2147483647.0))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

namespace {

// Judges the text alone. A file really named with one of these characters is still found, since
// addSplit looks for the name on disk before it tries the pattern.
bool isPattern(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

FrameSplit splitOf(const std::string& name) {
  FrameSplit split;
  split.name = name;
  split.pattern = isPattern(name);
  return split;
}

// The parameter is an exponent: "8" and "8.9" both give 256. Text without a number reads as 0 and
// gives 1, "-1" gives 0, and "31" is past int32_t and gives INT32_MIN. The largest usable result
// is 2^30.
int32_t limitOf(const char* text) {
  return truncateToInt32(std::pow(2.0, std::trunc(std::atof(text))));
}

bool parseColours(const char* text, options* opt, Failure* error) {
  const int32_t c = truncateToInt32(std::atof(text));
  // Text that is not a number reads as 0 and is refused here, while "256.9" is cut to 256 and
  // accepted.
  if (c <= 0 || c > 256) return fail(error, "Invalid number of colors: %s", text);
  // Kept as the count minus one, so that 256 fits in eight bits: 1 is stored as 0 and 256 as 255.
  opt->c = static_cast<uint8_t>(c - 1);
  return true;
}

bool parseFilter(const char* text, options* opt, Failure* error) {
  if (std::strcmp(text, "lanczos") == 0) {
    opt->f = FrameFilter::kLanczos;
  } else if (std::strcmp(text, "point") == 0) {
    opt->f = FrameFilter::kPoint;
  } else {
    return fail(error, "Invalid resize filter: %s (the filters are lanczos and point)", text);
  }
  return true;
}

bool parseCrop(const char* text, options* opt, Failure* error) {
  if (!parseCropRect(text, &opt->x))
    return fail(error,
                "Invalid crop: %s (the form is WxH+X+Y, the rectangle's width and height, then "
                "its left and top offsets, such as 200x300+40+0)",
                text);
  return true;
}

bool parseKey(const char* text, options* opt, Failure* error) {
  if (!parseColourKey(text, &opt->k))
    return fail(error,
                "Invalid colour key: %s (the forms are COLOUR and COLOUR,TOLERANCE: a colour "
                "such as #00b140 or magenta, and a percentage from 0 to 100, such as "
                "'#00ff00,30')",
                text);
  return true;
}

// Reads the option at argv[*i], and its parameter, which it then steps over.
bool parseOption(int argc, char** argv, int* i, ParsedArguments* parsed) {
  const char* arg = argv[*i];
  options& opt = parsed->opt;
  Failure* error = &parsed->error;
  // Worked out before *i moves, while it still points at the option itself.
  const bool last = *i + 1 >= argc;
  // The options whose parameter is read by a parser of its own.
  static const struct {
    const char* name;
    bool (*parse)(const char* text, options* opt, Failure* error);
  } kParsed[] = {{"-x", parseCrop}, {"-k", parseKey}, {"-f", parseFilter}, {"-c", parseColours}};
  for (const auto& option : kParsed) {
    if (std::strcmp(arg, option.name) != 0) continue;
    if (last) return fail(error, "No parameter for option: %s", option.name);
    // The step leaves *i on the parameter, so the loop in parseArguments goes on after it. The
    // next word is taken whatever it looks like: "-c -s" hands "-s" to parseColours.
    return option.parse(argv[++*i], &opt, error);
  }
  // Kept out of the table because it also adds an entry to the list, which lets listFrames print
  // the limit in its place among the frames.
  if (std::strcmp(arg, "-r") == 0) {
    if (last) return fail(error, "No parameter for option: -r");
    ListedArgument limit;
    limit.isLimit = true;
    limit.limit = limitOf(argv[++*i]);
    // The list keeps the raw value for printLimit to quote, while opt.r gets the clamped one. With
    // several -r the last one counts, and for every frame, wherever it stands.
    opt.r = keptLimit(limit.limit);
    parsed->listed.push_back(std::move(limit));
  } else if (std::strcmp(arg, "-s") == 0) {
    // A second -s switches it off again, as with -o, -d and -e; -p below only ever switches on.
    opt.s = opt.s == 0 ? 1 : 0;
  } else if (std::strcmp(arg, "-o") == 0) {
    opt.o = opt.o == 0 ? 1 : 0;
  } else if (std::strcmp(arg, "-p") == 0) {
    opt.p = 1;
  } else if (std::strcmp(arg, "-d") == 0) {
    opt.d = opt.d == 0 ? 1 : 0;
  } else if (std::strcmp(arg, "-e") == 0) {
    opt.e = opt.e == 0 ? 1 : 0;
  } else {
    return fail(error, "I don't know what \"%s\" means!", arg);
  }
  return true;
}

}  // namespace

// Lists the possible readings of a source without touching the disk; addFrames takes the first
// whose name exists or matches. The whole text must stay first, as addFrames reads it through
// front(), and so a file really named "a#1.png" wins over a selection. "s.png@8x2#0-3" gives
// three: the whole text, "s.png@8x2" with selection "0-3", and "s.png" with grid "8x2" and
// selection "0-3".
FrameArgument splitFrameArgument(const std::string& text) {
  FrameArgument argument;
  argument.text = text;
  argument.splits.push_back(splitOf(text));
  // NAME@GRID, then NAME#SELECTION and NAME@GRID#SELECTION.
  size_t at = text.rfind('@');
  // With a '#' after the last '@', the tail is not a bare grid; that form is split below, once the
  // selection is cut off.
  if (at != std::string::npos && text.find('#', at) == std::string::npos) {
    FrameSplit sheet = splitOf(text.substr(0, at));
    sheet.sheet = true;
    sheet.grid = text.substr(at + 1);
    argument.splits.push_back(std::move(sheet));
  }
  // The last '#' counts, so "a#1.png#2" selects "2" from "a#1.png".
  const size_t hash = text.rfind('#');
  if (hash != std::string::npos) {
    const std::string base = text.substr(0, hash);
    FrameSplit picked = splitOf(base);
    picked.selected = true;
    picked.selection = text.substr(hash + 1);
    // Copied, not moved, because picked.selection is read again for the cells.
    argument.splits.push_back(picked);
    at = base.rfind('@');
    if (at != std::string::npos) {
      FrameSplit cells = splitOf(base.substr(0, at));
      cells.sheet = true;
      cells.grid = base.substr(at + 1);
      cells.selected = true;
      cells.selection = picked.selection;
      argument.splits.push_back(std::move(cells));
    }
  }
  return argument;
}

// Starts at 2, since argv[1] is the target. Stops at the first bad option but keeps what was
// listed before it, so listFrames handles those entries first and then reports the error.
ParsedArguments parseArguments(int argc, char** argv) {
  ParsedArguments parsed;
  for (int i = 2; i < argc; ++i) {
    if (argv[i][0] == '+') {
      ListedArgument frame;
      frame.frame = splitFrameArgument(argv[i] + 1);
      parsed.listed.push_back(std::move(frame));
    } else {
      // parseOption may move i onto the parameter, so the option's own place is saved for errorAt.
      const int at = i;
      if (!parseOption(argc, argv, &i, &parsed)) {
        parsed.errorAt = at;
        break;
      }
    }
  }
  return parsed;
}

// Used for both the stored limit and the printed one, so the two agree. Values from limitOf come
// out as powers of two from 2 to 2^30, and the negative INT32_MIN never reaches the cast.
uint32_t keptLimit(int32_t r) { return r <= 1 ? 2u : static_cast<uint32_t>(r); }

// Takes the unclamped value so that the message can quote it: "-r 0" reports 1 pixel, then a limit
// of 2x2. Above 4096, as with "-r 13" (8192), it only remarks on the size and the limit stands.
void printLimit(int32_t r) {
  if (r > 4096) {
    std::printf("I really, really hope your image is not %d pixels in size.\n", r);
  } else if (r <= 1) {
    std::printf(
        "I'm sorry, Pelko, I'm afraid I can't do that. (%d pixel(s) is too small, clamping "
        "to 2.)\n",
        r);
  }
  const uint32_t kept = keptLimit(r);
  std::printf("Limiting resolution per frame to %ux%u pixels.\n", kept, kept);
}
