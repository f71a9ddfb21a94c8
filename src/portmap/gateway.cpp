// UPnP IGD: the SSDP search, the device description and the SOAP calls.
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/log.hpp"
#include "core/netaddr.hpp"
#include "net/http_client.hpp"
#include "portmap/messages.hpp"
#include "portmap/router.hpp"
#include "portmap/udp.hpp"

namespace vistrel::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detail::Clock;
using detail::udp;

namespace {

// Used when the caller gives a wait of zero or less.
constexpr auto kDefaultUPnPWait = 4s;
constexpr auto kHTTPLimit = 5s;

const net::HTTPClient& httpClient() {
  // A router on the LAN is never reached through a proxy.
  static const net::HTTPClient client([] {
    net::HTTPClientOptions o;
    o.timeout = kHTTPLimit;
    o.maxResponseBytes = kXMLAnswerMax;
    o.noProxy = true;
    return o;
  }());
  return client;
}

// Wraps ErrNoRouter, so callers can tell "no router" from other failures while the text still says
// why.
core::Error noRouter(std::string_view why) {
  return core::Error::Wrapping(ErrNoRouter.Text() + ": " + std::string(why), core::Error(ErrNoRouter));
}

// The gateway behind one SSDP answer, from its description.
asio::awaitable<core::Result<std::shared_ptr<Gateway>>> describe(core::ContextPtr ctx, std::string location,
                                                                 asio::ip::address sender) {
  net::HTTPRequest req;
  req.url = location;
  auto resp = co_await httpClient().Do(ctx, std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  // The location comes from the network, so it is redacted before it goes into an error text.
  if (resp->status != 200) {
    co_return core::Fail("Get " + core::Quote(core::RedactURL(location)) + ": HTTP " + std::to_string(resp->status));
  }
  auto point = ParseDescription(resp->body, location);
  if (!point) co_return std::unexpected(point.error());
  // This host's own address on the side of the device that answered. Map sends it as
  // NewInternalClient, so on a host with several networks it has to be the one the router can
  // forward to.
  auto local = detail::LocalAddressTowards(sender, 1900);
  if (!local) co_return std::unexpected(local.error());
  auto gw = std::make_shared<Gateway>();
  gw->ControlURL = std::move(point->controlURL);
  gw->Service = std::move(point->service);
  gw->LocalIP = local->to_string();
  co_return gw;
}

// Sends the search, then takes answers one by one until a description proves useful or the time is
// up. The first usable gateway wins; later answers are not compared with it.
asio::awaitable<core::Result<std::shared_ptr<Gateway>>> discover(core::ContextPtr ctx, core::Duration wait,
                                                                 DiscoverOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  if (wait <= core::Duration::zero()) wait = kDefaultUPnPWait;
  boost::system::error_code ec;
  auto group = asio::ip::make_address(opts.ssdpAddr, ec);
  if (ec || !group.is_v4()) co_return core::Fail("ssdp: " + core::Quote(opts.ssdpAddr) + " is no IPv4 address");
  udp::endpoint dest(group, uint16_t(opts.ssdpPort));

  auto st = std::make_shared<detail::UDPWait>(ex);
  if (auto r = st->Open(ctx); !r) co_return std::unexpected(r.error());
  // Fixed once for the whole search, so useless answers do not prolong it: with a wait of 4 s, one
  // dealt with after 1 s leaves 3 s for the rest.
  const auto until = detail::Until(ctx, wait);
  // Twice, as datagrams get lost.
  for (int i = 0; i < 2; ++i) {
    st->Socket().send_to(asio::buffer(kMSearch.data(), kMSearch.size()), dest, 0, ec);
    if (ec) {
      st->Close();
      co_return std::unexpected(noRouter("write udp " + core::EndpointText(dest) + ": " + ec.message()));
    }
  }

  // Locations already fetched. The search goes out twice and a device may answer each one several
  // times, so the same location can arrive repeatedly; it is fetched once, even if that failed.
  std::set<std::string> tried;
  std::vector<char> buf(kSSDPAnswerMax);
  for (;;) {
    udp::endpoint from;
    auto [err, n] = co_await st->ReceiveUntil(asio::buffer(buf), from, until);
    if (err) break;
    auto location = SSDPLocation(std::string_view(buf.data(), n));
    // An answer without a location and one seen before are both dropped here, without ending the
    // search.
    if (!location || !tried.insert(*location).second) continue;
    auto sender = core::Unmap(from.address());
    auto gw = co_await describe(ctx, *location, sender);
    if (gw) {
      st->Close();
      co_return gw;
    }
    // The search's own error stays "nothing answered"; why this one did
    // not help is only for whoever reads debug lines.
    core::OrDefault(opts.log)->Debug("a UPnP device's description is of no use",
                                     {{"location", core::RedactURL(*location)}, {"err", gw.error()}});
    // Fetching a description is not bound by until, so the time may have run out meanwhile.
    if (Clock::now() >= until) break;
  }
  st->Close();
  // A cancelled search reports the cancellation, not a missing router. The mapper's search relies
  // on the difference: it tries the other protocols only in the second case.
  if (auto e = ctx->Err()) co_return std::unexpected(*e);
  co_return std::unexpected(noRouter("nothing answered SSDP"));
}

}  // namespace

asio::awaitable<core::Result<std::shared_ptr<Gateway>>> Discover(core::ContextPtr ctx, core::Duration wait,
                                                                 DiscoverOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // The search gets a strand of its own, so its handlers run one at a time even if several threads
  // serve the caller's executor.
  co_return co_await asio::co_spawn(asio::make_strand(ex), discover(std::move(ctx), wait, std::move(opts)),
                                    asio::use_awaitable);
}

// Reads ControlURL and Service through this once it is awaited, so the Gateway must live until the
// call ends. A transport failure is wrapped under the action's name; a status other than 200 goes
// to SOAPFailure along with the body.
asio::awaitable<core::Result<std::string>> Gateway::Call(core::ContextPtr ctx, std::string action,
                                                         std::vector<std::pair<std::string, std::string>> args) const {
  net::HTTPRequest req;
  req.method = "POST";
  req.url = ControlURL;
  req.headers.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  // The header's value includes the quotes: service X and action AddPortMapping give
  // "X#AddPortMapping".
  req.headers.Set("SOAPAction", "\"" + Service + "#" + action + "\"");
  req.body = SOAPEnvelope(Service, action, args);
  auto resp = co_await httpClient().Do(std::move(ctx), std::move(req));
  if (!resp) co_return core::Fail(core::Error::Wrapping(action + ": " + resp.error().Text(), resp.error()));
  if (resp->status != 200) co_return core::Fail(SOAPFailure(action, resp->status, resp->body));
  co_return std::move(resp->body);
}

asio::awaitable<core::Result<std::string>> Gateway::ExternalIP(core::ContextPtr ctx) const {
  std::string action = "GetExternalIPAddress";
  auto body = co_await Call(std::move(ctx), std::move(action), SOAPArgs());
  if (!body) co_return std::unexpected(body.error());
  // A reply with status 200 may still lack the element, which counts as a failure.
  auto ip = SOAPValue(*body, "NewExternalIPAddress");
  if (!ip) co_return core::Fail("GetExternalIPAddress: the answer holds no address");
  co_return *ip;
}

asio::awaitable<core::Result<void>> Gateway::Map(core::ContextPtr ctx, int port, std::string description,
                                                 core::Duration lease) const {
  // Rounds down to whole seconds: one hour gives 3600, 1500 ms gives 1.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  // Named, not temporaries of the co_await: GCC 12 destroys those twice.
  SOAPArgs args = {{"NewRemoteHost", ""},
                   {"NewExternalPort", std::to_string(port)},
                   {"NewProtocol", "TCP"},
                   {"NewInternalPort", std::to_string(port)},
                   {"NewInternalClient", LocalIP},
                   {"NewEnabled", "1"},
                   {"NewPortMappingDescription", std::move(description)},
                   {"NewLeaseDuration", std::to_string(seconds)}};
  std::string action = "AddPortMapping";
  auto body = co_await Call(std::move(ctx), std::move(action), std::move(args));
  // Status 200 is all that counts as success; the body is not looked at.
  if (!body) co_return std::unexpected(body.error());
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> Gateway::Unmap(core::ContextPtr ctx, int port) const {
  // Remote host, external port and protocol identify a mapping, so these three must match what Map
  // sent.
  SOAPArgs args = {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}};
  std::string action = "DeletePortMapping";
  auto body = co_await Call(std::move(ctx), std::move(action), std::move(args));
  if (!body) co_return std::unexpected(body.error());
  co_return core::Result<void>{};
}

}  // namespace vistrel::portmap
