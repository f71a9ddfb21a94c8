// A stream that the RTSP server publishes: its session description and the
// RTP packets written to it, which go to every viewer that is playing it.
//
// Viewers are isolated from each other and from the writer: each has a
// bounded queue of its own; a viewer whose queue is full loses what it
// holds and resumes at the next packet that starts a random-access unit, so
// a slow viewer costs neither the writer nor the others any time or memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/access_unit.hpp"
#include "media/sdp/sdp.hpp"

namespace vistrel::media::rtsp {

namespace detail {
// What a stream delivers to: a playing session of a server connection.
class Viewer {
 public:
  virtual ~Viewer() = default;
  // Called with the stream's lock held: must not block or call the stream.
  // senderReport: an RTCP sender report that ties the packet's timestamp to
  // the wall clock, for the viewer to send first now and then.
  virtual void Deliver(uint8_t channel, uint8_t rtcpChannel, ByteView packet, bool keyStart, ByteView senderReport) = 0;
  virtual void StreamClosed() = 0;
};
}  // namespace detail

class ServerStream {
 public:
  // The media with their formats; each media's control becomes "trackID=<index>".
  explicit ServerStream(sdp::Session description);
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  const sdp::Session& Description() const { return desc_; }
  // The description as sent in answer to DESCRIBE.
  const std::string& SDP() const { return sdp_; }
  size_t MediaCount() const { return desc_.media.size(); }

  // Sends one RTP packet of a media to every playing viewer. keyStart: the
  // packet is the first of a random-access unit (an IDR or IRAP picture,
  // parameter sets included), where a waiting viewer may begin. Viewers of a
  // stream with video begin at such a packet; any thread may write, one at
  // a time. Packets are taken to be sent at the time their timestamp names:
  // each viewer gets RTCP sender reports that say so, before its first
  // packet of a media and every few seconds, so that players line the media
  // up. A packet over 65,535 bytes cannot be framed on the connection and is
  // dropped.
  void WritePacket(size_t media, ByteView packet, bool keyStart = false);

  // Disconnects every viewer; later writes go nowhere.
  void Close();
  bool Closed() const;
  size_t Viewers() const;

  // For the server's connections.
  // Per media the interleaved RTP and RTCP channels, -1 when not set up.
  void Attach(std::weak_ptr<detail::Viewer> v, std::vector<std::pair<int, int>> channels);
  void Detach(const detail::Viewer* v);
  bool HasVideo() const { return hasVideo_; }

 private:
  struct Entry {
    std::weak_ptr<detail::Viewer> viewer;
    const detail::Viewer* key;
    std::vector<std::pair<int, int>> channels;
  };

  sdp::Session desc_;
  std::string sdp_;
  bool hasVideo_ = false;
  mutable std::mutex mu_;
  std::vector<Entry> viewers_;
  bool closed_ = false;
  // Per media: the wall time of an RTP time, so that reports follow the
  // media's own clock instead of the jitter of each write.
  struct Clock {
    uint32_t rate = 0;
    bool anchored = false;
    uint32_t lastRtp = 0;
    int64_t ext = 0;  // unwrapped RTP time of the last packet
    int64_t anchorExt = 0, anchorNs = 0;
  };
  std::vector<Clock> clocks_;
  uint8_t sr_[28] = {};
};

}  // namespace vistrel::media::rtsp
