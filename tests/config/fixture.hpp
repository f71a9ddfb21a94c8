// A temporary directory and a process environment that is put back as it
// was after each test. The loader's own variables are cleared first so the
// machine running the tests cannot leak settings in.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

extern char** environ;

namespace vistrel::config::testing {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vistrel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::vector<std::string> names = {"STATE_DIRECTORY", "XDG_CONFIG_HOME", "ProgramData"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string name(kv.substr(0, kv.find('=')));
      if (name.starts_with("BRENVOX_RELAY_")) names.push_back(name);
    }
    for (const auto& n : names) Unset(n);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(dir_);
  }

  void Set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  // Writes a file under the temporary directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Replaces every "{dir}" with the temporary directory.
  std::string Expand(std::string s) const {
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir_.string());
    return s;
  }

  std::filesystem::path dir_;

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vistrel::config::testing
