// A device that signed in before: signing in again by SMS code opens the account's own
// workspace (its documents are listed, account-checked commands run, the day's usage is
// reported for it), and signing out returns to the guest workspace.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account/fake_account_service.hpp"
#include "account_profile_fixture.hpp"
#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::e2e {
namespace {

class AccountWorkspaceEndToEnd : public AccountProgramTest {
 protected:
  Output call(const std::string& command, const std::string& arguments) {
    return ipc({"invoke", command, arguments});
  }

  core::JsonObject invoke(const std::string& command, const std::string& arguments) {
    return invoke_object(command, arguments);
  }

  // The whole answer of a command expected to fail, for its error code.
  std::string refusal(const std::string& command, const std::string& arguments) {
    const Output out = call(command, arguments);
    EXPECT_NE(out.code, 0) << command << " answered " << out.out;
    return out.out + out.err;
  }

  static std::string text_of(const core::JsonObject& object, std::string_view key) {
    const auto* value = object.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
  }
};

TEST_F(AccountWorkspaceEndToEnd, SigningInOpensTheAccountsWorkspaceAndSigningOutLeavesIt) {
  std::string user_id;
  {
    std::lock_guard lock(service_.state().mutex);
    user_id = service_.state().user_id;
  }
  const ClaimedAccountProfile account = make_claimed_account_profile(data_, user_id, sync_.ensure_workspace(user_id));
  const std::string get_document = R"({"documentId":")" + account.document_id + R"("})";
  auto app = start();
  ASSERT_TRUE(app->running());

  // Signed out on the guest: the account's document is not there, account work is refused.
  EXPECT_EQ(text_of(invoke("get_account_session", "{}"), "status"), "guest");
  EXPECT_NE(refusal("get_document", get_document).find("NOT_FOUND"), std::string::npos);
  EXPECT_NE(refusal("get_byok_settings", "{}").find("ACCOUNT_LOGIN_REQUIRED"), std::string::npos);

  sign_in();
  EXPECT_EQ(text_of(invoke("get_document", get_document), "title"), account.document_title);
  const Output byok = call("get_byok_settings", "{}");
  EXPECT_EQ(byok.code, 0) << byok.out << byok.err;
  EXPECT_EQ(byok.out.find("ACCOUNT_SESSION_CHANGED"), std::string::npos) << byok.out;
  // The sign-in reports the day's usage of the account's workspace, keyed by its remote id and
  // counting its documents (the claimed guest's first one and the one added above), from this
  // device.
  std::string usage_body;
  std::string usage_device;
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(service_.state().mutex);
    usage_body = service_.state().last_usage_body;
    usage_device = service_.state().last_usage_device;
    return !usage_body.empty();
  })) << "no usage report arrived";
  EXPECT_NE(usage_body.find(R"("workspaceKey":"sha256:)" +
                            core::sha256_hex(account.remote_workspace_id) + R"(")"),
            std::string::npos)
      << usage_body;
  EXPECT_NE(usage_body.find(R"("documentCount":2,"activeDocumentCount":2,)"), std::string::npos) << usage_body;
  EXPECT_FALSE(usage_device.empty());
  // A session view of the reconciled session changes nothing.
  EXPECT_EQ(text_of(invoke("get_account_session", "{}"), "status"), "authenticated");
  EXPECT_EQ(text_of(invoke("get_document", get_document), "title"), account.document_title);

  EXPECT_EQ(text_of(invoke("logout_account", "{}"), "status"), "guest");
  EXPECT_NE(refusal("get_document", get_document).find("NOT_FOUND"), std::string::npos);
  EXPECT_NE(refusal("get_byok_settings", "{}").find("ACCOUNT_LOGIN_REQUIRED"), std::string::npos);
  // The guest workspace is usable again.
  EXPECT_FALSE(text_of(invoke("create_document", R"({"title":"Back as guest"})"), "id").empty());

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

}  // namespace
}  // namespace orbel::e2e
