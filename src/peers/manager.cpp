/*
 * Decides which cameras this relay must take over as standby, and builds, signs and checks the
 * heartbeats behind that decision. Announce groups the cameras we own and record by site and sends
 * one signed message for each site; Handle checks an incoming one and notes when the owner was
 * heard. evaluate turns those times into the set of cameras to take over and reports a change. One
 * mutex guards the roster, keys, hosts, transport and counters, but Recording, OnChange and Send
 * are called without it. Nothing is sent until SetRoster and SetTransport have both been called.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <limits>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "core/encoding.hpp"
#include "core/json_out.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "peers/heartbeat.hpp"

namespace vistrel::peers {

namespace bj = boost::json;

namespace {

constexpr size_t kMacBytes = 32;

std::string hmacSHA256(std::string_view key, std::string_view data) {
  // HMAC may write up to EVP_MAX_MD_SIZE bytes, so the buffer starts that large and is cut to the
  // reported length, 32 for SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

// A 32-byte mac is 44 characters in Base64, the last one "=", and so 43 here.
std::string base64URL(std::string_view bytes) {
  std::string s = core::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Unpadded base64url; bits left over after the last byte are ignored, as
// the peers' own decoder does.
std::optional<std::string> unbase64URL(std::string_view text) {
  // Without this test "+" and "-" would decode to the same bits. It refuses padding as well, so
  // SetRoster strips that from keys first.
  if (text.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  std::string std(text);
  for (char& c : std) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return core::Base64Decode(std, core::Base64Padding::Optional);
}

// The ids are joined as given, so both sides must sort them first. Relay "r1", site "home", ids
// "a" and "b" and time 1700000000000 give "1|r1|home|a,b|1700000000000".
std::string signedText(std::string_view relay, std::string_view site, int64_t timeMs,
                       const std::vector<std::string>& sorted) {
  std::string text = "1|";
  text.append(relay).append("|").append(site).append("|");
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) text.push_back(',');
    text.append(sorted[i]);
  }
  text.append("|").append(std::to_string(timeMs));
  return text;
}

// Members are matched as the peers' JSON has always been read: exact names,
// otherwise without regard to case; later members win.
bool named(std::string_view key, std::string_view name) {
  return key == name || core::EqualFoldKey(key, name);
}

// A null member leaves its field alone; a member of another type makes the
// whole message unreadable.
bool text(const bj::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.as_string().data(), v.as_string().size());
  return true;
}

bool integer(const bj::value& v, int64_t& out) {
  if (v.is_null()) return true;
  // Boost.JSON reads 1.0 or 1e3 as a double and a number above INT64_MAX as unsigned; both are
  // refused.
  if (!v.is_int64()) return false;
  out = v.as_int64();
  return true;
}

bool within(int64_t t, int64_t now) {
  constexpr int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(kWindow).count();
  int64_t d = 0;
  // t comes from the sender and can be so far off that the subtraction overflows; such a time is
  // outside the window anyway.
  if (__builtin_sub_overflow(now, t, &d)) return false;
  return d >= -window && d <= window;
}

// The host of a relay's address as the roster gives it; empty when there
// is none.
std::string hostOf(std::string_view addr) {
  std::string_view s = core::TrimSpace(addr);
  if (s.find("://") == std::string_view::npos) {
    if (auto hp = core::SplitHostPort(s)) return hp->first;
    // No port was split off, so only brackets are left to remove: for "[fe80::1]" b is 1 and the
    // last kept index 7, which gives "fe80::1".
    size_t b = s.find_first_not_of("[]");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of("[]") - b + 1));
  }
  auto u = core::ParseURI(s);
  if (!u) return {};
  return std::string(u->host_address());
}

}  // namespace

std::string Sign(std::string_view key, std::string_view relay, std::string_view site, int64_t timeMs,
                 std::vector<std::string> cameras) {
  // Sorts the function's own copy, so the caller's list keeps its order. The key is used as raw
  // bytes, as keys_ holds them, not as the roster's base64url text.
  std::sort(cameras.begin(), cameras.end());
  return base64URL(hmacSHA256(key, signedText(relay, site, timeMs, cameras)));
}

std::optional<Message> Parse(std::span<const uint8_t> datagram) {
  // doc lives in this buffer, with the heap taking over when it is full. buf and mr must stand
  // before doc, so that they are destroyed after it.
  std::array<unsigned char, 2 * kMaxMessage> buf;
  bj::monotonic_resource mr(buf.data(), buf.size());
  boost::system::error_code ec;
  bj::value doc = bj::parse({reinterpret_cast<const char*>(datagram.data()), datagram.size()}, ec, &mr);
  if (ec || !doc.is_object()) return std::nullopt;
  Message m;
  for (const auto& member : doc.as_object()) {
    std::string_view k = member.key();
    const bj::value& v = member.value();
    bool ok = true;
    if (named(k, "v")) {
      ok = integer(v, m.V);
    } else if (named(k, "relay")) {
      ok = text(v, m.Relay);
    } else if (named(k, "site")) {
      ok = text(v, m.Site);
    } else if (named(k, "cameras")) {
      // Unlike the other members, a null here empties the list, and a second spelling such as
      // "Cameras" replaces it rather than adding to it.
      m.Cameras.clear();
      if (v.is_array()) {
        for (const auto& id : v.as_array()) {
          m.Cameras.emplace_back();
          // ok stays in the chain so that one bad id fails the message even when later ones are
          // fine. A null id is kept as an empty string.
          ok = ok && text(id, m.Cameras.back());
        }
      } else {
        ok = v.is_null();
      }
    } else if (named(k, "t")) {
      ok = integer(v, m.T);
    } else if (named(k, "mac")) {
      ok = text(v, m.MAC);
    }
    // Unknown members leave ok true and are skipped. Missing ones keep their defaults, so a
    // message without "v" has V 0, which Handle drops.
    if (!ok) return std::nullopt;
  }
  return m;
}

std::string Marshal(const Message& m) {
  std::string out = R"({"v":)";
  out.append(std::to_string(m.V)).append(R"(,"relay":)");
  core::json::AppendString(out, m.Relay);
  out.append(R"(,"site":)");
  core::json::AppendString(out, m.Site);
  out.append(R"(,"cameras":[)");
  for (size_t i = 0; i < m.Cameras.size(); ++i) {
    if (i) out.push_back(',');
    core::json::AppendString(out, m.Cameras[i]);
  }
  out.append(R"(],"t":)").append(std::to_string(m.T)).append(R"(,"mac":)");
  core::json::AppendString(out, m.MAC);
  out.push_back('}');
  return out;
}

Manager::Manager(Config cfg) : cfg_(std::move(cfg)), log_(core::OrDefault(cfg_.Log)) {}

// Its callers hold mu_, which is not recursive, so cfg_.Now must not call back into the Manager.
Manager::Time Manager::now() const {
  return cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now();
}

void Manager::SetRoster(std::vector<Camera> cameras, const std::map<std::string, std::string>& peerKeys,
                        const std::map<std::string, std::string>& peers) {
  std::map<std::string, std::string> keys;
  for (const auto& [site, text] : peerKeys) {
    std::string_view t = text;
    // For a text of nothing but "=", find_last_not_of gives npos, npos + 1 wraps to 0, and the
    // empty key is ignored below.
    t = t.substr(0, t.find_last_not_of('=') + 1);
    auto raw = unbase64URL(t);
    if (!raw || raw->empty()) {
      log_->Warn("ignoring a site's peer key that is not base64url", {{"site", site}});
      continue;
    }
    keys[site] = std::move(*raw);
  }
  std::map<std::string, std::string> hosts;
  for (const auto& [relay, addr] : peers) {
    std::string h = hostOf(addr);
    if (!h.empty()) hosts[relay] = std::move(h);
  }
  {
    std::lock_guard lock(mu_);
    Time t = now();
    // A camera still listed keeps its times; the others lose theirs.
    std::map<std::string, Watched> next;
    for (auto& c : cameras) {
      std::string id = c.ID;
      auto old = cameras_.find(id);
      // A new camera counts its silence from now, which gives the owner a full kWindow to be heard
      // before we take over.
      Watched w{std::move(c), t, Time::min()};
      if (old != cameras_.end()) {
        w.since = old->second.since;
        w.heard = old->second.heard;
      }
      next.insert_or_assign(std::move(id), std::move(w));
    }
    cameras_ = std::move(next);
    keys_ = std::move(keys);
    hosts_ = std::move(hosts);
  }
  // evaluate locks mu_ itself, so it has to wait until the block above has released it.
  evaluate();
}

void Manager::SetTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lock(mu_);
  transport_ = std::move(t);
}

bool Manager::activeLocked(const Watched& w, Time t) const {
  if (w.cam.Standby != cfg_.Self || w.cam.Owner == cfg_.Self) return false;
  // heard may still be Time::min(), and subtracting that from t would overflow; since is a real
  // time and keeps the maximum sane. With since 12:00:00 and heard 12:00:40, the camera becomes
  // active at 12:01:10.
  return t - std::max(w.since, w.heard) >= kWindow;
}

bool Manager::Active(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = cameras_.find(id);
  // Judged at the moment of asking, not read from active_, so the answer can change before
  // evaluate has noticed and called OnChange.
  return it != cameras_.end() && activeLocked(it->second, now());
}

void Manager::evaluate() {
  {
    std::lock_guard lock(mu_);
    Time t = now();
    std::set<std::string> active;
    for (const auto& [id, w] : cameras_) {
      if (activeLocked(w, t)) active.insert(id);
    }
    // An unchanged set ends here, so OnChange does not fire on every tick or heartbeat.
    if (active == active_) return;
    active_ = std::move(active);
  }
  if (cfg_.OnChange) cfg_.OnChange();
}

void Manager::Announce() {
  {
    std::lock_guard lock(mu_);
    if (!cfg_.Recording || !transport_) return;
  }
  std::vector<std::string> recording = cfg_.Recording();
  // Sorted for the binary_search below.
  std::sort(recording.begin(), recording.end());
  struct Outgoing {
    std::string site, datagram;
    std::vector<std::string> hosts;
  };
  std::vector<Outgoing> out;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu_);
    // Read again because SetTransport may have run while Recording was called. The copy keeps the
    // transport alive through the sends.
    transport = transport_;
    std::map<std::string, std::pair<std::vector<std::string>, std::set<std::string>>> sites;
    for (const auto& [id, w] : cameras_) {
      const Camera& c = w.cam;
      // Cameras we record as a standby are not announced, only those we own, and only where the
      // site has a key to sign with.
      if (c.Owner != cfg_.Self || !std::binary_search(recording.begin(), recording.end(), id) ||
          !keys_.contains(c.Site)) {
        continue;
      }
      auto& [ids, hosts] = sites[c.Site];
      ids.push_back(id);
      // hosts is a set, so a relay standing by for several cameras of a site gets its datagram
      // once.
      if (!c.Standby.empty() && c.Standby != cfg_.Self) {
        if (auto h = hosts_.find(c.Standby); h != hosts_.end()) hosts.insert(h->second);
      }
    }
    int64_t t = core::UnixMillis(now());
    for (auto& [site, dest] : sites) {
      auto& [ids, hosts] = dest;
      std::sort(ids.begin(), ids.end());
      Message m{1, cfg_.Self, site, std::move(ids), t, {}};
      // Signed from m's own fields, since ids has been moved into it; the mac thus covers the very
      // values Marshal writes.
      m.MAC = base64URL(hmacSHA256(keys_.at(site), signedText(m.Relay, m.Site, m.T, m.Cameras)));
      out.push_back({site, Marshal(m), {hosts.begin(), hosts.end()}});
    }
    counts_.sent += out.size();
  }
  if (!transport) return;
  for (const auto& o : out) {
    auto sent = transport->Send({reinterpret_cast<const uint8_t*>(o.datagram.data()), o.datagram.size()}, o.hosts);
    // A failed send is only logged, and the other sites still get theirs.
    if (!sent) log_->Debug("heartbeat not fully delivered", {{"site", o.site}, {"err", sent.error()}});
  }
}

void Manager::Handle(std::span<const uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > kMaxMessage) return;
  auto m = Parse(datagram);
  // Multicast can bring our own heartbeats back to us; they are dropped here.
  if (!m || m->V != 1 || m->Relay.empty() || m->Relay == cfg_.Self) return;
  {
    std::lock_guard lock(mu_);
    auto key = keys_.find(m->Site);
    if (key == keys_.end()) return;
    auto mac = unbase64URL(m->MAC);
    if (!mac) return;
    // The mac is over sorted ids, so a sender's order on the wire does not matter.
    std::sort(m->Cameras.begin(), m->Cameras.end());
    std::string want = hmacSHA256(key->second, signedText(m->Relay, m->Site, m->T, m->Cameras));
    // The length is tested first because the comparison reads kMacBytes from both sides.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (mac->size() != kMacBytes || CRYPTO_memcmp(mac->data(), want.data(), kMacBytes) != 0) return;
    Time t = now();
    // A heartbeat stamped 31 s ago is dropped even though its mac is right.
    if (!within(m->T, core::UnixMillis(t))) return;
    for (const auto& id : m->Cameras) {
      auto w = cameras_.find(id);
      // heard takes our own clock, not m->T, so a sender whose clock is off by some seconds does
      // not shift the takeover. Cameras of another site or owner are passed over.
      if (w != cameras_.end() && w->second.cam.Site == m->Site && w->second.cam.Owner == m->Relay) w->second.heard = t;
    }
    ++counts_.accepted;
  }
  // An owner heard again ends our takeover at once, without waiting for the next Tick.
  evaluate();
}

// Silence brings no event of its own, so it is the regular call to evaluate here that notices an
// owner has gone quiet.
void Manager::Tick() {
  Announce();
  evaluate();
}

Manager::Counts Manager::Stats() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::vector<std::string> Manager::Hosts() const {
  std::lock_guard lock(mu_);
  // Relays sharing a host are listed once.
  std::set<std::string> hosts;
  for (const auto& [relay, host] : hosts_) hosts.insert(host);
  return {hosts.begin(), hosts.end()};
}

}  // namespace vistrel::peers
