#pragma once
// The Murlo cloud result inside a pulled import, as the Murlo cloud writes it (snake_case
// names). Read leniently: members outside a record's list are skipped, a record may also come
// as a JSON array of its members in declared order, and every text is taken as decoded; limits
// and cleaning belong to the projection. A failure anywhere refuses the whole result.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_value.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::workspace_sync {

struct MurloCloudSpeaker {
  std::string label;
};

struct MurloCloudTranscriptSegment {
  std::string segment_id;
  std::string text;
  std::optional<MurloCloudSpeaker> speaker;
};

// One body of a transcript: the raw transcript and each body of the proofread one.
struct MurloCloudTranscriptContent {
  std::string full_text;
  std::vector<MurloCloudTranscriptSegment> segments;
};
using MurloCloudTranscript = MurloCloudTranscriptContent;

struct MurloCloudCleanTranscript {
  std::string locale;
  std::string full_text;
  std::vector<MurloCloudTranscriptSegment> segments;
  std::optional<MurloCloudTranscriptContent> original;
  std::map<std::string, MurloCloudTranscriptContent> localized;  // ascending by key bytes
};

struct MurloCloudSummary {
  std::string title;
  std::vector<std::string> bullets;
};

struct MurloCloudTodo {
  std::string text;
  std::string owner;
  bool completed = false;
};

struct MurloCloudChapter {
  std::string title;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct MurloCloudAnalysisContent {
  std::vector<MurloCloudSummary> summary;
  std::vector<MurloCloudTodo> todos;
};

struct MurloCloudAnalysisBundle {
  std::optional<MurloCloudAnalysisContent> original;
};

struct MurloCloudAnalysisItem {
  std::string text;
  std::string basis;
};

struct MurloCloudAnalysisSection {
  std::string title;
  std::vector<MurloCloudAnalysisItem> items;
};

struct MurloCloudExtendedAnalysis {
  std::string overview;
  std::vector<MurloCloudAnalysisSection> sections;
};

struct MurloCloudDocument {
  std::string title;
};

struct MurloCloudResult {
  std::string task_id;
  std::string cloud_content_hash;
  core::Timestamp updated_at;
  MurloCloudDocument document;
  MurloCloudTranscript transcript;
  std::optional<MurloCloudCleanTranscript> clean_transcript;
  std::vector<MurloCloudSummary> summary;
  std::vector<MurloCloudTodo> todos;
  std::vector<MurloCloudChapter> chapters;
  std::optional<MurloCloudAnalysisBundle> analysis;
  std::optional<MurloCloudExtendedAnalysis> ai_extended_analysis;
};

// Reads a cloud result (an object or its positional array); any refusal is Protocol, the
// reader's text dropped.
SyncResult<MurloCloudResult> read_murlo_cloud_result(const core::JsonValue& value);

// Whether the body has text: a full text not blank, or a segment whose text is not blank.
bool murlo_transcript_has_text(const MurloCloudTranscriptContent& content);

// A transcript body in place: a full text and its segments, borrowed from a record.
struct MurloTranscriptView {
  const std::string* full_text = nullptr;
  const std::vector<MurloCloudTranscriptSegment>* segments = nullptr;
};
bool murlo_transcript_has_text(const MurloTranscriptView& view);

// The proofread body to show: the first with text of its own full text and segments, its
// original, its localized body under its locale, the first localized body by key. Borrowed from
// `clean`; nothing when none has text.
std::optional<MurloTranscriptView> select_clean_transcript_content(
    const MurloCloudCleanTranscript& clean);

}  // namespace orbel::desktop::workspace_sync
