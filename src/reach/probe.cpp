// The cloud's connect-back probe and the conclusion drawn from it.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cloud/client.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "reach/reach.hpp"

namespace vistrel::reach {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gathers input bytes in acc and emits six bits at a time, highest first. Leftover bits are filled
// with zeros on the right and no '=' is added. The single byte 0xFF gives index 63, '_', then its
// last two bits shifted up to 48, 'w'.
std::string base64URLUnpadded(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    // Bits already emitted stay in acc until they shift out at the top; the 0x3F mask keeps them
    // out of later characters.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64URL[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kBase64URL[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// The fields of the cloud's 200 answer; nothing when it is not a JSON
// object of the expected types.
std::optional<Outside> decodeAnswer(const std::string& body, bool truncated) {
  // Refused before parsing, so nothing is taken from a partial answer.
  if (truncated) return std::nullopt;
  boost::system::error_code ec;
  auto v = bj::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  Outside o;
  const auto& obj = v.as_object();
  // An absent or null key keeps the default, while a value of another type rejects the whole
  // answer.
  if (auto* x = obj.if_contains("reachable"); x && !x->is_null()) {
    if (!x->is_bool()) return std::nullopt;
    o.reachable = x->as_bool();
  }
  for (auto [key, field] : {std::pair{"outcome", &o.outcome}, std::pair{"address", &o.address}}) {
    if (auto* x = obj.if_contains(key); x && !x->is_null()) {
      if (!x->is_string()) return std::nullopt;
      *field = std::string(x->as_string());
    }
  }
  return o;
}

}  // namespace

// Both early returns leave outcome at "not-asked" with the reason in error, which Conclude takes
// as no evidence about the port.
asio::awaitable<Outside> ProbeFromOutside(core::ContextPtr ctx, std::string cloudBase, std::string network, int port,
                                          std::string scheme, ChallengeHook hook, ProbeOptions opts) {
  Outside out;
  out.outcome = "not-asked";
  out.checkedAt = std::chrono::system_clock::now();

  auto random = core::RandomBytes(32);
  if (!random) {
    out.error = random.error().Text();
    co_return out;
  }
  // 32 bytes are 256 bits: 42 full groups of six and four bits over, so 43 characters.
  std::string challenge = base64URLUnpadded(*random);
  std::function<void()> withdraw;
  // Armed before the request goes out, because the cloud connects back while that request is still
  // pending.
  if (hook) withdraw = hook(challenge);
  // Withdraws the challenge on each way out, including destruction of a suspended coroutine. It
  // refers to withdraw, so it must be declared after it and destroyed first.
  struct Withdraw {
    std::function<void()>& fn;
    ~Withdraw() {
      if (fn) fn();
    }
  } withdrawAtEnd{withdraw};

  net::HTTPClientOptions ho;
  ho.timeout = opts.timeout;
  ho.connectTimeout = opts.connectTimeout;
  ho.maxResponseBytes = cloud::kMaxProbeAnswer;
  ho.caFile = opts.caFile;
  // Pinning the family makes the request leave over the same one that is being tested; other names
  // leave the choice open.
  ho.family = network == "tcp4" ? net::IPFamily::V4 : network == "tcp6" ? net::IPFamily::V6 : net::IPFamily::Any;
  net::HTTPClient client(ho);

  net::HTTPRequest req;
  req.method = "POST";
  req.url = cloud::TrimBase(cloudBase) + "/api/v1/reach/probe";
  req.headers.Set("Content-Type", "application/json");
  req.body = bj::serialize(bj::object{{"challenge", challenge}, {"port", port}, {"scheme", scheme}});
  auto r = co_await client.Do(ctx, std::move(req));
  if (!r) {
    out.error = r.error().Text();
    co_return out;
  }
  ReadProbeAnswer(out, r->status, r->body, r->truncated);
  co_return out;
}

// Relies on the caller having set outcome to "not-asked": an undecodable 200 and any status but
// 200 and 422 change only error.
void ReadProbeAnswer(Outside& out, int status, std::string_view body, bool truncated) {
  if (status == 200) {
    auto decoded = decodeAnswer(std::string(body), truncated);
    if (!decoded) {
      out.error = "an answer that was not JSON";
      return;
    }
    // Copied one by one so that checkedAt, set by the caller, survives.
    out.reachable = decoded->reachable;
    out.outcome = decoded->outcome;
    out.address = decoded->address;
  } else if (status == 422) {
    out.outcome = "not-public";
  } else {
    out.error = "the cloud answered " + std::to_string(status) + ": " + std::string(core::TrimSpace(body));
  }
}

// Evidence is weighed in order: a reachable probe over either family settles it, then a probe that
// was really made, then the verdict alone.
void Conclude(Report& r, int apiPort, bool routerMapped) {
  const std::string p = std::to_string(apiPort);
  for (const auto* o : {&r.outside, &r.outsideV6}) {
    if (*o && (*o)->reachable) {
      r.tavi = "possible";
      r.taviAdvice = "Tavi funziona: il relay risponde da internet su " + (*o)->address + ".";
      return;
    }
  }
  auto asked = [](const std::optional<Outside>& o) {
    return o && o->outcome != "not-asked" && o->outcome != "not-public";
  };
  const std::optional<Outside>* probe = &r.outside;
  // The IPv6 probe stands in only when the IPv4 one gave no evidence and it did; otherwise IPv4
  // decides the wording.
  if (!asked(r.outside) && r.outsideV6 && r.outsideV6->outcome != "not-asked" && r.outsideV6->outcome != "not-public") {
    probe = &r.outsideV6;
  }
  if (asked(*probe)) {
    r.tavi = "not-possible";
    if (r.verdict == "cgnat") {
      r.taviAdvice = "Tavi non è possibile da qui: " + r.advice;
    } else if ((*probe)->outcome == "other") {
      r.taviAdvice = "Da internet, sulla porta " + p +
                     " risponde un'altra cosa: l'inoltro sul router punta a un'altra macchina o a un altro servizio.";
    } else if (routerMapped) {
      r.taviAdvice = "Il router dice di inoltrare la porta " + p +
                     ", ma da internet non risponde: controlla il firewall di questa macchina, o se il router è "
                     "dietro un altro router.";
    } else {
      r.taviAdvice = "Da internet la porta " + p + " non risponde: inoltrala sul router verso questa macchina (TCP " +
                     p + "), oppure attiva UPnP sul router.";
    }
    return;
  }
  // Without a usable probe, carrier NAT is still enough to rule direct access out.
  if (r.verdict == "cgnat") {
    r.tavi = "not-possible";
    r.taviAdvice = "Tavi non è possibile da qui: " + r.advice;
    return;
  }
  r.tavi = "unknown";
  // Here probe still points at r.outside, since a switch to IPv6 implies an asked probe and has
  // returned above. It may be empty if no probe was run.
  if (*probe && (*probe)->outcome == "not-public") {
    r.taviAdvice =
        "Non ho potuto verificarlo da fuori: questa macchina esce su internet da un indirizzo non pubblico (VPN o "
        "proxy?).";
  } else {
    r.taviAdvice = "Non ho potuto verificarlo da fuori: il cloud di Vistrel non ha risposto. Riprovo più tardi.";
  }
}

}  // namespace vistrel::reach
