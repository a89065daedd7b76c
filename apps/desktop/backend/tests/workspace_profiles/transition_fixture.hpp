#pragma once
// A profile store in a temporary directory for the tests of the claim, the merged-guest
// rotation, the guest data merge and the legacy recovery: every change goes through a
// FaultInjectingFs, and profiles can be filled with a document, a stored source file, a stored
// image and a grant to an external agent, and checked for them afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "profiles_test_support.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::desktop::workspace_profiles::testing {

// The clock the databases of these tests are opened with.
inline const core::SystemClock kTestClock{};

// What `fill_workspace` stores, so that a later check can find it again.
struct SeededData {
  std::string document_id;
  std::string text;  // the document's one paragraph
  std::string source_file_id;
  std::string source_bytes;
  std::string attachment_id;
  std::string attachment_bytes;
};

inline std::string stored_name(const std::string& id, const char* suffix) { return id + suffix; }

// Opens the workspace database at `database_path`; fails the test when it cannot.
inline storage::DocumentRepository open_database(const std::string& database_path) {
  auto repository = storage::open_workspace_database(database_path, false, kTestClock);
  if (!repository) {
    ADD_FAILURE() << "open " << database_path << ": " << repository.error().to_string();
    std::abort();
  }
  return std::move(*repository);
}

inline std::int64_t count_rows(storage::Connection& conn, const std::string& sql) {
  auto n = conn.query_one(sql, {}, [](const storage::Row& row) { return row.column_i64(0); });
  if (!n) {
    ADD_FAILURE() << sql << ": " << n.error().to_string();
    return -1;
  }
  return *n;
}

