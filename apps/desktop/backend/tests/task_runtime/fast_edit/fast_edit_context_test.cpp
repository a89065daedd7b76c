// The fast edit's scope checks, context limits, continued targets and output conversion, each
// failure with its exact code and message. Pure: documents and scopes are built in memory.

#include "task_runtime/fast_edit/fast_edit_context_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::CommandError;

// Feeds documents, tasks and proposals to the fast edit's checks and converters and compares
// refusals through outcome, which flattens a result to one text. The scope tables start from
// accepted input and change one thing per case. Later tests cover size limits, the versions a
// further attempt continues from, and the conversion of model output to patch operations. The
// block and document builders supply predictable ids and content hashes that match the text, which
// the scope, replacement and insertion tests rely on. Scopes come from the scope builders under a
// fixed clock, so they do not depend on the time of the run.
core::FakeClock& test_clock() {
  static core::FakeClock clock(*core::Timestamp::from_unix(1'700'000'000, 0));
  return clock;
}

// Going through new_block_with_id gives the block a hash that fits its content. Assigning content
// afterwards leaves the old hash in place, which the stale_hash case below does on purpose.
core::Block block(const std::string& id, const std::string& text,
                  core::BlockKind kind = core::BlockKind::Paragraph) {
  core::BlockContent content;
  content.kind = kind;
  content.content = text;
  auto made = core::new_block_with_id(id, content);
  // The function returns a value, so it cannot use a fatal gtest check. Throwing stops the test
  // before a broken fixture can pass for a result of the code under test.
  if (!made) throw std::runtime_error(made.error().debug_string());
  return *made;
}

// Block ids are the document id plus "-b" and the index, so document("d1", {"one", "two"}) holds
// d1-b0 and d1-b1, which the tests spell out. The workspace must stay "ws", because the tasks and
// the source check use the same name.
core::Document document(const std::string& id, std::vector<std::string> texts,
                        std::string title = "Notes") {
  core::Document d;
  d.id = id;
  d.workspace_id = "ws";
  d.title = std::move(title);
  d.revision = 3;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    d.blocks.push_back(block(id + "-b" + std::to_string(i), texts[i]));
  }
  return d;
}

// "" for success, else "CODE message".
template <class T>
std::string outcome(const commands::Result<T>& result) {
  // Success cannot be mistaken for a failure, since a failure's text holds at least the space
  // between code and message.
  if (result) return "";
  return std::string(result.error().code) + " " + result.error().message;
}

// --- Document (insertion) tasks

core::TaskRecord insertion_task(const core::Document& d, const std::string& anchor) {
  // The scope comes from the real builder, so the "as built" case also proves that builder and
  // check agree.
  auto scope = build_document_edit_scope("t1", "Add a summary.", d, anchor, test_clock());
  if (!scope) throw std::runtime_error(scope.error().debug_string());
  core::TaskRecord task;
  task.task_id = "t1";
  task.workspace_id = "ws";
  task.primary_document_id = d.id;
  task.scope = *scope;
  return task;
}

TEST(FastEditScopeChecks, DocumentTask) {
  const core::Document d = document("d1", {"one", "two", "three"});
  // Several different faults end in this one text, so only the case name tells them apart when an
  // expectation fails.
  const std::string contract =
      "INVALID_TASK_SCOPE "
      "文档任务必须全文只读、仅授权已确认锚点插入，且只允许空白未命名文档首次成稿时拟题";
  struct Case {
    std::string name;
    // Both arguments are references, so a case can spoil either the task or the frozen documents
    // after the scope was built.
    std::function<void(core::TaskRecord&, std::vector<core::Document>&)> change;
    std::string expected;
  };
  // The first four faults have messages of their own, and the others fall under the shared
  // contract. Adding a block at the front leaves the anchor in place but makes the read scope
  // incomplete, so it gets the contract text and not the anchor's.
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&) {}, ""},
      {"no primary document", [](auto& t, auto&) { t.primary_document_id.reset(); },
       "INVALID_TASK_SCOPE 文档任务缺少当前文档"},
      {"two documents", [&](auto&, auto& f) { f.push_back(document("d2", {"x"})); },
       "INVALID_TASK_SCOPE 文档任务必须且只能读取当前一篇文档"},
      {"no anchor", [](auto& t, auto&) { t.scope.write_scope.insert_after_block_id.reset(); },
       "INVALID_TASK_SCOPE 文档任务缺少插入锚点"},
      {"anchor gone", [](auto&, auto& f) { f[0].blocks.pop_back(); },
       "INVALID_TASK_SCOPE 文档插入锚点不存在"},
      {"read scope misses a block", [](auto& t, auto&) { t.scope.read_scope.block_ids.pop_back(); },
       contract},
      {"a block added since",
       [](auto&, auto& f) { f[0].blocks.insert(f[0].blocks.begin(), block("new", "n")); },
       contract},
      {"rename of a titled document",
       [](auto& t, auto&) { t.scope.action_scope.allow_rename = true; }, contract},
      {"delete allowed", [](auto& t, auto&) { t.scope.action_scope.allow_delete = true; },
       contract},
      {"archived", [](auto&, auto& f) { f[0].status = core::DocumentStatus::Archived; }, contract},
      {"foreign workspace", [](auto& t, auto&) { t.workspace_id = "other"; }, contract},
  };
  for (const Case& c : cases) {
    // Task and documents are made anew for each case, so no change leaks into the next. The anchor
    // d1-b2 is the last block, which is why pop_back in "anchor gone" removes exactly that one.
    core::TaskRecord task = insertion_task(d, "d1-b2");
    std::vector<core::Document> frozen{d};
    c.change(task, frozen);
    EXPECT_EQ(outcome(check_document_task_scope(task, frozen)), c.expected) << c.name;
  }

  // The first draft of a blank untitled document may choose its title.
  core::Document blank = document("d1", {""}, "未命名文档");
  // Blank text and the untitled name go together here. The same rename flag on the titled document
  // d is refused in the table above.
  core::TaskRecord task = insertion_task(blank, "d1-b0");
  // Set explicitly, so the case holds whatever the builder chose for this document.
  task.scope.action_scope.allow_rename = true;
  EXPECT_EQ(outcome(check_document_task_scope(task, std::vector<core::Document>{blank})), "");
}

