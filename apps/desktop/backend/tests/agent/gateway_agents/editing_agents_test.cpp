/*
 * Checks the agents that edit documents: replacing one block, inserting blocks after an anchor,
 * replacing selected byte ranges, and rewriting a whole document. The generator tests script a
 * reply on a client, run the generator, and then look at the draft, the error or the request the
 * client noted. A reply has to be the agreed JSON, stay within size limits, cite only ids that
 * were shown, and convert to blocks of allowed kinds. A rewrite first asks the client for its
 * overview and compares a token estimate with the limit found there; only when it fits does a
 * model call follow.
 */
#include "agent/gateway_agents/editing_agents_internal.hpp"

#include <gtest/gtest.h>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "agent/gateway_agents/system_prompts_internal.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::agent {
namespace {

using core::BlockKind;
using core::JsonObject;
using Reason = InvalidGenerationReason;
using testing::content_envelope;
using testing::json_string;

// Without a Markdown source the block has only its plain text, which is then what a selection
// addresses. Tests that depend on byte offsets must choose between the two deliberately.
core::Block block(std::string id, BlockKind kind, std::string content,
                  std::optional<std::string> markdown = std::nullopt, JsonObject properties = {}) {
  core::Block b;
  b.id = std::move(id);
  b.kind = kind;
  b.content = std::move(content);
  b.markdown_source = std::move(markdown);
  b.properties = std::move(properties);
  b.version = 1;
  return b;
}

SourceContextChunk chunk(std::string chunk_id, std::string source_id) {
  SourceContextChunk c;
  c.chunk_id = std::move(chunk_id);
  // Copied before the move in the next line, so both source ids end up equal.
  c.chunk_source_file_id = source_id;
  c.source_id = std::move(source_id);
  c.file_name = "notes.md";
  c.text = "source text";
  return c;
}

// Its document id may be kept as a document citation, while its block id sblk-1 is only tolerated:
// it is shown to the model but dropped from the result.
const AgentDocumentContext kSourceDocument{
    "sdoc-1", "Reference", {{"sblk-1", "Ref", BlockKind::Paragraph}}};

// The payload text the client was handed, as a JSON value.
core::JsonValue sent_payload(const testing::ScriptedModelClient& client, std::size_t call = 0) {
  const auto request = core::parse_json(client.calls.at(call).request);
  // The first message is the system prompt and the second the user's. The user content is itself
  // JSON text, which is why it is parsed a second time.
  const auto& messages = request->as_object().find("messages")->as_array();
  return *core::parse_json(messages[1].as_object().find("content")->as_string());
}

std::string sent_system_prompt(const testing::ScriptedModelClient& client) {
  // Reads the first call only, so use it with a client that has been called at least once; at()
  // throws otherwise.
  const auto request = core::parse_json(client.calls.at(0).request);
  return request->as_object()
      .find("messages")
      ->as_array()[0]
      .as_object()
      .find("content")
      ->as_string();
}

TEST(EditingAgentsTest, SystemPromptsHaveTheirFixedLengths) {
  // Lengths in bytes, not characters. The request tests build their expected text from these same
  // constants, so an edited prompt is noticed only here.
  EXPECT_EQ(kBlockDraftSystemPrompt.size(), 820u);
  EXPECT_EQ(kInsertionSystemPrompt.size(), 958u);
  EXPECT_EQ(kExactSelectionSystemPrompt.size(), 698u);
  EXPECT_EQ(kWholeDocumentSystemPrompt.size(), 706u);
  EXPECT_NE(kInsertionSystemPrompt.find("「未命名文档」"), std::string_view::npos);
}

TEST(BlockDraftTest, RequestBodyIsGolden) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  client.reply(content_envelope(R"({"content":"New text"})"));
  // The Markdown differs from the plain text on purpose: the payload expected below contains "Old
  // text", so a block replacement shows the model the plain content and not the Markdown source.
  const core::Block target =
      block("blk-1", BlockKind::Quote, "Old text", "Old *text*", JsonObject{{"tone", "calm"}});
  SourceContextChunk source = chunk("c-1", "src-1");
  source.page_number = 2;
  // No current document is passed to this agent, so the payload must say null for it. The white
  // space around the instruction is trimmed before it is sent.
  const auto draft = generate_replace_block_draft(client, "  Rewrite\n", target, {kSourceDocument},
                                                  {source}, {}, noting.recorder());
  ASSERT_TRUE(draft.has_value());
  const std::string payload =
      R"({"allowedKinds":["paragraph","heading1","heading2","heading3","heading4","heading5",)"
      R"("heading6","unorderedListItem","orderedListItem","todo","quote","codeBlock","table"],)"
      R"("currentDocument":null,"instruction":"Rewrite","operation":"replaceBlock",)"
      R"("sourceDocuments":[{"blocks":[{"blockId":"sblk-1","content":"Ref","kind":"paragraph"}],)"
      R"("documentId":"sdoc-1","title":"Reference"}],)"
      R"("sources":[{"chunkId":"c-1","fileName":"notes.md","heading":null,"pageNumber":2,)"
      R"("sourceId":"src-1","text":"source text"}],)"
      R"("target":{"blockId":"blk-1","content":"Old text","kind":"quote","properties":{"tone":"calm"}}})";
  const std::string expected = R"({"maxOutputTokens":4096,"messages":[{"content":)" +
                               json_string(kBlockDraftSystemPrompt) +
                               R"(,"role":"system"},{"content":)" + json_string(payload) +
                               R"(,"role":"user"}],"responseFormat":{"type":"json_object"},)"
                               R"("stream":true,"temperature":0.2})";
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(client.calls[0].method, "stream");
  EXPECT_EQ(client.calls[0].request, expected);
  ASSERT_EQ(noting.entries.size(), 1u);
  EXPECT_EQ(noting.entries[0].operation, "replaceBlock");
  // The record and the call share one key, which lets a saved reply be matched to the request that
  // caused it.
  EXPECT_EQ(noting.entries[0].client_request_id, client.calls[0].key);
}

