// `orbel-db check` on a database of many blocks: sound as made, and one block taken out of the
// search index is found, alone.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "check.hpp"
#include "many_blocks_fixture.hpp"
#include "orbel/storage/workspace/repository.hpp"

namespace orbel::tools {
namespace {

TEST(OrbelDbCheck, FindsExactlyTheBlockMissingFromTheSearchIndex) {
  std::string dir = (std::filesystem::temp_directory_path() / "orbel-db-check-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/w.sqlite3";
  {
    auto repository = storage::open_workspace_database(path, true);
    ASSERT_TRUE(repository) << repository.error().to_string();
  }
  auto conn = storage::Connection::open(path, storage::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(many_blocks_sql(200, 50)));

  auto sound = check_workspace_database(*conn);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_TRUE(sound->empty()) << (*sound)[0];

  ASSERT_TRUE(conn->exec(drop_block_from_index_sql("block-4321")));
  auto found = check_workspace_database(*conn);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<std::string>{
                        "blocks of active documents missing from the search index: block-4321"});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbel::tools
