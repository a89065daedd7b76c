/*
 * Checks the agent that answers a question about a document from its blocks and from source
 * chunks. Building comes first: sources get short references such as s1, file names are bounded,
 * and the whole request is compared byte for byte. Then a scripted client returns replies, and the
 * tests follow them through recording, envelope parsing, the answer check and the citation check.
 * Input that cannot be sent must be refused before the client is called, and a failed call must
 * leave no record.
 */
#include "agent/gateway_agents/document_qa_internal.hpp"

#include <gtest/gtest.h>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "agent/gateway_agents/system_prompts_internal.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::agent {
namespace {

using namespace std::chrono_literals;
using core::BlockKind;
using Reason = InvalidGenerationReason;
using testing::content_envelope;
using testing::json_string;

// Sets both source ids to the same value, which the request builder demands; a test that wants a
// mismatch overwrites one of them afterwards. The id is copied first and moved second, since the
// reverse order would copy an emptied string.
SourceContextChunk chunk(std::string chunk_id, std::string source_id, std::string file_name) {
  SourceContextChunk c;
  c.chunk_id = std::move(chunk_id);
  c.chunk_source_file_id = source_id;
  c.source_id = std::move(source_id);
  c.file_name = std::move(file_name);
  c.text = "text of " + c.chunk_id;
  return c;
}

// Shared by the tests below, which rely on its ids: doc-1 and blk-1 are shown to the model and so
// are tolerated, but not kept, when a reply cites them.
const AgentDocumentContext kContext{"doc-1", "Report", {{"blk-1", "Intro", BlockKind::Paragraph}}};

TEST(DocumentQaTest, CatalogueNamesAreBoundedAtCharacterBoundaries) {
  const std::string cjk = "文";  // three bytes
  struct Case {
    const char* name;
    std::string file_name;
    std::string ref;
    std::string expected;
  };
  // The limit is 160 bytes for name and suffix together. The suffix " [s1]" takes 5, which leaves
  // 155 for the name. A 200-byte name loses 3 more to the ellipsis, and the remaining 152 are
  // split into 76 for the head and 76 for the tail. When the suffix alone passes 160 bytes, the
  // name is dropped and the suffix itself is cut, closing bracket included.
  const std::vector<Case> cases{
      {"short", "a.pdf", "s1", "a.pdf [s1]"},
      {"150 bytes kept whole", std::string(150, 'a'), "s3", std::string(150, 'a') + " [s3]"},
      {"155 bytes fill exactly", std::string(155, 'a'), "s1", std::string(155, 'a') + " [s1]"},
      {"200 bytes: head, ellipsis, tail", std::string(100, 'h') + std::string(100, 't'), "s1",
       std::string(76, 'h') + "…" + std::string(76, 't') + " [s1]"},
      // R = 152, head budget 76: 25 characters (75 bytes), tail budget 77 bytes: 25 characters.
      {"multi-byte head and tail",
       [&] {
         std::string n;
         for (int i = 0; i < 70; ++i) n += cjk;
         return n;
       }(),
       "s1",
       [&] {
         std::string n;
         for (int i = 0; i < 25; ++i) n += cjk;
         n += "…";
         for (int i = 0; i < 25; ++i) n += cjk;
         return n + " [s1]";
       }()},
      {"long reference cut", "a.pdf", std::string(170, '9'),
       (" [" + std::string(170, '9')).substr(0, 160)},
  };
  for (const Case& c : cases) {
    const std::string name = bounded_catalog_file_name(c.file_name, c.ref);
    EXPECT_EQ(name, c.expected) << c.name;
    EXPECT_LE(name.size(), 160u) << c.name;
    EXPECT_TRUE(core::is_valid_utf8(name)) << c.name;
  }
  // A suffix of 157..159 bytes leaves 1..3 bytes for the name, cut without an ellipsis.
  const std::string ref(155, '7');  // suffix of 158 bytes
  // Two bytes are left beside the 158-byte suffix: enough for "ab", but not for a three-byte
  // character, so in the next line the name vanishes entirely instead of being split.
  EXPECT_EQ(bounded_catalog_file_name("abcdef", ref), "ab [" + ref + "]");
  EXPECT_EQ(bounded_catalog_file_name(cjk + cjk, ref), " [" + ref + "]");
}

TEST(DocumentQaTest, RequestBodyIsGolden) {
  SourceContextChunk first = chunk("c-1", "src-A", "a.pdf");
  first.heading = std::string(95, 'h') + "é";  // 97 bytes: the cut drops the whole "é"
  first.page_number = 3;
  // The third chunk comes from the same source as the first, so three chunks give only two
  // catalogue entries and the third is sent with s1 again. References are numbered by the first
  // appearance of a source.
  const std::vector<SourceContextChunk> sources{first, chunk("c-2", "src-B", "b.md"),
                                                chunk("c-3", "src-A", "a.pdf")};
  core::TaskMessage turn;
  turn.role = core::TaskMessageRole::Assistant;
  turn.content = "earlier answer";
  const auto request =
      build_document_qa_gateway_request("What is it?", {turn}, kContext, sources, 2048);
  ASSERT_TRUE(request.has_value());
  const std::string payload =
      R"({"context":{"blocks":[{"blockId":"blk-1","content":"Intro","kind":"paragraph"}],)"
      R"("documentId":"doc-1","title":"Report"},)"
      R"("conversationHistory":[{"content":"earlier answer","role":"assistant"}],)"
      R"("instruction":"What is it?","operation":"answerInContext",)"
      R"("sourceCatalog":[{"fileName":"a.pdf [s1]","sourceRef":"s1"},)"
      R"({"fileName":"b.md [s2]","sourceRef":"s2"}],)"
      R"("sources":[{"chunkId":"c-1","heading":")" +
      std::string(95, 'h') +
      R"(","pageNumber":3,"sourceRef":"s1","text":"text of c-1"},)"
      R"({"chunkId":"c-2","heading":null,"pageNumber":null,"sourceRef":"s2","text":"text of c-2"},)"
      R"({"chunkId":"c-3","heading":null,"pageNumber":null,"sourceRef":"s1","text":"text of c-3"}]})";
  // The payload travels as a string inside the request, so it is escaped once more by json_string.
  // The members of both levels are in alphabetical order, and any change to that order breaks this
  // comparison.
  const std::string expected = R"({"maxOutputTokens":2048,"messages":[{"content":)" +
                               json_string(kDocumentQaSystemPrompt) +
                               R"(,"role":"system"},{"content":)" + json_string(payload) +
                               R"(,"role":"user"}],"responseFormat":{"type":"json_object"},)"
                               R"("stream":true,"temperature":0.2})";
  EXPECT_EQ(core::json_value_to_string(*request), expected);
  // The expected text above is built from the same constant, so an edit of the prompt would go
  // unnoticed there. This length is what makes such an edit show up.
  EXPECT_EQ(kDocumentQaSystemPrompt.size(), 814u);

  const auto size = build_document_qa_request_body("What is it?", {turn}, kContext, sources, 2048);
  ASSERT_TRUE(size.has_value());
  // The sizes come from the same request without sending it. With the values used here the
  // projection loses 23 and 32 bytes and gains 11, so it is 44 bytes shorter than the request.
  EXPECT_EQ(size->request_bytes, expected.size());
  // The projection drops maxOutputTokens, stream and temperature and adds "tools":[].
  EXPECT_EQ(size->projected_bytes, expected.size() -
                                       std::string(R"("maxOutputTokens":2048,)").size() -
                                       std::string(R"(,"stream":true,"temperature":0.2)").size() +
                                       std::string(R"(,"tools":[])").size());
}