TEST(BlockDraftTest, RepliesAreCheckedAndConverted) {
  // Both targets have properties of their own, so the cases can tell whether these survive: they
  // are kept when the reply leaves the kind as it was and dropped when the kind changes.
  const core::Block quote =
      block("blk-1", BlockKind::Quote, "Old", std::nullopt, JsonObject{{"tone", "calm"}});
  const core::Block code =
      block("blk-2", BlockKind::CodeBlock, "x", std::nullopt, JsonObject{{"language", "go"}});
  const std::vector<SourceContextChunk> sources{chunk("c-1", "src-1"), chunk("c-2", "src-1")};
  // The content is encoded as JSON here, but extra is appended raw and has to start with its own
  // comma.
  const auto reply = [](std::string_view content, std::string_view extra = "") {
    return content_envelope(std::string(R"({"content":)") + json_string(content) +
                            std::string(extra) + "}");
  };
  struct Expect {
    BlockKind kind;
    JsonObject properties;
    std::vector<std::string> chunks;
    std::vector<std::string> documents;
  };
  struct Case {
    const char* name;
    const core::Block* target;
    std::string body;
    std::variant<Expect, Reason> expected;
  };
  // A reply without a kind keeps the target's kind. The size limit is inclusive: 1,048,576 bytes
  // pass and one more fails. A kind that exists but may not be generated gives KindNotAllowed,
  // while a name that is no kind at all, such as banner, already fails as JSON that was not
  // agreed. Chunk and document citations are filtered separately, so c-1 is kept in the first list
  // but dropped from the second.
  const std::vector<Case> cases{
      {"kind kept with properties", &quote, reply("New"),
       Expect{BlockKind::Quote, {{"tone", "calm"}}, {}, {}}},
      {"kind changed drops properties", &quote, reply("New", R"(,"kind":"paragraph")"),
       Expect{BlockKind::Paragraph, {}, {}, {}}},
      {"code keeps its language", &code, reply("y := 1", R"(,"kind":"codeBlock")"),
       Expect{BlockKind::CodeBlock, {{"language", "go"}}, {}, {}}},
      {"paragraph turned into code", &quote, reply("y := 1", R"(,"kind":"codeBlock")"),
       Expect{BlockKind::CodeBlock, {}, {}, {}}},
      {"1 MiB passes", &quote, reply(std::string(1'048'576, 'a')),
       Expect{BlockKind::Quote, {{"tone", "calm"}}, {}, {}}},
      {"1 MiB + 1 fails", &quote, reply(std::string(1'048'577, 'a')), Reason::ContentInvalid},
      {"NUL", &quote, reply(std::string("a\0b", 3)), Reason::ContentInvalid},
      {"blank", &quote, reply(" \n\t"), Reason::ContentInvalid},
      {"thematic break", &quote, reply("---", R"(,"kind":"thematicBreak")"),
       Reason::KindNotAllowed},
      {"image", &quote, reply("x", R"(,"kind":"image")"), Reason::KindNotAllowed},
      {"file reference", &quote, reply("x", R"(,"kind":"fileReference")"), Reason::KindNotAllowed},
      {"unknown kind", &quote, reply("x", R"(,"kind":"banner")"), Reason::ReplyNotAgreedJson},
      {"no content", &quote, content_envelope(R"({"kind":"quote"})"), Reason::ReplyNotAgreedJson},
      {"citations: ids shown are dropped", &quote,
       reply("New", R"(,"citedChunkIds":["blk-1","c-2","src-1","sdoc-1","sblk-1","c-1"],)"
                    R"("citedDocumentIds":["c-1","sdoc-1","src-1","blk-1","sblk-1"])"),
       Expect{BlockKind::Quote, {{"tone", "calm"}}, {"c-2", "c-1"}, {"sdoc-1"}}},
      {"chunk id out of scope", &quote, reply("New", R"(,"citedChunkIds":["c-9"])"),
       Reason::CitationOutOfScope},
      {"document id out of scope", &quote, reply("New", R"(,"citedDocumentIds":["doc-9"])"),
       Reason::CitationOutOfScope},
      {"document cited twice", &quote, reply("New", R"(,"citedDocumentIds":["sdoc-1","sdoc-1"])"),
       Reason::CitationOutOfScope},
  };
  for (const Case& c : cases) {
    // A fresh client for each case, so calls[0] is the call of this case and no earlier reply is
    // left over.
    testing::ScriptedModelClient client;
    client.reply(c.body, "srv-1");
    const auto draft =
        generate_replace_block_draft(client, "Do it", *c.target, {kSourceDocument}, sources, {});
    if (const auto* reason = std::get_if<Reason>(&c.expected)) {
      ASSERT_FALSE(draft.has_value()) << c.name;
      EXPECT_EQ(draft.error().reason, *reason) << c.name;
      EXPECT_EQ(draft.error().client_request_id, client.calls[0].key) << c.name;
      EXPECT_EQ(draft.error().server_request_id, "srv-1") << c.name;
    } else {
      // The streamed part is evaluated only when the assertion fails, so error() is not read on a
      // draft that holds a value.
      ASSERT_TRUE(draft.has_value()) << c.name << ": " << static_cast<int>(draft.error().reason);
      const Expect& e = std::get<Expect>(c.expected);
      EXPECT_EQ(draft->content.kind, e.kind) << c.name;
      EXPECT_EQ(draft->content.properties, e.properties) << c.name;
      EXPECT_EQ(draft->cited_chunk_ids, e.chunks) << c.name;
      EXPECT_EQ(draft->cited_document_ids, e.documents) << c.name;
    }
  }
}

