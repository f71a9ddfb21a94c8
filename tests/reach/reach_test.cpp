/*
 * Tests how the relay works out whether the internet can reach it, from the single decisions up to
 * the repeating cycle. Classify turns a STUN answer and the interface list into a verdict,
 * ProbeFromOutside has a cloud connect back and look for a fresh challenge, and Conclude joins
 * both with the router's state into the final advice. CheckOnce and CheckReachability run these
 * steps together, so their tests use local STUN, cloud and API servers and a mapper made of hooks.
 * The coroutines run on IoThreads while the test thread waits, which is why the fakes use mutexes
 * and atomics.
 */
#include "reach/reach.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "core/encoding.hpp"
#include "core/tasks.hpp"
#include "fixtures/fake_cloud.hpp"
#include "net/http_server.hpp"
#include "reach/stun_server.hpp"
#include "support/log_capture.hpp"

namespace vistrel::reach {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
namespace bj = boost::json;
using namespace std::chrono_literals;
using config::InterfaceAddr;

// Starts the coroutine on the io threads and blocks the caller until it ends; get() also rethrows
// what it threw. Calling this from the single thread of an IoThreads(1) would wait forever, since
// nothing would be left to run the coroutine.
template <class T>
T runOn(core::IoThreads& io, asio::awaitable<T> a) {
  return asio::co_spawn(io.Executor(), std::move(a), asio::use_future).get();
}

const std::vector<InterfaceAddr> kHome = {
    {"lo", "127.0.0.1"}, {"eth0", "192.168.1.5"}, {"lo", "::1"}, {"eth0", "fe80::1c2:3ff:fe44:5566"}};

TEST(Classify, VerdictAndAdviceFromTheAnswer) {
  auto ifaces = kHome;
  ifaces.push_back({"eth1", "198.51.100.4/24"});
  const std::string v6 = "2001:db8::5";
  struct Case {
    const char* name;
    std::optional<std::string> stun;
    std::string ipv6, verdict, advice;
  } cases[] = {
      {"own address", "198.51.100.4", "", "public",
       "Questa macchina ha un IPv4 pubblico (198.51.100.4): apri la porta sul firewall e sei a posto."},
      {"router's public address", "203.0.113.9", v6, "nat",
       "Indirizzo pubblico 203.0.113.9: inoltra la porta del relay sul router e sarà raggiungibile."},
      {"carrier-grade NAT", "100.72.1.1", "", "cgnat",
       "Il tuo operatore usa CGNAT: l'indirizzo del router (100.72.1.1) non è raggiungibile da internet, quindi "
       "aprire una porta non basta. Chiedi all'operatore un IPv4 pubblico, o usa il tunnel di Vistrel."},
      {"double NAT with IPv6", "192.168.1.20", v6, "cgnat",
       "Questa macchina è dietro due NAT (192.168.1.20): aprire una porta sul router più vicino non basta. Questa "
       "macchina ha però un IPv6 pubblico (2001:db8::5): usa quello, oppure chiedi all'operatore un IPv4 pubblico."},
      {"just outside 100.64/10", "100.128.0.1", "", "nat",
       "Indirizzo pubblico 100.128.0.1: inoltra la porta del relay sul router e sarà raggiungibile."},
      {"IPv6 only", std::nullopt, v6, "public",
       "Questa macchina non ha connettività IPv4 verso l'esterno, ma ha un IPv6 pubblico (2001:db8::5): usa "
       "quello."},
      {"nothing", std::nullopt, "", "unknown",
       "Non sono riuscito a determinare l'indirizzo pubblico IPv4 di questa macchina."},
  };
  for (const auto& c : cases) {
    std::optional<ip::address> a;
    if (c.stun) a = ip::make_address(*c.stun);
    auto r = Classify(a, ifaces, c.ipv6);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.advice, c.advice) << c.name;
    EXPECT_EQ(r.publicIp, c.stun.value_or("")) << c.name;
    EXPECT_EQ(r.ipv6, c.ipv6) << c.name;
  }
}

// Loopback and link-local addresses in kHome, a unique local one (fd12) and a multicast one (ff02)
// are passed over. Of the two global addresses the first in list order wins, and it is returned
// without its /64.
TEST(Classify, PublicIPv6SkipsLocalKinds) {
  EXPECT_EQ(PublicIPv6(kHome), "");
  auto ifaces = kHome;
  ifaces.push_back({"eth0", "fd12:3456::7/64"});
  ifaces.push_back({"eth0", "ff02::1"});
  ifaces.push_back({"eth0", "2001:db8:1::42/64"});
  ifaces.push_back({"eth1", "2001:db8:2::1"});
  EXPECT_EQ(PublicIPv6(ifaces), "2001:db8:1::42");
}

