// Command lines (arguments separated by NUL bytes) against the relay's kind
// of flag set: a failure is an error with its text and the usage written,
// the arguments left are the command line's tail, and the flags given,
// written back as "-name=value", parse to the same values.
#include <algorithm>
#include <string>
#include <vector>

#include "config/flags.hpp"
#include "fuzz_input.hpp"

using namespace vistrel;
using namespace vistrel::config;

namespace {

struct Flags {
  std::string config, addr;
  int port = 0;
  bool tls = false, discovery = true;
  core::Duration interval{};
  FlagSet set{"relay"};
  std::string out;

  Flags() {
    set.SetOutput([this](std::string_view t) { out.append(t); });
    set.StringVar(&config, "config", "", "path to a JSON config file");
    set.StringVar(&addr, "api-addr", "", "listen `address`");
    set.IntVar(&port, "port-start", 0, "first port");
    set.BoolVar(&tls, "tls-self-signed", false, "a certificate of its own");
    set.BoolVar(&discovery, "discovery", true, "enable WS-Discovery");
    set.DurationVar(&interval, "discovery-interval", core::Duration::zero(), "re-probe interval");
    set.BoolVar(&shortBool_, "v", false, "verbose");
  }

 private:
  bool shortBool_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t nul = text.find('\0', start);
    args.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  Flags f;
  auto r = f.set.Parse(args);
  FUZZ_CHECK(f.set.Parsed());
  if (!r) {
    FUZZ_CHECK(!r.error().Text().empty());
    FUZZ_CHECK(f.out.find("Usage of relay:") != std::string::npos);
    if (!r.error().Is(ErrHelp)) FUZZ_CHECK(f.out.find(r.error().Text()) != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(f.out.empty());

  // What is left is the command line's tail.
  const auto& left = f.set.Args();
  FUZZ_CHECK(left.size() <= args.size());
  FUZZ_CHECK(std::equal(left.begin(), left.end(), args.end() - ptrdiff_t(left.size())));
  // Parsing stopped at a non-flag, or right after a "--" it dropped.
  if (!left.empty() && left.front().size() >= 2 && left.front()[0] == '-') {
    size_t k = args.size() - left.size();
    FUZZ_CHECK(k > 0 && args[k - 1] == "--");
  }

  // The flags given, written back, read the same.
  std::vector<std::string> again;
  for (const auto& name : f.set.SetNames()) {
    const Flag* flag = f.set.Lookup(name);
    FUZZ_CHECK(flag != nullptr);
    again.push_back("-" + name + "=" + flag->Value->String());
  }
  Flags g;
  auto r2 = g.set.Parse(again);
  FUZZ_CHECK(r2.has_value());
  FUZZ_CHECK(g.set.NArg() == 0);
  FUZZ_CHECK(g.set.SetNames() == f.set.SetNames());
  FUZZ_CHECK(g.config == f.config && g.addr == f.addr && g.port == f.port && g.tls == f.tls &&
             g.discovery == f.discovery && g.interval == f.interval);
  return 0;
}
