/*
 * Signs in to an account, by Google code or emailed link, and uses that session to adopt this
 * machine from the console alone. runLogin settles the config path and cloud URL, checks that the
 * file can be written, obtains a session, starts a pairing, approves it with the session token,
 * collects the credential and writes it. SessionEnder asks the cloud to end the session when
 * runLogin returns. Once signals are caught, an interrupt that makes a request fail counts as a
 * successful stop.
 */
#include <cstdlib>

#include "account/account.hpp"
#include "app/console.hpp"
#include "app/pair.hpp"
#include "cloud/client.hpp"
#include "config/config.hpp"
#include "config/credential.hpp"
#include "config/flags.hpp"
#include "roster/seal.hpp"

namespace vistrel::app {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kExampleEmail = "you@example.com";
constexpr int kLinkTries = 3;
constexpr auto kEndSessionLimit = 10s;
constexpr auto kGoogleDots = 5s;

std::string loginUsage() {
  std::string ex(kExampleEmail);
  std::string first = "  relay login";
  // Pads the command to column 37, where the explanations start: its 13 characters get 24 spaces,
  // while the -email form is 36 characters and one space.
  first.resize(37, ' ');
  return "usage: relay login [-email " + ex + "] [flags]\n\n" +
         "Sign this machine in to your Vistrel account and adopt it, without a phone.\n\n" + first +
         "sign in with Google: a code to type on any\n" + std::string(37, ' ') + "phone or computer at " +
         std::string(account::kGoogleDevicePage) + "\n" + "  relay login -email " + ex +
         " sign in with a link sent by email\n\n" +
         "The account session is used once, to approve this machine, and ended straight\n"
         "away. What stays on the machine is its relay credential, which the account can\n"
         "revoke, and a key only this machine holds.\n\n"
         "flags:\n";
}

cloud::Options cloudOptions(const std::string& base) {
  cloud::Options o;
  o.baseURL = base;
  return o;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// Sends one message, then allows three tries at pasting what it holds. Only an error that
// account::Refused recognises leads to another prompt; a different one is returned at once.
core::Result<account::Session> signInWithLink(const core::ContextPtr& ctx, const account::Client& client,
                                              const std::string& email) {
  if (auto asked = runSync(client.AskForLink(ctx, email)); !asked) {
    return core::Fail("asking for a sign-in link", asked.error());
  }
  say("\n  A sign-in link is on its way to " + email + ".\n");
  say("  Open the message, copy the link — or the code under it — and paste it here.\n\n");
  // One reader serves all tries, because it may already hold further lines from a paste; a new one
  // would lose them.
  ConsoleReader console;
  for (int i = 0; i < kLinkTries; ++i) {
    say("  link or code: ");
    auto line = console.readLine(ctx);
    if (!line) {
      if (ctx->Done()) return core::Fail(*ctx->Err());
      return core::Fail("reading from the terminal", line.error());
    }
    // An empty line is passed on too and uses up a try.
    auto s = runSync(client.SpendLink(ctx, *line));
    if (s) return s;
    auto refused = account::Refused::Of(s.error());
    if (!refused || ctx->Done()) return s;
    say("  " + refused->Message + "\n");
  }
  return core::Fail("no link worked; run `relay login` again for a new one");
}

core::Result<account::Session> signInWithGoogle(const core::ContextPtr& ctx, const account::Client& client) {
  account::DeviceOptions o;
  o.clientID = account::GoogleClientID();
  o.clientSecret = account::GoogleClientSecret();
  // Where Google is, for tests and for networks that reach it some other way.
  o.deviceURL = envOr("VISTREL_GOOGLE_DEVICE_URL", "");
  o.tokenURL = envOr("VISTREL_GOOGLE_TOKEN_URL", "");
  // Without a client ID nothing is sent to Google; the message points to the email route, which
  // needs none.
  if (o.clientID.empty()) {
    return core::Fail("this build cannot sign in with Google: use `relay login -email " + std::string(kExampleEmail) +
                      "`");
  }
  account::DeviceClient google(o);
  auto code = runSync(google.Start(ctx));
  if (!code) return core::Fail("asking Google for a code", code.error());

  say("\n  On any phone or computer, open " + code->verificationURL + " and enter:\n\n");
  say("      " + code->userCode + "\n\n");
  say("  Then sign in with the Google account you use for Vistrel. Waiting");
  Dots dots(kGoogleDots);
  auto id = runSync(google.Poll(ctx, *code));
  // Stopped before the result is looked at, so that an error or the next message begins on a line
  // of its own.
  dots.Stop();
  if (!id) return core::Fail(id.error());

  auto s = runSync(client.GoogleSession(ctx, *id));
  if (!s) return core::Fail("signing in to Vistrel with that Google account", s.error());
  return s;
}

// Ends the session on every way out of the command.
class SessionEnder {
 public:
  // Keeps a reference to the client, which must outlive it; runLogin declares the client first, so
  // it is destroyed later.
  SessionEnder(const account::Client& client, std::string token) : client_(client), token_(std::move(token)) {}
  ~SessionEnder() {
    // Not the command's context: an interrupt is one of the ways out.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kEndSessionLimit);
    // Holds up the return while the request runs, with the 10 second limit on its context. A
    // failure is only printed: a destructor has no result to change, and the machine may already
    // be adopted.
    auto r = runSync(client_.EndSession(ctx, token_));
    cancel();
    if (!r) {
      std::string line = "  Could not end the session at the cloud (" + r.error().Text() + "). It lapses on its own.\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  SessionEnder(const SessionEnder&) = delete;
  SessionEnder& operator=(const SessionEnder&) = delete;

 private:
  const account::Client& client_;
  std::string token_;
};

}  // namespace

core::Result<void> runLogin(const std::vector<std::string>& args) {
  config::FlagSet flags("login");
  std::string emailFlag, cloudFlag, nameFlag, configFlag;
  flags.StringVar(&emailFlag, "email", "", "sign in with a link sent to this address, instead of Google");
  flags.StringVar(&cloudFlag, "cloud", "",
                  "Vistrel cloud base URL (default: cloudUrl from the config file, or " +
                      std::string(config::kDefaultCloudURL) + ")");
  flags.StringVar(&nameFlag, "name", "", "what to call this machine in the account (default: its hostname)");
  flags.StringVar(&configFlag, "config", "",
                  "config file to write the credential into (default: " + config::defaultConfigPath() + ")");
  flags.SetUsage([&flags] {
    flags.Write(loginUsage());
    flags.PrintDefaults();
  });
  // Asking for help comes back as an error from Parse, but the command succeeds.
  if (auto p = flags.Parse(args); !p) {
    if (p.error().Is(config::ErrHelp)) return {};
    return p;
  }
  if (flags.NArg() > 0) return core::Fail(core::Quote(flags.Arg(0)) + " is not an argument of login");

  std::string configPath = configFlag;
  // A variable that is set but empty counts as unset: envOr then returns "", and the default path
  // follows.
  if (configPath.empty()) configPath = envOr("BRENVOX_RELAY_CONFIG", "");
  if (configPath.empty()) configPath = config::defaultConfigPath();
  // The -cloud flag wins over the file's cloudUrl, and the built-in URL is the last resort.
  std::string base = cloudFlag.empty() ? config::fromFile(configPath).CloudURL : cloudFlag;
  if (base.empty()) base = std::string(config::kDefaultCloudURL);
  base = cloud::TrimBase(base);
  std::string name = machineName(nameFlag);

  if (auto w = config::ensureConfigFile(configPath); !w) {
    return core::Fail(
        "the configuration at " + configPath + " cannot be written (run as the user that owns it, or pass -config)",
        w.error());
  }

  // The credential can be collected only once: a file it could not go into
  // is found out before anything is asked of the account.
  if (auto c = config::checkCredentialWritable(configPath); !c) {
    return core::Fail("writing the credential into " + configPath, c.error());
  }

  // From here on SIGINT and SIGTERM cancel ctx; earlier they still end the process in the usual
  // way. Declared before ender, this is destroyed after it, so a signal while the session is being
  // ended does not kill the process.
  SignalScope signals;
  const auto& ctx = signals.Ctx();
  auto stopped = [] {
    say("\n  Stopped. Nothing was changed.\n");
    return core::Result<void>{};
  };

  account::Client client(cloudOptions(base));
  auto session = emailFlag.empty() ? signInWithGoogle(ctx, client) : signInWithLink(ctx, client, emailFlag);
  if (!session) {
    // ctx is checked before the error, since an interrupt makes the request fail too; such a stop
    // returns success and the process exits with 0.
    if (ctx->Done()) return stopped();
    return core::Fail(session.error());
  }
  SessionEnder ender(client, session->token);

  say("\n  Signed in as " + session->email + ".\n");
  auto key = roster::NewKey();
  if (!key) return core::Fail("minting this machine's key", key.error());
  pairing::Client pairings(cloudOptions(base));
  // Only the public half of the key goes to the cloud; the private half stays in memory until
  // writeCredential.
  auto started = runSync(pairings.Start(ctx, name, key->publicKey, config::apiAddrToDeclare(configPath)));
  if (!started) {
    if (ctx->Done()) return stopped();
    return core::Fail("asking to be adopted", started.error());
  }
  // The session token approves the very code that Start just returned, in place of the phone that
  // runPair waits for.
  if (auto a = runSync(pairings.Approve(ctx, session->token, started->userCode)); !a) {
    if (ctx->Done()) return stopped();
    return core::Fail("adopting this machine into " + session->email, a.error());
  }
  auto cred = runSync(waitAdopted(ctx, pairings, *started));
  if (!cred) {
    if (ctx->Done()) return stopped();
    return core::Fail("collecting the credential", cred.error());
  }
  // Collected once and never again: from here on it is written whatever
  // happens.
  auto w = config::writeCredential(configPath, {cred->relayId, cred->token, key->privateKey, cred->tunnelAddr});
  if (!w) return core::Fail("writing the credential into " + configPath, w.error());

  say("  This machine is " + core::Quote(cred->name) + " in that account, and its credential is in " + configPath +
      ".\n");
  if (!w->rosterKeyFile.empty())
    say("  The roster key went into " + w->rosterKeyFile + ", which rosterKeyFile names.\n");
  say("  The session is ended: nothing here can sign in to the account again.\n\n");
  say("  Next: add the cameras from the phone or the desktop app, and start the relay\n");
  say("  with `relay service install` so it comes back after every reboot.\n\n");
  return {};
}

}  // namespace vistrel::app
