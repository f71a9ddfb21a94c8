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
  virtual void Deliver(uint8_t channel, ByteView packet, bool keyStart) = 0;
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
  // a time.
  void WritePacket(size_t media, ByteView packet, bool keyStart = false);

  // Disconnects every viewer; later writes go nowhere.
  void Close();
  bool Closed() const;
  size_t Viewers() const;

  // For the server's connections.
  void Attach(std::weak_ptr<detail::Viewer> v, std::vector<int> channels);
  void Detach(const detail::Viewer* v);
  bool HasVideo() const { return hasVideo_; }

 private:
  struct Entry {
    std::weak_ptr<detail::Viewer> viewer;
    const detail::Viewer* key;
    std::vector<int> channels;  // per media, -1 when not set up
  };

  sdp::Session desc_;
  std::string sdp_;
  bool hasVideo_ = false;
  mutable std::mutex mu_;
  std::vector<Entry> viewers_;
  bool closed_ = false;
};

}  // namespace vistrel::media::rtsp
