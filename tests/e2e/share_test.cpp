// Public sharing through the socket: a signed-in program publishes a document, the fake sync
// service holds its cleaned public copy, a republish replaces it under the same address and a
// revoke takes it down. A program killed while its publish is on the way leaves the intent
// behind, and the sync round after a restart takes that snapshot down.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::e2e {
namespace {

using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;

std::string text_member(const core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto* member = value.as_object().find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

std::string share_args(const std::string& document_id) {
  std::string args = R"({"documentId":)";
  core::write_json_string(args, document_id);
  return args + R"(,"expectedUserId":"user_1"})";
}

class ShareEndToEnd : public AccountProgramTest {
 protected:
  std::string import(const std::string& markdown) {
    std::string args = R"({"title":"Shared","markdown":)";
    core::write_json_string(args, markdown);
    return text_member(invoke_json("import_markdown", args + "}"), "id");
  }
  std::optional<orbel::testing::FakeShare> remote(const std::string& id) {
    auto workspace = sync_.workspace_of("user_1");
    return workspace ? sync_.share(*workspace, id) : std::nullopt;
  }
};

TEST_F(ShareEndToEnd, PublishRepublishRevokeAndAKilledPublishSettledByTheNextRound) {
  auto app = start();
  const std::string id =
      import("A [link](http://192.168.1.10/admin) and [site](https://example.com).\n");
  ASSERT_FALSE(id.empty());
  sign_in();
  const std::string get = R"({"documentId":")" + id + R"("})";
  EXPECT_TRUE(invoke_json("get_document_share", get).is_null());

  const auto first = invoke_json("publish_document_share", share_args(id));
  EXPECT_EQ(text_member(first, "status"), "active");
  const std::string url = text_member(first, "url");
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(remote(id).has_value());
  EXPECT_EQ(remote(id)->markdown,
            "# Shared\n\nA [不可公开读取的本地链接] and [site](https://example.com).\n");

  const auto second = invoke_json("publish_document_share", share_args(id));
  EXPECT_EQ(text_member(second, "url"), url);
  EXPECT_EQ(remote(id)->generation, 2);

  EXPECT_TRUE(invoke_json("revoke_document_share", share_args(id)).is_null());
  EXPECT_EQ(remote(id)->status, "revoked");
  const auto revoked = invoke_json("get_document_share", get);
  EXPECT_EQ(text_member(revoked, "status"), "revoked");
  EXPECT_EQ(revoked.as_object().find("url"), nullptr);

  // Killed between the request and the local commit: the service publishes it after all.
  const std::string later = import("Later.\n");
  sync_.inject({.kind = SyncFaultKind::Delay,
                .operation = SyncOperation::PublishShare,
                .delay = std::chrono::milliseconds(2000)});
  const auto puts = sync_.request_counts()[SyncOperation::PublishShare];
  std::thread publisher([&] {
    (void)ipc({"invoke", "publish_document_share", share_args(later)});
  });
  ASSERT_TRUE(orbel::testing::eventually(
      [&] { return sync_.request_counts()[SyncOperation::PublishShare] > puts; }));
  app->signal(SIGKILL);
  (void)app->wait();
  publisher.join();
  ASSERT_TRUE(
      orbel::testing::eventually([&] { return remote(later) && remote(later)->status == "active"; },
                                 std::chrono::seconds(10), std::chrono::milliseconds(100)));

  std::filesystem::remove(runtime_ + "/com.kez.orbel/ipc.sock");
  std::filesystem::remove(runtime_ + "/com.kez.orbel/main.token");
  app = start();
  // The test set-up's credential store does not outlive the program: sign in again.
  sign_in();
  // The worker's next round (at once: the intent is pending work) takes it down.
  EXPECT_TRUE(orbel::testing::eventually([&] { return remote(later)->status == "revoked"; },
                                         std::chrono::seconds(30), std::chrono::milliseconds(250)));
  EXPECT_TRUE(invoke_json("get_document_share", R"({"documentId":")" + later + R"("})").is_null());
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

}  // namespace
}  // namespace orbel::e2e
