// The Murlo projection: text cleaning, long texts cut into pieces, and the sections in their
// fixed order.

#include "workspace_sync/murlo_projection.hpp"

#include <array>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

// Starts the bytes hashed into each block id, so changing it changes every id and breaks the match
// with blocks projected earlier.
constexpr std::string_view kBlockTag = "kez-orbel-murlo-projection-block-v1";
constexpr std::size_t kMaxCleanedBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxHeadingBytes = 4096;
constexpr std::size_t kMaxLabelBytes = 1024;
constexpr std::size_t kMaxIdentifierBytes = 256;
// Half of kMurloPieceBytes (262144 / 2), to be changed together with it. A line feed before this
// offset is not used as a cut, which keeps pieces from becoming very short.
constexpr std::size_t kLineCutFloor = 131072;

SyncError protocol() { return SyncError::protocol(); }

// The list being built, appended to block by block.
class Projection {
 public:
  // Only views are kept, so both strings must outlive the object.
  Projection(std::string_view source_document_id, std::string_view hash)
      : source_document_id_(source_document_id), hash_(hash) {}

  // The current block count serves as limit and as position in the id. The last block allowed has
  // index 19999, and one block more fails the whole projection. Adding or dropping a block early
  // in the list shifts the ids of all blocks after it.
  SyncResult<void> push(core::BlockKind kind, std::string content,
                        core::JsonObject properties = {}) {
    if (blocks_.size() >= kMaxProjectionBlocks()) return std::unexpected(protocol());
    core::BlockContent block;
    block.kind = kind;
    block.content = std::move(content);
    block.properties = std::move(properties);
    auto made = core::new_block_with_id(
        murlo_projection_block_id(source_document_id_, hash_, blocks_.size()), std::move(block));
    if (!made) return std::unexpected(protocol());
    blocks_.push_back(std::move(*made));
    return {};
  }

  // A heading is never cut into pieces: above 4096 cleaned bytes it is an error. Blank text is an
  // error too, so callers test optional titles first.
  SyncResult<void> heading(core::BlockKind kind, std::string_view text) {
    auto cleaned = ORBEL_TRY(clean_projected_text(text));
    if (cleaned.size() > kMaxHeadingBytes) return std::unexpected(protocol());
    return push(kind, std::move(cleaned));
  }

  // A long text as one block per piece of at most 256 KiB, cut after a line feed when one lies
  // in the second half of the piece.
  SyncResult<void> text(core::BlockKind kind, std::string_view text) {
    // The loop works on views into this string, which therefore has to live until the last piece
    // is copied. Cleaning refuses blank text, so at least one block results from a success.
    const std::string cleaned = ORBEL_TRY(clean_projected_text(text));
    std::string_view rest = cleaned;
    while (!rest.empty()) {
      std::size_t cut = rest.size();
      if (rest.size() > kMurloPieceBytes) {
        // Moves the cut back to a character boundary, so that a multi-byte UTF-8 character is not
        // split between two blocks.
        cut = core::floor_char_boundary(rest, kMurloPieceBytes);
        // The search starts at the last byte of the piece; the zero test keeps cut - 1 from
        // wrapping. With 300000 bytes and the last line feed in reach at 200000, the cut is 200001
        // and 99999 bytes remain. If that line feed were at 100000, it would be ignored and the
        // cut would stay at 262144.
        const std::size_t line = cut == 0 ? std::string_view::npos : rest.rfind('\n', cut - 1);
        if (line != std::string_view::npos && line >= kLineCutFloor) cut = line + 1;
      }
      // White space around a cut is dropped from both neighbours, and a piece of nothing else adds
      // no block and uses up no index.
      const std::string_view piece = core::trim_white_space(rest.substr(0, cut));
      if (!piece.empty()) ORBEL_TRY(push(kind, std::string(piece)));
      rest = core::trim_start_white_space(rest.substr(cut));
    }
    return {};
  }

  // Writes the segments that have text, each starting its own paragraph, and falls back to the
  // full text when there is none. The two are not mixed: one usable segment is enough for the full
  // text to be left out.
  SyncResult<void> transcript(const std::string& full_text,
                              const std::vector<MurloCloudTranscriptSegment>& segments) {
    bool any = false;
    for (const MurloCloudTranscriptSegment& segment : segments) {
      if (core::is_blank(segment.text)) continue;
      // An empty segment id is accepted as absent; any other must pass the identifier rules,
      // though the id does not appear in the blocks.
      if (!segment.segment_id.empty()) ORBEL_TRY(validate_murlo_identifier(segment.segment_id));
      std::string line = ORBEL_TRY(clean_projected_text(segment.text));
      if (segment.speaker && !core::is_blank(segment.speaker->label)) {
        std::string label = ORBEL_TRY(clean_projected_text(segment.speaker->label));
        if (label.size() > kMaxLabelBytes) return std::unexpected(protocol());
        // Label and text are cleaned separately, so white space inside either end does not
        // surround the colon. The joined line is cleaned again in text(), where the size limit
        // counts the label as well.
        line = label + "：" + line;
      }
      ORBEL_TRY(text(core::BlockKind::Paragraph, line));
      any = true;
    }
    // Blank full text would fail here, but both callers' contents have already been found to hold
    // text.
    if (!any) return text(core::BlockKind::Paragraph, full_text);
    return {};
  }

