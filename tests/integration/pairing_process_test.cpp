// `relay pair` and `relay login` as a person runs them: the built binary on
// a terminal of its own against the fake cloud and a fake Google, approved
// by a "phone", signed in by a pasted link or the device flow, and stopped
// with Ctrl-C at every wait.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "config/config.hpp"
#include "config/credential.hpp"
#include "core/atomic_file.hpp"
#include "fixtures/fake_cloud.hpp"
#include "fixtures/fake_google.hpp"
#include "qr/decode.hpp"
#include "qr/qr.hpp"
#include "roster/seal.hpp"
#include "support/child_process.hpp"
#include "support/pty_process.hpp"

// POSIX leaves it to the program to declare environ. It has to stand outside the namespaces:
// declared inside, it would name another variable that nothing defines.
extern char** environ;

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GoogleStep;
using testing::PtyProcess;

using Env = std::map<std::string, std::optional<std::string>>;

// Applies to each wait on its own, not to a whole test. LoginWithGoogleBacksOffOnSlowDown needs
// more and gives 60 s.
constexpr auto kLimit = 20s;
const std::string kEmail = "owner@example.test";

// These texts are compared byte for byte. kStoppedPair has no leading newline, so its case adds
// the one that ends the waiting line; kStoppedLogin has it already, since login's prompt and its
// waiting line both leave the cursor in mid-line.
const std::string kStoppedPair = "  Stopped waiting. Nothing was changed; run `relay pair` again when ready.\n";
const std::string kStoppedLogin = "\n  Stopped. Nothing was changed.\n";
const std::string kPrompt = "  link or code: ";
const std::string kExpired = "fatal: that code expired or was refused — run `relay pair` again\n";

// A file that can't be read gives a text that no config holds, so a comparison fails with a
// readable message instead of stopping the test.
std::string readFile(const std::string& p) {
  return core::ReadFile(p).value_or("<missing>");
}

// What follows the credential's lines when pair wrote it in.
std::string writtenTail(const std::string& path) {
  return "  Written into " + path +
         " (the previous file is beside it, as .bak).\n"
         "  That is the whole tunnel configuration; restart the relay.\n\n"
         "  Then add the cameras from the phone or the desktop app: this machine now\n"
         "  reads its camera list from the account without a passphrase. Delete\n"
         "  vaultEmail and vaultPassphraseFile if they are still in there.\n\n";
}

// The credential as the command showed it.
struct Shown {
  // The order here is that of the screen, with addr before rosterKey. expectWritten hands the same
  // values to EditCredential with rosterKey before addr, so an initializer list can't be carried
  // over from one to the other.
  std::string relayId, token, addr, rosterKey;
};

// Picks the values out of the block of aligned lines, with the spacing as part of the match. The
// tunnelAddr line is optional: without it the group stays unmatched and addr becomes an empty
// string. No block at all gives nullopt.
std::optional<Shown> shownCredential(const std::string& out) {
  std::smatch m;
  static const std::regex rx(
      "      tunnelId:     (\\S+)\n      tunnelToken:  (\\S+)\n(?:      tunnelAddr:   (\\S+)\n)?      rosterKey:    "
      "(\\S+)\n");
  if (!std::regex_search(out, m, rx)) return std::nullopt;
  return Shown{m[1], m[2], m[3], m[4]};
}

// GoogleTest makes a new fixture for each test, so every test starts with a fresh fake cloud and
// account. Tests that loop over cases share one cloud among them, and settings made for one case
// have to be undone before the next, as in PairThatEndsWithoutACredentialChangesNothing.
class ConsoleCommands : public ::testing::Test {
 protected:
  ConsoleCommands() : cloud_(cloudOptions()) {}
  static testing::FakeCloudOptions cloudOptions() {
    testing::FakeCloudOptions o;
    o.kdf = {1024, 1, 1};  // the vault is not used here
    return o;
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vistrel-pairing-it-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // What the fakes objected to fails a test even if the command's output was right. front() is
    // evaluated only when the check fails, so the list then has an entry.
    EXPECT_TRUE(account().Violations().empty()) << account().Violations().front();
    EXPECT_TRUE(cloud_.Violations().empty()) << cloud_.Violations().front();
  }

