// The byte stream of an RTSP connection as the client and the server read
// it: messages, interleaved frames and stray bytes between them, with stray
// text skipped (the client) or refused (the server). Read at once or as it
// arrives in fuzz-chosen pieces (the way a connection's buffer fills), the
// stream gives the same items and ends the same way; every item lies within
// the bytes given; waiting for more never holds more than the largest item;
// and a frame written again reads back the same.
//
// Input: one byte that chooses the pieces, then the bytes of the stream.
#include <algorithm>

#include "fuzz_input.hpp"
#include "media/rtsp/message.hpp"

using namespace vistrel::media;
using namespace vistrel::media::rtsp;

namespace {

// The largest item: a message head with its blank line and the largest body.
constexpr size_t kMaxItem = std::max(kMaxHeadBytes + 4 + kMaxBodyBytes, 4 + kMaxInterleavedBytes);

struct Item {
  StreamItem::Kind kind;
  size_t at, size;  // in the stream
  uint8_t channel;
  bool operator==(const Item&) const = default;
};

struct Outcome {
  std::vector<Item> items;  // stray runs merged
  bool failed = false;
  size_t end = 0;  // where reading stopped: an error, or the bytes still waiting
};

void add(Outcome& o, const Item& it) {
  if (it.kind == StreamItem::Kind::Skip && !o.items.empty() && o.items.back().kind == StreamItem::Kind::Skip &&
      o.items.back().at + o.items.back().size == it.at) {
    o.items.back().size += it.size;
    return;
  }
  o.items.push_back(it);
}

// Reads what is complete in buf from pos on, checking each item.
bool drain(ByteView buf, size_t& pos, Outcome& o, StrayText stray) {
  while (pos < buf.size()) {
    ByteView rest = buf.subspan(pos);
    Message m;
    auto it = ReadStreamItem(rest, m, stray);
    if (!it) {
      o.failed = true;
      return false;
    }
    if (it->kind == StreamItem::Kind::NeedMore) {
      FUZZ_CHECK(it->size == 0);
      FUZZ_CHECK(rest.size() < kMaxItem);
      return true;
    }
    FUZZ_CHECK(it->size > 0 && it->size <= rest.size());
    switch (it->kind) {
      case StreamItem::Kind::Frame: {
        FUZZ_CHECK(rest[0] == '$' && it->channel == rest[1]);
        FUZZ_CHECK(it->payload.data() == rest.data() + 4 && it->size == 4 + it->payload.size());
        // Written again, the frame reads back the same.
        Bytes again;
        FUZZ_CHECK(AppendInterleaved(again, it->channel, it->payload));
        FUZZ_CHECK(again.size() == it->size && std::equal(again.begin(), again.end(), rest.begin()));
        break;
      }
      case StreamItem::Kind::Message:
        FUZZ_CHECK(rest[0] >= 'A' && rest[0] <= 'Z');
        FUZZ_CHECK(m.headers.size() <= kMaxHeaders && m.body.size() <= kMaxBodyBytes);
        FUZZ_CHECK(it->size <= kMaxItem);
        break;
      case StreamItem::Kind::Skip:
        // Stray bytes run up to what may begin an item, and no further;
        // skipping stray text, the first may be a letter that begins none.
        for (size_t i = 0; i < it->size; ++i) {
          bool text = i == 0 && stray == StrayText::Skip && rest[0] >= 'A' && rest[0] <= 'Z';
          FUZZ_CHECK(text || (rest[i] != '$' && !(rest[i] >= 'A' && rest[i] <= 'Z')));
        }
        FUZZ_CHECK(it->size == rest.size() || rest[it->size] == '$' ||
                   (rest[it->size] >= 'A' && rest[it->size] <= 'Z'));
        break;
      case StreamItem::Kind::NeedMore: break;
    }
    add(o, Item{it->kind, pos, it->size, it->channel});
    pos += it->size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  uint32_t seed = in.Byte();
  ByteView stream = in.Rest();

  for (StrayText stray : {StrayText::Error, StrayText::Skip}) {
    Outcome whole;
    size_t pos = 0;
    drain(stream, pos, whole, stray);
    whole.end = pos;

    // The same bytes as a connection receives them: appended in pieces to a
    // buffer, each piece followed by reading what is complete.
    Outcome pieces;
    size_t have = 0;
    uint32_t s = seed;
    pos = 0;
    while (have < stream.size()) {
      s = s * 1103515245 + 12345;
      size_t piece = 1 + (s >> 16) % (s & 0x80000000u ? 4096 : 64);
      have = std::min(stream.size(), have + piece);
      if (!drain(stream.first(have), pos, pieces, stray)) break;
    }
    pieces.end = pos;

    FUZZ_CHECK(whole.failed == pieces.failed);
    FUZZ_CHECK(whole.end == pieces.end);
    FUZZ_CHECK(whole.items == pieces.items);
    // Only a message ends the reading, and for a client only one whose
    // start line is RTSP's.
    if (whole.failed) {
      ByteView rest = stream.subspan(whole.end);
      FUZZ_CHECK(rest[0] >= 'A' && rest[0] <= 'Z');
      if (stray == StrayText::Skip) {
        std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        std::string_view line = text.substr(0, text.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        FUZZ_CHECK(line.starts_with("RTSP/") || line.ends_with(" RTSP/1.0"));
      }
    }
  }

  // A payload longer than a frame can say is refused and writes nothing.
  if (stream.size() > kMaxInterleavedBytes) {
    Bytes out;
    FUZZ_CHECK(!AppendInterleaved(out, 0, stream) && out.empty());
  }
  return 0;
}