  std::vector<core::Block> take() { return std::move(blocks_); }

 private:
  static constexpr std::size_t kMaxProjectionBlocks() { return kMurloProjectionMaxBlocks; }

  std::string_view source_document_id_;
  std::string_view hash_;
  std::vector<core::Block> blocks_;
};

SyncResult<void> project_summary(Projection& out, const std::vector<MurloCloudSummary>& items) {
  if (items.empty()) return {};
  ORBEL_TRY(out.heading(core::BlockKind::Heading2, "云端纪要"));
  for (const MurloCloudSummary& item : items) {
    if (!core::is_blank(item.title)) ORBEL_TRY(out.heading(core::BlockKind::Heading3, item.title));
    for (const std::string& bullet : item.bullets) {
      // A blank bullet fails the whole projection, unlike a blank title, which is just left out.
      ORBEL_TRY(out.text(core::BlockKind::UnorderedListItem, bullet));
    }
  }
  return {};
}

SyncResult<void> project_todos(Projection& out, const std::vector<MurloCloudTodo>& items) {
  if (items.empty()) return {};
  ORBEL_TRY(out.heading(core::BlockKind::Heading2, "云端待办"));
  for (const MurloCloudTodo& todo : items) {
    std::string content = ORBEL_TRY(clean_projected_text(todo.text));
    core::JsonObject properties;
    properties.insert_or_assign("checked", core::JsonValue(todo.completed));
    if (!core::is_blank(todo.owner)) {
      std::string owner = ORBEL_TRY(clean_projected_text(todo.owner));
      if (owner.size() > kMaxLabelBytes) return std::unexpected(protocol());
      properties.insert_or_assign("owner", core::JsonValue(std::move(owner)));
    }
    // Goes through push() and not text(), so a long to-do stays one block and its properties are
    // not spread over pieces.
    ORBEL_TRY(out.push(core::BlockKind::Todo, std::move(content), std::move(properties)));
  }
  return {};
}

SyncResult<void> project_chapters(Projection& out, const std::vector<MurloCloudChapter>& items) {
  if (items.empty()) return {};
  ORBEL_TRY(out.heading(core::BlockKind::Heading2, "云端章节"));
  for (const MurloCloudChapter& chapter : items) {
    // Equal times are allowed, so a chapter with both at 0 shows as 00:00–00:00. Refusing negative
    // times here also keeps them from the formatter, which does not handle a sign.
    if (chapter.start_ms < 0 || chapter.end_ms < chapter.start_ms) {
      return std::unexpected(protocol());
    }
    std::string title = ORBEL_TRY(clean_projected_text(chapter.title));
    if (title.size() > kMaxHeadingBytes) return std::unexpected(protocol());
    ORBEL_TRY(out.text(core::BlockKind::UnorderedListItem,
                       format_murlo_chapter_time(chapter.start_ms) + "–" +
                           format_murlo_chapter_time(chapter.end_ms) + "  " + title));
  }
  return {};
}

SyncResult<void> project_analysis(Projection& out, const MurloCloudExtendedAnalysis& analysis) {
  // A section list that is not empty is enough for the heading, even if its sections then add
  // nothing.
  if (core::is_blank(analysis.overview) && analysis.sections.empty()) return {};
  ORBEL_TRY(out.heading(core::BlockKind::Heading2, "云端分析"));
  if (!core::is_blank(analysis.overview)) {
    ORBEL_TRY(out.text(core::BlockKind::Paragraph, analysis.overview));
  }
  for (const MurloCloudAnalysisSection& section : analysis.sections) {
    if (!core::is_blank(section.title)) {
      ORBEL_TRY(out.heading(core::BlockKind::Heading3, section.title));
    }
    for (const MurloCloudAnalysisItem& item : section.items) {
      std::string entry = ORBEL_TRY(clean_projected_text(item.text));
      if (!core::is_blank(item.basis)) {
        // The basis follows on a new line of the same list item, and the whole entry may still be
        // cut by text().
        entry += "\n依据：";
        entry += ORBEL_TRY(clean_projected_text(item.basis));
      }
      ORBEL_TRY(out.text(core::BlockKind::UnorderedListItem, entry));
    }
  }
  return {};
}

void append_two_digits(std::string& out, std::int64_t value) {
  if (value < 10) out.push_back('0');
  out += std::to_string(value);
}

}  // namespace

bool is_murlo_disclaimer(std::string_view text) {
  return text == kMurloDisclaimer || text == kMurloDisclaimerOlder;
}

