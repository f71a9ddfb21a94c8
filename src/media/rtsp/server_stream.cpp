#include "media/rtsp/server_stream.hpp"

#include <algorithm>

#include "media/sdp/marshal.hpp"

namespace vistrel::media::rtsp {

ServerStream::ServerStream(sdp::Session description) : desc_(std::move(description)) {
  desc_.control = "*";
  for (size_t i = 0; i < desc_.media.size(); ++i) {
    desc_.media[i].control = "trackID=" + std::to_string(i);
    if (desc_.media[i].type == "video") hasVideo_ = true;
  }
  sdp_ = sdp::Marshal(desc_);
}

void ServerStream::WritePacket(size_t media, ByteView packet, bool keyStart) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  for (const auto& e : viewers_) {
    if (media >= e.channels.size() || e.channels[media] < 0) continue;
    if (auto v = e.viewer.lock()) v->Deliver(uint8_t(e.channels[media]), packet, keyStart);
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

void ServerStream::Attach(std::weak_ptr<detail::Viewer> v, std::vector<int> channels) {
  auto strong = v.lock();
  if (!strong) return;
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (!closed) {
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
  std::lock_guard lk(mu_);
  std::erase_if(viewers_, [&](const Entry& e) { return e.key == v; });
}

}  // namespace vistrel::media::rtsp
