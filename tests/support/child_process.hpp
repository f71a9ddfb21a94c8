// Starts a program with its standard error captured line by line, for tests
// that drive the built binary.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vistrel::testing {

// Runs a program by fork and execv with its standard output and standard error on two pipes. No
// thread reads in the background: readSome() cuts standard error into lines only while
// WaitForLine() or Wait() runs, so Lines() shows what those calls have gathered. Standard output
// is kept as plain bytes by drainStdout(). The exit status is stored once collected, and the
// destructor kills a child that has none yet.
class ChildProcess {
 public:
  // env entries are added to (or replace) the test's own environment;
  // an entry with value std::nullopt is removed.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& cwd = "") {
    int errPipe[2], outPipe[2];
    // Close-on-exec drops the original pipe ends at execv, while the dup2 copies on 1 and 2 stay
    // open.
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(errPipe[1], 2);
      ::dup2(outPipe[1], 1);
      // The folder changes before execv, so a relative program path is resolved against cwd. A
      // failure exits with 127, as a failed execv does.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      for (const auto& [k, v] : env) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    // The parent keeps only the read ends; an open write end of its own would hold back end of
    // file.
    err_ = errPipe[0];
    out_ = outPipe[0];
  }

  ~ChildProcess() {
    // A stored status means the pid was already reaped and may belong to another process, so it is
    // not signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    ::close(err_);
    ::close(out_);
  }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits for a line of standard error that matches re; returns it.
  std::optional<std::string> WaitForLine(const std::string& re, std::chrono::milliseconds limit) {
    std::regex rx(re);
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Each call starts at the first line kept, so a line that arrived before the call can match
    // too.
    for (size_t i = 0;; ++i) {
      while (i < lines_.size()) {
        if (std::regex_search(lines_[i], rx)) return lines_[i];
        ++i;
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
        // At end of file readSome() returns false but may have added an unfinished last line, so
        // the search ends only when no line is left untested.
        if (eof_ && i >= lines_.size()) return std::nullopt;
      }
      // Cancels the loop's ++i: after three tested lines i is 3, goes to 2 and back to 3, the
      // index of the next line to arrive. From 0 it wraps around and returns to 0.
      --i;
    }
  }

  // Waits for the exit and returns the exit status (or 128+signal).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A child ended by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Reading while waiting empties the standard error pipe, so a child that writes much there
      // can go on to its exit.
      readSome(std::chrono::milliseconds(20));
    }
    // Collects what was still in the pipe at exit. The 200 ms limit matters when a descendant of
    // the child holds the write end open and end of file does not come.
    while (!eof_ && readSome(std::chrono::milliseconds(200))) {
    }
    drainStdout();
    return status_;
  }

  const std::vector<std::string>& Lines() const { return lines_; }
  const std::string& Stdout() {
    drainStdout();
    return stdout_;
  }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    if (eof_) return false;
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      return false;
    }
    partial_.append(buf, size_t(n));
    size_t pos;
    // A read may end inside a line: "ab\ncd" adds "ab" and keeps "cd" for the next read to
    // complete.
    while ((pos = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, pos));
      partial_.erase(0, pos + 1);
    }
    return true;
  }

  void drainStdout() {
    char buf[4096];
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      // A zero timeout takes what is already there and does not wait for more.
      if (::poll(&p, 1, 0) <= 0) return;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      stdout_.append(buf, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int err_ = -1, out_ = -1;
  bool eof_ = false;
  std::string partial_, stdout_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// Runs a shell command; its standard output and exit status.
inline std::pair<std::string, int> RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A command ended by a signal gives -1, as a failed popen does.
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

inline std::string RelayBinary() {
  const char* dir = std::getenv("VISTREL_BIN");
  return std::string(dir ? dir : "build/bin") + "/vistrel-relay";
}

}  // namespace vistrel::testing
