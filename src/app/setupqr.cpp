/*
 * Turns a config file into a setup link and draws it as a code in the terminal. The path is
 * settled first, because the address and the token are both looked up through it. The link is then
 * encoded and printed. Each failure returns before the code is written, so a caller that gets an
 * error has shown no code.
 */
#include "app/setupqr.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/config.hpp"
#include "config/flags.hpp"
#include "qr/qr.hpp"

namespace vistrel::app {

core::Result<void> runSetupQR(const std::vector<std::string>& args) {
  config::FlagSet fs("qr");
  const char* envPath = std::getenv("BRENVOX_RELAY_CONFIG");
  std::string path;
  // getenv gives null for an unset variable, hence the empty text. As the flag's default the
  // variable yields to a written -config; if the path is still empty, defaultConfigPath decides
  // below.
  fs.StringVar(&path, "config", envPath ? envPath : "", "`path` to the relay's config file");
  fs.SetUsage([&fs] {
    fs.Write("usage: relay qr [-config path]\n");
    fs.PrintDefaults();
  });
  if (auto r = fs.Parse(args); !r) {
    if (r.error().Is(config::ErrHelp)) return {};
    return core::Fail(r.error());
  }
  // A stray word is most likely a config path given without -config:
  // refusing beats showing the code of another file.
  if (fs.NArg() > 0) return core::Fail(core::Quote(fs.Arg(0)) + " is not an argument of qr");
  if (path.empty()) path = config::defaultConfigPath();

  const std::string addr = config::apiAddrToDeclare(path);
  if (addr.empty()) {
    return core::Fail(
        "this machine could not work out one address to publish for itself \u2014 set publicHost in the config to "
        "say which");
  }
  const std::string token = qr::tokenFromFile(path);
  if (token.empty())
    return core::Fail("no token in the config file: set one, or run the relay once to have it generated");

  // Both values are escaped because they sit in a query: a raw & in the token would end t there
  // and start another field.
  auto code = qr::Encode("vistrel://setup?v=1&b=" + qr::escapeURI(addr) + "&t=" + qr::escapeURI(token));
  if (!code) return core::Fail("drawing the code", code.error());

  std::string out = "\n  Point the Vistrel app at this, from Settings \u2192 the relay.\n\n";
  out += qr::Terminal(*code);
  out += "\n      " + addr + "\n";
  out +=
      "\n  It carries this machine's address and its API token. That token opens the\n"
      "  camera list of this relay and nothing else \u2014 it is not the account.\n\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace vistrel::app