TEST(BlockDraftTest, UnconvertibleContentIsReportedAsInvalidGeneration) {
  // A to-do whose stored `checked` is not a boolean cannot be rebuilt: the conversion's own
  // error never leaves the agent.
  const core::Block todo =
      block("blk-1", BlockKind::Todo, "x", std::nullopt, JsonObject{{"checked", "yes"}});
  testing::ScriptedModelClient client;
  // The reply names no kind, so the block stays a to-do and takes over the stored properties,
  // among them the unusable "checked" value. That is what leads to the failed conversion.
  client.reply(content_envelope(R"({"content":"done"})"));
  const auto draft = generate_replace_block_draft(client, "Do it", todo, {}, {}, {});
  ASSERT_FALSE(draft.has_value());
  EXPECT_EQ(draft.error().kind, GatewayAgentErrorKind::InvalidGeneration);
  EXPECT_EQ(draft.error().reason, Reason::MarkdownUnconvertible);
  EXPECT_TRUE(draft.error().conversion_error.empty());
}

TEST(BlockDraftTest, NoCallForBlankInstructionAndFailedCallIsWrapped) {
  testing::ScriptedModelClient client;
  const core::Block target = block("blk-1", BlockKind::Paragraph, "x");
  // The no-break space at the end counts as blank as well, so nothing is left of the instruction
  // after trimming.
  const auto blank = generate_replace_block_draft(client, " \r\n\u00a0", target, {}, {}, {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), GatewayAgentError::of(GatewayAgentErrorKind::EmptyInstruction));
  EXPECT_TRUE(client.calls.empty());

  testing::NotingRecorder noting;
  client.fail(AccountErrorKind::ByokUnavailable);
  const auto failed =
      generate_replace_block_draft(client, "Go", target, {}, {}, {}, noting.recorder());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, GatewayAgentErrorKind::ModelCallFailed);
  // The account error is carried over as the cause beneath ModelCallFailed. The client request id
  // is still reported, since the call was made, but without a reply there is nothing to record.
  EXPECT_EQ(failed.error().cause, GatewayAgentErrorKind::ByokUnavailable);
  EXPECT_EQ(failed.error().client_request_id, client.calls[0].key);
  EXPECT_TRUE(noting.entries.empty());
}

TEST(BlockDraftTest, ProgressIsForwardedFromTheStream) {
  testing::ScriptedModelClient client;
  // Four deltas must give four notifications: none merged, and none added for the finished reply.
  client.deltas_per_call = 4;
  client.reply(content_envelope(R"({"content":"New"})"));
  int notified = 0;
  const auto draft = generate_replace_block_draft(
      client, "Go", block("blk-1", BlockKind::Paragraph, "x"), {}, {}, [&] { ++notified; });
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(notified, 4);
}

// --- Insertion

