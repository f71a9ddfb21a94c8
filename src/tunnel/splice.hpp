// Camera splices: the byte copies between a viewer's stream and a camera,
// and the registry of live ones, so that a camera that turns private can be
// cut off at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "net/stream.hpp"

namespace vistrel::tunnel {

namespace asio = boost::asio;

// The live camera splices. Closers come from net::CloserOf: they may be
// called from any thread and outlive their streams harmlessly.
class Splices {
 public:
  struct Record {
    std::string target;  // without its prefix
    bool onvif = false;
    std::function<void()> closeViewer;  // the dial-back stream
    core::CancelFunc cancel;            // the splice's context: aborts a camera dial
    // Guarded by the registry's mutex.
    std::function<void()> closeCamera;
    bool cut = false;
  };

  std::shared_ptr<Record> Add(std::string target, bool onvif, std::function<void()> closeViewer,
                              core::CancelFunc cancel);
  void Remove(const std::shared_ptr<Record>& r);
  // Records the camera connection; false when the record was cut meanwhile
  // (the caller then closes both).
  bool AttachCamera(const std::shared_ptr<Record>& r, std::function<void()> closeCamera);
  bool Cut(const std::shared_ptr<Record>& r) const;
  // Cuts every live splice the predicate selects: cancels its context, then
  // closes the viewer's stream and the camera's connection when there is one.
  void CloseWhere(const std::function<bool(const std::string& target, bool onvif)>& pred);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<Record>> live_;
};

// Every copy below needs both streams on one strand (or a loop run by one
// thread) and must be awaited from it. Each returns when both directions
// have ended, with both streams closed (the camera first).

// Bytes both ways until either side ends or fails. No time limits. Kernel
// side (splice(2)) when both are plain TCP sockets.
asio::awaitable<void> PlainSplice(net::AnyStream viewer, net::AnyStream camera);

struct SpliceLimits {
  core::Duration op = std::chrono::seconds(30);      // each read and each write
  core::Duration total = std::chrono::seconds(120);  // from the start, whatever happens
};
// The splice for a camera's ONVIF service: a plain splice whose reads and
// writes each have `op` to finish, and which is cut after `total`.
asio::awaitable<void> LimitedSplice(net::AnyStream viewer, net::AnyStream camera, SpliceLimits limits = {});

}  // namespace vistrel::tunnel
