/*
 * Checks the editing of a relay's credential at two levels: EditCredential, which turns JSON text
 * into new JSON text, and writeCredential, which applies that edit to a file on disk. The text
 * tests pin the output down to the byte. The file tests then use EditCredential's result as their
 * expected content and look at what surrounds it: the backup copy, file modes, symbolic links and
 * a separate key file. They run in the temporary directory of ConfigTest, and one passes the
 * written file to Load to show that the relay reads the same values back.
 */
#include "config/credential.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "config/fixture.hpp"
#include "core/atomic_file.hpp"

namespace vistrel::config {
namespace {

namespace fs = std::filesystem;

// The fields are positional: tunnelId, tunnelToken, rosterKey, tunnelAddr. The token holds a
// quote, a slash and a plus because the expected JSON escapes the quote and leaves the other two
// as they are.
const CredentialKeys kCred{"relay-7", "tok\"en/+", "cHJpedP0SV3tESacEB7lBITmAZ2uf9P1MLRkd1K8HWCv", "rv.test:443"};

TEST(EditCredential, SetsTheCredentialAndWritesEveryKeyInOrder) {
  const std::string key = "cHJpedP0SV3tESacEB7lBITmAZ2uf9P1MLRkd1K8HWCv";
  struct Case {
    std::string name;
    std::string in;
    std::string want;
    // Cases that leave this out use kCred; the one without a rendezvous address passes its own set
    // with an empty tunnelAddr.
    CredentialKeys cred = kCred;
  };
  for (const auto& c : std::vector<Case>{
           {"comment keys and unknown keys stay, nested objects sorted too",
            "{\r\n  \"//\": \"the relay in the shed\",\r\n  \"tunnelId\": \"old\", \"apiAddr\": \":9000\",\r\n"
            "  \"futureKey\": {\"b\": [1, {\"y\": 2.5, \"x\": null}], \"a\": \"<&>\"}, \"cameras\": []}",
            "{\n  \"//\": \"the relay in the shed\",\n  \"apiAddr\": \":9000\",\n  \"cameras\": [],\n"
            "  \"futureKey\": {\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"b\": [\n      1,\n      {\n"
            "        \"x\": null,\n        \"y\": 2.5\n      }\n    ]\n  },\n  \"rosterKey\": \"" +
                key +
                "\",\n"
                "  \"tunnelAddr\": \"rv.test:443\",\n  \"tunnelId\": \"relay-7\",\n  \"tunnelToken\": "
                "\"tok\\\"en/+\"\n}\n"},
           {"null is an empty object", "null",
            "{\n  \"rosterKey\": \"" + key +
                "\",\n  \"tunnelAddr\": \"rv.test:443\",\n"
                "  \"tunnelId\": \"relay-7\",\n  \"tunnelToken\": \"tok\\\"en/+\"\n}\n"},
           {"no rendezvous address: an old one is left alone",
            R"({"tunnelAddr": "old.test:1", "rosterKey": "k"})",
            "{\n  \"rosterKey\": \"" + key +
                "\",\n  \"tunnelAddr\": \"old.test:1\",\n"
                "  \"tunnelId\": \"relay-7\",\n  \"tunnelToken\": \"tok\\\"en/+\"\n}\n",
            {kCred.tunnelId, kCred.tunnelToken, kCred.rosterKey, ""}},
           // The loader reads "tunnelid" after "tunnelId"; left old, it would win.
           {"another spelling of a key gets the new value too", R"({"tunnelid": ["x"], "TUNNELTOKEN": 5})",
            "{\n  \"TUNNELTOKEN\": \"tok\\\"en/+\",\n  \"rosterKey\": \"" + key +
                "\",\n"
                "  \"tunnelAddr\": \"rv.test:443\",\n  \"tunnelId\": \"relay-7\",\n  \"tunnelToken\": "
                "\"tok\\\"en/+\",\n"
                "  \"tunnelid\": \"relay-7\"\n}\n"},
       }) {
    auto got = EditCredential(c.in, c.cred);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Input is refused as a whole rather than repaired: comments, a trailing comma, a top level that
// is not an object, empty text, a second value after the first, and a byte order mark. A bare null
// is the exception and counts as an empty object in the test above. 1e999 is valid JSON syntax but
// lies beyond the range of a double, which ends near 1.8e308.
TEST(EditCredential, RefusesWhatItCannotWriteBack) {
  for (const std::string in :
       {"{\"a\": 1, /* note */ \"b\": 2}", "{\"a\": 1,}", "// x\n{}", "[]", "\"text\"", "", "{} {}", "\xEF\xBB\xBF{}",
        // JSON cannot write it back; null would lose it
        "{\"a\": [1e999]}"}) {
    EXPECT_FALSE(EditCredential(in, kCred)) << in;
  }
}

using WriteCredential = testing::ConfigTest;

// The mask drops the file type bits and keeps the nine permission bits. stat() follows symbolic
// links, and if it fails the zeroed struct yields mode 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(WriteCredential, KeepsTheOldFileBesideAndTheMode) {
  const std::string old = "{\r\n  \"//\": \"mine\",\r\n  \"cloudUrl\": \"https://c.test\"\r\n}";
  std::string path = Write("relay.json", old);
  ::chmod(path.c_str(), 0640);
  auto w = writeCredential(path, kCred);
  ASSERT_TRUE(w) << w.error().Text();
  // An empty rosterKeyFile in the result means that the configuration names no key file, so the
  // key went into the configuration itself.
  EXPECT_EQ(w->rosterKeyFile, "");
  // The copy must match byte for byte, CRLF line ends included, although the edited file is
  // written with LF.
  EXPECT_EQ(core::ReadFile(path + ".bak").value(), old);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(modeOf(path + ".bak"), 0640u);
  EXPECT_EQ(core::ReadFile(path).value(), EditCredential(old, kCred).value());
  // No temporary file of this name may stay beside the configuration after a successful write.
  EXPECT_FALSE(fs::exists(dir_ / ".relay.json.new"));

  // The relay reads back what was written.
  Set("BRENVOX_RELAY_CONFIG", path);
  auto cfg = Load({"-discovery=false"});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->TunnelID, kCred.tunnelId);
  EXPECT_EQ(cfg->TunnelToken, kCred.tunnelToken);
  EXPECT_EQ(cfg->TunnelAddr, kCred.tunnelAddr);
  EXPECT_EQ(cfg->RosterKey, kCred.rosterKey);
  // The "//" key survives the edit, but the loader takes it as a comment and does not list it as
  // unknown.
  EXPECT_TRUE(cfg->UnknownKeys.empty());

  // A second write keeps the first result as the copy.
  std::string first = core::ReadFile(path).value();
  ASSERT_TRUE(writeCredential(path, {"relay-8", "t2", kCred.rosterKey, ""}));
  // One earlier version is kept: the text the test began with has now been replaced in .bak by the
  // result of the first write.
  EXPECT_EQ(core::ReadFile(path + ".bak").value(), first);
}

TEST_F(WriteCredential, AFileThatDoesNotParseIsNeverTouched) {
  const std::string old = "{\n  // a comment a person wrote\n  \"apiAddr\": \":9000\"\n}\n";
  std::string path = Write("relay.json", old);
  auto w = writeCredential(path, kCred);
  ASSERT_FALSE(w);
  // rfind with position 0 tests for a prefix, so the parser's own detail after the colon is left
  // open.
  EXPECT_EQ(w.error().Text().rfind(path + " is not JSON this can edit: ", 0), 0u) << w.error().Text();
  EXPECT_EQ(core::ReadFile(path).value(), old);
  // The refusal has to come before the backup step, or a failed edit could overwrite a good
  // earlier copy.
  EXPECT_FALSE(fs::exists(path + ".bak"));

  auto missing = writeCredential((dir_ / "none.json").string(), kCred);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos);
}

TEST_F(WriteCredential, AReadOnlyFileIsRewrittenOnlyByWhoMayWriteIt) {
  const std::string old = "{}";
  std::string path = Write("relay.json", old);
  ::chmod(path.c_str(), 0400);
  auto w = writeCredential(path, kCred);
  // Root is not bound by permission bits, so the expected outcome depends on who runs the test.
  // Replacing a file by rename needs write permission on the directory, not on the file, so the
  // refusal for other users must come from looking at the file itself.
  if (::geteuid() == 0) {
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(modeOf(path), 0400u);
  } else {
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().Text().find("permission denied"), std::string::npos) << w.error().Text();
    EXPECT_EQ(core::ReadFile(path).value(), old);
    EXPECT_FALSE(fs::exists(path + ".bak"));
  }
}

