/*
 * Takes a document draft from creation through patches to the list of operations for the real
 * document, checking accepted results as well as the error kind of each refusal. World supplies a
 * fixed document and scope, and its helpers build operations from the draft's current hashes. A
 * successful patch changes the draft in place: its blocks, its revision and its journal move
 * together, and later steps read all three. Order matters, because an operation built before
 * another patch to the same block names a hash that is no longer current. Tests that need another
 * scope change world.scope before they call draft().
 */
#include "orbel/core/agent/draft.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/agent/draft_patch.hpp"
#include "orbel/core/document/block.hpp"

namespace orbel::core {
namespace {

using Kind = DocumentAgentDraftError::Kind;

Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }
// One fixed instant serves as both the freeze time of the scope and the creation time of each
// draft, so results do not depend on the clock.
constexpr std::int64_t kNow = 1'700'000'000;
// Large enough for every draft here, so a TooLarge result comes only from the tests that pass
// their own limit of 0, 100 or 10.
constexpr std::uint64_t kLimit = 1'048'576;
// Stands for the hash of a call's arguments and must have 64 characters; the 63-character one
// further down is refused as InvalidPatch.
const std::string kArgs(64, 'a');

BlockContent text(std::string content) {
  BlockContent c;
  c.content = std::move(content);
  return c;
}

// Dereferences the result without a check, so it is only for IDs and contents that make a valid
// block. The block starts at version 1 with its content hash filled in, which the scope then
// freezes.
Block make_block(std::string id, std::string content) {
  return *new_block_with_id(std::move(id), text(std::move(content)));
}

// Document d1 at revision 5: b1, an unreadable bx, b2, b3. The scope reads b1, b2, b3 and
// (editBlocks) writes b1 and b2 with adjacent insertion.
struct World {
  Document document;
  TaskScope scope;

  World() {
    document.id = "d1";
    document.title = "Plan";
    document.revision = 5;
    document.blocks = {make_block("b1", "One"), make_block("bx", "Hidden"),
                       make_block("b2", "Two \"2\"\n"), make_block("b3", "Three")};
    scope.task_id = "t1";
    scope.instruction = "tidy";
    scope.level = ScopeLevel::Blocks;
    scope.read_scope.note_ids = {"d1"};
    scope.read_scope.frozen_documents = {{"d1", 5}};
    for (const Block& b : document.blocks) {
      // Leaving bx out of the scope keeps it out of the draft as well. Draft positions therefore
      // differ from document positions: b2 is at index 2 in the document but at index 1 in the
      // draft.
      if (b.id == "bx") continue;
      scope.read_scope.block_ids.push_back(b.id);
      // Freezes the hash the block has now, in document order. A later test relies on that order
      // when it takes frozen_blocks[1] to be b2.
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_at = at(kNow);
    scope.write_scope.note_ids = {"d1"};
    // b3 stays readable but not writable, which the "unwritable block" case depends on.
    scope.write_scope.block_ids = {"b1", "b2"};
    scope.write_scope.allow_insert_adjacent = true;
    scope.document_write_mode = DocumentWriteMode::EditBlocks;
  }

  // Throws on a refusal, so a broken setup ends the test with the error's detail instead of
  // dereferencing a failed result.
  DocumentAgentDraft draft() const {
    auto made = new_document_agent_draft(scope, document, kLimit, at(kNow));
    if (!made) throw std::runtime_error(made.error().detail);
    return *made;
  }

  // Looks in the draft and not in the document, so after a patch it gives the new hash. bx is not
  // in the draft and is not found.
  std::string hash_of(const DocumentAgentDraft& d, std::string_view id) const {
    for (const auto& b : d.blocks) {
      if (b.block.id == id) return b.block.content_hash;
    }
    return "";
  }

  // Passes the draft's own revision as the expected one, so this helper cannot produce a
  // StaleRevision; the case for that calls the library function directly. On success d itself is
  // changed.
  DraftResult<DraftPatchOutcome> patch(DocumentAgentDraft& d, std::string call,
                                       std::vector<DraftPatchOperation> operations,
                                       std::string args = kArgs) const {
    return apply_document_agent_draft_patch(d, scope, call, args, d.revision, operations, kLimit);
  }

  // The hash is read when the operation is built, not when it is applied. Two operations in one
  // list therefore both name the state before the patch.
  DraftReplace replace(const DocumentAgentDraft& d, std::string id, std::string content) const {
    return DraftReplace{id, hash_of(d, id), text(std::move(content))};
  }
  DraftInsert insert(const DocumentAgentDraft& d, std::string after, std::string content) const {
    return DraftInsert{after, hash_of(d, after), text(std::move(content))};
  }
};

// Gives nullopt for a success, so comparing with an expected Kind fails cleanly when a call that
// should be refused goes through, without touching error().
template <class T>
std::optional<Kind> kind_of(const DraftResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// The stored form and the state hash of a fresh draft, computed outside this code base
// (Python: the block hash over {"kind","content","properties"}, the state over
// {"documentId","baseRevision","revision","blocks"}, both compact JSON in declared order).
TEST(DraftRecord, NewDraftGoldenFormAndStateHash) {
  World world;
  DocumentAgentDraft draft = world.draft();
  const std::string h1 = "994038d14146020ddd712b3d45fa427fe9f31cb5a5b9125dd023c41c7a29d802";
  const std::string h2 = "cc71521adca14dc10bc086c02d664a8d2cd9292c67bceb65bc5491ead800a5fb";
  const std::string h3 = "fcff34a057bc2d84d33c1e7cc8a6fa6c4d7bfc1b714b6a82ecb91ccec6a6bdd3";
  // Content arrives as a finished JSON literal, quotes and escapes included, so the test spells
  // out the escaping itself. The block's keys are in camel case and the origin's in snake case;
  // the comparison is on exact text, so key order counts too.
  auto stored = [](std::string id, std::string content, std::string hash, int order) {
    return R"({"block":{"id":")" + id + R"(","kind":"paragraph","content":)" + content +
           R"(,"properties":{},"version":1,"contentHash":")" + hash +
           R"("},"origin":{"kind":"existing","base_hash":")" + hash + R"(","authorized_order":)" +
           std::to_string(order) + "}}";
  };
  const std::string expected = R"({"draftVersion":1,"documentId":"d1","baseRevision":5,)"
                               R"("revision":0,"blocks":[)" +
                               stored("b1", R"("One")", h1, 0) + "," +
                               stored("b2", R"("Two \"2\"\n")", h2, 1) + "," +
                               stored("b3", R"("Three")", h3, 2) + R"(],"journal":[]})";
  EXPECT_EQ(write_document_agent_draft(draft), expected);
  EXPECT_EQ(current_draft_hash(draft),
            "8f556b28a8b4ca087e2b9ab88e70d81c30ea458b4f03b36bba8c347e5447cf67");
  auto back = read_document_agent_draft(expected);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, draft);
  EXPECT_EQ(write_document_agent_draft(*back), expected);