// --- Workspace draft tasks

TEST(FastEditScopeChecks, WorkspaceTask) {
  const std::vector<core::Document> sources = {document("s1", {"alpha", "beta"}),
                                               document("s2", {"gamma"})};
  const core::Document output = document("out", {""}, "Draft");
  auto built = build_workspace_draft_scope("t1", "Write it.", sources, output, test_clock());
  ASSERT_TRUE(built.has_value()) << built.error().debug_string();
  core::TaskRecord base;
  base.task_id = "t1";
  base.workspace_id = "ws";
  // The output is found through this id, and the other documents in the list count as sources.
  base.primary_document_id = "out";
  base.scope = *built;
  std::vector<core::Document> all = sources;
  // The output must come last: the cases reach it through back and pop_back, and the first source
  // through index 0.
  all.push_back(output);

  // On success the check returns the sources without the output, in the order they were given.
  auto valid = check_workspace_task_scope(base, all);
  ASSERT_TRUE(valid.has_value()) << outcome(valid);
  // Fatal, because the next lines index both entries.
  ASSERT_EQ(valid->size(), 2U);
  EXPECT_EQ((*valid)[0].id, "s1");
  EXPECT_EQ((*valid)[1].id, "s2");

  const std::string read_many =
      "INVALID_TASK_SCOPE 工作区任务必须保持读多写一，且文档管理动作全部禁用";
  struct Case {
    std::string name;
    std::function<void(core::TaskRecord&, std::vector<core::Document>&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no output", [](auto& t, auto&) { t.primary_document_id.reset(); },
       "INVALID_TASK_SCOPE 工作区任务缺少输出文档"},
      {"output not frozen", [](auto&, auto& f) { f.pop_back(); },
       "INVALID_TASK_SCOPE 工作区输出文档不可读"},
      {"output without blocks", [](auto&, auto& f) { f.back().blocks.clear(); },
       "INVALID_TASK_SCOPE 工作区输出文档缺少目标段落"},
      {"output with two blocks", [](auto&, auto& f) { f.back().blocks.push_back(block("x", "x")); },
       read_many},
      {"rename allowed", [](auto& t, auto&) { t.scope.action_scope.allow_rename = true; },
       read_many},
      {"relevant reading",
       [](auto& t, auto&) { t.scope.read_scope.mode = core::ReadMode::Relevant; }, read_many},
      {"a source block not frozen",
       [](auto& t, auto&) {
         // The document keeps its block and only the scope loses the id, so the source is no
         // longer covered in full. Here this has a message of its own, whereas the document task
         // reports it under its general contract.
         t.scope.read_scope.block_ids.erase(t.scope.read_scope.block_ids.begin());
       },
       "INVALID_TASK_SCOPE 工作区任务必须冻结每篇来源文档的全部内容"},
      {"a source archived", [](auto&, auto& f) { f[0].status = core::DocumentStatus::Archived; },
       "INVALID_WORKSPACE_TASK 来源文档必须唯一、可用且属于当前工作区"},
  };
  for (const Case& c : cases) {
    // base and all stay untouched, and each case spoils its own copies.
    core::TaskRecord task = base;
    std::vector<core::Document> frozen = all;
    c.change(task, frozen);
    EXPECT_EQ(outcome(check_workspace_task_scope(task, frozen)), c.expected) << c.name;
  }
}