TEST(DocumentQaTest, NoSourcesGiveEmptyListsAndMismatchedChunkIsRefused) {
  const auto request = build_document_qa_gateway_request("q", {}, kContext, {}, 1);
  ASSERT_TRUE(request.has_value());
  // The quotes are searched for in escaped form because the payload is a JSON string within the
  // request.
  EXPECT_NE(core::json_value_to_string(*request).find(R"(\"sourceCatalog\":[],\"sources\":[])"),
            std::string::npos);

  SourceContextChunk stray = chunk("c-1", "src-A", "a.pdf");
  // A chunk whose two source ids disagree makes the whole request invalid; it is not merely left
  // out.
  stray.chunk_source_file_id = "src-B";
  testing::ScriptedModelClient client;
  const auto refused = answer_in_context(client, "q", {}, kContext, {stray}, 1, 1s, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
  // An em space and a line break: blankness covers Unicode white space, not only ASCII. This and
  // the mismatched chunk above must both return before the client is used, which the empty call
  // list confirms.
  const auto blank = answer_in_context(client, "\u2003\n", {}, kContext, {}, 1, 1s, {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), GatewayAgentError::of(GatewayAgentErrorKind::EmptyInstruction));
  EXPECT_TRUE(client.calls.empty());
}

TEST(DocumentQaTest, StreamsWithinTheDeadlineAndForwardsEveryEvent) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  // The client reports three deltas for the call, and the callback must fire once for each, hence
  // the count of 3 below.
  client.deltas_per_call = 3;
  const std::string body = content_envelope(R"({"answer":"**Yes**","citedChunkIds":["c-1"]})");
  client.reply(body, "srv-5");
  int notified = 0;
  const auto answer = answer_in_context(
      client, " Is it? ", {}, kContext, {chunk("c-1", "src-A", "a.pdf")}, 300, 90s,
      [&] { ++notified; }, noting.recorder());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->answer, "**Yes**");
  EXPECT_EQ(answer->cited_chunk_ids, std::vector<std::string>{"c-1"});
  EXPECT_EQ(notified, 3);
  ASSERT_EQ(client.calls.size(), 1u);
  // Answers use the call that takes a deadline, while the block draft agent uses plain "stream".
  // The 90 seconds given must arrive as the budget unchanged.
  EXPECT_EQ(client.calls[0].method, "stream_until");
  EXPECT_EQ(client.calls[0].budget, std::chrono::nanoseconds(90s));
  // The instruction was passed with a space on either side and is sent trimmed.
  EXPECT_NE(client.calls[0].request.find(R"(\"instruction\":\"Is it?\")"), std::string::npos);
  ASSERT_EQ(noting.entries.size(), 1u);
  EXPECT_EQ(noting.entries[0].operation, "answerInContext");
  EXPECT_EQ(noting.entries[0].body, body);
}

