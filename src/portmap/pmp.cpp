// PCP (RFC 6887) and NAT-PMP (RFC 6886): the exchange with the router on
// UDP 5351, the search and the three operations.
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.hpp"
#include "core/netaddr.hpp"
#include "portmap/messages.hpp"
#include "portmap/router.hpp"
#include "portmap/udp.hpp"

namespace vistrel::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detail::Clock;
using detail::udp;

namespace {

// Limits the whole search, with the PCP and the NAT-PMP attempt sharing it.
constexpr auto kDefaultPMPWait = 3s;
// An unanswered exchange takes 1.75 s. In a default search a silent PCP attempt so leaves NAT-PMP
// about 1.25 s of the 3 s: 250 ms, 500 ms and a shortened third wait.
constexpr core::Duration kTries[] = {250ms, 500ms, 1s};

using Accept = std::function<bool(std::span<const uint8_t>)>;

// Sends the request and waits for an answer, three times with growing
// waits, never past ctx's deadline. Each exchange has a socket of its own,
// so a late answer to an earlier request never meets a later one.
asio::awaitable<core::Result<std::vector<uint8_t>>> exchange(core::ContextPtr ctx, udp::endpoint router,
                                                             std::vector<uint8_t> request, Accept accept) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::UDPWait>(ex);
  if (auto r = st->Open(ctx); !r) co_return std::unexpected(r.error());
  std::vector<uint8_t> buf(kPMPAnswerMax);
  int tries = 0;
  for (auto wait : kTries) {
    if (ctx->Done()) break;
    boost::system::error_code ec;
    // The tries share one socket, so a slow answer to the first send is still taken during a later
    // wait.
    st->Socket().send_to(asio::buffer(request), router, 0, ec);
    if (ec) {
      st->Close();
      co_return core::Fail("write udp " + core::EndpointText(router) + ": " + ec.message());
    }
    ++tries;
    // Fixed once per try, so unrelated datagrams that arrive meanwhile do not prolong the wait.
    const auto until = detail::Until(ctx, wait);
    for (;;) {
      udp::endpoint from;
      auto [err, n] = co_await st->ReceiveUntil(asio::buffer(buf), from, until);
      // A receive error, the timeout included, ends this try only; the loop goes on to the next
      // send.
      if (err) break;
      // Only the router itself answers (RFC 6886 3.1); anything else is noise.
      if (core::Unmap(from.address()) != router.address() || from.port() != router.port()) continue;
      std::span<const uint8_t> got(buf.data(), n);
      if (!accept(got)) continue;
      st->Close();
      co_return std::vector<uint8_t>(got.begin(), got.end());
    }
  }
  st->Close();
  // Cancellation is passed on as it is, while an expired deadline is reported below as a router
  // that did not answer.
  if (auto e = ctx->Err(); e && e->Is(core::ErrCanceled)) co_return std::unexpected(*e);
  co_return core::Fail("no answer from " + core::EndpointText(router) + " after " + std::to_string(tries) + " tries");
}

asio::awaitable<core::Result<std::shared_ptr<PMP>>> discoverPMP(core::ContextPtr ctx, core::Duration wait,
                                                                DiscoverOptions opts) {
  // Wraps ErrNoRouter, so callers can recognise the case by the error and still show the reason.
  auto noRouter = [](std::string why) {
    return core::Fail(core::Error::Wrapping(ErrNoRouter.Text() + ": " + why, core::Error(ErrNoRouter)));
  };
  if (wait <= core::Duration::zero()) wait = kDefaultPMPWait;
  boost::system::error_code ec;
  asio::ip::address gateway;
  if (!opts.pmpGateway.empty()) {
    gateway = asio::ip::make_address(opts.pmpGateway, ec);
    if (ec || !gateway.is_v4()) {
      co_return noRouter("no default gateway to ask (" + core::Quote(opts.pmpGateway) + " is no IPv4 address)");
    }
  } else {
    auto pub = asio::ip::make_address(opts.publicAddr, ec);
    if (ec) co_return noRouter("no default gateway to ask (" + core::Quote(opts.publicAddr) + " is no address)");
    // No gateway is configured, so one is guessed from the local address used towards the public
    // one: its last byte is set to 1, and a machine at .57 asks .1.
    auto local = detail::LocalAddressTowards(pub, 53);
    if (!local) co_return noRouter("no default gateway to ask (" + local.error().Text() + ")");
    if (!local->is_v4()) co_return noRouter("no default gateway to ask (no IPv4 address to guess a gateway from)");
    auto bytes = local->to_v4().to_bytes();
    bytes[3] = 1;
    gateway = asio::ip::address_v4(bytes);
  }
  // Looked up again towards the gateway, since PCP requests must carry the address this machine
  // uses to reach the router.
  auto local = detail::LocalAddressTowards(gateway, 5351);
  if (!local) co_return noRouter(local.error().Text());
  auto nonce = core::RandomBytes(12);
  if (!nonce) co_return std::unexpected(nonce.error());

  auto pmp = std::make_shared<PMP>();
  pmp->Gateway = gateway.to_string();
  pmp->Port = opts.pmpPort;
  pmp->LocalIP = local->to_string();
  // Drawn once and kept for the object's life: a PCP router ties a mapping to its nonce, so
  // renewals and the removal must repeat it.
  std::copy(nonce->begin(), nonce->end(), pmp->Nonce.begin());

  auto [within, cancel] = core::Context::WithTimeout(ctx, wait);
  // ExternalIP picks the protocol by this flag, so setting it selects what is probed. The value
  // left at the end also decides which requests Map sends later.
  pmp->PCP = true;
  auto asked = co_await pmp->ExternalIP(within);
  if (!asked) {
    pmp->PCP = false;
    asked = co_await pmp->ExternalIP(within);
  }
  cancel();
  // Looks at the caller's ctx and not at the search's own limit: when the caller has ended, that
  // error is returned, while running out of the search time counts as no router.
  if (auto e = ctx->Err()) co_return std::unexpected(*e);
  if (!asked) co_return noRouter(pmp->Gateway + " answers neither PCP nor NAT-PMP");
  co_return pmp;
}

