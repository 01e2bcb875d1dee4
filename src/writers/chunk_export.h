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

/// Maps every frame to the run's palette, writes each frame's chunks as BMP3 files
/// and "segments.txt" listing them; sets st.piecesX and st.piecesY.
/// False, with st.failure set, when a file cannot be written.
bool exportChunks(RunState& st);

#endif  // ZODIDI_CHUNK_EXPORT_H_
