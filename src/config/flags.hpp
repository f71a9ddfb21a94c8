// Command-line flags: one or two dashes, "-name value" or "-name=value"; a
// boolean flag alone means true and takes a value only after "=". Parsing
// stops at the first argument that is not a flag; a lone "--" is consumed
// and stops it too. "-h" and "-help", unless defined, print the usage and
// yield ErrHelp. Errors are returned after their text and the usage have
// been written to the set's output (standard error by default).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"

namespace vistrel::config {

inline const core::Sentinel ErrHelp{"flag: help requested"};

// What a flag holds: its text form and how it takes a new value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // The error text becomes the end of "invalid value ... for flag -x: <text>".
  virtual core::Result<void> Set(std::string_view text) = 0;
  virtual bool IsBool() const { return false; }
  // The word after the flag's name in the usage; empty for none.
  virtual std::string_view TypeName() const { return "value"; }
  // The text of the zero value: a default equal to it is not shown.
  virtual std::string ZeroText() const { return ""; }
  // Shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::string DefValue;  // the value's text when the flag was declared
  FlagValue* Value = nullptr;
};

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declarations bind a variable (set to the default now) or return one the
  // set owns. A name declared twice, or one beginning with '-' or holding
  // '=', is a programming fault and throws std::logic_error.
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void IntVar(int* p, std::string name, int value, std::string usage);
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void DurationVar(core::Duration* p, std::string name, core::Duration value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  int* Int(std::string name, int value, std::string usage);
  bool* Bool(std::string name, bool value, std::string usage);
  core::Duration* Duration(std::string name, core::Duration value, std::string usage);
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  core::Result<void> Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th argument left, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Whether the flag was given (by Parse or Set).
  bool IsSet(std::string_view name) const { return actual_.contains(name); }
  // The names of the given flags in lexicographic order.
  std::vector<std::string> SetNames() const { return {actual_.begin(), actual_.end()}; }
  const Flag* Lookup(std::string_view name) const;
  // Sets a declared flag as if it had been given.
  core::Result<void> Set(std::string_view name, std::string_view value);

  const std::string& Name() const { return name_; }
  void SetOutput(Output out) { out_ = std::move(out); }
  void Write(std::string_view text) const;
  // Replaces the usage that help requests and errors print.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // "Usage of <name>:" and the flags, or the replacement.
  void Usage() const;
  // Every flag in lexicographic order with its type, help text and any
  // default that is not the zero value.
  void PrintDefaults() const;

 private:
  // One flag from the front of the arguments; false when parsing stops.
  core::Result<bool> parseOne();
  core::Error fail(std::string text) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<std::shared_ptr<void>> storage_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  Output out_;
  std::function<void()> usage_;
};

}  // namespace vistrel::config
