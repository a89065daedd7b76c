/*
 * Checks how a picture's bytes get their place on disk and how a recorded path is accepted again
 * later. An attachment id in any accepted spelling is reduced to one canonical form, which gives
 * the single file name allowed for it in the sources directory. Storing goes through a hidden
 * pending name and must leave either the finished file or nothing, which is tried by failing the
 * file system operations one at a time. Resolving takes the sources directory, the recorded path
 * and the id, and returns the path only if all three agree and a non-empty regular file is there.
 */
#include "images/stored_image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/commands_test_support.hpp"

namespace orbel::desktop::images {
namespace {

// The canonical spelling, in lower case with hyphens and no braces. The file names expected below
// are built from it, whatever spelling the call was given.
constexpr std::string_view kId = "0190f5a2-7b3c-7def-8123-456789abcdef";

// Lists a directory for comparison. A directory that does not exist counts as empty, so it can be
// used after a store that failed before creating it. Hidden names are included, which is how a
// left-over pending file would be noticed, and sorting is needed because the iteration order is
// unspecified.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  if (!std::filesystem::exists(directory, ignored)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StoredImagePath, UsesTheCanonicalIdWhateverItsSpelling) {
  const std::string expected = "/p/sources/" + std::string(kId) + ".attachment";
  for (const std::string& id :
       {std::string(kId), std::string("0190F5A2-7B3C-7DEF-8123-456789ABCDEF"),
        std::string("{0190f5a2-7b3c-7def-8123-456789abcdef}"),
        std::string("urn:uuid:0190f5a2-7b3c-7def-8123-456789abcdef"),
        std::string("0190f5a27b3c7def8123456789abcdef")}) {
    EXPECT_EQ(stored_image_path("/p/sources", id), expected) << id;
  }
  // A trailing slash on the directory is not doubled in the result.
  EXPECT_EQ(stored_image_path("/p/sources/", kId), expected);
  // An empty id, a relative path, and a UUID whose last group has 11 digits instead of 12.
  for (const std::string_view bad : {"", "../x", "0190f5a2-7b3c-7def-8123-456789abcde"}) {
    EXPECT_EQ(stored_image_path("/p/sources", bad),
              std::unexpected(commands::command_error("IMAGE_ID_INVALID", "图片标识无效。")))
        << bad;
  }
}

TEST(StoreImageFile, WritesTheFileUnderItsFinalNameOnly) {
  testing::TempDir dir;
  // Neither profile nor sources exists yet, so the call has to create both levels itself.
  const std::string sources = dir.path() + "/profile/sources";
  const auto stored = store_image_file(core::default_fs(), sources,
                                       "0190F5A2-7B3C-7DEF-8123-456789ABCDEF", "picture bytes");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, sources + "/" + std::string(kId) + ".attachment");
  EXPECT_EQ(contents(*stored), "picture bytes");
  // Exactly one name may remain, so the pending file must be gone once the store has succeeded.
  EXPECT_EQ(names_in(sources), std::vector<std::string>{std::string(kId) + ".attachment"});
  // Storing again replaces the file (the same attachment id is never stored twice otherwise).
  ASSERT_TRUE(store_image_file(core::default_fs(), sources, kId, "new"));
  EXPECT_EQ(contents(*stored), "new");
}

// One clean run records the file system operations in order. The store is then repeated once for
// each of them with just that operation failing, so a step added to the store later is covered
// without changing this test.
TEST(StoreImageFile, EveryFailedStepLeavesNothingBehind) {
  testing::TempDir dir;
  core::PosixFs posix;
  core::FaultInjectingFs fs(posix);
  const std::string sources = dir.path() + "/profile/sources";

  fs.reset();
  ASSERT_TRUE(store_image_file(fs, sources, kId, "bytes"));
  const auto trace = fs.trace();
  // Each run has to start without the profile directory. Otherwise the directories would already
  // be there and the step numbers might no longer match the recorded trace.
  std::filesystem::remove_all(dir.path() + "/profile");

  for (std::uint64_t step = 1; step <= trace.size(); ++step) {
    fs.fail_at(step);
    const auto stored = store_image_file(fs, sources, kId, "bytes");
    // Steps count from 1 and the trace from 0, so step 1 is trace[0].
    const std::string& operation = trace[step - 1].operation;
    ASSERT_FALSE(stored) << "step " << step << " " << operation;
    // Failing to create a directory has its own message. The other operations share one, and the
    // code is the same for both.
    const std::string_view message =
        operation == "mkdir" ? "无法准备图片存储目录。" : "无法保存图片资源。";
    EXPECT_EQ(stored.error(), commands::command_error("IMAGE_WRITE_FAILED", message))
        << "step " << step << " " << operation;
    EXPECT_TRUE(names_in(sources).empty()) << "step " << step << " " << operation;
    std::filesystem::remove_all(dir.path() + "/profile");
  }
}

