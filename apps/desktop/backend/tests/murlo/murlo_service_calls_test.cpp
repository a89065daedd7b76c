// The Murlo replies as the sync service might send them, read and checked: a reply that breaks
// a rule is refused whole; a grant that may not be sent is refused before any request.

#include "murlo/service_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murlo/murlo_fixtures.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "workspace_sync/reply_records.hpp"

namespace orbel::desktop::murlo {
namespace {

using namespace workspace_sync;
using testing::json_text;
using testing::kDisclaimer;

// Answers every Murlo call with the record read from `reply` as the client reads a body.
class ScriptedClient final : public SyncServiceClient {
 public:
  // The JSON body for the next calls. It stays in place until a test replaces it, and a string
  // that does not match the record a call expects comes out as a protocol error.
  std::string reply;
  std::vector<std::string> grants;
  // Counts the Murlo calls that reached the client, whether or not their reply could be read. The
  // calls that answer through refuse() are not counted.
  int calls = 0;

  // The calls outside Murlo answer with a protocol error and leave `calls` unchanged, so a test
  // that reached one by mistake would see a refusal and not a made-up success.
  SyncResult<ClaimWorkspaceResponse> claim_workspace(std::string_view,
                                                     ClaimWorkspaceRequest) override {
    return refuse();
  }
  SyncResult<void> register_device(std::string_view, RegisterDeviceRequest) override {
    return refuse();
  }
  SyncResult<RecoveryKeyResponse> fetch_recovery_key() override { return refuse(); }
  SyncResult<std::optional<PublicShareMetadata>> get_public_share(std::string_view) override {
    return refuse();
  }
  SyncResult<PublicSharePublishResult> publish_public_share(std::string_view,
                                                            PublishPublicShareRequest) override {
    return refuse();
  }
  SyncResult<bool> revoke_public_share_remote(std::string_view, std::int64_t,
                                              std::string_view) override {
    return refuse();
  }
  SyncResult<PushResponse> push_changes(std::string_view, std::string_view,
                                        PushChangesRequest) override {
    return refuse();
  }
  SyncResult<PullResponse> pull_changes(PullChangesQuery) override { return refuse(); }
  SyncResult<std::int64_t> acknowledge_changes(std::string_view,
                                               AcknowledgeChangesRequest) override {
    return refuse();
  }
  SyncResult<MurloLinkResult> link_murlo(std::string grant) override {
    // The grant is recorded before the reply is read, so it is kept even when the reply turns out
    // unreadable.
    grants.push_back(grant);
    return read<MurloLinkResult>();
  }
  SyncResult<MurloSyncResult> sync_murlo() override { return read<MurloSyncResult>(); }
  SyncResult<MurloStatusResult> get_murlo_status() override { return read<MurloStatusResult>(); }
  // The flag has no influence on the answer: what comes back is the status record in `reply`,
  // whichever preference was asked for.
  SyncResult<MurloStatusResult> set_murlo_preference(bool) override {
    return read<MurloStatusResult>();
  }
  SyncResult<MurloRevokeResult> revoke_murlo() override { return read<MurloRevokeResult>(); }

