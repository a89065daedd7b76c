// The exact success texts of the tools, byte for byte: member order, null against absent, empty
// lists, escapes and numbers. Stored hashes and generated ids are masked ("#" for 64 hexadecimal
// digits, "<uuid>" for a generated id) before comparing; the tools' own tests check their values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "executor_test_support.hpp"

namespace orbel::desktop::agent::testing {
namespace {

// Only the digits are replaced, so a "sha256:" prefix stays and is compared. The id pattern
// demands a 7 at the start of the third group, the version digit of a UUID; an id of another
// version would stay visible and fail the comparison. Short hashes set by a test, such as "h0",
// are left as they are.
std::string masked(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex hex("[0-9a-f]{64}");
  return std::regex_replace(std::regex_replace(text, uuid, "<uuid>"), hex, "#");
}

// `expected` is compared with the masked answer, so it must contain "#" and "<uuid>" and not real
// values.
struct TextCase {
  std::string tool;
  std::string arguments;
  std::string expected;    // masked
  bool same_call = false;  // the previous case's call id again
};

class ResultTextsTest : public ExecutorFixture {
 protected:
  // Runs the cases in order on the one state, so later ones see what earlier ones changed.
  void expect_texts(const std::vector<TextCase>& cases,
                    const DocumentAgentResourceReader* resources = nullptr) {
    // The vector is complete before the first call runs. Arguments made by `replace_patch` or
    // `draft_hash_of` thus describe the draft before the batch, and a patch that builds on an
    // earlier one needs a new `expect_texts` call.
    for (const TextCase& c : cases) {
      // Each case gets a new id unless it repeats the previous call, which is how a replay is
      // provoked.
      if (!c.same_call) ++calls_;
      const ToolCallAnswer answer =
          run(c.tool, c.arguments, "call-" + std::to_string(calls_), resources);
      EXPECT_EQ(masked(answer.text), c.expected) << c.tool << " " << c.arguments;
    }
  }

  // Kept across batches within a test, so a later batch does not reuse an id by accident and get a
  // replayed answer.
  int calls_ = 0;
};

TEST_F(ResultTextsTest, DocumentTools) {
  // Texts that need escaping, a Markdown source, and the extremes of the integer members.
  core::Block& first = state_.base_blocks[0];
  // The edits go into `state_` and not into the store, as the document tools answer from the base
  // blocks. The text mixes what JSON must escape (quote, backslash, tab, 0x01) with what is
  // expected to stay raw (0x7f, the accented letter, the emoji).
  first.content = "Alpha \"one\"\t\\ \u00e9\x01\x7f \U0001F600";
  // Not 64 hexadecimal digits, so `masked` leaves it and the expected texts can show which block's
  // hash is answered.
  first.content_hash = "h0";
  core::Block& third = state_.base_blocks[3];
  // With a Markdown source set, read_blocks must return it instead of the plain content. The line
  // separator U+2028 and the slash are expected unescaped.
  third.markdown_source = "**paragraph** 3\n\u2028/";
  third.content_hash = "h3";
  // The extremes show that integers do not pass through a double, which would turn
  // 9223372036854775807 into 9223372036854775808.
  third.version = std::numeric_limits<std::int64_t>::max();
  state_.base_blocks[1].version = std::numeric_limits<std::int64_t>::min();
  state_.base_blocks[1].content_hash = "h1";
  state_.base_revision = std::numeric_limits<std::int64_t>::max();
  // There are 20 authorized blocks: a page of two continues at 2, cursor 19 gives the last block
  // and a null cursor, and cursor 20 gives an empty page, not an error. A summary or excerpt turns
  // the tab into a space, while read_blocks keeps it. Blocks come back in the order asked for. The
  // last query ends in a newline, which is trimmed from the echo. Strings are split around 0x7f
  // and U+2028 because raw literals take no escapes.
  expect_texts({
      {"inspect_document", R"({"limit":2})",
       R"({"ok":true,"result":{"authorizedBlockCount":20,"baseRevision":9223372036854775807,)"
       R"("blocks":[{"blockId":"d1-b0","kind":"paragraph","relativeIndex":0,)"
       R"("summary":"Alpha \"one\" \\ é\u0001)"
       "\x7f"
       R"( 😀"},{"blockId":"d1-b1","kind":"paragraph","relativeIndex":1,"summary":"Το ΣΟΦΟΣ κεί)"
       R"(μενο"}],"documentId":"d1","nextCursor":2}})"},
      {"inspect_document", R"({"cursor":19})",
       R"({"ok":true,"result":{"authorizedBlockCount":20,"baseRevision":9223372036854775807,)"
       R"("blocks":[{"blockId":"d1-b19","kind":"paragraph","relativeIndex":19,)"
       R"("summary":"paragraph 19"}],"documentId":"d1","nextCursor":null}})"},
      {"inspect_document", R"({"cursor":20})",
       R"({"ok":true,"result":{"authorizedBlockCount":20,"baseRevision":9223372036854775807,)"
       R"("blocks":[],"documentId":"d1","nextCursor":null}})"},
      {"read_blocks", R"({"blockIds":["d1-b3","d1-b1","d1-b0"]})",
       R"({"ok":true,"result":{"blocks":[{"blockId":"d1-b3","contentHash":"h3",)"
       R"("kind":"paragraph","markdown":"**paragraph** 3\n)"
       "\u2028"
       R"(/","version":9223372036854775807},{"blockId":"d1-b1","contentHash":"h1",)"
       R"("kind":"paragraph","markdown":"Το ΣΟΦΟΣ κείμενο","version":-9223372036854775808},)"
       R"({"blockId":"d1-b0","contentHash":"h0","kind":"paragraph","markdown":"Alpha \"one\"\t)"
       R"(\\ é\u0001)"
       "\x7f"
       R"( 😀","version":1}]}})"},
      {"search_document", R"({"query":"ALPHA","limit":2})",
       R"({"ok":true,"result":{"matches":[{"blockId":"d1-b0","contentHash":"h0",)"
       R"("excerpt":"Alpha \"one\" \\ é\u0001)"
       "\x7f"
       R"( 😀","kind":"paragraph"},{"blockId":"d1-b2","contentHash":"#","excerpt":"an alpha lat)"
       R"(er","kind":"paragraph"}],"query":"ALPHA"}})"},
      {"search_document", R"({"query":"\u00e9\\\"\n","limit":1})",
       R"({"ok":true,"result":{"matches":[],"query":"é\\\""}})"},
  });
}

