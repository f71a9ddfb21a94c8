/*
 * Reads and writes RTSP messages and '$' frames in memory, with no I/O of its own. ReadStreamItem
 * judges the unread bytes by their first byte and hands messages to ParseMessage, which gives a
 * size only once head and body are both there. Nothing is remembered between calls: after NeedMore
 * the caller calls again with the same bytes and more behind them. AppendInterleaved and
 * FormatRequest build the outgoing side.
 */
#include "media/rtsp/message.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace vistrel::media::rtsp {

namespace {

// Bytes from 0x80 up pass, so UTF-8 text in a header value is kept. The cast matters where char is
// signed: 0xC3 would compare as negative and be taken for a control character.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F); });
}

bool mayBeginItem(uint8_t c) {
  return c == '$' || (c >= 'A' && c <= 'Z');
}

enum class StartLine { Yes, No, NeedMore };

// Whether data (which begins with an upper-case letter) begins with an RTSP
// start line, judged from as few bytes as possible: a status line's
// "RTSP/", or a request's method token, URI and version.
StartLine startLine(ByteView data) {
  static constexpr std::string_view kResponse = "RTSP/", kVersion = "RTSP/1.0";
  constexpr size_t kMaxMethod = 32;
  // The cap bounds the scan. A line still undecided after kMaxHeadBytes is answered No, since it
  // could not fit a legal head any more.
  size_t n = std::min(data.size(), kMaxHeadBytes);
  size_t i = 0;
  for (; i < n && i < kResponse.size() && data[i] == uint8_t(kResponse[i]); ++i) {
  }
  if (i == kResponse.size()) return StartLine::Yes;
  // With "RTS" a status line is still possible, so wait. "RECORD" differs at its second byte and
  // goes on to the request check below.
  if (i == n && n < kMaxHeadBytes) return StartLine::NeedMore;
  enum { Method, Uri, Version, End } part = Method;
  size_t partLen = 0;
  for (i = 0; i < n; ++i, ++partLen) {
    uint8_t c = data[i];
    switch (part) {
      case Method:
        // A method may have up to 32 characters: the byte at index 32 must be the space.
        if (c == ' ' && partLen > 0) {
          part = Uri;
          // The loop's ++partLen wraps this to 0, so the next part starts counting at its first
          // byte.
          partLen = size_t(-1);
        } else if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.') || partLen >= kMaxMethod) {
          return StartLine::No;
        }
        break;
      case Uri:
        if (c == ' ' && partLen > 0) {
          part = Version;
          partLen = size_t(-1);
        } else if (c <= ' ' || c >= 0x7F) {
          return StartLine::No;
        }
        break;
      case Version:
        if (partLen < kVersion.size()) {
          if (c != uint8_t(kVersion[partLen])) return StartLine::No;
          if (partLen + 1 == kVersion.size()) {
            part = End;
            partLen = size_t(-1);
          }
        }
        break;
      case End:
        if (c == '\n') return StartLine::Yes;
        if (c != '\r' || partLen > 0) return StartLine::No;
        break;
    }
  }
  return n < kMaxHeadBytes ? StartLine::NeedMore : StartLine::No;
}

}  // namespace

