// The resource tools and submit_answer over a frozen resource workspace.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "agent/runner/tool_state_checks_internal.hpp"
#include "executor_test_support.hpp"

namespace orbel::desktop::agent::testing {
namespace {

class ResourceToolsTest : public ExecutorFixture {
 protected:
  // The base constructor has finished by now, so d1, s1 and task t1 are stored before the
  // resources are frozen.
  ResourceToolsTest() : reader_(load_resources()) {}

  // A fragment of the frozen workspace: resource `resource`, the `unit`-th fragment counted
  // across the resource's units.
  struct Place {
    // The pointers lead into `reader_`, so a Place must not outlive the fixture.
    const core::ResourceContent* content;
    const core::ResourceUnit* unit;
    const core::ResourceFragment* fragment;
  };
  // Walks the units in order and counts `index` down once per fragment. If unit 0 has one
  // fragment, index 1 drops to 0 there and picks the first fragment of unit 1. An index past the
  // end throws `std::out_of_range`, which SubmitAnswerReadsManyCitedFragments uses to find the end
  // of a resource.
  Place place(std::size_t resource, std::size_t index) const {
    const auto& content = reader_.frozen_resources().contents.at(resource);
    for (const auto& unit : content.units) {
      for (const auto& fragment : unit.fragments) {
        if (index-- == 0) return {&content, &unit, &fragment};
      }
    }
    throw std::out_of_range("no such fragment");
  }
  const core::ResourceFragment& fragment(std::size_t resource, std::size_t index) const {
    return *place(resource, index).fragment;
  }
  // Gives the three members without braces, so callers can add a hash or a byte range to the same
  // object.
  std::string locator(std::size_t resource, std::size_t index) const {
    const Place p = place(resource, index);
    return R"("resourceId":")" + p.content->resource_id + R"(","unitId":")" + p.unit->unit_id +
           R"(","fragmentId":")" + p.fragment->fragment_id + R"(")";
  }
  // The range is in bytes and `end` is exclusive: 0 to the text's size cites the whole fragment.
  // An empty `hash` stands for the fragment's own hash; a test passes another one to provoke a
  // refusal.
  std::string citation(std::size_t resource, std::size_t index, std::uint64_t start,
                       std::uint64_t end, std::string hash = {}) const {
    if (hash.empty()) hash = fragment(resource, index).fragment_hash;
    return "{" + locator(resource, index) + R"(,"expectedFragmentHash":")" + hash +
           R"(","byteStart":)" + std::to_string(start) + R"(,"byteEnd":)" + std::to_string(end) +
           "}";
  }
  // The call id is the same each time, so `tool_call` with its default id can rebuild the very
  // call that was run.
  ToolCallAnswer with_reader(std::string name, std::string_view arguments) {
    return run(std::move(name), arguments, "call-1", &reader_);
  }

  DocumentAgentResourceReader reader_;
};

// The arguments are well formed for each tool, so the expected code comes from the null reader and
// not from argument checking. Even an answer without citations is refused.
TEST_F(ResourceToolsTest, WithoutAResourceContextEveryResourceToolIsUnavailable) {
  const std::string fragments =
      R"({"fragments":[{"resourceId":"r:000","unitId":"u:000:000","fragmentId":)"
      R"("f:000:000:000","expectedFragmentHash":"sha256:)" +
      std::string(64, 'a') + R"("}]})";
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"inspect_resources", "{}"},
           {"inspect_resource", R"({"resourceId":"r:000"})"},
           {"search_resources", R"({"query":"alpha"})"},
           {"read_resource_fragments", fragments},
           {"submit_answer", R"({"answer":"none","citations":[]})"}}) {
    EXPECT_EQ(outcome_of(run(name, arguments).text), "SOURCE_READ_UNAVAILABLE") << name;
  }
}

