// Runs a program on a pseudo-terminal of its own, as a person at a console
// would: what it prints (standard output and error together) is read back,
// lines can be typed, and Ctrl-C is the terminal's own interrupt.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vistrel::testing {

class PtyProcess {
 public:
  // env entries are added to (or replace) the test's own environment; an
  // entry with value std::nullopt is removed.
  PtyProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env = {}) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
      for (const auto& [k, v] : env) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }

  ~PtyProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    ::close(master_);
  }

  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Everything shown so far, without the terminal's carriage returns.
  const std::string& Output() const { return out_; }

  // Waits until the output holds text at or after `from`; false on timeout
  // or when the program ended without printing it.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(text, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read(left)) return out_.find(text, from) != std::string::npos;
    }
    return true;
  }

  // Typed at the terminal.
  void Type(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(master_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  // Ctrl-C: the terminal interrupts its foreground process group.
  void Interrupt() { Type("\x03"); }

  // The exit status (128 + signal for a signal), once it ended.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      read(std::chrono::milliseconds(20));
    }
    while (read(std::chrono::milliseconds(50))) {
    }
    return status_;
  }

 private:
  // Reads what is there within the limit; false when nothing came or the
  // terminal closed.
  bool read(std::chrono::milliseconds limit) {
    if (closed_) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {  // EIO once the last holder of the terminal is gone
      closed_ = true;
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\r') out_ += buf[i];
    }
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  std::string out_;
  std::optional<int> status_;
};

}  // namespace vistrel::testing
