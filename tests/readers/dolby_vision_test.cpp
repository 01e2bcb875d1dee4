// SPDX-License-Identifier: GPL-3.0-or-later
// Dolby Vision configuration records: bytes put together by hand, and records that
// FFmpeg's MP4 muxer writes around an HLG or PQ stream made by the ffmpeg command
// line, read back through FFmpeg's demuxer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readers/dolby_vision.h"
#include "readers/ffmpeg_version.h"
#include "readers/video_handles.h"
#include "test_support.h"

namespace {

const char kProfile5[] =
    "Dolby Vision video (profile 5, no HDR10, HLG or SDR base layer) would show in false "
    "colours, so it is not taken as frames";

TEST(DolbyVision, RecordsSayWhetherTheBaseLayerShows) {
  // Bytes 2-3: profile (7 bits), level (6), rpu, el, bl; byte 4: compatibility id.
  const struct {
    std::vector<uint8_t> bytes;
    int profile, level;
    bool rpu, el, bl;
    int compatibility;
    const char* why;  // null when the base layer shows
  } cases[] = {
      {{1, 0, 0x10, 0x35, 0x10}, 8, 6, true, false, true, 1, nullptr},   // 8.1, HDR10 base
      {{1, 0, 0x10, 0x2d, 0x40}, 8, 5, true, false, true, 4, nullptr},   // 8.4, HLG base
      {{1, 0, 0x10, 0x35, 0x20}, 8, 6, true, false, true, 2, nullptr},   // 8.2, SDR base
      {{1, 0, 0x0e, 0x1f, 0x60}, 7, 3, true, true, true, 6, nullptr},    // 7.6, disc HDR10
      {{1, 0, 0x0a, 0x35, 0x00}, 5, 6, true, false, true, 0, kProfile5},  // 5: no base to show
      {{2, 1, 0x11, 0x6d, 0x40}, 8, 45, true, false, true, 4, nullptr},  // level's high bit
      {{1, 0, 0x0e, 0x1e, 0x60}, 7, 3, true, true, false, 6,
       "Dolby Vision video (profile 7, an enhancement layer without its base layer) would "
       "show in false colours, so it is not taken as frames"},
      {{1, 0, 0x10, 0x35, 0x30}, 8, 6, true, false, true, 3,
       "Dolby Vision video (profile 8, a base layer of unknown kind 3) would show in false "
       "colours, so it is not taken as frames"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    bytes.resize(24);
    DoviRecord record;
    ASSERT_TRUE(parseDoviRecord(bytes.data(), bytes.size(), &record)) << c.profile;
    const std::string tag = "profile " + std::to_string(c.profile) + "." +
                            std::to_string(c.compatibility) + " level " + std::to_string(c.level);
    EXPECT_EQ(record.profile, c.profile) << tag;
    EXPECT_EQ(record.level, c.level) << tag;
    EXPECT_EQ(record.rpuPresent, c.rpu) << tag;
    EXPECT_EQ(record.elPresent, c.el) << tag;
    EXPECT_EQ(record.blPresent, c.bl) << tag;
    EXPECT_EQ(record.compatibility, c.compatibility) << tag;
    std::string why;
    EXPECT_EQ(doviBaseLayerShows(record, &why), c.why == nullptr) << tag;
    EXPECT_EQ(why, c.why == nullptr ? "" : c.why) << tag;
  }
  DoviRecord record;
  const uint8_t cut[4] = {1, 0, 0x10, 0x35};
  EXPECT_FALSE(parseDoviRecord(cut, sizeof cut, &record)) << "a record cut before its id";
}

struct OutputFreer {
  void operator()(AVFormatContext* c) const {
    if (c->pb != nullptr) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

std::unique_ptr<AVFormatContext, FormatCloser> openClip(const std::string& file) {
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, file.c_str(), nullptr, nullptr) < 0) return nullptr;
  std::unique_ptr<AVFormatContext, FormatCloser> input(opened);
  if (avformat_find_stream_info(opened, nullptr) < 0) return nullptr;
  return input;
}

// Copies the video stream of `from` into the MP4 file `to` with `dovi` as its
// configuration record; false when FFmpeg's muxer will not.
bool remuxWithRecord(const std::string& from, const std::string& to,
                     const AVDOVIDecoderConfigurationRecord& dovi) {
  auto input = openClip(from);
  if (input == nullptr) return false;
  AVFormatContext* made = nullptr;
  if (avformat_alloc_output_context2(&made, nullptr, "mp4", to.c_str()) < 0) return false;
  std::unique_ptr<AVFormatContext, OutputFreer> output(made);
  // The muxer writes the record only when told that unofficial boxes are welcome.
  made->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  const AVStream* in = input->streams[0];
  AVStream* out = avformat_new_stream(made, nullptr);
  if (out == nullptr || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return false;
  out->codecpar->codec_tag = 0;
  out->time_base = in->time_base;
  size_t size = 0;
  std::unique_ptr<AVDOVIDecoderConfigurationRecord, decltype(&av_free)> record(av_dovi_alloc(&size),
                                                                               &av_free);
  if (record == nullptr) return false;
  record->dv_version_major = dovi.dv_version_major;
  record->dv_version_minor = dovi.dv_version_minor;
  record->dv_profile = dovi.dv_profile;
  record->dv_level = dovi.dv_level;
  record->rpu_present_flag = dovi.rpu_present_flag;
  record->el_present_flag = dovi.el_present_flag;
  record->bl_present_flag = dovi.bl_present_flag;
  record->dv_bl_signal_compatibility_id = dovi.dv_bl_signal_compatibility_id;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
  if (av_packet_side_data_add(&out->codecpar->coded_side_data, &out->codecpar->nb_coded_side_data,
                              AV_PKT_DATA_DOVI_CONF, record.get(), size, 0) == nullptr)
    return false;
#else
  if (av_stream_add_side_data(out, AV_PKT_DATA_DOVI_CONF, reinterpret_cast<uint8_t*>(record.get()),
                              size) < 0)
    return false;
#endif
  record.release();  // the stream owns it now
  if (avio_open(&made->pb, to.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(made, nullptr) < 0)
    return false;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == 0) {
      av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
      packet->stream_index = 0;
      if (av_interleaved_write_frame(made, packet.get()) < 0) return false;
    }
    av_packet_unref(packet.get());
  }
  return av_write_trailer(made) == 0;
}

// A grey HLG clip and a grey PQ clip, for the records to be written around.
class DolbyVisionClip : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    std::string why;
    ASSERT_TRUE(openFfmpeg(&why)) << why;  // as sniffing a clip would have
    writeSolid(path("grey.png"), 64, 64, Rgba{128, 128, 128, 255});
    makeClip(hdrClipArguments("grey.png", "arib-std-b67", "hlg.mp4"));
    makeClip(hdrClipArguments("grey.png", "smpte2084", "pq.mp4"));
  }
};