TEST(FastEditScopeChecks, WorkspaceSourceDocuments) {
  const std::string too_many = "WORKSPACE_CONTEXT_TOO_LARGE 工作区任务最多读取 16 篇文档";
  const std::string too_large =
      "WORKSPACE_CONTEXT_TOO_LARGE 来源文档超过本地执行器上限（最多 512 段内容、256000 字符）";
  const std::string not_usable = "INVALID_WORKSPACE_TASK 来源文档必须唯一、可用且属于当前工作区";
  const std::string corrupt = "INVALID_WORKSPACE_TASK 来源文档包含版本或校验信息损坏的段落";
  // The workspace is fixed to the one document() assigns, so only a case that overwrites
  // workspace_id is foreign.
  auto check = [](std::vector<core::Document> docs) {
    return outcome(freeze_workspace_source_documents("ws", docs));
  };
  // An empty list is refused with the same text as too many documents.
  EXPECT_EQ(check({}), too_many);
  // The 17 copies also share one id, yet the count is what gets reported, so the number of
  // documents is checked before their uniqueness.
  EXPECT_EQ(check(std::vector<core::Document>(17, document("a", {"x"}))), too_many);
  std::vector<core::Document> sixteen;
  // The ids must differ here, or the list would be refused for duplicates and not show that 16 is
  // allowed.
  for (int i = 0; i < 16; ++i) sixteen.push_back(document("d" + std::to_string(i), {"x"}));
  EXPECT_EQ(check(sixteen), "");
  // The texts differ and only the id repeats, so uniqueness goes by id and not by content.
  EXPECT_EQ(check({document("a", {"x"}), document("a", {"y"})}), not_usable);
  core::Document foreign = document("a", {"x"});
  foreign.workspace_id = "other";
  EXPECT_EQ(check({foreign}), not_usable);
  core::Document stale_hash = document("a", {"x"});
  // The hash still belongs to "x", and the mismatch marks the block as damaged.
  stale_hash.blocks[0].content = "changed without its hash";
  EXPECT_EQ(check({stale_hash}), corrupt);
  core::Document version_zero = document("a", {"x"});
  version_zero.blocks[0].version = 0;
  EXPECT_EQ(check({version_zero}), corrupt);

  // 512 blocks and 256,000 characters (titles included) are the limits.
  EXPECT_EQ(check({document("a", std::vector<std::string>(512, "x"), "")}), "");
  // The empty title and one-character blocks keep the total at 513 characters, so only the block
  // count can cause the refusal.
  EXPECT_EQ(check({document("a", std::vector<std::string>(513, "x"), "")}), too_large);
  // 255,990 characters of text and 10 of title make exactly 256,000. The next case adds one title
  // character, reaching 256,001, and is refused, which shows that titles count.
  EXPECT_EQ(check({document("a", {std::string(255'990, 'x')}, std::string(10, 't'))}), "");
  EXPECT_EQ(check({document("a", {std::string(255'990, 'x')}, std::string(11, 't'))}), too_large);
}

// --- Limits

TEST(FastEditContextLimits, SeveralBlocks) {
  // The message gives the cap in bytes while the cases below count characters. The two fit
  // together: 256,000 characters at UTF-8's maximum of 4 bytes each are 1,024,000 bytes.
  const std::string too_large =
      "DOCUMENT_CONTEXT_TOO_LARGE 当前文档超过 Agent 上限（最多 512 段内容、1,024,000 UTF-8 字节）";
  // The ids restart at b0 on each call, so two lists made here pair up block by block as stored
  // targets and their versions.
  auto blocks_of = [](std::size_t n, std::size_t chars) {
    std::vector<core::Block> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(block("b" + std::to_string(i), std::string(chars, 'x')));
    }
    return out;
  };
  const auto five_twelve = blocks_of(512, 1);
  // The first list holds the stored targets and the second the versions to continue from. Passing
  // the same list twice stands for a first attempt with nothing changed.
  auto passed = check_document_context_limits(five_twelve, five_twelve);
  ASSERT_TRUE(passed.has_value()) << outcome(passed);
  EXPECT_EQ(passed->size(), 512U);
  // The first block is one ASCII character, so its range ends at byte 1.
  EXPECT_EQ((*passed)[0].end_byte, 1U);
  const auto five_thirteen = blocks_of(513, 1);
  EXPECT_EQ(outcome(check_document_context_limits(five_thirteen, five_thirteen)), too_large);
  // Empty lists get the same refusal as oversized ones.
  EXPECT_EQ(outcome(check_document_context_limits({}, {})), too_large);
  // Both lists are within the cap on their own; what is refused is that 512 targets face 511
  // versions.
  EXPECT_EQ(outcome(check_document_context_limits(five_twelve, blocks_of(511, 1))), too_large);

  // Characters of Markdown in all: exactly 256,000 pass.
  const auto at_limit = blocks_of(2, 128'000);
  EXPECT_EQ(outcome(check_document_context_limits(at_limit, at_limit)), "");
  std::vector<core::Block> over = at_limit;
  // The stored blocks stay at the limit, while the versions add up to 128,000 + 128,001 = 256,001.
  // The versions are therefore measured too, not only what is stored.
  over[1] = block("b1", std::string(128'001, 'x'));
  EXPECT_EQ(outcome(check_document_context_limits(at_limit, over)), too_large);

  // A version that changed a block's kind cannot be continued.
  std::vector<core::Block> heading = at_limit;
  // The id is unchanged and the text is shorter, so the change of kind is the only reason left for
  // a refusal.
  heading[0] = block("b0", "x", core::BlockKind::Heading1);
  EXPECT_EQ(outcome(check_document_context_limits(at_limit, heading)),
            "INVALID_AGENT_OUTPUT 上一版提案改变了段落结构，无法继续调整");
}

TEST(FastEditContextLimits, FullCoverageSources) {
  const std::string refused =
      "SOURCE_CONTEXT_TOO_LARGE 全文读取资料超过当前本地执行器上限，请拆分文件或改用相关片段模式";
  // Both numbers sit at their limits at once, so reaching them together is still allowed. The two
  // refusals below go one over in one number and keep the other small, which tests each limit
  // alone.
  EXPECT_EQ(outcome(check_full_coverage_source_limits(128, 384'000)), "");
  EXPECT_EQ(outcome(check_full_coverage_source_limits(129, 0)), refused);
  EXPECT_EQ(outcome(check_full_coverage_source_limits(1, 384'001)), refused);
}

TEST(FastEditContextLimits, SelectionTargetsNeedTheFrozenSelection) {
  core::TaskRecord task;
  const std::vector<core::Block> targets = {block("b0", "text")};
  EXPECT_EQ(outcome(check_selection_targets(task, targets, targets)),
            "INVALID_TASK_SCOPE 精确选区任务缺少冻结选区");
  // emplace creates a selection that exists but is empty, so the failure moves from a missing
  // selection to a count that does not match the single target.
  task.scope.selection_snapshot.emplace();
  EXPECT_EQ(outcome(check_selection_targets(task, targets, targets)),
            "INVALID_TASK_SCOPE 精确选区与目标段落数量不匹配");
}

// --- Continued attempts

storage::TaskProposal proposal_of(std::vector<core::PatchOperation> operations,
                                  storage::TaskProposalStatus status) {
  storage::TaskProposal p;
  p.proposal.operations = std::move(operations);
  p.status = status;
  // The attempt number is the same for all proposals made here, so the tests differ only in
  // operations and status.
  p.task_attempt = 1;
  return p;
}

TEST(FastEditContinuedTargets, VersionsComeFromAPendingOrSupersededProposal) {
  const core::Block b0 = block("b0", "zero");
  const core::Block b1 = block("b1", "one");
  const core::Block inserted = block("ins", "inserted after one");
  core::BlockContent rewritten;
  rewritten.content = "zero, rewritten";
  // The two targets are continued in different ways: b0 by a replacement of its content, b1 by a
  // new block placed right after it.
  const std::vector<core::PatchOperation> operations = {
      core::ReplaceBlock{"b0", b0.content_hash, rewritten},
      core::InsertBlock{"b1", b1.content_hash, inserted}};
  const std::vector<core::Block> targets = {b0, b1};

  for (const auto status :
       {storage::TaskProposalStatus::Pending, storage::TaskProposalStatus::Superseded}) {
    const std::vector<storage::TaskProposal> proposals = {proposal_of(operations, status)};
    const std::vector<core::Block> versions = continued_target_versions(proposals, targets);
    ASSERT_EQ(versions.size(), 2U);
    EXPECT_EQ(versions[0].id, "b0");
    // A replacement keeps the target's id and takes over only the new content, whereas for b1 the
    // version is the inserted block itself, with its own id.
    EXPECT_EQ(versions[0].content, "zero, rewritten");
    EXPECT_EQ(versions[1], inserted);
  }
  // A rejected or accepted proposal is no base: the stored blocks are.
  for (const auto status :
       {storage::TaskProposalStatus::Rejected, storage::TaskProposalStatus::Accepted}) {
    const std::vector<storage::TaskProposal> proposals = {proposal_of(operations, status)};
    EXPECT_EQ(continued_target_versions(proposals, targets), targets);
  }
  // An insertion guarded by another hash is not "right after" the stored block.
  const std::vector<storage::TaskProposal> unguarded = {
      proposal_of({core::InsertBlock{"b1", std::string(64, '0'), inserted}},
                  storage::TaskProposalStatus::Pending)};
  // Only the second entry is of interest, since this proposal does not touch b0. With the guard
  // not matching, the version of b1 falls back to the stored block.
  EXPECT_EQ(continued_target_versions(unguarded, targets)[1], b1);
}

TEST(FastEditContinuedTargets, PreviousInsertionDraftIsAChainAfterTheAnchor) {
  const core::Block anchor = block("a", "anchor");
  const core::Block first = block("n1", "first new");
  const core::Block second = block("n2", "second new");
  const core::PatchOperation rename = core::RenameDocument{"Old", "New"};
  const core::PatchOperation insert_first = core::InsertBlock{"a", anchor.content_hash, first};
  // The second insertion hangs on the id and hash of the first new block and not on the anchor's,
  // which is what makes the two a chain.
  const core::PatchOperation insert_second = core::InsertBlock{"n1", first.content_hash, second};
  auto draft = [&](std::vector<core::PatchOperation> ops,
                   storage::TaskProposalStatus status = storage::TaskProposalStatus::Pending) {
    const std::vector<storage::TaskProposal> proposals = {proposal_of(std::move(ops), status)};
    return previous_insertion_draft_blocks(proposals, anchor);
  };
  // A rename in front of the insertions is passed over, and only the new blocks come back, in
  // chain order.
  EXPECT_EQ(draft({rename, insert_first, insert_second}),
            (std::vector<core::Block>{first, second}));
  EXPECT_EQ(draft({insert_first}), (std::vector<core::Block>{first}));
  // Not a chain, not only insertions, or no longer a base: no previous draft.
  EXPECT_TRUE(draft({insert_second}).empty());
  // The position of the rename matters: in front it is accepted, but after an insertion it leaves
  // no draft at all.
  EXPECT_TRUE(draft({insert_first, rename}).empty());
  EXPECT_TRUE(draft({insert_first}, storage::TaskProposalStatus::Rejected).empty());
  EXPECT_TRUE(previous_insertion_draft_blocks({}, anchor).empty());
}

// --- Output to operations

agent::InsertionDraft insertion_of(std::size_t blocks) {
  agent::InsertionDraft draft;
  // The title is always filled in, so whether a rename appears depends only on the flag given to
  // build_fast_edit_operations.
  draft.title = "A title";
  for (std::size_t i = 0; i < blocks; ++i) {
    core::BlockContent content;
    content.content = "new " + std::to_string(i);
    draft.blocks.push_back(content);
  }
  draft.cited_chunk_ids = {"c1"};
  return draft;
}

TEST(FastEditOperations, OutputKindMustMatchTheMode) {
  const core::Document d = document("d1", {"one", "two"});
  const std::string mismatch =
      "INVALID_AGENT_OUTPUT Agent 返回的结果类型与任务范围不匹配，请重新生成";
  // The outputs hold no content where the type allows it. The type is compared with the mode
  // first, so the empty replacements below get the mismatch text and not the one about a wrong
  // count.
  const FastEditOutput draft = agent::BlockDraft{};
  const FastEditOutput replacements = agent::BlockReplacements{};
  const FastEditOutput insertion = insertion_of(1);
  struct Case {
    FastEditMode mode;
    // Points at the outputs declared above, which outlive the table.
    const FastEditOutput* output;
  };
  for (const Case& c : std::vector<Case>{{FastEditMode::SeveralBlocks, &draft},
                                         {FastEditMode::ExactSelection, &insertion},
                                         {FastEditMode::SingleBlock, &replacements},
                                         {FastEditMode::Insertion, &draft}}) {
    EXPECT_EQ(outcome(build_fast_edit_operations(c.mode, d, d.blocks, false, *c.output)), mismatch);
  }
  // A draft is the right type for a single block, so this call gets past the type check and fails
  // on the empty target list instead.
  EXPECT_EQ(outcome(build_fast_edit_operations(FastEditMode::SingleBlock, d, {}, false, draft)),
            "INVALID_TASK_SCOPE 任务范围中没有可写段落，请重新发起任务");
}

TEST(FastEditOperations, ReplacementsPairWithTheTargets) {
  const core::Document d = document("d1", {"one", "two"});
  core::BlockContent content;
  content.content = "new";
  agent::BlockReplacements replacements;
  // The ids are listed in the order of the targets, which the swapped case below shows to be
  // required.
  replacements.replacements = {{"d1-b0", content}, {"d1-b1", content}};
  replacements.cited_chunk_ids = {"c1"};
  auto built =
      build_fast_edit_operations(FastEditMode::SeveralBlocks, d, d.blocks, false, replacements);
  ASSERT_TRUE(built.has_value()) << outcome(built);
  ASSERT_EQ(built->operations.size(), 2U);
  const auto& second = std::get<core::ReplaceBlock>(built->operations[1]);
  EXPECT_EQ(second.block_id, "d1-b1");
  // The operation is guarded by the hash of the stored block, not by one of the new content.
  EXPECT_EQ(second.expected_hash, d.blocks[1].content_hash);
  EXPECT_EQ(built->cited_chunk_ids, (std::vector<std::string>{"c1"}));

  agent::BlockReplacements short_one = replacements;
  // One replacement now faces two targets, and the count is refused before any pairing.
  short_one.replacements.pop_back();
  EXPECT_EQ(outcome(build_fast_edit_operations(FastEditMode::ExactSelection, d, d.blocks, false,
                                               short_one)),
            "INVALID_AGENT_OUTPUT Agent 返回的选区段落数量不匹配，请重新生成");
  agent::BlockReplacements swapped = replacements;
  // Both ids still belong to targets but stand at the wrong positions. Since this is refused as
  // outside the selection, replacements are matched by position and not looked up by id.
  std::swap(swapped.replacements[0], swapped.replacements[1]);
  EXPECT_EQ(
      outcome(build_fast_edit_operations(FastEditMode::SeveralBlocks, d, d.blocks, false, swapped)),
      "INVALID_AGENT_OUTPUT Agent 返回了选区外的段落，请重新生成");
}

TEST(FastEditOperations, InsertionChainsNewBlocksAfterTheAnchor) {
  const core::Document d = document("d1", {"one", "two"}, "Old title");
  // In insertion mode the target list holds only the anchor, here the last block, d1-b1.
  const std::vector<core::Block> anchor = {d.blocks[1]};
  const std::string count = "INVALID_AGENT_OUTPUT 文档任务必须生成 1 到 16 个连续段落";
  EXPECT_EQ(outcome(build_fast_edit_operations(FastEditMode::Insertion, d, anchor, false,
                                               insertion_of(0))),
            count);
  EXPECT_EQ(outcome(build_fast_edit_operations(FastEditMode::Insertion, d, anchor, false,
                                               insertion_of(17))),
            count);
  EXPECT_EQ(
      outcome(build_fast_edit_operations(FastEditMode::Insertion, d, {}, false, insertion_of(1))),
      "INVALID_TASK_SCOPE 文档任务范围中没有插入锚点，请重新发起任务");

  // 16 is the largest allowed count, the neighbour of the refused 17.
  auto sixteen =
      build_fast_edit_operations(FastEditMode::Insertion, d, anchor, false, insertion_of(16));
  ASSERT_TRUE(sixteen.has_value()) << outcome(sixteen);
  // Without allowRename the title is ignored.
  ASSERT_EQ(sixteen->operations.size(), 16U);
  // The first insertion is the only one tied to a stored block, so it carries that block's id and
  // hash.
  const auto& first = std::get<core::InsertBlock>(sixteen->operations[0]);
  EXPECT_EQ(first.after_block_id, "d1-b1");
  EXPECT_EQ(first.expected_after_hash, d.blocks[1].content_hash);
  // Starts at 1 because insertion 0 hangs on the anchor. From there on each one names the block
  // before it by id and hash, so the new blocks keep their order.
  for (std::size_t i = 1; i < 16; ++i) {
    const auto& previous = std::get<core::InsertBlock>(sixteen->operations[i - 1]);
    const auto& next = std::get<core::InsertBlock>(sixteen->operations[i]);
    EXPECT_EQ(next.after_block_id, previous.block.id);
    EXPECT_EQ(next.expected_after_hash, previous.block.content_hash);
  }

  auto renamed =
      build_fast_edit_operations(FastEditMode::Insertion, d, anchor, true, insertion_of(2));
  ASSERT_TRUE(renamed.has_value());
  // One rename and two insertions make three operations. The rename comes first, the same order
  // that previous_insertion_draft_blocks accepts when a later attempt reads the proposal back.
  ASSERT_EQ(renamed->operations.size(), 3U);
  EXPECT_EQ(std::get<core::RenameDocument>(renamed->operations[0]),
            (core::RenameDocument{"Old title", "A title"}));
  EXPECT_EQ(renamed->cited_chunk_ids, (std::vector<std::string>{"c1"}));
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