TEST_F(ResourceToolsTest, PagesSearchesAndReadsTheFrozenWorkspace) {
  // `manifest` is kept in a variable because `member` returns references into it. Without a limit
  // both resources fit on one page, and the cursor is absent rather than null.
  const core::JsonValue manifest = result_of(with_reader("inspect_resources", "{}").text);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(member(manifest, "resources").as_array().size(), 2u);
  EXPECT_FALSE(manifest.as_object().contains("nextCursor")) << "the last page has no cursor";
  // The cursor counts what has been passed: one of two resources was listed, so the next page
  // starts at "c:1".
  const core::JsonValue first = result_of(with_reader("inspect_resources", R"({"limit":1})").text);
  EXPECT_EQ(member(first, "nextCursor"), core::JsonValue("c:1"));

  // r:001 is s1 with five units; a limit of two leaves three, hence "c:2".
  const core::JsonValue units =
      result_of(with_reader("inspect_resource", R"({"resourceId":"r:001","limit":2})").text);
  EXPECT_EQ(member(units, "resourceId"), core::JsonValue("r:001"));
  EXPECT_EQ(member(units, "units").as_array().size(), 2u);
  EXPECT_EQ(member(units, "nextCursor"), core::JsonValue("c:2"));

  // The query is in capitals and the stored text mostly is not, so a match shows that case is
  // ignored. The answer repeats the query as it was written.
  const core::JsonValue hits =
      result_of(with_reader("search_resources", R"({"query":"ALPHA","limit":20})").text);
  EXPECT_EQ(member(hits, "query"), core::JsonValue("ALPHA"));
  const auto& matches = member(hits, "matches").as_array();
  ASSERT_FALSE(matches.empty());
  for (const auto& match : matches) {
    // These seven keys together with the size check below mean that a match has exactly these
    // members and no extra one.
    for (std::string_view key : {"byteEnd", "byteStart", "excerpt", "fragmentHash", "fragmentId",
                                 "resourceId", "unitId"}) {
      EXPECT_TRUE(match.as_object().contains(key)) << key;
    }
    EXPECT_EQ(match.as_object().size(), 7u);
    const std::string& excerpt = member(match, "excerpt").as_string();
    // Each forbidden text stands for one way out of the scope: block d1-b20, document x1 in
    // workspace w2, and source s2, whose chunk texts contain its id.
    EXPECT_EQ(excerpt.find("hidden"), std::string::npos) << "a block outside the read scope";
    EXPECT_EQ(excerpt.find("another workspace"), std::string::npos);
    EXPECT_EQ(excerpt.find("s2"), std::string::npos);
  }

  // Asks for a fragment of s1 before one of d1, so the checks on `texts[0]` and `texts[1]` also
  // show that the answer keeps the order of the request.
  const ToolCallAnswer read =
      with_reader("read_resource_fragments",
                  R"({"fragments":[{)" + locator(1, 2) + R"(,"expectedFragmentHash":")" +
                      fragment(1, 2).fragment_hash + R"("},{)" + locator(0, 0) +
                      R"(,"expectedFragmentHash":")" + fragment(0, 0).fragment_hash + R"("}]})");
  const core::JsonValue read_result = result_of(read.text);
  const auto& texts = member(read_result, "fragments").as_array();
  ASSERT_EQ(texts.size(), 2u) << read.text;
  EXPECT_EQ(member(texts[0], "text"), core::JsonValue(fragment(1, 2).text));
  EXPECT_EQ(member(texts[1], "resourceId"), core::JsonValue("r:000"));
  // The eight members are the text, its sequence, the byte range, the hash and the three ids.
  EXPECT_EQ(texts[0].as_object().size(), 8u);
}

