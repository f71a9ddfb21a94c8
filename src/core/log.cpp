/*
 * Formats log records as key=value lines and hands them to a sink, by default standard error. A
 * record below the logger's minimum level is dropped before any formatting. Messages, keys and
 * text values pass through one quoting rule, so a space or '=' inside them cannot be taken for a
 * field boundary. The process-wide logger is a shared pointer guarded by a mutex and created on
 * first use.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

namespace vistrel::core {

Level ParseLevel(std::string_view text) {
  // Matching is case-sensitive, so "DEBUG" falls through to Info.
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached when a number outside the four enumerators was cast to Level.
  return "INFO";
}

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' in a path or query is not mistaken
  // for user information.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // Takes the last '@', as a password may contain one unescaped.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

namespace {

// A text is quoted when it is empty or holds a space, '=', '"' or anything
// that is not printable.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
  }
  // Adds what the loop lets through: backslashes, invalid UTF-8 and non-printing characters beyond
  // ASCII.
  return NeedsEscaping(s);
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

void appendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          appendText(out, formatDouble(x));
        } else if constexpr (std::is_same_v<T, Duration>) {
          appendText(out, FormatDuration(x));
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          appendText(out, FormatRFC3339Millis(x));
        }
      },
      v);
}

void writeStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  // A write may accept part of the line, so the loop goes on with the rest. An interrupted call is
  // retried; any other error drops what is left, as a logger has nowhere to report it.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

std::mutex gDefaultMu;
std::shared_ptr<Logger> gDefault;

}  // namespace

std::string FormatLogLine(SystemTime when, Level level, std::string_view msg, Attrs attrs) {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 24);
  out += "time=";
  out += FormatRFC3339Millis(when);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  appendText(out, msg);
  for (const auto& a : attrs) {
    out.push_back(' ');
    appendText(out, a.key);
    out.push_back('=');
    appendValue(out, a.value);
  }
  return out;
}

Logger::Logger(Level min) : Logger(min, writeStderr) {}

Logger::Logger(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

void Logger::Log(Level l, std::string_view msg, Attrs attrs) const {
  if (!Enabled(l)) return;
  std::string line = FormatLogLine(std::chrono::system_clock::now(), l, msg, attrs);
  line.push_back('\n');
  // No lock is held here, so a sink shared between threads must cope with concurrent calls.
  sink_(line);
}

std::shared_ptr<Logger> Logger::Default() {
  std::lock_guard lk(gDefaultMu);
  // Creation happens under the mutex, so concurrent first callers get the same logger. After
  // SetDefault with null, the next call builds a new one at Info.
  if (!gDefault) gDefault = std::make_shared<Logger>(Level::Info);
  return gDefault;
}

void Logger::SetDefault(std::shared_ptr<Logger> l) {
  std::lock_guard lk(gDefaultMu);
  gDefault = std::move(l);
}

}  // namespace vistrel::core
