// The report, the classification of the network and the STUN round.
#include <boost/asio/this_coro.hpp>

#include "core/netaddr.hpp"
#include "reach/reach.hpp"
#include "reach/stun.hpp"

namespace vistrel::reach {

namespace asio = boost::asio;
namespace ip = asio::ip;
namespace bj = boost::json;

// address and error appear when not empty; the other keys are always written.
bj::object Outside::ToJSON() const {
  bj::object o;
  o["reachable"] = reachable;
  o["outcome"] = outcome;
  if (!address.empty()) o["address"] = address;
  o["checkedAt"] = core::FormatRFC3339Nano(checkedAt);
  if (!error.empty()) o["error"] = error;
  return o;
}

bj::object Report::ToJSON() const {
  bj::object o;
  o["verdict"] = verdict;
  // Empty strings leave their key out, so a reader has to treat a missing key as nothing to
  // report.
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  text("publicIp", publicIp);
  text("ipv6", ipv6);
  text("advice", advice);
  if (outside) o["outside"] = outside->ToJSON();
  if (outsideV6) o["outsideV6"] = outsideV6->ToJSON();
  text("tavi", tavi);
  text("taviAdvice", taviAdvice);
  return o;
}

namespace {

// Cuts a prefix length such as /24 before parsing.
std::optional<ip::address> interfaceIP(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  return core::ParseIP(text);
}

bool inCGNAT(const ip::address_v4& a) {
  // Compares the top ten bits, so the second octet may be 64 to 127.
  return (a.to_uint() & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
}

}  // namespace

std::string PublicIPv6(const std::vector<config::InterfaceAddr>& ifaces) {
  for (const auto& i : ifaces) {
    auto a = interfaceIP(i.Address);
    if (!a || !a->is_v6()) continue;
    const auto v6 = a->to_v6();
    // What is left after these two tests is taken as public; the first such address in interface
    // order is returned, and later ones are not looked at.
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast()) continue;
    if (core::IsLinkLocal(*a) || core::IsPrivate(*a)) continue;
    return a->to_string();
  }
  return "";
}

// Compares the address a STUN server reported with this machine's own. A match means no NAT is in
// between; otherwise the range of the address decides between cgnat and nat. The verdicts are
// fixed words, while the advice is Italian text for the user.
Report Classify(const std::optional<ip::address>& stun, const std::vector<config::InterfaceAddr>& ifaces,
                const std::string& ipv6) {
  Report r;
  r.ipv6 = ipv6;
  std::string suffix = ipv6.empty() ? "Chiedi all'operatore un IPv4 pubblico, o usa il tunnel di Vistrel."
                                    : "Questa macchina ha però un IPv6 pubblico (" + ipv6 +
                                          "): usa quello, oppure chiedi all'operatore un IPv4 pubblico.";
  // Unmapped first, so an IPv4 address carried in IPv6 form counts as IPv4. A true IPv6 answer
  // skips this block and ends in the branches below.
  if (stun && core::Unmap(*stun).is_v4()) {
    auto x = core::Unmap(*stun);
    std::string text = x.to_string();
    r.publicIp = text;
    bool own = false;
    for (const auto& i : ifaces) {
      if (auto a = interfaceIP(i.Address); a && *a == x) own = true;
    }
    if (own) {
      r.verdict = "public";
      r.advice = "Questa macchina ha un IPv4 pubblico (" + text + "): apri la porta sul firewall e sei a posto.";
    } else if (inCGNAT(x.to_v4())) {
      r.verdict = "cgnat";
      r.advice = "Il tuo operatore usa CGNAT: l'indirizzo del router (" + text +
                 ") non è raggiungibile da internet, quindi aprire una porta non basta. " + suffix;
    } else if (core::IsPrivate(x)) {
      // Same verdict as CGNAT, as in both cases forwarding on the nearest router is not enough;
      // the advice tells them apart.
      r.verdict = "cgnat";
      r.advice = "Questa macchina è dietro due NAT (" + text + "): aprire una porta sul router più vicino non basta. " +
                 suffix;
    } else {
      r.verdict = "nat";
      r.advice = "Indirizzo pubblico " + text + ": inoltra la porta del relay sul router e sarà raggiungibile.";
    }
    return r;
  }
  // Reached without an IPv4 answer, so a public IPv6 address on an interface decides.
  if (!ipv6.empty()) {
    r.verdict = "public";
    r.advice =
        "Questa macchina non ha connettività IPv4 verso l'esterno, ma ha un IPv6 pubblico (" + ipv6 + "): usa quello.";
    return r;
  }
  r.verdict = "unknown";
  r.advice = "Non sono riuscito a determinare l'indirizzo pubblico IPv4 di questa macchina.";
  return r;
}

// Asks the servers in order, each with limit, and classifies what came back. It has no error
// result: no answer, or a context that ends early, still gives a report from the interface
// addresses.
asio::awaitable<Report> Check(core::ContextPtr ctx, std::vector<std::string> servers, core::Duration limit,
                              CheckOptions opts, core::LoggerPtr log) {
  log = core::OrDefault(log);
  auto ifaces = opts.interfaces ? opts.interfaces() : config::listInterfaceAddrs();
  std::string ipv6 = PublicIPv6(ifaces);
  if (servers.empty()) servers = kDefaultSTUNServers;
  std::optional<ip::address> answer;
  for (const auto& s : servers) {
    if (ctx->Done()) break;
    auto ask = MappedAddress(ctx, s, limit);  // apart from the co_await: GCC 12
    auto got = co_await std::move(ask);
    if (!got) {
      log->Debug("no answer from a STUN server", {{"server", s}, {"err", got.error()}});
      continue;
    }
    // The first answer wins even when it is no IPv4 address: then there is
    // no public IPv4 address to report.
    answer = *got;
    break;
  }
  co_return Classify(answer, ifaces, ipv6);
}

}  // namespace vistrel::reach