  // Another revision over the same blocks is another state.
  EXPECT_NE(document_agent_draft_hash("d1", 5, 1, draft.blocks), current_draft_hash(draft));
  // Drops the closing brace and appends one extra key, which shows that the reader refuses unknown
  // keys at the top level.
  EXPECT_FALSE(read_document_agent_draft(expected.substr(0, expected.size() - 1) + R"(,"x":1})"));
}

// Each refusal changes one thing in a setup that otherwise gives a draft, so the error kind can be
// put down to that change.
TEST(DraftRecord, CreationRefusals) {
  World world;
  EXPECT_EQ(kind_of(new_document_agent_draft(world.scope, world.document, 0, at(kNow))),
            Kind::TooLarge);
  // The stored form of three blocks runs to several hundred characters, so 100 is too small even
  // before the first patch.
  EXPECT_EQ(kind_of(new_document_agent_draft(world.scope, world.document, 100, at(kNow))),
            Kind::TooLarge);

  // A document moved on since the scope froze, or missing a writable block, gets no draft.
  Document moved = world.document;
  moved.revision = 6;
  EXPECT_EQ(kind_of(new_document_agent_draft(world.scope, moved, kLimit, at(kNow))),
            Kind::ObjectNotInScope);
  Document short_doc = world.document;
  // Removes b1, which the scope both froze and allows to be written.
  short_doc.blocks.erase(short_doc.blocks.begin());
  EXPECT_EQ(kind_of(new_document_agent_draft(world.scope, short_doc, kLimit, at(kNow))),
            Kind::ObjectNotInScope);
  Document unreadable = world.document;
  // After the renaming no block has an ID the scope names, so nothing readable is left to put in a
  // draft.
  for (Block& b : unreadable.blocks) b.id += "-other";
  EXPECT_EQ(kind_of(new_document_agent_draft(world.scope, unreadable, kLimit, at(kNow))),
            Kind::ObjectNotInScope);

  TaskScope replace = world.scope;
  replace.document_write_mode = DocumentWriteMode::ReplaceSelection;
  EXPECT_EQ(kind_of(new_document_agent_draft(replace, world.document, kLimit, at(kNow))),
            Kind::InvalidPatch);
}

