// The checks a pulled Murlo payload passes before storage sees it: each broken rule refuses it.

#include "workspace_sync/murlo_apply.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "murlo/murlo_fixtures.hpp"
#include "workspace_sync/murlo_projection.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using murlo::testing::cloud_result_json;
using murlo::testing::import_payload_json;
using murlo::testing::ImportParts;
using murlo::testing::kHash;
using murlo::testing::parse;

// Reading and applying are two stages with one result type, so a refusal from either reaches the
// caller as the same kind of answer. The change id is handed to the second stage beside the
// payload, which is why its rules can only be tested once reading has succeeded.
SyncResult<storage::MurloImportProjection> check(const ImportParts& parts) {
  auto payload = read_pulled_payload(PayloadKind::MurloImport, parse(import_payload_json(parts)));
  if (!payload) return std::unexpected(payload.error());
  // std::get throws if the variant holds another alternative. It is reached only after a
  // successful read that asked for PayloadKind::MurloImport, the kind that matches this type.
  return apply_murlo_import_payload(parts.change_id,
                                    std::move(std::get<MurloImportPayload>(*payload)));
}

TEST(MurloPayload, AValidImportBecomesItsProjection) {
  ImportParts parts;
  parts.suggested_document = "murlo-doc-update";
  // The title is wrapped in blanks and line feeds, and the projection is expected to carry it
  // trimmed to the two characters. Whitespace inside a title is another matter: the tab in "a\tb"
  // is refused in the test below.
  parts.cloud_result = cloud_result_json("", "\n 周会 \n");
  auto projection = check(parts);
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->change_id, "change-1");
  EXPECT_EQ(projection->external_subject_id, "subject-1");
  EXPECT_EQ(projection->external_task_id, "task-1");
  EXPECT_EQ(projection->source_document_id, "murlo-doc");
  EXPECT_EQ(projection->suggested_update_document_id, "murlo-doc-update");
  EXPECT_EQ(projection->cloud_content_hash, kHash);
  EXPECT_EQ(projection->title, "周会");
  EXPECT_EQ(core::format_rfc3339_auto(projection->source_updated_at), "2025-03-01T08:30:00Z");
  // With no optional sections the projection is at its shortest: the disclaimer quote, the heading
  // of the raw transcript and one paragraph of text.
  ASSERT_EQ(projection->blocks.size(), 3u);
  EXPECT_EQ(projection->blocks[0].id, murlo_projection_block_id("murlo-doc", kHash, 0));

  // The older disclaimer wording is accepted as well.
  parts.disclaimer = "导入的是 Murlo 云端版本，可能不包含手机上的发言人改名和本地校对。";
  EXPECT_TRUE(check(parts));
}

