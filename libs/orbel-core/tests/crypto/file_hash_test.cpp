/*
 * Writes small files into a temporary directory and checks their SHA-256 digests against fixed
 * values or against the in-memory hash of the same bytes. The first test passes a file system
 * object into each call, so a wrapper that fails on demand can take its place. The second feeds an
 * open descriptor into a digest that has already taken input.
 */
#include "orbel/core/crypto/file_hash.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "orbel/testing/temp_dir.hpp"

namespace orbel::core {
namespace {

class HashDir {
 public:
  std::string put(const std::string& name, std::string_view bytes) const {
    std::string path = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the returned path is hashed.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"orbel-hash"};
};

TEST(FileHash, HashesTheContentsReadThroughTheSeam) {
  HashDir dir;
  const std::string empty = dir.put("empty", "");
  const std::string abc = dir.put("abc", "abc");
  const std::string big = dir.put("big", std::string(200000, 'x'));
  EXPECT_EQ(sha256_file_hex(default_fs(), empty),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file_hex(default_fs(), abc),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file_hex(default_fs(), big), sha256_hex(std::string(200000, 'x')));

  // Refusals of the read come back as they are.
  ASSERT_EQ(::symlink(abc.c_str(), (dir.path() + "/link").c_str()), 0);
  auto link = sha256_file(default_fs(), dir.path() + "/link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, FsErrorKind::Symlink);
  // The limit of 2 is one byte short of the three bytes in "abc".
  auto large = sha256_file(default_fs(), abc, 2);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, FsErrorKind::TooLarge);
  FaultInjectingFs fs(default_fs());
  fs.fail_at(1);
  auto injected = sha256_file_hex(fs, abc);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, FsErrorKind::Injected);
}

TEST(FileHash, StreamsAnOpenFileIntoARunningDigest) {
  HashDir dir;
  const std::string big(200000, 'y');
  const std::string path = dir.put("big", big);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Sha256 state;
  // With "head" already absorbed, the final digest matches only if the descriptor's bytes are
  // appended to this state without resetting or finishing it.
  state.update(std::string_view("head"));
  ASSERT_TRUE(sha256_update_from_fd(state, fd, path));
  ::close(fd);
  EXPECT_EQ(hex_lower(state.finish()), sha256_hex("head" + big));

  // A descriptor that cannot be read is an Io error naming the path.
  Sha256 other;
  auto bad = sha256_update_from_fd(other, -1, path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FsErrorKind::Io);
  EXPECT_EQ(bad.error().path, path);
}

}  // namespace
}  // namespace orbel::core
