// The cloud library through the socket, signed in: a knowledge source mirrored into the account's
// cloud organisation, and the cloud session given up at sign-out. The cloud integration service
// lives on the account origin, so the account fake hands the paths it does not know to the cloud
// fake.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>
#include <string>

#include "account/fake_account_service.hpp"
#include "account_profile_fixture.hpp"
#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/fake_cloud_service.hpp"
#include "sources/source_fixtures.hpp"

namespace orbel::e2e {
namespace {

using orbel::testing::CloudOperation;

class CloudLibraryEndToEnd : public AccountProgramTest {
 protected:
  CloudLibraryEndToEnd() {
    std::lock_guard lock(service_.state().mutex);
    user_id_ = service_.state().user_id;
    service_.state().other_paths = [this](const orbel::testing::RecordedRequest& request) {
      return cloud_.handle(request);
    };
    // The cloud fake accepts each token as the account service hands it out, beside the sync
    // fake that the base fixture tells.
    service_.state().on_token_issued = [this](const std::string& token, const std::string& user) {
      sync_.accept_token(token, user);
      cloud_.accept_account_token(token, user);
    };
    cloud_.add_organization(user_id_, {"org-a", "Org A", "owner"});
  }
  ~CloudLibraryEndToEnd() override {
    std::lock_guard lock(service_.state().mutex);
    service_.state().other_paths = nullptr;
    service_.state().on_token_issued = nullptr;  // the cloud fake goes before the base fixture
  }

  static std::string json_text(std::string_view text) {
    std::string out;
    core::write_json_string(out, text);
    return out;
  }

  std::string user_id_;
  orbel::testing::FakeCloudService cloud_;
};

TEST_F(CloudLibraryEndToEnd, ASourceParsedAndQueuedIsMirroredWithItsBytesAndHash) {
  make_claimed_account_profile(data_, user_id_, sync_.ensure_workspace(user_id_));
  auto app = start();
  ASSERT_TRUE(app->running());
  sign_in();

  const std::string bytes = "# Field notes\n\nThe river rose by a metre overnight.\n";
  const std::string body = scratch_.path() + "/notes.bin";
  std::ofstream(body, std::ios::binary) << desktop::testing::envelope(
      R"({"fileName":"notes.md","mediaType":"text/markdown"})", bytes);
  const Output created = ipc({"invoke-raw", "create_source_file", body});
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  const auto created_object = core::parse_json(created.out);
  ASSERT_TRUE(created_object && created_object->is_object()) << created.out;
  const std::string id = created_object->as_object().find("id")->as_string();
  const std::string source = R"({"sourceFileId":)" + json_text(id);
  invoke_object("parse_source_file", source + "}");
  // Only the workspace's active knowledge is mirrored.
  invoke_json("promote_source_file", source + "}");
  invoke_object("queue_cloud_mirror_upload", source + R"(,"tenantId":"org-a"})");
  EXPECT_EQ(cloud_.request_count(CloudOperation::Upload), 0u);

  invoke_json("process_cloud_mirror_outbox", "{}");
  const auto documents = cloud_.documents("org-a");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].source_file_id, id);
  EXPECT_EQ(documents[0].file, bytes);
  EXPECT_EQ(documents[0].sha256, core::sha256_hex(bytes));
  EXPECT_EQ(documents[0].original_filename, "notes.md");
  EXPECT_EQ(cloud_.request_count(CloudOperation::Upload), 1u);
  // The library lists the mirrored copy; a second run has nothing left to send.
  const Output listed = ipc({"invoke", "list_cloud_documents", R"({"tenantId":"org-a"})"});
  EXPECT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find(documents[0].id), std::string::npos) << listed.out;
  invoke_json("process_cloud_mirror_outbox", "{}");
  EXPECT_EQ(cloud_.request_count(CloudOperation::Upload), 1u);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

// The session cache is keyed by the account user alone, so signing in again as the same user
// would find the old cloud session still fresh: only emptying the cache at sign-out makes the
// new sign-in exchange its own.
TEST_F(CloudLibraryEndToEnd, SigningOutGivesUpTheCloudSession) {
  make_claimed_account_profile(data_, user_id_, sync_.ensure_workspace(user_id_));
  auto app = start();
  ASSERT_TRUE(app->running());
  sign_in();
  invoke_json("list_cloud_documents", R"({"tenantId":"org-a"})");
  invoke_json("list_cloud_documents", R"({"tenantId":"org-a"})");
  EXPECT_EQ(cloud_.request_count(CloudOperation::Exchange), 1u);

  invoke_object("logout_account", "{}");
  sign_in();
  invoke_json("list_cloud_documents", R"({"tenantId":"org-a"})");
  EXPECT_EQ(cloud_.request_count(CloudOperation::Exchange), 2u);
  EXPECT_EQ(cloud_.request_count(CloudOperation::Documents), 3u);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

}  // namespace
}  // namespace orbel::e2e
