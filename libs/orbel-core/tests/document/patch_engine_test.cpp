#include "orbel/core/document/patch_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::core {
namespace {

using Kind = DomainError::Kind;
using Ops = std::vector<PatchOperation>;

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }
const Timestamp kCreated = at(1'700'000'000);
const Timestamp kNow = at(1'700'000'500);

BlockContent text_content(std::string text, BlockKind kind = BlockKind::Paragraph) {
  BlockContent content;
  content.kind = kind;
  content.content = std::move(text);
  return content;
}

Block make_block(std::string id, std::string text, BlockKind kind = BlockKind::Paragraph) {
  return *new_block_with_id(std::move(id), text_content(std::move(text), kind));
}

Document document_of(std::vector<Block> blocks) {
  Document doc;
  doc.id = "d";
  doc.workspace_id = "w";
  doc.notebook_id = "n";
  doc.title = "Notes";
  doc.revision = 5;
  doc.blocks = std::move(blocks);
  doc.created_at = kCreated;
  doc.updated_at = kCreated;
  return doc;
}

// Three paragraphs a, b, c: the document most cases start from.
Document abc() {
  return document_of({make_block("a", "alpha"), make_block("b", "beta"), make_block("c", "gamma")});
}

std::string hash_of(const Document& doc, std::string_view id) {
  return find_block(doc, id)->content_hash;
}

std::string ids_of(const Document& doc) {
  std::string out;
  for (const Block& block : doc.blocks) out += block.id + " ";
  return out;
}

std::expected<AppliedPatch, DomainError> apply_ops(const Document& doc, const Ops& ops) {
  FakeClock clock(kNow);
  return apply_patch_operations(doc, ops, clock);
}

DomainError text_error(Kind kind, std::string text) {
  return DomainError::with_text(kind, std::move(text));
}

const DomainError kAnchorHalves =
    text_error(Kind::InvalidBlockAnchor,
               "anchor ID and expected Hash must either both be present or both be absent");

// ---- refusals ---------------------------------------------------------------------------------

struct Refusal {
  const char* name;
  Document doc;
  Ops ops;
  DomainError expected;
};

std::vector<Refusal> refusals() {
  const Document base = abc();
  const std::string ha = hash_of(base, "a");
  const std::string hb = hash_of(base, "b");
  const std::string hc = hash_of(base, "c");
  Block x = make_block("x", "new");

  Block blank_id = make_block("  ", "new");
  Block version_zero = x;
  version_zero.version = 0;
  Block wrong_hash = x;
  wrong_hash.content_hash = ha;
  Block invalid_todo = x;
  invalid_todo.kind = BlockKind::Todo;
  invalid_todo.properties = JsonObject{{"checked", "yes"}};
  refresh_block_hash(invalid_todo);
  Block existing = base.blocks[1];

  Document duplicated = base;
  duplicated.blocks.push_back(base.blocks[0]);
  Document one_block = document_of({make_block("a", "alpha")});
  Document at_max_revision = base;
  at_max_revision.revision = kMaxInt64;
  Document at_max_version = base;
  at_max_version.blocks[0].version = kMaxInt64;
  Document favourite = base;
  favourite.is_favorite = true;
  Document archived = base;
  archived.status = DocumentStatus::Archived;

  BlockContent invalid = text_content("x", BlockKind::Todo);
  invalid.properties = JsonObject{{"checked", 1}};

  return {
      // Stage 1: the list as a whole.
      {"empty_list", base, {}, DomainError::of(Kind::EmptyPatch)},
      {"empty_list_before_source_check", duplicated, {}, DomainError::of(Kind::EmptyPatch)},
      {"replace_and_move_same_block",
       base,
       {ReplaceBlock{"a", ha, text_content("A")}, MoveBlock{"a", ha, "c", hc}},
       text_error(Kind::DuplicateTarget, "a")},
      {"delete_twice",
       base,
       {DeleteBlock{"b", hb}, DeleteBlock{"b", hb}},
       text_error(Kind::DuplicateTarget, "b")},
      {"insert_then_replace_inserted",
       base,
       {InsertBlock{{}, {}, x}, ReplaceBlock{"x", x.content_hash, text_content("X")}},
       text_error(Kind::DuplicateTarget, "x")},
      {"insert_same_id_twice",
       base,
       {InsertBlock{{}, {}, x}, InsertBlock{"a", ha, x}},
       text_error(Kind::DuplicateTarget, "x")},
      {"rename_and_status",
       base,
       {RenameDocument{"Notes", "New"},
        SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived}},
       DomainError::of(Kind::DuplicateDocumentMetadata)},
      {"insert_anchor_without_hash", base, {InsertBlock{"a", {}, x}}, kAnchorHalves},
      {"insert_hash_without_anchor", base, {InsertBlock{{}, ha, x}}, kAnchorHalves},
      {"insert_anchor_of_three_spaces", base, {InsertBlock{"   ", ha, x}}, kAnchorHalves},
      {"insert_hash_of_ideographic_space",
       base,
       {InsertBlock{"a", "\xE3\x80\x80", x}},
       kAnchorHalves},
      {"move_anchor_without_hash", base, {MoveBlock{"a", ha, "b", {}}}, kAnchorHalves},
      {"move_after_itself",
       base,
       {MoveBlock{"a", ha, "a", ha}},
       text_error(Kind::InvalidBlockAnchor, "a Block cannot be positioned after itself")},
      {"inserted_id_blank",
       base,
       {InsertBlock{{}, {}, blank_id}},
       DomainError::invalid_block("inserted Block ID must not be empty")},
      {"inserted_version_zero",
       base,
       {InsertBlock{{}, {}, version_zero}},
       DomainError::invalid_block("inserted Block version must be positive")},
      {"inserted_content_invalid",
       base,
       {InsertBlock{{}, {}, invalid_todo}},
       DomainError::invalid_block("todo.checked must be a boolean")},
      {"inserted_hash_mismatch",
       base,
       {InsertBlock{{}, {}, wrong_hash}},
       DomainError::invalid_block("inserted Block Hash does not match its content")},
      {"inserted_id_exists",
       base,
       {InsertBlock{{}, {}, existing}},
       text_error(Kind::BlockAlreadyExists, "b")},
      {"malformed_later_operation_before_stale_earlier_one",
       base,
       {ReplaceBlock{"a", "stale", text_content("A")}, InsertBlock{{}, {}, version_zero}},
       DomainError::invalid_block("inserted Block version must be positive")},
      {"second_metadata_before_stale_guard",
       base,
       {RenameDocument{"stale", "x"}, SetDocumentFavorite{false, true}},
       DomainError::of(Kind::DuplicateDocumentMetadata)},

      // Stage 2: the source document.
      {"source_with_duplicate_ids",
       duplicated,
       {RenameDocument{"Notes", "Other"}},
       text_error(Kind::NonTargetChanged, "the source document contains duplicate Block IDs")},

      // Stage 3: each operation against the state the earlier ones left.
      {"replace_unknown_block",
       base,
       {ReplaceBlock{"zz", ha, text_content("A")}},
       text_error(Kind::BlockNotFound, "zz")},
      {"replace_stale",
       base,
       {ReplaceBlock{"a", hb, text_content("A")}},
       DomainError::stale_block_hash("a", hb, ha)},
      {"replacement_validated_before_lookup",
       base,
       {ReplaceBlock{"zz", ha, invalid}},
       DomainError::invalid_block("todo.checked must be a boolean")},
      {"insert_anchor_stale",
       base,
       {InsertBlock{"b", ha, x}},
       DomainError::stale_block_hash("b", ha, hb)},
      {"insert_anchor_unknown",
       base,
       {InsertBlock{"q", ha, x}},
       text_error(Kind::BlockNotFound, "q")},
      {"insert_anchor_deleted_earlier",
       base,
       {DeleteBlock{"b", hb}, InsertBlock{"b", hb, x}},
       text_error(Kind::BlockNotFound, "b")},
      {"anchor_hash_changed_earlier",
       base,
       {ReplaceBlock{"a", ha, text_content("A")}, InsertBlock{"a", ha, x}},
       DomainError::stale_block_hash("a", ha, make_block("a", "A").content_hash)},
      {"delete_stale", base, {DeleteBlock{"c", ha}}, DomainError::stale_block_hash("c", ha, hc)},
      {"move_first_block_to_first",
       base,
       {MoveBlock{"a", ha, {}, {}}},
       text_error(Kind::NoOpBlockMove, "a")},
      {"move_after_current_predecessor",
       base,
       {MoveBlock{"c", hc, "b", hb}},
       text_error(Kind::NoOpBlockMove, "c")},
      {"move_anchor_stale",
       base,
       {MoveBlock{"a", ha, "c", hb}},
       DomainError::stale_block_hash("c", hb, hc)},
      {"move_stale_block_before_anchor",
       base,
       {MoveBlock{"a", hb, "q", hb}},
       DomainError::stale_block_hash("a", hb, ha)},
      {"rename_stale",
       base,
       {RenameDocument{"notes", "x"}},
       DomainError::of(Kind::StaleDocumentTitle)},
      {"rename_expected_title_not_trimmed",
       base,
       {RenameDocument{"Notes ", "x"}},
       DomainError::of(Kind::StaleDocumentTitle)},
      {"rename_to_spaces",
       base,
       {RenameDocument{"Notes", "   "}},
       DomainError::of(Kind::InvalidDocumentTitle)},
      {"rename_to_unicode_white_space",
       base,
       {RenameDocument{"Notes", "\t\xE3\x80\x80\xC2\xA0\n"}},
       DomainError::of(Kind::InvalidDocumentTitle)},
      {"favorite_stale",
       base,
       {SetDocumentFavorite{true, false}},
       DomainError::of(Kind::StaleDocumentFavorite)},
      {"favorite_no_op",
       favourite,
       {SetDocumentFavorite{true, true}},
       DomainError::of(Kind::NoOpDocumentFavorite)},
      {"status_stale",
       base,
       {SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Deleted}},
       DomainError::of(Kind::StaleDocumentStatus)},
      {"status_no_op",
       archived,
       {SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Archived}},
       DomainError::of(Kind::NoOpDocumentStatus)},
      {"parent_stale", base, {MoveDocument{"p", {}}}, DomainError::of(Kind::StaleDocumentParent)},
      {"parent_empty_text_is_not_absent",
       base,
       {MoveDocument{"", "p"}},
       DomainError::of(Kind::StaleDocumentParent)},
      {"parent_both_absent", base, {MoveDocument{}}, DomainError::of(Kind::NoOpDocumentMove)},
      {"first_failing_operation_wins",
       base,
       {DeleteBlock{"a", ha}, RenameDocument{"stale", "x"},
        ReplaceBlock{"b", ha, text_content("")}},
       DomainError::of(Kind::StaleDocumentTitle)},
      {"replaced_version_overflow",
       at_max_version,
       {ReplaceBlock{"a", ha, text_content("A")}},
       text_error(Kind::BlockVersionOverflow, "a")},
      {"moved_version_overflow",
       at_max_version,
       {MoveBlock{"a", ha, "b", hb}},
       text_error(Kind::BlockVersionOverflow, "a")},

      // Stage 4: the result.
      {"delete_only_block",
       one_block,
       {DeleteBlock{"a", hash_of(one_block, "a")}},
       DomainError::of(Kind::EmptyDocument)},
      {"delete_every_block",
       base,
       {DeleteBlock{"a", ha}, DeleteBlock{"b", hb}, DeleteBlock{"c", hc}},
       DomainError::of(Kind::EmptyDocument)},
      {"revision_overflow",
       at_max_revision,
       {RenameDocument{"Notes", "x"}},
       DomainError::of(Kind::RevisionOverflow)},
  };
}

