/*
 * Looks up pugixml elements by the part of their name after the last colon, without comparing
 * namespace URIs. Find goes down one level per path step, Children gathers matches among the
 * direct children, and Text joins a node's own character data. The nodes returned are handles into
 * the document, which must outlive them.
 */
#include "core/xml.hpp"

namespace vistrel::core::xml {

std::string_view LocalName(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view PrefixOf(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
}

pugi::xml_node Find(pugi::xml_node n, std::initializer_list<std::string_view> path) {
  for (std::string_view step : path) {
    if (!n) return {};
    pugi::xml_node next;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && LocalName(c.name()) == step) {
        next = c;
        // The first match is final: if a later step fails below it, its siblings are not tried.
        break;
      }
    }
    n = next;
  }
  return n;
}

std::vector<pugi::xml_node> Children(pugi::xml_node n, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) out.push_back(c);
  }
  return out;
}

std::string Text(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    // A comment or child element splits the text into several nodes, so the pieces are joined.
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

}  // namespace vistrel::core::xml
