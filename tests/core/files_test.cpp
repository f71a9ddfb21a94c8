/*
 * Checks file writes and reads in a real temporary directory: permission bits, replacement of an
 * existing file, no temporary left behind, and error texts that say what failed. The fixture
 * clears the directory before and after each test but does not create it.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_file.hpp"

namespace vistrel::core {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vistrel-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Files, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  // SetUp has removed dir_, so this call must create the parent as well as state.
  ASSERT_TRUE(MakeDirs((dir_ / "state").string()));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string path = (dir_ / "state" / "privacy.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(Files, FailuresNameThePath) {
  auto r = WriteFileAtomic((dir_ / "missing" / "x.json").string(), "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("open "), std::string::npos);
  EXPECT_NE(r.error().Text().find("no such file or directory"), std::string::npos);
  auto rd = ReadFile((dir_ / "nope").string());
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().Text(), "open " + (dir_ / "nope").string() + ": no such file or directory");
}

}  // namespace
}  // namespace vistrel::core
