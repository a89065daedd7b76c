// The Murlo import through the socket: a signed-in program verifies the phone, links, and a
// Murlo sync brings the cloud version the service placed into the feed in as a document the
// windows list and read; once the user has edited it, a newer cloud version arrives beside it as
// an unread copy. Switched off, a sync is refused; a revoke unlinks.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "account_program.hpp"
#include "murlo/murlo_fixtures.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/wait.hpp"
#include "workspace_sync/envelope.hpp"

namespace orbel::e2e {
namespace {

namespace ws = desktop::workspace_sync;
using desktop::murlo::testing::cloud_result_json;
using desktop::murlo::testing::import_payload_json;
using desktop::murlo::testing::ImportParts;

std::string text_of(const core::JsonObject& object, std::string_view key) {
  const auto* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

bool flag_of(const core::JsonObject& object, std::string_view key) {
  const auto* value = object.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

std::int64_t count_of(const core::JsonObject& object, std::string_view key) {
  const auto* value = object.find(key);
  if (value == nullptr || !value->is_number()) return -1;
  return value->as_number().as_i64().value_or(-1);
}

std::vector<std::string> texts_of(const core::JsonObject& object, std::string_view key) {
  std::vector<std::string> out;
  const auto* value = object.find(key);
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : value->as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

class MurloEndToEnd : public AccountProgramTest {
 protected:
  // A Murlo import sealed with the account workspace's key, as the service seals it, waiting at
  // the fake for the next Murlo sync.
  void queue_import(const ImportParts& parts) {
    auto key_record = sync_.recovery_key(remote_, 1);
    ASSERT_TRUE(key_record);
    auto bytes = ws::decode_sync_base64(key_record->recovery_key);
    ASSERT_TRUE(bytes && bytes->size() == ws::kWorkspaceKeySize);
    std::array<std::uint8_t, ws::kWorkspaceKeySize> raw{};
    std::copy(bytes->begin(), bytes->end(), raw.begin());
    const ws::WorkspaceKey key(raw, 1);
    const auto plaintext =
        ws::write_inbound_plaintext(3, "murlo_import", import_payload_json(parts));
    auto sealed = ws::seal_envelope(key, "user_1", remote_, parts.change_id, 3, plaintext.bytes());
    ASSERT_TRUE(sealed);
    orbel::testing::MurloFeedChange change;
    change.change_id = parts.change_id;
    change.document_id = parts.source_document;
    change.envelope = ws::write_encrypted_envelope_json(sealed->envelope);
    change.ciphertext_hash = sealed->ciphertext_hash;
    sync_.queue_murlo_change("user_1", std::move(change));
  }

  // The title of each listed document by id, and the Murlo and unread Murlo ids.
  struct Listing {
    std::vector<std::pair<std::string, std::string>> documents;
    std::vector<std::string> murlo;
    std::vector<std::string> unread;
    std::string title(const std::string& id) const {
      for (const auto& [listed, title] : documents) {
        if (listed == id) return title;
      }
      return "<not listed>";
    }
  };
  Listing listing() {
    const auto bootstrap = invoke_object("bootstrap_workspace", "{}");
    Listing out;
    if (const auto* documents = bootstrap.find("documents"); documents && documents->is_array()) {
      for (const auto& document : documents->as_array()) {
        if (!document.is_object()) continue;
        out.documents.emplace_back(text_of(document.as_object(), "id"),
                                   text_of(document.as_object(), "title"));
      }
    }
    out.murlo = texts_of(bootstrap, "murloDocumentIds");
    out.unread = texts_of(bootstrap, "unreadMurloDocumentIds");
    return out;
  }

  // The failing command's output (its code and message are in it).
  std::string refusal(const std::string& command, const std::string& arguments) {
    const Output out = ipc({"invoke", command, arguments});
    EXPECT_NE(out.code, 0) << command << " answered " << out.out;
    return out.out + out.err;
  }

  std::string remote_;
};

TEST_F(MurloEndToEnd, LinkSyncReadEditAndANewerVersionThenPauseAndRevoke) {
  auto app = start();
  sign_in();
  // The sign-in claims the account workspace, with its key, at the sync service.
  ASSERT_TRUE(orbel::testing::eventually([&] {
    auto workspace = sync_.workspace_of("user_1");
    if (workspace) remote_ = *workspace;
    return workspace && sync_.recovery_key(*workspace, 1).has_value();
  }));

  const auto challenge = invoke_object("request_murlo_phone_verification", "{}");
  EXPECT_EQ(text_of(challenge, "phoneMasked"), "138****0000");
  EXPECT_NE(refusal("verify_murlo_phone_verification", R"({"code":"000000"})")
                .find("ACCOUNT_REQUEST_REJECTED"),
            std::string::npos);
  const auto verified = invoke_object("verify_murlo_phone_verification", R"({"code":"246810"})");
  const std::string grant = text_of(verified, "grant");
  ASSERT_EQ(grant, "murlo-grant-1");
  std::string link = R"({"grant":)";
  core::write_json_string(link, grant);
  const auto linked = invoke_object("link_murlo_import", link + "}");
  EXPECT_TRUE(flag_of(linked, "linked"));
  EXPECT_EQ(text_of(linked, "status"), "active");
  EXPECT_EQ(text_of(linked, "workspaceId"), remote_);

  ImportParts first;
  first.change_id = "murlo-change-1";
  first.cloud_result = cloud_result_json(R"(,"todos":[{"text":"发纪要"}])");
  queue_import(first);
  const auto synced = invoke_object("sync_murlo_import", "{}");
  EXPECT_EQ(count_of(synced, "imported"), 1);
  EXPECT_FALSE(flag_of(synced, "hasMore"));

  // Listed and readable at once, through the socket.
  Listing now = listing();
  EXPECT_EQ(now.title("murlo-doc"), "周会");
  EXPECT_EQ(now.murlo, std::vector<std::string>{"murlo-doc"});
  EXPECT_EQ(now.unread, std::vector<std::string>{"murlo-doc"});
  const auto read = invoke_json("get_document", R"({"documentId":"murlo-doc"})");
  const std::string read_text = core::json_value_to_string(read);
  ASSERT_TRUE(read.is_object()) << read_text;
  EXPECT_EQ(text_of(read.as_object(), "title"), "周会");
  EXPECT_NE(read_text.find("大家好"), std::string::npos) << read_text;
  EXPECT_NE(read_text.find("发纪要"), std::string::npos) << read_text;

  // The user edits it; the newer cloud version leaves the edit alone and comes as an unread copy.
  invoke_json("rename_document", R"({"documentId":"murlo-doc","title":"我的周会"})");
  ImportParts second = first;
  second.change_id = "murlo-change-2";
  second.hash = std::string(64, 'b');
  second.suggested_document = "murlo-doc-cloud-2";
  second.cloud_result = cloud_result_json(R"(,"todos":[{"text":"改纪要"}])", "周会", second.hash);
  queue_import(second);
  EXPECT_EQ(count_of(invoke_object("sync_murlo_import", "{}"), "imported"), 1);
  now = listing();
  EXPECT_EQ(now.title("murlo-doc"), "我的周会");
  EXPECT_EQ(now.title("murlo-doc-cloud-2"), "周会（Kez·Murlo云端更新）");
  EXPECT_EQ(now.murlo, (std::vector<std::string>{"murlo-doc", "murlo-doc-cloud-2"}));
  EXPECT_NE(std::find(now.unread.begin(), now.unread.end(), "murlo-doc-cloud-2"), now.unread.end());
  const std::string copy = core::json_value_to_string(
      invoke_json("get_document", R"({"documentId":"murlo-doc-cloud-2"})"));
  EXPECT_NE(copy.find("改纪要"), std::string::npos) << copy;
  EXPECT_EQ(core::json_value_to_string(invoke_json("get_document", R"({"documentId":"murlo-doc"})"))
                .find("改纪要"),
            std::string::npos);

  const auto status = invoke_object("get_murlo_import_status", "{}");
  EXPECT_TRUE(flag_of(status, "linked"));
  EXPECT_TRUE(flag_of(status, "syncEnabled"));
  EXPECT_EQ(count_of(status, "importedTasks"), 2);

  // Switched off, the service refuses a sync and nothing more comes in.
  EXPECT_FALSE(
      flag_of(invoke_object("set_murlo_import_enabled", R"({"enabled":false})"), "syncEnabled"));
  ImportParts third = first;
  third.change_id = "murlo-change-3";
  third.source_document = third.suggested_document = "murlo-doc-3";
  third.task = "task-3";
  queue_import(third);
  EXPECT_NE(refusal("sync_murlo_import", "{}").find("MURLO_SYNC_DISABLED"), std::string::npos);
  EXPECT_EQ(listing().title("murlo-doc-3"), "<not listed>");

  const auto revoked = invoke_object("revoke_murlo_import", "{}");
  EXPECT_TRUE(flag_of(revoked, "revoked"));
  EXPECT_FALSE(flag_of(revoked, "linked"));
  const auto after = invoke_object("get_murlo_import_status", "{}");
  EXPECT_FALSE(flag_of(after, "linked"));
  EXPECT_EQ(text_of(after, "status"), "revoked");
  EXPECT_NE(refusal("sync_murlo_import", "{}").find("SYNC_REQUEST_REJECTED"), std::string::npos);
  // What came in stays.
  EXPECT_EQ(listing().title("murlo-doc-cloud-2"), "周会（Kez·Murlo云端更新）");

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

}  // namespace
}  // namespace orbel::e2e
