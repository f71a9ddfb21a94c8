#include "net/transfer_thread.hpp"

#include <openssl/ssl.h>

namespace vistrel::net {

namespace {

// How long one wait lasts when libcurl has no timer of its own sooner.
constexpr int kPollMillis = 1000;

// Transfers still open when the process ends: their owners are gone, so
// they are neither finished nor destroyed (that would touch event loops
// that no longer exist).
struct Abandoned {
  std::vector<std::shared_ptr<void>> keep;
  std::vector<TransferThread::Done> done;
};
Abandoned* abandoned() {
  static auto* a = new Abandoned;
  return a;
}

}  // namespace

TransferThread& TransferThread::Get() {
  static TransferThread t;
  return t;
}

TransferThread::TransferThread() {
  // OpenSSL and libcurl are set up before the thread starts, so that their
  // clean-up at exit comes after it has ended.
  OPENSSL_init_ssl(0, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

TransferThread::~TransferThread() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  for (auto& j : incoming_) {
    abandoned()->keep.push_back(std::move(j.keep));
    abandoned()->done.push_back(std::move(j.done));
  }
  for (auto& [id, j] : active_) {
    curl_multi_remove_handle(multi_, j.easy);
    abandoned()->keep.push_back(std::move(j.keep));
    abandoned()->done.push_back(std::move(j.done));
  }
  curl_multi_cleanup(multi_);
}

TransferThread::Id TransferThread::Start(std::shared_ptr<void> keep, CURL* easy, Done done) {
  Id id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    incoming_.push_back({id, easy, std::move(keep), std::move(done)});
  }
  curl_multi_wakeup(multi_);
  return id;
}

void TransferThread::Cancel(Id id) {
  {
    std::lock_guard lk(mu_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

void TransferThread::finish(Id id, CURLcode code) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  Job job = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, job.easy);
  job.done(code);
}

void TransferThread::run() {
  for (;;) {
    std::vector<Job> added;
    std::vector<Id> cancels;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      added.swap(incoming_);
      cancels.swap(cancels_);
    }
    for (auto& j : added) {
      curl_easy_setopt(j.easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(uintptr_t(j.id)));
      CURLMcode mc = curl_multi_add_handle(multi_, j.easy);
      Id id = j.id;
      active_.emplace(id, std::move(j));
      if (mc != CURLM_OK) finish(id, CURLE_FAILED_INIT);
    }
    for (Id id : cancels) finish(id, CURLE_ABORTED_BY_CALLBACK);

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      // finish() removes the handle, which ends the message's validity.
      CURLcode code = m->data.result;
      finish(Id(reinterpret_cast<uintptr_t>(priv)), code);
    }
    curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
  }
}

}  // namespace vistrel::net