TEST_F(ResourceToolsTest, HostileLocatorsAndChangedContentReadNothing) {
  // A real hash is used with the s2 locator, so that case is refused for its place and not for its
  // hash.
  const std::string hash = fragment(0, 0).fragment_hash;
  struct Case {
    std::string name;
    std::string arguments;
    std::string code;
  };
  // Only r:000 and r:001 exist here, so r:009 is well formed but unknown. Stored ids such as d1
  // and x1 are not resource ids and are refused in the same way. A cursor past the end is a state
  // error, and a wrong hash on a valid locator counts as changed content.
  const std::vector<Case> cases = {
      {"inspect_resource", R"({"resourceId":"r:009"})", "OBJECT_NOT_IN_SCOPE"},
      {"inspect_resource", R"({"resourceId":"d1"})", "OBJECT_NOT_IN_SCOPE"},
      {"search_resources", R"({"query":"alpha","resourceIds":["x1"]})", "OBJECT_NOT_IN_SCOPE"},
      {"inspect_resources", R"({"cursor":"c:99"})", "TOOL_STATE_INVALID"},
      {"read_resource_fragments",
       R"({"fragments":[{"resourceId":"s2","unitId":"s2-u0","fragmentId":"s2-c0",)"
       R"("expectedFragmentHash":")" +
           hash + R"("}]})",
       "OBJECT_NOT_IN_SCOPE"},
      {"read_resource_fragments",
       R"({"fragments":[{)" + locator(0, 0) + R"(,"expectedFragmentHash":"sha256:)" +
           std::string(64, 'b') + R"("}]})",
       "FROZEN_CONTENT_CHANGED"},
  };
  // These cases run before the update below, because after it the expected code is
  // FROZEN_CONTENT_CHANGED whatever the locator.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of(with_reader(c.name, c.arguments).text), c.code) << c.arguments;
  }

  // Once a frozen document changed, every resource tool refuses.
  ASSERT_TRUE(repository_.connection().execute(
      "UPDATE documents SET revision = revision + 1 WHERE id = 'd1'"));
  // `reader_` was loaded before the update and still holds the old content, so the refusals show
  // that a call compares the frozen revision with the store. The citation itself is valid against
  // the frozen text.
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"inspect_resources", "{}"},
           {"inspect_resource", R"({"resourceId":"r:000"})"},
           {"search_resources", R"({"query":"alpha"})"},
           {"submit_answer", R"({"answer":"a","citations":[)" + citation(0, 0, 0, 1) + "]}"}}) {
    EXPECT_EQ(outcome_of(with_reader(name, arguments).text), "FROZEN_CONTENT_CHANGED") << name;
  }
}

