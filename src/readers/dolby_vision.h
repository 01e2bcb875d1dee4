// SPDX-License-Identifier: GPL-3.0-or-later
// The Dolby Vision configuration record of a clip's container (the dvcC, dvvC or
// dvwC box of MP4, the block addition mapping of Matroska): which profile the
// stream is and whether its base layer shows alone, as HDR10, HLG or SDR video.
#ifndef ZODIDI_READERS_DOLBY_VISION_H_
#define ZODIDI_READERS_DOLBY_VISION_H_

#include <cstddef>
#include <cstdint>
#include <string>

struct AVStream;

/// The fields of a configuration record.
struct DoviRecord {
  int versionMajor = 0, versionMinor = 0;
  int profile = 0, level = 0;
  bool rpuPresent = false, elPresent = false, blPresent = false;
  int compatibility = 0;  // dv_bl_signal_compatibility_id: the kind of base layer
};

/// Base layer kinds by their compatibility id.
constexpr int kDoviBaseNone = 0;   // profile 5 and the like: IPT-PQ-c2, no other reading
constexpr int kDoviBaseHdr10 = 1;  // PQ in BT.2020 (profile 8.1)
constexpr int kDoviBaseSdr = 2;    // BT.709 (profile 8.2, 9.2)
constexpr int kDoviBaseHlg = 4;    // HLG in BT.2020 (profile 8.4)
constexpr int kDoviBaseDisc = 6;   // HDR10 of Ultra HD discs (profile 7.6)

/// Reads the record from the box's payload, `size` bytes (24 in a well-made file,
/// at least 5 taken); false when too short.
bool parseDoviRecord(const uint8_t* bytes, size_t size, DoviRecord* record);

/// The record FFmpeg read from the container for `stream`; false when it has none.
bool streamDoviRecord(const AVStream* stream, DoviRecord* record);

/// Whether the stream's base layer shows as frames on its own (its enhancement
/// layer and metadata left out); when not, *why is the reason line.
bool doviBaseLayerShows(const DoviRecord& record, std::string* why);

#endif  // ZODIDI_READERS_DOLBY_VISION_H_
