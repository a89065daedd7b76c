// The conversation records, terminal actions, tool state and resource tool results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/capability_checks.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/resource_tool_results.hpp"
#include "orbel/core/wire/terminal_actions.hpp"
#include "orbel/core/wire/tool_state.hpp"

namespace orbel::core {
namespace {

// Reads through the parsed tree, not straight from the text. If the text does not parse, the
// expectation fails and a default JsonValue is read instead, so the caller still gets a result and
// the test carries on.
template <class T>
JsonResult<T> read_text(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return read_json_value<T>(value ? *value : JsonValue());
}

// Gives the key-sorted form, in contrast to to_json_string, which keeps the order of the wire
// format. Tests that compare both need two different expected texts.
template <class T>
std::string value_text(const T& record) {
  return json_value_to_string(to_json_value(record));
}

TEST(ModelConversation, MessagesReadStrictlyAndWriteTheirOmissions) {
  auto assistant = read_text<DocumentAgentModelMessage>(R"({"role":"assistant"})");
  ASSERT_TRUE(assistant);
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_EQ(*assistant, (DocumentAgentModelMessage{
                            DocumentAgentModelRole::Assistant, std::nullopt, {}, std::nullopt}));
  // Missing content is written as null, while an empty toolCalls list and a missing toolCallId are
  // dropped. The two forms differ just in key order.
  EXPECT_EQ(to_json_string(*assistant), R"({"role":"assistant","content":null})");
  EXPECT_EQ(value_text(*assistant), R"({"content":null,"role":"assistant"})");

  // Keys may arrive in any order, and an explicit empty toolCalls list is accepted but not written
  // again, so reading and rewriting can change the text without changing the message.
  auto tool = read_text<DocumentAgentModelMessage>(
      R"({"toolCallId":"c1","content":"{}","role":"tool","toolCalls":[]})");
  ASSERT_TRUE(tool);
  EXPECT_EQ(to_json_string(*tool), R"({"role":"tool","content":"{}","toolCallId":"c1"})");

  struct Case {
    const char* text;
    bool reads;
  };
  // Records also read from arrays, by position. The array needs role and content, so ["user"] is
  // refused although an object with the role alone reads; the later places may be left off, and a
  // fifth element is too many. Nested tool calls accept the array form too.
  for (const Case& c : std::vector<Case>{
           {R"(["user","hi"])", true},
           {R"(["user"])", false},
           {R"(["user",null,[],null,1])", false},
           {R"({"role":"user","toolCalls":null})", false},
           {R"({"role":"User"})", false},
           {R"({"role":{"user":null}})", true},
           {R"({"role":"developer"})", false},
           {R"({"role":"user","extra":1})", false},
           {R"({"role":"assistant","toolCalls":[{"id":"c","name":"n","arguments":{}}]})", false},
           {R"({"role":"assistant","toolCalls":[["c","n","{}"]]})", true},
       }) {
    EXPECT_EQ(read_text<DocumentAgentModelMessage>(c.text).has_value(), c.reads) << c.text;
  }
}

// The hash is taken from the compact text with keys sorted at each level, so a and b, which differ
// in order and blanks, share one hash. Array order still counts, as the elements of a stay in
// place.
TEST(ModelConversation, ArgumentHashIgnoresKeyOrderAndBlanks) {
  auto a = parse_json(R"({"b":1, "a":[2, {"y":null,"x":"\n"}]})");
  auto b = parse_json(R"({"a":[2,{"x":"\n","y":null}],"b":1})");
  EXPECT_EQ(compact_tool_arguments(*a), R"({"a":[2,{"x":"\n","y":null}],"b":1})");
  EXPECT_EQ(tool_call_argument_hash(*a), tool_call_argument_hash(*b));
  // SHA-256 of the text {} (computed with sha256sum).
  EXPECT_EQ(tool_call_argument_hash(JsonValue(JsonObject{})),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  // This call type holds its arguments as a JSON value next to their hash, whereas the wire form
  // carries them as compact text. The conversion has to use that same compact text, or the sent
  // arguments would not match the hash.
  DocumentAgentModelToolCall call{"c1", "read_blocks", *a, tool_call_argument_hash(*a)};
  EXPECT_EQ(tool_call_wire_form(call).arguments, compact_tool_arguments(*b));
  auto back = read_text<DocumentAgentModelToolCall>(to_json_string(call));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, call);
  // The hash is a required member. Null is an acceptable argument value, though, and the reader
  // takes "h" as a hash without checking its shape or comparing it with the arguments.
  EXPECT_FALSE(read_text<DocumentAgentModelToolCall>(R"({"id":"c","name":"n","arguments":{}})"));
  EXPECT_TRUE(read_text<DocumentAgentModelToolCall>(R"(["c","n",null,"h"])"));
}

TEST(ModelConversation, FoldingATurn) {
  std::vector<DocumentAgentModelToolCall> calls{
      {"c1", "read_blocks", JsonValue(JsonObject{{"blockIds", JsonArray{"b"}}}), "h1"},
      {"c2", "search_document", JsonValue(JsonObject{{"query", "q"}}), "h2"}};
  // Results line up with calls by index: c1 has its result and c2 has none recorded.
  std::vector<std::optional<std::string>> results{R"({"ok":true})", std::nullopt};
  std::vector<DocumentAgentModelMessage> messages;
  // By default a missing result refuses the whole turn and leaves the messages untouched, so a
  // caller never sees an assistant message without its tool replies.
  EXPECT_FALSE(append_tool_exchange_messages(messages, calls, results));
  EXPECT_TRUE(messages.empty());
  // With the last argument true, the gap is filled with a fixed placeholder instead. Two calls
  // then give three messages: one assistant message with both calls, followed by a tool message
  // for each in call order.
  ASSERT_TRUE(append_tool_exchange_messages(messages, calls, results, true));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(to_json_string(messages[0]),
            R"({"role":"assistant","content":null,"toolCalls":[{"id":"c1","name":"read_blocks",)"
            R"("arguments":"{\"blockIds\":[\"b\"]}"},{"id":"c2","name":"search_document",)"
            R"("arguments":"{\"query\":\"q\"}"}]})");
  EXPECT_EQ(messages[1].content, R"({"ok":true})");
  EXPECT_EQ(messages[2].content, std::string(kUnrecordedToolResult));
  // The placeholder still carries the id of the call it answers, which ties the reply to c2.
  EXPECT_EQ(messages[2].tool_call_id, "c2");
  EXPECT_EQ(kUnrecordedToolResult.size(), 12u);

