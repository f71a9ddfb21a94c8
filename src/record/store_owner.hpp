// A session owner that reports a camera's files straight to the store and
// keeps no state of its own; owners that track state override the rest.
#pragma once

#include <atomic>
#include <string>

#include "record/segment_writer.hpp"
#include "record/store.hpp"

namespace vistrel::record {

class StoreOwner : public SessionOwner {
 public:
  StoreOwner(Store& store, std::string cam) : store_(store), cam_(std::move(cam)) {}
  std::string segmentPath(int64_t startMs) override { return store_.segmentPath(cam_, startMs); }
  void opened(const OpenFile& f) override { store_.opened(cam_, f); }
  void grew(int64_t bytes, int64_t durMs) override { store_.grew(cam_, bytes, durMs); }
  void closedFile(int64_t startMs, int64_t durMs, int64_t bytes, const std::string& path) override {
    store_.closedFile(cam_, startMs, durMs, bytes, path);
  }
  void abandoned() override { store_.abandoned(cam_); }
  void setWriting(bool) override {}
  void setState(const std::string&, const std::string&) override {}
  bool stopRequested() override { return false; }
  void evaluate() override {}
  const std::atomic<bool>& cut() override { return cut_; }

 protected:
  Store& store_;
  const std::string cam_;

 private:
  std::atomic<bool> cut_{false};
};

}  // namespace vistrel::record
