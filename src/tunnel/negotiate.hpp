// What happens on a dial-back stream before it is served: the look at its
// first byte, the inner TLS, the viewer's token line and the scope check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/stream.hpp"
#include "scope/scope.hpp"
#include "tunnel/tunnel.hpp"

namespace vistrel::tunnel {

// The token line, line feed included, is at most this long.
inline constexpr size_t kMaxTokenLine = 4097;
// How much is read ahead to look at a stream's first bytes.
inline constexpr size_t kReadAhead = 4096;
// What a refused viewer may still send before the close, read and dropped.
inline constexpr size_t kRefusalDrain = 1 << 20;

// The viewer's first line inside the inner TLS.
struct TokenLine {
  int64_t v = 0;
  std::string token;
  bool operator==(const TokenLine&) const = default;
};

// {"v":..,"token":..} and a line feed.
std::string EncodeTokenLine(const TokenLine& t);
// One line without its line feed; nothing unless it is one JSON object whose
// "v" (when present) is an integer and "token" (when present) a text.
std::optional<TokenLine> ParseTokenLine(std::string_view line);

using RTSPOfONVIFFunc = std::function<std::vector<std::string>(const std::string& onvifTarget)>;

// Whether a viewer with this scope (null: unrestricted) may open the target.
bool scopeAllows(const scope::Scope* s, const std::string& target, const RTSPOfONVIFFunc& rtspOfONVIF);

// Closes a stream when its time runs out, unless cleared or gone first. Made
// and used on the stream's strand.
class StreamDeadline {
 public:
  StreamDeadline(asio::any_io_executor ex, std::function<void()> close);
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;
  ~StreamDeadline();
  void Set(core::Duration after);
  void Clear();
  bool Fired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The text of a failed read or write: "i/o timeout" after a deadline, "EOF"
// at the end of the stream, else the system's.
std::string IOErrorText(const boost::system::error_code& ec, bool deadlineFired);

// Reads from *s until *buf holds at least `want` bytes (reading at most
// kReadAhead in all). The caller awaits it at once.
asio::awaitable<boost::system::error_code> ReadAhead(net::AnyStream* s, std::string* buf, size_t want);

struct Negotiated {
  net::AnyStream stream;
  bool innerTLS = false;
  std::shared_ptr<const scope::Scope> scope;  // null: unrestricted
};

// Negotiates a dial-back stream for `target` (the whole target, for the
// scope check and the log). Nothing when it was refused or failed: that has
// been logged and the stream closed.
asio::awaitable<std::optional<Negotiated>> Negotiate(net::AnyStream s, std::string target,
                                                     std::shared_ptr<const Options> opts, core::LoggerPtr log);

}  // namespace vistrel::tunnel
