/*
 * Runs one recording from its URL to the error that ended it, as a single coroutine. It connects
 * and describes the stream, lets a Sink choose the media, sets them up, then plays and hands
 * packets to the Sink until the client stops. A failure before or during Play lands in one
 * variable, so the remaining steps are skipped and one exit stops the client and releases the
 * mask. After playing, the order is fixed: stop the client, finish the Sink, drain its write
 * queue, release the mask.
 */
#include "record/session.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>

#include "media/rtsp/client.hpp"
#include "media/rtsp/url.hpp"

namespace vistrel::record {

namespace asio = boost::asio;
namespace rtsp = media::rtsp;

namespace {

// Closes the client and waits until it has stopped: no packet handler runs
// after this.
asio::awaitable<void> stopClient(std::shared_ptr<rtsp::Client> client) {
  client->Close();
  auto op = client->Wait();
  (void)co_await std::move(op);
}

// Keeps ErrNoStream as the cause and puts the detail in the text, as in "no stream to record:
// <why>".
core::Error noStream(const std::string& why) {
  return core::Error::Wrapping(std::string(ErrNoStream.Text()) + ": " + why, core::Error(ErrNoStream));
}

}  // namespace

asio::awaitable<core::Error> RunSession(core::ContextPtr ctx, std::string url, std::shared_ptr<SessionOwner> owner,
                                        SessionOptions opts) {
  auto parsed = rtsp::ParseURL(url);
  if (!parsed) co_return noStream(parsed.error().Text());

  auto ex = co_await asio::this_coro::executor;
  rtsp::ClientOptions copts;
  copts.readTimeout = opts.readTimeout;
  copts.dial = opts.dial;
  copts.log = opts.writer.log;
  auto client = std::make_shared<rtsp::Client>(ex, std::move(copts));

  auto startOp = client->Start(ctx, url);
  auto started = co_await std::move(startOp);
  std::optional<core::Error> early;
  std::optional<rtsp::Description> desc;
  if (!started) {
    early = started.error();
  } else {
    auto describeOp = client->Describe();
    auto d = co_await std::move(describeOp);
    if (d) {
      desc = std::move(*d);
    } else {
      early = d.error();
    }
  }
  if (early) {
    auto stopOp = stopClient(client);
    co_await std::move(stopOp);
    co_return *early;
  }

  // Read now, because opts.writer is moved into the sink next.
  bool mask = opts.writer.mask;
  auto sink = Sink::New(std::move(owner), std::move(opts.writer));
  sink->AttachTap();
  std::optional<size_t> video, audio;
  if (auto v = sink->ChooseVideo(desc->session); v) {
    video = *v;
  } else {
    early = v.error();
  }
  if (!early && mask) {
    if (auto m = sink->AttachMask(); !m) early = m.error();
  }
  if (!early) {
    audio = sink->ChooseAudio(desc->session);
    auto setupOp = client->Setup(*desc, *video);
    auto r = co_await std::move(setupOp);
    if (!r) early = r.error();
  }
  if (!early && audio) {
    auto setupOp = client->Setup(*desc, *audio);
    auto r = co_await std::move(setupOp);
    if (!r) early = r.error();
  }
  if (!early) {
    // The packet handler below makes the client own the sink, so a strong reference back to the
    // client would form a cycle that keeps both alive.
    std::weak_ptr<rtsp::Client> weak = client;
    sink->OnFail([weak] {
      if (auto c = weak.lock()) c->Close();
    });
    size_t vi = *video;
    client->OnPacket([sink, vi, audio](const rtsp::TimedPacket& p) {
      if (p.media == vi) {
        sink->VideoPacket(p.packet, p.pts);
      } else if (audio && p.media == *audio) {
        sink->AudioPacket(p.packet, p.pts, p.clockRate);
      }
    });
    auto playOp = client->Play();
    auto r = co_await std::move(playOp);
    if (!r) early = r.error();
  }
  if (early) {
    auto stopOp = stopClient(client);
    co_await std::move(stopOp);
    sink->ReleaseMask();
    co_return *early;
  }

  // Until the sink fails (it closes the client), the camera ends the
  // stream, or the context ends (the client ends with its error).
  auto waitOp = client->Wait();
  auto waited = co_await std::move(waitOp);
  // Read before Finish, so the sink error that closed the client outranks whatever Wait reported.
  // An error from the final writes counts only when neither of those exists.
  std::optional<core::Error> failed = sink->Err();
  auto stopOp = stopClient(client);
  co_await std::move(stopOp);

  sink->Finish();
  // Finish only queues the last disk work; the file is closed once the queue is empty.
  auto drainOp = sink->Queue().Drained();
  co_await std::move(drainOp);
  sink->ReleaseMask();

  if (failed) co_return *failed;
  if (!waited) co_return waited.error();
  if (auto e = sink->Err()) co_return *e;
  co_return core::Error(ErrCameraClosed);
}

}  // namespace vistrel::record
