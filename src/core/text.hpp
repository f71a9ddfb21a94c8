// Text helpers every module shares: trimming, splitting on white space and
// ASCII case folding. Bytes outside ASCII compare and pass as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vistrel::core {

// White space as isspace sees it in the "C" locale.
inline constexpr std::string_view kASCIISpace = " \t\n\r\v\f";

// s without the leading and trailing bytes found in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset = kASCIISpace);
// A value taken out of a protocol line: spaces and tabs before it; spaces,
// tabs and what is left of the line end (CR, LF) after it.
std::string_view TrimLineValue(std::string_view s);
// s without leading and trailing Unicode white space, as settings have
// always been trimmed.
std::string_view TrimSpace(std::string_view s);

// The non-empty runs of s between ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);

bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool ContainsFold(std::string_view hay, std::string_view needle);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equality of JSON object keys as configuration keys have always been
// matched: ASCII letters folded, plus the Kelvin sign as 'k' and the long s
// as 's'; invalid UTF-8 bytes only match themselves.
bool EqualFoldKey(std::string_view a, std::string_view b);

}  // namespace vistrel::core