InsertionAnchorContext anchor_context() {
  // The anchor also appears among the blocks of the current document, so its id is shown twice.
  // The earlier draft block has the id draft-1, but only its content and kind are sent.
  InsertionAnchorContext context;
  context.anchor = block("anc-1", BlockKind::Heading1, "Title");
  context.previous_draft_blocks = {block("draft-1", BlockKind::Paragraph, "Earlier draft")};
  context.current_document = {"doc-1", "Untitled", {{"anc-1", "Title", BlockKind::Heading1}}};
  return context;
}

TEST(InsertionTest, RequestPayloadIsGolden) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  client.reply(content_envelope(R"({"blocks":[{"content":"New"}]})"));
  const auto draft = generate_insertion_draft(client, "Add more", anchor_context(),
                                              {chunk("c-1", "src-1")}, {}, noting.recorder());
  ASSERT_TRUE(draft.has_value());
  // The payload is taken back out of the request and compared alone, which keeps the escaping of
  // the outer level out of the expected text. The limit of 16 blocks is told to the model here and
  // enforced again on the reply.
  EXPECT_EQ(core::json_value_to_string(sent_payload(client)),
            R"({"allowedKinds":["paragraph","heading1","heading2","heading3","heading4",)"
            R"("heading5","heading6","unorderedListItem","orderedListItem","todo","quote",)"
            R"("codeBlock","table"],"currentDocument":{"blocks":[{"blockId":"anc-1",)"
            R"("content":"Title","kind":"heading1"}],"documentId":"doc-1","title":"Untitled"},)"
            R"("insertionAnchor":{"blockId":"anc-1","content":"Title","kind":"heading1"},)"
            R"("instruction":"Add more","maximumBlocks":16,"operation":"insertBlocksAfterAnchor",)"
            R"("previousDraftBlocks":[{"content":"Earlier draft","kind":"paragraph"}],)"
            R"("sources":[{"chunkId":"c-1","fileName":"notes.md","heading":null,)"
            R"("pageNumber":null,"sourceId":"src-1","text":"source text"}]})");
  const std::string& request = client.calls[0].request;
  // Only both ends of the request are compared, as the payload between them was checked above. The
  // output allowance is 8192 tokens, twice that of a single block draft.
  EXPECT_TRUE(request.starts_with(R"({"maxOutputTokens":8192,"messages":[{"content":)" +
                                  json_string(kInsertionSystemPrompt)));
  EXPECT_TRUE(request.ends_with(
      R"(,"role":"user"}],"responseFormat":{"type":"json_object"},"stream":true,"temperature":0.2})"));
  EXPECT_EQ(noting.entries.at(0).operation, "insertBlocksAfterAnchor");
}

