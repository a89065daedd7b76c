#pragma once
// Moving a whole workspace's content from one workspace database into another: the guest claim
// bundle (notebooks, documents with their blocks, knowledge-source files with their chunks, and
// image attachments), read out of a guest or recovered workspace, checked, and imported into an
// account or guest workspace keeping every id.
//
// The bundle lives in memory only, between reading it and importing it. Neither side touches
// the stored files it describes: the caller copies them into the target profile first and hands
// the import the new path of every source file and attachment.
//
// Errors are StorageError: Sqlite for database failures, Serialization for a stored change set
// that does not read, NotFound / AlreadyExists with the entities named below, and InvalidData
// with the exact texts named below.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/attachments.hpp"
#include "orbel/storage/documents/notebook_record.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Local bounds, the same for reading and checking a bundle.
inline constexpr std::size_t kMaxBundleSources = 100'000;
inline constexpr std::size_t kMaxBundleSourceChunks = 1'000'000;
inline constexpr std::size_t kMaxBundleAttachments = 100'000;
inline constexpr std::size_t kMaxBundleDocuments = 10'000;
inline constexpr std::size_t kMaxBundleBlocks = 1'000'000;

struct WorkspaceSnapshot {
  std::uint32_t schema_version = 2;  // 1 (no notebooks) or 2
  std::string source_workspace_id;
  std::string inbox_document_id;
  std::vector<Notebook> notebooks;        // deleted ones included
  std::vector<core::Document> documents;  // with all their blocks
  friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
};

struct GuestClaimSource {
  SourceFile source;
  std::vector<SourceChunk> chunks;
  friend bool operator==(const GuestClaimSource&, const GuestClaimSource&) = default;
};

struct WorkspaceSnapshotBundle {
  std::uint32_t schema_version = 3;  // 1, 2 or 3; only 3 carries attachments
  WorkspaceSnapshot snapshot;
  std::vector<GuestClaimSource> sources;
  std::vector<Attachment> attachments;
  friend bool operator==(const WorkspaceSnapshotBundle&, const WorkspaceSnapshotBundle&) = default;
};

class CheckedWorkspaceSnapshotBundle;

// Nothing when the bundle keeps its schema and its references; else the first failing rule's
// error (InvalidData with the bundle's fixed texts, or the record checks' own errors). No I/O.
StorageStatus validate_workspace_snapshot_bundle(const WorkspaceSnapshotBundle& bundle);

// The bundle, once `validate_workspace_snapshot_bundle` passes it, as a checked bundle.
StorageResult<CheckedWorkspaceSnapshotBundle> check_workspace_snapshot_bundle(
    WorkspaceSnapshotBundle bundle);

// A bundle that has passed its checks and cannot change since: only the check makes one, and
// it lends its content read-only. Whoever is handed one need not check it again, which spares
// the claim a second pass over every block and chunk of a large workspace.
class CheckedWorkspaceSnapshotBundle {
 public:
  const WorkspaceSnapshotBundle& get() const { return bundle_; }
  const WorkspaceSnapshotBundle& operator*() const { return bundle_; }
  const WorkspaceSnapshotBundle* operator->() const { return &bundle_; }
  operator const WorkspaceSnapshotBundle&() const { return bundle_; }  // NOLINT: a view of it
  // Gives the content up for changing; it is no longer checked.
  WorkspaceSnapshotBundle release() && { return std::move(bundle_); }

 private:
  friend StorageResult<CheckedWorkspaceSnapshotBundle> check_workspace_snapshot_bundle(
      WorkspaceSnapshotBundle bundle);
  explicit CheckedWorkspaceSnapshotBundle(WorkspaceSnapshotBundle bundle)
      : bundle_(std::move(bundle)) {}
  WorkspaceSnapshotBundle bundle_;
};

// Source-file id -> new stored path, and attachment id -> new stored path.
using ClaimPathMap = std::map<std::string, std::string, std::less<>>;

// The repository's workspace as a version 2 snapshot: its notebooks (by created_at, then id)
// and its documents (favourites first, then newest update, then id), each loaded in full. Reads
// only; opens no transaction.
StorageResult<WorkspaceSnapshot> build_workspace_snapshot(DocumentRepository& repository);