  EXPECT_TRUE(has_terminal_tool_call(
      std::vector<DocumentAgentModelToolCall>{{"c", "finish_without_changes", JsonValue(), "h"}}));
  // Tool names are compared with their case, so a capital letter is enough to miss. An empty list
  // holds no terminal call.
  EXPECT_FALSE(has_terminal_tool_call(
      std::vector<DocumentAgentModelToolCall>{{"c", "Submit_answer", JsonValue(), "h"}}));
  EXPECT_FALSE(has_terminal_tool_call({}));
}

TEST(TerminalActions, FormsAndRefusals) {
  // In the array form the kind comes first and the fields follow by position.
  auto pause = read_text<DocumentAgentTerminalAction>(R"(["pauseInsufficientContext","need"])");
  ASSERT_TRUE(pause);
  EXPECT_EQ(std::get<PauseInsufficientContextAction>(*pause).reason, "need");

  // The offset is folded into UTC on reading, and the original offset is lost: midnight on 1
  // January at +08:00 is written as 16:00 on 31 December. A whole second is written without a
  // fraction.
  auto proposal = read_text<DocumentAgentTerminalAction>(
      R"({"kind":"submitProposal","proposal_id":"p","proposal_created_at":)"
      R"("2025-01-01T00:00:00+08:00","summary":"s","citation_ids":[],"operations":[]})");
  ASSERT_TRUE(proposal);
  EXPECT_EQ(value_text(*proposal),
            R"({"citation_ids":[],"kind":"submitProposal","operations":[],)"
            R"("proposal_created_at":"2024-12-31T16:00:00Z","proposal_id":"p","summary":"s"})");

  // Mixes both citation types in one list, so the round trip shows that the reader picks the right
  // alternative from the members alone and keeps the order.
  SubmitAnswerAction answer{
      "yes",
      {AnswerCitation(CoverageDigestCitation{"fd_x"}),
       AnswerCitation(DocumentAgentAnswerCitation{"r", "u", "f", "h", 1, 2})}};
  auto round = read_json_value<DocumentAgentTerminalAction>(
      to_json_value(DocumentAgentTerminalAction(answer)));
  ASSERT_TRUE(round);
  EXPECT_EQ(std::get<SubmitAnswerAction>(*round), answer);
  EXPECT_EQ(terminal_action_kind(*round), "submitAnswer");

  // The second argument of from_unix counts nanoseconds. 250,000,000 of them print as .250 and
  // 1,000 print as .000001, so the fraction grows from three digits to six when milliseconds
  // cannot hold the value.
  SubmitProposalAction millis{"p", *Timestamp::from_unix(1, 250'000'000), "s", {"c"}, {}};
  EXPECT_NE(value_text(DocumentAgentTerminalAction(millis)).find("\"1970-01-01T00:00:01.250Z\""),
            std::string::npos);
  millis.proposal_created_at = *Timestamp::from_unix(1, 1'000);
  EXPECT_NE(value_text(DocumentAgentTerminalAction(millis)).find("01.000001Z"), std::string::npos);

  // Each text must be refused: a missing or null reason, an extra key, a kind in another spelling
  // or no kind, a camel-case proposalId, a time that does not parse, arrays that are too short,
  // too long or empty, and a citation that carries both a digest id and a resource id.
  for (
      const char* text : {
          R"({"kind":"completeNoChanges"})",
          R"({"kind":"completeNoChanges","reason":null})",
          R"({"kind":"completeNoChanges","reason":"r","extra":1})",
          R"({"kind":"submit_proposal","reason":"r"})",
          R"({"kind":"SubmitProposal","reason":"r"})",
          R"({"reason":"r"})",
          R"({"kind":"submitProposal","proposalId":"p","proposal_created_at":"2025-01-01T00:00:00Z","summary":"s","citation_ids":[],"operations":[]})",
          R"({"kind":"submitProposal","proposal_id":"p","proposal_created_at":"yesterday","summary":"s","citation_ids":[],"operations":[]})",
          R"(["submitAnswer","a"])",
          R"(["completeNoChanges","r","x"])",
          R"([])",
          R"({"kind":"submitAnswer","answer":"a","citations":[{"fragmentDigestId":"fd","resourceId":"r"}]})",
      }) {
    EXPECT_FALSE(read_text<DocumentAgentTerminalAction>(text)) << text;
  }
  // An empty citation list is fine for the reader; the list just has to be present.
  EXPECT_TRUE(read_text<DocumentAgentTerminalAction>(
      R"({"kind":"submitAnswer","answer":"a","citations":[]})"));
}

Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }
// Ample for the small draft in World, so the size rule stays out of the way until a test passes a
// limit of 10.
constexpr std::uint64_t kDraftLimit = 1'048'576;

