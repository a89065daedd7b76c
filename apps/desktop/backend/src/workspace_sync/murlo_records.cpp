// Reading the Murlo cloud result: one lenient record declaration per type.

#include "workspace_sync/murlo_records.hpp"

#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_record.hpp"

// Every record type of the cloud result, for the declarations below.
// clang-format off
#define MURLO_RECORD_TYPES(X)                                                               \
  X(MurloCloudSpeaker) X(MurloCloudTranscriptSegment) X(MurloCloudTranscriptContent)        \
  X(MurloCloudCleanTranscript) X(MurloCloudSummary) X(MurloCloudTodo) X(MurloCloudChapter) \
  X(MurloCloudAnalysisContent) X(MurloCloudAnalysisBundle) X(MurloCloudAnalysisItem)        \
  X(MurloCloudAnalysisSection) X(MurloCloudExtendedAnalysis) X(MurloCloudDocument)          \
  X(MurloCloudResult)
// clang-format on

namespace orbel::desktop::workspace_sync {
// The order of the three macro passes matters. The codecs name these functions, so they must be
// declared first; the definitions further down use the codecs of member types, and a
// specialization has to be declared before anything would instantiate it.
#define MURLO_DECLARE_RECORD(Type) const core::JsonRecord<Type>& record_of_##Type();
// For MurloCloudTodo this expands to the declaration of record_of_MurloCloudTodo(). A new type
// needs an entry in the list and a MURLO_RECORD below; with the entry alone, the function its
// codec refers to has no definition.
MURLO_RECORD_TYPES(MURLO_DECLARE_RECORD)
#undef MURLO_DECLARE_RECORD
}  // namespace orbel::desktop::workspace_sync

namespace orbel::core {

namespace ws = desktop::workspace_sync;

// The function's address is a template argument, not the record itself, so the codec can be
// defined while the record is still only declared.
#define MURLO_CODEC(Type) \
  template <>             \
  struct JsonCodec<ws::Type> : JsonRecordCodec<ws::Type, &ws::record_of_##Type> {};
MURLO_RECORD_TYPES(MURLO_CODEC)
#undef MURLO_CODEC

// `localized`: an object whose every member is a transcript body, kept by key.
template <>
struct JsonCodec<std::map<std::string, ws::MurloCloudTranscriptContent>> {
  using Map = std::map<std::string, ws::MurloCloudTranscriptContent>;
  // Clears the map first, so a reused one keeps no members from an earlier read. After a failure
  // it may hold the members read up to then, so it should be used only on success.
  static JsonStatus read(JsonIn& in, Map& out) {
    out.clear();
    // The lambda captures nothing and gets the map through the untyped context pointer. That
    // pointer and the cast inside must name the same type, since the compiler cannot check it.
    return in.read_map(
        [](void* context, std::string_view key, JsonIn& value) -> JsonStatus {
          // A fresh body for each member, stored only after it has been read completely. Should a
          // key be delivered twice, the later body replaces the earlier one.
          ws::MurloCloudTranscriptContent content;
          ORBEL_TRY(JsonCodec<ws::MurloCloudTranscriptContent>::read(value, content));
          (*static_cast<Map*>(context))[std::string(key)] = std::move(content);
          return {};
        },
        &out);
  }
  // std::map iterates in key order, so equal maps are written as the same text whatever order
  // their members arrived in.
  static void write(std::string& out, const Map& value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, content] : value) {
      if (!first) out.push_back(',');
      first = false;
      write_json_string(out, key);
      out.push_back(':');
      JsonCodec<ws::MurloCloudTranscriptContent>::write(out, content);
    }
    out.push_back('}');
  }
  static JsonValue to_value(const Map& value) {
    JsonObject object;
    for (const auto& [key, content] : value) {
      object.insert_or_assign(key, JsonCodec<ws::MurloCloudTranscriptContent>::to_value(content));
    }
    return JsonValue(std::move(object));
  }
};

}  // namespace orbel::core

