/*
 * Lets console commands wait without becoming deaf to an interrupt. SignalScope runs an io_context
 * on its own thread, where the first SIGINT or SIGTERM cancels the context that commands pass to
 * their waits. ConsoleReader polls its input together with an eventfd written when that context
 * ends, and keeps bytes past the line feed for the next call. Dots runs a thread on a context of
 * its own, which Stop cancels before joining.
 */
#include "app/console.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include <boost/asio/signal_set.hpp>

#include "core/text.hpp"

namespace vistrel::app {

namespace asio = boost::asio;

namespace {

// A pasted link is a few hundred bytes; more is not typing.
constexpr size_t kMaxLine = 64 << 10;

}  // namespace

struct SignalScope::Impl {
  asio::io_context io;
  asio::signal_set signals{io, SIGINT, SIGTERM};
  core::CancelFunc cancel;
  std::thread thread;

  // Every further signal is swallowed too: the command is already ending.
  void arm() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      cancel();
      arm();
    });
  }
};

SignalScope::SignalScope() : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = core::NewCancelable();
  ctx_ = ctx;
  impl_->cancel = cancel;
  impl_->arm();
  // The wait armed above gives run() work, without which it would return at once. The thread uses
  // a bare Impl pointer, so the destructor joins it before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SignalScope::~SignalScope() {
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
  impl_->signals.clear(ignored);
  impl_->io.stop();
  impl_->thread.join();
}

std::string machineName(const std::string& flag) {
  if (!flag.empty()) return flag;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "relay";
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Dots::Dots(core::Duration every) {
  auto [ctx, cancel] = core::NewCancelable();
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = std::thread([ctx = ctx_, every] {
    while (!ctx->WaitFor(every)) say(".");
  });
}

Dots::~Dots() {
  Stop();
}

void Dots::Stop() {
  // A second Stop, such as the destructor's, does nothing. Joining before the line feed keeps a
  // late dot out of the next line.
  if (!thread_.joinable()) return;
  cancel_();
  thread_.join();
  say("\n");
}

core::Result<std::string> ConsoleReader::readLine(const core::ContextPtr& ctx) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return core::Fail(core::Error("eventfd: " + core::ErrnoText(errno)));
  auto id = ctx->OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  auto finish = [&](core::Result<std::string> r) {
    // Removed before the close: a callback run later would write to a closed or reused descriptor.
    if (id != 0) ctx->RemoveCallback(id);
    ::close(wake);
    return r;
  };
  for (;;) {
    // Buffered lines come first, even when ctx has ended: after one read of "a\nb\n" the second
    // call returns "b" without polling.
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line(core::TrimSpace(std::string_view(buf_).substr(0, nl)));
      buf_.erase(0, nl + 1);
      return finish(line);
    }
    if (ctx->Done()) return finish(core::Fail(*ctx->Err()));
    if (buf_.size() > kMaxLine) {
      buf_.clear();
      return finish(core::Fail("the line is longer than " + std::to_string(kMaxLine) + " bytes"));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return finish(core::Fail("poll: " + core::ErrnoText(errno)));
    }
    if (fds[1].revents != 0) return finish(core::Fail(*ctx->Err()));
    if (fds[0].revents == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return finish(core::Fail(core::ErrnoText(errno)));
    }
    if (n == 0) {
      // A last line without its line feed still counts.
      if (buf_.empty()) return finish(core::Fail("EOF"));
      buf_ += '\n';
      continue;
    }
    buf_.append(chunk, size_t(n));
  }
}

}  // namespace vistrel::app