// The pointer goes into headers, so it holds only until they change or the message is destroyed.
const std::string* Message::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (core::EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

// Values come in the order received, as views into this message's own strings.
std::vector<std::string_view> Message::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (core::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

core::Result<std::optional<size_t>> ParseMessage(std::string_view data, Message& out) {
  std::string_view scan = data.substr(0, kMaxHeadBytes + 4);
  size_t end = scan.find("\r\n\r\n");
  size_t sep = 4;
  // The earlier blank line wins. As npos is the largest size_t, lf < end also holds when no
  // "\r\n\r\n" was found.
  if (size_t lf = scan.find("\n\n"); lf != std::string_view::npos && lf < end) {
    end = lf;
    sep = 2;
  }
  if (end == std::string_view::npos) {
    // A blank line may still begin at kMaxHeadBytes, its last bytes to come.
    if (data.size() >= kMaxHeadBytes + 4) return core::Fail("rtsp: message head too long");
    return std::optional<size_t>();
  }
  if (end > kMaxHeadBytes) return core::Fail("rtsp: message head too long");
  std::string_view head = data.substr(0, end);
  // Reset only once the head is complete: a call that still lacks part of the head leaves out
  // alone, while one that lacks only body bytes has already filled in the head.
  out = Message{};

  size_t nl = head.find('\n');
  std::string_view first = core::TrimLineValue(head.substr(0, nl));
  head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  if (!printable(first)) return core::Fail("rtsp: malformed start line");
  if (first.starts_with("RTSP/")) {
    // RTSP/1.0 200 OK
    size_t sp1 = first.find(' ');
    if (sp1 == std::string_view::npos || first.substr(0, sp1) != "RTSP/1.0") {
      return core::Fail("rtsp: malformed status line " + core::Quote(first.substr(0, 64)));
    }
    std::string_view rest = first.substr(sp1 + 1);
    std::string_view code = rest.substr(0, rest.find(' '));
    int status = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    // Takes three digits from 100 to 599 and nothing else: "20x" leaves p short of the end, and
    // "0200" fails on its length.
    if (ec != std::errc() || p != code.data() + code.size() || code.size() != 3 || status < 100 || status > 599) {
      return core::Fail("rtsp: malformed status line " + core::Quote(first.substr(0, 64)));
    }
    out.response = true;
    out.status = status;
    out.reason = code.size() < rest.size() ? std::string(core::TrimLineValue(rest.substr(code.size()))) : "";
  } else {
    size_t sp1 = first.find(' ');
    // For "OPTIONS * RTSP/1.0" sp1 is 7 and sp2 is 9, so the URI is the one character between. A
    // further space in the URI makes the tail differ from "RTSP/1.0", and the line is refused.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.substr(sp2 + 1) != "RTSP/1.0") {
      return core::Fail("rtsp: malformed start line " + core::Quote(first.substr(0, 64)));
    }
    out.method = std::string(first.substr(0, sp1));
    out.uri = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  }

  while (!head.empty()) {
    nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!printable(line)) return core::Fail("rtsp: malformed header line");
    if (line.front() == ' ' || line.front() == '\t') {
      if (out.headers.empty()) return core::Fail("rtsp: malformed header line");
      // Folded onto the header before, one space between; blank folds add nothing.
      std::string_view more = core::TrimLineValue(line);
      std::string& value = out.headers.back().value;
      if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return core::Fail("rtsp: malformed header line " + core::Quote(line.substr(0, 64)));
    }
    if (out.headers.size() >= kMaxHeaders) return core::Fail("rtsp: too many headers");
    out.headers.push_back({std::string(core::TrimLineValue(line.substr(0, colon))),
                           std::string(core::TrimLineValue(line.substr(colon + 1)))});
  }

  size_t bodyLen = 0;
  if (const std::string* cl = out.Get("Content-Length")) {
    std::string_view v = core::TrimLineValue(*cl);
    // An unsigned target makes from_chars refuse "-1", and a number too large for size_t sets ec
    // instead of wrapping. With repeated headers the first one counts.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), bodyLen);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
      return core::Fail("rtsp: bad Content-Length " + core::Quote(v.substr(0, 32)));
    }
    if (bodyLen > kMaxBodyBytes) return core::Fail("rtsp: body too large (" + std::string(v) + " bytes)");
  }
  // A head of 100 bytes, "\r\n\r\n" and a body of 20 make 124. Bytes after that belong to the next
  // item.
  size_t total = end + sep + bodyLen;
  if (data.size() < total) return std::optional<size_t>();
  out.body.assign(data.substr(end + sep, bodyLen));
  return std::optional<size_t>(total);
}

core::Result<StreamItem> ReadStreamItem(ByteView data, Message& msg, StrayText stray) {
  StreamItem it;
  if (data.empty()) return it;
  uint8_t first = data[0];
  if (first == '$') {
    if (data.size() < 4) return it;
    // The length is big-endian: bytes 01 02 mean 258, so the item takes 262 bytes.
    size_t len = core::ReadBE16(data.data() + 2);
    if (data.size() < 4 + len) return it;
    it.kind = StreamItem::Kind::Frame;
    it.size = 4 + len;
    it.channel = data[1];
    // This is a view, so it is only good while the caller leaves its buffer in place.
    it.payload = data.subspan(4, len);
    return it;
  }
  bool skipFirst = false;
  if (first >= 'A' && first <= 'Z' && stray == StrayText::Skip) {
    StartLine sl = startLine(data);
    if (sl == StartLine::NeedMore) return it;
    skipFirst = sl == StartLine::No;
  }
  if (first >= 'A' && first <= 'Z' && !skipFirst) {
    auto r = ParseMessage(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), msg);
    if (!r) return std::unexpected(r.error());
    if (!*r) return it;
    it.kind = StreamItem::Kind::Message;
    it.size = **r;
    return it;
  }
  // After a rejected letter the search starts one byte on. From the letter itself it would stop at
  // once with size 0, and the caller would make no progress. "Hello$" gives 5; with no candidate
  // at all, the whole of data is skipped.
  auto next = std::find_if(data.begin() + (skipFirst ? 1 : 0), data.end(), mayBeginItem);
  it.kind = StreamItem::Kind::Skip;
  it.size = size_t(next - data.begin());
  return it;
}

bool AppendInterleaved(Bytes& out, uint8_t channel, ByteView payload) {
  if (payload.size() > kMaxInterleavedBytes) return false;
  // A payload of 300 bytes gives the length bytes 0x01 and 0x2C.
  uint8_t head[4] = {'$', channel, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  out.insert(out.end(), head, head + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

// Method, URI and headers go in unchanged, so they must hold no line breaks. No body or
// Content-Length is added.
std::string FormatRequest(std::string_view method, std::string_view uri,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(uri).append(" RTSP/1.0\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace vistrel::media::rtsp