namespace orbel::desktop::workspace_sync {

// The record is a function-local static: it is built on the first call, once even with several
// threads, and does not depend on the initialization order of other files. The reference returned
// stays valid, and the using directive is confined to the function body.
#define MURLO_RECORD(Type, ...)                                     \
  const core::JsonRecord<Type>& record_of_##Type() {                \
    using namespace core::json;                                     \
    static const core::JsonRecord<Type> record{#Type, __VA_ARGS__}; \
    return record;                                                  \
  }

// Each string is the JSON key tied to a member. A misspelt key still compiles, so a rename of a
// member must leave its string alone.
MURLO_RECORD(MurloCloudSpeaker, defaulted("label", &MurloCloudSpeaker::label))
MURLO_RECORD(MurloCloudTranscriptSegment,
             defaulted("segment_id", &MurloCloudTranscriptSegment::segment_id),
             defaulted("text", &MurloCloudTranscriptSegment::text),
             optional("speaker", &MurloCloudTranscriptSegment::speaker))
MURLO_RECORD(MurloCloudTranscriptContent,
             defaulted("full_text", &MurloCloudTranscriptContent::full_text),
             defaulted("segments", &MurloCloudTranscriptContent::segments))
MURLO_RECORD(MurloCloudCleanTranscript, defaulted("locale", &MurloCloudCleanTranscript::locale),
             defaulted("full_text", &MurloCloudCleanTranscript::full_text),
             defaulted("segments", &MurloCloudCleanTranscript::segments),
             optional("original", &MurloCloudCleanTranscript::original),
             defaulted("localized", &MurloCloudCleanTranscript::localized))
MURLO_RECORD(MurloCloudSummary, defaulted("title", &MurloCloudSummary::title),
             defaulted("bullets", &MurloCloudSummary::bullets))
MURLO_RECORD(MurloCloudTodo, required("text", &MurloCloudTodo::text),
             defaulted("owner", &MurloCloudTodo::owner),
             defaulted("completed", &MurloCloudTodo::completed))
MURLO_RECORD(MurloCloudChapter, required("title", &MurloCloudChapter::title),
             defaulted("start_ms", &MurloCloudChapter::start_ms),
             defaulted("end_ms", &MurloCloudChapter::end_ms))
MURLO_RECORD(MurloCloudAnalysisContent, defaulted("summary", &MurloCloudAnalysisContent::summary),
             defaulted("todos", &MurloCloudAnalysisContent::todos))
MURLO_RECORD(MurloCloudAnalysisBundle, optional("original", &MurloCloudAnalysisBundle::original))
MURLO_RECORD(MurloCloudAnalysisItem, required("text", &MurloCloudAnalysisItem::text),
             defaulted("basis", &MurloCloudAnalysisItem::basis))
MURLO_RECORD(MurloCloudAnalysisSection, defaulted("title", &MurloCloudAnalysisSection::title),
             defaulted("items", &MurloCloudAnalysisSection::items))
MURLO_RECORD(MurloCloudExtendedAnalysis,
             defaulted("overview", &MurloCloudExtendedAnalysis::overview),
             defaulted("sections", &MurloCloudExtendedAnalysis::sections))
MURLO_RECORD(MurloCloudDocument, required("title", &MurloCloudDocument::title))
MURLO_RECORD(MurloCloudResult, required("task_id", &MurloCloudResult::task_id),
             required("cloud_content_hash", &MurloCloudResult::cloud_content_hash),
             required("updated_at", &MurloCloudResult::updated_at),
             required("document", &MurloCloudResult::document),
             required("transcript", &MurloCloudResult::transcript),
             optional("clean_transcript", &MurloCloudResult::clean_transcript),
             defaulted("summary", &MurloCloudResult::summary),
             defaulted("todos", &MurloCloudResult::todos),
             defaulted("chapters", &MurloCloudResult::chapters),
             optional("analysis", &MurloCloudResult::analysis),
             optional("ai_extended_analysis", &MurloCloudResult::ai_extended_analysis))

#undef MURLO_RECORD

SyncResult<MurloCloudResult> read_murlo_cloud_result(const core::JsonValue& value) {
  // Whatever the reader finds wrong becomes the same Protocol error; its own detail is not passed
  // on.
  auto result = core::read_json_value<MurloCloudResult>(value);
  if (!result) return std::unexpected(SyncError::protocol());
  return std::move(*result);
}

// One text that is not blank is enough, in the body or in a segment. Both pointers of the view
// must be set, as they are followed without a test.
bool murlo_transcript_has_text(const MurloTranscriptView& view) {
  if (!core::is_blank(*view.full_text)) return true;
  for (const MurloCloudTranscriptSegment& segment : *view.segments) {
    if (!core::is_blank(segment.text)) return true;
  }
  return false;
}

bool murlo_transcript_has_text(const MurloCloudTranscriptContent& content) {
  // The view made here borrows from the content and lasts only for this call.
  return murlo_transcript_has_text(MurloTranscriptView{&content.full_text, &content.segments});
}

// Takes the first body with text: the transcript's own, the original, the one for its locale, then
// the others. A body is chosen whole, so full text and segments come from the same source. The
// view points into the argument, which must stay alive and unchanged while the view is used.
std::optional<MurloTranscriptView> select_clean_transcript_content(
    const MurloCloudCleanTranscript& clean) {
  auto view = [](const MurloCloudTranscriptContent& content) {
    return MurloTranscriptView{&content.full_text, &content.segments};
  };
  const MurloTranscriptView own{&clean.full_text, &clean.segments};
  if (murlo_transcript_has_text(own)) return own;
  if (clean.original && murlo_transcript_has_text(*clean.original)) return view(*clean.original);
  // A locale with no entry, or with a blank one, is no error and falls through to the loop below.
  if (auto found = clean.localized.find(clean.locale);
      found != clean.localized.end() && murlo_transcript_has_text(found->second)) {
    return view(found->second);
  }
  // Goes in key order, so the same transcript gives the same choice, and with it the same blocks
  // and ids, on every device. If the locale is "fr" and its body is blank while "en" and "de" have
  // text, "de" is taken.
  for (const auto& [key, content] : clean.localized) {
    if (murlo_transcript_has_text(content)) return view(content);
  }
  // With no text anywhere there is no view, and the projection leaves out the proofread section
  // with its heading.
  return std::nullopt;
}

}  // namespace orbel::desktop::workspace_sync
