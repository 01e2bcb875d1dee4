// SPDX-License-Identifier: GPL-3.0-or-later
// The loaders: one record a frame format, in one table. Each says whether a file is
// its format, counts its images and their times from the headers, plans a frame's
// decoded size and memory, and decodes it into our buffers or hands it to the
// image library. A new format is a file of its own and a row of the table.
#ifndef ZODIDI_FRAME_LOADER_H_
#define ZODIDI_FRAME_LOADER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "readers/frame_reader.h"
#include "readers/frame_source.h"

/// What a loader makes of a file's first bytes.
enum class Claim { kNotMine, kMine, kRefused };

/// A source file as the frame list looks at it: its name, the bytes read so far (its
/// first bytes at least), and a way to read the rest into them.
struct SourceBytes {
  const std::string& name;
  const std::vector<unsigned char>& bytes;
  std::function<bool()> readRest;
};

struct FrameLoader {
  FrameFormat format;
  /// The library's name of the format (FrameProbe::format), or kClipFormat; null
  /// for the library's row, whose files take the names the library gives them.
  const char* name;
  /// Whether the file whose first bytes are `head` is this format's; kRefused, with
  /// *why set, for content that is refused outright. Null: the library's row, which
  /// takes what no other claims.
  Claim (*claims)(const std::vector<unsigned char>& head, std::string* why);
  /// The images of the file in the library's `format` and, when `timed`, the times
  /// they are shown, from its headers.
  void (*count)(SourceBytes& file, const std::string& format, bool timed, SourceCount* count);
  /// The shown sides of the first image from the header of the file's bytes into
  /// probe->columns, rows and turned; false, with *why set, when it cannot be read.
  bool (*probe)(const std::vector<unsigned char>& bytes, FrameProbe* probe, std::string* why);
  /// Fills reading->plan's least, decoded and shrink sides, resizeOwn and ownBytes for
  /// a frame resized to `size` with `filter`.
  void (*plan)(FrameReading* reading, FrameSize size, FrameFilter filter);
  /// The first half of the decode, into buffers of ours (see decodeOwn).
  bool (*decodeOwn)(FrameReading* reading);
  /// The second half: the frame as an image of the library's (see decodeToLibrary).
  bool (*toLibrary)(FrameReading* reading);
  /// The first image of probed bytes as an image of the library's, reduced to no
  /// less than leastColumns x leastRows as shown where the format can.
  FrameFile (*decodeFirst)(const std::vector<unsigned char>& bytes, const FrameProbe& probe,
                           size_t leastColumns, size_t leastRows);
  /// Opens image source.image of a file of several images into reading->probe, as
  /// openFrame does a file of one, which plans from it; null for the rows whose
  /// files' images the library composes.
  bool (*openImage)(const AnimationSet& set, const std::string& name, const FrameSource& source,
                    FrameReading* reading);
};

/// The rows, each in its own file.
extern const FrameLoader kWebpLoader, kHeifLoader, kClipLoader, kPngLoader, kJpegLoader,
    kLibraryLoader;

/// The table, in the order the rows are asked whether a file is theirs; the
/// library's row comes last.
const std::vector<const FrameLoader*>& frameLoaders();

/// The row of `format`.
const FrameLoader& loaderOf(FrameFormat format);
/// The row whose files take the library's format name `format`.
const FrameLoader& loaderNamed(const std::string& format);

// What the rows share: the library's reader, and the plan of a frame it decodes.

/// Reads the header of bytes in the library's `format` into probe; false, with *why
/// set, when the library cannot.
bool libraryProbe(const std::vector<unsigned char>& bytes, const std::string& format,
                  FrameProbe* probe, std::string* why);
/// The first image of bytes decoded by the library, with the JPEG size hint `hint`
/// when not empty.
FrameFile libraryFirstImage(const std::vector<unsigned char>& bytes, const std::string& format,
                            const std::string& hint);
/// Counts by the library's format: a format that can hold several images is pinged
/// whole, any other is one image; times as imageTimes reads them.
void libraryCount(SourceBytes& file, const std::string& format, bool timed, SourceCount* count);
/// The decode of a frame that the library does whole: nothing to do beforehand.
bool libraryDecodesAll(FrameReading* reading);
/// The second half of such a decode: the row's decodeFirst on the file's bytes,
/// which it then lets go.
bool libraryTakesBytes(FrameReading* reading);
/// The second half for pixels a decoder of ours left in reading->png: handed to a
/// new image of the library's.
bool pixelsToLibrary(FrameReading* reading);
/// Pixels of ours as the picture that resizeToRgba takes.
OwnImage ownImageOf(DecodedPixels&& pixels);
/// A picture of ours handed to a new image of the library's, with the colour profile
/// `icc` attached for the library to convert through; null, with *why set, when it
/// cannot hold it.
WandPtr ownImageToWand(OwnImage&& own, std::vector<unsigned char>&& icc, std::string* why);
/// What follows a decode of ours into reading->own: the file's bytes let go, and the
/// picture ready for our resize unless its profile in reading->icc needs the library.
void ownImageDecoded(FrameReading* reading);
/// The second half for a picture a decoder of ours left in reading->own with its
/// profile in reading->icc: handed to a new image of the library's.
bool ownImageToLibrary(FrameReading* reading);
/// The plan of a frame the library decodes at its full size.
void libraryPlan(FrameReading* reading, FrameSize size, FrameFilter filter);
/// The least size a decode may reduce to: `times` the size, none under `point`,
/// which must not average pixels.
FrameSize leastSize(FrameSize size, FrameFilter filter, uint32_t times);

#endif  // ZODIDI_FRAME_LOADER_H_