TEST(PatchEngine, Refusals) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.name);
    const Document before = c.doc;
    const Ops ops_before = c.ops;
    auto applied = apply_ops(c.doc, c.ops);
    ASSERT_FALSE(applied) << ids_of(applied->document);
    EXPECT_EQ(applied.error().debug_string(), c.expected.debug_string());
    EXPECT_EQ(applied.error(), c.expected);
    // Nothing is applied in part: the inputs are as they were.
    EXPECT_EQ(c.doc, before);
    EXPECT_TRUE(patch_operations_eq(c.ops, ops_before));
  }
}

TEST(PatchEngine, RefusalMessages) {
  const Document base = abc();
  struct Case {
    Ops ops;
    std::string message;
  };
  const Case cases[] = {
      {{DeleteBlock{"a", "h"}}, "block a changed after the task started"},
      {{MoveBlock{"a", hash_of(base, "a"), "a", "h"}},
       "block anchor is invalid: a Block cannot be positioned after itself"},
      {{InsertBlock{"a", {}, make_block("x", "")}},
       "block anchor is invalid: anchor ID and expected Hash must either both be present or both "
       "be absent"},
      {{MoveBlock{"a", hash_of(base, "a"), {}, {}}},
       "block a cannot be moved to its current position"},
  };
  for (const Case& c : cases) {
    auto applied = apply_ops(base, c.ops);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().to_string(), c.message);
  }
}

