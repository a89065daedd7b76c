#pragma once
// The rules that make a task scope durable: every readable document, block and source file has
// a frozen snapshot, writes stay inside reads, and level, write mode, anchor, text selection,
// actions and conversation seed fit together. Also the rules of a workspace task's discovery.
//
// Pure checks: they read their arguments, change nothing and answer the first failing rule as a
// `DomainError` (`InvalidTaskScope` with a fixed reason text, or `ScopeNotFrozen`).
//
// When a scope is frozen it is checked with `validate_task_scope` against the current time.
// A stored scope read back is checked with `validate_stored_task_scope`, which leaves out the
// "frozen at or before now" rule: a clock set back must not make stored tasks unreadable.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {

// Most candidates a workspace discovery retains, most initial candidates, the only accepted
// "maxResults", most queries and the longest query in bytes.
inline constexpr std::size_t kDiscoveryCandidateLimit = 64;
inline constexpr std::size_t kDiscoveryInitialCandidateLimit = 16;
inline constexpr std::uint64_t kDiscoveryMaxResults = 16;
inline constexpr std::size_t kDiscoveryQueryLimit = 4;
inline constexpr std::size_t kDiscoveryQueryBytes = 512;

// 64 bytes, each 0-9 or a-f.
bool is_lower_hex64(std::string_view text);
// 64 bytes, each 0-9, a-f or A-F.
bool is_hex64(std::string_view text);

// The set of `ids` (views into them), or `InvalidTaskScope` "{label} IDs must be non-empty and
// unique" when one is blank or appears twice (byte for byte). An empty list gives the empty set.
std::expected<std::unordered_set<std::string_view>, DomainError> collect_unique_ids(
    std::span<const std::string> ids, std::string_view label);

// The scope rules in order; the first failure is returned:
//  1. "frozenAt" after `now`: `ScopeNotFrozen` (equal passes);
//  2. blank task id or instruction;
//  3. the five id lists unique and non-blank ("read document", "read Block", "read source
//     file", "write document", "write Block");
//  4.-8. frozen documents, blocks and source files valid, unique, readable and complete;
//  9. writes inside reads; 10. the anchor writable with adjacent insertion;
//  11. a "document" task writes only after its anchor; 12. the write mode's contract;
//  13. the text selection matches the read (and write) blocks of its one frozen document, each
//      block's "sourceHash" is 64 lowercase hexadecimal digits (read checks compare it exactly,
//      so an upper-case one could never match) and its range fits its source length, and some
//      block selects content;
//  14. the conversation seed names a task, a message and a SHA-256 content hash.
std::expected<void, DomainError> validate_task_scope(const TaskScope& scope, Timestamp now);

// `validate_task_scope` without rule 1, for scopes read back from storage.
std::expected<void, DomainError> validate_stored_task_scope(const TaskScope& scope);

// For freezing a scope whose text selection was taken from `document`: `validate_task_scope`,
// then `check_selection_snapshot_current` against the document, so that a selection whose
// offsets split a character or whose hashes do not match the document is refused before the
// task is stored rather than on its first read. Without a selection, `validate_task_scope`.
std::expected<void, DomainError> validate_new_task_scope(const TaskScope& scope,
                                                         const Document& selection_document,
                                                         Timestamp now);

// Freezes the task's source files into `scope`, given in the order the task lists them: each
// record must pass `validate_source_file_record` (the first failure is answered); the read
// scope's "sourceFileIds" and "frozenSourceFiles" become the records' ids and snapshots in that
// order; "frozenAt" becomes `clock.now()`; then the scope must pass `validate_task_scope` at a
// second reading of the clock. Answers the scope, or the error (the scope is dropped).
std::expected<TaskScope, DomainError> freeze_task_source_files(TaskScope scope,
                                                               std::span<const SourceFile> files,
                                                               const Clock& clock);

// The discovery rules of a workspace task (level "workspace", one collection, "maxResults" 16,
// at most 4 unique trimmed queries of at most 512 bytes, 1 to 64 unique candidates, approvals
// among them, read sources among the approved ones); the first failure is returned.
std::expected<void, DomainError> validate_workspace_discovery(const TaskScope& scope);

// Puts `discovery` into `scope` and answers the scope when `validate_workspace_discovery`
// passes; otherwise its error (the scope is dropped).
std::expected<TaskScope, DomainError> replace_discovery_scope(TaskScope scope,
                                                              DiscoveryScope discovery);

}  // namespace orbel::core
