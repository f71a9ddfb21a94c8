/*
 * Turns frames into JSON lines and back, and cuts a byte stream into such lines. A reader asks the
 * buffer for a line, and only when there is none reads into the free space and commits the count.
 * Each line then goes to the decoder, which returns a whole frame or an error.
 */
#include "tunnel/frame.hpp"

#include <algorithm>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/json_out.hpp"

namespace vistrel::tunnel {

namespace bj = boost::json;

namespace {

void appendText(std::string& out, bool& first, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  if (!first) out += ',';
  first = false;
  core::json::AppendString(out, key);
  out += ':';
  core::json::AppendString(out, value);
}

// The three number kinds share one word, so a version of 1.5 reads "cannot unmarshal number into
// frame field version of type int".
std::string typeName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  return "value";
}

core::Error wrongType(const bj::value& v, std::string_view key, std::string_view want) {
  return core::Error("tunnel: json: cannot unmarshal " + typeName(v) + " into frame field " + std::string(key) +
                     " of type " + std::string(want));
}

}  // namespace

std::string EncodeFrame(const Frame& f) {
  std::string out = "{";
  core::json::AppendString(out, "kind");
  out += ':';
  core::json::AppendString(out, f.kind);
  // The kind is already written, so every later field needs a comma before it. A ping frame comes
  // out as {"kind":"ping"} and a line feed.
  bool first = false;
  if (f.version != 0) out += ",\"version\":" + std::to_string(f.version);
  appendText(out, first, "relayId", f.relayId);
  appendText(out, first, "token", f.token);
  appendText(out, first, "session", f.session);
  appendText(out, first, "target", f.target);
  appendText(out, first, "message", f.message);
  out += "}\n";
  return out;
}

core::Result<Frame> DecodeFrame(std::string_view line) {
  boost::system::error_code ec;
  bj::value v = bj::parse(line, ec);
  if (ec) return core::Fail("tunnel: " + ec.message());
  // JSON null decodes to an empty frame, as it does into a record.
  if (v.is_null()) return core::Fail(ErrFrameNoKind);
  if (!v.is_object()) return core::Fail(wrongType(v, "", "frame"));
  Frame f;
  for (const auto& [key, val] : v.as_object()) {
    // A null counts as an absent key, so {"kind":null} ends in ErrFrameNoKind and not in a type
    // error.
    if (val.is_null()) continue;
    std::string* text = nullptr;
    if (key == "kind") {
      text = &f.kind;
    } else if (key == "relayId") {
      text = &f.relayId;
    } else if (key == "token") {
      text = &f.token;
    } else if (key == "session") {
      text = &f.session;
    } else if (key == "target") {
      text = &f.target;
    } else if (key == "message") {
      text = &f.message;
    } else if (key == "version") {
      // Only whole numbers that fit int64_t pass; 1.0 is parsed as a double and refused.
      if (val.is_int64()) {
        f.version = val.as_int64();
      } else if (val.is_uint64() && val.as_uint64() <= uint64_t(INT64_MAX)) {
        f.version = int64_t(val.as_uint64());
      } else {
        return core::Fail(wrongType(val, key, "int"));
      }
      continue;
    } else {
      continue;
    }
    if (!val.is_string()) return core::Fail(wrongType(val, key, "string"));
    *text = std::string(val.as_string());
  }
  if (f.kind.empty()) return core::Fail(ErrFrameNoKind);
  return f;
}

std::optional<std::string_view> LineBuffer::Next() {
  // Skips bytes already searched, so a line arriving in small pieces is not scanned again from its
  // start. With "ab\ncd" held, the first call returns "ab" and sets start_ and scanned_ to 3; the
  // second finds nothing and sets scanned_ to 5.
  size_t from = std::max(scanned_, start_);
  const void* lf = from < end_ ? std::memchr(buf_.data() + from, '\n', end_ - from) : nullptr;
  if (lf == nullptr) {
    scanned_ = end_;
    return std::nullopt;
  }
  size_t at = size_t(static_cast<const char*>(lf) - buf_.data());
  std::string_view line(buf_.data() + start_, at - start_);
  start_ = scanned_ = at + 1;
  return line;
}

std::span<char> LineBuffer::Space() {
  // Overwrites the bytes a view from Next() points to. With start_ 3, end_ 5 and scanned_ 5, the
  // two bytes left move to the front, and end_ and scanned_ become 2.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= std::min(scanned_, start_);
    start_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

}  // namespace vistrel::tunnel