// Unwraps the result without a check, so the id and content passed in must make a valid block.
Block make_block(std::string id, std::string content) {
  BlockContent c;
  c.content = std::move(content);
  return *new_block_with_id(std::move(id), c);
}

// Document d1 at revision 5 with b1, an unreadable bx and b2; the scope reads b1 and b2 and
// writes b1.
struct World {
  // Both members stay open to change after construction. A test alters one of them and then calls
  // build, which makes that single mismatch the cause of the refusal.
  Document document;
  TaskScope scope;
  World() {
    document.id = "d1";
    document.title = "Plan";
    document.revision = 5;
    document.blocks = {make_block("b1", "One"), make_block("bx", "Hidden"),
                       make_block("b2", "Two")};
    scope.task_id = "t1";
    scope.instruction = "tidy";
    scope.read_scope.note_ids = {"d1"};
    // Must name the same revision as the document above; BuildRefusals moves the document to 6 to
    // break this match.
    scope.read_scope.frozen_documents = {{"d1", 5}};
    scope.read_scope.source_file_ids = {"s1"};
    scope.read_scope.frozen_source_files.push_back(
        {"s1", std::string(64, 'c'), 2, std::string(64, 'd'), SourceParseStatus::Ready});
    // Ids and frozen records are added in the same pass, in document order, with version and hash
    // copied from the block itself. The scope therefore agrees with the document until a test
    // edits one of them.
    for (const Block& b : document.blocks) {
      if (b.id == "bx") continue;
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_at = at(1'700'000'000);
    scope.write_scope.note_ids = {"d1"};
    scope.write_scope.block_ids = {"b1"};
    scope.document_write_mode = DocumentWriteMode::EditBlocks;
  }
  // Reads the document and scope as they stand at the time of the call, so changes made earlier in
  // a test take effect.
  ToolStateResult<DocumentAgentToolState> build() const {
    return build_document_agent_tool_state("t1", scope, document, kDraftLimit, at(1'700'000'000));
  }
};

// The source s1 is the one World freezes, and the hash is 64 lower-case hex digits, so a candidate
// passes validation as it is. The two empty places are heading and page number.
DocumentAgentCitationCandidate candidate(std::string citation, std::string chunk) {
  return {std::move(citation), "s1",         std::move(chunk), "report.pdf",
          std::nullopt,        std::nullopt, "an excerpt",     std::string(64, 'e')};
}

TEST(ToolState, BuildValidateAndRoundTrip) {
  World world;
  auto state = world.build();
  ASSERT_TRUE(state) << state.error();
  // bx is left out because the scope does not list it, although it sits between the two readable
  // blocks in the document.
  EXPECT_EQ(state->target_readable_block_ids, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(state->base_revision, 5);

  // A fresh state has no plan or candidates, so these are added before the round trip to give it
  // something to lose. One step in progress is allowed.
  state->citation_candidates.push_back(candidate("c1", "k1"));
  state->plan = {{"read", DocumentAgentPlanStepStatus::InProgress}};
  EXPECT_TRUE(validate_document_agent_tool_state(*state, kDraftLimit));
  auto back = read_json_value<DocumentAgentToolState>(to_json_value(*state));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *state);
  // Written with all nine keys, candidates with null heading and page.
  std::string text = value_text(*state);
  EXPECT_NE(text.find(R"("heading":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("pageNumber":null)"), std::string::npos);

  // Without plan and candidates it reads with both empty; draft null or an extra key refuses.
  JsonValue value = to_json_value(*state);
  value.as_object().erase("plan");
  value.as_object().erase("citationCandidates");
  auto bare = read_json_value<DocumentAgentToolState>(value);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->plan.empty());
  // The value already lacks plan and candidates and was just shown to read, so the added key is
  // the sole cause of the refusal. The null draft below starts from the same value for the same
  // reason.
  JsonValue extra = value;
  extra.as_object().insert_or_assign("toolCalls", JsonArray{});
  EXPECT_FALSE(read_json_value<DocumentAgentToolState>(extra));
  JsonValue null_draft = value;
  null_draft.as_object().insert_or_assign("draft", nullptr);
  EXPECT_FALSE(read_json_value<DocumentAgentToolState>(null_draft));

  auto candidate_text = to_json_string(candidate("c1", "k1"));
  // The array form needs a place for each of the eight fields, with null standing in for heading
  // and page. Dropping one null shifts the later fields and leaves seven elements, which is
  // refused.
  EXPECT_TRUE(read_text<DocumentAgentCitationCandidate>(R"(["c","s1","k","f",null,null,"e",")" +
                                                        std::string(64, 'e') + R"("])"));
  EXPECT_FALSE(read_text<DocumentAgentCitationCandidate>(R"(["c","s1","k","f",null,"e",")" +
                                                         std::string(64, 'e') + R"("])"));
  // A page number written as 3.0 is refused even though its value is whole: the reader wants an
  // integer literal.
  EXPECT_FALSE(read_text<DocumentAgentCitationCandidate>(
      R"({"citationId":"c","sourceFileId":"s1","chunkId":"k","fileName":"f","pageNumber":3.0,)"
      R"("excerpt":"e","chunkHash":")" +
      std::string(64, 'e') + R"("})"));
  EXPECT_FALSE(candidate_text.empty());
}

