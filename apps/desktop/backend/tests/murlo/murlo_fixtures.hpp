/*
 * Builds import payloads as JSON text by joining fixed fragments with escaped values. A test
 * changes fields of the parts struct and has them rendered into one payload, with the cloud result
 * nested inside as ready-made JSON. The parsing helpers take such text the other way, into a JSON
 * value or through the cloud result reader.
 */
#pragma once
// Murlo payloads as the sync service sends them: a valid import whose parts a test replaces.

#include <string>
#include <string_view>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "workspace_sync/murlo_records.hpp"

namespace orbel::desktop::murlo::testing {

inline const std::string kHash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
inline const std::string kDisclaimer =
    "导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。";

// The result includes the surrounding quotes, so the fragments around it add none.
inline std::string json_text(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

// A cloud result: the identity members, a document titled `title`, a raw transcript and
// whatever `sections` adds (members with their leading comma).
inline std::string cloud_result_json(
    std::string_view sections = "", std::string_view title = " 周会 ",
    std::string_view hash = kHash,
    std::string_view transcript = R"({"full_text":"大家好","segments":[]})") {
  return R"({"task_id":"task-1","cloud_content_hash":)" + json_text(hash) +
         R"(,"updated_at":"2025-03-01T16:30:00+08:00","document":{"title":)" + json_text(title) +
         R"(},"transcript":)" + std::string(transcript) + std::string(sections) + "}";
}

// The defaults agree with each other: 16:30 at +08:00 in the cloud result is 08:30Z in updated_at.
// cloud_result is rendered at construction, so changing hash or task later doesn't alter it.
struct ImportParts {
  std::string change_id = "change-1";
  std::string provider = "murlo-cloud";
  std::string subject = "subject-1";
  std::string task = "task-1";
  std::string hash = kHash;
  std::string updated_at = "2025-03-01T08:30:00Z";
  std::string source_document = "murlo-doc";
  std::string suggested_document = "murlo-doc";
  std::string policy = "update_original_if_unedited_otherwise_create_murlo_cloud_update";
  std::string disclaimer = kDisclaimer;
  std::string cloud_result = cloud_result_json();
};

inline std::string import_payload_json(const ImportParts& p) {
  return R"({"source":{"provider":)" + json_text(p.provider) + R"(,"syncSubjectId":)" +
         json_text(p.subject) + R"(,"taskId":)" + json_text(p.task) + R"(,"cloudContentHash":)" +
         json_text(p.hash) + R"(,"sourceUpdatedAt":)" + json_text(p.updated_at) +
         R"(},"sourceDocumentId":)" + json_text(p.source_document) +
         R"(,"suggestedUpdateDocumentId":)" + json_text(p.suggested_document) +
         R"(,"applyPolicy":)" + json_text(p.policy) + R"(,"disclaimer":)" +
         json_text(p.disclaimer) + R"(,"cloudResult":)" + p.cloud_result + "}";
}

inline core::JsonValue parse(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) throw std::runtime_error("fixture JSON: " + std::string(text));
  return std::move(*value);
}

// Text that isn't JSON throws in parse, while a result the reader refuses comes back as an error
// in the SyncResult.
inline workspace_sync::SyncResult<workspace_sync::MurloCloudResult> read_result(
    std::string_view text) {
  return workspace_sync::read_murlo_cloud_result(parse(text));
}

}  // namespace orbel::desktop::murlo::testing