TEST_F(ResultTextsTest, DraftAndPlanTools) {
  // An empty id list reads no blocks but still reports the draft. With the summary switched off,
  // `diffSummary` is null and not absent. The doubled backslashes in the patch leave \" in the
  // JSON, as `replace_patch` does not escape.
  expect_texts({
      {"read_draft", R"({"blockIds":[]})",
       R"({"ok":true,"result":{"blocks":[],"diffSummary":{"insertionCount":0,)"
       R"("operationCount":0,"replacementCount":0},"draftHash":"#","draftRevision":0}})"},
      {"read_draft", R"({"blockIds":["d1-b1"],"includeDiffSummary":false})",
       R"({"ok":true,"result":{"blocks":[{"blockId":"d1-b1","contentHash":"#",)"
       R"("kind":"paragraph","markdown":"Το ΣΟΦΟΣ κείμενο","version":1}],"diffSummary":null,)"
       R"("draftHash":"#","draftRevision":0}})"},
      {"apply_draft_patch", replace_patch("d1-b0", "Alpha \\\"two\\\" \u00e9"),
       R"({"ok":true,"result":{"createdBlockIds":[],"draftHash":"#","draftRevision":1,)"
       R"("replayed":false}})"},
  });
  // A new batch, so that the patch is built at revision 1. The second case sends the same id and
  // arguments: it is answered with `replayed` true and the revision stays at 2.
  expect_texts({
      {"apply_draft_patch", replace_patch("d1-b1", "x"),
       R"({"ok":true,"result":{"createdBlockIds":[],"draftHash":"#","draftRevision":2,)"
       R"("replayed":false}})"},
      {"apply_draft_patch", replace_patch("d1-b1", "x"),
       R"({"ok":true,"result":{"createdBlockIds":[],"draftHash":"#","draftRevision":2,)"
       R"("replayed":true}})",
       true},  // replayed
  });
  // Built here because it needs the hash of d1-b1 after its replacement. The revision is 2, since
  // the replay did not advance it.
  const std::string insert =
      R"({"draftRevision":2,"operations":[{"operation":"insert_block","afterBlockId":"d1-b1",)"
      R"("expectedAfterHash":")" +
      draft_hash_of("d1-b1") + R"(","kind":"paragraph","markdown":"new","properties":{}}]})";
  // One insertion and two replacements, b0 and b1, give three operations; the replay is not
  // counted. The replaced b0 is at version 2. The new block's id is generated, hence the mask. The
  // plan answer drops the trailing tab of the step.
  expect_texts({
      {"apply_draft_patch", insert,
       R"({"ok":true,"result":{"createdBlockIds":["<uuid>"],"draftHash":"#",)"
       R"("draftRevision":3,"replayed":false}})"},
      {"read_draft", R"({"blockIds":["d1-b0"]})",
       R"({"ok":true,"result":{"blocks":[{"blockId":"d1-b0","contentHash":"#",)"
       R"("kind":"paragraph","markdown":"Alpha \"two\" é","version":2}],"diffSummary":{"insert)"
       R"(ionCount":1,"operationCount":3,"replacementCount":2},"draftHash":"#",)"
       R"("draftRevision":3}})"},
      {"update_plan", R"({"steps":[{"step":"st\"ep \u00e9\t","status":"pending"}]})",
       R"({"ok":true,"result":{"steps":[{"status":"pending","step":"st\"ep é"}]}})"},
  });
}

