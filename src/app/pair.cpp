/*
 * Joins this machine to an account once someone approves its code elsewhere. runPair makes a key
 * pair, sends the public half with a name and address, shows the code, link and QR picture, and
 * waits. waitAdopted, which runLogin uses as well, puts a deadline of its own around the polling.
 * The credential is then printed together with the private key and, with -write, also stored in
 * the config file.
 */
#include "app/pair.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/console.hpp"
#include "cloud/client.hpp"
#include "config/config.hpp"
#include "config/credential.hpp"
#include "config/flags.hpp"
#include "qr/qr.hpp"
#include "roster/seal.hpp"

namespace vistrel::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const char kPairUsage[] =
    "usage: relay pair [flags]\n\n"
    "Adopt this machine into a Vistrel account, without typing the account passphrase\n"
    "on it. Prints a code, waits for a phone that is already signed in to approve it,\n"
    "and hands back the relay credential.\n\n"
    "flags:\n";

cloud::Options cloudOptions(const std::string& base) {
  cloud::Options o;
  o.baseURL = base;
  return o;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// Turns a count of seconds from the cloud into a duration held between 0 and 366 days: -5 becomes
// 0 and 40000000 becomes 31622400. The bound keeps a huge number from overflowing later sums.
core::Duration secondsOf(int64_t n) {
  return std::chrono::seconds(std::clamp<int64_t>(n, 0, int64_t(366) * 24 * 3600));
}

void printCredential(const pairing::Credential& c, const std::string& rosterKey) {
  say("\n  Adopted as " + core::Quote(c.name) + ".\n\n");
  say("      tunnelId:     " + c.relayId + "\n");
  say("      tunnelToken:  " + c.token + "\n");
  if (!c.tunnelAddr.empty()) say("      tunnelAddr:   " + c.tunnelAddr + "\n");
  say("      rosterKey:    " + rosterKey + "\n\n");
}

}  // namespace

// The arguments are taken by value so that the coroutine's frame owns them while it is suspended.
// When expiresIn is zero or less, wctx is ctx itself and no deadline is added.
asio::awaitable<core::Result<pairing::Credential>> waitAdopted(core::ContextPtr ctx, pairing::Client client,
                                                               pairing::Started started) {
  core::Duration interval = secondsOf(started.interval);
  core::ContextPtr wctx = ctx;
  core::CancelFunc cancel = [] {};
  if (started.expiresIn > 0) {
    // Two polling intervals of grace leave the cloud time to report the expiry first. With
    // expiresIn 600, interval 10 and a default interval no longer than that, the deadline falls
    // after 620 seconds.
    auto grace = 2 * std::max<core::Duration>(interval, pairing::kDefaultInterval);
    std::tie(wctx, cancel) = core::Context::WithTimeout(ctx, secondsOf(started.expiresIn) + grace);
  }
  auto r = co_await client.Wait(wctx, started.deviceSecret, interval);
  cancel();
  if (!r && !ctx->Done() && wctx->Done()) co_return core::Fail(pairing::ErrGone);
  co_return r;
}

