/*
 * Fans RTP packets out to attached viewers and builds the RTCP sender report that goes with them.
 * The constructor fixes the description, its SDP text and one clock per media; after that the
 * mutex guards the viewer list, the closed flag, the clocks and the report buffer. WritePacket
 * updates the media's clock, then hands packet and report to the viewers that set that media up.
 * Close empties the list for good, and a later Attach is answered with StreamClosed.
 */
#include "media/rtsp/server_stream.hpp"

#include <algorithm>
#include <chrono>

#include "core/encoding.hpp"
#include "media/rtsp/message.hpp"
#include "media/sdp/marshal.hpp"

namespace vistrel::media::rtsp {

ServerStream::ServerStream(sdp::Session description) : desc_(std::move(description)) {
  desc_.control = "*";
  clocks_.resize(desc_.media.size());
  for (size_t i = 0; i < desc_.media.size(); ++i) {
    desc_.media[i].control = "trackID=" + std::to_string(i);
    if (desc_.media[i].type == "video") hasVideo_ = true;
    if (!desc_.media[i].formats.empty()) clocks_[i].rate = desc_.media[i].formats.front().clockRate;
  }
  sdp_ = sdp::Marshal(desc_);
}

void ServerStream::WritePacket(size_t media, ByteView packet, bool keyStart) {
  // Its 16-bit frame length could not say how long it is.
  if (packet.size() > kMaxInterleavedBytes) return;
  std::lock_guard lk(mu_);
  if (closed_ || viewers_.empty()) return;
  ByteView sr;
  if (packet.size() >= 12 && media < clocks_.size() && clocks_[media].rate > 0) {
    // Sender report: SSRC and RTP time of this packet, and its wall time.
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    Clock& c = clocks_[media];
    uint32_t rtp = core::ReadBE32(packet.data() + 4);
    // The signed 32-bit difference carries the count across a wrap and lets it step back for
    // reordered packets: from 0xFFFFFF00 to 0x00000100 adds 512.
    c.ext += c.anchored ? int64_t(int32_t(rtp - c.lastRtp)) : 0;
    c.lastRtp = rtp;
    // In 128 bits: ticks times 10^9 leave 64 bits after about a day at 90 kHz.
    int64_t ns = c.anchorNs + int64_t(__int128(c.ext - c.anchorExt) * 1'000'000'000 / c.rate);
    // A writer that restarted its time line, or a clock far off: anchor again.
    if (!c.anchored || ns - now > 1'000'000'000 || now - ns > 1'000'000'000) {
      c.anchored = true;
      c.anchorExt = c.ext;
      c.anchorNs = ns = now;
    }
    uint64_t secs = uint64_t(ns / 1'000'000'000) + 2'208'988'800ULL;
    // The remainder is below 2^30, so the shift fits 64 bits; half a second gives 500,000,000 *
    // 2^32 / 10^9 = 0x80000000.
    uint64_t frac = (uint64_t(ns % 1'000'000'000) << 32) / 1'000'000'000;
    uint64_t ntp = secs << 32 | frac;
    uint8_t* p = sr_;
    p[0] = 0x80;
    p[1] = 200;
    p[2] = 0;
    // The RTCP length counts 32-bit words minus one: 28 / 4 - 1 = 6.
    p[3] = 6;
    std::copy(packet.begin() + 8, packet.begin() + 12, p + 4);
    for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t(ntp >> (56 - 8 * i));
    std::copy(packet.begin() + 4, packet.begin() + 8, p + 16);
    std::fill(p + 20, p + 28, 0);  // packet and octet counts: not kept
    sr = ByteView(sr_, sizeof sr_);
  }
  for (const auto& e : viewers_) {
    if (media >= e.channels.size() || e.channels[media].first < 0) continue;
    if (auto v = e.viewer.lock()) {
      v->Deliver(uint8_t(e.channels[media].first), uint8_t(e.channels[media].second), packet, keyStart, sr);
    }
  }
}

void ServerStream::Close() {
  std::vector<Entry> gone;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    gone.swap(viewers_);
  }
  // Called without the lock, so that a viewer may call Detach from StreamClosed without
  // deadlocking on mu_.
  for (const auto& e : gone) {
    if (auto v = e.viewer.lock()) v->StreamClosed();
  }
}

bool ServerStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t ServerStream::Viewers() const {
  std::lock_guard lk(mu_);
  return viewers_.size();
}

void ServerStream::Attach(std::weak_ptr<detail::Viewer> v, std::vector<std::pair<int, int>> channels) {
  auto strong = v.lock();
  if (!strong) return;
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (!closed) {
      // A viewer attached again gets its channels replaced, not a second entry that would deliver
      // each packet twice.
      auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](const Entry& e) { return e.key == strong.get(); });
      if (it != viewers_.end()) {
        it->channels = std::move(channels);
      } else {
        viewers_.push_back({std::move(v), strong.get(), std::move(channels)});
      }
    }
  }
  if (closed) strong->StreamClosed();
}

void ServerStream::Detach(const detail::Viewer* v) {
  // Matched by address, so an entry can be removed even once its weak_ptr no longer locks.
  std::lock_guard lk(mu_);
  std::erase_if(viewers_, [&](const Entry& e) { return e.key == v; });
}

}  // namespace vistrel::media::rtsp