TEST(ToolState, ConsistencyRules) {
  World world;
  // Each case changes its own copy of this valid state, so the cases cannot affect one another.
  const auto base = *world.build();
  using Mutate = void (*)(DocumentAgentToolState&);
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever they
    // need has to be built inside them.
    Mutate mutate;
    std::string_view code;
  };
  // The character takes three bytes in UTF-8, which makes 720 bytes for 240 characters. Used as an
  // excerpt below, it shows that the excerpt limit counts characters, not bytes.
  const std::string multi_byte_240 = [] {
    std::string s;
    for (int i = 0; i < 240; ++i) s += "\u4e2d";
    return s;
  }();
  for (const Case& c : std::vector<Case>{
           {"other task", [](DocumentAgentToolState& s) { s.task_id = "t2"; },
            "TOOL_STATE_INVALID"},
           {"two in progress",
            [](DocumentAgentToolState& s) {
              s.plan = {{"a", DocumentAgentPlanStepStatus::InProgress},
                        {"b", DocumentAgentPlanStepStatus::InProgress}};
            },
            "TOOL_STATE_INVALID"},
           {"nine steps",
            [](DocumentAgentToolState& s) {
              // All nine steps are pending, so the rule about steps in progress plays no part in
              // this refusal.
              s.plan.assign(9, {"a", DocumentAgentPlanStepStatus::Pending});
            },
            "TOOL_STATE_INVALID"},
           {"step of 513 bytes",
            [](DocumentAgentToolState& s) {
              // One byte over the limit; the same step with 512 bytes is accepted further down.
              s.plan = {{std::string(513, 'a'), DocumentAgentPlanStepStatus::Pending}};
            },
            "TOOL_STATE_INVALID"},
           {"ids out of step",
            [](DocumentAgentToolState& s) { s.target_readable_block_ids.pop_back(); },
            "TOOL_STATE_INVALID"},
           {"ids as another set",
            [](DocumentAgentToolState& s) { s.target_readable_block_ids[1] = "b1"; },
            "TOOL_STATE_INVALID"},
           {"changed base block", [](DocumentAgentToolState& s) { s.base_blocks[0].version += 1; },
            "TOOL_STATE_INVALID"},
           {"same chunk twice",
            [](DocumentAgentToolState& s) {
              // The citation ids differ, so it is the shared chunk that causes the refusal.
              s.citation_candidates = {candidate("c1", "k"), candidate("c2", "k")};
            },
            "TOOL_STATE_INVALID"},
           {"candidate outside the sources",
            [](DocumentAgentToolState& s) {
              // Source s9 is not among the files frozen in the scope, which holds s1 alone.
              auto c = candidate("c1", "k");
              c.source_file_id = "s9";
              s.citation_candidates = {c};
            },
            "TOOL_STATE_INVALID"},
           {"upper-case chunk hash",
            [](DocumentAgentToolState& s) {
              // Still 64 hex digits, but hashes must be in lower case.
              auto c = candidate("c1", "k");
              c.chunk_hash = std::string(64, 'E');
              s.citation_candidates = {c};
            },
            "TOOL_STATE_INVALID"},
       }) {
    auto state = base;
    c.mutate(state);
    auto result = validate_document_agent_tool_state(state, kDraftLimit);
    // Stops the test here if the state passes, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.code) << c.what;
  }
  auto state = base;
  auto long_excerpt = candidate("c1", "k");
  long_excerpt.excerpt = multi_byte_240;
  state.citation_candidates = {long_excerpt};
  EXPECT_TRUE(validate_document_agent_tool_state(state, kDraftLimit));
  // The 241st character goes over the limit.
  state.citation_candidates[0].excerpt += "\u4e2d";
  EXPECT_FALSE(validate_document_agent_tool_state(state, kDraftLimit));
  state = base;
  // The upper edge of the step length, paired with the 513-byte case in the table.
  state.plan = {{std::string(512, 'a'), DocumentAgentPlanStepStatus::Pending}};
  EXPECT_TRUE(validate_document_agent_tool_state(state, kDraftLimit));
  // The valid base state fails once the limit is 10, with its own code rather than the general
  // one. The size limit is an argument, so a stored state can pass under one limit and fail under
  // another.
  EXPECT_EQ(validate_document_agent_tool_state(base, 10).error(), "DRAFT_TOO_LARGE");
}

