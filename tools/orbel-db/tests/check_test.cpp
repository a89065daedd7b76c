// `orbel-db check` on a database of many blocks: sound as made, and one block taken out of the
// search index is found, alone.

#include <gtest/gtest.h>

#include "check.hpp"
#include "many_blocks_fixture.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::tools {
namespace {

TEST(OrbelDbCheck, FindsExactlyTheBlockMissingFromTheSearchIndex) {
  const testing::TempDir dir("orbel-db-check");
  const std::string path = dir / "w.sqlite3";
  const core::SystemClock clock;
  {
    auto repository = storage::open_workspace_database(path, true, clock);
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
}

}  // namespace
}  // namespace orbel::tools