// The one image block of `snapshot` that points at `attachment` (kind image, properties
// "attachmentId" equal to its id): none when no block does; InvalidData "guest claim attachment
// {id} is referenced by multiple active image blocks" for two or more; InvalidData "guest claim
// attachment {id} has an inconsistent active image reference" when the block's document is not
// the attachment's or its "mediaType" differs. Else a copy of the attachment whose block id is
// that block's.
StorageResult<std::optional<Attachment>> resolve_attachment_image_block(
    const WorkspaceSnapshot& snapshot, const Attachment& attachment);

// The repository's workspace as a version 3 bundle, checked with
// `validate_workspace_snapshot_bundle` before it is returned. The counts are taken before any
// row of their kind is read: more than 100000 source files ("guest claim source count exceeds
// its local bound"), 1000000 chunks ("guest claim source chunk count exceeds its local bound")
// or 100000 attachments ("guest claim attachment count exceeds its local bound") refuse the
// workspace. An attachment row that no image block points at is left out. Reads only.
StorageResult<CheckedWorkspaceSnapshotBundle> build_guest_claim_bundle(
    DocumentRepository& repository);

// What a guest profile keeps of its workspace when it is merged into another profile: exactly
// `build_guest_claim_bundle` of its open repository.
StorageResult<CheckedWorkspaceSnapshotBundle> retain_merged_guest_claim(
    DocumentRepository& repository);

// The digest of a validated bundle, independent of where its files are stored and of the order
// its rows were read in: 64 lowercase hexadecimal digits of SHA-256 over the bundle's canonical
// text, compact JSON
//   {"schemaVersion":..,"snapshot":{"schemaVersion":..,"sourceWorkspaceId":..,
//    "inboxDocumentId":..,"notebooks":[..],"documents":[..]},
//    "sources":[{"source":{..},"chunks":[..]},..],"attachments":[{..},..]}
// where notebooks, documents, sources and attachments are sorted by id (byte order), chunks by
// ordinal then id, blocks keep their order; notebooks, documents and chunks are in their own JSON
// forms (absent optional members left out), and a source file or an attachment is its JSON
// object without "localPath", members in byte order of their names. The text is fed to the hash
// piece by piece and never held whole. A bundle that fails `validate_workspace_snapshot_bundle`
// answers that error and is not hashed. No I/O.
StorageResult<std::string> workspace_snapshot_bundle_digest(const WorkspaceSnapshotBundle& bundle);
// The same digest of a bundle already checked: it is not checked again.
std::string workspace_snapshot_bundle_digest(const CheckedWorkspaceSnapshotBundle& bundle);

// The bundle's documents with their workspace id set to `target_workspace_id`, in bundle order,
// leaving out the snapshot's Inbox when it is pristine (one empty paragraph of version 1 at
// revision 0, no parent, notebook or children): it holds nothing the user wrote.
std::vector<core::Document> rebase_guest_documents(const WorkspaceSnapshotBundle& bundle,
                                                   std::string_view target_workspace_id);

// Imports the bundle into the repository's workspace keeping every id, in one "BEGIN IMMEDIATE"
// transaction; on any failure nothing of the bundle stays. Before the transaction: the bundle is
// validated; InvalidData "claimed guest bundle must come from another profile" when its
// workspace is the repository's; "guest claim source path mapping is incomplete" / "guest claim
// attachment path mapping is incomplete" unless a map's keys are exactly the bundle's ids;
// "... mapping is invalid" for a mapped path blank or holding NUL. Inside: a record that exists
// with other content is AlreadyExists ("notebook", "document", "block", "source file", "source
// chunk", "attachment"); one that exists equal is left alone, and so is a document that the
// target carried forward only by its own change sets from the bundle's revision. New notebooks
// get a create (or, when deleted, delete) notebook mutation on the repository's device; new
// documents sync_status 'local'. Repeating a committed import writes nothing. `clock` stamps
// the new block and attachment rows.
StorageStatus import_claimed_guest_bundle(DocumentRepository& repository,
                                          const WorkspaceSnapshotBundle& bundle,
                                          const ClaimPathMap& source_paths,
                                          const ClaimPathMap& attachment_paths);
// The same import of a bundle already checked: it is not checked again.
StorageStatus import_claimed_guest_bundle(DocumentRepository& repository,
                                          const CheckedWorkspaceSnapshotBundle& bundle,
                                          const ClaimPathMap& source_paths,
                                          const ClaimPathMap& attachment_paths);

}  // namespace orbel::storage