TEST(DraftPatch, ReplaceInsertReplayAndConflicts) {
  World world;
  DocumentAgentDraft draft = world.draft();
  const std::string base_hash = current_draft_hash(draft);

  auto first = world.patch(draft, "call-1", {world.replace(draft, "b1", "One, edited")});
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->draft_revision, 1u);
  EXPECT_FALSE(first->replayed);
  EXPECT_TRUE(first->created_block_ids.empty());
  EXPECT_EQ(first->draft_hash, current_draft_hash(draft));
  // A replace raises the block's version from 1 to 2, in step with the changed content.
  EXPECT_EQ(draft.blocks[0].block.version, 2);
  ASSERT_EQ(draft.journal.size(), 1u);
  // An entry records the state hash from before its patch, here that of the fresh draft, which
  // ties the journal to the state it started from.
  EXPECT_EQ(draft.journal[0].input_hash, base_hash);
  // A replace-only entry leaves createdBlockIds out and reads back empty.
  const std::string stored = write_document_agent_draft(draft);
  EXPECT_EQ(stored.find("createdBlockIds"), std::string::npos);
  EXPECT_EQ(*read_document_agent_draft(stored), draft);

  auto second = world.patch(draft, "call-2", {world.insert(draft, "b1", "New after one")});
  ASSERT_TRUE(second) << second.error().detail;
  ASSERT_EQ(second->created_block_ids.size(), 1u);
  const std::string created = second->created_block_ids[0];
  // The new block lands directly behind its anchor b1, at index 1, and pushes b2 to index 2.
  EXPECT_EQ(draft.blocks[1].block.id, created);

  // An inserted block is writable and can anchor the next insert, though not in the scope.
  auto third = world.patch(draft, "call-3", {world.replace(draft, created, "New, edited")});
  ASSERT_TRUE(third) << third.error().detail;
  auto fourth = world.patch(draft, "call-4", {world.insert(draft, created, "Newer")});
  ASSERT_TRUE(fourth) << fourth.error().detail;
  EXPECT_EQ(draft.revision, 4u);
  // Within one patch, an anchor replaced earlier in it no longer has the hash the call named.
  DocumentAgentDraft same_patch = draft;
  EXPECT_EQ(kind_of(world.patch(same_patch, "call-5",
                                {world.replace(same_patch, created, "Again"),
                                 world.insert(same_patch, created, "After")})),
            Kind::StaleHash);

  // The same call again is answered from the journal, even after later patches.
  const DocumentAgentDraft settled = draft;
  // The operation differs from the first time and the revision passed is now 4, yet the call is
  // still a replay: the tool call ID and the argument hash decide, not the operations. The answer
  // carries the revision and hash of that earlier moment, not the current ones.
  auto again = world.patch(draft, "call-1", {world.replace(draft, "b2", "ignored")});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->draft_revision, 1u);
  EXPECT_EQ(again->draft_hash, first->draft_hash);
  // An empty list would be refused for a new call, so the journal has to be consulted before the
  // operations are counted.
  auto again_insert = world.patch(draft, "call-2", {});
  ASSERT_TRUE(again_insert);
  EXPECT_EQ(again_insert->created_block_ids, second->created_block_ids);
  EXPECT_EQ(draft, settled);
  // A known call ID with another argument hash is a different request under a used name, so it
  // gets a conflict and not the old answer.
  EXPECT_EQ(kind_of(world.patch(draft, "call-1", {}, std::string(64, 'b'))),
            Kind::IdempotencyConflict);

  // Refusals leave the draft unchanged.
  struct Case {
    const char* name;
    std::function<DraftResult<DraftPatchOutcome>(DocumentAgentDraft&)> apply;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"stale revision",
       [&](DocumentAgentDraft& d) {
         // Names revision 1 while the draft is at 4; the block hash is current, so only the
         // revision can be the reason for the refusal.
         return apply_document_agent_draft_patch(d, world.scope, "c", kArgs, 1,
                                                 {world.replace(d, "b2", "x")}, kLimit);
       },
       Kind::StaleRevision},
      {"stale hash",
       [&](DocumentAgentDraft& d) {
         return world.patch(d, "c", {DraftReplace{"b2", std::string(64, '0'), text("x")}});
       },
       Kind::StaleHash},
      {"no change",
       [&](DocumentAgentDraft& d) {
         // Repeats b2's present text exactly. No earlier patch in this test has changed b2,
         // because the replayed call was not applied.
         return world.patch(d, "c", {world.replace(d, "b2", "Two \"2\"\n")});
       },
       Kind::NoChanges},
      {"replaced twice",
       [&](DocumentAgentDraft& d) {
         return world.patch(d, "c", {world.replace(d, "b2", "x"), world.replace(d, "b2", "y")});
       },
       Kind::InvalidPatch},
      {"two inserts",
       [&](DocumentAgentDraft& d) {
         // Both inserts would be accepted alone; a patch may hold only one.
         return world.patch(d, "c", {world.insert(d, "b2", "x"), world.insert(d, "b1", "y")});
       },
       Kind::OperationLimitExceeded},
      {"no operation", [&](DocumentAgentDraft& d) { return world.patch(d, "c", {}); },
       Kind::OperationLimitExceeded},
      {"seventeen operations",
       [&](DocumentAgentDraft& d) {
         // Sixteen operations are allowed, as a later test shows. These seventeen also replace the
         // same block repeatedly, so the expected kind requires the count to be checked before
         // duplicates.
         return world.patch(d, "c",
                            std::vector<DraftPatchOperation>(17, world.replace(d, "b2", "x")));
       },
       Kind::OperationLimitExceeded},
      {"unwritable block",
       [&](DocumentAgentDraft& d) { return world.patch(d, "c", {world.replace(d, "b3", "x")}); },
       Kind::ObjectNotInScope},
      {"blank tool call",
       [&](DocumentAgentDraft& d) { return world.patch(d, " c", {world.replace(d, "b2", "x")}); },
       Kind::InvalidPatch},
      {"short argument hash",
       [&](DocumentAgentDraft& d) {
         return world.patch(d, "c", {world.replace(d, "b2", "x")}, std::string(63, 'a'));
       },
       Kind::InvalidPatch},
      {"tiny limit",
       [&](DocumentAgentDraft& d) {
         return apply_document_agent_draft_patch(d, world.scope, "c", kArgs, d.revision,
                                                 {world.replace(d, "b2", "x")}, 10);
       },
       Kind::TooLarge},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the cases independent, and comparing it afterwards shows
    // that no part of a refused patch was left behind.
    DocumentAgentDraft copy = draft;
    EXPECT_EQ(kind_of(c.apply(copy)), c.expected) << c.name;
    EXPECT_EQ(copy, draft) << c.name;
  }
}