// ---- accepted patches -------------------------------------------------------------------------

struct Acceptance {
  const char* name;
  Document doc;
  Ops ops;
  std::function<void(const Document& source, const AppliedPatch& applied)> check;
};

std::vector<Acceptance> acceptances() {
  const Document base = abc();
  const std::string ha = hash_of(base, "a");
  const std::string hb = hash_of(base, "b");
  const std::string hc = hash_of(base, "c");
  const Block x = make_block("x", "new");
  const Block y = make_block("y", "newer");
  const Document one_block = document_of({make_block("a", "alpha")});
  const Document empty = document_of({});
  Document negative = base;
  negative.revision = -1;

  return {
      {"insert_without_anchor_goes_first",
       base,
       {InsertBlock{{}, {}, x}},
       [](const Document&, const AppliedPatch& r) {
         EXPECT_EQ(ids_of(r.document), "x a b c ");
         EXPECT_EQ(r.document.blocks[0], make_block("x", "new"));  // kept exactly as given
       }},
      {"insert_after_anchor",
       base,
       {InsertBlock{"b", hb, x}},
       [](const Document&, const AppliedPatch& r) { EXPECT_EQ(ids_of(r.document), "a b x c "); }},
      {"insert_after_block_inserted_earlier",
       base,
       {InsertBlock{"c", hc, x}, InsertBlock{"x", x.content_hash, y}},
       [](const Document&, const AppliedPatch& r) { EXPECT_EQ(ids_of(r.document), "a b c x y "); }},
      {"insert_into_empty_document",
       empty,
       {InsertBlock{{}, {}, x}},
       [](const Document&, const AppliedPatch& r) { EXPECT_EQ(ids_of(r.document), "x "); }},
      {"metadata_patch_on_empty_document",
       empty,
       {RenameDocument{"Notes", "Empty"}},
       [](const Document&, const AppliedPatch& r) {
         EXPECT_TRUE(r.document.blocks.empty());
         EXPECT_EQ(r.document.title, "Empty");
       }},
      {"replace_only_block",
       one_block,
       {ReplaceBlock{"a", hash_of(one_block, "a"), text_content("A")}},
       [](const Document&, const AppliedPatch& r) {
         EXPECT_EQ(r.document.blocks[0].content, "A");
       }},
      {"replace_sets_the_content_part_and_rehashes",
       base,
       {ReplaceBlock{"b", hb, text_content("Heading", BlockKind::Heading2)}},
       [](const Document& s, const AppliedPatch& r) {
         const Block& b = r.document.blocks[1];
         EXPECT_EQ(b.id, "b");
         EXPECT_EQ(b.kind, BlockKind::Heading2);
         EXPECT_EQ(b.content, "Heading");
         EXPECT_EQ(b.version, s.blocks[1].version + 1);
         EXPECT_EQ(b.content_hash, block_hash(b));
         EXPECT_NE(b.content_hash, s.blocks[1].content_hash);
       }},
      {"replace_with_equal_content_still_raises_version",
       base,
       {ReplaceBlock{"a", ha, text_content("alpha")}},
       [](const Document& s, const AppliedPatch& r) {
         EXPECT_EQ(r.document.blocks[0].content_hash, s.blocks[0].content_hash);
         EXPECT_EQ(r.document.blocks[0].version, 2);
       }},
      {"move_to_first",
       base,
       {MoveBlock{"c", hc, {}, {}}},
       [](const Document&, const AppliedPatch& r) { EXPECT_EQ(ids_of(r.document), "c a b "); }},
      {"move_down_after_anchor",
       base,
       {MoveBlock{"a", ha, "c", hc}},
       [](const Document& s, const AppliedPatch& r) {
         EXPECT_EQ(ids_of(r.document), "b c a ");
         EXPECT_EQ(r.document.blocks[2].content_hash, s.blocks[0].content_hash);
         EXPECT_EQ(r.document.blocks[2].version, 2);
       }},
      {"move_up_after_anchor",
       base,
       {MoveBlock{"c", hc, "a", ha}},
       [](const Document&, const AppliedPatch& r) { EXPECT_EQ(ids_of(r.document), "a c b "); }},
      {"rename_trims_white_space",
       base,
       {RenameDocument{"Notes", "  Word \xE3\x80\x80"}},
       [](const Document&, const AppliedPatch& r) {
         EXPECT_EQ(r.document.title, "Word");
         EXPECT_TRUE(
             patch_operations_eq(r.inverse_operations, Ops{RenameDocument{"Word", "Notes"}}));
       }},
      {"rename_to_current_title",
       base,
       {RenameDocument{"Notes", "Notes"}},
       [](const Document&, const AppliedPatch& r) { EXPECT_EQ(r.document.title, "Notes"); }},
      {"three_operations_raise_revision_once",
       base,
       {DeleteBlock{"a", ha}, SetDocumentFavorite{false, true}, InsertBlock{{}, {}, x}},
       [](const Document& s, const AppliedPatch& r) {
         EXPECT_EQ(r.document.revision, s.revision + 1);
         EXPECT_EQ(ids_of(r.document), "x b c ");
         EXPECT_TRUE(r.document.is_favorite);
       }},
      {"negative_revision_rises_by_one",
       negative,
       {SetDocumentFavorite{false, true}},
       [](const Document&, const AppliedPatch& r) { EXPECT_EQ(r.document.revision, 0); }},
      {"targets_in_byte_order_each_once",
       base,
       {ReplaceBlock{"b", hb, text_content("B")}, DeleteBlock{"a", ha}, InsertBlock{"c", hc, x},
        MoveBlock{"c", hc, {}, {}}},
       [](const Document&, const AppliedPatch& r) {
         EXPECT_EQ(r.target_block_ids, (std::vector<std::string>{"a", "b", "c", "x"}));
       }},
      {"anchor_is_not_a_target",
       base,
       {InsertBlock{"a", ha, x}},
       [](const Document&, const AppliedPatch& r) {
         EXPECT_EQ(r.target_block_ids, (std::vector<std::string>{"x"}));
       }},
      {"metadata_and_untouched_fields",
       base,
       {MoveDocument{{}, "parent"}},
       [](const Document& s, const AppliedPatch& r) {
         EXPECT_EQ(r.document.parent_document_id, "parent");
         EXPECT_TRUE(r.target_block_ids.empty());
         EXPECT_EQ(r.document.blocks, s.blocks);
         EXPECT_EQ(r.document.id, s.id);
         EXPECT_EQ(r.document.workspace_id, s.workspace_id);
         EXPECT_EQ(r.document.notebook_id, s.notebook_id);
         EXPECT_EQ(r.document.created_at, s.created_at);
         EXPECT_EQ(r.document.updated_at, kNow);
       }},
  };
}