TEST(InsertionTest, BlocksTitleAndCitations) {
  const auto draft_json = [](std::string_view members) {
    return content_envelope("{" + std::string(members) + "}");
  };
  // A "blocks" member of paragraphs of these sizes in bytes.
  const auto blocks_sized = [](std::vector<std::size_t> sizes) {
    std::string list = R"("blocks":[)";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      list +=
          (i ? "," : "") + std::string(R"({"content":")") + std::string(sizes[i], 'a') + R"("})";
    }
    return list + "]";
  };
  // 16 blocks of 65,536 bytes are exactly 1,048,576 bytes, the most allowed for all blocks
  // together. The second list adds a single byte to the last block.
  std::vector<std::size_t> one_mib(16, 65'536);
  std::vector<std::size_t> one_mib_and_one = one_mib;
  one_mib_and_one.back() += 1;
  struct Expect {
    std::string title;
    std::vector<BlockKind> kinds;
    std::vector<std::string> chunks;
  };
  struct Case {
    const char* name;
    std::string body;
    std::variant<Expect, Reason> expected;
  };
  // The letters run through the alphabet instead of repeating one, so a title cut at the wrong end
  // would differ from the expected first 80 characters.
  const std::string words_100 = [] {
    std::string t;
    for (int i = 0; i < 100; ++i) t += static_cast<char>('a' + i % 26);
    return t;
  }();
  // The title is taken from the reply if it is not blank, otherwise from the first heading, and
  // otherwise from the first block. Markdown marks are removed, runs of white space become one
  // space, and 80 characters are kept. The case with seventeen blocks also has a NUL title, so it
  // fixes the order of checks: the block count is reported before the title. The block "***" names
  // no kind and is refused for what its text turns out to be.
  const std::vector<Case> cases{
      {"top-level content and kind", draft_json(R"("blocks":[],"content":"Point","kind":"quote")"),
       Expect{"Point", {BlockKind::Quote}, {}}},
      {"top-level content beside blocks is ignored",
       draft_json(R"("blocks":[{"content":"One"}],"content":"Ignored")"),
       Expect{"One", {BlockKind::Paragraph}, {}}},
      {"neither blocks nor content", draft_json(R"("title":"T")"),
       Reason::DocumentStructureMismatch},
      {"seventeen blocks",
       draft_json(blocks_sized(std::vector<std::size_t>(17, 1)) + R"(,"title":"\u0000")"),
       Reason::DocumentStructureMismatch},
      {"sixteen blocks of 1 MiB in all", draft_json(blocks_sized(one_mib)),
       Expect{std::string(80, 'a'), std::vector<BlockKind>(16, BlockKind::Paragraph), {}}},
      {"one byte more", draft_json(blocks_sized(one_mib_and_one)), Reason::ContentInvalid},
      {"blank block among valid ones",
       draft_json(R"("blocks":[{"content":"One"},{"content":" \n "}])"), Reason::ContentInvalid},
      {"thematic break block", draft_json(R"("blocks":[{"content":"***"}])"),
       Reason::KindNotAllowed},
      {"heading gives the title",
       draft_json(
           R"("blocks":[{"content":"Intro"},{"content":"## Plan  B","kind":"heading2"},{"content":"x"}])"),
       Expect{"Plan B", {BlockKind::Paragraph, BlockKind::Heading2, BlockKind::Paragraph}, {}}},
      {"first block gives the title",
       draft_json(R"("blocks":[{"content":"First *one*"},{"content":"x"}])"),
       Expect{"First one", {BlockKind::Paragraph, BlockKind::Paragraph}, {}}},
      {"blank title falls back", draft_json(R"("title":" \n ","blocks":[{"content":"Body"}])"),
       Expect{"Body", {BlockKind::Paragraph}, {}}},
      {"title of 100 characters keeps 80",
       draft_json(R"("title":")" + words_100 + R"(","blocks":[{"content":"Body"}])"),
       Expect{words_100.substr(0, 80), {BlockKind::Paragraph}, {}}},
      {"title made one line",
       draft_json(
           R"("title":"  Line one\n\n  line\ttwo \u3000 end ","blocks":[{"content":"Body"}])"),
       Expect{"Line one line two end", {BlockKind::Paragraph}, {}}},
      {"title with NUL", draft_json(R"("title":"A\u0000B","blocks":[{"content":"Body"}])"),
       Reason::TitleUnusable},
      {"citations of shown ids dropped",
       draft_json(
           R"("blocks":[{"content":"Body"}],"citedChunkIds":["anc-1","c-1","doc-1","src-1"])"),
       Expect{"Body", {BlockKind::Paragraph}, {"c-1"}}},
      {"citation out of scope",
       draft_json(R"("blocks":[{"content":"Body"}],"citedChunkIds":["draft-1"])"),
       Reason::CitationOutOfScope},
      {"unknown kind", draft_json(R"("blocks":[{"content":"Body","kind":"banner"}])"),
       Reason::ReplyNotAgreedJson},
  };
  for (const Case& c : cases) {
    testing::ScriptedModelClient client;
    client.reply(c.body, "srv-1");
    // One chunk and the anchor context are the whole scope. Citing anc-1, doc-1 or src-1 is
    // tolerated because the payload shows them; draft-1 was not shown and so refuses the reply.
    const auto draft =
        generate_insertion_draft(client, "Add", anchor_context(), {chunk("c-1", "src-1")}, {});
    if (const auto* reason = std::get_if<Reason>(&c.expected)) {
      ASSERT_FALSE(draft.has_value()) << c.name;
      EXPECT_EQ(draft.error().reason, *reason) << c.name;
      EXPECT_EQ(draft.error().server_request_id, "srv-1") << c.name;
    } else {
      ASSERT_TRUE(draft.has_value()) << c.name << ": " << static_cast<int>(draft.error().reason);
      const Expect& e = std::get<Expect>(c.expected);
      EXPECT_EQ(draft->title, e.title) << c.name;
      // The kinds are compared as one list, so a wrong number of blocks fails as well as a wrong
      // order.
      std::vector<BlockKind> kinds;
      for (const auto& b : draft->blocks) kinds.push_back(b.kind);
      EXPECT_EQ(kinds, e.kinds) << c.name;
      EXPECT_EQ(draft->cited_chunk_ids, e.chunks) << c.name;
    }
  }
}

// --- Selection and whole-document replacement

TEST(SelectionTargetTest, RangesMustLieOnCharacterBoundaries) {
  // The "é" takes two bytes, at offsets 1 and 2, so "Héllo" ends at byte 6 and the whole source is
  // 12 bytes long. Offsets count bytes of the Markdown source, not characters.
  const core::Block md = block("blk-1", BlockKind::Paragraph, "plain", "Héllo **x**");
  EXPECT_EQ(core::json_value_to_string(*selection_target_json({md, 0, 6})),
            R"({"blockId":"blk-1","kind":"paragraph","markdownSource":"Héllo **x**",)"
            R"("selection":{"endByte":6,"selectedMarkdown":"Héllo","startByte":0}})");
  // No Markdown source: the plain text is addressed.
  const core::Block plain = block("blk-2", BlockKind::Paragraph, "abc");
  // A range may be empty and may sit at the very end: 3..3 on three bytes of text is a valid
  // insertion point.
  EXPECT_EQ(core::json_value_to_string(*selection_target_json({plain, 3, 3})),
            R"({"blockId":"blk-2","kind":"paragraph","markdownSource":"abc",)"
            R"("selection":{"endByte":3,"selectedMarkdown":"","startByte":3}})");
  struct Case {
    std::uint64_t start, end;
  };
  // In turn: a start inside "é", an end inside "é", a reversed range, an end past the 12 bytes,
  // and an empty range that lies past the end altogether.
  for (const Case c : {Case{2, 6}, Case{0, 2}, Case{4, 3}, Case{0, 14}, Case{14, 14}}) {
    const auto json = selection_target_json({md, c.start, c.end});
    ASSERT_FALSE(json.has_value()) << c.start << ".." << c.end;
    EXPECT_EQ(json.error(), GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
  }
}

TEST(BlockReplacementsTest, RequestPayloadAndSplicedResults) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  // In "Hello *world*" the range 6..13 covers "*world*" with its asterisks. The second target is
  // an empty range at the start of a code block that has no Markdown source.
  const std::vector<SelectionTarget> targets{
      {block("blk-1", BlockKind::Paragraph, "Hello world", "Hello *world*"), 6, 13},
      {block("blk-2", BlockKind::CodeBlock, "a = 1", std::nullopt, JsonObject{{"language", "py"}}),
       0, 0},
  };
  // Replacements are listed in the order of the targets, as the agent demands. The citation of
  // blk-2 names a target block, so it is tolerated and dropped, and only c-1 remains.
  client.reply(content_envelope(
      R"({"replacements":[{"blockId":"blk-1","selectedMarkdown":"**there**"},)"
      R"({"blockId":"blk-2","selectedMarkdown":""}],"citedChunkIds":["blk-2","c-1"]})"));
  // Operation name, system prompt and output allowance are supplied by the caller, so each of the
  // three is looked up again below in the request or the record.
  const auto result = generate_block_replacements(
      client, " Fix ", targets, {kSourceDocument}, {chunk("c-1", "src-1")},
      kReplaceSelectionOperation, kExactSelectionSystemPrompt, kSelectionEditOutputTokens, {},
      noting.recorder());
  ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error().reason);
  EXPECT_EQ(
      core::json_value_to_string(sent_payload(client)),
      R"({"instruction":"Fix","operation":"replaceSelection",)"
      R"("sourceDocuments":[{"blocks":[{"blockId":"sblk-1","content":"Ref","kind":"paragraph"}],)"
      R"("documentId":"sdoc-1","title":"Reference"}],)"
      R"("sources":[{"chunkId":"c-1","fileName":"notes.md","heading":null,"pageNumber":null,)"
      R"("sourceId":"src-1","text":"source text"}],)"
      R"("targets":[{"blockId":"blk-1","kind":"paragraph","markdownSource":"Hello *world*",)"
      R"("selection":{"endByte":13,"selectedMarkdown":"*world*","startByte":6}},)"
      R"({"blockId":"blk-2","kind":"codeBlock","markdownSource":"a = 1",)"
      R"("selection":{"endByte":0,"selectedMarkdown":"","startByte":0}}]})");
  EXPECT_EQ(sent_system_prompt(client), kExactSelectionSystemPrompt);
  EXPECT_TRUE(client.calls[0].request.starts_with(R"({"maxOutputTokens":4096,)"));
  EXPECT_EQ(noting.entries.at(0).operation, "replaceSelection");

  ASSERT_EQ(result->replacements.size(), 2u);
  EXPECT_EQ(result->replacements[0].block_id, "blk-1");
  // The new text is spliced into the Markdown source: bytes 0 to 6 stay, "*world*" becomes
  // "**there**", and the plain content is then derived from the result.
  EXPECT_EQ(result->replacements[0].content.markdown_source, "Hello **there**");
  EXPECT_EQ(result->replacements[0].content.content, "Hello there");
  // An empty replacement of an empty range leaves the text as it was, still converted.
  EXPECT_EQ(result->replacements[1].content.kind, BlockKind::CodeBlock);
  EXPECT_EQ(result->replacements[1].content.content, "a = 1");
  EXPECT_EQ(result->replacements[1].content.properties, (JsonObject{{"language", "py"}}));
  EXPECT_EQ(result->cited_chunk_ids, std::vector<std::string>{"c-1"});
}

TEST(BlockReplacementsTest, RepliesMustMatchTheTargets) {
  // The first range covers all of "one", so its replacement becomes the entire block. The second
  // is an insertion point before a table, which shows whether the result is still recognised as a
  // table.
  const std::vector<SelectionTarget> targets{
      {block("blk-1", BlockKind::Paragraph, "one"), 0, 3},
      {block("blk-2", BlockKind::Table, "| a |\n|---|\n| 1 |", "| a |\n|---|\n| 1 |"), 0, 0},
  };
  const auto replacements = [](std::string_view first, std::string_view second,
                               std::string_view ids = R"("blk-1","blk-2")") {
    // The ids are passed as two JSON strings joined by one comma, quotes included, and are split
    // at that comma. This lets a case swap or change them without writing out the whole reply.
    std::string id_list(ids);
    const auto comma = id_list.find(',');
    return content_envelope(std::string(R"({"replacements":[{"blockId":)") +
                            id_list.substr(0, comma) + R"(,"selectedMarkdown":)" +
                            json_string(first) + R"(},{"blockId":)" + id_list.substr(comma + 1) +
                            R"(,"selectedMarkdown":)" + json_string(second) + "}]}");
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<Reason> reason;  // none: success
    BlockKind second_kind = BlockKind::Table;
  };
  // Block ids must match the targets one by one and in order, so swapped ids are refused even
  // though both are known. A NUL in a replacement is reported as a selection mismatch. In the size
  // case the two texts have 1,048,000 and 577 bytes, each below 1,048,576 alone, but together
  // 1,048,577, so the limit applies to the sum.
  const std::vector<Case> cases{
      {"in order", replacements("two", ""), std::nullopt},
      {"swapped", replacements("two", "", R"("blk-2","blk-1")"), Reason::SelectionMismatch},
      {"other block", replacements("two", "", R"("blk-1","blk-9")"), Reason::SelectionMismatch},
      {"too few",
       content_envelope(R"({"replacements":[{"blockId":"blk-1","selectedMarkdown":"x"}]})"),
       Reason::SelectionMismatch},
      {"NUL", replacements(std::string("t\0", 2), ""), Reason::SelectionMismatch},
      {"1 MiB + 1 in all", replacements(std::string(1'048'000, 'a'), std::string(577, 'b')),
       Reason::ContentInvalid},
      // Text put before the table makes it no longer one table: a paragraph.
      {"table broken into paragraph", replacements("two", "Intro\n\n"), std::nullopt,
       BlockKind::Paragraph},
      {"prose", content_envelope("Done!"), Reason::ReplyNotAgreedJson},
  };
  for (const Case& c : cases) {
    testing::ScriptedModelClient client;
    client.reply(c.body);
    const auto result =
        generate_block_replacements(client, "Fix", targets, {}, {}, kReplaceSelectionOperation,
                                    kExactSelectionSystemPrompt, 4096, {});
    if (c.reason) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().reason, *c.reason) << c.name;
      EXPECT_EQ(result.error().client_request_id, client.calls[0].key) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << static_cast<int>(result.error().reason);
      EXPECT_EQ(result->replacements[0].content.content, "two") << c.name;
      // An empty insertion leaves the table a table, whereas text placed before it turns the whole
      // block into a paragraph.
      EXPECT_EQ(result->replacements[1].content.kind, c.second_kind) << c.name;
    }
  }
  // Requests that cannot be built make no call.
  testing::ScriptedModelClient client;
  // No targets at all, a range that starts inside the two-byte "é", and a reversed range. All
  // three must fail while the request is being built, so the shared client must end up without
  // calls.
  for (const auto& bad :
       {std::vector<SelectionTarget>{},
        std::vector<SelectionTarget>{{block("b", BlockKind::Paragraph, "é"), 1, 2}},
        std::vector<SelectionTarget>{{block("b", BlockKind::Paragraph, "ab"), 2, 1}}}) {
    const auto result = generate_block_replacements(client, "Fix", bad, {}, {}, "replaceSelection",
                                                    kExactSelectionSystemPrompt, 4096, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
  }
  EXPECT_TRUE(client.calls.empty());
}

