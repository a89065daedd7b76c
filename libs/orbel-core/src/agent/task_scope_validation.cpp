// Task scope validation and workspace discovery rules.

#include "orbel/core/agent/task_scope_validation.hpp"

#include <algorithm>
#include <vector>

#include "orbel/core/base/text.hpp"

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;
using IdSet = std::unordered_set<std::string_view>;

std::unexpected<DomainError> refuse(std::string_view reason) {
  return std::unexpected(DomainError::with_text(Kind::InvalidTaskScope, std::string(reason)));
}

// Explicit ranges keep the test independent of the locale and valid for negative char values,
// which std::isxdigit does not accept.
bool is_hex_digit(char c, bool allow_upper) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (allow_upper && c >= 'A' && c <= 'F');
}

bool is_hex64_of(std::string_view text, bool allow_upper) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [allow_upper](char c) {
           return is_hex_digit(c, allow_upper);
         });
}

bool has_action(const ActionScope& a) {
  return a.allow_rename || a.allow_move || a.allow_archive || a.allow_delete ||
         a.allow_large_delete;
}

// Tells whether the scope grants any change at all. A set write mode alone makes it not read-only,
// even with empty write lists. A conversation seed and a selection snapshot do not count.
bool is_read_only(const TaskScope& scope) {
  const WriteScope& w = scope.write_scope;
  return w.note_ids.empty() && w.block_ids.empty() && !w.insert_after_block_id &&
         !scope.document_write_mode && !has_action(scope.action_scope) &&
         !w.allow_insert_adjacent && !w.allow_create_draft;
}

// The sets hold views into the scope's own strings, so the scope must outlive them and stay
// unchanged while they are in use.
struct IdSets {
  IdSet read_documents, read_blocks, read_sources, write_documents, write_blocks;
};

std::expected<void, DomainError> check_frozen_snapshots(const ReadScope& read, const IdSets& ids) {
  IdSet documents;
  for (const FrozenDocument& frozen : read.frozen_documents) {
    // The membership test runs before the insert, so only readable IDs enter the set, and a failed
    // insert means a duplicate. The size comparison below relies on this. Revision 0 is valid,
    // whereas Block versions start at 1.
    if (frozen.revision < 0 || !ids.read_documents.contains(frozen.document_id) ||
        !documents.insert(frozen.document_id).second) {
      return refuse(
          "frozen document snapshots must be unique, readable, and have a valid revision");
    }
  }
  IdSet blocks;
  for (const FrozenBlock& frozen : read.frozen_blocks) {
    if (frozen.version < 1 || is_blank(frozen.content_hash) ||
        !ids.read_blocks.contains(frozen.block_id) || !blocks.insert(frozen.block_id).second) {
      return refuse(
          "frozen Block snapshots must be unique, readable, and have a valid version and Hash");
    }
  }
  // Both frozen sets are subsets of their read sets, so equal sizes mean equal sets.
  if (documents.size() != ids.read_documents.size() || blocks.size() != ids.read_blocks.size()) {
    return refuse("durable task Scope must freeze every readable document and Block");
  }
  IdSet sources;
  for (const FrozenSourceFile& frozen : read.frozen_source_files) {
    bool metadata = false;
    // Only finished parse states can be frozen. A ready file needs at least one chunk and a chunk
    // set hash, and a failed file must have neither. Pending, parsing and stale files are refused
    // through the default case.
    switch (frozen.parse_status) {
      case SourceParseStatus::Ready:
        metadata = frozen.chunk_count >= 1 && frozen.chunk_set_hash &&
                   is_lower_hex64(*frozen.chunk_set_hash);
        break;
      case SourceParseStatus::Failed:
        metadata = frozen.chunk_count == 0 && !frozen.chunk_set_hash;
        break;
      default:
        metadata = false;
    }
    if (!is_lower_hex64(frozen.content_hash) || !metadata ||
        !ids.read_sources.contains(frozen.source_file_id) ||
        !sources.insert(frozen.source_file_id).second) {
      return refuse(
          "frozen source snapshots must be unique, readable, and have valid content and chunk "
          "metadata");
    }
  }
  // The same subset argument as for documents and Blocks: with 3 readable files and 2 valid
  // snapshots the sizes differ, so one file was left unfrozen.
  if (sources.size() != ids.read_sources.size()) {
    return refuse("durable task Scope must freeze every readable source file");
  }
  return {};
}