TEST(PatchEngine, AcceptedPatches) {
  for (const Acceptance& c : acceptances()) {
    SCOPED_TRACE(c.name);
    const Document before = c.doc;
    auto applied = apply_ops(c.doc, c.ops);
    ASSERT_TRUE(applied) << applied.error().debug_string();
    EXPECT_EQ(applied->document.revision, c.doc.revision + 1);
    EXPECT_EQ(applied->document.updated_at, kNow);
    c.check(c.doc, *applied);
    EXPECT_EQ(c.doc, before);
  }
}

// ---- change sets ------------------------------------------------------------------------------

TEST(PatchEngine, ChangeSetsAreCheckedAgainstTheDocumentFirst) {
  const Document base = abc();
  const Timestamp created = at(1'600'000'000);  // earlier than the document's own times
  const ChangeSet valid{"c1",
                        "w",
                        "d",
                        "dev",
                        5,
                        ChangeActor::Agent,
                        "t1",
                        std::nullopt,
                        {SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived}},
                        created};
  struct Case {
    const char* name;
    std::function<void(ChangeSet&)> change;
    DomainError expected;
  };
  const Case cases[] = {
      {"other_document", [](ChangeSet& c) { c.document_id = "e"; },
       DomainError::of(Kind::ChangeSetDocumentMismatch)},
      {"same_document_other_workspace", [](ChangeSet& c) { c.workspace_id = "v"; },
       DomainError::of(Kind::ChangeSetDocumentMismatch)},
      {"mismatch_before_revision",
       [](ChangeSet& c) {
         c.document_id = "e";
         c.base_revision = 1;
       },
       DomainError::of(Kind::ChangeSetDocumentMismatch)},
      {"older_base_revision", [](ChangeSet& c) { c.base_revision = 3; },
       DomainError::revision_conflict(3, 5)},
      {"empty_operations_after_identity_checks", [](ChangeSet& c) { c.operations.clear(); },
       DomainError::of(Kind::EmptyPatch)},
      {"engine_error_unchanged",
       [](ChangeSet& c) {
         c.operations = {RenameDocument{"stale", "x"}};
       },
       DomainError::of(Kind::StaleDocumentTitle)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSet change_set = valid;
    c.change(change_set);
    auto applied = apply_change_set(base, change_set);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().debug_string(), c.expected.debug_string());
  }
  ChangeSet older = valid;
  older.base_revision = 3;
  EXPECT_EQ(apply_change_set(base, older).error().to_string(),
            "document revision conflict: expected 3, found 5");

  auto applied = apply_change_set(base, valid);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  EXPECT_EQ(applied->document.updated_at, created);  // the change set's time, not the clock's
  EXPECT_EQ(applied->document.revision, 6);
  EXPECT_EQ(applied->document.status, DocumentStatus::Archived);
}