  testing::FakeAccount& account() { return cloud_.Account(); }

  // The temporary stream is closed at the end of its statement, so the content is in the file
  // before the mode is set and the command starts. Calling this again under the same name puts the
  // starting content back for the next case.
  std::string writeConfig(const std::string& content, const std::string& name = "relay.json") {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), 0600);
    return p;
  }

  // Builds the environment so that the tester's own setup stays out: HOME and XDG_CONFIG_HOME lead
  // into the test's directory, and an entry without a value is for a variable the command must not
  // see. extra comes last and wins, which is how googleEnv puts back the client that is taken out
  // here.
  std::unique_ptr<PtyProcess> start(const std::vector<std::string>& args, const Env& extra = {}) {
    Env env{{"SSL_CERT_FILE", cloud_.CAFile()},
            {"HOME", dir_.string()},
            {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
            {"VISTREL_GOOGLE_DEVICE_CLIENT_ID", std::nullopt},
            {"VISTREL_GOOGLE_DEVICE_CLIENT_SECRET", std::nullopt}};
    for (char** v = environ; *v; ++v) {
      // From BRENVOX_RELAY_CONFIG=/etc/x the key BRENVOX_RELAY_CONFIG is cut and marked as unset.
      // PairWithoutWritingShowsTheSecretsOnce counts on that: a config path from outside would
      // tell -write which file to use.
      std::string kv = *v;
      if (kv.starts_with("BRENVOX_RELAY_")) env[kv.substr(0, kv.find('='))] = std::nullopt;
    }
    for (const auto& [k, v] : extra) env[k] = v;
    return std::make_unique<PtyProcess>(testing::RelayBinary(), args, env);
  }

  static Env googleEnv(const testing::FakeGoogle& g, const testing::FakeGoogleOptions& o) {
    return {{"VISTREL_GOOGLE_DEVICE_CLIENT_ID", o.clientID},
            {"VISTREL_GOOGLE_DEVICE_CLIENT_SECRET", o.clientSecret},
            {"VISTREL_GOOGLE_DEVICE_URL", g.DeviceURL()},
            {"VISTREL_GOOGLE_TOKEN_URL", g.TokenURL()}};
  }

  // The file as the credential leaves it, with the old one as the copy.
  void expectWritten(const std::string& path, const std::string& before, const Shown& c) {
    // Runs the same edit on the old content and compares whole files, so a change anywhere else in
    // the file shows up too. Whether the edit itself is right isn't judged here.
    auto want = config::EditCredential(before, {c.relayId, c.token, c.rosterKey, c.addr});
    ASSERT_TRUE(want) << want.error().Text();
    EXPECT_EQ(readFile(path), *want);
    EXPECT_EQ(readFile(path + ".bak"), before);
    // The cloud got the public half of the key that was written.
    auto pairings = account().Pairings();
    ASSERT_FALSE(pairings.empty());
    EXPECT_EQ(pairings.back().rosterKey, roster::PublicKeyOf(c.rosterKey).value());
    EXPECT_EQ(pairings.back().relayId, c.relayId);
    EXPECT_EQ(pairings.back().state, "collected");
  }

  void expectUntouched(const std::string& path, const std::string& before) {
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(fs::exists(path + ".bak"));
  }

  testing::FakeCloud cloud_;
  fs::path dir_;
};

