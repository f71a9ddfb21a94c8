// A recording owner that notes every report, and reading back what the
// writer put on disk.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "media/fmp4/reader.hpp"
#include "record/layout.hpp"
#include "record/segment_writer.hpp"
#include "support/log_capture.hpp"

namespace vistrel::record::testing {

namespace fs = std::filesystem;

// Notes the writer's reports as lines of text, with the values of some kept in vectors, and lets a
// test steer the writer through public flags and hooks. Reports go through note(), which holds the
// lock that Events, ClosedFiles and Milestones take to copy the results out. Once a file is
// written, ReadRecording parses it into tracks and checks its box layout, and FilesUnder lists
// what is on disk.
class FakeOwner : public SessionOwner {
 public:
  explicit FakeOwner(std::string dir) : dir_(std::move(dir)) {}

  std::string segmentPath(int64_t startMs) override {
    // The override wins when set, so a test can choose the path itself; otherwise the camera is
    // always "cam".
    if (pathOverride) return pathOverride(startMs);
    return SegmentPath(dir_, "cam", startMs);
  }
  void opened(const OpenFile& f) override {
    note("opened " + std::to_string(f.start), [&] { opens.push_back(f); });
  }
  void grew(int64_t bytes, int64_t durMs) override {
    note("grew", [&] { grows.push_back({bytes, durMs}); });
    // Called after note() has released the lock, so the hook may call Events() or ClosedFiles();
    // under the lock that would deadlock.
    if (onGrew) onGrew();
  }
  void closedFile(int64_t startMs, int64_t durMs, int64_t bytes, const std::string& path) override {
    note("closed " + std::to_string(startMs), [&] { closed.push_back({startMs, durMs, bytes, path}); });
  }
  void abandoned() override {
    note("abandoned", [] {});
  }
  void setWriting(bool w) override {
    note(w ? "writing" : "not writing", [] {});
  }
  // An empty reason still leaves the blank after the state, so the event to compare with is "state
  // X " with a trailing space.
  void setState(const std::string& state, const std::string& reason) override {
    note("state " + state + " " + reason, [] {});
  }
  bool stopRequested() override { return stop.load(); }
  void evaluate() override {
    note("evaluate", [] {});
  }
  // Hands out the flag itself, not its value, so a later change to cutFlag is seen through the
  // same reference.
  const std::atomic<bool>& cut() override { return cutFlag; }

  struct Grow {
    int64_t bytes, durMs;
  };
  struct Closed {
    int64_t start, dur, bytes;
    std::string path;
  };

  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Closed> ClosedFiles() {
    std::lock_guard lk(mu_);
    return closed;
  }
  // The events without the "grew" ones.
  std::vector<std::string> Milestones() {
    std::vector<std::string> out;
    // Events() takes the lock and returns a copy, so mu_ must not be held here.
    for (auto& e : Events()) {
      if (e != "grew") out.push_back(e);
    }
    return out;
  }

  std::atomic<bool> cutFlag{false}, stop{false};
  std::function<std::string(int64_t)> pathOverride;
  std::function<void()> onGrew;  // runs on the write queue
  // These vectors are filled under the lock; read them directly only when no more reports can
  // arrive.
  std::vector<OpenFile> opens;
  std::vector<Grow> grows;
  std::vector<Closed> closed;

 private:
  // Stores the event and its values under one lock, so whoever sees a "closed" event also finds
  // its entry in closed. The callback must not lock mu_ again.
  template <class F>
  void note(std::string e, F&& f) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    f();
  }

  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

using vistrel::testing::LogCapture;

// What a recording holds, read back with the media layer's reader.
struct Track {
  struct Fragment {
    uint32_t sequence = 0;
    // Decode time of the fragment's first sample, or 0 when the file gives none.
    uint64_t base = 0;
    std::vector<media::fmp4::SampleInfo> samples;
  };
  std::vector<Fragment> fragments;
  // Adds up sample durations in the track's own ticks; gaps between fragments do not show here.
  uint64_t Duration() const {
    uint64_t d = 0;
    for (auto& f : fragments)
      for (auto& s : f.samples) d += s.duration;
    return d;
  }
  size_t Samples() const {
    size_t n = 0;
    for (auto& f : fragments) n += f.samples.size();
    return n;
  }
};

struct Recording {
  media::fmp4::InitInfo init;
  Track video, audio;
  // One number per moof in file order, even when a moof carries both tracks.
  std::vector<uint32_t> sequences;
};

// Failures are recorded without stopping the test, and what was read so far is returned, so a
// caller may get an empty Recording.
inline Recording ReadRecording(const std::string& path) {
  Recording rec;
  auto boxes = media::fmp4::WalkFile(path);
  EXPECT_TRUE(boxes) << path;
  if (!boxes) return rec;
  auto data = core::ReadFile(path);
  EXPECT_TRUE(data);
  if (!data) return rec;
  media::ByteView all(reinterpret_cast<const uint8_t*>(data->data()), data->size());
  std::vector<std::string> types;
  for (const auto& b : *boxes) {
    types.push_back(b.type);
    auto body = all.subspan(size_t(b.offset), size_t(b.size));
    if (b.type == "moov") {
      // Parses from the start of the file through the end of moov. Fragments are read with this
      // result, so moov has to come before the first moof.
      auto init = media::fmp4::ParseInit(all.subspan(0, size_t(b.End())));
      EXPECT_TRUE(init) << path;
      if (init) rec.init = *init;
    } else if (b.type == "moof") {
      auto frag = media::fmp4::ParseMoof(body, b.offset, &rec.init);
      EXPECT_TRUE(frag) << path;
      if (!frag) continue;
      rec.sequences.push_back(frag->sequence);
      for (const auto& t : frag->trafs) {
        // Track 1 is video; any other id is counted as audio.
        Track& tr = t.trackId == 1 ? rec.video : rec.audio;
        tr.fragments.push_back({frag->sequence, t.baseDecodeTime.value_or(0), t.samples});
      }
    }
  }
  // ftyp, moov, then moof + mdat pairs and nothing else.
  EXPECT_GE(types.size(), 2u);
  for (size_t i = 0; i < types.size(); ++i) {
    const char* want = i == 0 ? "ftyp" : i == 1 ? "moov" : (i % 2 == 0 ? "moof" : "mdat");
    EXPECT_EQ(types[i], want) << path << " box " << i;
  }
  // An even count means that the last moof has its mdat. A file with just ftyp and moov passes.
  EXPECT_EQ(types.size() % 2, 0u) << path;
  return rec;
}

// Files of a directory tree whose names end in suffix, sorted.
inline std::vector<std::string> FilesUnder(const std::string& dir, const std::string& suffix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that cannot be opened gives the end iterator, hence an empty list.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().string().ends_with(suffix)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string TempDir(const char* what) {
  std::string tmpl = std::string("/tmp/vistrel-record-") + what + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a closing zero.
  // On failure the result is an empty string, and removing the directory is left to the caller.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace vistrel::record::testing
