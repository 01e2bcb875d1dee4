// SPDX-License-Identifier: GPL-3.0-or-later
// Cutting frames into chunk files and listing them for the encoder.
#ifndef ZODIDI_CHUNK_EXPORT_H_
#define ZODIDI_CHUNK_EXPORT_H_

#include <cstdint>
#include <string>
#include <vector>

struct RunState;

/// The file name of one chunk: "f<frame><column><row>.bmp" in plain decimal; a grid
/// of more than 10 columns (rows) writes every column (row) with the digits of the
/// largest one, zero-padded, so that no two chunks share a name.
std::string chunkName(int32_t frame, int32_t column, int32_t row, int32_t piecesX, int32_t piecesY);

/// Writes `bytes` to `name` in the current directory through a temporary file in the
/// same folder, renamed into place once complete; false (and no temporary left), with
/// the system's reason in *why, on failure.
bool writeFileAtomically(const std::string& name, const std::string& bytes, std::string* why);

/// Ends the run, before any frame is read, when a frame is a file the run writes
/// whatever the frames' sizes: "segments.txt", or the preview when one is asked for.
void refuseOverwritingFramesEarly(const RunState& st);

/// The files an earlier run for `target` left in the current folder: "segments.txt",
/// the preview and the chunks that the list names (those named like the run's own).
std::vector<std::string> earlierOutputs(const std::string& target);

/// Maps every frame to one shared palette, writes each frame's chunks as BMP3 files
/// and "segments.txt" listing them; sets st.piecesX and st.piecesY.
/// Ends the run if a file cannot be written.
void exportChunks(RunState& st);

#endif  // ZODIDI_CHUNK_EXPORT_H_