// Without a number the capabilities stay unset, which is different from a limit of zero: a rewrite
// then reports that the capability is unavailable.
account::GatewayOverview overview_with_limit(std::optional<std::uint64_t> max_output_tokens) {
  account::GatewayOverview overview;
  overview.mode = "personal";
  overview.user_id = "user-1";
  if (max_output_tokens) {
    overview.agent_capabilities.emplace();
    overview.agent_capabilities->max_output_tokens = *max_output_tokens;
  }
  return overview;
}

// Each range covers the entire text of its block, so the ranges are valid and the number of
// selected bytes is simply count times selected_each. The ids count up from blk-0, and replies
// have to use them.
std::vector<SelectionTarget> targets_of(std::size_t count, std::size_t selected_each) {
  std::vector<SelectionTarget> targets;
  for (std::size_t i = 0; i < count; ++i) {
    targets.push_back(
        {block("blk-" + std::to_string(i), BlockKind::Paragraph, std::string(selected_each, 'a')),
         0, selected_each});
  }
  return targets;
}

TEST(DocumentRewriteTest, EstimateSaturatesAndHasAFloor) {
  // Each target counts its selected bytes plus 128, the sum is multiplied by 1.5, and 1024 is
  // added: 10 x (200 + 128) = 3280, x 1.5 = 4920, + 1024 = 5944. One empty target would come to
  // 1216 and no targets to 1024, so both are raised to the floor of 4096.
  EXPECT_EQ(estimate_document_rewrite_tokens(targets_of(10, 200)), 5944u);
  EXPECT_EQ(estimate_document_rewrite_tokens(targets_of(1, 0)), 4096u);
  EXPECT_EQ(estimate_document_rewrite_tokens({}), 4096u);
  std::vector<SelectionTarget> odd = targets_of(2, 0);
  // The end is still 0 here. Subtracting unsigned numbers would wrap to a huge length, so a
  // reversed range has to be caught before the subtraction.
  odd[0].start_byte = 10;  // a reversed range adds nothing
  // With the length already at the largest value, the additions and the factor would overflow. The
  // estimate must stay at the maximum, since a wrapped small number would pass the limit check.
  odd[1].end_byte = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(estimate_document_rewrite_tokens(odd), std::numeric_limits<std::uint64_t>::max());
}