// ---- inverse operations -----------------------------------------------------------------------

TEST(PatchEngine, InverseOperationForms) {
  Document base = abc();
  base.parent_document_id = "p";
  const std::string ha = hash_of(base, "a");
  const std::string hb = hash_of(base, "b");
  const std::string hc = hash_of(base, "c");
  const Block x = make_block("x", "new");
  BlockContent replacement = text_content("B", BlockKind::Quote);
  replacement.markdown_source = "> B";
  const std::string hb_new = block_hash(replacement);
  const Block removed_b = base.blocks[1];

  struct Case {
    const char* name;
    Ops ops;
    Ops inverse;
  };
  const Case cases[] = {
      {"replace",
       {ReplaceBlock{"b", hb, replacement}},
       {ReplaceBlock{"b", hb_new, block_content_of(base.blocks[1])}}},
      {"insert", {InsertBlock{"a", ha, x}}, {DeleteBlock{"x", x.content_hash}}},
      {"delete_middle", {DeleteBlock{"b", hb}}, {InsertBlock{"a", ha, removed_b}}},
      {"delete_first", {DeleteBlock{"a", ha}}, {InsertBlock{{}, {}, base.blocks[0]}}},
      {"move_to_first", {MoveBlock{"c", hc, {}, {}}}, {MoveBlock{"c", hc, "b", hb}}},
      {"move_the_first", {MoveBlock{"a", ha, "c", hc}}, {MoveBlock{"a", ha, {}, {}}}},
      {"rename", {RenameDocument{"Notes", " New "}}, {RenameDocument{"New", "Notes"}}},
      {"favorite", {SetDocumentFavorite{false, true}}, {SetDocumentFavorite{true, false}}},
      {"status",
       {SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Deleted}},
       {SetDocumentStatus{DocumentStatus::Deleted, DocumentStatus::Active}}},
      {"move_to_top_level", {MoveDocument{"p", {}}}, {MoveDocument{{}, "p"}}},
      {"move_under_other_parent", {MoveDocument{"p", "q"}}, {MoveDocument{"q", "p"}}},
      {"last_operation_inverted_first",
       {DeleteBlock{"a", ha}, ReplaceBlock{"b", hb, replacement}},
       {ReplaceBlock{"b", hb_new, block_content_of(base.blocks[1])},
        InsertBlock{{}, {}, base.blocks[0]}}},
      {"delete_after_block_replaced_earlier",
       {ReplaceBlock{"b", hb, replacement}, DeleteBlock{"c", hc}},
       {InsertBlock{"b", hb_new, base.blocks[2]},
        ReplaceBlock{"b", hb_new, block_content_of(base.blocks[1])}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = apply_ops(base, c.ops);
    ASSERT_TRUE(applied) << applied.error().debug_string();
    std::string got;
    std::string want;
    serialize_patch_operations(got, applied->inverse_operations);
    serialize_patch_operations(want, c.inverse);
    EXPECT_EQ(got, want);
  }
}

// The source as the inverse patch gives it back: blocks with their ids, content parts, hashes
// and order, the title (trimmed when the patch renamed), favourite flag, status and parent.
// Versions and the revision keep rising.
void expect_restored(const Document& source, const Document& restored, bool renamed = true) {
  ASSERT_EQ(ids_of(restored), ids_of(source));
  for (std::size_t i = 0; i < source.blocks.size(); ++i) {
    EXPECT_EQ(block_content_of(restored.blocks[i]), block_content_of(source.blocks[i]));
    EXPECT_EQ(restored.blocks[i].content_hash, source.blocks[i].content_hash);
    EXPECT_GE(restored.blocks[i].version, source.blocks[i].version);
  }
  EXPECT_EQ(restored.title, renamed ? trim_white_space(source.title) : source.title);
  EXPECT_EQ(restored.is_favorite, source.is_favorite);
  EXPECT_EQ(restored.status, source.status);
  EXPECT_EQ(restored.parent_document_id, source.parent_document_id);
  EXPECT_EQ(restored.notebook_id, source.notebook_id);
  EXPECT_GT(restored.revision, source.revision);
}

TEST(PatchEngine, InversesRestoreTheSource) {
  const Document base = abc();
  const std::string ha = hash_of(base, "a");
  const std::string hb = hash_of(base, "b");
  const std::string hc = hash_of(base, "c");
  const Block x = make_block("x", "new");
  const Block y = make_block("y", "", BlockKind::ThematicBreak);
  Document padded = base;
  padded.title = "  Padded\t";
  padded.is_favorite = true;
  padded.status = DocumentStatus::Archived;
  padded.parent_document_id = "p";
  Document one_block = document_of({make_block("a", "alpha")});

  struct Case {
    const char* name;
    Document doc;
    Ops ops;
  };
  const Case cases[] = {
      {"replace", base, {ReplaceBlock{"a", ha, text_content("A", BlockKind::Heading1)}}},
      {"insert_first", base, {InsertBlock{{}, {}, x}}},
      {"insert_last", base, {InsertBlock{"c", hc, x}}},
      {"delete_first", base, {DeleteBlock{"a", ha}}},
      {"delete_last", base, {DeleteBlock{"c", hc}}},
      {"move_first_to_last", base, {MoveBlock{"a", ha, "c", hc}}},
      {"move_last_to_first", base, {MoveBlock{"c", hc, {}, {}}}},
      {"rename_padded_title", padded, {RenameDocument{"  Padded\t", "Plain"}}},
      {"favorite", padded, {SetDocumentFavorite{true, false}}},
      {"status", padded, {SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Active}}},
      {"move_document", padded, {MoveDocument{"p", {}}}},
      {"every_kind_at_once",
       base,
       {InsertBlock{"b", hb, x}, MoveBlock{"a", ha, "x", x.content_hash}, DeleteBlock{"c", hc},
        ReplaceBlock{"b", hb, text_content("B")}, InsertBlock{{}, {}, y}, MoveDocument{{}, "top"}}},
      {"replace_only_block",
       one_block,
       {ReplaceBlock{"a", hash_of(one_block, "a"), text_content("")}}},
      {"delete_then_insert_in_its_place",
       one_block,
       {InsertBlock{"a", hash_of(one_block, "a"), x}, DeleteBlock{"a", hash_of(one_block, "a")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = apply_ops(c.doc, c.ops);
    ASSERT_TRUE(applied) << applied.error().debug_string();
    auto undone = apply_ops(applied->document, applied->inverse_operations);
    ASSERT_TRUE(undone) << undone.error().debug_string();
    const bool renamed = std::any_of(c.ops.begin(), c.ops.end(), [](const PatchOperation& op) {
      return std::holds_alternative<RenameDocument>(op);
    });
    expect_restored(c.doc, undone->document, renamed);
    EXPECT_EQ(undone->target_block_ids, applied->target_block_ids);
    // Undoing the undo gives the patched document back.
    auto redone = apply_ops(undone->document, undone->inverse_operations);
    ASSERT_TRUE(redone) << redone.error().debug_string();
    expect_restored(applied->document, redone->document, renamed);
  }
}

// Makes random patches that are valid by construction: each operation is drawn against the
// document the earlier operations of the same patch left, and applied alone to follow along.
class RandomPatches {
 public:
  explicit RandomPatches(std::uint32_t seed) : rng_(seed) {}

  // A patch of one to four operations for `doc`, and the document those operations give when
  // applied one at a time.
  std::pair<Ops, Document> next(const Document& doc) {
    Ops ops;
    Document working = doc;
    std::vector<std::string> targets;
    bool metadata = false;
    const std::size_t wanted = 1 + pick(4);
    for (std::size_t attempt = 0; ops.size() < wanted && attempt < 20; ++attempt) {
      auto op = draw(working, targets, metadata);
      if (!op) continue;
      auto step = apply_ops(working, {*op});
      EXPECT_TRUE(step) << step.error().debug_string();
      if (!step) break;
      working = step->document;
      ops.push_back(*op);
    }
    return {ops, working};
  }

 private:
  std::size_t pick(std::size_t n) { return rng_() % n; }

  BlockContent random_content() {
    static const BlockKind kinds[] = {BlockKind::Paragraph, BlockKind::Heading3, BlockKind::Quote,
                                      BlockKind::Todo, BlockKind::UnorderedListItem};
    BlockContent content = text_content("text " + std::to_string(pick(6)), kinds[pick(5)]);
    if (content.kind == BlockKind::Todo && pick(2) == 0) {
      content.properties = JsonObject{{"checked", pick(2) == 0}};
    }
    return content;
  }

  // A block that no operation of this patch names yet, or none.
  const Block* free_block(const Document& doc, const std::vector<std::string>& targets) {
    std::vector<const Block*> free;
    for (const Block& block : doc.blocks) {
      if (std::find(targets.begin(), targets.end(), block.id) == targets.end()) {
        free.push_back(&block);
      }
    }
    return free.empty() ? nullptr : free[pick(free.size())];
  }

  std::optional<PatchOperation> draw(const Document& doc, std::vector<std::string>& targets,
                                     bool& metadata) {
    switch (pick(8)) {
      case 0:
      case 1: {
        const Block* block = free_block(doc, targets);
        if (!block) return std::nullopt;
        targets.push_back(block->id);
        return ReplaceBlock{block->id, block->content_hash, random_content()};
      }
      case 2: {
        Block block = *new_block_with_id("n" + std::to_string(next_id_++), random_content());
        targets.push_back(block.id);
        if (doc.blocks.empty() || pick(3) == 0) return InsertBlock{{}, {}, block};
        const Block& anchor = doc.blocks[pick(doc.blocks.size())];
        return InsertBlock{anchor.id, anchor.content_hash, block};
      }
      case 3: {
        const Block* block = free_block(doc, targets);
        if (!block || doc.blocks.size() < 2) return std::nullopt;
        targets.push_back(block->id);
        return DeleteBlock{block->id, block->content_hash};
      }
      case 4: {
        const Block* block = free_block(doc, targets);
        if (!block || doc.blocks.size() < 2) return std::nullopt;
        std::size_t index = static_cast<std::size_t>(block - doc.blocks.data());
        std::size_t to = pick(doc.blocks.size() + 1);  // doc.blocks.size(): to the first place
        if (to == doc.blocks.size()) {
          if (index == 0) return std::nullopt;
          targets.push_back(block->id);
          return MoveBlock{block->id, block->content_hash, {}, {}};
        }
        if (to == index || to + 1 == index) return std::nullopt;
        targets.push_back(block->id);
        const Block& anchor = doc.blocks[to];
        return MoveBlock{block->id, block->content_hash, anchor.id, anchor.content_hash};
      }
      default:
        break;
    }
    if (metadata) return std::nullopt;
    metadata = true;
    switch (pick(4)) {
      case 0:
        return RenameDocument{doc.title, " Title " + std::to_string(pick(9)) + "\t"};
      case 1:
        return SetDocumentFavorite{doc.is_favorite, !doc.is_favorite};
      case 2: {
        auto status = static_cast<DocumentStatus>((static_cast<int>(doc.status) + 1 + pick(2)) % 3);
        return SetDocumentStatus{doc.status, status};
      }
      default: {
        std::vector<std::optional<std::string>> parents{std::nullopt, "p1", "p2"};
        std::erase(parents, doc.parent_document_id);
        return MoveDocument{doc.parent_document_id, parents[pick(parents.size())]};
      }
    }
  }

  std::mt19937 rng_;
  int next_id_ = 0;
};

TEST(PatchEngine, RandomPatchSequencesUndoStepByStep) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RandomPatches patches(seed);
    std::vector<Document> states{abc()};
    std::vector<Ops> undo;
    for (int i = 0; i < 120; ++i) {
      auto [ops, stepwise] = patches.next(states.back());
      if (ops.empty()) continue;
      auto applied = apply_ops(states.back(), ops);
      ASSERT_TRUE(applied) << applied.error().debug_string();
      // The patch as a whole does what its operations do one after another, with one revision.
      EXPECT_EQ(applied->document.blocks, stepwise.blocks);
      EXPECT_EQ(applied->document.title, stepwise.title);
      EXPECT_EQ(applied->document.is_favorite, stepwise.is_favorite);
      EXPECT_EQ(applied->document.status, stepwise.status);
      EXPECT_EQ(applied->document.parent_document_id, stepwise.parent_document_id);
      EXPECT_EQ(applied->document.revision, states.back().revision + 1);
      states.push_back(applied->document);
      undo.push_back(applied->inverse_operations);
    }
    ASSERT_GT(undo.size(), 100u);
    Document current = states.back();
    for (std::size_t i = undo.size(); i-- > 0;) {
      auto undone = apply_ops(current, undo[i]);
      ASSERT_TRUE(undone) << "undo " << i << ": " << undone.error().debug_string();
      expect_restored(states[i], undone->document);
      current = undone->document;
    }
  }
}

// ---- in place ---------------------------------------------------------------------------------

ChangeSet change_for(const Document& doc, const Ops& ops) {
  ChangeSet change;
  change.id = "change";
  change.workspace_id = doc.workspace_id;
  change.document_id = doc.id;
  change.device_id = "device";
  change.base_revision = doc.revision;
  change.operations = ops;
  change.created_at = kNow;
  return change;
}

// The in-place form against the copying one on the same change: the same refusal, or the same
// document, inverse operations and targets.
void expect_same_in_place(const Document& doc, const ChangeSet& change) {
  auto copied = apply_change_set(doc, change);
  Document changed = doc;
  auto in_place = apply_change_set_in_place(changed, change);
  ASSERT_EQ(copied.has_value(), in_place.has_value());
  if (!copied) {
    EXPECT_EQ(in_place.error(), copied.error()) << in_place.error().debug_string();
    return;
  }
  EXPECT_EQ(changed, copied->document);
  EXPECT_TRUE(patch_operations_eq(in_place->inverse_operations, copied->inverse_operations));
  EXPECT_EQ(in_place->target_block_ids, copied->target_block_ids);
}

TEST(PatchEngine, InPlaceAgreesWithTheCopy) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.name);
    expect_same_in_place(c.doc, change_for(c.doc, c.ops));
  }
  for (const Acceptance& c : acceptances()) {
    SCOPED_TRACE(c.name);
    expect_same_in_place(c.doc, change_for(c.doc, c.ops));
  }
  const Document base = abc();
  ChangeSet other_document = change_for(base, {RenameDocument{"Notes", "x"}});
  other_document.document_id = "elsewhere";
  expect_same_in_place(base, other_document);
  ChangeSet behind = change_for(base, {RenameDocument{"Notes", "x"}});
  behind.base_revision = base.revision - 1;
  expect_same_in_place(base, behind);

  RandomPatches patches(7);
  Document current = base;
  for (int i = 0; i < 120; ++i) {
    auto [ops, stepwise] = patches.next(current);
    if (ops.empty()) continue;
    SCOPED_TRACE(i);
    expect_same_in_place(current, change_for(current, ops));
    auto applied = apply_ops(current, ops);
    ASSERT_TRUE(applied);
    current = applied->document;
  }
}

