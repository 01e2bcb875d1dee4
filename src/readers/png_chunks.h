// SPDX-License-Identifier: GPL-3.0-or-later
// The chunks of PNG, MNG and JNG files, each stating its own length.
#ifndef ZODIDI_PNG_CHUNKS_H_
#define ZODIDI_PNG_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "readers/byte_order.h"

/// Whether `file` starts with the eight bytes every PNG file starts with.
inline bool hasPngSignature(const std::vector<unsigned char>& file) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return file.size() >= 8 && std::memcmp(file.data(), kSignature, 8) == 0;
}

/// One chunk of a file: its type, its data and where the next one starts.
struct PngChunk {
  const unsigned char* type = nullptr;
  const unsigned char* data = nullptr;
  uint32_t length = 0;
  size_t next = 0;
  bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

/// The chunk at byte `at` of `file` (the first is at 8); false when its header,
/// data or checksum run past the file, or it states more than a chunk may hold.
inline bool pngChunkAt(const std::vector<unsigned char>& file, size_t at, PngChunk* chunk) {
  if (at > file.size() || file.size() - at < 12) return false;
  chunk->length = be32(file, at);
  if (chunk->length > 0x7fffffffu || file.size() - at - 12 < chunk->length) return false;
  chunk->type = &file[at + 4];
  chunk->data = &file[at + 8];
  chunk->next = at + 12 + chunk->length;
  return true;
}

#endif  // ZODIDI_PNG_CHUNKS_H_