bool has_murlo_control(std::string_view text, bool allow_breaks) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
    // as below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20) {
      if (allow_breaks && (byte == '\t' || byte == '\n' || byte == '\r')) continue;
      return true;
    }
    if (byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      // In valid UTF-8 the byte C2 only starts a character, so the pair cannot be found in the
      // middle of another one. C2 A0, the no-break space, passes.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

SyncResult<void> validate_murlo_identifier(std::string_view text) {
  // Surrounding white space is refused, not removed, so an accepted identifier is byte for byte
  // the one received.
  if (text.empty() || text.size() > kMaxIdentifierBytes || core::trim_white_space(text) != text ||
      has_murlo_control(text, false)) {
    return std::unexpected(protocol());
  }
  return {};
}

SyncResult<std::string> validate_murlo_title(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // Checked after trimming: a line feed at the end is dropped, while one between two words is an
  // error.
  if (trimmed.empty() || trimmed.size() > kMaxHeadingBytes || has_murlo_control(trimmed, false)) {
    return std::unexpected(protocol());
  }
  return std::string(trimmed);
}

std::string murlo_projection_block_id(std::string_view source_document_id,
                                      std::string_view cloud_content_hash, std::uint64_t index) {
  std::string bytes;
  // The 11 extra bytes are three zero separators and the eight bytes of the index.
  bytes.reserve(kBlockTag.size() + source_document_id.size() + cloud_content_hash.size() + 11);
  bytes += kBlockTag;
  // The separators keep field borders in the hash: without them "ab" with "c" and "a" with "bc"
  // would give the same bytes.
  bytes.push_back('\0');
  bytes += source_document_id;
  bytes.push_back('\0');
  bytes += cloud_content_hash;
  bytes.push_back('\0');
  // Writes the highest byte first whatever the machine's byte order; index 258 ends in 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((index >> shift) & 0xFF));
  }
  return "murlo-block-" + core::sha256_hex(std::string_view(bytes));
}

SyncResult<std::string> clean_projected_text(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxCleanedBytes || has_murlo_control(trimmed, true)) {
    return std::unexpected(protocol());
  }
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // A carriage return becomes one line feed and swallows a line feed right after it, so
    // "a\r\nb\rc" turns into "a\nb\nc".
    if (trimmed[i] == '\r') {
      cleaned.push_back('\n');
      if (i + 1 < trimmed.size() && trimmed[i + 1] == '\n') ++i;
    } else {
      cleaned.push_back(trimmed[i]);
    }
  }
  return cleaned;
}

std::string format_murlo_chapter_time(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  std::string out;
  // Parts of a second are cut off, not rounded: 3599999 gives 59:59 and 3600000 gives 01:00:00.
  // For 3725000 the parts are 1 hour, 125 / 60 = 2 minutes and 5 seconds.
  if (ms > 3'599'999) {
    append_two_digits(out, ms / 3'600'000);
    out.push_back(':');
  }
  append_two_digits(out, (seconds % 3600) / 60);
  out.push_back(':');
  append_two_digits(out, seconds % 60);
  return out;
}

SyncResult<std::vector<core::Block>> project_murlo_cloud_result(std::string_view source_document_id,
                                                                std::string_view cloud_content_hash,
                                                                const MurloCloudResult& result) {
  Projection out(source_document_id, cloud_content_hash);
  // The quote is always index 0, and it carries the current wording even when the payload came
  // with the older one.
  ORBEL_TRY(out.push(core::BlockKind::Quote, std::string(kMurloDisclaimer)));

  const MurloCloudAnalysisContent* analysis =
      result.analysis && result.analysis->original ? &*result.analysis->original : nullptr;
  // Summary and to-dos fall back to the original analysis separately, so one may come from the
  // result and the other from the analysis. The result's own list wins whenever it is not empty.
  ORBEL_TRY(project_summary(
      out, !result.summary.empty() || analysis == nullptr ? result.summary : analysis->summary));
  ORBEL_TRY(project_todos(
      out, !result.todos.empty() || analysis == nullptr ? result.todos : analysis->todos));
  ORBEL_TRY(project_chapters(out, result.chapters));
  if (result.ai_extended_analysis) ORBEL_TRY(project_analysis(out, *result.ai_extended_analysis));

  if (result.clean_transcript) {
    if (auto clean = select_clean_transcript_content(*result.clean_transcript)) {
      ORBEL_TRY(out.heading(core::BlockKind::Heading2, "云端校对全文"));
      ORBEL_TRY(out.transcript(*clean->full_text, *clean->segments));
    }
  }
  // The raw transcript is mandatory: a result with only a proofread text is refused, and the
  // blocks built so far go with it.
  if (!murlo_transcript_has_text(result.transcript)) return std::unexpected(protocol());
  ORBEL_TRY(out.heading(core::BlockKind::Heading2, "云端原始全文"));
  ORBEL_TRY(out.transcript(result.transcript.full_text, result.transcript.segments));
  return out.take();
}

}  // namespace orbel::desktop::workspace_sync