TEST_F(ResultTextsTest, TerminalTools) {
  // Both finishing calls run while the draft is untouched, and the reason is not repeated in the
  // answer. The state accepts further calls afterwards, which the rest of this test needs.
  expect_texts({
      {"finish_without_changes", R"({"status":"no_changes_needed","reason":"fine"})",
       R"({"ok":true,"result":{"status":"no_changes_needed"}})"},
      {"finish_without_changes", R"({"status":"insufficient_context","reason":"more"})",
       R"({"ok":true,"result":{"status":"insufficient_context"}})"},
  });
  // Puts a candidate straight into the state, so the proposal can cite a known id; ids from
  // read_source_chunks are generated and would not be known here.
  state_.citation_candidates.push_back({"cit-1", "s1", "s1-c0", "s1.md", std::nullopt, std::nullopt,
                                        "chunk 0", std::string(64, 'a')});
  expect_texts({
      {"apply_draft_patch", replace_patch("d1-b0", "Alpha!"),
       R"({"ok":true,"result":{"createdBlockIds":[],"draftHash":"#","draftRevision":1,)"
       R"("replayed":false}})"},
  });
  // Separate from the batch above because `replace_patch` must see revision 1. In one batch both
  // patches would carry revision 0.
  expect_texts({
      {"apply_draft_patch", replace_patch("d1-b1", "Beta!"),
       R"({"ok":true,"result":{"createdBlockIds":[],"draftHash":"#","draftRevision":2,)"
       R"("replayed":false}})"},
  });
  // The two replacements make the operation count, the one candidate the citation count.
  expect_texts({
      {"submit_proposal", R"({"summary":"done","citationIds":["cit-1"]})",
       R"({"ok":true,"result":{"citationCount":1,"operationCount":2,"status":"proposal_ready"})"
       R"(})"},
  });
}

TEST_F(ResultTextsTest, SourceTools) {
  // Chunk 0 has neither heading nor page and shows both as null; chunk 1 shows both set. The
  // excerpt is trimmed, but the text of a read chunk keeps its two spaces on each side. Chunks are
  // answered in the order asked for, s1-c1 first, each with its own generated citation id.
  expect_texts({
      {"search_sources", R"({"query":"chunk","sourceFileIds":["s1"],"limit":2})",
       R"({"ok":true,"result":{"matches":[{"chunkHash":"#","chunkId":"s1-c0",)"
       R"("excerpt":"chunk 0 of s1 alpha","fileName":"s1.md","heading":null,)"
       R"("pageNumber":null,"sourceFileId":"s1"},{"chunkHash":"#","chunkId":"s1-c1",)"
       R"("excerpt":"chunk 1 of s1 alpha","fileName":"s1.md","heading":"Section",)"
       R"("pageNumber":2,"sourceFileId":"s1"}],"query":"chunk"}})"},
      {"search_sources", R"({"query":"nothing \u00e9","sourceFileIds":["s1"]})",
       R"({"ok":true,"result":{"matches":[],"query":"nothing é"}})"},
      {"read_source_chunks", R"({"chunkIds":["s1-c1","s1-c0"]})",
       R"({"ok":true,"result":{"chunks":[{"chunkHash":"#","chunkId":"s1-c1",)"
       R"("citationId":"<uuid>","fileName":"s1.md","heading":"Section","pageNumber":2,)"
       R"("sourceFileId":"s1","text":"  chunk 1 of s1 alpha  "},{"chunkHash":"#",)"
       R"("chunkId":"s1-c0","citationId":"<uuid>","fileName":"s1.md","heading":null,)"
       R"("pageNumber":null,"sourceFileId":"s1","text":"  chunk 0 of s1 alpha  "}]}})"},
  });
}