TEST_F(ResourceToolsTest, SubmitAnswerChecksEveryFullCitation) {
  // The fragment of d1 that holds "Το ΣΟΦΟΣ κείμενο", whose Greek letters take two bytes.
  std::size_t greek_index = 0;
  while (fragment(0, greek_index).text.find("ΣΟΦΟΣ") == std::string::npos) ++greek_index;
  // The search above ends with an exception if no fragment holds the word, so here `g` is a valid
  // index.
  const std::size_t g = greek_index;
  const std::string& greek = fragment(0, g).text;
  // `size` and `find` count bytes, the unit that citations use. "Το" takes four bytes from `at`:
  // the first letter is [at, at+2), the second [at+2, at+4). So at+1 and at+3 fall inside a
  // character.
  const std::uint64_t length = greek.size();
  const std::uint64_t at = greek.find("Το");
  // A digest citation carries an id but no locator, hash or byte range, so there is no fragment to
  // look up for it.
  const std::string digest = R"({"fragmentDigestId":"fd_)" + std::string(64, 'c') + R"("})";
  const std::string other_digest = R"({"fragmentDigestId":"fd_)" + std::string(64, 'd') + R"("})";
  struct Case {
    std::string what;
    std::string citations;
    std::string outcome;
  };
  // A fragment may be cited more than once, whole or in parts. The case with a second, different
  // hash matters because the first citation of that fragment is correct: each citation's hash has
  // to be compared, not just the first one per fragment.
  const std::vector<Case> cases = {
      {"whole fragment, then two ranges of it",
       citation(0, g, 0, length) + "," + citation(0, g, at, at + 2) + "," +
           citation(0, g, at + 2, at + 4),
       "ok"},
      {"only digest citations: nothing is read", digest + "," + other_digest, "ok"},
      {"end one past the text", citation(0, g, 0, length + 1), "FROZEN_CONTENT_CHANGED"},
      {"start inside a character", citation(0, g, at + 1, at + 4), "FROZEN_CONTENT_CHANGED"},
      {"end inside a character", citation(0, g, at, at + 3), "FROZEN_CONTENT_CHANGED"},
      {"another hash", citation(0, g, at, at + 2, "sha256:" + std::string(64, 'e')),
       "FROZEN_CONTENT_CHANGED"},
      {"a later citation of the same fragment with another hash",
       citation(0, g, at, at + 2) + "," +
           citation(0, g, at + 2, at + 4, "sha256:" + std::string(64, 'e')),
       "FROZEN_CONTENT_CHANGED"},
      {"a fragment outside the workspace",
       R"({"resourceId":"r:000","unitId":"u:000:000","fragmentId":"f:000:000:999",)"
       R"("expectedFragmentHash":")" +
           fragment(0, g).fragment_hash + R"(","byteStart":0,"byteEnd":1})",
       "OBJECT_NOT_IN_SCOPE"},
  };
  // The cases share one state, and an accepted answer does not stop the next call. `terminal` must
  // be set exactly when the outcome is "ok", since a refused answer must not end the run.
  for (const Case& c : cases) {
    const ToolCallAnswer answer = with_reader(
        "submit_answer", R"({"answer":"It says so.","citations":[)" + c.citations + "]}");
    EXPECT_EQ(outcome_of(answer.text), c.outcome) << c.what << ": " << answer.text;
    EXPECT_EQ(answer.terminal.has_value(), c.outcome == "ok") << c.what;
  }
  // Mixes both kinds of citation: the count of 2 includes the digest, and the action must keep the
  // order, with the digest at index 1.
  const std::string arguments =
      R"({"answer":"It says so.","citations":[)" + citation(0, g, at, at + 2) + "," + digest + "]}";
  const ToolCallAnswer answer = with_reader("submit_answer", arguments);
  EXPECT_EQ(answer.text, R"({"ok":true,"result":{"citationCount":2,"status":"answer_ready"}})");
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(answer.terminal);
  const auto& action = std::get<core::SubmitAnswerAction>(*answer.terminal);
  EXPECT_EQ(action.answer, "It says so.");
  ASSERT_EQ(action.citations.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<core::CoverageDigestCitation>(action.citations[1]));
  // Rebuilds the call from the same name, arguments and default id, and checks that the action
  // belongs to it.
  EXPECT_TRUE(terminal_action_matches_call(state_, tool_call("submit_answer", arguments), offered_,
                                           *answer.terminal));
}

// An answer may cite more fragments than one read takes; they are read page by page.
TEST_F(ResourceToolsTest, SubmitAnswerReadsManyCitedFragments) {
  std::string citations;
  std::size_t cited = 0;
  for (std::size_t resource = 0; resource < 2; ++resource) {
    // `cited` is not reset between resources, so 20 is the limit for both together. d1 has a
    // single fragment: index 1 throws, the loop breaks with `cited` at 1, and s1 adds 19 more.
    // `break` skips the increments, so the failed index is not counted.
    for (std::size_t index = 0; cited < 20; ++index, ++cited) {
      try {
        place(resource, index);
      } catch (const std::out_of_range&) {
        break;
      }
      if (!citations.empty()) citations += ",";
      // One byte is enough for a citation, and it ends on a character boundary in s1, whose text
      // is plain ASCII.
      citations += citation(resource, index, 0, 1);
    }
  }
  // Guards the test's purpose: if the fixture shrank to 16 fragments or fewer, the answer would
  // fit in one read and prove nothing about paging.
  ASSERT_GT(cited, 16u) << "the workspace should hold more fragments than one read takes";
  const ToolCallAnswer answer =
      with_reader("submit_answer", R"({"answer":"many","citations":[)" + citations + "]}");
  // On a refusal `result_of` gives null, so this fails with the answer's text shown instead of
  // crashing.
  EXPECT_EQ(member(result_of(answer.text), "citationCount"), core::JsonValue(cited)) << answer.text;
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
