// An MPEG-TS demuxer for the first program: its first H.264 or H.265
// stream as access units with 33-bit presentation and decode times, and
// its first AAC (ADTS) stream as audio frames.
//
// Errors never stop it: a lost packet (continuity counter), a malformed
// PES or an empty unit drops that unit and is counted in Stats.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "media/access_unit.hpp"
#include "media/codec.hpp"
#include "media/mpegts/ts.hpp"

namespace vistrel::media::mpegts {

struct VideoUnit {
  Codec codec = Codec::H264;
  // NAL units without start codes, a leading delimiter removed; au.pts is
  // the PTS. Valid during the call; the handler may move it away.
  AccessUnit& au;
  int64_t dts = 0;  // the PTS when the PES has no DTS
  bool randomAccess = false;
};

struct AudioUnit {
  const MPEG4AudioConfig& config;  // from the ADTS header
  ByteView frame;                  // one raw AAC frame
  int64_t pts = 0;                 // 90 kHz
};

class Demuxer {
 public:
  struct Handlers {
    std::function<void(VideoUnit&)> video;
    std::function<void(const AudioUnit&)> audio;
  };
  struct Stats {
    uint64_t packets = 0, videoUnits = 0, audioFrames = 0, errors = 0;
    std::string lastError;
  };

  explicit Demuxer(Handlers h);

  // Takes the next bytes of the stream, in pieces of any size.
  void Push(ByteView data);
  // The stream ended: completes the units in progress.
  void Flush();

  const Stats& GetStats() const { return stats_; }
  // The video stream's codec once the program map named it.
  std::optional<Codec> VideoCodec() const { return videoCodec_; }

 private:
  struct Pes {
    Bytes data;
    bool active = false;
    bool broken = false;
    int cc = -1;
  };
  struct Section {
    Bytes data;
    bool active = false;
  };

  void packet(const uint8_t* p);
  void psi(uint16_t pid, const uint8_t* payload, size_t n, bool start, Section& sec);
  void table(uint16_t pid, ByteView sec);
  void completePes(uint16_t pid, Pes& pes);
  void video(ByteView es, int64_t pts, int64_t dts);
  void audio(ByteView es, int64_t pts);
  void error(std::string why);

  Handlers h_;
  Stats stats_;
  Bytes partial_;  // bytes of an incomplete packet
  std::optional<uint16_t> pmtPid_;
  std::optional<uint16_t> videoPid_, audioPid_;
  std::optional<Codec> videoCodec_;
  Section pat_, pmt_;
  Pes videoPes_, audioPes_;
  AccessUnit au_;
  std::optional<MPEG4AudioConfig> aac_;
  Bytes aacHeader_;
};

}  // namespace vistrel::media::mpegts