TEST_F(DolbyVisionClip, RecordAroundAnHlgOrPqStreamIsReadBack) {
  const struct {
    const char* from;
    const char* to;
    uint8_t profile, level, compatibility;
    const char* box;  // MP4 writes profiles past 7 as dvvC
    bool shows;
  } cases[] = {{"hlg.mp4", "dv84.mp4", 8, 4, 4, "dvvC", true},
               {"pq.mp4", "dv81.mp4", 8, 6, 1, "dvvC", true},
               {"pq.mp4", "dv5.mp4", 5, 6, 0, "dvcC", false}};
  for (const auto& c : cases) {
    AVDOVIDecoderConfigurationRecord dovi{};
    dovi.dv_version_major = 1;
    dovi.dv_profile = c.profile;
    dovi.dv_level = c.level;
    dovi.rpu_present_flag = 1;
    dovi.bl_present_flag = 1;
    dovi.dv_bl_signal_compatibility_id = c.compatibility;
    ASSERT_TRUE(remuxWithRecord(path(c.from), path(c.to), dovi)) << c.to;

    auto clip = openClip(path(c.to));
    ASSERT_NE(clip, nullptr) << c.to;
    DoviRecord record;
    ASSERT_TRUE(streamDoviRecord(clip->streams[0], &record)) << c.to;
    EXPECT_EQ(record.profile, c.profile) << c.to;
    EXPECT_EQ(record.level, c.level) << c.to;
    EXPECT_EQ(record.compatibility, c.compatibility) << c.to;
    EXPECT_TRUE(record.rpuPresent && record.blPresent && !record.elPresent) << c.to;
    std::string why;
    EXPECT_EQ(doviBaseLayerShows(record, &why), c.shows) << c.to << ": " << why;
    EXPECT_EQ(why, c.shows ? "" : kProfile5) << c.to;

    // The box's own bytes, as the muxer wrote them, read the same.
    const std::string file = readText(path(c.to));
    const size_t box = file.find(c.box);
    ASSERT_NE(box, std::string::npos) << c.to << " has no " << c.box;
    DoviRecord raw;
    ASSERT_TRUE(parseDoviRecord(reinterpret_cast<const uint8_t*>(file.data() + box + 4),
                                file.size() - box - 4, &raw))
        << c.to;
    EXPECT_EQ(raw.profile, record.profile) << c.to;
    EXPECT_EQ(raw.level, record.level) << c.to;
    EXPECT_EQ(raw.compatibility, record.compatibility) << c.to;
    EXPECT_EQ(raw.blPresent, record.blPresent) << c.to;
  }
  // Without a record a stream is no Dolby Vision stream.
  auto plain = openClip(path("hlg.mp4"));
  ASSERT_NE(plain, nullptr);
  DoviRecord none;
  EXPECT_FALSE(streamDoviRecord(plain->streams[0], &none));
}