TEST_F(ConsoleCommands, HelpPrintsTheUsageAndFlagsAndSucceeds) {
  const std::string pairHelp =
      "usage: relay pair [flags]\n\n"
      "Adopt this machine into a Vistrel account, without typing the account passphrase\n"
      "on it. Prints a code, waits for a phone that is already signed in to approve it,\n"
      "and hands back the relay credential.\n\n"
      "flags:\n"
      "  -cloud string\n    \tVistrel cloud base URL (default: cloudUrl from the config file)\n"
      "  -config string\n    \tconfig file to read cloudUrl from, and to write into with -write\n"
      "  -name string\n    \twhat to call this machine in the account (default: its hostname)\n"
      "  -write\n    \twrite tunnelId, tunnelToken and rosterKey into the config file\n";
  const std::string loginHelp =
      "usage: relay login [-email you@example.com] [flags]\n\n"
      "Sign this machine in to your Vistrel account and adopt it, without a phone.\n\n"
      "  relay login                        sign in with Google: a code to type on any\n"
      "                                     phone or computer at https://www.google.com/device\n"
      "  relay login -email you@example.com sign in with a link sent by email\n\n"
      "The account session is used once, to approve this machine, and ended straight\n"
      "away. What stays on the machine is its relay credential, which the account can\n"
      "revoke, and a key only this machine holds.\n\n"
      "flags:\n"
      "  -cloud string\n    \tVistrel cloud base URL (default: cloudUrl from the config file, or " +
      std::string(config::kDefaultCloudURL) +
      ")\n"
      "  -config string\n    \tconfig file to write the credential into (default: " +
      (dir_ / "xdg" / "Vistrel" / "relay.json").string() +
      ")\n"
      "  -email string\n    \tsign in with a link sent to this address, instead of Google\n"
      "  -name string\n    \twhat to call this machine in the account (default: its hostname)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // Standard output and standard error share the terminal, so Output holds both in order. An
  // unknown flag is reported twice, before the help and in the fatal line, and ends with 1, while
  // -h prints the help alone and ends with 0.
  for (const auto& c : std::vector<Case>{
           {{"pair", "-h"}, 0, pairHelp},
           {{"login", "-h"}, 0, loginHelp},
           {{"pair", "-cloud", cloud_.URL(), "now"}, 1, "fatal: \"now\" is not an argument of pair\n"},
           {{"login", "-nope"},
            1,
            "flag provided but not defined: -nope\n" + loginHelp + "fatal: flag provided but not defined: -nope\n"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The login help names the default config path, which is expected under the XDG_CONFIG_HOME
    // that start sets, so ProgramData is kept out of the environment.
    auto p = start(c.args, {{"ProgramData", std::nullopt}});
    EXPECT_EQ(p->Wait(kLimit), c.status);
    EXPECT_EQ(p->Output(), c.output);
  }
  // One case has a working -cloud address; its stray argument has to be refused before the cloud
  // is asked for a pairing.
  EXPECT_TRUE(account().Pairings().empty());
}

TEST_F(ConsoleCommands, PairShowsTheCodeAndWritesTheCredentialOnceAPhoneApproves) {
  ASSERT_TRUE(qr::testing::haveProgram("zbarimg")) << "zbarimg is missing: scripts/install-deps.sh installs zbar-tools";
  const std::string before = "{\r\n  \"//\": \"the relay in the shed\",\r\n  \"cloudUrl\": \"" + cloud_.URL() +
                             "/\",\r\n  \"apiAddr\": \":9000\",\r\n  \"publicHost\": \"relay.test\",\r\n"
                             "  \"tunnelId\": \"from-before\"\r\n}";
  std::string cfg = writeConfig(before);
  // The quotes in the name are escaped on the screen, but the account has to receive the name as
  // typed, which the end of the test checks.
  auto p = start({"pair", "-config", cfg, "-write", "-name", "Shed \"east\""});
  ASSERT_TRUE(p->WaitFor("  Waiting.", kLimit)) << p->Output();

  // The screen splits ABCDEFGH into ABCD-EFGH for reading, while the link and Approve use it
  // whole.
  const std::string link = "https://app.vistrel.test/pair?code=ABCDEFGH";
  auto code = qr::Encode(link);
  ASSERT_TRUE(code);
  const std::string head =
      "\n  This machine wants to join an account as \"Shed \\\"east\\\"\".\n\n"
      "      code:  ABCD-EFGH\n"
      "      link:  " +
      link + "\n\n" + qr::Terminal(*code) +
      "      here: http://relay.test:9000\n\n"
      "  Open the Vistrel app on a phone that is already signed in, or open the\n"
      "  link above, and approve it. Expires in 10 minutes.\n\n"
      "  Waiting.";
  ASSERT_EQ(p->Output().substr(0, head.size()), head);
  // The code on the screen is the link.
  size_t qrAt = head.find("\n\n", head.find("link:")) + 2;
  // qrAt is just past the empty line under the link, where the first row of the QR code begins.
  // zbar reads the code back from the printed text, so this check doesn't rest on the encoder that
  // the expected text above came from.
  std::string printed = p->Output().substr(qrAt, qr::Terminal(*code).size());
  auto rows = qr::testing::rowsOfTerminal(printed);
  ASSERT_TRUE(rows);
  EXPECT_EQ(qr::testing::zbarDecode(*rows), link);

  ASSERT_TRUE(account().Approve("ABCDEFGH"));
  auto st = p->Wait(kLimit);
  ASSERT_EQ(st, 0) << p->Output();
  auto shown = shownCredential(p->Output());
  ASSERT_TRUE(shown) << p->Output();
  EXPECT_EQ(shown->addr, "rendezvous.vistrel.test:443");
  const std::string tail =
      "\n\n  Adopted as \"Shed \\\"east\\\"\".\n\n      tunnelId:     " + shown->relayId +
      "\n      tunnelToken:  " + shown->token +
      "\n      tunnelAddr:   rendezvous.vistrel.test:443\n      rosterKey:    " + shown->rosterKey + "\n\n" +
      writtenTail(cfg);
  EXPECT_TRUE(p->Output().ends_with(tail)) << p->Output();
  expectWritten(cfg, before, *shown);
  auto seen = account().Pairings().back();
  EXPECT_EQ(seen.name, "Shed \"east\"");
  EXPECT_EQ(seen.apiAddr, "http://relay.test:9000");
}

TEST_F(ConsoleCommands, PairWithoutWritingShowsTheSecretsOnce) {
  account().SetUserCode("K7PQ2X");
  account().SetVerificationPage("");
  account().SetTunnelAddr("");
  // No file to say where: the credential is shown, then -write fails.
  auto p = start({"pair", "-cloud", cloud_.URL(), "-write"});
  ASSERT_TRUE(p->WaitFor("  Waiting", kLimit)) << p->Output();
  EXPECT_NE(p->Output().find("\n      code:  K7PQ2X\n"), std::string::npos) << p->Output();
  EXPECT_EQ(p->Output().find("link:"), std::string::npos);
  // Without a file the address comes from the machine's own, if it has one.
  EXPECT_NE(p->Output().find("      here: ") == std::string::npos,
            p->Output().find("  This machine could not work out one address to publish for itself, so the\n"
                             "  app will still ask for one. Set publicHost in the config to say which.\n\n") ==
                std::string::npos);
  ASSERT_TRUE(account().Approve("K7PQ2X"));
  ASSERT_EQ(p->Wait(kLimit), 1) << p->Output();
  auto shown = shownCredential(p->Output());
  ASSERT_TRUE(shown) << p->Output();
  EXPECT_EQ(shown->addr, "");
  EXPECT_TRUE(p->Output().ends_with("      rosterKey:    " + shown->rosterKey +
                                    "\n\nfatal: -write needs -config, or BRENVOX_RELAY_CONFIG, to know which file\n"))
      << p->Output();

  account().SetTunnelAddr("rv.test:443");
  // Slashes at the end of the address must not keep the command from reaching the cloud.
  auto q = start({"pair", "-cloud", cloud_.URL() + "//", "-name", "Attic"});
  ASSERT_TRUE(q->WaitFor("  Waiting", kLimit)) << q->Output();
  ASSERT_TRUE(account().Approve(account().Pairings().back().userCode));
  ASSERT_EQ(q->Wait(kLimit), 0) << q->Output();
  shown = shownCredential(q->Output());
  ASSERT_TRUE(shown) << q->Output();
  EXPECT_TRUE(q->Output().ends_with("      rosterKey:    " + shown->rosterKey +
                                    "\n\n"
                                    "  Put those four into the config file and restart.\n"
                                    "  Or run this again with -write -config <path> to have them written in.\n\n"
                                    "  **This is the only time either secret is shown.** Nothing stores them:\n"
                                    "  the cloud signs the token at collection and keeps no copy, and it never\n"
                                    "  saw the private half of rosterKey at all.\n\n"))
      << q->Output();
}

TEST_F(ConsoleCommands, PairThatEndsWithoutACredentialChangesNothing) {
  struct Case {
    std::string name;
    // Either function may be null: before when the cloud needs no setup, during when the command
    // ends by itself. Without during, the loop doesn't look for the waiting line, which a refused
    // request never gets to.
    std::function<void()> before;             // set up the cloud
    std::function<void(PtyProcess&)> during;  // once it waits
    int status;
    std::string ending;
  };
  // Looks the code up when called, not when the table is built, so it names the pairing of the
  // case that is running.
  auto pending = [this] { return account().Pairings().back().userCode; };
  const Case cases[] = {
      {"the code expires", [this] { account().SetTiming(2, 1); }, nullptr, 1, "\n" + kExpired},
      {"the pairing disappears", nullptr, [&](PtyProcess&) { account().Remove(pending()); }, 1, "\n" + kExpired},
      {"Ctrl-C while waiting", nullptr, [](PtyProcess& p) { p.Interrupt(); }, 0, "\n" + kStoppedPair},
      {"no tunnel at the cloud", [this] { account().SetNoTunnel(true); }, nullptr, 1,
       "fatal: asking to be adopted: this cloud has no tunnel configured, so there is nothing to pair with\n"},
      {"the cloud fails", [this] { cloud_.SetRefusal(testing::CloudRefusal::ServerError); }, nullptr, 1,
       "fatal: asking to be adopted: POST /api/v1/pairings: 500 Internal Server Error\n"},
  };
  const std::string before = "{\"cloudUrl\": \"" + cloud_.URL() + "\"}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One cloud serves the whole table, so each case starts by undoing the settings of the one
    // before. With the 2 from the first case left in place, a later code could expire before the
    // case gets to interrupt or remove it.
    account().SetTiming(600, 1);
    account().SetNoTunnel(false);
    cloud_.SetRefusal(testing::CloudRefusal::None);
    if (c.before) c.before();
    std::string cfg = writeConfig(before);
    auto p = start({"pair", "-config", cfg, "-write"});
    if (c.during) {
      ASSERT_TRUE(p->WaitFor("  Waiting.", kLimit)) << p->Output();
      c.during(*p);
    }
    EXPECT_EQ(p->Wait(kLimit), c.status) << p->Output();
    EXPECT_TRUE(p->Output().ends_with(c.ending)) << p->Output();
    expectUntouched(cfg, before);
  }
}

TEST_F(ConsoleCommands, LoginByAMailedLinkAfterAWrongCode) {
  const std::string before = "{\n  \"cloudUrl\": \"" + cloud_.URL() + "\",\n  \"futureKey\": [1, 2]\n}\n";
  std::string cfg = writeConfig(before);
  auto p = start({"login", "-email", kEmail, "-config", cfg, "-name", "Garage"});
  ASSERT_TRUE(p->WaitFor("  link or code: ", kLimit)) << p->Output();
  EXPECT_EQ(p->Output(), "\n  A sign-in link is on its way to " + kEmail +
                             ".\n"
                             "  Open the message, copy the link — or the code under it — and paste it here.\n\n"
                             "  link or code: ");
  // The first prompt is already in the output. Searching from here makes WaitFor hold out for the
  // second one.
  size_t mark = p->Output().size();
  p->Type("not-the-code\n");
  ASSERT_TRUE(p->WaitFor("  link or code: ", kLimit, mark)) << p->Output();
  EXPECT_NE(p->Output().find("\n  that link has expired or was already used\n  link or code: ", mark),
            std::string::npos)
      << p->Output();

  // The code under the link, as a mail reader may break it up.
  std::string token = account().MailedToken(kEmail);
  // The pieces below start at 0, 4 and 7, and substr throws when its start lies past the end, so 7
  // characters are the least that works. A token abcdefghij would be typed as abcd, a space, efg,
  // a tab and hij, with more spaces around it, and the command has to drop them all.
  ASSERT_GT(token.size(), 6u);
  p->Type("  " + token.substr(0, 4) + " " + token.substr(4, 3) + "\t" + token.substr(7) + " \n");
  ASSERT_EQ(p->Wait(kLimit), 0) << p->Output();
  EXPECT_TRUE(p->Output().ends_with("\n  Signed in as " + kEmail +
                                    ".\n"
                                    "  This machine is \"Garage\" in that account, and its credential is in " +
                                    cfg +
                                    ".\n"
                                    "  The session is ended: nothing here can sign in to the account again.\n\n"
                                    "  Next: add the cameras from the phone or the desktop app, and start the relay\n"
                                    "  with `relay service install` so it comes back after every reboot.\n\n"))
      << p->Output();
  auto seen = account().Pairings().back();
  EXPECT_EQ(seen.name, "Garage");
  EXPECT_EQ(seen.state, "collected");
  EXPECT_EQ(account().LiveSessions(), 0u);
  EXPECT_EQ(account().EndedSessions(), 1u);
  // Only the credential keys changed.
  std::string now = readFile(cfg);
  // login doesn't print the credential, so it is put together from other places: the ID from the
  // account, the token from the form the fake cloud gives it, the key from the file. 43 base64url
  // characters hold 32 bytes without padding.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(now, m, std::regex("\"rosterKey\": \"([A-Za-z0-9_-]{43})\""))) << now;
  expectWritten(cfg, before,
                {seen.relayId, "relay-token-for-" + seen.relayId + "-Zm9vYmFy", "rendezvous.vistrel.test:443", m[1]});
}

TEST_F(ConsoleCommands, LoginByLinkEndsWithNothingChanged) {
  struct Case {
    std::string name;
    std::vector<std::string> typed;  // one line after each prompt
    bool interrupt;                  // Ctrl-C at the next prompt
    int status;
    std::string ending;
  };
  const Case cases[] = {
      {"a link without its token",
       {"https://app.vistrel.test/signin?from=mail"},
       false,
       1,
       "fatal: that is neither a sign-in link nor the code from one\n"},
      {"three refusals",
       {"wrong1", "wrong2", "wrong3"},
       false,
       1,
       "  that link has expired or was already used\nfatal: no link worked; run `relay login` again for a new one\n"},
      {"Ctrl-C at the prompt", {"wrong1"}, true, 0, kStoppedLogin},
  };
  const std::string before = "{\"cloudUrl\": \"" + cloud_.URL() + "\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cfg = writeConfig(before);
    auto p = start({"login", "-email", kEmail, "-config", cfg});
    // Each line after its own prompt; Ctrl-C at the prompt after them.
    size_t at = 0;
    // Moves at past the prompt it found, so the next call needs a new one. Without that, the first
    // prompt would satisfy every wait, and lines could be typed before the command had answered
    // the previous one.
    auto nextPrompt = [&] {
      bool shown = p->WaitFor(kPrompt, kLimit, at);
      at = p->Output().find(kPrompt, at) + kPrompt.size();
      return shown;
    };
    for (const auto& line : c.typed) {
      ASSERT_TRUE(nextPrompt()) << p->Output();
      p->Type(line + "\n");
    }
    if (c.interrupt) {
      ASSERT_TRUE(nextPrompt()) << p->Output();
      p->Interrupt();
    }
    EXPECT_EQ(p->Wait(kLimit), c.status) << p->Output();
    EXPECT_TRUE(p->Output().ends_with(c.ending)) << p->Output();
    expectUntouched(cfg, before);
    EXPECT_EQ(account().LiveSessions(), 0u);
  }
  // Pairing comes after the sign-in, so a login that never got in leaves none behind.
  EXPECT_TRUE(account().Pairings().empty());
}

