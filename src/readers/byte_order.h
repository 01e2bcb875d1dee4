// SPDX-License-Identifier: GPL-3.0-or-later
// Whole numbers read from the bytes of a file, in the order its format stores them.
#ifndef ZODIDI_BYTE_ORDER_H_
#define ZODIDI_BYTE_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

inline uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | uint32_t(p[1]); }
inline uint32_t le24(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}
inline uint32_t le32(const unsigned char* p) { return le24(p) | uint32_t(p[3]) << 24; }
inline uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

/// The same at byte `at` of `b`, which the caller has checked holds them.
inline uint32_t le24(const std::vector<unsigned char>& b, size_t at) { return le24(&b[at]); }
inline uint32_t le32(const std::vector<unsigned char>& b, size_t at) { return le32(&b[at]); }
inline uint32_t be32(const std::vector<unsigned char>& b, size_t at) { return be32(&b[at]); }

#endif  // ZODIDI_BYTE_ORDER_H_