TEST(DocumentQaTest, RepliesAreCheckedStrictly) {
  const std::vector<SourceContextChunk> sources{chunk("c-1", "src-A", "a.pdf"),
                                                chunk("c-2", "src-B", "b.pdf")};
  // 16,000 characters of four bytes each make 64,000 bytes and must pass, while 16,001 ASCII
  // characters must fail. The limit is therefore counted in characters and not in bytes.
  std::string four_byte_16000;
  for (int i = 0; i < 16'000; ++i) four_byte_16000 += "\xf0\x9f\x98\x80";
  // The answer is encoded here, so a case may hold quotes or a NUL, but the citation list is
  // pasted in as raw JSON and must already be valid.
  const auto answer_json = [](std::string_view answer, std::string_view cited = "[]") {
    return content_envelope(std::string(R"({"answer":)") + json_string(answer) +
                            R"(,"citedChunkIds":)" + std::string(cited) + "}");
  };
  struct Case {
    const char* name;
    std::string body;
    std::variant<std::vector<std::string>, Reason> expected;  // kept ids or the reason
  };
  // Citations fall into three groups. Chunk ids of the request are kept in the order cited; other
  // ids the model was shown (s1, blk-1, doc-1, src-A) are dropped quietly; anything else, such as
  // s3 with only two sources, refuses the reply. A chunk cited twice is refused too, whereas a
  // missing citation list counts as empty.
  const std::vector<Case> cases{
      {"not an envelope", R"({"choices":[]})", Reason::EnvelopeUnreadable},
      {"content not a string", R"({"message":{"content":{"answer":"x"}}})",
       Reason::EnvelopeUnreadable},
      {"prose", content_envelope("The answer is yes."), Reason::ReplyNotAgreedJson},
      {"fenced JSON", content_envelope("```json\n{\"answer\":\"x\"}\n```"),
       Reason::ReplyNotAgreedJson},
      {"no answer member", content_envelope(R"({"citedChunkIds":[]})"), Reason::ReplyNotAgreedJson},
      {"no citations member", content_envelope(R"({"answer":"ok"})"), std::vector<std::string>{}},
      {"blank answer", answer_json(" \n "), Reason::AnswerInvalid},
      {"NUL in answer", answer_json(std::string("a\0b", 3)), Reason::AnswerInvalid},
      {"16000 four-byte characters", answer_json(four_byte_16000), std::vector<std::string>{}},
      {"16001 characters", answer_json(std::string(16'001, 'a')), Reason::AnswerInvalid},
      {"tolerated ids dropped",
       answer_json("ok", R"(["s1","c-2","blk-1","doc-1","src-A","c-1","s2"])"),
       std::vector<std::string>{"c-2", "c-1"}},
      {"a reference past the request's", answer_json("ok", R"(["s3"])"),
       Reason::CitationOutOfScope},
      {"chunk cited twice", answer_json("ok", R"(["c-1","c-1"])"), Reason::CitationOutOfScope},
      {"unknown id", answer_json("ok", R"(["c-9"])"), Reason::CitationOutOfScope},
  };
  for (const Case& c : cases) {
    testing::ScriptedModelClient client;
    testing::NotingRecorder noting;
    client.reply(c.body, "srv-1");
    const auto result =
        answer_in_context(client, "q", {}, kContext, sources, 1, 1s, {}, noting.recorder());
    // A reply is recorded once whether it is accepted or refused, so that a refused one can be
    // looked up through debug_record.
    EXPECT_EQ(noting.entries.size(), 1u) << c.name;
    if (const auto* reason = std::get_if<Reason>(&c.expected)) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, GatewayAgentErrorKind::InvalidGeneration) << c.name;
      EXPECT_EQ(result.error().reason, *reason) << c.name;
      EXPECT_EQ(result.error().client_request_id, client.calls[0].key) << c.name;
      EXPECT_EQ(result.error().server_request_id, "srv-1") << c.name;
      EXPECT_EQ(result.error().debug_record, "record-1") << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->cited_chunk_ids, std::get<std::vector<std::string>>(c.expected)) << c.name;
    }
  }
}

TEST(DocumentQaTest, WithoutSourcesOnlyDocumentAndBlockIdsAreDropped) {
  testing::ScriptedModelClient client;
  client.reply(content_envelope(R"({"answer":"ok","citedChunkIds":["doc-1","blk-1"]})"));
  const auto kept = answer_in_context(client, "q", {}, kContext, {}, 1, 1s, {});
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->cited_chunk_ids.empty());

  // Without sources no reference was handed out, so s1, which is tolerated when a source exists,
  // is now out of scope.
  client.reply(content_envelope(R"({"answer":"ok","citedChunkIds":["s1"]})"));
  const auto refused = answer_in_context(client, "q", {}, kContext, {}, 1, 1s, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, Reason::CitationOutOfScope);
}

TEST(DocumentQaTest, ModelCallFailureIsWrappedWithoutRecord) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  client.fail(AccountErrorKind::OutputTruncated, "srv-4");
  const auto failed =
      answer_in_context(client, "q", {}, kContext, {}, 1, 1s, {}, noting.recorder());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, GatewayAgentErrorKind::ModelCallFailed);
  // The outer kind says that the call failed and the cause says why. No reply text arrived, so the
  // recorder must not be used, even though a server id is known.
  EXPECT_EQ(failed.error().cause, GatewayAgentErrorKind::OutputTruncated);
  EXPECT_EQ(failed.error().server_request_id, "srv-4");
  EXPECT_TRUE(noting.entries.empty());
}

}  // namespace
}  // namespace orbel::desktop::agent