TEST_F(ConsoleCommands, LoginWithGoogleBacksOffOnSlowDown) {
  testing::FakeGoogleOptions o;
  o.script = {GoogleStep::SlowDown, GoogleStep::SlowDown, GoogleStep::Grant};
  testing::FakeGoogle google(o);
  account().AllowGoogle(o.idToken, kEmail);
  // A file that is not there yet is made, owner-only, with its folders.
  std::string cfg = (dir_ / "new" / "place" / "relay.json").string();
  auto p = start({"login", "-config", cfg, "-cloud", cloud_.URL()}, googleEnv(google, o));
  ASSERT_TRUE(p->WaitFor("Waiting", kLimit)) << p->Output();
  EXPECT_EQ(p->Output(),
            "\n  On any phone or computer, open https://www.google.com/device and enter:\n\n"
            "      GQVQ-JKEC\n\n"
            "  Then sign in with the Google account you use for Vistrel. Waiting");
  // The gaps between the polls alone come to 6 + 11 = 17 s, too close to kLimit.
  ASSERT_EQ(p->Wait(60s), 0) << p->Output();
  EXPECT_NE(p->Output().find("\n  Signed in as " + kEmail + ".\n"), std::string::npos) << p->Output();

  // The interval of 1 s grows by 5 s with each slow_down.
  auto polls = google.Polls();
  ASSERT_EQ(polls.size(), 3u);
  // The second poll is due 1 + 5 = 6 s after the first, and the third 6 + 5 = 11 s after the
  // second. A gap may fall short by 50 ms and run over by less than 1.5 s.
  for (auto [i, want] : {std::pair{1, 6s}, {2, 11s}}) {
    auto gap = polls[i] - polls[i - 1];
    EXPECT_GE(gap, want - 50ms) << i;
    EXPECT_LT(gap, want + 1500ms) << i;
  }
  EXPECT_TRUE(google.Violations().empty()) << google.Violations().front();
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The missing file is first made as an empty object, and that start is then kept as the copy,
  // like any earlier content.
  EXPECT_EQ(readFile(cfg + ".bak"), "{}\n");
  EXPECT_NE(readFile(cfg).find("\"tunnelToken\": \"relay-token-for-"), std::string::npos) << readFile(cfg);
  EXPECT_EQ(account().EndedSessions(), 1u);
}

