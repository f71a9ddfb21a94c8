/*
 * Turns command-line arguments into the values of declared variables. A declaration stores the
 * default in its variable, wraps the variable's address in a typed value object and registers that
 * object under the flag's name, so declarations must come before parsing. Parsing takes arguments
 * from the front, hands each value's text to the matching object for conversion, and records the
 * names that were given. The typed objects hold raw pointers, so a variable supplied by the caller
 * must outlive its use through the set.
 */
#include "config/flags.hpp"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "config/textutil.hpp"

namespace vistrel::config {

namespace {

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  // Accepts every text, the empty one included, so a string flag cannot be rejected for its
  // content.
  core::Result<void> Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  core::Result<void> Set(std::string_view text) override {
    int64_t v = 0;
    // Base prefixes work here: 0x10 stores 16 and 010 stores 8. Passing the int limits to the
    // parser makes the narrowing cast lossless, and on either error the variable keeps its
    // previous value.
    switch (text::ParseIntAnyBase(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v)) {
      case text::NumError::None: *p_ = int(v); return {};
      case text::NumError::Range: return core::Fail(kRangeError);
      default: return core::Fail(kParseError);
    }
  }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }

 private:
  int* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  core::Result<void> Set(std::string_view text) override {
    auto v = text::ParseBool(text);
    if (!v) return core::Fail(kParseError);
    *p_ = *v;
    return {};
  }
  bool IsBool() const override { return true; }
  // Empty, so the usage shows just the name; a boolean does not take the following argument as its
  // value.
  std::string_view TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(core::Duration* p) : p_(p) {}
  std::string String() const override { return core::FormatDuration(*p_); }
  core::Result<void> Set(std::string_view text) override {
    auto v = core::ParseDuration(text);
    if (!v) return core::Fail(kParseError);
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "duration"; }
  // Compared as text with the declared default, so it has to match what FormatDuration gives for
  // zero or a zero default would be printed.
  std::string ZeroText() const override { return "0s"; }

 private:
  core::Duration* p_;
};

// Allocates a value-initialized T that lives as long as the storage vector. The shared_ptr<void>
// still remembers how to destroy a T, and growth of the vector moves only the handles, so the
// returned pointer stays valid.
template <class T>
T* owned(std::vector<std::shared_ptr<void>>& storage) {
  auto p = std::make_shared<T>();
  storage.push_back(p);
  return p.get();
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The name checks mirror parseOne, which rejects a name starting with a dash and splits at an
// equals sign: a flag named that way could never be matched on the command line.
void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  if (name.starts_with('-')) throw std::logic_error("flag " + core::Quote(name) + " begins with -");
  if (name.find('=') != std::string::npos) throw std::logic_error("flag " + core::Quote(name) + " contains =");
  if (formal_.contains(name)) {
    throw std::logic_error((name_.empty() ? "" : name_ + " ") + "flag redefined: " + name);
  }
  // The default's text is captured now, before any later Set changes the variable. The raw pointer
  // survives the move below because moving a unique_ptr leaves the object where it is.
  Flag f{name, std::move(usage), value->String(), value.get()};
  values_.push_back(std::move(value));
  formal_.emplace(std::move(name), std::move(f));
}

// The variable gets its default before Var runs, since Var reads it back through the value object
// to fill DefValue. The other typed declarations depend on the same order.
void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Var(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int* p, std::string name, int value, std::string usage) {
  *p = value;
  Var(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Var(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(core::Duration* p, std::string name, core::Duration value, std::string usage) {
  *p = value;
  Var(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  auto* p = owned<std::string>(storage_);
  StringVar(p, std::move(name), std::move(value), std::move(usage));
  return p;
}

int* FlagSet::Int(std::string name, int value, std::string usage) {
  auto* p = owned<int>(storage_);
  IntVar(p, std::move(name), value, std::move(usage));
  return p;
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  auto* p = owned<bool>(storage_);
  BoolVar(p, std::move(name), value, std::move(usage));
  return p;
}

core::Duration* FlagSet::Duration(std::string name, core::Duration value, std::string usage) {
  auto* p = owned<core::Duration>(storage_);
  DurationVar(p, std::move(name), value, std::move(usage));
  return p;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Unlike a failure in Parse, one here prints nothing: the caller gets the converter's bare text,
// such as "parse error". The name counts as given only once the value has been accepted.
core::Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return core::Fail("no such flag -" + std::string(name));
  if (auto r = it->second.Value->Set(value); !r) return r;
  actual_.emplace(name);
  return {};
}

void FlagSet::Write(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  // Written by length because a string_view need not end in a null byte.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Write(name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the help text replaces the type word.
    std::string usage = f.Usage;
    std::string typeWord(f.Value->TypeName());
    // Both quotes are needed for a replacement; a single one stays in the text. With "read `file`
    // first" the type word becomes "file" and the help reads "read file first".
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        typeWord = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + typeWord + usage.substr(b + 1);
      }
    }
    // The length test below relies on this: "  -v" is exactly four characters, so a longer name or
    // any type word moves the help to its own line.
    if (!typeWord.empty()) line += " " + typeWord;
    // One-letter boolean flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Both sides are text, and DefValue dates from the declaration, so values parsed since then do
    // not alter what is shown.
    if (f.DefValue != f.Value->ZeroText()) {
      line += " (default " + (f.Value->QuoteDefault() ? core::Quote(f.DefValue) : f.DefValue) + ")";
    }
    Write(line + "\n");
  }
}

// The common exit for parse errors: the message is printed first, then the usage, and only then is
// the text moved into the returned error.
core::Error FlagSet::fail(std::string text) const {
  Write(text + "\n");
  Usage();
  return core::Error(std::move(text));
}

core::Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" is too short to be a flag, so it ends parsing and stays among the remaining
  // arguments.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected(fail("bad flag syntax: " + s));

  // The argument is consumed from here on, even if the flag turns out to be unknown; the syntax
  // error above leaves it in place.
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Only the first equals sign splits, so "-o=a=b" gives the name "o" and the value "a=b". An
  // empty value after the sign still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  // Help is considered only after the lookup fails, which lets a declared "h" or "help" act as an
  // ordinary flag.
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return std::unexpected(core::Error(ErrHelp));
    }
    return std::unexpected(fail("flag provided but not defined: -" + name));
  }
  FlagValue* v = it->second.Value;
  if (v->IsBool()) {
    if (hasValue) {
      if (auto r = v->Set(value); !r) {
        return std::unexpected(
            fail("invalid boolean value " + core::Quote(value) + " for -" + name + ": " + r.error().Text()));
      }
    } else if (auto r = v->Set("true"); !r) {
      return std::unexpected(fail("invalid boolean flag " + name + ": " + r.error().Text()));
    }
  } else {
    // The next argument is taken whatever it looks like: in "-n -5" the value is "-5", and even
    // "--" would be swallowed as a value.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return std::unexpected(fail("flag needs an argument: -" + name));
    if (auto r = v->Set(value); !r) {
      return std::unexpected(
          fail("invalid value " + core::Quote(value) + " for flag -" + name + ": " + r.error().Text()));
    }
  }
  actual_.insert(name);
  return true;
}

// Stops at the first error, and flags handled before it keep their new values. The arguments are
// replaced on every call, but the record of given flags is not cleared, so it accumulates over
// repeated calls.
core::Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto r = parseOne();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

}  // namespace vistrel::config