TEST(Report, LeavesOutWhatIsEmpty) {
  Report r;
  r.verdict = "unknown";
  // Empty strings and unset probes drop out of the JSON, leaving the verdict alone.
  EXPECT_EQ(bj::serialize(r.ToJSON()), R"({"verdict":"unknown"})");
  r.publicIp = "203.0.113.9";
  r.advice = "a";
  Outside o;
  o.outcome = "not-asked";
  // The epoch is a zero time, yet checkedAt still has to be written; it doesn't count as empty.
  o.checkedAt = core::SystemTime{};
  r.outside = o;
  r.tavi = "unknown";
  auto j = r.ToJSON();
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "publicIp", "advice", "outside", "tavi"}));
  std::vector<std::string> outKeys;
  for (const auto& kv : j.at("outside").as_object()) outKeys.emplace_back(kv.key());
  // "reachable" is present although it is false, while the empty address and error are left out. A
  // reader can therefore rely on the flag being there whenever a probe result is.
  EXPECT_EQ(outKeys, (std::vector<std::string>{"reachable", "outcome", "checkedAt"}));
}

TEST(Check, AsksTheServersInOrderUntilOneAnswers) {
  // An empty reply stands for a server that receives the request and says nothing, so the check
  // has to give up on it by time.
  testing::StunServer silent([](auto, auto) { return std::vector<uint8_t>{}; });
  testing::StunServer second(testing::AnswerWith(ip::make_address("100.72.1.1")));
  testing::StunServer third(testing::AnswerWith(ip::make_address("203.0.113.1")));
  core::IoThreads io(1);
  CheckOptions o;
  // Replaces the machine's real interface list; otherwise the verdict would depend on where the
  // test runs.
  o.interfaces = [] { return kHome; };
  // The first address has no usable port and must be passed over without ending the check. The
  // silent server then uses up its time after one request, the second one answers, and the third
  // is never asked.
  auto r = runOn(io, Check(core::Context::Background(),
                           {"127.0.0.1:notaport", silent.Address(), second.Address(), third.Address()}, 300ms, o));
  EXPECT_EQ(r.verdict, "cgnat");
  EXPECT_EQ(r.publicIp, "100.72.1.1");
  EXPECT_EQ(silent.Requests(), 1);
  EXPECT_EQ(third.Requests(), 0);

  // An IPv6 answer is the first answer too: no IPv4 address to report.
  testing::StunServer v6(testing::AnswerWith(ip::make_address("2001:db8::9")));
  // The verdict is unknown because an IPv6 answer says nothing about IPv4, and the next server is
  // still not tried for a better one.
  auto r6 = runOn(io, Check(core::Context::Background(), {v6.Address(), third.Address()}, 300ms, o));
  EXPECT_EQ(r6.verdict, "unknown");
  EXPECT_EQ(r6.publicIp, "");
  EXPECT_EQ(third.Requests(), 0);
}

Outside probe(std::string outcome, bool reachable = false, std::string address = "") {
  Outside o;
  o.outcome = std::move(outcome);
  o.reachable = reachable;
  o.address = std::move(address);
  return o;
}