// A paste sends a chain of insertions, each after the block the one before it inserted; the
// engine takes such a chain into the list in one step. Against the same operations applied one
// list at a time (where no chain forms), copied and in place: the same document and inverses,
// or the same refusal where a link of the chain names a stale hash or a missing block.
TEST(PatchEngine, ChainedInsertionsAgreeWithOneOperationAtATime) {
  // `n` new blocks, the first after `anchor` (none: at the top), each next after the one before.
  const auto chain = [](std::optional<Block> anchor, int n, std::string prefix) {
    Ops ops;
    std::optional<std::string> id, hash;
    if (anchor) id = anchor->id, hash = anchor->content_hash;
    for (int i = 0; i < n; ++i) {
      Block block = make_block(prefix + std::to_string(i), prefix + " text " + std::to_string(i));
      ops.push_back(InsertBlock{id, hash, block});
      id = block.id;
      hash = block.content_hash;
    }
    return ops;
  };
  const auto join = [](std::vector<Ops> parts) {
    Ops all;
    for (Ops& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Document base = abc();
  const Block& a = base.blocks[0];
  const Block& b = base.blocks[1];
  Ops stale = chain(b, 30, "s");
  std::get<InsertBlock>(stale[20]).expected_after_hash = a.content_hash;
  Ops missing = chain(b, 30, "m");
  std::get<InsertBlock>(missing[12]).after_block_id = "gone";
  Ops around_a_move = join({{MoveBlock{"c", hash_of(base, "c"), std::string("a"), a.content_hash}},
                            chain(base.blocks[2], 25, "v")});
  const Ops replace{ReplaceBlock{"b", b.content_hash, text_content("beta, edited")}};
  auto replaced = apply_ops(base, replace);
  ASSERT_TRUE(replaced);
  struct Case {
    std::string_view name;
    Ops ops;
  };
  const Case cases[] = {
      {"a paste after a middle block", chain(b, 40, "p")},
      {"a chain from the top", chain(std::nullopt, 40, "t")},
      {"two chains and a delete between",
       join({chain(a, 12, "x"), {DeleteBlock{"c", hash_of(base, "c")}}, chain(b, 12, "y")})},
      {"a replaced head, then the chain after it",
       join({replace, chain(*find_block(replaced->document, "b"), 20, "r")})},
      {"a chain after a moved block", around_a_move},
      {"a link with a stale hash", stale},
      {"a link naming a missing block", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One operation per list: each stands alone, so none is taken as part of a chain.
    Document stepped = base;
    Ops stepped_inverses;
    std::optional<DomainError> stepped_error;
    for (const PatchOperation& operation : c.ops) {
      auto applied = apply_ops(stepped, Ops{operation});
      if (!applied) {
        stepped_error = applied.error();
        break;
      }
      stepped = applied->document;
      stepped_inverses.insert(stepped_inverses.begin(), applied->inverse_operations.begin(),
                              applied->inverse_operations.end());
    }
    auto whole = apply_ops(base, c.ops);
    if (stepped_error) {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), *stepped_error) << whole.error().debug_string();
    } else {
      ASSERT_TRUE(whole) << whole.error().debug_string();
      EXPECT_EQ(ids_of(whole->document), ids_of(stepped));
      EXPECT_EQ(whole->document.blocks, stepped.blocks);
      EXPECT_TRUE(patch_operations_eq(whole->inverse_operations, stepped_inverses));
    }
    expect_same_in_place(base, change_for(base, c.ops));
  }
}

// ---- helpers ----------------------------------------------------------------------------------

TEST(PatchEngine, FindGuardedBlock) {
  Document doc = abc();
  doc.blocks.push_back(make_block("a", "second a"));
  const std::string ha = hash_of(doc, "a");
  EXPECT_EQ(find_guarded_block(doc.blocks, "b", hash_of(doc, "b")), 1u);
  EXPECT_EQ(find_guarded_block(doc.blocks, "a", ha), 0u);  // the first of that id
  EXPECT_EQ(find_guarded_block(doc.blocks, "a", doc.blocks[3].content_hash).error(),
            DomainError::stale_block_hash("a", doc.blocks[3].content_hash, ha));
  EXPECT_EQ(find_guarded_block(doc.blocks, "A", ha).error(), text_error(Kind::BlockNotFound, "A"));
  EXPECT_EQ(find_guarded_block({}, "a", ha).error(), text_error(Kind::BlockNotFound, "a"));
}

TEST(PatchEngine, OperationReferencedBlockIds) {
  using Ids = std::vector<std::string>;
  const Block x = make_block("x", "");
  struct Case {
    PatchOperation op;
    Ids ids;
  };
  const Case cases[] = {
      {ReplaceBlock{"r", "h", {}}, {"r"}},    {DeleteBlock{"d", "h"}, {"d"}},
      {InsertBlock{{}, {}, x}, {}},           {InsertBlock{"a", "h", x}, {"a"}},
      {MoveBlock{"m", "h", {}, {}}, {"m"}},   {MoveBlock{"m", "h", "a", "h"}, {"m", "a"}},
      {MoveBlock{"m", "h", "m", "h"}, {"m"}}, {RenameDocument{"a", "b"}, {}},
      {SetDocumentFavorite{false, true}, {}}, {SetDocumentStatus{}, {}},
      {MoveDocument{"p", "q"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operation_referenced_block_ids(c.op), c.ids) << patch_operation_name(c.op);
  }
}

}  // namespace
}  // namespace orbel::core