inline void must_execute(storage::Connection& conn, const std::string& sql,
                         std::initializer_list<storage::Param> params = {}) {
  auto done = conn.execute(sql, params);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

// Stores in the workspace of `database_path` one document, one knowledge-source file and one
// image (their files written into `sources_directory`), one grant to an external agent with an
// invocation, and one task that agent created. `tag` makes the ids and bytes distinct.
inline SeededData fill_workspace(const std::string& database_path,
                                 const std::string& sources_directory, const std::string& tag) {
  SeededData data;
  data.document_id = "doc-" + tag;
  data.text = "words of " + tag;
  data.source_file_id = core::new_uuid_v7_string();
  data.source_bytes = "source file of " + tag;
  data.attachment_id = core::new_uuid_v7_string();
  data.attachment_bytes = "png bytes of " + tag;

  storage::DocumentRepository repository = open_database(database_path);
  storage::Connection& conn = repository.connection();
  const std::string workspace = repository.default_workspace_id();
  const std::string now =
      storage::stored_timestamp_text(*core::Timestamp::from_unix(1'740'787'200, 0));

  core::Document document;
  document.id = data.document_id;
  document.workspace_id = workspace;
  document.title = "Title " + tag;
  document.revision = 1;
  core::BlockContent paragraph;
  paragraph.content = data.text;
  document.blocks.push_back(*core::new_block_with_id("p-" + tag, paragraph));
  core::BlockContent picture;
  picture.kind = core::BlockKind::Image;
  picture.properties.insert_or_assign("attachmentId", data.attachment_id);
  picture.properties.insert_or_assign("mediaType", "image/png");
  document.blocks.push_back(*core::new_block_with_id("img-" + tag, picture));
  EXPECT_TRUE(storage::insert_document_row(conn, document, false));
  EXPECT_TRUE(storage::write_document_blocks(conn, document, kTestClock));

  const std::string source_path = sources_directory + "/" + stored_name(data.source_file_id, ".source");
  put_file(source_path, data.source_bytes);
  storage::SourceFile file;
  file.id = data.source_file_id;
  file.workspace_id = workspace;
  file.file_name = "notes.md";
  file.media_type = "text/markdown";
  file.format = storage::SourceFileFormat::Markdown;
  file.byte_size = static_cast<std::int64_t>(data.source_bytes.size());
  file.content_hash = core::sha256_hex(data.source_bytes);
  file.lifecycle = storage::SourceLifecycle::WorkspaceKnowledge;
  file.local_path = source_path;
  EXPECT_TRUE(storage::insert_source_file_row(conn, file));

  const std::string image_path =
      sources_directory + "/" + stored_name(data.attachment_id, ".attachment");
  put_file(image_path, data.attachment_bytes);
  must_execute(conn,
               "INSERT INTO attachments (id, workspace_id, document_id, block_id, local_path, "
               "content_hash, byte_size, media_type, created_at, updated_at) VALUES "
               "(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'image/png', ?8, ?8)",
               {data.attachment_id, workspace, data.document_id, "img-" + tag, image_path,
                core::sha256_hex(data.attachment_bytes),
                static_cast<std::int64_t>(data.attachment_bytes.size()), now});

  must_execute(conn,
               "INSERT INTO local_agent_integrations (integration_id, profile_id, label, "
               "permission, secret_hash, created_at, updated_at) VALUES (?1, 'p', 'Agent', "
               "'read_only', ?2, ?3, ?3)",
               {"grant-" + tag, std::string(64, 'a'), now});
  must_execute(conn,
               "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, "
               "status, created_at, updated_at, origin_json) VALUES (?1, ?2, '{}', ?3, 'inline', "
               "'completed', ?4, ?4, ?5)",
               {"agent-task-" + tag, workspace, std::string(64, 'b'), now,
                R"({"kind":"externalAgent","integrationId":"grant-)" + tag + R"(","label":"Agent"})"});
  must_execute(conn,
               "INSERT INTO local_agent_invocations (integration_id, request_id, request_hash, "
               "tool_name, outcome, task_id, created_at, updated_at) VALUES (?1, 'r1', ?2, "
               "'create_task', 'created', ?3, ?4, ?4)",
               {"grant-" + tag, std::string(64, 'c'), "agent-task-" + tag, now});
  return data;
}

// The number of external-agent rows (grants, invocations, their tasks) in a workspace database.
inline std::int64_t external_agent_rows(const std::string& database_path) {
  storage::DocumentRepository repository = open_database(database_path);
  storage::Connection& conn = repository.connection();
  return count_rows(conn, "SELECT COUNT(*) FROM local_agent_integrations") +
         count_rows(conn, "SELECT COUNT(*) FROM local_agent_invocations") +
         count_rows(conn,
                    "SELECT COUNT(*) FROM tasks WHERE json_extract(origin_json, '$.kind') = "
                    "'externalAgent'");
}

// Checks that the profile `profile` holds `data`: the document with its text, and the source
// file and image rows naming files in the profile's own sources directory that hold the bytes.
inline void expect_holds(const WorkspaceProfile& profile, const SeededData& data) {
  SCOPED_TRACE("profile " + profile.directory);
  storage::DocumentRepository repository = open_database(profile.database_path);
  storage::Connection& conn = repository.connection();
  auto document = storage::load_document(conn, data.document_id);
  ASSERT_TRUE(document && *document) << "document " << data.document_id;
  ASSERT_FALSE((*document)->blocks.empty());
  EXPECT_EQ((*document)->blocks.front().content, data.text);
  auto file = storage::load_source_file(conn, data.source_file_id);
  ASSERT_TRUE(file && *file) << "source file " << data.source_file_id;
  EXPECT_EQ((*file)->local_path,
            profile.sources_directory + "/" + stored_name(data.source_file_id, ".source"));
  EXPECT_EQ(slurp((*file)->local_path), data.source_bytes);
  auto image = conn.query_one("SELECT local_path FROM attachments WHERE id = ?1",
                              {data.attachment_id},
                              [](const storage::Row& row) { return row.column_text(0); });
  ASSERT_TRUE(image) << "attachment " << data.attachment_id;
  EXPECT_EQ(*image,
            profile.sources_directory + "/" + stored_name(data.attachment_id, ".attachment"));
  EXPECT_EQ(slurp(*image), data.attachment_bytes);
}

// A store root in a temporary directory whose changes go through `fs`.
class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() : fs_(posix_) {
    store_.root = dir_.path();
    store_.profiles_directory = dir_.path() + "/profiles";
    store_.identity.device_id = "0190f1a2-0000-7000-8000-000000000001";
    store_.fs = &fs_;
    store_.clock = &kTestClock;
    std::filesystem::create_directories(store_.profiles_directory);
  }

  std::string profiles(const std::string& name) const {
    return store_.profiles_directory + "/" + name;
  }
  std::string root(const std::string& name) const { return store_.root + "/" + name; }

  WorkspaceProfile guest() {
    auto guest = ensure_guest_profile(fs_, kTestClock, store_.profiles_directory);
    if (!guest) {
      ADD_FAILURE() << "guest: " << guest.error().to_string();
      std::abort();
    }
    return *guest;
  }

  // Copies the whole store of `other` (a prepared state) into this fixture's directory.
  void copy_store_from(const std::string& other_root) {
    std::filesystem::remove_all(store_.root);
    std::filesystem::copy(other_root, store_.root, std::filesystem::copy_options::recursive);
  }

  TempDir dir_;
  core::PosixFs posix_;
  core::FaultInjectingFs fs_;
  ProfileStore store_;
};

}  // namespace orbel::desktop::workspace_profiles::testing