TEST(StoreImageFile, NeverWritesThroughAnExistingTemporaryName) {
  testing::TempDir dir;
  const std::string sources = dir.path() + "/sources";
  std::filesystem::create_directories(sources);
  const std::string pending = sources + "/." + std::string(kId) + ".attachment.pending";
  const std::string elsewhere = dir.path() + "/elsewhere";
  // The link's target does not exist. A store that opened the pending name and followed the link
  // would create that target, so its absence at the end proves that nothing was written through
  // it.
  ASSERT_EQ(::symlink(elsewhere.c_str(), pending.c_str()), 0);
  const auto stored = store_image_file(core::default_fs(), sources, kId, "bytes");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, "IMAGE_WRITE_FAILED");
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST(ResolveStoredImage, AcceptsOnlyTheCanonicalRegularFileInTheSourcesDirectory) {
  testing::TempDir dir;
  const std::string sources = dir.path() + "/sources";
  const std::string other = dir.path() + "/other";
  std::filesystem::create_directories(sources);
  std::filesystem::create_directories(other);
  const std::string name = std::string(kId) + ".attachment";
  const std::string path = sources + "/" + name;
  std::ofstream(path) << "x";
  // A real file with the right name in the wrong directory, so that case is refused for its place
  // and not because the file is missing.
  std::ofstream(other + "/" + name) << "x";

  // Capitals are accepted in the id, which is normalised first, but not in the recorded file name,
  // which has to match the canonical name exactly.
  const std::string upper_id = "0190F5A2-7B3C-7DEF-8123-456789ABCDEF";
  const auto invalid_path = commands::command_error("IMAGE_PATH_INVALID", "图片资源路径无效。");
  const struct {
    const char* name;
    std::string recorded;
    std::string id;
    std::expected<std::string, commands::CommandError> expected;
  } cases[] = {
      {"canonical", path, std::string(kId), path},
      {"id spelled in capitals", path, upper_id, path},
      {"repeated and dot components", sources + "//./" + name, std::string(kId),
       sources + "//./" + name},
      {"another directory", other + "/" + name, std::string(kId), std::unexpected(invalid_path)},
      {"a subdirectory", sources + "/x/" + name, std::string(kId), std::unexpected(invalid_path)},
      {"through ..", sources + "/../sources/" + name, std::string(kId),
       std::unexpected(invalid_path)},
      {"name in capitals", sources + "/" + upper_id + ".attachment", std::string(kId),
       std::unexpected(invalid_path)},
      {"relative", "sources/" + name, std::string(kId), std::unexpected(invalid_path)},
      {"id not a uuid", path, "x",
       std::unexpected(commands::command_error("IMAGE_ID_INVALID", "图片标识无效。"))},
  };
  // An accepted path comes back just as it was recorded: the spelling with "//./" is returned
  // unchanged. A path through ".." is refused even though it leads to the same directory.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_stored_image(sources, c.recorded, c.id), c.expected) << c.name;
  }
}

// Puts four things at the one correct path in turn: nothing, an empty file, a directory and a
// symbolic link. Only the first is reported as not found; the others count as invalid.
TEST(ResolveStoredImage, RefusesAMissingEmptyOrReplacedFile) {
  testing::TempDir dir;
  const std::string sources = dir.path() + "/sources";
  std::filesystem::create_directories(sources);
  const std::string path = sources + "/" + std::string(kId) + ".attachment";
  const auto invalid = commands::command_error("IMAGE_FILE_INVALID", "图片资源无效。");

  EXPECT_EQ(resolve_stored_image(sources, path, kId),
            std::unexpected(commands::command_error("IMAGE_NOT_FOUND", "图片资源已丢失。")));
  std::ofstream(path) << "";
  EXPECT_EQ(resolve_stored_image(sources, path, kId), std::unexpected(invalid));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(resolve_stored_image(sources, path, kId), std::unexpected(invalid));
  std::filesystem::remove(path);
  std::ofstream(dir.path() + "/real") << "x";
  // The link points to a regular file with content, so the link itself is the only reason left to
  // refuse it.
  ASSERT_EQ(::symlink((dir.path() + "/real").c_str(), path.c_str()), 0);
  EXPECT_EQ(resolve_stored_image(sources, path, kId), std::unexpected(invalid));
}

}  // namespace
}  // namespace orbel::desktop::images