// Phone clips of profile 8.4 (HLG base) and 8.1 (HDR10 base) are read through their
// base layer; profile 5 has none to show and is refused before anything is written.
TEST_F(DolbyVisionClip, BaseLayersAreTakenAndProfileFiveIsRefused) {
  const struct {
    const char* from;
    const char* to;
    uint8_t profile, compatibility;
    bool taken;
  } cases[] = {{"hlg.mp4", "dv84.mp4", 8, 4, true},
               {"pq.mp4", "dv81.mp4", 8, 1, true},
               {"pq.mp4", "dv5.mp4", 5, 0, false}};
  for (const auto& c : cases) {
    AVDOVIDecoderConfigurationRecord dovi{};
    dovi.dv_version_major = 1;
    dovi.dv_profile = c.profile;
    dovi.dv_level = 6;
    dovi.rpu_present_flag = 1;
    dovi.bl_present_flag = 1;
    dovi.dv_bl_signal_compatibility_id = c.compatibility;
    ASSERT_TRUE(remuxWithRecord(path(c.from), path(c.to), dovi)) << c.to;
  }
  const std::vector<std::string> inputs = folderEntries();
  for (const auto& c : cases) {
    RunResult r = run({"bob", std::string("+") + c.to, "-r", "6"});
    if (!c.taken) {
      EXPECT_EQ(r.status, 1) << c.to;
      EXPECT_NE(r.out.find(std::string("\n") + c.to + ": " + kProfile5 + "\nERROR trying to read " +
                           c.to + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(folderEntries(), inputs) << c.to;
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.to << "\n" << r.out;
    const Rgba centre = readPicture(path("f000.bmp")).at(32, 32);
    EXPECT_TRUE(nearRgb(centre, Rgba{128, 128, 128, 255}, 3)) << c.to << ": " << centre;
    removeAllBut(inputs);
  }
}

}  // namespace
