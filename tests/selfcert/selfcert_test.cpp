#include "selfcert/selfcert.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"

namespace vistrel::selfcert {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SelfCert : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vistrel-selfcert-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    cert_ = (dir_ / "conf" / "tls-cert.pem").string();
    key_ = (dir_ / "conf" / "tls-key.pem").string();
    opts_.interfaceAddrs = [this] { return addrs_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What openssl sees in the certificate, for checks made by a real peer.
  std::string opensslText() {
    std::string out = (dir_ / "text").string();
    std::string cmd = "openssl x509 -in " + cert_ + " -noout -text > " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return *core::ReadFile(out);
  }

  mode_t mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path dir_;
  std::string cert_, key_;
  std::optional<std::vector<std::string>> addrs_ = std::vector<std::string>{"192.168.1.5", "fe80::1", "127.0.0.1"};
  Options opts_;
};

TEST_F(SelfCert, MadeOnceThenKeptAndReissuedWithTheSameKey) {
  auto first = Ensure(cert_, key_, {"relay.example"}, opts_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->made);
  EXPECT_EQ(first->fingerprint.size(), 44u);
  EXPECT_EQ(mode(key_), 0600u);
  EXPECT_EQ(mode(cert_), 0644u);
  std::string keyPEM = *core::ReadFile(key_);
  EXPECT_EQ(keyPEM.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);

  std::string text = opensslText();
  for (const char* want : {"CN = Vistrel relay", "O = Brenvox", "DNS:localhost", "DNS:relay.example",
                           "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "IP Address:192.168.1.5", "CA:TRUE",
                           "Digital Signature, Certificate Sign", "TLS Web Server Authentication", "prime256v1"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(text.find("fe80"), std::string::npos);

  auto again = Ensure(cert_, key_, {"relay.example"}, opts_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->made);
  EXPECT_EQ(again->fingerprint, first->fingerprint);

  // A new address or another public host: new certificate, same key.
  addrs_->push_back("10.0.0.9");
  auto moved = Ensure(cert_, key_, {"203.0.113.7"}, opts_);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->made);
  EXPECT_EQ(moved->fingerprint, first->fingerprint);
  EXPECT_EQ(*core::ReadFile(key_), keyPEM);
  text = opensslText();
  EXPECT_NE(text.find("IP Address:203.0.113.7"), std::string::npos);
  EXPECT_NE(text.find("IP Address:10.0.0.9"), std::string::npos);
}

TEST_F(SelfCert, ReissuedWithinThirtyDaysOfItsEnd) {
  ASSERT_TRUE(Ensure(cert_, key_, {}, opts_));
  auto later = opts_;
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * (3650 - 31)); };
  auto fine = Ensure(cert_, key_, {}, later);
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->made);
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * (3650 - 29)); };
  auto near = Ensure(cert_, key_, {}, later);
  ASSERT_TRUE(near);
  EXPECT_TRUE(near->made);
}

TEST_F(SelfCert, RefusesKeysItCannotUseAndReplacesForeignCertificates) {
  fs::create_directories(dir_ / "conf");
  std::string cmd = "openssl genrsa -traditional -out " + key_ + " 2048 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = Ensure(cert_, key_, {}, opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), key_ + " exists but is not an EC private key this can read");
  EXPECT_FALSE(fs::exists(cert_));

  // A certificate made for another key is replaced, the key kept.
  fs::remove(key_);
  ASSERT_TRUE(Ensure(cert_, key_, {}, opts_));
  std::string otherKey = (dir_ / "other-key.pem").string();
  ASSERT_TRUE(Ensure(cert_, otherKey, {}, opts_));
  auto back = Ensure(cert_, key_, {}, opts_);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->made);
}

TEST_F(SelfCert, SubjectsAndDefaultPaths) {
  auto s = subjects({"203.0.113.7", "cam.example", "", "::ffff:10.1.2.3"}, [] {
    return std::optional<std::vector<std::string>>({"192.168.1.5", "169.254.3.3", "::1"});
  });
  EXPECT_EQ(s.names, (std::vector<std::string>{"cam.example", "localhost"}));
  EXPECT_EQ(s.ips, (std::vector<std::string>{"10.1.2.3", "127.0.0.1", "192.168.1.5", "203.0.113.7", "::1"}));
  auto none = subjects({}, [] { return std::optional<std::vector<std::string>>(); });
  EXPECT_EQ(none.ips, (std::vector<std::string>{"127.0.0.1", "::1"}));

  EXPECT_EQ(defaultPaths("").cert, "./tls-cert.pem");
  fs::create_directories(dir_ / "conf");
  fs::create_directories(dir_ / "fallback");
  std::string cfg = (dir_ / "conf" / "relay.json").string();
  auto p = defaultPaths(cfg, (dir_ / "fallback").string(), [](const std::string&) { return true; });
  EXPECT_EQ(p.key, (dir_ / "conf" / "tls-key.pem").string());
  p = defaultPaths(cfg, (dir_ / "fallback").string(), [](const std::string&) { return false; });
  EXPECT_EQ(p.cert, (dir_ / "fallback" / "tls-cert.pem").string());
  EXPECT_TRUE(writable(dir_.string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// The directories that hold the key keep the mode their owner gave them;
// the ones made for it are owner-only, every level of them.
TEST_F(SelfCert, DirectoriesKeepTheirModeAndNewOnesAreOwnerOnly) {
  fs::create_directories(dir_ / "conf");
  ::chmod((dir_ / "conf").c_str(), 0700);
  ASSERT_TRUE(Ensure(cert_, key_, {}, opts_));
  EXPECT_EQ(mode((dir_ / "conf").string()), 0700u);

  ::chmod((dir_ / "conf").c_str(), 0750);
  std::string nested = (dir_ / "conf" / "a" / "b").string();
  ASSERT_TRUE(Ensure(nested + "/tls-cert.pem", nested + "/tls-key.pem", {}, opts_));
  EXPECT_EQ(mode((dir_ / "conf").string()), 0750u);
  EXPECT_EQ(mode((dir_ / "conf" / "a").string()), 0700u);
  EXPECT_EQ(mode(nested), 0700u);
}

}  // namespace
}  // namespace vistrel::selfcert