// Each case names one rule and spoils otherwise valid parts. Where a change would also make the
// import and its cloud result disagree, both are set together, so that the named rule is the one
// under test.
TEST(MurloPayload, EachBrokenRuleRefusesTheImport) {
  struct Case {
    const char* name;
    std::function<void(ImportParts&)> spoil;
  };
  const std::vector<Case> cases = {
      {"change id of 161 bytes", [](ImportParts& p) { p.change_id = std::string(161, 'c'); }},
      {"change id with a slash", [](ImportParts& p) { p.change_id = "a/b"; }},
      {"change id with a blank", [](ImportParts& p) { p.change_id = "a b"; }},
      {"provider in capitals", [](ImportParts& p) { p.provider = "MURLO-CLOUD"; }},
      {"subject with a trailing blank", [](ImportParts& p) { p.subject = "subject-1 "; }},
      {"task with a line feed", [](ImportParts& p) { p.task = "task\n1"; }},
      {"upper-case hash, the cloud result agreeing",
       [](ImportParts& p) {
         // The hash keeps its 64 hex digits and only the letters of one group change to capitals.
         // The cloud result gets the same hash on the next line, so the refusal must come from the
         // letter case and not from a mismatch between the two.
         p.hash = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
         p.cloud_result = cloud_result_json("", "t", p.hash);
       }},
      {"source document id of 161 bytes",
       [](ImportParts& p) { p.source_document = std::string(161, 'd'); }},
      {"suggested document id with a blank",
       [](ImportParts& p) { p.suggested_document = "murlo doc"; }},
      {"another apply policy", [](ImportParts& p) { p.policy = "update_original"; }},
      {"disclaimer with a trailing blank", [](ImportParts& p) { p.disclaimer += " "; }},
      {"disclaimer missing its full stop",
       [](ImportParts& p) { p.disclaimer.resize(p.disclaimer.size() - 3); }},
      {"cloud result of another task",
       [](ImportParts& p) {
         // The cloud result is fixed with the default task before the outer task changes, so the
         // two name different tasks while each is well formed on its own.
         p.cloud_result = cloud_result_json();
         p.task = "task-2";
       }},
      {"cloud result of another hash",
       [](ImportParts& p) { p.cloud_result = cloud_result_json("", "t", std::string(64, 'e')); }},
      {"cloud result of another time",
       [](ImportParts& p) { p.updated_at = "2025-03-01T08:30:00.001Z"; }},
      {"title with a tab", [](ImportParts& p) { p.cloud_result = cloud_result_json("", "a\tb"); }},
      {"blank title", [](ImportParts& p) { p.cloud_result = cloud_result_json("", " \n "); }},
      {"title of 4097 bytes",
       [](ImportParts& p) { p.cloud_result = cloud_result_json("", std::string(4097, 't')); }},
      {"cloud result that does not read",
       [](ImportParts& p) { p.cloud_result = R"({"task_id":"task-1"})"; }},
  };
  for (const Case& c : cases) {
    // Fresh parts for each case keep one case's damage from reaching the next, where it would hide
    // a rule that no longer holds.
    ImportParts parts;
    c.spoil(parts);
    auto refused = check(parts);
    // This has to be an ASSERT: the next line reads error(), which may not be called on a result
    // that holds a value. An accepted case therefore ends the test, with its name in the message.
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, SyncError::Kind::Protocol) << c.name;
  }
}

TEST(MurloPayload, AWithdrawalIsHeldToItsOwnPolicyAndRules) {
  // Three members vary and the rest stay valid. The values go through json_text so that non-ASCII
  // text and quotes stay valid JSON. The fixed deletedAt carries a +08:00 offset, so the accepted
  // case also shows that a time need not be written in UTC.
  auto withdrawal = [](std::string policy, std::string disclaimer, std::string subject) {
    return R"({"source":{"provider":"murlo-cloud","syncSubjectId":)" +
           murlo::testing::json_text(subject) +
           R"(,"taskId":"task-1","deletedAt":"2025-03-01T16:30:00+08:00"},)"
           R"("sourceDocumentId":"murlo-doc","applyPolicy":)" +
           murlo::testing::json_text(policy) + R"(,"disclaimer":)" +
           murlo::testing::json_text(disclaimer) + "}";
  };
  // Both stages are folded into one bool, so a false answer does not say whether reading or
  // applying refused the withdrawal.
  auto check_withdrawal = [](const std::string& json) -> bool {
    auto payload = read_pulled_payload(PayloadKind::MurloSourceUnavailable, parse(json));
    // The order matters: && stops at a failed read, so std::get is not reached without a payload
    // to look into.
    return payload &&
           apply_murlo_source_unavailable(std::get<MurloSourceUnavailablePayload>(*payload));
  };
  const std::string policy(kMurloUnavailablePolicy);
  const std::string notice = murlo::testing::kDisclaimer;
  EXPECT_TRUE(check_withdrawal(withdrawal(policy, notice, "subject-1")));
  // The policy word of an import does not pass for a withdrawal; the payload kind decides which
  // word is expected.
  EXPECT_FALSE(check_withdrawal(withdrawal(std::string(kMurloImportPolicy), notice, "subject-1")));
  // The closing full stop takes three bytes in UTF-8. Cutting exactly three leaves valid text, so
  // the refusal is about the wording and not about a broken character.
  EXPECT_FALSE(
      check_withdrawal(withdrawal(policy, notice.substr(0, notice.size() - 3), "subject-1")));
  EXPECT_FALSE(check_withdrawal(withdrawal(policy, notice, " subject-1")));
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