TEST(DocumentRewriteTest, OverviewDecidesBeforeAnyModelCall) {
  struct Case {
    const char* name;
    AccountResult<account::GatewayOverview> overview;
    std::size_t targets;
    GatewayAgentError expected;
  };
  // The limit is read from the overview and lowered to 1,000,000 if it is higher, and the error
  // carries both the estimate and the limit actually applied. A failing overview keeps its own
  // kind, LoginRequired, instead of being wrapped as a failed model call.
  const std::vector<Case> cases{
      {"limit below the estimate", overview_with_limit(4000), 10,
       GatewayAgentError::rewrite_output_too_large(5944, 4000)},
      // (2,000,000 + 128) x 1.5 + 1024, against a limit of 5,000,000 lowered to 1,000,000.
      {"limit lowered to one million", overview_with_limit(5'000'000), 0,
       GatewayAgentError::rewrite_output_too_large(3'001'216, 1'000'000)},
      {"no capabilities", overview_with_limit(std::nullopt), 1,
       GatewayAgentError::of(GatewayAgentErrorKind::CapabilityUnavailable)},
      {"overview fails, unwrapped",
       AccountResult<account::GatewayOverview>(std::unexpected(AccountErrorKind::LoginRequired)), 1,
       GatewayAgentError::of(GatewayAgentErrorKind::LoginRequired)},
  };
  for (const Case& c : cases) {
    testing::ScriptedModelClient client;
    client.overview = c.overview;
    std::vector<SelectionTarget> targets = targets_of(c.targets, 200);
    // Zero targets in the table stands for this special case: one block with empty text but a
    // range of 2,000,000 bytes. Such a range would be refused if it were checked against the text,
    // so getting the size error proves that the estimate comes first.
    if (targets.empty()) {
      targets = targets_of(1, 0);
      targets[0].end_byte = 2'000'000;  // estimated from the range alone, before any check
    }
    const auto result = generate_document_rewrite(client, "Rewrite", targets, {}, {}, {});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    // The overview is asked for once, with no second attempt, and the decision falls without a
    // model call.
    EXPECT_EQ(client.overview_calls, 1) << c.name;
    EXPECT_TRUE(client.calls.empty()) << c.name;
  }
}