// Dereferences the snapshot without testing it, so callers must have made sure that one is
// present. The read_only argument waives the match with the write lists, which lets a selection be
// used just for reading.
std::expected<void, DomainError> check_selection(const TaskScope& scope, bool read_only) {
  const TaskSelectionSnapshot& s = *scope.selection_snapshot;
  const ReadScope& read = scope.read_scope;
  const WriteScope& write = scope.write_scope;
  auto frozen_document =
      std::find_if(read.frozen_documents.begin(), read.frozen_documents.end(),
                   [&s](const FrozenDocument& d) { return d.document_id == s.document_id; });
  // Compares in order and with both ends given, so lists of different lengths are unequal.
  // Selected Blocks a, b match the IDs a, b, but neither b, a nor a, b, c.
  auto ids_equal = [&s](const std::vector<std::string>& ids) {
    return std::equal(
        s.blocks.begin(), s.blocks.end(), ids.begin(), ids.end(),
        [](const FrozenSelectionBlock& b, const std::string& id) { return b.block_id == id; });
  };
  // The order of the operands matters: the size is tested before element 0 is read, and the search
  // result before it is dereferenced.
  bool matches =
      scope.level == ScopeLevel::Blocks && read.note_ids.size() == 1 &&
      read.note_ids[0] == s.document_id &&
      (read_only || (write.note_ids.size() == 1 && write.note_ids[0] == s.document_id)) &&
      frozen_document != read.frozen_documents.end() &&
      frozen_document->revision == s.document_revision && !s.blocks.empty() &&
      ids_equal(read.block_ids) && (read_only || ids_equal(write.block_ids)) &&
      !write.allow_create_draft && !write.insert_after_block_id && !write.allow_insert_adjacent &&
      !has_action(scope.action_scope);
  if (!matches) {
    return refuse(
        "a text selection must exactly match one frozen document's ordered read/write Blocks");
  }
  for (const FrozenSelectionBlock& block : s.blocks) {
    auto frozen =
        std::find_if(read.frozen_blocks.begin(), read.frozen_blocks.end(),
                     [&block](const FrozenBlock& f) { return f.block_id == block.block_id; });
    // The end of the frozen list is tested before frozen is dereferenced. The source length is
    // taken from the snapshot itself here; comparing it with the live Block is left to
    // check_selection_snapshot_current.
    if (is_blank(block.content_hash) || !is_lower_hex64(block.source_hash) ||
        block.start > block.end || frozen == read.frozen_blocks.end() ||
        block.end > block.source_length || frozen->content_hash != block.content_hash) {
      return refuse("a frozen text selection contains an invalid Block source range");
    }
  }
  // Single Blocks may have an empty range as long as one does not. The ranges 12 to 12 and 0 to 5
  // pass together, while 12 to 12 alone is refused.
  if (std::none_of(s.blocks.begin(), s.blocks.end(),
                   [](const FrozenSelectionBlock& b) { return b.start < b.end; })) {
    return refuse("a text selection must contain source content");
  }
  return {};
}

std::expected<void, DomainError> check_seed(const TaskScope& scope) {
  if (!scope.conversation_seed) return {};
  const ConversationSeed& seed = *scope.conversation_seed;
  // This hash may use upper-case hex digits, unlike the source hashes above, which must be lower
  // case.
  if (is_blank(seed.task_id) || is_blank(seed.message_id) || !is_hex64(seed.content_hash)) {
    return refuse("conversation seed requires task/message IDs and a SHA-256 content Hash");
  }
  return {};
}