// The table shows the order of precedence. A reachable probe of either family wins, then a cgnat
// verdict, then "other", and only after that does it matter whether the router claims a mapping.
// Timeout and refused lead to the same kind of advice, and an IPv4 probe that was not asked lets
// the IPv6 one speak.
TEST(Conclude, FromTheProbesTheVerdictAndTheRouter) {
  const std::string cgnatAdvice = "Il tuo operatore usa CGNAT: ...";
  struct Case {
    const char* name;
    std::string verdict;
    std::optional<Outside> v4, v6;
    bool mapped;
    std::string tavi, advice;
  } cases[] = {
      {"reachable over IPv4", "nat", probe("reachable", true, "203.0.113.9:8088"), std::nullopt, false, "possible",
       "Tavi funziona: il relay risponde da internet su 203.0.113.9:8088."},
      {"reachable over IPv6 alone", "nat", probe("timeout"), probe("reachable", true, "[2001:db8::5]:8088"), false,
       "possible", "Tavi funziona: il relay risponde da internet su [2001:db8::5]:8088."},
      {"behind CGNAT the verdict speaks", "cgnat", probe("timeout"), std::nullopt, true, "not-possible",
       "Tavi non è possibile da qui: " + cgnatAdvice},
      {"something else answers", "nat", probe("other"), std::nullopt, true, "not-possible",
       "Da internet, sulla porta 8088 risponde un'altra cosa: l'inoltro sul router punta a un'altra macchina o a un "
       "altro servizio."},
      {"mapped but silent", "nat", probe("refused"), std::nullopt, true, "not-possible",
       "Il router dice di inoltrare la porta 8088, ma da internet non risponde: controlla il firewall di questa "
       "macchina, o se il router è dietro un altro router."},
      {"nothing forwarded", "nat", probe("timeout"), std::nullopt, false, "not-possible",
       "Da internet la porta 8088 non risponde: inoltrala sul router verso questa macchina (TCP 8088), oppure "
       "attiva UPnP sul router."},
      {"IPv6 stands in for an IPv4 that was not asked", "public", probe("not-asked"), probe("other"), false,
       "not-possible",
       "Da internet, sulla porta 8088 risponde un'altra cosa: l'inoltro sul router punta a un'altra macchina o a un "
       "altro servizio."},
      {"not public, no IPv6", "nat", probe("not-public"), std::nullopt, false, "unknown",
       "Non ho potuto verificarlo da fuori: questa macchina esce su internet da un indirizzo non pubblico (VPN o "
       "proxy?)."},
      {"not public, IPv6 not asked either", "nat", probe("not-public"), probe("not-asked"), false, "unknown",
       "Non ho potuto verificarlo da fuori: questa macchina esce su internet da un indirizzo non pubblico (VPN o "
       "proxy?)."},
      {"not asked behind CGNAT", "cgnat", probe("not-asked"), std::nullopt, false, "not-possible",
       "Tavi non è possibile da qui: " + cgnatAdvice},
      {"the cloud did not answer", "unknown", probe("not-asked"), std::nullopt, false, "unknown",
       "Non ho potuto verificarlo da fuori: il cloud di Vistrel non ha risposto. Riprovo più tardi."},
  };
  for (const auto& c : cases) {
    Report r;
    r.verdict = c.verdict;
    // Under cgnat the report's own advice has to reappear inside taviAdvice. In the other cases it
    // is "x", so a conclusion that copied it by mistake would fail the comparison.
    r.advice = c.verdict == "cgnat" ? cgnatAdvice : "x";
    r.outside = c.v4;
    r.outsideV6 = c.v6;
    Conclude(r, 8088, c.mapped);
    EXPECT_EQ(r.tavi, c.tavi) << c.name;
    EXPECT_EQ(r.taviAdvice, c.advice) << c.name;
  }
}

// The API's probe route, as far as the cloud sees it: the armed challenge
// or 404; or another service's answer.
struct ProbeAnswerer {
  explicit ProbeAnswerer(bool otherService = false) {
    net::ServerOptions so;
    // Port 0 lets the system choose a free port, which Port() reports afterwards, so several
    // answerers can run side by side.
    so.addr = "127.0.0.1:0";
    so.handler = [this, otherService](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
      std::string c;
      {
        // The challenge is copied under the lock and the lock released before the reply is
        // awaited. Holding it across co_await could block Hook's functions, or unlock on a
        // different thread from the one that locked.
        std::lock_guard lk(mu);
        c = challenge;
      }
      if (otherService) {
        co_await w.Reply(200, "text/html", "<h1>router login</h1>");
      } else if (r.path != "/api/v1/probe" || c.empty()) {
        co_await w.Reply(404, "text/plain", "404 page not found");
      } else {
        co_await w.Reply(200, "text/plain; charset=utf-8", c);
      }
    };
    server = std::make_unique<net::Server>(io.Executor(), std::move(so));
    // Listening happens in the constructor, before Serve is spawned, so Port() is valid and
    // connections are accepted by the system as soon as the object exists.
    if (!server->Listen()) throw std::runtime_error("listen");
    served = asio::co_spawn(io.Executor(), server->Serve(), asio::use_future);
  }
  // Waits for the Serve coroutine to end before the members go, since the handler uses the mutex
  // and the challenge through this.
  ~ProbeAnswerer() {
    (void)server->Shutdown(2s);
    served.wait();
  }
  // Arming stores the challenge for the handler and returns the function that withdraws it, after
  // which the route answers 404 again. Both functions hold a plain pointer to the answerer, which
  // therefore has to outlive the probe. "seen" and "withdrawn" let the tests check that the two
  // calls pair up.
  ChallengeHook Hook() {
    return [this](const std::string& c) {
      std::lock_guard lk(mu);
      challenge = c;
      seen.push_back(c);
      return [this] {
        std::lock_guard lk(mu);
        challenge.clear();
        ++withdrawn;
      };
    };
  }
  int Port() const { return server->Port(); }

