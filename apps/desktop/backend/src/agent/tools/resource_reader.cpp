/*
 * Serves paged, searched and direct reads of a task's frozen resources.
 * load_frozen_resource_context builds a workspace from storage and wraps it in a reader; each read
 * method defined here then rebuilds the workspace, compares its manifest with the reader's own,
 * and answers from the fresh copy. The functions ending in _of do the actual reading on a
 * workspace they are given and touch no storage. Argument checks that need no workspace run before
 * the rebuild, and failures travel as ResourceReadError values whose kind decides the tool-state
 * code.
 */
#include "agent/tools/resource_reader_internal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/run_resources.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_scoped_reads.hpp"

namespace orbel::desktop::agent {
namespace {

using core::ResourceWorkspace;
using Kind = ResourceReadError::Kind;

// Returns the bare unexpected, which converts to whichever expected type the calling function
// returns.
std::unexpected<ResourceReadError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(ResourceReadError::of(kind, std::move(detail)));
}

core::ResourceMediaType media_type_of(storage::SourceFileFormat format) {
  // There is no default label, so a compiler can warn when a new format is left out; Text shares
  // the final return with any value outside the enum.
  switch (format) {
    case storage::SourceFileFormat::Pdf:
      return core::ResourceMediaType::Pdf;
    case storage::SourceFileFormat::Docx:
      return core::ResourceMediaType::Docx;
    case storage::SourceFileFormat::Pptx:
      return core::ResourceMediaType::Pptx;
    case storage::SourceFileFormat::Markdown:
      return core::ResourceMediaType::Markdown;
    case storage::SourceFileFormat::Text:
      break;
  }
  return core::ResourceMediaType::Text;
}

// Zero is refused because an empty page would hand back a cursor equal to its own offset, and a
// caller following cursors would never finish.
bool page_limit_ok(std::uint64_t limit) { return limit >= 1 && limit <= kResourcePageLimit; }

// [offset, end) of `count` entries and the cursor of the next page.
struct PageBounds {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::string> next_cursor;
};

// Expects a limit already passed by page_limit_ok. With 20 entries and a limit of 16, no cursor
// gives [0,16) and "c:16"; that cursor gives [16,20) and no next one.
std::expected<PageBounds, ResourceReadError> page_bounds(std::optional<std::string_view> cursor,
                                                         std::uint64_t limit, std::size_t count) {
  auto offset = ORBEL_TRY(parse_page_cursor(cursor));
  // An offset equal to count is accepted and gives an empty last page.
  if (offset > count) return fail(Kind::InvalidRequest, "cursor is past the end");
  PageBounds bounds;
  bounds.begin = static_cast<std::size_t>(offset);
  // offset <= count and limit <= 16, so the sum cannot overflow.
  const std::uint64_t wanted_end = offset + limit;
  bounds.end = static_cast<std::size_t>(std::min<std::uint64_t>(wanted_end, count));
  // Strictly less: a page that ends exactly at count is the last and carries no cursor. When a
  // cursor is written, bounds.end was not clipped, so it is the first entry not yet returned.
  if (wanted_end < count) bounds.next_cursor = "c:" + std::to_string(bounds.end);
  return bounds;
}

bool all_ascii(std::string_view text) {
  // char may be signed, in which case bytes from 0x80 up are negative and would pass the
  // comparison without the cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Replaces byte for byte and leaves non-ASCII bytes alone, so the length is unchanged and an
// offset found in the result is valid in the original text. search_fragments_of relies on this.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The byte index one character after `index` (the end stays the end).
std::size_t next_char(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  // Moves at least one byte before looking for a boundary; otherwise an index already on a
  // boundary would stay where it is.
  ++index;
  while (index < text.size() && !core::is_utf8_char_boundary(text, index)) ++index;
  return index;
}

// A window of 240 characters around the match [start, end): as much before it as the budget
// allows, the rest after it; a match of 240 characters or more is cut to its first 240.
std::string search_excerpt(std::string_view text, std::size_t start, std::size_t end) {
  const std::string_view match = text.substr(start, end - start);
  const std::size_t chars = core::utf8_scalar_count(match);
  if (chars >= kSearchExcerptChars) {
    std::size_t cut = 0;
    for (std::size_t n = 0; n < kSearchExcerptChars; ++n) cut = next_char(match, cut);
    return std::string(match.substr(0, cut));
  }
  // What the match leaves of the window. A match of 10 characters leaves 230: with 300 characters
  // before it, all 230 go in front and none behind; with 50 before it, 50 go in front and up to
  // 180 behind.
  std::size_t budget = kSearchExcerptChars - chars;
  std::size_t from = start;
  while (budget > 0 && from > 0) {
    // from - 1 lies inside the previous character, and flooring it lands on that character's first
    // byte, so each round takes one whole character.
    from = core::floor_char_boundary(text, from - 1);
    --budget;
  }
  std::size_t to = end;
  while (budget > 0 && to < text.size()) {
    to = next_char(text, to);
    --budget;
  }
  return std::string(text.substr(from, to - from));
}

using RefKey = std::tuple<std::string_view, std::string_view, std::string_view>;

}  // namespace

std::string_view resource_read_error_name(Kind kind) {
  // Indexed by the enum's value, so the names must keep the order in which Kind declares them, and
  // a new kind needs its name at the same position.
  static constexpr std::array<std::string_view, 6> kNames{"InvalidState",   "NotInScope",
                                                          "ContentChanged", "InvalidRequest",
                                                          "LimitExceeded",  "StorageUnavailable"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Several kinds share a code, so the code alone does not tell an exceeded limit from failed
// storage, or a bad request from an invalid state.
std::string_view resource_read_tool_state_code(Kind kind) {
  switch (kind) {
    case Kind::NotInScope:
      return "OBJECT_NOT_IN_SCOPE";
    case Kind::ContentChanged:
      return "FROZEN_CONTENT_CHANGED";
    case Kind::LimitExceeded:
    case Kind::StorageUnavailable:
      return "SOURCE_READ_UNAVAILABLE";
    case Kind::InvalidState:
    case Kind::InvalidRequest:
      break;
  }
  return "TOOL_STATE_INVALID";
}

// A missing cursor means the first page, but an empty string is a malformed cursor and is refused.
// "c:16" gives 16.
std::expected<std::uint64_t, ResourceReadError> parse_page_cursor(
    std::optional<std::string_view> cursor) {
  if (!cursor) return 0;
  const std::string_view text = *cursor;
  if (text.size() < 3 || text.size() > kResourceCursorMaxBytes || !text.starts_with("c:")) {
    return fail(Kind::InvalidRequest, "cursor is invalid");
  }
  std::string_view digits = text.substr(2);
  // from_chars accepts no plus sign, so one is removed by hand: "c:+16" also gives 16, while "c:+"
  // leaves no digits and fails below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t offset = 0;
  const char* last = digits.data() + digits.size();
  auto [end, error] = std::from_chars(digits.data(), last, offset);
  // Requires the whole rest to be one number: "c:16x" stops before the end, "c:-1" does not parse
  // as unsigned, and a value beyond 64 bits reports a range error.
  if (digits.empty() || error != std::errc() || end != last) {
    return fail(Kind::InvalidRequest, "cursor is invalid");
  }
  return offset;
}

std::expected<ManifestPage, ResourceReadError> page_manifest_of(
    const ResourceWorkspace& workspace, std::optional<std::string_view> cursor,
    std::uint64_t limit) {
  // Checked here as well as in the reader method, since this function can be called on a workspace
  // directly and page_bounds does not check the limit.
  if (!page_limit_ok(limit)) return fail(Kind::InvalidRequest, "limit is out of range");
  const auto& items = workspace.manifest.resources;
  auto bounds = ORBEL_TRY(page_bounds(cursor, limit, items.size()));
  ManifestPage page;
  for (std::size_t i = bounds.begin; i < bounds.end; ++i) {
    const core::ResourceManifestItem& item = items[i];
    page.resources.push_back(FrozenResourceEntry{item.resource_id, item.role, item.requirement,
                                                 item.media_type, item.title, item.parse_state,
                                                 item.structure});
  }
  page.next_cursor = std::move(bounds.next_cursor);
  return page;
}

std::expected<UnitPage, ResourceReadError> page_units_of(const ResourceWorkspace& workspace,
                                                         std::string_view resource_id,
                                                         std::optional<std::string_view> cursor,
                                                         std::uint64_t limit) {
  if (!page_limit_ok(limit)) return fail(Kind::InvalidRequest, "limit is out of range");
  const core::ResourceContent* content = core::find_resource_content(workspace, resource_id);
  // Looked up before the cursor is parsed, so an unknown resource reports NotInScope even when its
  // cursor is malformed too.
  if (content == nullptr) return fail(Kind::NotInScope, "resource is not in the workspace");
  auto bounds = ORBEL_TRY(page_bounds(cursor, limit, content->units.size()));
  UnitPage page;
  page.resource_id = std::string(resource_id);
  for (std::size_t i = bounds.begin; i < bounds.end; ++i) {
    const core::ResourceUnit& unit = content->units[i];
    // Carries only the ids of the unit's fragments; their text comes from search_fragments_of as
    // an excerpt or from read_fragments_of in full.
    FrozenUnitEntry entry{unit.unit_id, unit.ordinal, unit.unit_hash, {}};
    for (const core::ResourceFragment& fragment : unit.fragments) {
      entry.fragment_ids.push_back(fragment.fragment_id);
    }
    page.units.push_back(std::move(entry));
  }
  page.next_cursor = std::move(bounds.next_cursor);
  return page;
}

// Returns at most one hit per fragment, its first occurrence, in workspace order and not by
// relevance.
std::expected<std::vector<FrozenFragmentHit>, ResourceReadError> search_fragments_of(
    const ResourceWorkspace& workspace, std::span<const std::string> resource_ids,
    std::string_view query, std::uint64_t limit) {
  const std::string_view trimmed = core::trim_white_space(query);
  if (trimmed.empty() || trimmed.size() > kResourceQueryMaxBytes ||
      trimmed.find('\0') != std::string_view::npos ||
      resource_ids.size() > kResourceSearchIdLimit || limit < 1 || limit > kResourceSearchLimit) {
    return fail(Kind::InvalidRequest, "search arguments are out of range");
  }
  for (std::size_t i = 0; i < resource_ids.size(); ++i) {
    // Looks for the id among the ones before it; stopping short of position i means an equal id
    // came earlier. The scan is quadratic, but the id limit checked above bounds it.
    const bool repeated =
        std::find(resource_ids.begin(), resource_ids.begin() + static_cast<std::ptrdiff_t>(i),
                  resource_ids[i]) != resource_ids.begin() + static_cast<std::ptrdiff_t>(i);
    // Every filter id is checked before any text is searched, so one bad id fails the call instead
    // of giving partial hits. A repeated id reports NotInScope as well.
    if (repeated || core::find_resource_content(workspace, resource_ids[i]) == nullptr) {
      return fail(Kind::NotInScope, "resource filter is not in the workspace");
    }
  }
  // The query decides the mode: an all-ASCII one ignores ASCII case, so pdf finds PDF. One
  // non-ASCII character makes the whole match exact, so pdf文 does not find PDF文.
  const bool fold = all_ascii(trimmed);
  const std::string needle = fold ? ascii_lower(trimmed) : std::string(trimmed);
  std::vector<FrozenFragmentHit> hits;
  for (const core::ResourceContent& content : workspace.contents) {
    // An empty filter means every resource in the workspace.
    if (!resource_ids.empty() && std::find(resource_ids.begin(), resource_ids.end(),
                                           content.resource_id) == resource_ids.end()) {
      continue;
    }
    for (const core::ResourceUnit& unit : content.units) {
      for (const core::ResourceFragment& fragment : unit.fragments) {
        // The offset is taken from the lowered copy but used on the original text, which works
        // because lowering keeps each byte's position.
        const std::size_t at =
            fold ? ascii_lower(fragment.text).find(needle) : fragment.text.find(needle);
        if (at == std::string::npos) continue;
        const std::size_t end = at + needle.size();
        hits.push_back(FrozenFragmentHit{content.resource_id, unit.unit_id, fragment.fragment_id,
                                         fragment.fragment_hash, at, end,
                                         search_excerpt(fragment.text, at, end)});
        // The limit is at least 1, so testing after the push cannot overshoot. A full result does
        // not say whether more fragments would match.
        if (hits.size() == limit) return hits;
      }
    }
  }
  return hits;
}

// All or nothing: the first reference that fails discards the texts gathered before it. On success
// the texts keep the order of the references.
std::expected<std::vector<FrozenFragmentText>, ResourceReadError> read_fragments_of(
    const ResourceWorkspace& workspace, std::span<const ResourceFragmentReference> references) {
  if (references.empty() || references.size() > kFragmentReadLimit) {
    return fail(Kind::InvalidRequest, "1 to 16 fragments may be read");
  }
  std::vector<RefKey> seen;
  std::vector<FrozenFragmentText> texts;
  std::size_t total = 0;
  for (const ResourceFragmentReference& ref : references) {
    // The tuple of ids, not the ids joined: ids may hold ':' themselves.
    const RefKey key{ref.resource_id, ref.unit_id, ref.fragment_id};
    // The expected hash is not part of the key, so naming one fragment twice with different hashes
    // is still a duplicate.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return fail(Kind::InvalidRequest, "a fragment is named twice");
    }
    seen.push_back(key);
    const core::ResourceFragment* fragment =
        core::find_resource_fragment(workspace, ref.resource_id, ref.unit_id, ref.fragment_id);
    if (fragment == nullptr) return fail(Kind::NotInScope, "fragment is not in the workspace");
    // The caller states which version it means to read; a different hash fails before any of that
    // text is copied.
    if (fragment->fragment_hash != ref.expected_fragment_hash) {
      return fail(Kind::ContentChanged, "fragment hash differs");
    }
    total += fragment->text.size();
    // The running total is tested before the copy, and a total exactly at the cap still passes.
    if (total > kFragmentReadMaxBytes) return fail(Kind::LimitExceeded, "fragments too large");
    texts.push_back(FrozenFragmentText{ref.resource_id, ref.unit_id, ref.fragment_id,
                                       fragment->sequence, fragment->byte_start, fragment->byte_end,
                                       fragment->fragment_hash, fragment->text});
  }
  return texts;
}

// Works in a fixed order: load the task, check the selection against its scope, load the selected
// objects, build. A null expected builds a workspace from scratch; otherwise the recorded manifest
// is passed to the rebuild.
std::expected<ResourceWorkspace, ResourceReadError> rebuild_frozen_resource_workspace(
    storage::DocumentRepository& repository, std::string_view task_id,
    const core::ResourceSelection& selection, const core::ResourceManifest* expected) {
  auto detail = storage::get_task_detail(repository, task_id);
  if (!detail) return fail(Kind::StorageUnavailable, detail.error().debug_string());
  const core::TaskScope& scope = detail->task.scope;
  // Must come before the loading loop, which fetches whatever the selection names.
  if (auto fits = core::validate_resource_selection(selection, scope); !fits) {
    return fail(Kind::InvalidState, fits.error().debug_string());
  }
  // Only the objects of the task's own validated selection are loaded.
  std::vector<core::Document> documents;
  std::vector<core::LoadedSourceFile> sources;
  for (const core::ResourceSelectionEntry& entry : core::selection_objects(selection)) {
    if (const auto* document = std::get_if<core::DocumentObject>(&entry.object)) {
      auto loaded = storage::require_document(repository, document->note_id);
      if (!loaded) return fail(Kind::StorageUnavailable, loaded.error().debug_string());
      documents.push_back(std::move(*loaded));
      continue;
    }
    // Whatever is not a document must be a source file here: std::get throws on any other
    // alternative, so a new kind of object needs its own branch above.
    const auto& source_id = std::get<core::SourceFileObject>(entry.object).source_file_id;
    auto file = storage::get_source_file(repository, source_id);
    if (!file) return fail(Kind::StorageUnavailable, file.error().debug_string());
    // Chunks are fetched under the task id, not by source id alone.
    auto chunks = storage::get_scoped_source_chunks(repository, task_id, source_id, {});
    if (!chunks) return fail(Kind::StorageUnavailable, chunks.error().debug_string());
    core::LoadedSourceFile loaded;
    loaded.id = file->id;
    loaded.file_name = file->file_name;
    loaded.media_type = media_type_of(file->format);
    loaded.content_hash = file->content_hash;
    // The count and the set hash come from the file's record, not from the chunks loaded above, so
    // the builder receives the recorded values beside the actual chunks.
    loaded.chunk_count = file->chunk_count;
    loaded.chunk_set_hash = file->chunk_set_hash;
    loaded.parse_status = file->parse_status;
    // The loop variable is not const so that the strings can be moved out; chunks holds only
    // emptied entries afterwards.
    for (core::SourceChunk& chunk : *chunks) {
      loaded.chunks.push_back(
          core::LoadedSourceChunk{std::move(chunk.id), std::move(chunk.source_file_id),
                                  chunk.ordinal, std::move(chunk.heading), std::move(chunk.text)});
    }
    sources.push_back(std::move(loaded));
  }
  // The read checks run at the scope's own freezing instant, so a clock set back cannot make
  // a frozen run unreadable.
  const core::Timestamp at = scope.read_scope.frozen_at;
  auto built =
      expected != nullptr
          ? core::rebuild_resource_workspace(scope, selection, documents, sources, *expected, at)
          : core::build_resource_workspace(scope, selection, documents, sources, at);
  // Any build failure is reported as ContentChanged, even on a first build with no expected
  // manifest.
  if (!built) return fail(Kind::ContentChanged, built.error().debug_string());
  return std::move(*built);
}

// With a null expected, the manifest built here becomes the one that later rechecks compare
// against. The reader goes on using the repository for each recheck, so the repository must
// outlive it.
std::expected<DocumentAgentResourceReader, ResourceReadError> load_frozen_resource_context(
    storage::DocumentRepository& repository, std::string_view task_id,
    core::ResourceSelection selection, const core::ResourceManifest* expected) {
  // The selection is only borrowed here and moved into the reader at the end; moving it earlier
  // would rebuild from an emptied selection.
  auto built =
      ORBEL_TRY(rebuild_frozen_resource_workspace(repository, task_id, selection, expected));
  if (expected != nullptr && built.manifest != *expected) {
    return fail(Kind::ContentChanged, "built manifest differs from the recorded one");
  }
  return DocumentAgentResourceReader(std::move(selection), std::string(task_id), std::move(built),
                                     repository);
}

// Repeats the load with the reader's own manifest as the expected one. The reader itself is left
// unchanged; callers read from the returned workspace.
std::expected<ResourceWorkspace, ResourceReadError> recheck_frozen_resource_context(
    const DocumentAgentResourceReader& reader) {
  auto fresh = rebuild_frozen_resource_workspace(*reader.repository_, reader.task_id_,
                                                 reader.selection_, &reader.workspace_.manifest);
  // Passed on as it is, so a storage failure keeps its kind and is not reported as changed
  // content.
  if (!fresh) return fresh;
  if (fresh->manifest != reader.workspace_.manifest) {
    return fail(Kind::ContentChanged, "rebuilt manifest differs from the frozen one");
  }
  return fresh;
}

std::expected<ManifestPage, ResourceReadError> DocumentAgentResourceReader::page_frozen_manifest(
    std::optional<std::string_view> cursor, std::uint64_t limit) const {
  // Refuses a bad limit before the rebuild, which reloads the task and its selected objects from
  // storage. The cursor is parsed only afterwards, so changed content is reported ahead of a
  // malformed cursor.
  if (!page_limit_ok(limit)) return fail(Kind::InvalidRequest, "limit is out of range");
  auto fresh = ORBEL_TRY(recheck_frozen_resource_context(*this));
  return page_manifest_of(fresh, cursor, limit);
}

std::expected<UnitPage, ResourceReadError> DocumentAgentResourceReader::page_resource_units(
    std::string_view resource_id, std::optional<std::string_view> cursor,
    std::uint64_t limit) const {
  if (!page_limit_ok(limit)) return fail(Kind::InvalidRequest, "limit is out of range");
  // The resource id is looked up in this fresh workspace, not in the one the reader holds.
  auto fresh = ORBEL_TRY(recheck_frozen_resource_context(*this));
  return page_units_of(fresh, resource_id, cursor, limit);
}

std::expected<std::vector<FrozenFragmentHit>, ResourceReadError>
DocumentAgentResourceReader::search_frozen_fragments(std::span<const std::string> resource_ids,
                                                     std::string_view query,
                                                     std::uint64_t limit) const {
  // Trimmed only for the checks; the original query is handed on and search_fragments_of trims it
  // again. Both sets of limits must agree, or a query could pass here and fail after the rebuild.
  const std::string_view trimmed = core::trim_white_space(query);
  if (trimmed.empty() || trimmed.size() > kResourceQueryMaxBytes ||
      trimmed.find('\0') != std::string_view::npos ||
      resource_ids.size() > kResourceSearchIdLimit || limit < 1 || limit > kResourceSearchLimit) {
    return fail(Kind::InvalidRequest, "search arguments are out of range");
  }
  auto fresh = ORBEL_TRY(recheck_frozen_resource_context(*this));
  return search_fragments_of(fresh, resource_ids, query, limit);
}

std::expected<std::vector<FrozenFragmentText>, ResourceReadError>
DocumentAgentResourceReader::read_frozen_fragments(
    std::span<const ResourceFragmentReference> references) const {
  if (references.empty() || references.size() > kFragmentReadLimit) {
    return fail(Kind::InvalidRequest, "1 to 16 fragments may be read");
  }
  // One rebuild serves all the references of the call, so the texts returned together come from a
  // single workspace.
  auto fresh = ORBEL_TRY(recheck_frozen_resource_context(*this));
  return read_fragments_of(fresh, references);
}

// Splits a long list into calls of the permitted size: with a limit of 16, 40 references are read
// as 16, 16 and 8. Each call rebuilds the workspace and applies the byte cap to its own references
// only. An empty list gives an empty result here, while read_frozen_fragments refuses it.
std::expected<std::vector<FrozenFragmentText>, ResourceReadError> read_resource_fragments_paged(
    const DocumentAgentResourceReader& reader,
    std::span<const ResourceFragmentReference> references) {
  std::vector<FrozenFragmentText> texts;
  for (std::size_t at = 0; at < references.size(); at += kFragmentReadLimit) {
    const std::size_t count = std::min(kFragmentReadLimit, references.size() - at);
    // A failure on a later page returns its error and drops the pages already read.
    auto page = ORBEL_TRY(reader.read_frozen_fragments(references.subspan(at, count)));
    for (FrozenFragmentText& text : page) texts.push_back(std::move(text));
  }
  return texts;
}

// Covered entries are counted per kind, failed and skipped ones over both kinds. Units covered and
// failed with fragments covered, covered and skipped give 1 of 2 units, 2 of 3 fragments, 1 failed
// and 1 skipped. An entry in another state raises only its kind's total.
CoverageProgressCounts count_coverage_progress(const core::CoverageLedgerPayload& ledger) {
  CoverageProgressCounts counts;
  for (const core::CoverageLedgerEntry& entry : ledger.entries) {
    const bool covered = entry.state == core::CoverageEntryState::Covered;
    if (entry.kind == core::CoverageEntryKind::Unit) {
      ++counts.unit_entries;
      if (covered) ++counts.covered_units;
    } else {
      ++counts.fragment_entries;
      if (covered) ++counts.covered_fragments;
    }
    if (entry.state == core::CoverageEntryState::Failed) ++counts.failed_entries;
    if (entry.state == core::CoverageEntryState::Skipped) ++counts.skipped_entries;
  }
  // Resource failures are a separate list in the ledger and are not included in failed_entries.
  counts.resource_failures = ledger.resource_failures.size();
  return counts;
}

// The reader lives only for this call: it supplies the frozen manifest and selection for loading
// the run's ledger, and only the counts are returned.
std::expected<CoverageProgressCounts, ResourceReadError> freeze_resource_context_for_task(
    storage::DocumentRepository& repository, std::string_view task_id, std::string_view run_id,
    core::ResourceSelection selection, const core::ResourceManifest* expected) {
  auto reader =
      ORBEL_TRY(load_frozen_resource_context(repository, task_id, std::move(selection), expected));
  auto ledger = storage::load_run_coverage_ledger(repository.connection(), run_id,
                                                  reader.frozen_resources(), reader.selection());
  if (!ledger) return fail(Kind::InvalidState, ledger.error().debug_string());
  // The ledger is wrapped twice: the outer result says whether loading worked, the inner one
  // whether the run has a ledger. Both must be tested before the payload is reached.
  if (!*ledger) return fail(Kind::InvalidState, "run has no coverage ledger");
  return count_coverage_progress((*ledger)->payload);
}

}  // namespace orbel::desktop::agent