TEST(DraftPatch, JournalLimitAndTamperedDrafts) {
  World world;
  DocumentAgentDraft draft = world.draft();
  // Sixteen patches fill the draft's allowance. Even rounds write b2 and odd ones b1, so b2 ends
  // at "v14" and b1 at "v15".
  for (int i = 0; i < 16; ++i) {
    auto patched =
        world.patch(draft, "call-" + std::to_string(i),
                    {world.replace(draft, i % 2 ? "b1" : "b2", "v" + std::to_string(i))});
    ASSERT_TRUE(patched) << i << ": " << patched.error().detail;
  }
  EXPECT_EQ(kind_of(world.patch(draft, "call-16", {world.replace(draft, "b1", "more")})),
            Kind::OperationLimitExceeded);
  // Reaching the limit does not spoil the draft: it still passes validation, and only a further
  // patch is refused.
  ASSERT_TRUE(validate_document_agent_draft_size(draft, world.scope, kLimit));

  // Any hand edit of a stored draft is caught by the checks or by the journal replay.
  struct Case {
    const char* name;
    std::function<void(DocumentAgentDraft&)> edit;
  };
  const std::vector<Case> cases = {
      {"block text", [](auto& d) { d.blocks[0].block.content += "!"; }},
      {"block text and hash",
       [](auto& d) {
         d.blocks[0].block.content += "!";
         // With the hash refreshed the block agrees with itself, so the edit shows only when the
         // blocks are compared with what the journal leads to.
         refresh_block_hash(d.blocks[0].block);
       }},
      {"block version", [](auto& d) { d.blocks[0].block.version += 1; }},
      {"origin base hash",
       [](auto& d) { std::get<DraftBlockExisting>(d.blocks[2].origin).base_hash[0] ^= 1; }},
      {"origin kind", [](auto& d) { d.blocks[2].origin = DraftBlockInserted{}; }},
      {"journal output hash", [](auto& d) { d.journal[3].output_hash = std::string(64, 'e'); }},
      {"journal inverse", [](auto& d) { d.journal[0].inverse_operations.clear(); }},
      {"journal duplicate call", [](auto& d) { d.journal[1].tool_call_id = "call-0"; }},
      {"dropped entry",
       [](auto& d) {
         // Entry and revision are lowered together so that their counts still agree. The blocks
         // give it away: b1 holds "v15", while the fifteen entries left lead only to "v13".
         d.journal.pop_back();
         d.revision -= 1;
       }},
      {"base revision", [](auto& d) { d.base_revision = 4; }},
  };
  for (const Case& c : cases) {
    DocumentAgentDraft copy = draft;
    c.edit(copy);
    EXPECT_EQ(kind_of(validate_document_agent_draft(copy, world.scope)), Kind::InvalidPatch)
        << c.name;
  }
  // Hashes written in upper case still verify.
  DocumentAgentDraft upper = draft;
  // Changes the output hashes only; the input hashes keep their lower case, so one journal holds
  // both spellings.
  for (auto& entry : upper.journal) {
    for (char& c : entry.output_hash) c = static_cast<char>(std::toupper(c));
  }
  EXPECT_TRUE(validate_document_agent_draft(upper, world.scope));
}

