// Reading XML by local names, as the SOAP answers of cameras need: their
// prefixes differ from camera to camera. A library of its own (vistrel_core_xml)
// so that only the modules that read XML link pugixml.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace vistrel::core::xml {

// "Envelope" of "s:Envelope"; the name itself without a prefix.
std::string_view LocalName(std::string_view qualified);
// "s" of "s:Envelope"; empty without a prefix.
std::string_view PrefixOf(std::string_view qualified);
// The first child element with that local name, following the path; an
// empty node when a step has none.
pugi::xml_node Find(pugi::xml_node n, std::initializer_list<std::string_view> path);
// Every child element with that local name, in document order.
std::vector<pugi::xml_node> Children(pugi::xml_node n, std::string_view local);
// The element's own character data (not its children's).
std::string Text(pugi::xml_node n);

}  // namespace vistrel::core::xml
