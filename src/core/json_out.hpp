// JSON as the relay writes it: '<', '>' and '&' escaped as \u003c, \u003e,
// \u0026 (so answers are safe inside HTML), objects in their insertion
// order (records in declared key order), numbers in their shortest form.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace vistrel::core::json {

namespace bj = boost::json;

std::string Compact(const bj::value& v);
// Multi-line with the given indent per level (two spaces by default).
std::string Indent(const bj::value& v, std::string_view indent = "  ");
// A JSON string literal for s, quotes included.
std::string String(std::string_view s);
// The same literal appended to out, for writers that build a text directly.
void AppendString(std::string& out, std::string_view s);

// A map written with its keys in alphabetical (byte) order.
template <class V>
bj::object SortedObject(const std::map<std::string, V>& m) {
  bj::object o;
  for (const auto& [k, v] : m) o[k] = bj::value_from(v);
  return o;
}
bj::object Sorted(const bj::object& o);

}  // namespace vistrel::core::json
