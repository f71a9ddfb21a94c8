// The structured logger: one text line per record on standard error,
//   time=<local RFC 3339 ms> level=INFO msg=<message> key=value ...
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace vistrel::core {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn" and "error" choose their level; any other text is INFO.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level l);

// A credential: it renders as "[redacted]" wherever it is logged.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& Reveal() const { return value_; }
  bool Empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// A URL with its user information replaced by "***", for logs.
std::string RedactURL(std::string_view url);

struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, SystemTime>;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string k, I v)
      : key(std::move(k)), value(int64_t(v)) {}
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool>) Attr(std::string k, I v) : key(std::move(k)), value(uint64_t(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(d)) {}
  Attr(std::string k, SystemTime t) : key(std::move(k)), value(t) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
  Attr(std::string k, const Secret&) : key(std::move(k)), value(std::string("[redacted]")) {}

  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// One record as its text line, without the trailing line feed.
std::string FormatLogLine(SystemTime when, Level level, std::string_view msg, Attrs attrs);

class Logger {
 public:
  // Receives one whole line, line feed included.
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error with one write per line.
  explicit Logger(Level min = Level::Info);
  Logger(Level min, Sink sink);

  bool Enabled(Level l) const { return l >= min_; }
  void Log(Level l, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::Error, msg, attrs); }

  // The process-wide logger for components that were given none.
  static std::shared_ptr<Logger> Default();
  static void SetDefault(std::shared_ptr<Logger> l);

 private:
  Level min_;
  Sink sink_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The given logger, or the default one when it is null.
inline LoggerPtr OrDefault(LoggerPtr l) {
  return l ? l : Logger::Default();
}

}  // namespace vistrel::core
