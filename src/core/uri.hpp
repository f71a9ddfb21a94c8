// URI parsing for text from outside. Boost.URL 1.81 asserts (in builds
// with assertions, as the sanitizer and fuzz builds are) on "scheme:"
// followed by one character that is not a path character; such text is
// refused here before it reaches the library. What is accepted and
// refused is otherwise the library's own.
#pragma once

#include <string_view>

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace vistrel::core {

namespace uri_detail {

inline bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when the text starts with a scheme and its colon and the library
// would assert on what follows: a single character that is not a path
// character ("a:>", "a:?", "a:#"). A character that can start no part of
// a URI is refused at any length, as the library would refuse it; only
// "scheme:?" and "scheme:#", empty query or fragment, are lost, and no
// address the relay uses has that form.
inline bool badAfterScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':' || i + 1 >= s.size()) return false;
  char c = s[i + 1];
  if (isAlpha(c) || isDigit(c) || std::string_view("/-._~!$&'()*+,;=:@%").find(c) != std::string_view::npos) {
    return false;
  }
  return c != '?' && c != '#' ? true : i + 2 == s.size();
}

}  // namespace uri_detail

inline boost::system::result<boost::urls::url_view> ParseURI(std::string_view s) {
  if (uri_detail::badAfterScheme(s)) return boost::urls::grammar::error::invalid;
  return boost::urls::parse_uri(boost::core::string_view(s.data(), s.size()));
}

inline boost::system::result<boost::urls::url_view> ParseURIReference(std::string_view s) {
  if (uri_detail::badAfterScheme(s)) return boost::urls::grammar::error::invalid;
  return boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
}

}  // namespace vistrel::core
