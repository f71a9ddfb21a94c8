// The first PEM block of a text, as files of keys and certificates hold it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vistrel::core {

struct PemBlock {
  std::string type;  // "CERTIFICATE", "EC PRIVATE KEY", ...
  std::string der;   // the decoded contents
};

std::optional<PemBlock> FirstPEMBlock(std::string_view text);

}  // namespace vistrel::core
