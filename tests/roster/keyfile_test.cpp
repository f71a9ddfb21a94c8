// The roster key kept in a file of its own, readable by its owner alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "roster/seal.hpp"

namespace vistrel::roster {
namespace {

namespace fs = std::filesystem;

// Walks one key file through its life in a scratch directory: the path is derived from the
// configuration file, the first call makes the key and a second one returns it unchanged.
// Permissions and contents are then spoilt in turn, and each has to be refused.
TEST(RosterKeyFile, MadeOnceOwnerOnlyAndReadBack) {
  fs::path dir = fs::temp_directory_path() / ("vistrel-rosterkey-" + std::to_string(::getpid()));
  // Clears leftovers from an earlier run that had the same process id.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = KeyFileBeside((dir / "relay.json").string());
  EXPECT_EQ(path, (dir / "roster.key").string());
  EXPECT_EQ(KeyFileBeside(""), "./roster.key");

  auto made = EnsureKeyFile(path);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->made);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto kept = EnsureKeyFile(path);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->made);
  EXPECT_EQ(kept->key.privateKey, made->key.privateKey);
  EXPECT_EQ(kept->key.publicKey, made->key.publicKey);

  ::chmod(path.c_str(), 0640);
  auto refused = EnsureKeyFile(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("chmod 600"), std::string::npos) << refused.error().Text();

  std::ofstream(dir / "bad.key") << "not a key\n";
  ::chmod((dir / "bad.key").c_str(), 0600);
  // The mode is already 0600, so only the contents can be the reason for the refusal.
  EXPECT_FALSE(ReadKeyFile((dir / "bad.key").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vistrel::roster
