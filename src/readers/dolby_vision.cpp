// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/dolby_vision.h"

#include "readers/ffmpeg_version.h"

namespace {

constexpr size_t kShortestRecord = 5;  // through the compatibility id

}  // namespace

// Both refusals come before the first write, so a false return leaves *record as it was.
bool parseDoviRecord(const uint8_t* bytes, size_t size, DoviRecord* record) {
  if (bytes == nullptr || size < kShortestRecord) return false;
  // Bytes 2-3: profile (7 bits), level (6), then the rpu, el and bl present flags.
  *record = DoviRecord();
  record->versionMajor = bytes[0];
  record->versionMinor = bytes[1];
  record->profile = bytes[2] >> 1;
  // The level straddles two bytes: its top bit is the lowest of byte 2, the other five lead byte
  // 3. Bytes 0x10 0x35 give profile 8, level 6, with the rpu and bl flags set and el clear.
  record->level = ((bytes[2] & 0x01) << 5) | (bytes[3] >> 3);
  record->rpuPresent = (bytes[3] & 0x04) != 0;
  record->elPresent = (bytes[3] & 0x02) != 0;
  record->blPresent = (bytes[3] & 0x01) != 0;
  record->compatibility = bytes[4] >> 4;
  return true;
}

// Goes through ff's calls, so openFfmpeg must have returned true first. FFmpeg has already
// unpacked the bits, so the fields are copied one by one.
bool streamDoviRecord(const AVStream* stream, DoviRecord* record) {
  size_t size = 0;
  const uint8_t* data = streamSideData(stream, AV_PKT_DATA_DOVI_CONF, &size);
  // Side data shorter than the struct of the headers built against is refused, as the cast below
  // would read past its end.
  if (data == nullptr || size < sizeof(AVDOVIDecoderConfigurationRecord)) return false;
  const auto* dovi = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(data);
  *record = DoviRecord();
  record->versionMajor = dovi->dv_version_major;
  record->versionMinor = dovi->dv_version_minor;
  record->profile = dovi->dv_profile;
  record->level = dovi->dv_level;
  record->rpuPresent = dovi->rpu_present_flag != 0;
  record->elPresent = dovi->el_present_flag != 0;
  record->blPresent = dovi->bl_present_flag != 0;
  record->compatibility = dovi->dv_bl_signal_compatibility_id;
  return true;
}

bool doviBaseLayerShows(const DoviRecord& record, std::string* why) {
  const std::string video = "Dolby Vision video (profile " + std::to_string(record.profile);
  const std::string refused = ") would show in false colours, so it is not taken as frames";
  // Tested before the compatibility id, which could otherwise accept a stream that carries no base
  // layer.
  if (!record.blPresent) {
    *why = video + ", an enhancement layer without its base layer" + refused;
    return false;
  }
  switch (record.compatibility) {
    case kDoviBaseHdr10:
    case kDoviBaseSdr:
    case kDoviBaseHlg:
    case kDoviBaseDisc:
      return true;
    case kDoviBaseNone:
      *why = video + ", no HDR10, HLG or SDR base layer" + refused;
      return false;
    // Ids without a constant, such as 3 or 5, are refused with their number in the reason.
    default:
      *why = video + ", a base layer of unknown kind " + std::to_string(record.compatibility) +
             refused;
      return false;
  }
}