core::Result<void> runPair(const std::vector<std::string>& args) {
  config::FlagSet flags("pair");
  std::string cloudFlag, nameFlag, configFlag;
  bool write = false;
  flags.StringVar(&cloudFlag, "cloud", "", "Vistrel cloud base URL (default: cloudUrl from the config file)");
  flags.StringVar(&nameFlag, "name", "", "what to call this machine in the account (default: its hostname)");
  flags.StringVar(&configFlag, "config", "", "config file to read cloudUrl from, and to write into with -write");
  flags.BoolVar(&write, "write", false, "write tunnelId, tunnelToken and rosterKey into the config file");
  flags.SetUsage([&flags] {
    flags.Write(kPairUsage);
    flags.PrintDefaults();
  });
  if (auto p = flags.Parse(args); !p) {
    if (p.error().Is(config::ErrHelp)) return {};
    return p;
  }
  if (flags.NArg() > 0) return core::Fail(core::Quote(flags.Arg(0)) + " is not an argument of pair");

  // Unlike runLogin this has no default path: with neither -config nor the variable it stays
  // empty, and -write then refuses.
  std::string configPath = configFlag.empty() ? envOr("BRENVOX_RELAY_CONFIG", "") : configFlag;
  std::string base = cloudFlag.empty() ? config::fromFile(configPath).CloudURL : cloudFlag;
  base = cloud::TrimBase(base);
  if (base.empty()) return core::Fail("no cloud URL: pass -cloud, or -config pointing at a file with cloudUrl");
  std::string name = machineName(nameFlag);

  SignalScope signals;
  const auto& ctx = signals.Ctx();
  auto stopped = [] {
    say("  Stopped waiting. Nothing was changed; run `relay pair` again when ready.\n");
    return core::Result<void>{};
  };

  // Made before the request because Start carries the public half. The private half is not part of
  // a request here; it stays in memory until it is printed or written.
  auto key = roster::NewKey();
  if (!key) return core::Fail("minting this machine's key", key.error());
  std::string apiAddr = config::apiAddrToDeclare(configPath);
  pairing::Client client(cloudOptions(base));
  auto started = runSync(client.Start(ctx, name, key->publicKey, apiAddr));
  if (!started) {
    if (ctx->Done()) return stopped();
    return core::Fail("asking to be adopted", started.error());
  }

  say("\n  This machine wants to join an account as " + core::Quote(name) + ".\n\n");
  say("      code:  " + pairing::FormatUserCode(started->userCode) + "\n");
  if (!started->verificationUriComplete.empty()) {
    say("      link:  " + started->verificationUriComplete + "\n");
    // A picture that cannot be made is simply left out, as the link above it says the same.
    if (auto m = qr::Encode(started->verificationUriComplete)) say("\n" + qr::Terminal(*m));
  }
  if (!apiAddr.empty()) say("      here: " + apiAddr + "\n");
  say("\n  Open the Vistrel app on a phone that is already signed in, or open the\n");
  // Whole minutes, rounded down: 600 seconds print as 10 and 90 as 1.
  say("  link above, and approve it. Expires in " + std::to_string(started->expiresIn / 60) + " minutes.\n\n");
  if (apiAddr.empty()) {
    say("  This machine could not work out one address to publish for itself, so the\n");
    say("  app will still ask for one. Set publicHost in the config to say which.\n\n");
  }
  say("  Waiting");
  // An interval of zero or less gets one second, for a zero period would print dots without a
  // pause.
  Dots dots(started->interval > 0 ? secondsOf(started->interval) : 1s);
  auto cred = runSync(waitAdopted(ctx, client, *started));
  dots.Stop();
  if (!cred) {
    if (ctx->Done()) return stopped();
    if (cred.error().Is(pairing::ErrGone))
      return core::Fail("that code expired or was refused — run `relay pair` again");
    return core::Fail("waiting to be adopted", cred.error());
  }
  // Printed before the write is tried, so a write that fails still leaves the credential on the
  // screen; it cannot be collected a second time.
  printCredential(*cred, key->privateKey);

  // A credential may come without tunnelAddr: with it four settings were printed, without it
  // three, and the closing advice asks for the missing one.
  const bool addr = !cred->tunnelAddr.empty();
  if (write) {
    if (configPath.empty()) return core::Fail("-write needs -config, or BRENVOX_RELAY_CONFIG, to know which file");
    auto w = config::writeCredential(configPath, {cred->relayId, cred->token, key->privateKey, cred->tunnelAddr});
    if (!w) return core::Fail("writing the credential in", w.error());
    say("  Written into " + configPath + " (the previous file is beside it, as .bak).\n");
    if (!w->rosterKeyFile.empty())
      say("  The roster key went into " + w->rosterKeyFile + ", which rosterKeyFile names.\n");
    say(addr ? "  That is the whole tunnel configuration; restart the relay.\n\n"
             : "  Set tunnelAddr as well, then restart.\n\n");
    say("  Then add the cameras from the phone or the desktop app: this machine now\n");
    say("  reads its camera list from the account without a passphrase. Delete\n");
    say("  vaultEmail and vaultPassphraseFile if they are still in there.\n\n");
    return {};
  }
  say(addr ? "  Put those four into the config file and restart.\n"
           : "  Put those three into the config file, with tunnelAddr, and restart.\n");
  say("  Or run this again with -write -config <path> to have them written in.\n\n");
  say("  **This is the only time either secret is shown.** Nothing stores them:\n");
  say("  the cloud signs the token at collection and keeps no copy, and it never\n");
  say("  saw the private half of rosterKey at all.\n\n");
  return {};
}

}  // namespace vistrel::app
