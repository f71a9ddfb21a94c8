// The JSON file layer of the configuration (internal to this library).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "core/error.hpp"

namespace vistrel::config::detail {

// Parses a whole document; errors name the line and column.
core::Result<boost::json::value> parseJSON(std::string_view data);

// Drops every object key beginning with "//", at any depth.
void stripComments(boost::json::value& v);

// The keys of the document that no setting knows, dotted and sorted.
std::vector<std::string> unknownKeys(const boost::json::value& v);

// Reads the file and lays every key it has over c.
core::Result<void> applyFile(Config& c, const std::string& path);
// The same for the file's text; path only names it in errors.
core::Result<void> applyText(Config& c, std::string_view data, const std::string& path);

}  // namespace vistrel::config::detail