TEST_F(WriteCredential, ALinkedFileIsEditedWhereItLies) {
  std::string real = Write("etc/relay.json", "{}\n");
  fs::create_symlink(real, dir_ / "relay.json");
  ASSERT_TRUE(writeCredential((dir_ / "relay.json").string(), kCred));
  // Renaming a new file over the link would turn it into a regular file and leave the real one
  // unchanged. The link must therefore be resolved first, which also puts the .bak next to the
  // real file.
  EXPECT_TRUE(fs::is_symlink(dir_ / "relay.json"));
  EXPECT_NE(core::ReadFile(real).value().find("relay-7"), std::string::npos);
  EXPECT_EQ(core::ReadFile(real + ".bak").value(), "{}\n");
}

TEST_F(WriteCredential, AKeyFileTheConfigurationNamesGetsTheKey) {
  std::string keyFile = Write("keys/roster.key", "old-key\n");
  ::chmod(keyFile.c_str(), 0600);
  const std::string old = "{\"rosterKeyFile\": \"" + keyFile + "\", \"rosterKey\": \"stale\"}\n";
  std::string path = Write("relay.json", old);
  auto w = writeCredential(path, kCred);
  ASSERT_TRUE(w) << w.error().Text();
  // With rosterKeyFile set, the key goes to that file, followed by a newline, and the caller is
  // told which file was changed. The key file gets its own .bak and keeps its mode.
  EXPECT_EQ(w->rosterKeyFile, keyFile);
  EXPECT_EQ(core::ReadFile(keyFile).value(), kCred.rosterKey + "\n");
  EXPECT_EQ(core::ReadFile(keyFile + ".bak").value(), "old-key\n");
  EXPECT_EQ(modeOf(keyFile), 0600u);
  std::string now = core::ReadFile(path).value();
  // The inline rosterKey stays as it was. That does no harm when loading, because the key file
  // takes precedence over it.
  EXPECT_NE(now.find("\"rosterKey\": \"stale\""), std::string::npos) << now;

  // A key file that is not there yet is made owner-only.
  std::string fresh = (dir_ / "fresh.key").string();
  std::string path2 = Write("two.json", "{\"rosterKeyFile\": \"" + fresh + "\"}");
  ASSERT_TRUE(writeCredential(path2, kCred));
  EXPECT_EQ(core::ReadFile(fresh).value(), kCred.rosterKey + "\n");
  EXPECT_EQ(modeOf(fresh), 0600u);
}

}  // namespace
}  // namespace vistrel::config