  // Declared first and so destroyed last, because the server below runs on this executor.
  core::IoThreads io{1};
  std::unique_ptr<net::Server> server;
  std::future<core::Result<void>> served;
  std::mutex mu;
  std::string challenge;
  std::vector<std::string> seen;
  int withdrawn = 0;
};

class Probe : public ::testing::Test {
 protected:
  // Runs one probe against the fake cloud, or against base when one is given. The slash added to
  // the cloud's URL checks that joining it with the route's path copes with a trailing slash.
  Outside ask(int port, std::string network = "tcp4", std::string base = "") {
    ProbeOptions o;
    o.caFile = cloud.CAFile();
    return runOn(io, ProbeFromOutside(core::Context::Background(), base.empty() ? cloud.URL() + "/" : base, network,
                                      port, "http", api.Hook(), o));
  }
  testing::FakeCloud cloud;
  ProbeAnswerer api;
  core::IoThreads io{1};
};

TEST_F(Probe, TheCloudFindsTheChallengeAndItIsWithdrawnAfter) {
  auto before = std::chrono::system_clock::now();
  auto o = ask(api.Port());
  EXPECT_TRUE(o.reachable);
  EXPECT_EQ(o.outcome, "reachable");
  EXPECT_EQ(o.address, "127.0.0.1:" + std::to_string(api.Port()));
  EXPECT_EQ(o.error, "");
  EXPECT_GE(o.checkedAt, before - 1s);
  ASSERT_EQ(api.seen.size(), 1u);
  // 43 characters of unpadded base64url carry 32 bytes: 256 bits at 6 bits a character need 42.7,
  // rounded up. The strict decode on the next line confirms the alphabet.
  EXPECT_EQ(api.seen[0].size(), 43u);
  EXPECT_TRUE(core::Base64URLDecodeStrict(api.seen[0]));
  EXPECT_EQ(api.withdrawn, 1);
  EXPECT_TRUE(api.challenge.empty());
  auto probes = cloud.Probes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].challenge, api.seen[0]);
  EXPECT_EQ(probes[0].scheme, "http");
  // The streamed message is evaluated on failure alone, so taking element 0 never touches an empty
  // list.
  EXPECT_TRUE(cloud.Violations().empty()) << cloud.Violations()[0];
  // A fresh challenge each time.
  ask(api.Port());
  ASSERT_EQ(api.seen.size(), 2u);
  EXPECT_NE(api.seen[0], api.seen[1]);
}

TEST_F(Probe, EveryKindOfAnswerEndsInTheReport) {
  // This server answers 200 with a login page at the probed port, while the challenge is armed on
  // api. The outcome "other" shows that a successful status is not enough; the body has to be the
  // challenge.
  ProbeAnswerer other(true);
  auto o = ask(other.Port());
  EXPECT_FALSE(o.reachable);
  EXPECT_EQ(o.outcome, "other");

  cloud.SetProbeAnswer(testing::ProbeAnswer::NotPublic);
  o = ask(api.Port());
  EXPECT_EQ(o.outcome, "not-public");
  EXPECT_EQ(o.error, "");

  cloud.SetProbeAnswer(testing::ProbeAnswer::NotJSON);
  o = ask(api.Port());
  EXPECT_EQ(o.outcome, "not-asked");
  EXPECT_EQ(o.error, "an answer that was not JSON");

  // Goes back to the normal probe answer first, so that the 500 set next is the one cause of the
  // failure.
  cloud.SetProbeAnswer(testing::ProbeAnswer::ConnectBack);
  cloud.SetRefusal(testing::CloudRefusal::ServerError);
  o = ask(api.Port());
  EXPECT_EQ(o.outcome, "not-asked");
  EXPECT_EQ(o.error, "the cloud answered 500: upstream exploded");
  // Four calls to ask() and four withdrawals: the challenge is taken back after the probe that met
  // another service and after the failed ones too.
  EXPECT_EQ(api.withdrawn, 4);
}

