// Writing the relay credential into an existing configuration file: every
// other key, "//" comment keys and unknown ones included, keeps its value.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vistrel::config {

struct CredentialKeys {
  std::string tunnelId;
  std::string tunnelToken;
  std::string rosterKey;   // the private half
  std::string tunnelAddr;  // written only when not empty
};

// The text of a configuration document with the credential set, written
// with two-space indentation, keys in byte order at every depth, and a final
// line feed. A key the loader would read as one of ours (letter case aside)
// gets the new value too. Without withRosterKey the rosterKey key is left as
// it is. JSON null counts as an empty object; anything else that is not one
// JSON object is an error.
core::Result<std::string> EditCredential(std::string_view text, const CredentialKeys& c, bool withRosterKey = true);

// The file a document's rosterKeyFile names, "" when none (the loader then
// reads rosterKey).
std::string RosterKeyFileOf(std::string_view text);

struct CredentialWritten {
  // Where the roster key went when the configuration keeps it in a file of
  // its own; empty when it went into the configuration.
  std::string rosterKeyFile;
};

// Rewrites the file with the credential: the old content stays beside it as
// path + ".bak", the new one replaces it atomically with the same permission
// bits and owner. A file that does not parse is never touched. When the
// file names a rosterKeyFile, the key is written there instead (its old
// content kept as ".bak" too), since that file is what the relay reads.
core::Result<CredentialWritten> writeCredential(const std::string& path, const CredentialKeys& c);

// Fails as writeCredential would on the file as it is now, changing
// nothing: for asking before a credential is issued that can be collected
// only once.
core::Result<void> checkCredentialWritable(const std::string& path);

}  // namespace vistrel::config
