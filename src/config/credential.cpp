#include "config/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/file.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"

namespace vistrel::config {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Byte offsets of one top-level member; [lead, key) is the white space after
// the "{" or "," before it.
struct Member {
  size_t lead = 0, keyBegin = 0, keyEnd = 0, valueBegin = 0, valueEnd = 0;
  std::string key;  // decoded
};

struct Layout {
  bool null = false;  // the document is JSON null at [open, close)
  size_t open = 0;    // the "{"
  size_t close = 0;   // the "}"
  std::vector<Member> members;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t Pos() const { return i_; }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void Skip() { ++i_; }
  void Space() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  // From the opening quote to past the closing one.
  bool String() {
    if (Peek() != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // One value of any depth, without recursion.
  bool Value() {
    char c = Peek();
    if (c == '"') return String();
    if (c == '{' || c == '[') {
      size_t depth = 0;
      while (i_ < s_.size()) {
        c = s_[i_];
        if (c == '"') {
          if (!String()) return false;
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    size_t start = i_;
    while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
    return i_ > start;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<std::string> decodeKey(std::string_view quoted) {
  bj::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  auto v = bj::parse(bj::string_view(quoted.data(), quoted.size()), ec, {}, opts);
  if (ec || !v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}

// Where the members of a document that already parsed as JSON lie.
core::Result<Layout> layoutOf(std::string_view text) {
  Scanner sc(text);
  Layout out;
  sc.Space();
  if (text.substr(sc.Pos()).starts_with("null")) {
    out.null = true;
    out.open = sc.Pos();
    out.close = sc.Pos() + 4;
    return out;
  }
  if (sc.Peek() != '{') return core::Fail("expected a JSON object");
  out.open = sc.Pos();
  sc.Skip();
  auto bad = [&] { return core::Fail("malformed object at byte " + std::to_string(sc.Pos())); };
  for (;;) {
    size_t lead = sc.Pos();
    sc.Space();
    if (sc.Peek() == '}' && out.members.empty()) break;
    Member m;
    m.lead = lead;
    m.keyBegin = sc.Pos();
    if (!sc.String()) return bad();
    m.keyEnd = sc.Pos();
    auto key = decodeKey(text.substr(m.keyBegin, m.keyEnd - m.keyBegin));
    if (!key) return bad();
    m.key = std::move(*key);
    sc.Space();
    if (sc.Peek() != ':') return bad();
    sc.Skip();
    sc.Space();
    m.valueBegin = sc.Pos();
    if (!sc.Value()) return bad();
    m.valueEnd = sc.Pos();
    out.members.push_back(std::move(m));
    sc.Space();
    if (sc.Peek() == ',') {
      sc.Skip();
      continue;
    }
    if (sc.Peek() != '}') return bad();
    break;
  }
  out.close = sc.Pos();
  return out;
}

struct Setting {
  std::string_view key;
  const std::string* value;
};

std::string quoted(const std::string& v) {
  return bj::serialize(bj::value(bj::string_view(v.data(), v.size())));
}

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
  auto layout = layoutOf(text);
  if (!layout) return core::Fail(layout.error());

  std::vector<Setting> settings{{"tunnelId", &c.tunnelId}, {"tunnelToken", &c.tunnelToken}};
  if (!c.tunnelAddr.empty()) settings.push_back({"tunnelAddr", &c.tunnelAddr});
  if (withRosterKey) settings.push_back({"rosterKey", &c.rosterKey});

  std::vector<bool> found(settings.size(), false);
  for (const auto& m : layout->members) {
    for (size_t i = 0; i < settings.size(); ++i) {
      if (core::EqualFoldKey(m.key, settings[i].key)) found[i] = true;
    }
  }
  std::vector<size_t> missing;
  for (size_t i = 0; i < settings.size(); ++i) {
    if (!found[i]) missing.push_back(i);
  }

  // Additions go past every member and replacements run from the end, so
  // that each edit leaves the offsets of those still to come valid.
  std::string out(text);
  if (!missing.empty()) {
    if (layout->members.empty()) {
      // No member to copy the layout from: two spaces, the file's line end.
      std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
      std::string obj = "{";
      for (size_t k = 0; k < missing.size(); ++k) {
        const auto& s = settings[missing[k]];
        obj += nl + "  " + quoted(std::string(s.key)) + ": " + quoted(*s.value) + (k + 1 < missing.size() ? "," : "");
      }
      obj += nl + "}";
      size_t end = layout->null ? layout->close : layout->close + 1;
      out.replace(layout->open, end - layout->open, obj);
    } else {
      const Member& last = layout->members.back();
      std::string lead(text.substr(last.lead, last.keyBegin - last.lead));
      // The first member's lead follows the "{": "{"a": 1}" reads best
      // continued with ", ".
      if (layout->members.size() == 1 && lead.find('\n') == std::string::npos) lead = " ";
      std::string sep(text.substr(last.keyEnd, last.valueBegin - last.keyEnd));
      std::string add;
      for (size_t i : missing) {
        add += "," + lead + quoted(std::string(settings[i].key)) + sep + quoted(*settings[i].value);
      }
      out.insert(last.valueEnd, add);
    }
  }
  for (auto m = layout->members.rbegin(); m != layout->members.rend(); ++m) {
    for (const auto& s : settings) {
      if (core::EqualFoldKey(m->key, s.key)) out.replace(m->valueBegin, m->valueEnd - m->valueBegin, quoted(*s.value));
    }
  }

  // What the loader will read back must be what was meant.
  auto check = detail::parseJSON(out);
  if (!check) return core::Fail("the edited file does not parse: " + check.error().Text());
  for (const auto& s : settings) {
    if (lastString(*check, s.key) != *s.value) {
      return core::Fail("the edited file does not hold the new " + std::string(s.key));
    }
  }
  return out;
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