TEST(DocumentRewriteTest, FittingRewriteCallsWithItsEstimateAndPrompt) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  client.overview = overview_with_limit(8192);
  client.reply(
      content_envelope(R"({"replacements":[{"blockId":"blk-0","selectedMarkdown":"new"}]})"));
  // (20 + 128) x 1.5 + 1024 = 1246, which the floor raises to 4096. That fits the limit of 8192,
  // and the request asks for the estimate of 4096, not for the full limit.
  const auto result = generate_document_rewrite(client, "Rewrite", targets_of(1, 20), {}, {}, {},
                                                noting.recorder());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->replacements.at(0).content.content, "new");
  EXPECT_TRUE(client.calls.at(0).request.starts_with(R"({"maxOutputTokens":4096,)"));
  // A rewrite differs from a selection edit in its system prompt and in the operation name that is
  // recorded, so both are checked here.
  EXPECT_EQ(sent_system_prompt(client), kWholeDocumentSystemPrompt);
  EXPECT_EQ(noting.entries.at(0).operation, "replaceDocumentBlocks");

  // The instruction is checked only after the overview.
  testing::ScriptedModelClient blank;
  blank.overview = overview_with_limit(8192);
  const auto empty = generate_document_rewrite(blank, "  ", targets_of(1, 20), {}, {}, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), GatewayAgentError::of(GatewayAgentErrorKind::EmptyInstruction));
  // The single overview call shows that the blank instruction was noticed only after the overview
  // had been fetched. Moving that check forward would change which error a caller sees when both
  // apply.
  EXPECT_EQ(blank.overview_calls, 1);
}

}  // namespace
}  // namespace orbel::desktop::agent
