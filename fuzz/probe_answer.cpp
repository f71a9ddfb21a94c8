// The cloud's answer to a reachability probe: 200 carries JSON whose
// fields are taken as they are, 422 means a non-public source, anything
// else is an error that names the status; an answer that was cut at the
// size limit is never read as JSON. The input: two bytes choose the status
// (0 for 200, 1 for 422, else the value), one the cut, the rest is the body.
#include <boost/json/parse.hpp>

#include "fuzz_input.hpp"
#include "reach/reach.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint16_t pick = in.U16();
  int status = pick == 0 ? 200 : pick == 1 ? 422 : pick % 600;
  bool truncated = in.Bool();
  std::string_view body = in.RestText();

  reach::Outside out;
  out.outcome = "not-asked";
  reach::ReadProbeAnswer(out, status, body, truncated);

  if (status == 422) {
    FUZZ_CHECK(out.outcome == "not-public" && out.error.empty() && !out.reachable);
  } else if (status != 200) {
    FUZZ_CHECK(out.outcome == "not-asked" && !out.reachable);
    FUZZ_CHECK(out.error.starts_with("the cloud answered " + std::to_string(status) + ": "));
  } else if (!out.error.empty()) {
    FUZZ_CHECK(out.error == "an answer that was not JSON" && out.outcome == "not-asked" && !out.reachable);
  } else {
    // Taken only from a whole JSON object, each field as the cloud wrote it.
    FUZZ_CHECK(!truncated);
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    FUZZ_CHECK(!ec && v.is_object());
    const auto& o = v.as_object();
    auto* reachable = o.if_contains("reachable");
    FUZZ_CHECK(out.reachable == (reachable && reachable->is_bool() && reachable->as_bool()));
    auto* outcome = o.if_contains("outcome");
    FUZZ_CHECK(out.outcome == (outcome && outcome->is_string() ? std::string(outcome->as_string()) : ""));
    auto* address = o.if_contains("address");
    FUZZ_CHECK(out.address == (address && address->is_string() ? std::string(address->as_string()) : ""));
  }
  return 0;
}