 private:
  // A std::unexpected converts to a SyncResult of any value type, so this one helper serves
  // methods with quite different return types.
  static std::unexpected<SyncError> refuse() { return std::unexpected(SyncError::protocol()); }
  template <class T>
  SyncResult<T> read() {
    // Counted before parsing, so the number stands for requests made and not for replies
    // understood.
    ++calls;
    auto record = core::read_json<T>(reply);
    // An unreadable body gives the same error kind as a reply that breaks a rule. Tests that look
    // at the kind therefore cannot tell the two apart.
    if (!record) return std::unexpected(SyncError::protocol());
    return std::move(*record);
  }
};

// The tail every reply ends with; `block` is the preference block's members.
std::string tail(std::string_view block = R"("syncEnabled":true,"preferenceSupported":true,)"
                                          R"("automaticSyncAvailable":false,)") {
  // The leading comma joins the tail to a head that is left open, and the closing brace ends the
  // reply. A block that is not empty must bring its own final comma; tail("") leaves just the
  // disclaimer.
  return "," + std::string(block) + R"("disclaimer":)" + json_text(kDisclaimer) + "}";
}

struct Case {
  const char* name;
  std::string reply;
  bool accepted;
};

template <class Call>
void run_cases(const std::vector<Case>& cases, Call call) {
  for (const Case& c : cases) {
    // Each case gets its own client, so neither the reply nor the call count carries over.
    ScriptedClient client;
    client.reply = c.reply;
    auto answer = call(client);
    // A mismatch is reported with the case's name and the loop goes on, so one run shows all the
    // cases a changed rule affects.
    EXPECT_EQ(answer.has_value(), c.accepted) << c.name;
    // error() may be read only on a refusal, hence the guard. It also means that a case accepted
    // by mistake is reported once, by the line above.
    if (!answer) {
      EXPECT_EQ(answer.error().kind, SyncError::Kind::Protocol) << c.name;
    }
  }
}

TEST(MurloServiceCalls, TheCommonTailIsCheckedOnEveryReply) {
  // Left without a closing brace, since tail() supplies it. This head is valid, so the cases that
  // use it differ only in what follows it.
  const std::string head = R"({"linked":true,"status":"active","importedTasks":3)";
  // The preference members come together or not at all; lastSyncedAt may be missing or null. A
  // time may have at most 64 bytes: "2025-03-01T08:30:00." is 20, and 43 zeros and the Z make 64,
  // so 44 zeros are one too many. The flag and the status word must agree, and sync may not be on
  // without a link. Replies that are not linked mostly use tail(""), because the default block
  // switches sync on and would be refused for that alone.
  run_cases(
      {
          {"full block", head + tail(), true},
          {"no block at all", head + tail(""), true},
          {"lastSyncedAt null reads as absent",
           head + tail(R"("preferenceSupported":true,"syncEnabled":false,)"
                       R"("automaticSyncAvailable":false,"lastSyncedAt":null,)"),
           true},
          {"lastSyncedAt with an offset and a blank separator",
           head + tail(R"("preferenceSupported":true,"syncEnabled":true,)"
                       R"("automaticSyncAvailable":true,"lastSyncedAt":"2025-03-01 00:30:00Z",)"),
           true},
          {"preferenceSupported false",
           head + tail(R"("preferenceSupported":false,"syncEnabled":true,)"
                       R"("automaticSyncAvailable":false,)"),
           false},
          {"syncEnabled without preferenceSupported", head + tail(R"("syncEnabled":true,)"), false},
          {"preferenceSupported without syncEnabled",
           head + tail(R"("preferenceSupported":true,"automaticSyncAvailable":false,)"), false},
          {"lastSyncedAt a date alone",
           head + tail(R"("preferenceSupported":true,"syncEnabled":true,)"
                       R"("automaticSyncAvailable":true,"lastSyncedAt":"2025-03-01",)"),
           false},
          {"lastSyncedAt of 64 bytes",
           head + tail(R"("preferenceSupported":true,"syncEnabled":true,)"
                       R"("automaticSyncAvailable":true,"lastSyncedAt":"2025-03-01T08:30:00.)" +
                       std::string(43, '0') + R"(Z",)"),
           true},
          {"lastSyncedAt of 65 bytes",
           head + tail(R"("preferenceSupported":true,"syncEnabled":true,)"
                       R"("automaticSyncAvailable":true,"lastSyncedAt":"2025-03-01T08:30:00.)" +
                       std::string(44, '0') + R"(Z",)"),
           false},
          {"disclaimer with a trailing blank",
           head + R"(,"disclaimer":)" + json_text(kDisclaimer + " ") + "}", false},
          {"one member more", head + R"(,"extra":1)" + tail(), false},
          {"a member twice", head + R"(,"linked":true)" + tail(), false},
          {"importedTasks 3.0", R"({"linked":true,"status":"active","importedTasks":3.0)" + tail(),
           false},
          {"importedTasks past the cap",
           R"({"linked":true,"status":"active","importedTasks":10000001)" + tail(), false},
          {"active but not linked",
           R"({"linked":false,"status":"active","importedTasks":0)" + tail(""), false},
          {"unlinked but linked",
           R"({"linked":true,"status":"unlinked","importedTasks":0)" + tail(), false},
          {"revoked, not linked",
           R"({"linked":false,"status":"revoked","importedTasks":0)" + tail(""), true},
          {"syncEnabled while not linked",
           R"({"linked":false,"status":"unlinked","importedTasks":0)" + tail(), false},
          {"a link word in a status reply",
           R"({"linked":false,"status":"murlo_account_not_found","importedTasks":0)" + tail(""),
           false},
      },
      [](ScriptedClient& client) { return call_murlo_status(client); });
}