TEST(ToolState, BuildRefusals) {
  World world;
  // The scope belongs to t1, so a build for t2 is refused before any state is returned.
  EXPECT_EQ(build_document_agent_tool_state("t2", world.scope, world.document, kDraftLimit,
                                            at(1'700'000'000))
                .error(),
            "TOOL_STATE_INVALID");
  World moved;
  moved.document.revision = 6;
  EXPECT_EQ(moved.build().error(), "FROZEN_CONTENT_CHANGED");
  World edited;
  // The scope still holds the version that b1 had when World was built. The document revision is
  // unchanged here, so this shows that blocks are compared one by one as well.
  edited.document.blocks[0].version = 2;
  EXPECT_EQ(edited.build().error(), "FROZEN_CONTENT_CHANGED");
  World full;
  // The tool state is refused for a full-coverage scope, even though everything else in it
  // matches.
  full.scope.read_scope.mode = ReadMode::FullCoverage;
  EXPECT_EQ(full.build().error(), "TOOL_STATE_INVALID");
  World nothing;
  // An empty list of readable blocks gets a code of its own, different from the one for an invalid
  // state.
  nothing.scope.read_scope.block_ids.clear();
  EXPECT_EQ(nothing.build().error(), "OBJECT_NOT_IN_SCOPE");
}

// The top-level keys of a written JSON object text, in the order written.
std::vector<std::string> top_level_keys(const std::string& text) {
  // Walks the text once, tracking nesting depth and whether it is inside a string. For
  // {"a":["b"],"c":"d"} it returns a and c: b sits at depth 2, and d follows a colon. It expects
  // an object at the top, since strings in a top-level array would be collected as well.
  std::vector<std::string> keys;
  auto value = parse_json(text);
  // parse_json sorts; read the text itself: keys at depth 1 follow '{' or ','.
  int depth = 0;
  bool in_string = false;
  std::string current;
  bool collecting = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Takes the backslash and the character after it together, so an escaped quote does not end
      // the string. Keys are kept in their escaped form.
      if (c == '\\') {
        if (collecting) current += text.substr(i, 2);
        ++i;
        continue;
      }
      if (c == '"') {
        in_string = false;
        if (collecting) {
          keys.push_back(current);
          collecting = false;
        }
        continue;
      }
      if (collecting) current += c;
      continue;
    }
    if (c == '"') {
      in_string = true;
      // Looks at the character directly before the quote, so it works on compact text; a blank
      // after the comma would hide the key.
      char before = i > 0 ? text[i - 1] : '{';
      collecting = depth == 1 && (before == '{' || before == ',');
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // The parsed value serves just to confirm that the text is valid JSON.
  EXPECT_TRUE(value);
  return keys;
}

TEST(RuntimeCheckpoint, WriteOrderAndTypedRoundTrip) {
  World world;
  DocumentAgentRuntimeCheckpoint runtime;
  runtime.contract_hash = std::string(64, 'c');
  set_checkpoint_tool_state(runtime, *world.build());
  // Without a pending exchange its key is left out, not written as null, while messages is written
  // even though none have been set.
  EXPECT_EQ(top_level_keys(json_value_to_string(runtime_checkpoint_payload(runtime))),
            (std::vector<std::string>{"consecutiveToolFailures", "contractHash", "messages",
                                      "toolState", "version"}));

  std::vector<DocumentAgentModelMessage> messages{
      {DocumentAgentModelRole::System, "rules", {}, {}},
      {DocumentAgentModelRole::User, "tidy the plan", {}, {}}};
  set_checkpoint_messages(runtime, messages);
  JsonValue arguments(JsonObject{{"reason", "fine"}, {"status", "no_changes_needed"}});
  // The stored hash has to be computed from these same arguments, because the consistency check
  // further down compares the two.
  std::vector<DocumentAgentModelToolCall> calls{
      {"call_1", "finish_without_changes", arguments, tool_call_argument_hash(arguments)}};
  PendingToolExchange exchange;
  exchange.model_call_sequence = 1;
  exchange.model_call_id = "mc1";
  exchange.request_hash = std::string(64, 'd');
  exchange.gateway_request_id = "g1";
  exchange.model = "m";
  set_pending_calls(exchange, calls);
  // One entry for each call, in the same order; the check below refuses an exchange whose results
  // list is shorter than its calls.
  exchange.results = {std::string(R"({"ok":true,"result":{}})")};
  set_pending_terminal(exchange, DocumentAgentTerminalAction(CompleteNoChangesAction{"fine"}));
  runtime.pending_exchange = exchange;
  runtime.consecutive_tool_failures = 2;

  const std::string text = json_value_to_string(runtime_checkpoint_payload(runtime));
  EXPECT_EQ(top_level_keys(text),
            (std::vector<std::string>{"consecutiveToolFailures", "contractHash", "messages",
                                      "pendingExchange", "toolState", "version"}));
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed);
  auto back = read_runtime_checkpoint_payload(*parsed);
  ASSERT_TRUE(back) << back.error().message();
  // Compares the records first and then the text written again, so neither a lost field nor an
  // unstable order can slip through.
  EXPECT_EQ(*back, runtime);
  EXPECT_EQ(json_value_to_string(runtime_checkpoint_payload(*back)), text);
  // The checkpoint stores messages, tool state and calls in a form that needs a further typed
  // read, so each is read and compared on its own.
  EXPECT_EQ(*read_checkpoint_messages(*back), messages);
  EXPECT_EQ(*read_checkpoint_tool_state(*back), *world.build());
  EXPECT_EQ(*read_pending_calls(*back->pending_exchange), calls);
  auto terminal = read_pending_terminal(*back->pending_exchange);
  // Two layers are tested here: that the read succeeded and that a terminal action is present.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(terminal && *terminal);
  EXPECT_EQ(std::get<CompleteNoChangesAction>(**terminal).reason, "fine");

  // The consistency of the stored exchange against its run.
  std::vector<std::string> tool_set{"read_blocks", "finish_without_changes"};
  // Matches the exchange: model call sequence 1, a tool set that contains the called tool, tools
  // executing, and a next call index of 1 because one result is recorded. The checks below each
  // change one side of this agreement.
  PendingExchangeContext context{1, tool_set, 4, 65'536, 262'144, true, 1};
  EXPECT_TRUE(pending_exchange_consistent(exchange, context));
  auto broken = exchange;
  // The same digits as the valid hash, but in upper case.
  broken.request_hash = std::string(64, 'D');
  EXPECT_FALSE(pending_exchange_consistent(broken, context));
  broken = exchange;
  broken.results.clear();
  EXPECT_FALSE(pending_exchange_consistent(broken, context));
  broken = exchange;
  // Changes the local list, which is possible here because the comparisons with the stored calls
  // are already done. The hash keeps its valid shape but no longer belongs to the arguments.
  calls[0].argument_hash = std::string(64, '0');
  set_pending_calls(broken, calls);
  EXPECT_FALSE(pending_exchange_consistent(broken, context));
  auto waiting = context;
  waiting.tool_executing = false;
  EXPECT_FALSE(pending_exchange_consistent(exchange, waiting));  // a result while waiting
  auto other_turn = context;
  other_turn.model_call_sequence = 2;
  EXPECT_FALSE(pending_exchange_consistent(exchange, other_turn));
  broken = exchange;
  // The entry stays in place but is empty, so the list still matches the calls in length. The next
  // index has to drop to 0 to fit, since no result is recorded.
  broken.results = {std::nullopt};
  auto none_recorded = context;
  none_recorded.next_tool_call_index = 0;
  EXPECT_FALSE(pending_exchange_consistent(broken, none_recorded));  // terminal unrecorded
  // With the terminal removed as well, an exchange that has no result yet is consistent again, so
  // it was the terminal without a recorded result that caused the refusal.
  set_pending_terminal(broken, std::nullopt);
  EXPECT_TRUE(pending_exchange_consistent(broken, none_recorded));

  // A stored terminal that does not read makes the typed read fail.
  broken = exchange;
  // The terminal is held as a plain JSON value, so an action without its required reason can be
  // stored; the fault shows up when it is read as a typed action.
  broken.terminal = JsonValue(JsonObject{{"kind", "completeNoChanges"}});
  EXPECT_FALSE(read_pending_terminal(broken));
}

TEST(DraftDiffSummary, CountsEveryDerivedOperation) {
  EXPECT_EQ(json_value_to_string(draft_diff_summary({})),
            R"({"insertionCount":0,"operationCount":0,"replacementCount":0})");
  // One replacement and two insertions add up to an operation count of 3. With no operations the
  // counts are written as 0, not left out.
  std::vector<PatchOperation> operations{
      PatchOperation(ReplaceBlock{}), PatchOperation(InsertBlock{}), PatchOperation(InsertBlock{})};
  EXPECT_EQ(json_value_to_string(draft_diff_summary(operations)),
            R"({"insertionCount":2,"operationCount":3,"replacementCount":1})");
}

TEST(ResourceToolResults, ValueFormsAndCompactRanges) {
  ResourceSummary summary{"r:1",
                          ResourceRole::Target,
                          ResourceRequirement::Required,
                          ResourceMediaType::Pdf,
                          "Report",
                          ResourceParseState::Ready,
                          {ResourceUnitKind::Page, 3, 9, true}};
  EXPECT_EQ(json_value_to_string(inspect_resources_result_to_value({{summary}, std::nullopt})),
            R"({"resources":[{"mediaType":"pdf","parseState":"ready","requirement":"required",)"
            R"("resourceId":"r:1","role":"target","structure":{"fragmentCount":9,)"
            R"("outlineAvailable":true,"unit":"page","unitCount":3},"title":"Report"}]})");
  EXPECT_EQ(json_value_to_string(inspect_resource_result_to_value({"r:1", {}, "c:16"})),
            R"({"nextCursor":"c:16","resourceId":"r:1","units":[]})");
  // Without a cursor the nextCursor key disappears, whereas an empty units list is still written.
  EXPECT_EQ(json_value_to_string(inspect_resource_result_to_value({"r:1", {}, std::nullopt})),
            R"({"resourceId":"r:1","units":[]})");
  // The upper end is the largest unsigned 64-bit value and must keep all its digits. This writer
  // keeps the order term, byteStart, byteEnd, unlike the value forms in this test, which sort
  // their keys.
  MatchedTermRange range{"say \"hi\"", 0, 18446744073709551615u};
  EXPECT_EQ(serialize_matched_term_ranges({range, {"a", 1, 2}}),
            R"([{"term":"say \"hi\"","byteStart":0,"byteEnd":18446744073709551615},)"
            R"({"term":"a","byteStart":1,"byteEnd":2}])");
  EXPECT_EQ(
      json_value_to_string(resource_fragment_text_to_value({"r", "u", "f", 1, 0, 3, "h", "abc"})),
      R"({"byteEnd":3,"byteStart":0,"fragmentHash":"h","fragmentId":"f","resourceId":"r",)"
      R"("sequence":1,"text":"abc","unitId":"u"})");
}

