// A device that signed in before: signing in again by SMS code opens the account's own
// workspace (its documents are listed, account-checked commands run), and signing out returns
// to the guest workspace.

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
#include "orbel/core/json/json_writer.hpp"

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
  const ClaimedAccountProfile account = make_claimed_account_profile(data_, user_id);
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
