/*
 * Pins the account module's rules from the outside: error codes, URL policy, record validation,
 * scope comparison, HTTP reply checks, login error mapping, credential storage and the files kept
 * on disk. Many of the tests call free functions with literal inputs, so the expected values
 * written here are the contract. The file tests work in a temporary directory and check both the
 * returned result and what is left on disk. Tests that need a whole runtime take an
 * AccountFixture, which runs one against an in-process HTTPS service. The credential and file
 * store tests are sequences in which a step depends on state left by the steps before it, so they
 * cannot be reordered.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "account/account_files_internal.hpp"
#include "account/config.hpp"
#include "account/credential_store_internal.hpp"
#include "account/errors.hpp"
#include "account/fake_account_service.hpp"
#include "account/records.hpp"
#include "account/runtime.hpp"
#include "account/sign_in.hpp"
#include "account/transport.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/testing/files.hpp"
#include "orbel/testing/memory_secret_store.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/xdg_dirs.hpp"

namespace orbel::desktop::account {
// GoogleTest finds this overload by argument-dependent lookup, so it has to be declared in the
// namespace of AccountErrorKind. Failed comparisons then print the kind through it rather than in
// the default form.
void PrintTo(AccountErrorKind kind, std::ostream* os);
}  // namespace orbel::desktop::account

namespace {

using namespace orbel::desktop::account;
using orbel::testing::TempDir;

TEST(AccountErrorKinds, CodesAndMessagesFollowTheKindNumber) {
  // The cast below relies on the kinds being numbered from 0 to kAccountErrorKindCount - 1 without
  // gaps. A kind added without its code or message shows up here as an empty string.
  for (std::size_t i = 0; i < kAccountErrorKindCount; ++i) {
    const auto kind = static_cast<AccountErrorKind>(i);
    EXPECT_FALSE(account_error_code(kind).empty());
    EXPECT_FALSE(account_error_message(kind).empty());
    // Turning a kind into a command error does not invent a diagnostic id; the field stays empty
    // for every kind.
    EXPECT_FALSE(account_command_error(kind).diagnostic_id.has_value());
  }
  // A code cannot be derived from the name of its kind: this one answers with the broader
  // invalid-callback code, and StateUnavailable below answers with the runtime error code. The
  // expected pairs are therefore spelled out.
  auto mismatch = account_command_error(AccountErrorKind::CallbackStateMismatch);
  EXPECT_EQ(mismatch.code, "ACCOUNT_LOGIN_INVALID_CALLBACK");
  EXPECT_EQ(mismatch.message, "授权回跳 state 不匹配");
  EXPECT_EQ(account_command_error(AccountErrorKind::AgentTimeLimitExceeded).message,
            "Agent 处理时间已超过当前任务上限");
  EXPECT_EQ(account_error_code(AccountErrorKind::ContextTooLarge), "AGENT_CONTEXT_TOO_LARGE");
  EXPECT_EQ(account_error_code(AccountErrorKind::StateUnavailable), "ACCOUNT_RUNTIME_ERROR");
  EXPECT_EQ(account_error_message(AccountErrorKind::InvalidResponse), "服务端响应不符合协议");
  // Inserting or removing a kind ahead of this one shifts its number and fails here, which makes a
  // renumbering visible.
  EXPECT_EQ(static_cast<int>(AccountErrorKind::StateUnavailable), 38);
}

TEST(AccountConfiguration, ServiceUrlPolicy) {
  struct Case {
    const char* url;
    // The first three are passed to check_service_url as its flags, and ok is the answer expected
    // for that combination.
    bool loopback, root, query, ok;
  };
  const Case cases[] = {
      {"https://account.example/", false, true, false, true},
      {"https://account.example", false, true, false, true},  // the parser gives "/"
      {"https://account.example/v1", false, true, false, false},
      {"https://account.example/?q", false, true, false, false},
      {"https://u@account.example/", false, true, false, false},
      {"https://u:p@account.example/", false, true, false, false},
      {"https://gateway.example/prefix", false, false, false, true},
      {"https://gateway.example/#f", false, false, false, false},
      {"https://gateway.example/?q", false, false, true, true},
      {"http://127.0.0.1/", false, true, false, false},
      {"http://127.0.0.1/", true, true, false, true},
      {"http://[::1]/", true, true, false, true},
      {"http://localhost/", true, true, false, false},
      {"http://10.0.0.1/", true, true, false, false},
  };
  for (const auto& c : cases) {
    auto url = orbel::net::parse_url(c.url);
    // Every row must parse, so a refusal in the next check comes from the policy and not from the
    // URL parser.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(check_service_url(*url, c.loopback, c.root, c.query), c.ok) << c.url;
  }
}

TEST(AccountConfiguration, OriginsAndChannelDirectory) {
  orbel::testing::ScopedEnv env;
  // A value made of blanks alone counts as unset and gives the built-in origin.
  env.set("KEZ_ORBEL_TEST_ORIGIN", " \t ");
  EXPECT_EQ(read_service_origin("KEZ_ORBEL_TEST_ORIGIN", "https://built.in/"), "https://built.in/");
  // A value with any other text comes back untouched, surrounding spaces included, so trimming is
  // not something a caller may assume.
  env.set("KEZ_ORBEL_TEST_ORIGIN", " https://a.example/ ");
  EXPECT_EQ(read_service_origin("KEZ_ORBEL_TEST_ORIGIN", "https://built.in/"),
            " https://a.example/ ");
  env.unset("KEZ_ORBEL_TEST_ORIGIN");
  EXPECT_EQ(read_service_origin("KEZ_ORBEL_TEST_ORIGIN", "https://built.in/"), "https://built.in/");
  // This service name maps to the base directory itself. The beta name gets a subdirectory named
  // by the SHA-256 of the full service name, which keeps channels apart and keeps the name's own
  // characters out of the path.
  EXPECT_EQ(account_channel_directory("/d", "com.kez.orbel.account"), "/d");
  EXPECT_EQ(account_channel_directory("/d", "com.kez.orbel.account.beta"),
            "/d/account-channels/" + orbel::core::sha256_hex("com.kez.orbel.account.beta"));
}

TEST(AccountConfiguration, UnusableSettingsBecomeTheKindEveryOperationAnswers) {
  TempDir dir("orbel-account");
  orbel::testing::ScopedEnv env;
  struct Case {
    std::string account, gateway, service;
    std::optional<AccountErrorKind> kind;
  };
  // The first row shows that the gateway may have a path prefix, while the second shows that the
  // account origin may not. The last two rows have good URLs but an unusable service name, and so
  // answer with the credential store kind instead of NotConfigured. The embedded NUL needs the
  // explicit length 3, because the literal would otherwise end after its first letter.
  const Case cases[] = {
      {"https://a.example/", "https://g.example/base", "svc", std::nullopt},
      {"https://a.example/x", "https://g.example/", "svc", AccountErrorKind::NotConfigured},
      {"https://a.example/", "https://g.example/?q", "svc", AccountErrorKind::NotConfigured},
      {"http://127.0.0.1:1/", "https://g.example/", "svc", AccountErrorKind::NotConfigured},
      {"not a url", "https://g.example/", "svc", AccountErrorKind::NotConfigured},
      {"https://a.example/", "https://g.example/", std::string(256, 's'),
       AccountErrorKind::CredentialStoreUnavailable},
      {"https://a.example/", "https://g.example/", std::string("a\0b", 3),
       AccountErrorKind::CredentialStoreUnavailable},
  };
  for (const auto& c : cases) {
    // Both variables are set again before each build, so no row sees the settings of the row
    // before it.
    env.set("KEZ_ORBEL_ACCOUNT_ORIGIN", c.account);
    env.set("KEZ_ORBEL_GATEWAY_URL", c.gateway);
    // Building yields a runtime even for bad settings; the problem is kept and surfaces as the
    // error of client_config().
    auto runtime = build_account_runtime("device-1", dir.path(), c.service);
    auto config = runtime->client_config();
    if (!c.kind) {
      EXPECT_TRUE(config) << c.account;
    } else {
      ASSERT_FALSE(config) << c.account;
      EXPECT_EQ(config.error(), *c.kind) << c.account;
      // An operation that needs the configuration answers with the same kind, so the caller learns
      // the real cause and not a generic failure.
      EXPECT_EQ(begin_loopback_login(*runtime, true).error(), *c.kind);
    }
  }
}

TEST(AccountRecords, AccountMeAcceptanceRules) {
  // Covers parsing alone. A record can parse and still be refused by validate_account_me, which
  // the second half of this test exercises.
  auto read = [](std::string_view text) { return orbel::core::read_json<AccountMe>(text); };
  const std::string org = R"({"id":"org_1","name":"T","status":"active","role":"Admin","memberStatus":"active"})";
  auto me = read(R"({"user":{"id":"u1","displayName":"Lin","avatarUrl":""},"organizations":[)" +
                 org + "]}");
  ASSERT_TRUE(me);
  EXPECT_TRUE(validate_account_me(*me));
  // The positional form of a record reads like the object; a short array does not.
  EXPECT_TRUE(read(R"({"user":["u1","Lin",""],"organizations":[["o","T","active","Owner","active"]]})"));
  EXPECT_FALSE(read(R"({"user":["u1","Lin",""],"organizations":[["o","T","active","Owner"]]})"));
  // Parsing is strict about the shape: a missing avatarUrl, a null one and an unknown key are each
  // refused. An account without an avatar sends an empty string, as in the first record above.
  EXPECT_FALSE(read(R"({"user":{"id":"u1","displayName":"Lin"},"organizations":[]})"));
  EXPECT_FALSE(read(R"({"user":{"id":"u1","displayName":"Lin","avatarUrl":null},"organizations":[]})"));
  EXPECT_FALSE(read(R"({"user":{"id":"u1","displayName":"Lin","avatarUrl":"","x":1},"organizations":[]})"));

  AccountMe base = *me;
  // Copies the valid record, applies one change and returns the resulting error, or nullopt if the
  // copy is still valid. Since everything else stays valid, the change is the one possible cause
  // of a refusal.
  auto with = [&](auto change) {
    AccountMe copy = base;
    change(copy);
    auto valid = validate_account_me(copy);
    return valid ? std::optional<AccountErrorKind>() : valid.error();
  };
  // Belonging to no organization is a valid state, not a damaged reply.
  EXPECT_EQ(with([](AccountMe& m) { m.organizations.clear(); }), std::nullopt);
  // The kind tells which rule was broken. A bad identifier, whether too long at 129 characters or
  // containing a dot, gives NotConfigured, for users and organizations alike. An overlong display
  // name or an unknown status or role gives InvalidResponse.
  EXPECT_EQ(with([](AccountMe& m) { m.user.id = std::string(129, 'a'); }),
            AccountErrorKind::NotConfigured);
  EXPECT_EQ(with([](AccountMe& m) { m.user.id = "a.b"; }), AccountErrorKind::NotConfigured);
  EXPECT_EQ(with([](AccountMe& m) { m.user.display_name = std::string(257, 'a'); }),
            AccountErrorKind::InvalidResponse);
  // Status and role are compared with exact case: "active" and "Admin" passed above, while
  // "Active" and "member" do not.
  EXPECT_EQ(with([](AccountMe& m) { m.organizations[0].status = "Active"; }),
            AccountErrorKind::InvalidResponse);
  EXPECT_EQ(with([](AccountMe& m) { m.organizations[0].role = "member"; }),
            AccountErrorKind::InvalidResponse);
  EXPECT_EQ(with([](AccountMe& m) { m.organizations[0].id = "o.1"; }),
            AccountErrorKind::NotConfigured);
}

TEST(AccountRecords, ScopesCompareAsSetsOfWords) {
  // Order, tabs, doubled spaces and a trailing space make no difference to the comparison.
  EXPECT_TRUE(scope_set_matches(
      "murlo.import\torbel.sync  orbel.control-plane account.sessions.revoke organizations.create "
      "organizations.read account.profile.write account.read ",
      kFullAccountScope));
  // A repeated word is refused even though the set of distinct words is the same; account.read is
  // already part of the full scope.
  EXPECT_FALSE(scope_set_matches(std::string(kFullAccountScope) + " account.read",
                                 kFullAccountScope));
  // The match has to be exact in both directions, so neither a smaller grant nor one with an extra
  // word is accepted.
  EXPECT_FALSE(scope_set_matches(kBaseAccountScope, kFullAccountScope));
  EXPECT_FALSE(scope_set_matches(std::string(kBaseAccountScope) + " extra", kBaseAccountScope));
}

TEST(AccountTransport, ReplyChecks) {
  using Opt = std::optional<std::string>;
  // Letter case, surrounding spaces and parameters after a semicolon are ignored.
  for (const char* ok : {"application/json", "APPLICATION/Json", "  application/json ",
                         "application/json; charset=utf-8"}) {
    EXPECT_TRUE(require_json_content_type(Opt(ok))) << ok;
  }
  // A missing header is refused like a wrong one. The other two values guard against a plain
  // prefix test and against accepting JSON-based types with a suffix.
  for (const Opt& bad : {Opt(), Opt("application/jsonx"), Opt("application/problem+json")}) {
    EXPECT_FALSE(require_json_content_type(bad));
  }
  AccountHttpResponse reply;
  reply.status = 200;
  reply.content_type = "application/json";
  reply.cache_control = "private, no-store";
  reply.pragma = "NO-CACHE";
  EXPECT_TRUE(require_no_store_token_response(reply));
  reply.cache_control = "NO-STORE";
  EXPECT_FALSE(require_no_store_token_response(reply));
  reply.cache_control = "no-store";
  reply.pragma = "no-cache ";
  EXPECT_FALSE(require_no_store_token_response(reply));

  // Spaces become plus signs, the ampersand is percent-encoded so it cannot start a new pair, and
  // an empty value keeps its equals sign.
  EXPECT_EQ(*encode_form_body({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");
  // An empty name is refused, although an empty value is fine. The explicit length 3 in the next
  // check keeps the NUL inside the view; built from the bare literal, the view would stop at x.
  EXPECT_EQ(encode_form_body({{"", "x"}}).error(), AccountErrorKind::NotConfigured);
  EXPECT_EQ(encode_form_body({{"a", std::string_view("x\0y", 3)}}).error(),
            AccountErrorKind::NotConfigured);
  // The limit applies to the encoded body, name included. "a=" takes 2 bytes, so 65,534 more make
  // exactly 65,536 and pass, while 65,535 make 65,537 and fail.
  const std::string big(65'535, 'x');
  EXPECT_TRUE(encode_form_body({{"a", std::string_view(big).substr(0, 65'534)}}));
  EXPECT_EQ(encode_form_body({{"a", big}}).error(), AccountErrorKind::RequestTooLarge);
}

TEST(AccountTransport, BodyCapAndRejectedHeadersOverTls) {
  orbel::desktop::account::testing::AccountFixture f;
  auto config = *f.runtime->client_config();
  // One byte over the cap is refused before anything is sent, which the request count of zero
  // below confirms.
  EXPECT_EQ(post_account_json(config, "/x", std::string(65'537, 'x')).error(),
            AccountErrorKind::RequestTooLarge);
  EXPECT_EQ(f.service.server().request_count(), 0u);
  f.service.server().set_handler([](const orbel::testing::RecordedRequest&) {
    orbel::testing::ScriptedReply reply;
    reply.headers = {{"Pragma", "no-cache\x7f"}};
    return reply;
  });
  // The body is exactly at the cap, so it does go out. The error therefore belongs to the reply,
  // and the count of one shows that the request was not repeated.
  auto sent = post_account_json(config, "/x", std::string(65'536, 'x'));
  EXPECT_EQ(sent.error(), AccountErrorKind::Unavailable);  // the transport refused the reply
  EXPECT_EQ(f.service.server().request_count(), 1u);
  // The server received the whole body, so the cap does not truncate.
  EXPECT_EQ(f.service.server().requests()[0].body.size(), 65'536u);
}

TEST(AccountSignIn, LoginErrorRepliesMapToKinds) {
  // Builds a reply with the service's error envelope. An empty code leaves the body empty, which
  // tests what the status says on its own.
  auto reply = [](int status, std::string content_type, std::string code) {
    AccountHttpResponse r;
    r.status = static_cast<std::uint16_t>(status);
    r.content_type = std::move(content_type);
    if (!code.empty()) {
      r.body = R"({"error":{"code":")" + code + R"(","message":"m","requestId":"r"}})";
    }
    return r;
  };
  const std::string json = "application/json";
  EXPECT_EQ(map_login_error_response(reply(400, json, "ACCOUNT_CODE_ATTEMPTS_EXCEEDED"), true),
            AccountErrorKind::CodeInvalid);
  // With no readable code, the second argument decides what a 400 means: CodeInvalid when it is
  // true, RequestRejected when it is false.
  EXPECT_EQ(map_login_error_response(reply(400, "text/plain", ""), true),
            AccountErrorKind::CodeInvalid);
  EXPECT_EQ(map_login_error_response(reply(400, "text/plain", ""), false),
            AccountErrorKind::RequestRejected);
  // Some statuses outrank the body. Here 429 wins over the sign-up code, and 503 below wins over
  // ACCOUNT_CODE_INVALID, but with 403 the same sign-up code is read and decides the kind.
  EXPECT_EQ(map_login_error_response(reply(429, json, "ACCOUNT_SIGNUP_NOT_ALLOWED"), false),
            AccountErrorKind::RateLimited);
  EXPECT_EQ(map_login_error_response(reply(403, json, "ACCOUNT_SIGNUP_NOT_ALLOWED"), false),
            AccountErrorKind::SignupNotAllowed);
  EXPECT_EQ(map_login_error_response(reply(503, json, "ACCOUNT_CODE_INVALID"), true),
            AccountErrorKind::Unavailable);
  // Only a content type whose first 16 bytes are exactly application/json is read.
  EXPECT_EQ(map_login_error_response(reply(409, "APPLICATION/JSON", "ACCOUNT_CODE_INVALID"), true),
            AccountErrorKind::RequestRejected);
  // The 410 status is enough without a body.
  EXPECT_EQ(map_login_error_response(reply(410, json, ""), true),
            AccountErrorKind::LoginFlowExpired);
}

TEST(AccountCredentialStore, ThisPlatformKeepsRefusedCredentialsInMemory) {
  std::vector<std::string> reports;
  AccountCredentialStore store(
      std::make_shared<PlatformKeychainBackend>(orbel::shell::platform_credential_store(), "svc", "/m"),
                               [&](std::string_view r) { reports.emplace_back(r); });
  // The platform store refuses, and since no record is held in memory either, the refusal reaches
  // the caller and is reported once.
  EXPECT_EQ(store.load().error(), KeychainError::Unavailable);
  EXPECT_EQ(store.storage_mode(), CredentialStorage::None);
  EXPECT_EQ(reports.size(), 1u);
  // No record is waiting to be written, so this succeeds without producing a report.
  EXPECT_TRUE(store.persist_pending());
  EXPECT_EQ(reports.size(), 1u);
  StoredAccountCredentials record;
  record.access_token = "a-token-0123456789";
  record.refresh_token = "r-token-0123456789";
  // The platform refuses the write, yet the call succeeds because the record is kept in memory.
  // The refusal shows up as a second report and in the storage mode.
  ASSERT_TRUE(store.store(record));
  EXPECT_EQ(store.storage_mode(), CredentialStorage::Memory);
  EXPECT_EQ(reports.size(), 2u);
  // The record in memory answers this load, so the platform's refusal does not come up and the
  // report count stays at two.
  EXPECT_EQ((*store.load())->refresh_token, "r-token-0123456789");
  EXPECT_EQ(reports.size(), 2u);
  // A record is now waiting, so the retry against the platform is real and its refusal is
  // returned. The record stays in memory.
  EXPECT_EQ(store.persist_pending().error(), KeychainError::Unavailable);
  EXPECT_EQ(store.storage_mode(), CredentialStorage::Memory);
  // Nothing is held anywhere after a delete, so the refused delete is recorded, not failed.
  EXPECT_TRUE(store.remove());
  EXPECT_EQ(store.storage_mode(), CredentialStorage::None);
  EXPECT_EQ(store.load().error(), KeychainError::Unavailable);
  // The five reports come from the first load, the store, the retry, the delete and the load after
  // the delete.
  EXPECT_EQ(reports, std::vector<std::string>(5, "keychain_unavailable"));
  // The same refusal again changes nothing and is not recorded again, however often it comes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.load().error(), KeychainError::Unavailable);
  EXPECT_EQ(reports.size(), 5u);
}

// A backend whose answers the test sets, one per operation.
class ScriptedKeychain final : public KeychainBackend {
 public:
  // One answer serves all three operations and starts as a refusal. The credential store shares
  // ownership of this object, so a test can change the answer between calls.
  std::expected<void, KeychainError> answer = std::unexpected(KeychainError::Unavailable);
  std::expected<std::optional<StoredAccountCredentials>, KeychainError> load() override {
    // The success type of load differs from that of answer, so the error has to be wrapped again.
    // A success means an empty keychain, because store() below discards its record.
    if (!answer) return std::unexpected(answer.error());
    return std::nullopt;
  }
  std::expected<void, KeychainError> store(const StoredAccountCredentials&) override {
    return answer;
  }
  std::expected<void, KeychainError> remove() override { return answer; }
};

TEST(AccountCredentialStore, AWorkingPlatformStoreKeepsTheRecordInTheKeychain) {
  // Held here as well as by both credential stores, so the test can look at the raw secrets and
  // hand the same platform to a second store.
  auto platform = std::make_shared<orbel::testing::MemorySecretStore>();
  std::vector<std::string> reports;
  AccountCredentialStore store(std::make_shared<PlatformKeychainBackend>(platform, "svc", "/m"),
                               [&](std::string_view r) { reports.emplace_back(r); });
  auto nothing = store.load();
  // The result has two levels: the call succeeded, and the optional inside is empty because
  // nothing was saved. A missing record is not an error.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  StoredAccountCredentials record;
  record.access_token = "a-token-0123456789";
  // The quote inside the token checks that the saved form escapes strings.
  record.refresh_token = "r-token-\"0123456789";
  record.scope = "openid profile";
  record.refresh_attempt_id = "attempt-1";
  record.access_expires_at = 1'800'003'600;
  // The largest unsigned 64-bit value; it would not survive a detour through a signed integer or a
  // double.
  record.refresh_expires_at = 18'446'744'073'709'551'615u;
  record.refreshable = false;
  ASSERT_TRUE(store.store(record));
  EXPECT_EQ(store.storage_mode(), CredentialStorage::Keychain);
  // The whole record goes into a single secret, whose key is the service name followed by a fixed
  // suffix.
  ASSERT_EQ(platform->secrets.size(), 1u);
  EXPECT_TRUE(platform->secrets.contains("svc/account-credentials"));

  // A fresh store over the same platform reads back every field.
  AccountCredentialStore again(std::make_shared<PlatformKeychainBackend>(platform, "svc", "/m"),
                               [&](std::string_view r) { reports.emplace_back(r); });
  // This store has no record of its own in memory, so the values below can come from the shared
  // platform alone.
  auto loaded = again.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_token, record.access_token);
  EXPECT_EQ((*loaded)->refresh_token, record.refresh_token);
  EXPECT_EQ((*loaded)->scope, record.scope);
  EXPECT_EQ((*loaded)->refresh_attempt_id, record.refresh_attempt_id);
  EXPECT_EQ((*loaded)->access_expires_at, record.access_expires_at);
  EXPECT_EQ((*loaded)->refresh_expires_at, record.refresh_expires_at);
  EXPECT_EQ((*loaded)->refreshable, false);
  EXPECT_EQ(again.storage_mode(), CredentialStorage::Keychain);

  // Deleting twice is fine: the second finds nothing to delete.
  EXPECT_TRUE(again.remove());
  EXPECT_TRUE(again.remove());
  EXPECT_TRUE(platform->secrets.empty());
  // A secret that is not a record is refused as invalid, not taken.
  platform->secrets["svc/account-credentials"] = R"({"access_token":"x"})";
  EXPECT_EQ(again.load().error(), KeychainError::RecordInvalid);
  // Both stores report into the same vector, so this also proves that none of the successful
  // calls, including the second delete, reported anything.
  EXPECT_EQ(reports, std::vector<std::string>{"keychain_record_invalid"});
}

TEST(AccountCredentialStore, ARefusalIsRecordedAgainOnlyWhenTheOutcomeChanged) {
  auto backend = std::make_shared<ScriptedKeychain>();
  std::vector<std::string> reports;
  AccountCredentialStore store(backend, [&](std::string_view r) { reports.emplace_back(r); });
  // Changes what the backend answers from the next call on.
  const auto refused = [&](KeychainError error) { backend->answer = std::unexpected(error); };
  StoredAccountCredentials record;
  record.access_token = "a-token-0123456789";

  (void)store.load();
  (void)store.load();
  // Two equal refusals in a row of the same operation make one report.
  EXPECT_EQ(reports, std::vector<std::string>{"keychain_unavailable"});
  // Another reason is another outcome.
  refused(KeychainError::AccessDenied);
  (void)store.load();
  (void)store.load();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back(), "keychain_access_denied");
  // A success in between: the old refusal, when it comes back, is news again.
  backend->answer = {};
  // With the refusal lifted, load succeeds and the remembered outcome is replaced.
  EXPECT_TRUE(store.load());
  refused(KeychainError::AccessDenied);
  (void)store.load();
  EXPECT_EQ(reports.size(), 3u);
  // Another operation is another outcome; retrying it is not.
  ASSERT_TRUE(store.store(record));
  // The store just above was refused too and kept its record in memory, which gives this retry
  // something to write.
  EXPECT_EQ(store.persist_pending().error(), KeychainError::AccessDenied);
  EXPECT_EQ(store.persist_pending().error(), KeychainError::AccessDenied);
  // Three reports stood before the store. The refused store adds one, the first persist_pending
  // adds another, and the second persist_pending repeats the same operation and reason and adds
  // none.
  EXPECT_EQ(reports.size(), 5u);
  EXPECT_EQ(store.storage_mode(), CredentialStorage::Memory);
}

TEST(AccountFiles, LogoutIntentFileRules) {
  TempDir dir("orbel-account");
  const std::string path = dir / "account-logout-intent.json";
  const std::string good =
      R"({"schema_version":1,"intent_id":"01a27bee-914a-7771-a7aa-118440337400","generation":3,"scope":"all_devices"})";
  // Padded with spaces to exactly 4096 bytes: the size limit is inclusive, and blanks after the
  // object are allowed.
  ASSERT_TRUE(orbel::testing::write_file(path, good + std::string(4096 - good.size(), ' ')));
  auto read = read_logout_intent_file(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->generation, 3u);
  EXPECT_EQ((*read)->scope, LogoutScope::AllDevices);
  for (const std::string& bad :
       {good + std::string(4097 - good.size(), ' '),
        std::string(R"({"schema_version":1,"intent_id":"01a27bee-914a-7771-a7aa-118440337400","generation":0,"scope":"all_devices"})"),
        std::string(R"({"schema_version":2,"intent_id":"01a27bee-914a-7771-a7aa-118440337400","generation":1,"scope":"all_devices"})"),
        std::string(R"({"schema_version":1,"intent_id":"01a27bee-914a-7771-a7aa-118440337400","generation":1,"scope":"everywhere"})")}) {
    // The first bad text is the good one padded to 4097 bytes, one over the limit. In the others a
    // single field is unacceptable: generation 0, schema version 2 or an unknown scope.
    ASSERT_TRUE(orbel::testing::write_file(path, bad));
    EXPECT_EQ(read_logout_intent_file(path).error(), AccountErrorKind::StateUnavailable) << bad;
    // The last argument is the flush callback, which succeeds here so that the file's content is
    // the sole cause of failure.
    LogoutIntentStore store(path, dir / ".account-logout-intent.lock",
                            [](const std::string&) -> AccountResult<void> { return {}; });
    // A damaged file keeps failing to load and is not treated as absent. After the quarantine,
    // load succeeds and finds no intent.
    EXPECT_FALSE(store.load_intent());
    EXPECT_TRUE(store.quarantine_intent());
    EXPECT_TRUE(store.load_intent() && !*store.load_intent());
  }
}

TEST(AccountFiles, IntentStoreRemembersAnUnconfirmedFlush) {
  TempDir dir("orbel-account");
  // The flush callback captures this by reference, so the test switches the result on and off
  // between calls.
  bool flush_works = false;
  LogoutIntentStore store(dir / "account-logout-intent.json", dir / ".account-logout-intent.lock",
                          [&](const std::string&) -> AccountResult<void> {
                            if (flush_works) return {};
                            return std::unexpected(AccountErrorKind::StateUnavailable);
                          });
  LogoutIntent intent{*orbel::core::parse_uuid("01a27bee-914a-7771-a7aa-118440337400"), 2,
                      LogoutScope::CurrentDevice};
  // The failed flush does not fail the call: the intent counts as persisted but stays unconfirmed
  // until confirm_intent succeeds.
  auto persisted = store.persist_intent(intent);
  ASSERT_TRUE(persisted);
  EXPECT_TRUE(*persisted);
  // An intent is already held, so persisting again is refused, even with an equal one.
  EXPECT_EQ(store.persist_intent(intent).error(), AccountErrorKind::SessionChanged);
  EXPECT_FALSE(store.is_confirmed(intent));
  flush_works = true;
  // Confirming needs a working flush. Once it has succeeded, confirming the same intent again
  // answers SessionChanged.
  EXPECT_TRUE(store.confirm_intent(intent));
  EXPECT_TRUE(store.is_confirmed(intent));
  EXPECT_EQ(store.confirm_intent(intent).error(), AccountErrorKind::SessionChanged);
  flush_works = false;
  // Clearing reports failure when its flush fails, and the store remembers this, so the same call
  // can be repeated.
  EXPECT_FALSE(store.clear_intent(intent));
  flush_works = true;
  EXPECT_TRUE(store.clear_intent(intent));  // the file is gone, the flush is done now
  // The clear is complete now, so no intent is left to match.
  EXPECT_EQ(store.clear_intent(intent).error(), AccountErrorKind::SessionChanged);
}

TEST(AccountFiles, RecentProfileWriteRecoveryAndRefusals) {
  TempDir dir("orbel-account");
  const std::string path = dir / "recent-account-profile.json";
  const std::string record = dir / ".recent-account-profile.previous";
  RecentAccountProfile profile;
  profile.account.user = {"u1", "Lin", ""};
  ASSERT_TRUE(write_recent_account_profile(path, profile));
  // The file is compared byte for byte. No active organization is written as an explicit null, and
  // the outer keys use underscores while the account inside keeps the service's camel case.
  EXPECT_EQ(orbel::testing::read_file(path),
            R"({"schema_version":1,"account":{"user":{"id":"u1","displayName":"Lin","avatarUrl":""},"organizations":[]},"active_organization_id":null})");
  struct stat info {};
  // A completed write leaves no recovery record behind.
  EXPECT_NE(::stat(record.c_str(), &info), 0);
  // An empty path is accepted and counts as success, so a caller without a profile path needs no
  // special case.
  EXPECT_TRUE(write_recent_account_profile("", profile));
  // An empty recovery record means "there was no profile": recovery deletes it.
  ASSERT_TRUE(orbel::testing::write_file(record, ""));
  ASSERT_TRUE(recover_recent_account_profile(path));
  EXPECT_NE(::stat(path.c_str(), &info), 0);
  EXPECT_NE(::stat(record.c_str(), &info), 0);
  // A plain profile as the record is the older form: it is put back.
  ASSERT_TRUE(orbel::testing::write_file(record, serialize_recent_account_profile(profile)));
  ASSERT_TRUE(recover_recent_account_profile(path));
  EXPECT_TRUE(parse_recent_account_profile(orbel::testing::read_file(path)));
  // A damaged profile is never overwritten.
  for (const char* bad : {"not json", R"({"schema_version":2,"account":{"user":["u","",""],"organizations":[]}})",
                          R"({"schema_version":1,"account":{"user":[" \u3000","",""],"organizations":[]}})"}) {
    // The three texts are broken in different ways: not JSON, an unknown schema version, and a
    // user id made up of a space and U+3000, so blankness is not limited to ASCII.
    ASSERT_TRUE(orbel::testing::write_file(path, bad));
    EXPECT_EQ(write_recent_account_profile(path, profile).error(), AccountErrorKind::StateUnavailable);
    EXPECT_EQ(orbel::testing::read_file(path), bad);
  }
  // A committed record whose hash is the upper-case digest does not match.
  ASSERT_TRUE(orbel::testing::write_file(path, serialize_recent_account_profile(profile)));
  // The digest is that of the exact profile on disk, so letter case is the one thing that keeps it
  // from matching.
  std::string upper = orbel::core::sha256_hex(serialize_recent_account_profile(profile));
  // The cast to unsigned char is required because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(orbel::testing::write_file(
      record, R"({"schema_version":1,"phase":"committed","previous":null,"next_profile_sha256":")" +
                  upper + R"("})"));
  EXPECT_FALSE(recover_recent_account_profile(path));
  // Removal still succeeds while the record that recovery refused is lying next to the profile.
  ASSERT_TRUE(remove_recent_account_profile(path));
  EXPECT_NE(::stat(path.c_str(), &info), 0);
}

TEST(AccountSession, OrganisationChoiceTakesEffectOnlyOnceWritten) {
  orbel::desktop::account::testing::AccountFixture f;
  // On failure sign_in() returns a text naming the step that failed, so this also stops the test
  // if login did not complete.
  ASSERT_NE(f.sign_in().find("authenticated"), std::string::npos);
  // Organization ids are matched with exact case; the signed-in account has org_1.
  EXPECT_EQ(select_account_organization(*f.runtime, "ORG_1").error(),
            AccountErrorKind::RequestRejected);
  {
    // The fake service lists at most one organization, so a second is added straight to the
    // session. The state has to be touched under state_mutex, and the block releases it before the
    // next call works on that state.
    std::lock_guard lock(f.runtime->state_mutex);
    f.runtime->state.session->organizations.push_back({"org_2", "B", "active", "Member", "active"});
  }
  // The profile path taken by a directory: the write fails and memory keeps the old choice.
  const std::string path = f.channel + "/recent-account-profile.json";
  // Succeeding here also proves that signing in had written the profile at this path.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(select_account_organization(*f.runtime, "org_2").error(),
            AccountErrorKind::StateUnavailable);
  {
    // The choice must not change in memory first and be written later, or a failed write would
    // leave the two in disagreement.
    std::lock_guard lock(f.runtime->state_mutex);
    EXPECT_EQ(f.runtime->state.active_organization_id, "org_1");
  }
  // With the directory gone the same call succeeds, so the earlier refusal left nothing that
  // blocks a retry.
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  auto view = select_account_organization(*f.runtime, "org_2");
  ASSERT_TRUE(view);
  EXPECT_NE(view->find(R"("activeOrganizationId":"org_2")"), std::string::npos);
  // The hash covers a label, the device id and the user id with NUL bytes between them. The
  // explicit length counts them all: 24 + 1 + 8 + 1 + 6 = 40. Without it the string would end at
  // the first NUL.
  EXPECT_EQ(sync_device_id("device-1", "user_1"),
            "sync-" + orbel::core::sha256_hex(std::string("kez-orbel-sync-device-v1\0device-1\0user_1", 40)));
  // Position matters: swapping the two ids gives another result.
  EXPECT_NE(sync_device_id("device-1", "user_1"), sync_device_id("user_1", "device-1"));
}

}  // namespace
