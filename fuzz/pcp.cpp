// PCP answers from whatever sits on UDP 5351: a mapping counts as made only
// when the router said so for the very port asked; a refusal carries the
// router's code; a map request we write reads back as the same mapping.
#include <string>

#include "fuzz_input.hpp"
#include "portmap/messages.hpp"
#include "portmap/router.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint16_t port = in.U16();
  uint32_t lifetime = in.Bool() ? 0 : in.U32();
  portmap::Nonce nonce{};
  for (auto& b : nonce) b = in.Byte();
  auto answer = in.Rest().subspan(0, std::min<size_t>(in.Left(), portmap::kPMPAnswerMax));

  FUZZ_CHECK(portmap::PCPAnswers(answer, portmap::kPCPMap) == (answer.size() >= portmap::kPCPMapAnswer));
  auto made = portmap::PCPMapOutcome(answer, port, lifetime);
  if (made) {
    FUZZ_CHECK(answer.size() >= portmap::kPCPMapAnswer && answer[0] == 2 && answer[3] == 0);
    FUZZ_CHECK(lifetime == 0 || (answer[42] << 8 | answer[43]) == port);
  } else if (auto code = made.error().Status()) {
    FUZZ_CHECK(*code == answer[3] && *code != 0);
    FUZZ_CHECK(made.error().Text().starts_with("pcp: "));
    FUZZ_CHECK(portmap::Conflict(made.error()) == (*code == 9));
  } else {
    FUZZ_CHECK(!portmap::Conflict(made.error()) && made.error().Text().starts_with("pcp: "));
  }
  auto announced = portmap::PCPAnnounceOutcome(answer);
  if (announced) FUZZ_CHECK(answer.size() >= portmap::kPCPHeader && answer[0] == 2 && answer[3] == 0);

  // Our own request, read with the answer's layout, is the mapping asked for.
  auto req = portmap::PCPMapRequest("10.77.0.2", nonce, port, lifetime);
  FUZZ_CHECK(req.size() == portmap::kPCPMapAnswer);
  auto back = portmap::ReadPCPAnswer(req, portmap::kPCPMap);
  FUZZ_CHECK(back && back->version == 2 && back->opcode == portmap::kPCPMap && back->lifetime == lifetime);
  FUZZ_CHECK(back->nonce == nonce && back->internalPort == port && back->externalPort == port);
  // With the response bit it answers itself, and means success.
  req[1] |= 0x80;
  FUZZ_CHECK(portmap::PCPAnswers(req, portmap::kPCPMap));
  FUZZ_CHECK(portmap::PCPMapOutcome(req, port, lifetime).has_value());
  return 0;
}
