#include "config/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/json/parse.hpp>

#include "config/file.hpp"
#include "core/atomic_file.hpp"
#include "core/json_out.hpp"
#include "core/text.hpp"

namespace vistrel::config {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Objects at every depth with their keys in byte order.
bj::value sortedDeep(const bj::value& v) {
  if (v.is_array()) {
    bj::array out;
    for (const auto& e : v.get_array()) out.push_back(sortedDeep(e));
    return out;
  }
  if (!v.is_object()) return v;
  bj::object out;
  for (const auto& kv : core::json::Sorted(v.get_object())) out[kv.key()] = sortedDeep(kv.value());
  return out;
}

// JSON cannot write an infinite number back; null in its place would lose it.
bool finite(const bj::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) return std::all_of(v.get_array().begin(), v.get_array().end(), finite);
  if (v.is_object()) {
    return std::all_of(v.get_object().begin(), v.get_object().end(), [](const auto& kv) { return finite(kv.value()); });
  }
  return true;
}

struct Setting {
  std::string_view key;
  const std::string* value;
};

// The last value a key has in the document, as the loader reads it: null
// makes it absent again.
std::optional<std::string> lastString(const bj::value& root, std::string_view key) {
  std::optional<std::string> out;
  if (!root.is_object()) return out;
  for (const auto& kv : root.get_object()) {
    if (!core::EqualFoldKey(kv.key(), key)) continue;
    if (kv.value().is_string()) {
      out = std::string(kv.value().get_string());
    } else {
      out.reset();
    }
  }
  return out;
}

struct FileInfo {
  mode_t mode = core::kPrivateFileMode;
  uid_t uid = 0;
  gid_t gid = 0;
  bool exists = false;
};

core::Result<FileInfo> infoOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileInfo{};
    return core::Fail(core::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail(path + " is not a regular file");
  return FileInfo{mode_t(st.st_mode & 0777), st.st_uid, st.st_gid, true};
}

// Replaces path with data through a temporary sibling, keeping the given
// permission bits and, when this process may, the owner.
core::Result<void> replaceFile(const std::string& path, std::string_view data, const FileInfo& info) {
  fs::path p(path);
  std::string dir = p.parent_path().string();
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".new")).string();
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, core::kPrivateFileMode);
  if (fd < 0) return core::Fail(core::PathError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(core::PathError(op, tmp, err));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(size_t(n));
  }
  // A file an administrator edits for a service's user stays that user's.
  if (info.exists && ::geteuid() == 0 && ::fchown(fd, info.uid, info.gid) != 0) return fail("chown", errno);
  if (::fchmod(fd, info.mode) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(core::PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(core::PathError("rename", tmp, err));
  }
  return core::SyncDir(dir.empty() ? "." : dir);
}

// Proves the file may be written by this process without changing it.
core::Result<void> writable(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  ::close(fd);
  return {};
}

// A symbolic link is followed, so the file it names is what changes.
core::Result<std::string> resolved(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  auto target = fs::canonical(path, ec);
  if (ec) return core::Fail(path + ": " + core::LowerErrorText(ec.message()));
  return target.string();
}

core::Result<void> writeKeyFile(const std::string& path, const std::string& key) {
  auto info = infoOf(path);
  if (!info) return core::Fail(info.error());
  if (info->exists) {
    auto old = core::ReadFile(path);
    if (!old) return core::Fail(old.error());
    if (auto w = writable(path); !w) return w;
    if (auto b = replaceFile(path + ".bak", *old, *info); !b) return b;
  }
  return replaceFile(path, key + "\n", *info);
}

}  // namespace

std::string RosterKeyFileOf(std::string_view text) {
  auto root = detail::parseJSON(text);
  if (!root) return "";
  return lastString(*root, "rosterKeyFile").value_or("");
}

core::Result<std::string> EditCredential(std::string_view text, const CredentialKeys& c, bool withRosterKey) {
  auto root = detail::parseJSON(text);
  if (!root) return core::Fail(root.error());
  if (!root->is_object() && !root->is_null()) return core::Fail("expected a JSON object");
  if (!finite(*root)) return core::Fail("a number out of range");
  // Invalid UTF-8 is written as U+FFFD: read the text as it will be written,
  // so keys sort as they will stand.
  auto clean = detail::parseJSON(core::json::Compact(*root));
  if (!clean) return core::Fail(clean.error());
  bj::object doc = clean->is_object() ? clean->get_object() : bj::object{};

  std::vector<Setting> settings{{"tunnelId", &c.tunnelId}, {"tunnelToken", &c.tunnelToken}};
  if (!c.tunnelAddr.empty()) settings.push_back({"tunnelAddr", &c.tunnelAddr});
  if (withRosterKey) settings.push_back({"rosterKey", &c.rosterKey});
  for (const auto& s : settings) {
    // The loader matches keys whatever their case, and another spelling
    // sorted after ours would win over the new value.
    for (auto& kv : doc) {
      if (core::EqualFoldKey(kv.key(), s.key)) kv.value() = bj::string(*s.value);
    }
    doc[s.key] = bj::string(*s.value);
  }
  return core::json::Indent(sortedDeep(doc)) + "\n";
}

namespace {

struct Current {
  std::string target;  // the file itself, links followed
  FileInfo info;
  std::string text;
  std::string rosterKeyFile;
  std::string edited;
};

core::Result<Current> prepare(const std::string& path, const CredentialKeys& c) {
  Current cur;
  auto target = resolved(path);
  if (!target) return core::Fail(target.error());
  cur.target = std::move(*target);
  auto info = infoOf(cur.target);
  if (!info) return core::Fail(info.error());
  cur.info = *info;
  auto text = core::ReadFile(cur.target);
  if (!text) return core::Fail(text.error());
  cur.text = std::move(*text);
  cur.rosterKeyFile = RosterKeyFileOf(cur.text);
  auto edited = EditCredential(cur.text, c, cur.rosterKeyFile.empty());
  if (!edited) return core::Fail(path + " is not JSON this can edit", edited.error());
  cur.edited = std::move(*edited);
  if (auto w = writable(cur.target); !w) return core::Fail(w.error());
  return cur;
}

}  // namespace

core::Result<void> checkCredentialWritable(const std::string& path) {
  auto cur = prepare(path, {"relay", "token", "key", ""});
  if (!cur) return core::Fail(cur.error());
  return {};
}

core::Result<CredentialWritten> writeCredential(const std::string& path, const CredentialKeys& c) {
  auto cur = prepare(path, c);
  if (!cur) return core::Fail(cur.error());
  const auto& target = cur->target;
  const auto& info = cur->info;
  CredentialWritten out;
  out.rosterKeyFile = cur->rosterKeyFile;

  if (auto b = replaceFile(target + ".bak", cur->text, info); !b) {
    return core::Fail("keeping a copy of the old file", b.error());
  }
  if (auto w = replaceFile(target, cur->edited, info); !w) return core::Fail(w.error());
  if (!out.rosterKeyFile.empty()) {
    if (auto k = writeKeyFile(out.rosterKeyFile, c.rosterKey); !k) {
      return core::Fail("writing the roster key into " + out.rosterKeyFile, k.error());
    }
  }
  return out;
}

}  // namespace vistrel::config
