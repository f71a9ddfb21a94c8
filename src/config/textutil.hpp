// Text and path helpers of the configuration layer. Their behaviour and error
// texts are the ones settings have always been read with: numbers and
// booleans report exactly what they could not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vistrel::config::text {

// "1", "t", "T", "TRUE", "true", "True" and their false forms; otherwise
// `strconv.ParseBool: parsing "x": invalid syntax`.
core::Result<bool> ParseBool(std::string_view s);

// A signed decimal integer; failures read
// `strconv.Atoi: parsing "x": invalid syntax` or `...: value out of range`.
core::Result<int> Atoi(std::string_view s);

enum class NumError { None, Syntax, Range };

// A signed integer with its base taken from its prefix (0x, 0o, 0b, 0 for
// octal, decimal otherwise), underscores allowed between digits.
NumError ParseIntAnyBase(std::string_view s, int64_t min, int64_t max, int64_t* out);

// A float as %v prints it: the shortest exact digits, with an exponent
// below 1e-4 and from 1e+06 on ("90", "95.5", "1e+06").
std::string FormatFloat(double v);

}  // namespace vistrel::config::text

namespace vistrel::config::path {

// Lexical clean-up of a slash-separated path: "." and ".." resolved,
// repeated and trailing slashes dropped; "" becomes ".".
std::string Clean(std::string_view p);
// Everything but the last element, cleaned; "." when there is no directory.
std::string Dir(std::string_view p);
// Joins the non-empty elements with '/' and cleans the result; "" if none.
std::string Join(std::initializer_list<std::string_view> elems);

// $XDG_CONFIG_HOME when absolute, else $HOME/.config; none without either.
std::optional<std::string> UserConfigDir();

// Creates the directory and its missing parents, each with mode.
core::Result<void> MkdirAll(const std::string& p, unsigned mode);

}  // namespace vistrel::config::path