TEST(DraftPatch, InsertAfterAnchorMode) {
  World world;
  world.scope.level = ScopeLevel::Document;
  world.scope.write_scope.block_ids = {"b2"};
  world.scope.write_scope.insert_after_block_id = "b2";
  // In this mode the scope's anchor b2 is where the first insert goes, and it may not be replaced
  // although it is listed as a writable block.
  world.scope.document_write_mode = DocumentWriteMode::InsertAfterAnchor;
  DocumentAgentDraft draft = world.draft();

  EXPECT_EQ(kind_of(world.patch(draft, "c0", {world.replace(draft, "b2", "x")})),
            Kind::ObjectNotInScope);
  auto first = world.patch(draft, "c1", {world.insert(draft, "b2", "first")});
  ASSERT_TRUE(first) << first.error().detail;
  const std::string b = first->created_block_ids[0];
  // Once a block follows the anchor, the next insert must go after that block and not after b2
  // again, so the inserts form one chain in reading order.
  EXPECT_EQ(kind_of(world.patch(draft, "c2", {world.insert(draft, "b2", "again")})),
            Kind::ObjectNotInScope);
  // The inserted block is writable, but replacing it would leave insert-only mode.
  EXPECT_EQ(kind_of(world.patch(draft, "c2", {world.replace(draft, b, "edited")})),
            Kind::ObjectNotInScope);
  auto second = world.patch(draft, "c2", {world.insert(draft, b, "second")});
  ASSERT_TRUE(second) << second.error().detail;

  auto operations = draft_to_patch_operations(draft, world.scope);
  ASSERT_TRUE(operations);
  ASSERT_EQ(operations->size(), 2u);
  const auto& one = std::get<InsertBlock>((*operations)[0]);
  const auto& two = std::get<InsertBlock>((*operations)[1]);
  EXPECT_EQ(one.after_block_id, "b2");
  EXPECT_EQ(two.after_block_id, b);
  // The second insert names the hash of the block the first one creates, so the two operations
  // have to be applied in this order.
  EXPECT_EQ(two.expected_after_hash, one.block.content_hash);
}

