// The relay's own key and self-signed certificate. The key is made once and
// kept; clients pin the fingerprint of its public key, so the certificate
// can be re-issued (new addresses, nearing its end) without breaking them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace vistrel::selfcert {

struct Paths {
  std::string cert;
  std::string key;
};

// tls-cert.pem and tls-key.pem beside the configuration file ("." without
// one), or in fallbackDir when the pair is there, or when the first
// directory is not writable and the fallback is a directory.
Paths defaultPaths(const std::string& configPath, const std::string& fallbackDir = "",
                   const std::function<bool(const std::string& dir)>& writable = nullptr);

// Creates and removes a ".write-test-*" file in dir.
bool writable(const std::string& dir);

struct Subjects {
  std::vector<std::string> names;  // sorted, unique
  std::vector<std::string> ips;    // sorted by text, unique
};

// Where the relay can be reached: localhost, the loopback addresses, the
// extra hosts, and every non-loopback, non-link-local interface address.
// interfaceAddrs lists the machine's addresses (the real list when null);
// nullopt means they could not be listed.
using AddrLister = std::function<std::optional<std::vector<std::string>>()>;
Subjects subjects(const std::vector<std::string>& extraHosts, const AddrLister& interfaceAddrs = nullptr);

struct Options {
  AddrLister interfaceAddrs;              // the machine's interfaces when null
  std::function<core::SystemTime()> now;  // the system clock when null
};

struct Ensured {
  std::string certPath;
  std::string keyPath;
  std::string fingerprint;  // standard Base64 of SHA-256 over the SPKI
  bool made = false;        // a certificate was written by this call
};

core::Result<Ensured> Ensure(const std::string& certPath, const std::string& keyPath,
                             const std::vector<std::string>& extraHosts, const Options& opts = {});

// Standard Base64 of SHA-256 over a DER SubjectPublicKeyInfo.
std::string FingerprintOfSPKI(const std::string& spkiDER);
// The SHA-256 digest itself (32 bytes).
std::string SHA256(const std::string& data);

}  // namespace vistrel::selfcert
