// Every outgoing HTTP transfer of the process runs on one thread that drives
// a libcurl multi handle: a request that waits on a silent camera or a slow
// cloud holds no thread of its own, and disk work never queues behind it.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vistrel::net {

class TransferThread {
 public:
  // Runs on the transfer thread, once, with libcurl's result for the
  // transfer; CURLE_ABORTED_BY_CALLBACK after Cancel.
  using Done = std::move_only_function<void(CURLcode)>;
  using Id = uint64_t;

  static TransferThread& Get();

  // Hands over an easy handle set up by the caller; `keep` owns it (and what
  // its callbacks write into) until done has run.
  Id Start(std::shared_ptr<void> keep, CURL* easy, Done done);
  // Ends a transfer early; nothing when it has already finished. Any thread.
  void Cancel(Id id);

  ~TransferThread();
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

 private:
  TransferThread();
  struct Job {
    Id id = 0;
    CURL* easy = nullptr;
    std::shared_ptr<void> keep;
    Done done;
  };
  void run();
  void finish(Id id, CURLcode code);

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Job> incoming_;
  std::vector<Id> cancels_;
  bool stop_ = false;
  Id nextId_ = 1;
  // Only the transfer thread touches these.
  std::unordered_map<Id, Job> active_;
  std::thread thread_;
};

}  // namespace vistrel::net