TEST_F(ResultTextsTest, ResourceTools) {
  // Kept in a local for the whole test, because `expect_texts` gets only its address and the
  // references below point into it.
  const DocumentAgentResourceReader reader = load_resources();
  // A fragment of s1, the second resource: short texts.
  const auto& content = reader.frozen_resources().contents.at(1);
  const auto& unit = content.units.at(0);
  const auto& fragment = unit.fragments.at(0);
  // Has no braces and already includes the hash, so it serves a read as it is and a citation once
  // a byte range is added.
  const std::string locator = R"("resourceId":")" + content.resource_id + R"(","unitId":")" +
                              unit.unit_id + R"(","fragmentId":")" + fragment.fragment_id +
                              R"(","expectedFragmentHash":")" + fragment.fragment_hash + R"(")";
  // Here the last page leaves `nextCursor` out, where inspect_document gives null. s1 has 51
  // fragments in five units, as its long chunks are split. The search range marks the match and
  // not the excerpt: "chunk 1 of" follows two spaces and is ten bytes long, so it runs from 2 to
  // 12. The text of chunk 0 with its spaces is 23 bytes, the `byteEnd` of the read. Hashes keep
  // their "sha256:" prefix in front of the mask.
  expect_texts(
      {
          {"inspect_resources", R"({"limit":1})",
           R"({"ok":true,"result":{"nextCursor":"c:1","resources":[{"mediaType":"document",)"
           R"("parseState":"ready","requirement":"required","resourceId":"r:000",)"
           R"("role":"target","structure":{"fragmentCount":1,"outlineAvailable":true,)"
           R"("unit":"blockBatch","unitCount":1},"title":"Notes d1"}]}})"},
          {"inspect_resources", R"({"cursor":"c:1"})",
           R"({"ok":true,"result":{"resources":[{"mediaType":"markdown","parseState":"ready",)"
           R"("requirement":"optional","resourceId":"r:001","role":"reference","structure":{"fragm)"
           R"(entCount":51,"outlineAvailable":true,"unit":"chunk","unitCount":5},)"
           R"("title":"s1.md"}]}})"},
          {"inspect_resource", R"({"resourceId":"r:001","limit":1})",
           R"({"ok":true,"result":{"nextCursor":"c:1","resourceId":"r:001","units":[{"fragmentIds")"
           R"(:["f:001:000:000"],"ordinal":0,"unitHash":"sha256:#","unitId":"u:001:000"}]}})"},
          {"search_resources", R"({"query":"chunk 1 of","limit":1})",
           R"({"ok":true,"result":{"matches":[{"byteEnd":12,"byteStart":2,"excerpt":"  chunk 1 of )"
           R"(s1 alpha  ","fragmentHash":"sha256:#","fragmentId":"f:001:001:000",)"
           R"("resourceId":"r:001","unitId":"u:001:001"}],"query":"chunk 1 of"}})"},
          {"search_resources", R"({"query":"nothing"})",
           R"({"ok":true,"result":{"matches":[],"query":"nothing"}})"},
          {"read_resource_fragments", R"({"fragments":[{)" + locator + "}]}",
           R"({"ok":true,"result":{"fragments":[{"byteEnd":23,"byteStart":0,"fragmentHash":"sha256)"
           R"(:#","fragmentId":"f:001:000:000","resourceId":"r:001","sequence":0,)"
           R"("text":"  chunk 0 of s1 alpha  ","unitId":"u:001:000"}]}})"},
          {"submit_answer", R"({"answer":"none","citations":[]})",
           R"({"ok":true,"result":{"citationCount":0,"status":"answer_ready"}})"},
          {"submit_answer",
           R"({"answer":"A \"b\"","citations":[{)" + locator + R"(,"byteStart":0,"byteEnd":1}]})",

           R"({"ok":true,"result":{"citationCount":1,"status":"answer_ready"}})"},
      },
      &reader);
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
