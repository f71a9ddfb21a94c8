// NAT-PMP answers from whatever sits on UDP 5351: an external address only
// from an address answer without error, a mapping only for the port asked,
// refusals with the router's code; requests we write read back.
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "fuzz_input.hpp"
#include "portmap/messages.hpp"
#include "portmap/router.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint16_t port = in.U16();
  uint32_t lifetime = in.Bool() ? 0 : in.U32();
  auto answer = in.Rest().subspan(0, std::min<size_t>(in.Left(), portmap::kPMPAnswerMax));

  auto check = [&](const core::Error& e) {
    if (auto code = e.Status()) {
      FUZZ_CHECK(*code != 0 && answer.size() >= 4 && *code == (answer[2] << 8 | answer[3]));
      FUZZ_CHECK(portmap::Conflict(e) == (*code == 4));
    } else {
      FUZZ_CHECK(!portmap::Conflict(e));
    }
    FUZZ_CHECK(e.Text().starts_with("nat-pmp: "));
  };
  if (auto addr = portmap::NATPMPAddressOutcome(answer)) {
    FUZZ_CHECK(portmap::NATPMPAnswers(answer, 0) && answer[2] == 0 && answer[3] == 0);
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address_v4(*addr, ec);
    FUZZ_CHECK(!ec && parsed.to_bytes() == (std::array<uint8_t, 4>{answer[8], answer[9], answer[10], answer[11]}));
  } else {
    check(addr.error());
  }
  if (auto made = portmap::NATPMPMapOutcome(answer, port, lifetime)) {
    FUZZ_CHECK(portmap::NATPMPAnswers(answer, portmap::kNATPMPMapTCP));
    FUZZ_CHECK(lifetime == 0 || (answer[10] << 8 | answer[11]) == port);
  } else {
    check(made.error());
  }

  // Requests: the sizes of the RFC, and the fields where it puts them.
  auto req = portmap::NATPMPMapRequest(port, lifetime);
  FUZZ_CHECK(req.size() == 12 && req[0] == 0 && req[1] == portmap::kNATPMPMapTCP);
  // The router's success answer to it is built from the request's fields.
  std::vector<uint8_t> ok = {0, uint8_t(0x80 | portmap::kNATPMPMapTCP), 0, 0, 0, 0, 0, 1};
  ok.insert(ok.end(), req.begin() + 4, req.end());
  FUZZ_CHECK(ok.size() == portmap::kNATPMPMapAnswer);
  FUZZ_CHECK(portmap::NATPMPMapOutcome(ok, port, lifetime).has_value());
  return 0;
}