TEST(DraftOperations, DerivedFromBlocksAlone) {
  World world;
  DocumentAgentDraft draft = world.draft();
  EXPECT_TRUE(draft_to_patch_operations(draft, world.scope)->empty());

  // Changed and changed back: no operation.
  ASSERT_TRUE(world.patch(draft, "c1", {world.replace(draft, "b1", "changed")}));
  // The journal now has two entries, but b1's content is back to what the scope froze. Operations
  // come from comparing content, so none result.
  ASSERT_TRUE(world.patch(draft, "c2", {world.replace(draft, "b1", "One")}));
  EXPECT_TRUE(draft_to_patch_operations(draft, world.scope)->empty());

  // Three consecutive inserts after b2 chain on each other's current hashes; b2's replace
  // comes first and names its frozen hash.
  ASSERT_TRUE(world.patch(draft, "c3", {world.replace(draft, "b2", "two, new")}));
  std::string after = "b2";
  for (int i = 0; i < 3; ++i) {
    auto inserted = world.patch(draft, "i" + std::to_string(i),
                                {world.insert(draft, after, "n" + std::to_string(i))});
    ASSERT_TRUE(inserted) << inserted.error().detail;
    after = inserted->created_block_ids[0];
  }
  auto operations = draft_to_patch_operations(draft, world.scope);
  ASSERT_TRUE(operations);
  // One replace and three inserts; the two earlier patches of b1 add nothing.
  ASSERT_EQ(operations->size(), 4u);
  const auto& replace = std::get<ReplaceBlock>((*operations)[0]);
  EXPECT_EQ(replace.block_id, "b2");
  EXPECT_EQ(replace.expected_hash, world.scope.read_scope.frozen_blocks[1].content_hash);
  // The draft now reads b1, b2, n0, n1, n2, b3. Operation 1 puts blocks[2], n0, after blocks[1],
  // b2, and so on up to operation 3, which puts n2 after n1. The first insert expects b2's new
  // hash, since the replace has been applied by then.
  for (std::size_t i = 1; i < 4; ++i) {
    const auto& insert = std::get<InsertBlock>((*operations)[i]);
    EXPECT_EQ(insert.after_block_id, draft.blocks[i].block.id);
    EXPECT_EQ(insert.expected_after_hash, draft.blocks[i].block.content_hash);
    EXPECT_EQ(insert.block, draft.blocks[i + 1].block);
  }
}

TEST(DraftOperations, ThirtyThreeOperationsAreRefusedAndTheDraftKept) {
  World world;
  // Empties the lists that World filled, so that the forty blocks below are the whole document and
  // scope. The write mode stays EditBlocks.
  world.scope.write_scope.block_ids.clear();
  world.scope.read_scope.block_ids.clear();
  world.scope.read_scope.frozen_blocks.clear();
  world.document.blocks.clear();
  for (int i = 0; i < 40; ++i) {
    Block b = make_block("k" + std::to_string(i), "text " + std::to_string(i));
    world.scope.read_scope.block_ids.push_back(b.id);
    // The frozen version must match the one a new block starts with, which is 1.
    world.scope.read_scope.frozen_blocks.push_back({b.id, 1, b.content_hash});
    world.scope.write_scope.block_ids.push_back(b.id);
    world.document.blocks.push_back(b);
  }
  DocumentAgentDraft draft = world.draft();
  for (int p = 0; p < 2; ++p) {
    std::vector<DraftPatchOperation> ops;
    for (int i = 0; i < 16; ++i) {
      // The first patch covers k0 to k15 and the second k16 to k31, so no block is edited twice
      // and each edit counts as an operation of its own.
      ops.push_back(world.replace(draft, "k" + std::to_string(p * 16 + i), "edited"));
    }
    ASSERT_TRUE(world.patch(draft, "p" + std::to_string(p), ops));
  }
  EXPECT_EQ(draft_to_patch_operations(draft, world.scope)->size(), 32u);
  const DocumentAgentDraft kept = draft;
  // This patch has a single operation and is only the third, so neither the limit per patch nor
  // the limit on patches applies. It would bring the derived list to 33, one above the 32
  // accepted.
  EXPECT_EQ(kind_of(world.patch(draft, "p2", {world.replace(draft, "k32", "edited")})),
            Kind::OperationLimitExceeded);
  EXPECT_EQ(draft, kept);
}

TEST(DraftRecord, ReadOnlyDraftNeverChanges) {
  World world;
  world.scope.write_scope = WriteScope{};
  // A scope without a write mode still gets a draft, one that can be read and validated but not
  // patched.
  world.scope.document_write_mode.reset();
  DocumentAgentDraft draft = world.draft();
  EXPECT_TRUE(validate_document_agent_draft(draft, world.scope));
  EXPECT_EQ(kind_of(world.patch(draft, "c", {world.replace(draft, "b1", "x")})),
            Kind::ObjectNotInScope);
  DocumentAgentDraft forged = draft;
  // Revision 1 with an empty journal contradicts itself, as each applied patch adds one to both.
  forged.revision = 1;
  EXPECT_EQ(kind_of(validate_document_agent_draft(forged, world.scope)), Kind::InvalidPatch);
  // These strings are what callers see in place of the enum; NO_DRAFT_CHANGES and
  // TOOL_IDEMPOTENCY_CONFLICT do not follow the enumerator names, so they are pinned here.
  EXPECT_EQ(draft_error_code(Kind::NoChanges), "NO_DRAFT_CHANGES");
  EXPECT_EQ(draft_error_code(Kind::IdempotencyConflict), "TOOL_IDEMPOTENCY_CONFLICT");
}

}  // namespace
}  // namespace orbel::core
