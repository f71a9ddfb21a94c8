// Text made safe inside HTML and XML documents.
#pragma once

#include <string>
#include <string_view>

namespace vistrel::core {

enum class Markup {
  HTML,  // &, <, >, " and ' as entities; everything else as it is
  XML,   // the same, plus tab, line feed and carriage return as character
         // references (attribute values keep them) and other control
         // characters, which XML 1.0 cannot hold, as U+FFFD
};

std::string EscapeMarkup(std::string_view s, Markup kind);

}  // namespace vistrel::core
