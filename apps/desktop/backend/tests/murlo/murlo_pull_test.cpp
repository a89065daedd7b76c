// Pulled Murlo changes through the dispatcher: applied changes count as applied, a payload that
// fails its checks writes nothing, and a version of a purged document never stops the pull.

#include <gtest/gtest.h>

#include <string>

#include "murlo/murlo_fixtures.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/pulled_purge.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "workspace_sync/pull_apply.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using murlo::testing::import_payload_json;
using murlo::testing::ImportParts;
using murlo::testing::parse;

const core::SystemClock kClock{};

class MurloPullTest : public ::testing::Test {
 protected:
  MurloPullTest() {
    auto opened =
        storage::open_workspace_database(dir_.path() + "/workspace.sqlite3", false, kClock);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    repository_.emplace(std::move(*opened));
  }

  SyncResult<void> pull(const ImportParts& parts, std::string object_id = "") {
    auto payload = read_pulled_payload(PayloadKind::MurloImport, parse(import_payload_json(parts)));
    if (!payload) return std::unexpected(payload.error());
    DecryptedPulledChange change;
    change.change.server_seq = ++seq_;
    change.change.change_id = parts.change_id;
    change.change.device_id = "murlo-cloud-importer";
    change.change.device_sequence = seq_;
    change.change.document_id = object_id.empty() ? parts.source_document : object_id;
    change.payload = std::move(*payload);
    return apply_pulled_changes(*repository_, std::move(change), report_);
  }

  bool exists(const std::string& id) {
    auto loaded = storage::load_document(repository_->connection(), id);
    return loaded && loaded->has_value();
  }
  std::int64_t cursor() {
    auto state = storage::get_sync_device_state(*repository_);
    return state ? state->last_pulled_server_seq : -1;
  }

  orbel::testing::TempDir dir_{"orbel-murlo-pull"};
  std::optional<storage::DocumentRepository> repository_;
  SyncCycleReport report_;
  std::int64_t seq_ = 0;
};

TEST_F(MurloPullTest, AppliedRefusedAndPurgedImports) {
  ImportParts first;
  ASSERT_TRUE(pull(first));
  EXPECT_TRUE(exists("murlo-doc"));
  EXPECT_EQ(report_.applied, 1);

  // The object id must be the payload's source document; a broken payload writes nothing.
  ImportParts other = first;
  other.change_id = "change-2";
  auto misnamed = pull(other, "another-doc");
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().kind, SyncError::Kind::Protocol);
  --seq_;
  ImportParts broken = other;
  broken.disclaimer += " ";
  ASSERT_FALSE(pull(broken));
  --seq_;
  EXPECT_EQ(cursor(), 1);

  // The same content again is received, not applied.
  ASSERT_TRUE(pull(other));
  EXPECT_EQ(report_.applied, 1);
  EXPECT_EQ(report_.skipped, 1);

  // Once the document was purged its task can never apply again: later versions are received
  // without effect and the pull goes on past them.
  auto purged = storage::apply_pulled_purge(
      *repository_, storage::PurgeDocument{1, "purge-1", "murlo-doc", kClock.now()}, ++seq_,
      "device-2");
  ASSERT_TRUE(purged) << purged.error().to_string();
  ImportParts later = first;
  later.change_id = "change-4";
  later.hash = std::string(64, 'c');
  later.suggested_document = "murlo-doc-2";
  later.cloud_result = murlo::testing::cloud_result_json("", "t", later.hash);
  ASSERT_TRUE(pull(later));
  EXPECT_FALSE(exists("murlo-doc"));
  EXPECT_FALSE(exists("murlo-doc-2"));
  EXPECT_EQ(cursor(), 4);
  EXPECT_EQ(report_.skipped, 2);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
