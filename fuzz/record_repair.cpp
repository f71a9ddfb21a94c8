// A recording left open by a crash, as the next start finds it: the input
// is the file. Repair either deletes it or leaves exactly a prefix of it
// that ends on a complete fragment, under a finished name that reads back
// its positive duration; the fragment index of what is left succeeds with
// fragments inside the file or fails with one of its own errors.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "media/fmp4/reader.hpp"
#include "record/fragments.hpp"
#include "record/layout.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kStart = 1700000000000;

// On a memory file system where there is one: repair syncs what it changes.
const std::string& scratchDir() {
  static const std::string* dir = [] {
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    tmpl += "/vistrel-fuzz-repair-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    auto* d = new std::string(tmpl);  // outlives the exit handler below
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    });
    return d;
  }();
  return *dir;
}

bool knownIndexError(const std::string& e) {
  for (std::string_view known : {"no video timescale", "fragments out of order", "fragment without a video tfdt",
                                 "fragment time goes back", "file does not end on a fragment", "unexpected box "}) {
    if (e.starts_with(known)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = scratchDir();
  const std::string part = dir + "/" + record::OpenName(kStart);
  {
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, data, size) == ssize_t(size));
    ::close(fd);
  }

  auto r = record::repairOpenFile(part, kStart);
  FUZZ_CHECK(!fs::exists(part));
  if (!r) {
    FUZZ_CHECK(fs::is_empty(dir));  // nothing is left of a failed repair
    return 0;
  }
  FUZZ_CHECK(r->durMs > 0);
  auto name = record::ParseFinishedName(fs::path(r->path).filename().string());
  FUZZ_CHECK(name && name->startMs == kStart && name->durMs == r->durMs);
  FUZZ_CHECK(fs::path(r->path).parent_path() == dir);

  // A prefix of the input that ends on a fragment after the init part.
  std::string bytes;
  {
    int fd = ::open(r->path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
    ::close(fd);
  }
  FUZZ_CHECK(bytes.size() <= size && std::memcmp(bytes.data(), data, bytes.size()) == 0);
  auto boxes = media::fmp4::WalkBoxes({data, bytes.size()});
  FUZZ_CHECK(!boxes.empty() && boxes.back().End() == int64_t(bytes.size()) && boxes.back().type == "mdat");
  int64_t initLen = -1, moofs = 0;
  bool moov = false;
  for (const auto& b : boxes) {
    moov = moov || b.type == "moov";
    if (moov && b.type == "moof") {
      if (initLen < 0) initLen = b.offset;
      ++moofs;
    }
  }
  FUZZ_CHECK(initLen > 0);

  auto frags = record::indexFragments(r->path, initLen, int64_t(bytes.size()));
  if (frags) {
    FUZZ_CHECK(!frags->empty() && int64_t(frags->size()) <= moofs);
    FUZZ_CHECK(frags->front().off == initLen && frags->front().startMs == 0);
    for (size_t i = 1; i < frags->size(); ++i) {
      FUZZ_CHECK((*frags)[i].off > (*frags)[i - 1].off && (*frags)[i].off < int64_t(bytes.size()));
      FUZZ_CHECK((*frags)[i].startMs >= 0);
    }
  } else {
    FUZZ_CHECK(knownIndexError(frags.error().Text()));
  }
  fs::remove(r->path);
  return 0;
}
