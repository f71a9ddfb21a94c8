/*
 * Copies one TCP stream to another by splicing socket to pipe to socket, so the bytes do not pass
 * through user space. Each pass fills the pipe once and empties it fully before reading again, so
 * a slow receiver holds back the source. A socket that is not ready suspends the coroutine in the
 * reactor, with onWait told before and after.
 */
#include "net/kernel_splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vistrel::net {

namespace asio = boost::asio;

namespace {

// Wait errors come back as values, so a cancelled wait ends the copy with Done instead of
// throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Closes both ends on every co_return; bytes still in the pipe are then lost.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
};

}  // namespace

asio::awaitable<SpliceEnd> KernelSplice(asio::ip::tcp::socket* inSock, asio::ip::tcp::socket* outSock, size_t chunk,
                                        SpliceWaitFunc onWait) {
  auto& in = *inSock;
  auto& out = *outSock;
  auto waiting = [&](bool w) {
    if (onWait) onWait(w);
  };
  Pipe p;
  if (::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) != 0) co_return SpliceEnd::Unsupported;
  boost::system::error_code ec;
  // SPLICE_F_NONBLOCK covers only the pipe, so a blocking socket could still hold the thread.
  in.native_non_blocking(true, ec);
  if (ec) co_return SpliceEnd::Unsupported;
  out.native_non_blocking(true, ec);
  if (ec) co_return SpliceEnd::Unsupported;

  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  constexpr int kChunksBeforeYield = 16;
  auto ex = co_await asio::this_coro::executor;
  int sinceYield = 0;
  bool moved = false;
  for (;;) {
    if (++sinceYield > kChunksBeforeYield) {
      sinceYield = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (!in.is_open()) co_return SpliceEnd::Done;
    ssize_t n = ::splice(in.native_handle(), nullptr, p.fd[1], nullptr, chunk, kFlags);
    if (n == 0) co_return SpliceEnd::EndOfStream;
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        waiting(true);
        sinceYield = 0;
        auto [werr] = co_await in.async_wait(asio::socket_base::wait_read, kAwait);
        waiting(false);
        if (werr) co_return SpliceEnd::Done;
        continue;
      }
      // Only before the first bytes move can the caller still switch to another way of copying.
      if (!moved && (err == EINVAL || err == ENOSYS)) co_return SpliceEnd::Unsupported;
      co_return SpliceEnd::Done;
    }
    moved = true;
    // The pipe is always drained before the next read, so EAGAIN on the
    // read side above can only mean the socket has nothing more.
    auto inPipe = size_t(n);
    // One splice may take only part: of 65536 bytes, 40000 sent leave 25536 for the next turn.
    while (inPipe > 0) {
      if (!out.is_open()) co_return SpliceEnd::Done;
      ssize_t m = ::splice(p.fd[0], nullptr, out.native_handle(), nullptr, inPipe, kFlags);
      if (m > 0) {
        inPipe -= size_t(m);
        continue;
      }
      // A zero result sets no errno, so it is mapped to EPIPE and ends the copy.
      int err = m < 0 ? errno : EPIPE;
      if (err == EINTR) continue;
      if (err != EAGAIN) co_return SpliceEnd::Done;
      waiting(true);
      auto [werr] = co_await out.async_wait(asio::socket_base::wait_write, kAwait);
      waiting(false);
      if (werr) co_return SpliceEnd::Done;
    }
  }
}

}  // namespace vistrel::net