// The tails here are chosen to fit the link state of each reply, so that the rules special to
// link, sync and revoke decide the outcome.
TEST(MurloServiceCalls, EachReplyKindHasItsOwnRules) {
  // One byte per character, so the length in bytes is exactly the limit; one more "g" goes past
  // it.
  const std::string guide_1000(1000, 'g');
  // A link reply takes one of two shapes. When linked it needs the status "active" and a workspace
  // id of at most 160 bytes, and may not carry a guide. When no account was found it carries a
  // guide of one line, not blank, of at most 1000 bytes. The guide is checked as strictly as the
  // id: a line break inside refuses the whole reply.
  run_cases(
      {
          {"linked",
           R"({"linked":true,"status":"active","workspaceId":")" + std::string(160, 'w') + "\"" +
               tail(),
           true},
          {"linked, workspace id of 161 bytes",
           R"({"linked":true,"status":"active","workspaceId":")" + std::string(161, 'w') + "\"" +
               tail(),
           false},
          {"linked, workspace id with a slash",
           R"({"linked":true,"status":"active","workspaceId":"a/b")" + tail(), false},
          {"linked, no workspace id", R"({"linked":true,"status":"active")" + tail(), false},
          {"linked with a guide",
           R"({"linked":true,"status":"active","workspaceId":"w","guide":"g")" + tail(), false},
          {"linked but unlinked",
           R"({"linked":true,"status":"unlinked","workspaceId":"w")" + tail(), false},
          {"no account, guide of 1000 bytes",
           R"({"linked":false,"status":"murlo_account_not_found","guide":)" +
               json_text(guide_1000) + tail(""),
           true},
          {"no account, guide of 1001 bytes",
           R"({"linked":false,"status":"murlo_account_not_found","guide":)" +
               json_text(guide_1000 + "g") + tail(""),
           false},
          {"no account, blank guide",
           R"({"linked":false,"status":"murlo_account_not_found","guide":"   ")" + tail(""), false},
          {"no account, guide with a line break",
           R"({"linked":false,"status":"murlo_account_not_found","guide":"a\nb")" + tail(""),
           false},
      },
      [](ScriptedClient& client) { return call_murlo_link(client, "grant"); });

  // The members that stay valid in each sync case. `imported` is written before them with its own
  // comma, and there is no comma at the end because tail() begins with one.
  const std::string counts = R"("unchanged":0,"unavailable":0,"skipped":0,"hasMore":true)";
  // A count may run from 0 to 10000000 and is refused beyond that, not cut down to the limit. The
  // last case has a well-formed preference block with sync off: a status reply may say that of a
  // linked account, as the earlier table shows, but a sync reply may not.
  run_cases(
      {
          {"counts at the cap",
           R"({"linked":true,"status":"active","imported":10000000,)" + counts + tail(), true},
          {"a count past the cap",
           R"({"linked":true,"status":"active","imported":10000001,)" + counts + tail(), false},
          {"a negative count",
           R"({"linked":true,"status":"active","imported":-1,)" + counts + tail(), false},
          {"not linked", R"({"linked":false,"status":"active","imported":1,)" + counts + tail(""),
           false},
          {"sync switched off",
           R"({"linked":true,"status":"active","imported":1,)" + counts +
               tail(R"("syncEnabled":false,"preferenceSupported":true,)"
                    R"("automaticSyncAvailable":false,)"),
           false},
      },
      [](ScriptedClient& client) { return call_murlo_sync(client); });

  // What decides is the state after the call: not linked, status "revoked" and sync not on. The
  // `revoked` flag may be false and the reply still passes. The word "unlinked", which a status
  // reply may use, is refused here.
  run_cases(
      {
          {"revoked, whatever its flag",
           R"({"revoked":false,"linked":false,"status":"revoked")" + tail(""), true},
          {"still linked", R"({"revoked":true,"linked":true,"status":"revoked")" + tail(), false},
          {"another word", R"({"revoked":true,"linked":false,"status":"unlinked")" + tail(""),
           false},
          {"sync still on",
           R"({"revoked":true,"linked":false,"status":"revoked")" +
               tail(R"("syncEnabled":true,"preferenceSupported":true,)"
                    R"("automaticSyncAvailable":false,)"),
           false},
      },
      [](ScriptedClient& client) { return call_murlo_revoke(client); });
}

TEST(MurloServiceCalls, AGrantThatMayNotBeSentIsRefusedBeforeAnyRequest) {
  // A reply that would be accepted, so a refusal further down cannot be blamed on it.
  const std::string reply = R"({"linked":true,"status":"active","workspaceId":"w")" + tail();
  ScriptedClient client;
  client.reply = reply;
  // 8192 bytes is the longest grant accepted. It goes through to the client, which brings the
  // count to 1.
  EXPECT_TRUE(call_murlo_link(client, std::string(8192, 'g')));
  EXPECT_EQ(client.calls, 1);
  // One grant for each way to fail: one byte too long, blanks alone, a line feed inside, the
  // control character 0x7F, and empty.
  for (const std::string& grant : {std::string(8193, 'g'), std::string("  "), std::string("a\nb"),
                                   std::string("a\x7f"), std::string()}) {
    auto refused = call_murlo_link(client, grant);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SyncError::Kind::Protocol);
  }
  // The count is the real proof. A refused reply has the same error kind as a refused grant, so
  // only the unchanged 1 shows that none of the five grants reached the client.
  EXPECT_EQ(client.calls, 1);

  // The front end's form: optional members that are absent are left out, never null.
  client.reply = R"({"linked":false,"status":"unlinked","importedTasks":0)" + tail("");
  auto status = call_murlo_status(client);
  ASSERT_TRUE(status);
  // The whole text is compared, so the order of the members matters as well as their presence. The
  // preference members were absent from the reply and must not appear here as null or with a
  // default such as false.
  EXPECT_EQ(core::to_json_string(*status),
            R"({"linked":false,"status":"unlinked","importedTasks":0,"disclaimer":)" +
                json_text(kDisclaimer) + "}");
}

}  // namespace
}  // namespace orbel::desktop::murlo