// Rules 2 to 15: everything but the frozen-time rule.
std::expected<void, DomainError> validate_scope_rules(const TaskScope& scope) {
  if (is_blank(scope.task_id) || is_blank(scope.instruction)) {
    return refuse("task ID and initial instruction are required");
  }
  const ReadScope& read = scope.read_scope;
  const WriteScope& write = scope.write_scope;
  IdSets ids;
  // Pairs each ID list with its error label and the set to fill. The sets must be filled before
  // the rules below run, since those look IDs up in them and not in the lists.
  struct {
    const std::vector<std::string>& list;
    std::string_view label;
    IdSet& set;
  } lists[] = {{read.note_ids, "read document", ids.read_documents},
               {read.block_ids, "read Block", ids.read_blocks},
               {read.source_file_ids, "read source file", ids.read_sources},
               {write.note_ids, "write document", ids.write_documents},
               {write.block_ids, "write Block", ids.write_blocks}};
  for (auto& entry : lists) {
    auto set = ORBEL_TRY(collect_unique_ids(entry.list, entry.label));
    entry.set = std::move(set);
  }
  ORBEL_TRY(check_frozen_snapshots(read, ids));

  auto subset = [](const IdSet& part, const IdSet& whole) {
    return std::all_of(part.begin(), part.end(),
                       [&whole](std::string_view id) { return whole.contains(id); });
  };
  // Compares against the read sets, which were just shown to be fully frozen, so whatever is
  // writable also has a snapshot to detect later changes with.
  if (!subset(ids.write_documents, ids.read_documents) ||
      !subset(ids.write_blocks, ids.read_blocks)) {
    return refuse("write Scope must be a subset of the frozen read Scope");
  }
  const std::optional<std::string>& anchor = write.insert_after_block_id;
  // The anchor itself must be listed as a writable Block, even though the text goes after it.
  if (anchor && (!write.allow_insert_adjacent || !ids.write_blocks.contains(*anchor))) {
    return refuse("a fixed insert anchor must be a writable Block with adjacent insertion enabled");
  }
  const bool read_only = is_read_only(scope);
  // A document task that may change anything is narrowed to one spot. With anchor b7 the writable
  // Blocks must be exactly b7; listing b7 and b8 is refused. A read-only document task needs no
  // anchor.
  if (scope.level == ScopeLevel::Document && !read_only) {
    if (!anchor) return refuse("a document task requires a fixed insert anchor");
    if (!ids.read_blocks.contains(*anchor) || write.block_ids.size() != 1 ||
        write.block_ids[0] != *anchor) {
      return refuse("a document task must write only after its confirmed frozen anchor Block");
    }
  }

  const bool actions = has_action(scope.action_scope);
  const bool selection = scope.selection_snapshot.has_value();
  if (scope.document_write_mode) {
    switch (*scope.document_write_mode) {
      // A set write mode means read_only is false here, so check_selection also demands that the
      // write lists equal the selection.
      case DocumentWriteMode::ReplaceSelection:
        if (scope.level != ScopeLevel::Blocks || anchor || !selection ||
            write.allow_insert_adjacent || actions) {
          return refuse(
              "selection replacement mode must use the exact frozen selection with structural "
              "actions disabled");
        }
        ORBEL_TRY(check_selection(scope, read_only));
        break;
      // Writable Blocks are listed explicitly and a text selection is not allowed, so the edit
      // covers whole Blocks of a single document.
      case DocumentWriteMode::EditBlocks:
        if (scope.level != ScopeLevel::Blocks || write.note_ids.size() != 1 || selection ||
            write.block_ids.empty() || write.allow_create_draft || anchor || actions) {
          return refuse(
              "document Block edit mode requires one document, explicit writable Blocks, and "
              "disabled document actions");
        }
        break;
      // By this point the document-level rule above has already held the writable Blocks to the
      // anchor alone.
      case DocumentWriteMode::InsertAfterAnchor:
        if (scope.level != ScopeLevel::Document || selection || !write.allow_insert_adjacent ||
            !anchor || actions) {
          return refuse("document insertion mode requires the frozen document anchor contract");
        }
        break;
    }
  } else if (selection) {
    ORBEL_TRY(check_selection(scope, read_only));
  }
  return check_seed(scope);
}

