// An MPEG-TS muxer for one H.264 or H.265 video track: program 1 with its
// map on PID 0x1000, video on PID 0x100 carrying the clock reference; the
// tables before the first unit and before every random-access point; one
// PES per access unit with PTS and DTS; an access unit delimiter first in
// each unit, as decoders reading a transport stream expect.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "media/access_unit.hpp"
#include "media/codec.hpp"
#include "media/mpegts/ts.hpp"

namespace vistrel::media::mpegts {

inline constexpr uint16_t kPMTPID = 0x1000;
inline constexpr uint16_t kVideoPID = 0x100;

class Muxer {
 public:
  // "unsupported codec %q" for anything but H.264 and H.265.
  static core::Result<Muxer> New(Codec video);

  // Appends the packets of one access unit (NAL units without start codes,
  // in decoding order; delimiters in it are replaced by one of ours).
  // Times are 90 kHz ticks, taken modulo 2^33.
  template <class Nalus>
  void WriteUnit(const Nalus& nalus, int64_t pts, int64_t dts, bool randomAccess, Bytes& out) {
    beginUnit();
    for (ByteView n : nalus) addNalu(n);
    endUnit(pts, dts, randomAccess, out);
  }

  Codec VideoCodec() const { return codec_; }

 private:
  explicit Muxer(Codec c) : codec_(c) {}
  void beginUnit();
  void addNalu(ByteView n);
  void endUnit(int64_t pts, int64_t dts, bool randomAccess, Bytes& out);
  void writeTables(Bytes& out);
  void section(uint16_t pid, uint8_t& cc, const Bytes& body, Bytes& out);

  Codec codec_;
  Bytes es_;  // the unit in byte-stream form
  uint8_t ccPAT_ = 0, ccPMT_ = 0, ccVideo_ = 0;
  bool tablesWritten_ = false;
};

}  // namespace vistrel::media::mpegts