TEST_F(ConsoleCommands, LoginWithGoogleEndsWithNothingChanged) {
  struct Case {
    std::string name;
    std::vector<GoogleStep> script;
    int64_t expiresIn;
    bool interrupt;
    bool noClient;
    std::string ending;
    // Stands last with a default, so the failing cases leave it out and the Ctrl-C case alone sets
    // 0.
    int status = 1;
  };
  const Case cases[] = {
      {"refused at Google",
       {GoogleStep::Pending, GoogleStep::Denied},
       1800,
       false,
       false,
       "fatal: the sign-in was refused at Google\n"},
      {"the code expires",
       {GoogleStep::Pending},
       2,
       false,
       false,
       "fatal: the code expired before anybody signed in with it\n"},
      {"Google says the code expired",
       {GoogleStep::Expired},
       1800,
       false,
       false,
       "fatal: the code expired before anybody signed in with it\n"},
      {"the client is refused", {GoogleStep::BadClient}, 1800, false, false, "fatal: Google: Unauthorized client.\n"},
      {"Google is broken", {GoogleStep::Broken}, 1800, false, false, "fatal: Google answered 502 Bad Gateway\n"},
      {"no ID token", {GoogleStep::NoIDToken}, 1800, false, false, "fatal: Google answered without an ID token ()\n"},
      {"Ctrl-C while waiting", {GoogleStep::Pending}, 1800, true, false, kStoppedLogin, 0},
      {"a build without a client",
       {},
       1800,
       false,
       true,
       "fatal: this build cannot sign in with Google: use `relay login -email you@example.com`\n"},
  };
  const std::string before = "{\"cloudUrl\": \"" + cloud_.URL() + "\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGoogleOptions o;
    o.script = c.script;
    o.expiresIn = c.expiresIn;
    testing::FakeGoogle google(o);
    account().AllowGoogle(o.idToken, kEmail);
    std::string cfg = writeConfig(before);
    // Without googleEnv the client variables stay unset, as start leaves them, and the command has
    // to point to the mailed link instead.
    Env env = c.noClient ? Env{} : googleEnv(google, o);
    auto p = start({"login", "-config", cfg}, env);
    if (c.interrupt) {
      // The waiting line can be on the screen before the first poll is made. Holding back until
      // the fake has seen one makes Ctrl-C land while polling is under way.
      ASSERT_TRUE(p->WaitFor("Waiting", kLimit)) << p->Output();
      while (google.Polls().empty()) std::this_thread::sleep_for(50ms);
      p->Interrupt();
    }
    EXPECT_EQ(p->Wait(kLimit), c.status) << p->Output();
    EXPECT_TRUE(p->Output().ends_with(c.ending)) << p->Output();
    expectUntouched(cfg, before);
  }
  EXPECT_EQ(account().LiveSessions(), 0u);
  EXPECT_TRUE(account().Pairings().empty());
}

