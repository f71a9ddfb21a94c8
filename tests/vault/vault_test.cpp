// The vault's keys and blob against independent answers, the passphrase's
// normal form, and how the vault's cameras become targets.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "core/encoding.hpp"
#include "vault/vault.hpp"

namespace vistrel::vault {
namespace {

namespace bj = boost::json;

// Follows the vault's chain from end to end: a passphrase and salt become a master secret, that
// becomes two keys, one of them seals and opens the blob, and the opened text is parsed into
// targets. The small helpers turn the hex and JSON strings of the vector file into bytes and back.
// Apart from that file, the tests share no state, and they use low KDF costs where the cost itself
// is not under test.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(core::HexValue(h[i]) << 4 | core::HexValue(h[i + 1])));
  return out;
}
std::string hex(std::string_view s) {
  return core::HexEncode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// A missing key or a value of another type throws, so a malformed vector fails the test instead of
// comparing empty text.
std::string str(const bj::value& o, std::string_view k) {
  return std::string(o.as_object().at(k).as_string());
}

TEST(VaultKeys, KnownAnswers) {
  // Argon2id, version 0x13, from the reference implementation's own tests.
  auto master = MasterSecret("password", "somesalt", 65536, 2, 1);
  ASSERT_TRUE(master) << master.error().Text();
  EXPECT_EQ(hex(*master), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");

  std::ifstream f(VISTREL_VECTORS);
  std::stringstream ss;
  ss << f.rdbuf();
  auto cases = bj::parse(ss.str()).as_object().at("vault").as_array();
  // Without this an empty list would skip the loop and pass with nothing checked.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(str(c, "name"));
    auto keys = KeysFromMaster(unhex(str(c, "master"))).value();
    EXPECT_EQ(hex(keys.authKey), str(c, "authKey"));
    EXPECT_EQ(hex(keys.vaultKey), str(c, "vaultKey"));
    auto blob = core::Base64Decode(str(c, "blob")).value();
    // With the nonce given, Seal has one right answer and can be compared byte for byte; the next
    // line checks the opposite direction on the same blob.
    EXPECT_EQ(Seal(keys.vaultKey, str(c, "plaintext"), unhex(str(c, "nonce"))).value(), blob);
    EXPECT_EQ(Open(keys.vaultKey, blob).value(), str(c, "plaintext"));
  }
}

TEST(VaultKeys, ComposedAndDecomposedPassphrasesOpenTheSameVault) {
  const std::string salt(16, 's');
  const std::string composed = "Caf\xc3\xa9 \xc3\x85ngstr\xc3\xb6m";       // é, Å, ö as one code point each
  const std::string decomposed = "Cafe\xcc\x81 A\xcc\x8angstro\xcc\x88m";  // base letters and combining marks
  ASSERT_NE(composed, decomposed);
  EXPECT_EQ(NFC(decomposed), composed);
  auto a = DeriveKeys(composed, salt, 64, 1, 1).value();
  auto b = DeriveKeys(decomposed, salt, 64, 1, 1).value();
  EXPECT_EQ(a.vaultKey, b.vaultKey);
  EXPECT_EQ(a.authKey, b.authKey);
  auto blob = Seal(a.vaultKey, R"({"schema":1})").value();
  EXPECT_EQ(Open(b.vaultKey, blob).value(), R"({"schema":1})");
  // Normalising must not strip accents: a different word has to give a different key.
  EXPECT_NE(DeriveKeys("Cafe", salt, 64, 1, 1).value().vaultKey, a.vaultKey);
  // The byte FF cannot occur in UTF-8, and such input comes back unchanged instead of failing.
  EXPECT_EQ(NFC("\xff not UTF-8"), "\xff not UTF-8");
}

TEST(VaultKeys, ParametersAndBlobsRefused) {
  EXPECT_EQ(DeriveKeys("p", std::string(15, 's'), 64, 1, 1).error().Text(), "vault: salt must be 16 bytes, got 15");
  // Each tuple sets one of the three parameters to zero, so each check is exercised by itself.
  for (auto [m, t, p] : {std::tuple{0u, 1u, 1}, {64u, 0u, 1}, {64u, 1u, 0}}) {
    EXPECT_EQ(DeriveKeys("p", std::string(16, 's'), m, t, uint8_t(p)).error().Text(),
              "vault: incomplete KDF parameters");
  }
  EXPECT_FALSE(DeriveKeys("p", std::string(16, 's'), kMaxMemoryKiB + 1, 1, 1));
  EXPECT_FALSE(DeriveKeys("p", std::string(16, 's'), 64, kMaxIterations + 1, 1));
  // Argon2 needs at least 8 KiB per lane, so four lanes need 32 KiB and the 8 asked for here is
  // too little.
  EXPECT_TRUE(DeriveKeys("p", std::string(16, 's'), 8, 1, 4));  // raised to the least the lanes take

  auto keys = DeriveKeys("right", std::string(16, 's'), 64, 1, 1).value();
  auto wrong = DeriveKeys("wrong", std::string(16, 's'), 64, 1, 1).value();
  auto blob = Seal(keys.vaultKey, "{}").value();
  // Empty input is not an error: it opens to empty text, which Parse in turn accepts as schema 1.
  EXPECT_EQ(Open(keys.vaultKey, "").value(), "");
  EXPECT_EQ(Open(keys.vaultKey, blob.substr(0, 28)).error().Text(), "vault: blob is too short to be one");
  // The first byte is the format number; replacing it with 2 must be reported as an unknown
  // format, not as a wrong passphrase.
  EXPECT_EQ(Open(keys.vaultKey, "\x02" + blob.substr(1)).error().Text(),
            "vault: unknown format 2; this build is too old to open it");
  EXPECT_TRUE(Open(wrong.vaultKey, blob).error().Is(ErrWrongPassphrase));
  EXPECT_EQ(Open(wrong.vaultKey, blob).error().Text(),
            "vault: could not be opened — wrong passphrase, or the data has been altered");
  std::string altered = blob;
  // Flipping one bit of the last byte gives the same error as a wrong key, because authentication
  // cannot tell the two apart.
  altered.back() = char(altered.back() ^ 1);
  EXPECT_TRUE(Open(keys.vaultKey, altered).error().Is(ErrWrongPassphrase));
}

TEST(VaultData, ParseAndTargets) {
  EXPECT_EQ(Parse("").value().schema, 1);
  // Empty text counts as schema 1, but JSON that leaves the schema out counts as 0 and is refused.
  EXPECT_EQ(Parse(R"({"cameras":[]})").error().Text(), "vault: unknown schema 0; this build is too old to open it");
  EXPECT_TRUE(Parse("{").error().Text().starts_with("vault: contents are not the JSON expected: "));
  EXPECT_TRUE(Parse(R"({"schema":1,"cameras":[{"host":5}]})")
                  .error()
                  .Text()
                  .starts_with("vault: contents are not the JSON expected: "));

  auto d = Parse(R"({"schema":1,"relayToken":"rt","cameras":[
      {"id":"1","name":"Manual","host":"10.0.0.1","manualRtspUri":"rtsp://10.0.0.2:8554/a","rtspUri":"rtsp://10.0.0.3/b"},
      {"id":"2","host":"10.0.0.4","rtspUri":"rtsp://10.0.0.5:70000/x"},
      {"id":"3","name":"Plain","host":"10.0.0.6","rtspUri":"not a url"},
      {"id":"4","name":"Gone","host":"10.0.0.7","deleted":true},
      {"id":"5","name":"No host"},
      {"id":"6","name":"V6","host":"x","rtspUri":"rtsp://[fe80::1]:556/"},
      {"id":"7","name":"Open zones","host":"10.0.0.8","privacy":{"zones":[]}},
      {"id":"8","name":"Empty object","host":"10.0.0.9","privacy":{}},
      {"id":"9","name":"Text","host":"10.0.0.10","privacy":"x"},
      {"id":"10","name":"Zone","host":"10.0.0.11","privacy":{"zones":[[[0,0],[1,0],[1,1]]]}}]})");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d->relayToken, "rt");
  // Ten cameras give eight targets: the deleted one and the one with no address are left out.
  // Manual shows manualRtspUri winning over rtspUri and host. The second camera has no name and
  // takes its address, and its port 70000 is out of range, so 554 is used. An empty zones list
  // means no privacy, while an empty object or a bare string counts as privacy being on.
  std::vector<Target> want{
      {"Manual", "10.0.0.2", 8554, false},    {"10.0.0.5", "10.0.0.5", 554, false},
      {"Plain", "10.0.0.6", 554, false},      {"V6", "fe80::1", 556, false},
      {"Open zones", "10.0.0.8", 554, false}, {"Empty object", "10.0.0.9", 554, true},
      {"Text", "10.0.0.10", 554, true},       {"Zone", "10.0.0.11", 554, true},
  };
  EXPECT_EQ(d->Targets(), want);
  EXPECT_EQ(want[3].Addr(), "[fe80::1]:556");
}

}  // namespace
}  // namespace vistrel::vault