udp::endpoint endpointOf(const PMP& p) {
  // make_address throws on text that is no address, so Gateway must hold a valid one; discoverPMP
  // fills it from a parsed address.
  return udp::endpoint(asio::ip::make_address(p.Gateway), uint16_t(p.Port));
}

uint32_t leaseSeconds(core::Duration lease) {
  // Fractions are cut: 1500 ms gives 1, and less than a second gives 0, which on the wire means
  // removal. Leases too long for 32 bits are held at the maximum.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  return s <= 0 ? 0 : s > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(s);
}

}  // namespace

asio::awaitable<core::Result<std::shared_ptr<PMP>>> DiscoverPMP(core::ContextPtr ctx, core::Duration wait,
                                                                DiscoverOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // The search runs on a strand, so its handlers never run at the same time even when several
  // threads serve the executor.
  co_return co_await asio::co_spawn(asio::make_strand(ex), discoverPMP(std::move(ctx), wait, std::move(opts)),
                                    asio::use_awaitable);
}

asio::awaitable<core::Result<std::string>> PMP::ExternalIP(core::ContextPtr ctx) const {
  auto ex = co_await asio::this_coro::executor;
  auto router = endpointOf(*this);
  if (PCP) {
    auto request = PCPAnnounce(LocalIP);
    Accept accept = [](std::span<const uint8_t> d) { return PCPAnswers(d, kPCPAnnounce); };
    auto got = co_await asio::co_spawn(
        asio::make_strand(ex), exchange(ctx, router, std::move(request), std::move(accept)), asio::use_awaitable);
    if (!got) co_return std::unexpected(got.error());
    if (auto r = PCPAnnounceOutcome(*got); !r) co_return std::unexpected(r.error());
    co_return std::string();  // PCP tells no external address
  }
  auto request = NATPMPAddressRequest();
  Accept accept = [](std::span<const uint8_t> d) { return NATPMPAnswers(d, 0); };
  auto got = co_await asio::co_spawn(asio::make_strand(ex),
                                     exchange(ctx, router, std::move(request), std::move(accept)), asio::use_awaitable);
  if (!got) co_return std::unexpected(got.error());
  co_return NATPMPAddressOutcome(*got);
}

asio::awaitable<core::Result<void>> PMP::Map(core::ContextPtr ctx, int port, std::string description,
                                             core::Duration lease) const {
  // The description is not used below, as neither protocol has a field for one.
  auto ex = co_await asio::this_coro::executor;
  auto router = endpointOf(*this);
  const uint32_t seconds = leaseSeconds(lease);
  const auto asked = uint16_t(port);
  std::vector<uint8_t> request;
  Accept accept;
  if (PCP) {
    request = PCPMapRequest(LocalIP, Nonce, asked, seconds);
    accept = [](std::span<const uint8_t> d) { return PCPAnswers(d, kPCPMap); };
  } else {
    request = NATPMPMapRequest(asked, seconds);
    accept = [](std::span<const uint8_t> d) { return NATPMPAnswers(d, kNATPMPMapTCP); };
  }
  auto got = co_await asio::co_spawn(asio::make_strand(ex),
                                     exchange(ctx, router, std::move(request), std::move(accept)), asio::use_awaitable);
  if (!got) co_return std::unexpected(got.error());
  // The outcome gets the seconds actually sent, so the port comparison is skipped exactly when the
  // request was a removal.
  co_return PCP ? PCPMapOutcome(*got, asked, seconds) : NATPMPMapOutcome(*got, asked, seconds);
}

asio::awaitable<core::Result<void>> PMP::Unmap(core::ContextPtr ctx, int port) const {
  // Both protocols remove a mapping by a map request with lifetime 0, so a zero lease is enough,
  // and with PCP the same nonce goes along.
  co_return co_await Map(std::move(ctx), port, std::string(), core::Duration::zero());
}

}  // namespace vistrel::portmap