bool all_in(std::span<const std::string> ids, const IdSet& set) {
  return std::all_of(ids.begin(), ids.end(),
                     [&set](const std::string& id) { return set.contains(id); });
}

}  // namespace

bool is_lower_hex64(std::string_view text) { return is_hex64_of(text, false); }
bool is_hex64(std::string_view text) { return is_hex64_of(text, true); }

// The returned views point into the caller's strings, so the list must outlive the set. An empty
// list gives an empty set and no error; callers that need an entry test for that themselves.
std::expected<std::unordered_set<std::string_view>, DomainError> collect_unique_ids(
    std::span<const std::string> ids, std::string_view label) {
  IdSet set;
  set.reserve(ids.size());
  for (const std::string& id : ids) {
    if (is_blank(id) || !set.insert(id).second) {
      std::string reason(label);
      reason.append(" IDs must be non-empty and unique");
      return std::unexpected(DomainError::with_text(Kind::InvalidTaskScope, std::move(reason)));
    }
  }
  return set;
}

std::expected<void, DomainError> validate_task_scope(const TaskScope& scope, Timestamp now) {
  if (scope.read_scope.frozen_at > now) {
    return std::unexpected(DomainError::of(Kind::ScopeNotFrozen));
  }
  return validate_scope_rules(scope);
}

// Leaves out only the freeze-time rule, so loading a stored scope does not depend on the clock.
std::expected<void, DomainError> validate_stored_task_scope(const TaskScope& scope) {
  return validate_scope_rules(scope);
}

std::expected<void, DomainError> validate_new_task_scope(const TaskScope& scope,
                                                         const Document& selection_document,
                                                         Timestamp now) {
  // The scope's inner rules come first, so the comparison with the live document works on a
  // selection that already agrees with its own read scope. The document is ignored when there is
  // no selection.
  ORBEL_TRY(validate_task_scope(scope, now));
  if (!scope.selection_snapshot) return {};
  return check_selection_snapshot_current(scope, selection_document, now);
}

