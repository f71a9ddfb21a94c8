// Errors are values: a full text built by wrapping ("context: cause"), the
// identities of the fixed errors it wraps, and optional protocol data.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vistrel::core {

// A fixed error that callers test for by identity, never by text.
// Declare one as a namespace-scope `inline const Sentinel`.
class Sentinel {
 public:
  explicit Sentinel(std::string text) : text_(std::move(text)) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const Sentinel& s) : text_(s.Text()), ids_{&s} {}  // NOLINT: implicit on purpose

  // An error with its own text that still answers Is() for every identity
  // of `cause`: for texts where the cause is not a plain suffix.
  static Error Wrapping(std::string text, const Error& cause);

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  bool Is(const Sentinel& s) const;

  // "context: cause", keeping identities and status.
  Error Wrap(std::string_view context) const;

  std::optional<int> Status() const { return status_; }
  Error WithStatus(int status) const;

 private:
  std::string text_;
  std::vector<const Sentinel*> ids_;
  std::optional<int> status_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const Sentinel& s) {
  return std::unexpected(Error(s));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}

// Wraps the error of a failed result with a context prefix.
inline std::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return std::unexpected(cause.Wrap(context));
}

// Go's %q: a double-quoted text with escapes for quotes, backslashes and
// non-printing characters; invalid UTF-8 bytes are written as \x escapes.
std::string Quote(std::string_view s);

// Whether Quote would change anything but add the quotes.
bool NeedsEscaping(std::string_view s);

// A system error's message as Go writes it: the first letter in lower case
// unless it begins an acronym ("connection refused", "RFS specific error").
std::string LowerErrorText(std::string message);
// LowerErrorText of strerror(err).
std::string ErrnoText(int err);

// The what() of an exception that escaped, or "unknown exception".
std::string ExceptionText(const std::exception_ptr& e);

}  // namespace vistrel::core