TEST_F(ConsoleCommands, LoginEndsTheSessionWhenAdoptionFails) {
  testing::FakeGoogleOptions o;
  testing::FakeGoogle google(o);
  account().AllowGoogle(o.idToken, kEmail);
  // The sign-in still works; the request to be adopted is what fails. By then a session is open,
  // and it has to be ended on the way out.
  account().SetNoTunnel(true);
  const std::string before = "{\"cloudUrl\": \"" + cloud_.URL() + "\"}";
  std::string cfg = writeConfig(before);
  auto p = start({"login", "-config", cfg}, googleEnv(google, o));
  EXPECT_EQ(p->Wait(kLimit), 1) << p->Output();
  EXPECT_TRUE(p->Output().ends_with(
      "\n  Signed in as " + kEmail +
      ".\nfatal: asking to be adopted: this cloud has no tunnel configured, so there is nothing to pair with\n"))
      << p->Output();
  expectUntouched(cfg, before);
  EXPECT_EQ(account().LiveSessions(), 0u);
  EXPECT_EQ(account().EndedSessions(), 1u);

  // A cloud that cannot end the session says so before the failure.
  account().SetSessionEndDown(true);
  auto q = start({"login", "-config", cfg}, googleEnv(google, o));
  EXPECT_EQ(q->Wait(kLimit), 1) << q->Output();
  EXPECT_TRUE(q->Output().ends_with(
      "\n  Signed in as " + kEmail +
      ".\n  Could not end the session at the cloud (sessions are read-only just now). It lapses on its own.\n"
      "fatal: asking to be adopted: this cloud has no tunnel configured, so there is nothing to pair with\n"))
      << q->Output();
  expectUntouched(cfg, before);
  // The first run's session stays ended, so the one left alive is the second run's. The notice
  // doesn't replace the failure: the fatal line and status 1 are still those of the adoption.
  EXPECT_EQ(account().LiveSessions(), 1u);
}

