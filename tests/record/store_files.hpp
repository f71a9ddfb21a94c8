// Recordings on disk for the store's tests: real fragmented MP4 files
// written by our muxer from an H.264 clip that ffmpeg encodes once, files
// of any size for cleaning, and a fake disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "media/fmp4/reader.hpp"
#include "media/fmp4/writer.hpp"
#include "media/media_tools.hpp"
#include "record/disk.hpp"
#include "support/log_capture.hpp"

namespace vistrel::record::storetest {

namespace fs = std::filesystem;
using media::Bytes;
using media::testtools::TempDir;
using vistrel::testing::LogCapture;

struct Picture {
  Bytes data;  // length-prefixed NAL units
  bool key = false;
};

struct Clip {
  media::fmp4::Track track;
  std::vector<std::vector<Picture>> gops;  // 10 pictures each, 40 ms apart
};

inline constexpr uint32_t kTicksPerPicture = 3600;  // 25 fps at 90 kHz

// 2 s of 160x120 H.264 at 25 fps in groups of ten pictures, from ffmpeg.
inline const Clip& RealClip() {
  static const Clip clip = [] {
    Clip c;
    TempDir tmp;
    std::string path = tmp / "clip.mp4";
    std::string out = media::testtools::Shell(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libx264 "
        "-profile:v baseline -g 10 -keyint_min 10 -sc_threshold 0 -pix_fmt yuv420p "
        "-movflags frag_keyframe+empty_moov -f mp4 " +
        path + " 2>&1");
    Bytes file = media::testtools::ReadFile(path);
    auto boxes = media::fmp4::WalkBoxes(file);
    auto init = media::fmp4::ParseInit(file);
    if (!init || !init->Find(1)) {
      ADD_FAILURE() << "ffmpeg made no clip: " << out;
      return c;
    }
    c.track.id = 1;
    c.track.timescale = 90000;
    c.track.codec = media::Codec::H264;
    c.track.sets = init->Find(1)->sets;
    for (const auto& b : boxes) {
      if (b.type != "moof") continue;
      auto frag =
          media::fmp4::ParseMoof(media::ByteView(file).subspan(size_t(b.offset), size_t(b.size)), b.offset, &*init);
      if (!frag || !frag->Find(1)) continue;
      std::vector<Picture> gop;
      for (const auto& s : frag->Find(1)->samples) {
        auto at = file.begin() + s.dataOffset;
        gop.push_back({Bytes(at, at + s.size), s.Sync()});
      }
      c.gops.push_back(std::move(gop));
    }
    EXPECT_EQ(c.gops.size(), 5u);
    return c;
  }();
  return clip;
}

struct Recording {
  Bytes bytes;
  int64_t initLen = 0;
  std::vector<int64_t> moofs;     // offset of each fragment
  std::vector<int64_t> fragEnds;  // end of each fragment
  std::vector<int64_t> fragMs;    // video duration up to the end of each fragment
};

// A recording as the writer makes it: init part, then one fragment per
// group of pictures with absolute decode times from startMs.
inline Recording MakeRecording(int64_t startMs, size_t gops) {
  const Clip& clip = RealClip();
  Recording r;
  media::fmp4::Track tracks[] = {clip.track};
  auto init = media::fmp4::InitSegment(media::fmp4::RecordingBrands(), tracks);
  EXPECT_TRUE(init);
  if (!init || clip.gops.empty()) return r;
  r.bytes = *init;
  r.initLen = int64_t(r.bytes.size());
  uint64_t dts = uint64_t(startMs) * 90;
  for (size_t i = 0; i < gops; ++i) {
    const auto& gop = clip.gops[i % clip.gops.size()];
    std::vector<media::fmp4::Sample> samples;
    for (const auto& p : gop) samples.push_back({kTicksPerPicture, 0, !p.key, p.data});
    media::fmp4::TrackRun run{1, dts, samples};
    r.moofs.push_back(int64_t(r.bytes.size()));
    media::fmp4::AppendFragment(uint32_t(i + 1), std::span(&run, 1), r.bytes);
    r.fragEnds.push_back(int64_t(r.bytes.size()));
    dts += samples.size() * kTicksPerPicture;
    r.fragMs.push_back(int64_t((dts - uint64_t(startMs) * 90) / 90));
  }
  return r;
}

// Writes bytes to a new file (0600), making its directories (0700).
inline void WriteBytes(const std::string& path, media::ByteView data) {
  ASSERT_TRUE(core::MakeDirs(fs::path(path).parent_path().string()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::close(fd);
}

inline void WriteText(const std::string& path, std::string_view text) {
  WriteBytes(path, media::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A file of the given size with nothing in it (sparse).
inline void MakeSized(const std::string& path, int64_t size) {
  WriteBytes(path, {});
  ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0) << path;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A disk of `total` bytes holding the files under `dir` plus `other`
// bytes of something else; free counts what is left.
struct FakeDisk {
  uint64_t total = 0;
  uint64_t other = 0;
  bool broken = false;
  int calls = 0;

  uint64_t Used(const std::string& dir) const {
    uint64_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) n += it->file_size(ec);
    }
    return n;
  }
  Disk Func() {
    return [this](const std::string& dir) -> core::Result<DiskSpace> {
      ++calls;
      if (broken) return core::Fail("statvfs " + dir + ": input/output error");
      uint64_t used = Used(dir) + other;
      return DiskSpace{total, used >= total ? 0 : total - used};
    };
  }
};

}  // namespace vistrel::record::storetest
