/*
 * Starts a TLS server in-process and checks which certificate a client is shown for the server
 * name it sends. The openssl command writes certificates into a temporary directory; they are
 * loaded into contexts and handed to the server as a fixed context, through a callback that picks
 * by name, or both. A small client or the curl command then requests /who, whose handler echoes
 * what the server recorded about the connection, so certificate and request can be compared. The
 * contexts are declared before the server in each test and so outlive it.
 */
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "net/fixture.hpp"
#include "net/http.hpp"
#include "net/raw_client.hpp"
#include "net/tls.hpp"

namespace vistrel::net {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using testing::TestServer;

// Self-signed P-256 certificates made by the openssl command, one per name.
class Certs {
 public:
  Certs() {
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vistrel-net-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Certs() { fs::remove_all(dir_); }

  // The name goes unquoted into a shell command, so it must hold no shell characters. A failed
  // ASSERT_EQ leaves this method, not the test that called it.
  void Make(const std::string& name) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                      Key(name) + " -out " + Cert(name) + " -subj /CN=" + name + " -addext subjectAltName=DNS:" + name +
                      " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  // A failed load is recorded and gives a null context. ASSERT_TRUE cannot be used here, since it
  // needs a function that returns void.
  TLSContext Load(const std::string& name) const {
    auto r = LoadServerTLS(Cert(name), Key(name));
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : nullptr;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

struct Seen {
  std::string commonName;  // of the certificate the server presented
  std::string body;
};

// One HTTPS request, with the given server name (none when empty).
Seen fetch(int port, const std::string& serverName) {
  boost::asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  // The certificates are self-signed and may be for another name, so the client accepts whatever
  // comes and leaves the judging to the test.
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> s(io, ctx);
  s.lowest_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  // The name travels in the client's first handshake message, so it must be set before
  // handshake().
  if (!serverName.empty()) SSL_set_tlsext_host_name(s.native_handle(), serverName.c_str());
  s.handshake(ssl::stream_base::client);
  Seen seen;
  // The get1 call hands over a reference of its own, released by X509_free below.
  if (X509* cert = SSL_get1_peer_certificate(s.native_handle())) {
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    seen.commonName = cn;
    X509_free(cert);
  }
  // Connection: close makes the server end the stream, which is what ends the read loop below.
  std::string req = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  boost::system::error_code ec;
  std::string resp;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    resp.append(buf, n);
    if (ec) break;
  }
  auto split = resp.find("\r\n\r\n");
  if (split != std::string::npos) seen.body = resp.substr(split + 4);
  return seen;
}

// Runs a command and gives its standard output.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A command ended by a signal gives -1. If popen fails, status is left as the caller set it.
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

Handler who() {
  return [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Reply(200, "text/plain", "tls=" + std::to_string(r.tls) + " sni=" + r.tlsServerName);
  };
}

TEST(TLS, CertificateChosenPerHandshake) {
  Certs certs;
  for (const char* n : {"a.test", "b.test", "fallback.test"}) certs.Make(n);
  TLSContext a = certs.Load("a.test");
  TLSContext b = certs.Load("b.test");
  std::atomic<int> asked{0};
  ServerOptions o;
  o.handler = who();
  o.tls = certs.Load("fallback.test");
  // The captures are by reference and the count is atomic because the callback runs while the
  // server handles connections. Null means no choice, and o.tls is used: other.test gets
  // fallback.test's certificate.
  o.chooseCertificate = [&](std::string_view name) -> TLSContext {
    ++asked;
    if (name == "a.test") return a;
    if (name == "b.test") return b;
    return nullptr;
  };
  TestServer srv(o);

  struct Case {
    std::string sni, cn;
  };
  for (const Case& c : {Case{"a.test", "a.test"}, Case{"b.test", "b.test"}, Case{"other.test", "fallback.test"},
                        Case{"", "fallback.test"}}) {
    SCOPED_TRACE("sni " + c.sni);
    Seen seen = fetch(srv.Port(), c.sni);
    EXPECT_EQ(seen.commonName, c.cn);
    EXPECT_EQ(seen.body, "tls=1 sni=" + c.sni);
  }
  // Three cases send a name; whether the callback is also asked when there is none is left open.
  EXPECT_GE(asked.load(), 3);
}

TEST(TLS, CurlVerifiesTheChosenCertificate) {
  Certs certs;
  certs.Make("a.test");
  certs.Make("b.test");
  TLSContext a = certs.Load("a.test");
  TLSContext b = certs.Load("b.test");
  ServerOptions o;
  o.handler = who();
  o.chooseCertificate = [&](std::string_view name) -> TLSContext { return name == "b.test" ? b : a; };
  TestServer srv(o);
  std::string port = std::to_string(srv.Port());

  // --resolve sends the name to loopback without DNS while curl still uses it for the handshake
  // and the check. A self-signed certificate serves as its own authority through --cacert.
  auto curl = [&](const std::string& name, const std::string& ca, int* status) {
    return run("curl -sS --max-time 5 --noproxy '*' --cacert " + certs.Cert(ca) + " --resolve " + name + ":" + port +
                   ":127.0.0.1 https://" + name + ":" + port + "/who 2>/dev/null",
               status);
  };
  int status = -1;
  EXPECT_EQ(curl("b.test", "b.test", &status), "tls=1 sni=b.test");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(curl("a.test", "a.test", &status), "tls=1 sni=a.test");
  EXPECT_EQ(status, 0);
  // The server would show b.test's certificate, which a.test's does not vouch for.
  curl("b.test", "a.test", &status);
  EXPECT_NE(status, 0);
}

TEST(TLS, PlainServerWithCallerSettings) {
  Certs certs;
  certs.Make("only.test");
  ServerOptions o;
  o.handler = who();
  o.tls = certs.Load("only.test");
  // Long enough for fetch() to finish, and well inside the two seconds the silent client waits
  // below.
  o.limits.readHeaderTimeout = std::chrono::milliseconds(300);
  TestServer srv(o);
  Seen seen = fetch(srv.Port(), "only.test");
  EXPECT_EQ(seen.commonName, "only.test");
  EXPECT_EQ(seen.body, "tls=1 sni=only.test");

  // A client that connects and never says hello is dropped at the header
  // time limit, and the failed handshake is logged.
  testing::RawConn silent(srv.Port());
  EXPECT_TRUE(silent.WaitClosed(std::chrono::seconds(2)));
  // The log line may be written a little after the client sees the connection close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(srv.logs.Find("http: TLS handshake error"), "");
}

}  // namespace
}  // namespace vistrel::net