TEST_F(ConsoleCommands, LoginStoppedWhileCollectingEndsTheSession) {
  testing::FakeGoogleOptions o;
  testing::FakeGoogle google(o);
  account().AllowGoogle(o.idToken, kEmail);
  // Held collections keep the approved pairing from handing out its credential, so the command
  // goes on asking and can be stopped in between.
  account().SetHoldCollections(true);
  const std::string before = "{\"cloudUrl\": \"" + cloud_.URL() + "\"}";
  std::string cfg = writeConfig(before);
  auto p = start({"login", "-config", cfg}, googleEnv(google, o));
  ASSERT_TRUE(p->WaitFor("  Signed in as " + kEmail + ".\n", kLimit)) << p->Output();
  // Two attempts show that the command is in its collecting loop and not just at the first
  // request. The wait below gives up after kLimit, and the assertion behind it reports that.
  auto collected = [this] {
    auto ps = account().Pairings();
    return !ps.empty() && ps.back().collects >= 2;
  };
  for (auto t0 = std::chrono::steady_clock::now(); !collected() && std::chrono::steady_clock::now() - t0 < kLimit;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(collected()) << p->Output();
  p->Interrupt();
  EXPECT_EQ(p->Wait(kLimit), 0) << p->Output();
  EXPECT_TRUE(p->Output().ends_with(kStoppedLogin)) << p->Output();
  EXPECT_EQ(p->Output().find("This machine is"), std::string::npos) << p->Output();
  expectUntouched(cfg, before);
  // Still approved and not collected: the interrupt came before the credential was handed over, so
  // there was nothing to write. The session had done its part with the approval and has to be
  // ended even on Ctrl-C.
  EXPECT_EQ(account().Pairings().back().state, "approved");
  EXPECT_EQ(account().LiveSessions(), 0u);
  EXPECT_EQ(account().EndedSessions(), 1u);
}

}  // namespace
}  // namespace vistrel
