/*
 * Checks which changes to a fresh workspace stop is_pristine_guest_workspace from reporting it as
 * untouched. Each case opens its own in-memory database, applies at most one SQL statement and
 * compares the verdict. No profile directory is involved.
 */
#include "workspace_profiles/sign_in_switch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "profiles_test_support.hpp"
#include "workspace_profiles/claim_internal.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

const core::SystemClock kClock{};

// Returns void because ASSERT macros need it. A failed statement ends only this helper, but the
// test is still marked as failed.
void exec(storage::DocumentRepository& repository, const std::string& sql) {
  ASSERT_TRUE(repository.connection().exec(sql)) << sql;
}

TEST(PristineGuestTest, OnlyAFreshGuestsBlankInboxCountsAsUntouched) {
  struct Case {
    const char* name;
    const char* sql;  // applied to a fresh workspace
    bool pristine;
  };
  // char() builds a space, a tab, an ideographic space (12288 is U+3000) and a line feed, so blank
  // is wider than ASCII white space. The revision, version and property cases leave the text
  // alone, which shows that blank text is not enough.
  const Case cases[] = {
      {"fresh", "", true},
      {"white space only", "UPDATE blocks SET content = char(32, 9, 12288, 10)", true},
      {"one character", "UPDATE blocks SET content = 'a'", false},
      {"revision 1", "UPDATE documents SET revision = 1", false},
      {"block version 2", "UPDATE blocks SET version = 2", false},
      {"a property", "UPDATE blocks SET properties_json = '{\"a\":1}'", false},
      {"original Markdown", "UPDATE blocks SET original_markdown = ''", false},
      {"a notebook",
       "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) SELECT 'n1', id, "
       "'N', 't', 't' FROM workspaces",
       false},
      {"a second block",
       "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
       "content_hash, version, created_at, updated_at) SELECT 'b2', document_id, 1, kind_json, '', "
       "'{}', content_hash, 1, created_at, updated_at FROM blocks",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps the edits from adding up.
    auto repository = storage::open_memory_database(kClock);
    ASSERT_TRUE(repository);
    // The fresh case has an empty statement, whose first character is the terminator, so nothing
    // is run.
    if (*c.sql) exec(*repository, c.sql);
    auto pristine = is_pristine_guest_workspace(*repository);
    // Separates a failed check from a verdict of false.
    ASSERT_TRUE(pristine) << pristine.error().to_string();
    EXPECT_EQ(*pristine, c.pristine);
  }
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