TEST_F(Probe, TransportFailuresAndTheForcedFamily) {
  // Nothing listens there any more.
  int closed;
  {
    // Lets a server pick a free port and then shuts it down, which gives a port where a connection
    // is refused at once.
    ProbeAnswerer gone;
    closed = gone.Port();
  }
  auto o = ask(api.Port(), "tcp4", "http://127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(o.outcome, "not-asked");
  EXPECT_FALSE(o.reachable);
  // The error has to name the method and the full URL. What follows the colon comes from the
  // system and is not compared, which is why this is a search and not an equality.
  EXPECT_NE(o.error.find("Post \"http://127.0.0.1:" + std::to_string(closed) + "/api/v1/reach/probe\": "),
            std::string::npos)
      << o.error;
  EXPECT_EQ(api.withdrawn, 1);

  // An IPv4 cloud cannot be asked over IPv6.
  o = ask(api.Port(), "tcp6");
  EXPECT_EQ(o.outcome, "not-asked");
  EXPECT_FALSE(o.error.empty());
  EXPECT_TRUE(cloud.Probes().empty());
}

// The mapper as the check sees it.
struct FakeMapper {
  // Atomic because the hooks run on the io threads while the test thread reads the counters.
  // started keeps a second start from happening, and starts shows whether one did.
  std::atomic<bool> started{false};
  std::atomic<int> starts{0};
  bool open = false;
  MapperHooks Hooks() {
    MapperHooks h;
    h.started = [this] { return started.load(); };
    h.start = [this](core::ContextPtr) {
      started = true;
      ++starts;
    };
    // Settled as soon as it is started, so the check doesn't have to wait for a router before it
    // probes.
    h.settled = [this] { return started.load(); };
    h.isOpen = [this](int) { return open; };
    return h;
  }
};

class Task : public ::testing::Test {
 protected:
  // Wires one check to the fixture's servers and hooks. The returned functions point into the
  // fixture, and apiPort may belong to a closed server when a test wants the probe refused.
  TaskOptions options(const testing::StunServer& stun, int apiPort) {
    TaskOptions o;
    o.log = logs.Logger();
    o.stunServers = {stun.Address()};
    o.cloudURL = cloud.URL();
    o.apiAddr = "127.0.0.1:" + std::to_string(apiPort);
    o.publish = [this](const Report& r) {
      // publish may run on an io thread, so the list is guarded. Each report is kept as JSON text,
      // a snapshot that later changes to the report can't alter.
      std::lock_guard lk(mu);
      published.push_back(bj::serialize(r.ToJSON()));
    };
    o.serveProbe = api.Hook();
    o.mapper = mapper.Hooks();
    o.apiWait = 1s;
    o.check.interfaces = [] { return kHome; };
    o.probe.caFile = cloud.CAFile();
    return o;
  }
  testing::LogCapture logs;
  testing::FakeCloud cloud;
  ProbeAnswerer api;
  FakeMapper mapper;
  core::IoThreads io{2};
  std::mutex mu;
  std::vector<std::string> published;
};

TEST_F(Task, APublicAddressNeverStartsTheMapper) {
  // 127.0.0.1 is one of this machine's own addresses.
  testing::StunServer stun(testing::AnswerWith(ip::make_address("127.0.0.1")));
  auto r = runOn(io, CheckOnce(core::Context::Background(), options(stun, api.Port())));
  EXPECT_EQ(r.verdict, "public");
  EXPECT_EQ(r.tavi, "possible");
  EXPECT_EQ(mapper.starts, 0);
  EXPECT_TRUE(
      logs.Has("level=INFO msg=\"not asking the router for a port\" verdict=public "
               "why=\"forwarding a port cannot help from here\""));
  EXPECT_TRUE(logs.Has("level=INFO msg=reachability verdict=public publicIP=127.0.0.1 ipv6=\"\""));
  EXPECT_TRUE(
      logs.Has("level=INFO msg=\"reachable from outside: Tavi works\" advice=\"Tavi funziona: il relay "
               "risponde da internet su 127.0.0.1:" +
               std::to_string(api.Port()) + ".\""));
  // Published once after the classification and once with the conclusion.
  ASSERT_EQ(published.size(), 2u);
  // The first report goes out before the probe, so the verdict is available while the slower
  // outside check is still running.
  EXPECT_EQ(published[0].find("\"outside\""), std::string::npos);
  EXPECT_NE(published[1].find("\"tavi\":\"possible\""), std::string::npos);
}

TEST_F(Task, ANATStartsTheMapperAndItsMappingShapesTheAdvice) {
  testing::StunServer stun(testing::AnswerWith(ip::make_address("203.0.113.9")));
  // Makes the mapper claim an open port although nothing listens there. That selects the advice
  // about the machine's firewall or a second router; with false it would tell the user to forward
  // the port.
  mapper.open = true;
  int closed;
  {
    ProbeAnswerer gone;
    closed = gone.Port();
  }
  auto r = runOn(io, CheckOnce(core::Context::Background(), options(stun, closed)));
  EXPECT_EQ(r.verdict, "nat");
  EXPECT_EQ(mapper.starts, 1);
  ASSERT_TRUE(r.outside);
  EXPECT_EQ(r.outside->outcome, "refused");
  EXPECT_EQ(r.tavi, "not-possible");
  EXPECT_EQ(r.taviAdvice, "Il router dice di inoltrare la porta " + std::to_string(closed) +
                              ", ma da internet non risponde: controlla il firewall di questa macchina, o se il router "
                              "è dietro un altro router.");
  EXPECT_TRUE(logs.Has("level=WARN msg=\"not confirmed reachable from outside\" tavi=not-possible outcome=refused"));
  EXPECT_FALSE(logs.Has("not asking the router"));
  // A started mapper is left alone on the next round.
  runOn(io, CheckOnce(core::Context::Background(), options(stun, closed)));
  EXPECT_EQ(mapper.starts, 1);
}

TEST_F(Task, CGNATLeavesTheRouterAloneAndTheCycleEndsWithTheContext) {
  testing::StunServer stun(testing::AnswerWith(ip::make_address("100.72.1.1")));
  cloud.SetProbeAnswer(testing::ProbeAnswer::NotPublic);
  auto o = options(stun, api.Port());
  // Shortened so that the cycle comes round at least twice within the test.
  o.interval = 200ms;
  auto [ctx, cancel] = core::NewCancelable();
  auto done = asio::co_spawn(io.Executor(), CheckReachability(ctx, o), asio::use_future);
  // Waits up to 100 times 50 ms, about 5 s, for two finished rounds. Running out of time is not an
  // error here; the count below reports it after the cycle has been stopped.
  for (int i = 0; i < 100 && logs.Count("not confirmed reachable") < 2; ++i) std::this_thread::sleep_for(50ms);
  cancel();
  // The cancelled context has to end the coroutine, also from within its pause between rounds. The
  // lambda that collects the log runs only if this fails.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << [&] {
    std::string all;
    for (const auto& l : logs.Lines()) all += l + "\n";
    return all;
  }();
  EXPECT_GE(logs.Count("not confirmed reachable"), 2u);
  EXPECT_EQ(mapper.starts, 0);
  EXPECT_TRUE(
      logs.Has("level=WARN msg=\"this machine is not reachable from the internet\" verdict=cgnat "
               "publicIP=100.72.1.1 ipv6=\"\" advice=\"Il tuo operatore usa CGNAT"));
  EXPECT_TRUE(logs.Has("tavi=not-possible outcome=not-public advice=\"Tavi non è possibile da qui: Il tuo operatore"));
}

TEST_F(Task, NoAnswerAnywhereIsUnknownAndStillStartsTheMapper) {
  testing::StunServer silent([](auto, auto) { return std::vector<uint8_t>{}; });
  auto o = options(silent, api.Port());
  o.stunLimit = 200ms;
  o.cloudURL = "http://127.0.0.1:1";
  auto r = runOn(io, CheckOnce(core::Context::Background(), o));
  EXPECT_EQ(r.verdict, "unknown");
  // An unknown verdict doesn't rule out that a forwarded port would help, so the router is asked
  // as it is for nat; public and cgnat are the verdicts that leave it alone.
  EXPECT_EQ(mapper.starts, 1);
  EXPECT_EQ(r.tavi, "unknown");
  EXPECT_EQ(r.taviAdvice,
            "Non ho potuto verificarlo da fuori: il cloud di Vistrel non ha risposto. Riprovo più tardi.");
  EXPECT_TRUE(logs.Has("level=INFO msg=\"reachability unknown\" advice=\"Non sono riuscito"));
}

}  // namespace
}  // namespace vistrel::reach