TEST(CapabilityChecks, ExactTagsAndUuidForms) {
  using List = std::vector<std::string>;
  // A tag counts when it equals the expected text in full, anywhere in the list. A shorter
  // version, other capitals, a trailing blank or extra digits such as v1.20 all miss, and an empty
  // list supports nothing.
  EXPECT_FALSE(supports_document_loop_mode(List{"document-loop-v1"}));
  EXPECT_TRUE(supports_document_loop_mode(List{"x", "document-loop-v1.2"}));
  EXPECT_FALSE(supports_document_loop_mode(List{"Document-Loop-v1.2"}));
  EXPECT_FALSE(supports_resource_workspace_mode(List{}));
  EXPECT_TRUE(supports_resource_workspace_mode(List{"resource-workspace-v1"}));
  EXPECT_FALSE(supports_coverage_first_mode(List{}));
  EXPECT_TRUE(supports_coverage_first_mode(List{"coverage-first-v1"}));
  // No tag passes another's test, and a near miss is a miss.
  EXPECT_FALSE(supports_coverage_first_mode(List{"resource-workspace-v1", "document-loop-v1.2"}));
  EXPECT_FALSE(
      supports_resource_workspace_mode(List{"coverage-first-v1", "resource-workspace-v1 "}));
  EXPECT_FALSE(supports_document_loop_mode(List{"document-loop-v1.2.1", "document-loop-v1.20"}));

  EXPECT_FALSE(contains_non_uuid(List{}));
  // Four spellings of a UUID are accepted: with hyphens, as 32 bare digits, in braces, and with
  // the urn:uuid: prefix. Upper-case digits are fine.
  EXPECT_FALSE(contains_non_uuid(List{
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190A1B2C3D47E5F8A9B0C1D2E3F4A5B",
      "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}", "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}));
  // One bad entry is enough, even after a valid one.
  EXPECT_TRUE(contains_non_uuid(List{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", ""}));
  // The last character, g, is not a hex digit.
  EXPECT_TRUE(contains_non_uuid(List{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g"}));
  // Blanks are not trimmed before the check.
  EXPECT_TRUE(contains_non_uuid(List{" 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}));
  // Still 32 digits and four hyphens, but the first hyphen is one place too far right, so
  // positions matter and not just the count.
  EXPECT_TRUE(contains_non_uuid(List{"0190a1b2c-3d4-7e5f-8a9b-0c1d2e3f4a5b"}));
  EXPECT_TRUE(contains_string(List{"a", "b"}, "b"));
  EXPECT_FALSE(contains_string(List{"a"}, "A"));
}

}  // namespace
}  // namespace orbel::core