std::expected<void, DomainError> validate_workspace_discovery(const TaskScope& scope) {
  const DiscoveryScope& d = scope.discovery_scope;
  if (scope.level != ScopeLevel::Workspace) {
    return refuse("workspace discovery is valid only for a workspace task");
  }
  std::vector<std::string_view> queries;
  if (d.query) queries.push_back(*d.query);
  for (const std::string& query : d.additional_queries) queries.push_back(query);
  // An absent result limit also fails, because an empty optional is unequal to any value. Counting
  // the queries first bounds the pairwise comparison in the loop below.
  if (d.collection_ids.size() != 1 || is_blank(d.collection_ids[0]) ||
      d.max_results != kDiscoveryMaxResults || queries.size() > kDiscoveryQueryLimit) {
    return refuse("workspace discovery must use one bounded local collection");
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::string_view query = queries[i];
    // Each query is searched for only among those before it, so a repeat is found at its second
    // occurrence. Queries are refused and not trimmed. Having no query at all is accepted.
    if (is_blank(query) || trim_white_space(query) != query ||
        query.find('\0') != std::string_view::npos || query.size() > kDiscoveryQueryBytes ||
        std::find(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(i), query) !=
            queries.begin() + static_cast<std::ptrdiff_t>(i)) {
      return refuse("workspace discovery queries must be unique, normalized, and bounded");
    }
  }
  auto candidates = ORBEL_TRY(collect_unique_ids(d.candidate_note_ids, "candidate document"));
  auto initial =
      ORBEL_TRY(collect_unique_ids(d.initial_candidate_note_ids, "initial candidate document"));
  auto pinned = ORBEL_TRY(collect_unique_ids(d.pinned_note_ids, "pinned document"));
  auto approved =
      ORBEL_TRY(collect_unique_ids(d.approved_expansion_note_ids, "approved expansion document"));

  if (candidates.empty() || candidates.size() > kDiscoveryCandidateLimit) {
    return refuse("workspace discovery must retain 1 to 64 candidates");
  }
  // The initial, pinned and approved documents must all be candidates. An approved one may not
  // also be initial or pinned, though those two may overlap.
  bool approvals_fit =
      all_in(d.initial_candidate_note_ids, candidates) && all_in(d.pinned_note_ids, candidates) &&
      all_in(d.approved_expansion_note_ids, candidates) &&
      std::none_of(
          d.approved_expansion_note_ids.begin(), d.approved_expansion_note_ids.end(),
          [&](const std::string& id) { return initial.contains(id) || pinned.contains(id); }) &&
      initial.size() <= kDiscoveryInitialCandidateLimit;
  if (!approvals_fit)
    return refuse("workspace discovery approvals must refer to discovered candidates");

  const WriteScope& write = scope.write_scope;
  // Sources are the readable documents that are not write targets. A target must be readable too,
  // so without this step it would have to be justified as a discovered source.
  IdSet sources;
  for (const std::string& id : scope.read_scope.note_ids) {
    if (std::find(write.note_ids.begin(), write.note_ids.end(), id) == write.note_ids.end()) {
      sources.insert(id);
    }
  }
  // Pinned and approved documents must actually be read, but initial candidates need not be. With
  // initial a, b, pinned c, approved d, readable a, c, d, w and writable w, the sources are a, c,
  // d and pass although b is unread. Without c in the read list the check fails.
  bool sources_fit = !sources.empty() && all_in(d.pinned_note_ids, sources) &&
                     all_in(d.approved_expansion_note_ids, sources) &&
                     std::all_of(sources.begin(), sources.end(), [&](std::string_view id) {
                       return initial.contains(id) || pinned.contains(id) || approved.contains(id);
                     });
  if (!sources_fit) {
    return refuse(
        "workspace read sources must come from the initial candidates, pinned documents, or "
        "one-time approvals");
  }
  return {};
}

std::expected<TaskScope, DomainError> replace_discovery_scope(TaskScope scope,
                                                              DiscoveryScope discovery) {
  // The discovery data is part of the hashed JSON, so a task record that takes the returned scope
  // needs a new scope_hash.
  scope.discovery_scope = std::move(discovery);
  ORBEL_TRY(validate_workspace_discovery(scope));
  return scope;
}

std::expected<TaskScope, DomainError> freeze_task_source_files(TaskScope scope,
                                                               std::span<const SourceFile> files,
                                                               const Clock& clock) {
  // Every file is checked before the scope is touched, so the lists are rebuilt only from valid
  // records.
  for (const SourceFile& file : files) {
    ORBEL_TRY(validate_source_file_record(file));
  }
  ReadScope& read = scope.read_scope;
  // Existing source files are replaced and not extended. An empty span therefore removes them all.
  read.source_file_ids.clear();
  read.frozen_source_files.clear();
  for (const SourceFile& file : files) {
    read.source_file_ids.push_back(file.id);
    read.frozen_source_files.push_back(frozen_source_file_from(file));
  }
  // The freeze time is shared by the whole read scope, so documents and Blocks get the new time
  // too although their snapshots are not renewed here.
  read.frozen_at = clock.now();
  // Validation catches what the loops let through, such as the same file given twice or a file
  // still being parsed. The clock is read again, so a clock that steps back between the two
  // readings gives a not-frozen error.
  ORBEL_TRY(validate_task_scope(scope, clock.now()));
  return scope;
}

}  // namespace orbel::core
