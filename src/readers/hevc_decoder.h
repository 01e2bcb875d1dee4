// SPDX-License-Identifier: GPL-3.0-or-later
// HEIC pictures decoded on several threads. libheif 1.21 and later take a thread
// count for their HEVC codec; earlier ones decode each picture on one thread, so
// there FFmpeg's HEVC decoder takes libheif's pictures instead.
#ifndef ZODIDI_READERS_HEVC_DECODER_H_
#define ZODIDI_READERS_HEVC_DECODER_H_

#include <cstdint>

struct heif_decoding_options;

/// Hands libheif's HEVC pictures to FFmpeg's decoder, ahead of libheif's own codec,
/// where this libheif cannot thread its own and FFmpeg has one; after heif_init.
/// Later calls do nothing.
void registerHevcDecoder();

/// Decodes the HEVC pictures of the heif_decode_image calls made with `options` on
/// the calling thread on up to `threads` threads (0 or 1: on that thread alone).
/// A grid's tiles, which libheif decodes on threads of its own, take one each.
void useHevcThreads(heif_decoding_options* options, unsigned threads);

/// The pictures FFmpeg's decoder has given libheif in this process.
uint64_t hevcPicturesDecoded();

#endif  // ZODIDI_READERS_HEVC_DECODER_H_
