// Reading a Murlo cloud result and projecting it into blocks: the sections in their order, the
// stable block ids, the cutting of long texts and the texts that refuse the whole import.

#include "workspace_sync/murlo_projection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "murlo/murlo_fixtures.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using murlo::testing::cloud_result_json;
using murlo::testing::json_text;
using murlo::testing::kHash;
using murlo::testing::read_result;

// Reads the JSON, then projects the record under the given document id and hash. Both steps report
// through the same result, so a test that expects a refusal cannot tell from this alone which step
// refused; the reading table below settles what reads.
SyncResult<std::vector<core::Block>> project(std::string_view json,
                                             std::string_view document = "murlo-doc",
                                             std::string_view hash = kHash) {
  auto result = read_result(json);
  if (!result) return std::unexpected(result.error());
  return project_murlo_cloud_result(document, hash, *result);
}

// "kind|content" of each block, the to-dos with their properties.
std::vector<std::string> lines_of(const std::vector<core::Block>& blocks) {
  std::vector<std::string> lines;
  for (const core::Block& block : blocks) {
    std::string line = std::string(core::block_kind_name(block.kind)) + "|" + block.content;
    if (!block.properties.empty()) line += "|" + core::to_json_string(block.properties);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The `read` column says whether the record can be read at all, not whether it can be imported. A
// chapter that starts at -5 reads well here, while the projection refuses a negative start in a
// later test.
TEST(MurloRecords, ReadingFollowsTheLenientRules) {
  struct Case {
    const char* name;
    std::string json;
    bool read;
  };
  const std::string segments = R"(,"transcript":{"segments":[)";
  // A record may come as an object or as an array that gives its members by position. Five
  // elements are enough, since the later members have defaults, but twelve are too many. Null is
  // accepted for the optional records and for a speaker, and refused for lists, list elements and
  // required records. Unknown members of an object are skipped, which is why a misspelt name shows
  // up as a missing member and fails only where that member is required.
  const std::vector<Case> cases = {
      {"members outside the list skipped", cloud_result_json(R"(,"later":{"x":[null]})"), true},
      {"task_id in capitals is another member", R"({"TASK_ID":"t"})", false},
      {"summary null", cloud_result_json(R"(,"summary":null)"), false},
      {"optional records null",
       cloud_result_json(R"(,"clean_transcript":null,"analysis":null,)"
                         R"("ai_extended_analysis":null)"),
       true},
      {"document null",
       R"({"task_id":"t","cloud_content_hash":"h","updated_at":"2025-03-01T00:00:00Z",)"
       R"("document":null,"transcript":{}})",
       false},
      {"no transcript",
       R"({"task_id":"t","cloud_content_hash":"h","updated_at":"2025-03-01T00:00:00Z",)"
       R"("document":{"title":"x"}})",
       false},
      {"updated_at as seconds",
       R"({"task_id":"t","cloud_content_hash":"h","updated_at":1740817800,)"
       R"("document":{"title":"x"},"transcript":{}})",
       false},
      {"five-element array", R"(["t","h","2025-03-01T00:00:00Z",["x"],{}])", true},
      {"twelve-element array",
       R"(["t","h","2025-03-01T00:00:00Z",["x"],{},null,[],[],[],null,null,1])", false},
      {"empty segment, null and empty speakers",
       cloud_result_json(R"(,"clean_transcript":{"segments":[{},{"speaker":null},)"
                         R"({"speaker":{}}]})"),
       true},
      {"speaker as a bare string",
       cloud_result_json(R"(,"clean_transcript":{"segments":[{"speaker":"A"}]})"), false},
      {"to-do of text only, as array", cloud_result_json(R"(,"todos":[{"text":"a"},["b"]])"), true},
      {"to-do without text", cloud_result_json(R"(,"todos":[{"Text":"a"}])"), false},
      {"to-do as empty array", cloud_result_json(R"(,"todos":[[]])"), false},
      {"to-do of four elements", cloud_result_json(R"(,"todos":[["a","o",false,1]])"), false},
      {"completed as 1", cloud_result_json(R"(,"todos":[{"text":"a","completed":1}])"), false},
      {"chapter start -5", cloud_result_json(R"(,"chapters":[{"title":"c","start_ms":-5}])"), true},
      {"chapter start 1.0", cloud_result_json(R"(,"chapters":[{"title":"c","start_ms":1.0}])"),
       false},
      {"chapter start as text", cloud_result_json(R"(,"chapters":[{"title":"c","start_ms":"1"}])"),
       false},
      {"chapter start past i64",
       cloud_result_json(R"(,"chapters":[{"title":"c","start_ms":9223372036854775808}])"), false},
      {"chapter without title", cloud_result_json(R"(,"chapters":[{"start_ms":1}])"), false},
      {"bullet null", cloud_result_json(R"(,"summary":[{"bullets":["a",null]}])"), false},
      {"localized value null",
       cloud_result_json(R"(,"clean_transcript":{"localized":{"en":null}})"), false},
      {"localized as array", cloud_result_json(R"(,"clean_transcript":{"localized":[]})"), false},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the whole table run, so one changed rule shows every case it
    // affects, by name.
    EXPECT_EQ(read_result(c.json).has_value(), c.read) << c.name;
  }

  // Defaults, the time in UTC with its fraction, and the localized map in key order.
  auto result = read_result(cloud_result_json(
      R"(,"clean_transcript":{"localized":{"zh":{"full_text":"z"},"en":{}}},)"
      R"("analysis":{"summary":[{"title":"skipped"}]},"chapters":[{"title":"c","start_ms":-5}])"));
  ASSERT_TRUE(result);
  EXPECT_EQ(core::format_rfc3339_auto(result->updated_at), "2025-03-01T08:30:00Z");
  // The input has no to-dos, and its summary sits directly inside "analysis", where it is an
  // unknown member. Neither list is filled from it.
  EXPECT_TRUE(result->summary.empty() && result->todos.empty());
  ASSERT_TRUE(result->analysis.has_value());
  // The analysis itself is present although its one member was skipped. Presence of the record and
  // presence of its `original` are separate questions, so code that uses the analysis has to ask
  // both.
  EXPECT_FALSE(result->analysis->original.has_value());
  EXPECT_EQ(result->chapters[0].start_ms, -5);
  // A missing end reads as 0, so this chapter runs from -5 to 0. Reading does not compare the two
  // values.
  EXPECT_EQ(result->chapters[0].end_ms, 0);
  std::vector<std::string> keys;
  for (const auto& [key, body] : result->clean_transcript->localized) keys.push_back(key);
  // The input lists "zh" before "en". Getting "en" first shows that the order comes from the keys
  // and not from the sender.
  EXPECT_EQ(keys, (std::vector<std::string>{"en", "zh"}));
}

TEST(MurloProjection, BlockIdsComeFromTheSourceTheHashAndThePosition) {
  // Digests of the byte recipe, computed outside this code.
  EXPECT_EQ(murlo_projection_block_id("murlo-doc", kHash, 0),
            "murlo-block-3d2a91f2e456655b7adf893470a3fec188ccb333c19345fb13a5e86d5e53c90d");
  // Only the position differs from the first call, and that is enough for a different id.
  EXPECT_EQ(murlo_projection_block_id("murlo-doc", kHash, 1),
            "murlo-block-bad66d549aa6b0bf3c4721a8791638caef9bc31f79537c8f02a42dbf6e38a8ed");
  EXPECT_EQ(murlo_projection_block_id("murlo:doc.2", kHash, 300),
            "murlo-block-e9c24cd0620dbc1caecf8fb0f3cb6d4fe19646e6a16a6b9af24f1ef2e4f16fbd");

  const std::string json = cloud_result_json(R"(,"todos":[{"text":"a"},{"text":"b"}])");
  auto first = project(json);
  auto again = project(json);
  // The JSON still carries the default hash, yet this projection succeeds: the ids follow the hash
  // passed as an argument. Agreement between the payload's hash and that of its cloud result is a
  // rule of the payload checks, not of the projection.
  auto other_hash = project(json, "murlo-doc", std::string(64, 'e'));
  auto other_document = project(json, "murlo-doc-2");
  ASSERT_TRUE(first && again && other_hash && other_document);
  // Six blocks: the disclaimer quote, the to-do heading, two to-dos, the transcript heading and
  // one paragraph.
  ASSERT_EQ(first->size(), 6u);
  for (std::size_t i = 0; i < first->size(); ++i) {
    // The position counts through the whole list, with the quote and the headings included. A
    // block added near the front would therefore change the id of each block after it, even where
    // the text stays the same.
    EXPECT_EQ((*first)[i].id, murlo_projection_block_id("murlo-doc", kHash, i));
    // Whole blocks are compared, not just ids, so the same input must give the same result in full
    // on a second run.
    EXPECT_EQ((*first)[i], (*again)[i]);
    EXPECT_NE((*first)[i].id, (*other_hash)[i].id);
    EXPECT_NE((*first)[i].id, (*other_document)[i].id);
    EXPECT_EQ((*first)[i].version, 1);
  }
}

TEST(MurloProjection, SectionsComeInTheirOrderWithTheirKinds) {
  // Several inputs are blank on purpose. The title " " gives no heading, so its bullet follows the
  // section heading directly; the owner "  " is left out of the properties; the segment of blanks
  // gives no paragraph. The chapters sit on both sides of the hour: 3599999 ms shows as 59:59 and
  // 3600000 ms as 01:00:00.
  const std::string sections =
      R"(,"summary":[{"title":" ","bullets":["要点一"]},{"title":"第二节","bullets":["要点二"]}],)"
      R"("todos":[{"text":"写纪要","owner":"林","completed":true},{"text":"发邮件","owner":"  "}],)"
      R"("chapters":[{"title":"T","start_ms":0,"end_ms":65432},)"
      R"({"title":"尾声","start_ms":3599999,"end_ms":3600000}],)"
      R"("ai_extended_analysis":{"overview":"总体","sections":[{"title":"风险",)"
      R"("items":[{"text":"进度","basis":"第 3 分钟"},{"text":"预算"}]}]},)"
      R"("clean_transcript":{"locale":"zh","full_text":" ","localized":{)"
      R"("en":{"full_text":"hello"},"zh":{"segments":[{"segment_id":"s1","text":"你好",)"
      R"("speaker":{"label":"甲"}},{"text":"  ","speaker":{"label":"乙"}}]}}})";
  // The raw transcript has both a full text and segments, and the segments win: "不出现" must not
  // appear in the blocks. In the clean transcript the full text is blank and the locale is "zh",
  // so the body under "zh" is used and the English "hello" is left out.
  auto blocks = project(cloud_result_json(
      sections, "x", kHash, R"({"full_text":"不出现","segments":[{"text":"原文"}]})"));
  ASSERT_TRUE(blocks);
  EXPECT_EQ(lines_of(*blocks), (std::vector<std::string>{
                                   "quote|" + murlo::testing::kDisclaimer,
                                   "heading2|云端纪要",
                                   "unorderedListItem|要点一",
                                   "heading3|第二节",
                                   "unorderedListItem|要点二",
                                   "heading2|云端待办",
                                   R"(todo|写纪要|{"checked":true,"owner":"林"})",
                                   R"(todo|发邮件|{"checked":false})",
                                   "heading2|云端章节",
                                   "unorderedListItem|00:00–01:05  T",
                                   "unorderedListItem|59:59–01:00:00  尾声",
                                   "heading2|云端分析",
                                   "paragraph|总体",
                                   "heading3|风险",
                                   "unorderedListItem|进度\n依据：第 3 分钟",
                                   "unorderedListItem|预算",
                                   "heading2|云端校对全文",
                                   "paragraph|甲：你好",
                                   "heading2|云端原始全文",
                                   "paragraph|原文",
                               }));

  // With the result's own lists empty, the analysis' original summary and to-dos stand in; the
  // older disclaimer of a payload does not matter, the quote carries the current one.
  auto fallback = project(cloud_result_json(
      R"(,"summary":[],"analysis":{"original":{"summary":[{"bullets":["来自分析"]}],)"
      R"("todos":[{"text":"分析待办"}]}})"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(lines_of(*fallback),
            (std::vector<std::string>{"quote|" + murlo::testing::kDisclaimer, "heading2|云端纪要",
                                      "unorderedListItem|来自分析", "heading2|云端待办",
                                      R"(todo|分析待办|{"checked":false})", "heading2|云端原始全文",
                                      "paragraph|大家好"}));
}

TEST(MurloProjection, LongTextsAreCutIntoPiecesAndBadTextsRefuseTheImport) {
  // Only full_text is set, without segments, so the text under test reaches the cutting as one
  // run.
  auto transcript = [](const std::string& text) {
    return cloud_result_json("", "x", kHash, R"({"full_text":)" + json_text(text) + "}");
  };
  auto count = [&](const std::string& text) -> long {
    auto blocks = project(transcript(text));
    // A refusal becomes -1, which cannot be mistaken for a count of pieces. One uncut text gives
    // three blocks, so the count is 3 - 2 = 1.
    return blocks ? static_cast<long>(blocks->size()) - 2 : -1;  // less the quote and heading
  };
  // A piece holds at most 262144 bytes. This text fills one exactly, and the one byte more on the
  // next line starts a second piece.
  EXPECT_EQ(count(std::string(262144, 'a')), 1);
  EXPECT_EQ(count(std::string(262145, 'a')), 2);
  // A cut never splits a character, and prefers a line feed in the second half of the piece.
  auto cjk = project(transcript(std::string(262143, 'a') + "汉字"));
  ASSERT_TRUE(cjk);
  // The first character after the run takes three bytes, and only one byte of room is left. The
  // cut therefore falls back to 262143, and both characters go into the next piece whole.
  EXPECT_EQ((*cjk)[2].content.size(), 262143u);
  EXPECT_EQ((*cjk)[3].content, "汉字");
  auto lines = project(transcript(std::string(200000, 'a') + "\n" + std::string(100000, 'b')));
  ASSERT_TRUE(lines);
  // The text has 300001 bytes and must be cut. Its line feed at offset 200000 lies past 131072,
  // the middle of a full piece, so the cut is made there rather than at 262144. The line feed
  // itself ends up in neither piece.
  EXPECT_EQ((*lines)[2].content, std::string(200000, 'a'));
  EXPECT_EQ((*lines)[3].content, std::string(100000, 'b'));
  // Line breaks become line feeds; a tab stays; U+0085 and U+000B at the ends are trimmed.
  auto cleaned = project(transcript("\xc2\x85 a\r\nb\rc\td \x0b"));
  ASSERT_TRUE(cleaned);
  // The pair \r\n becomes one line feed, not two. The outer U+0085 and U+000B have to go before
  // the text is checked for forbidden characters, because the same two inside a text refuse the
  // import, as the cases below show.
  EXPECT_EQ((*cleaned)[2].content, "a\nb\nc\td");

  const std::string heading_4096(4096, 'h');
  // A heading of 4096 bytes is the longest accepted; its partner among the refused cases has one
  // byte more and is otherwise the same.
  EXPECT_TRUE(project(cloud_result_json(R"(,"summary":[{"title":)" + json_text(heading_4096) +
                                        R"(,"bullets":["b"]}])")));
  struct Refused {
    const char* name;
    std::string json;
  };
  // One bad text costs the whole import; it is not dropped while the rest goes on. A raw
  // transcript with text is required even when a summary exists. The negative chapter has no end,
  // which then reads as 0, so its start of -1 is not after its end and the sign alone refuses it.
  const std::vector<Refused> refused = {
      {"U+0085 inside a text", transcript("a\xc2\x85z")},
      {"U+000B inside a text", transcript("a\x0bz")},
      {"a raw transcript without text, though a summary is there",
       cloud_result_json(R"(,"summary":[{"bullets":["b"]}])", "x", kHash,
                         R"({"full_text":"  ","segments":[{"text":" "}]})")},
      {"a heading of 4097 bytes",
       cloud_result_json(R"(,"summary":[{"title":)" + json_text(heading_4096 + "h") +
                         R"(,"bullets":["b"]}])")},
      {"a blank bullet", cloud_result_json(R"(,"summary":[{"bullets":[" "]}])")},
      {"a blank to-do", cloud_result_json(R"(,"todos":[{"text":" "}])")},
      {"a reversed chapter",
       cloud_result_json(R"(,"chapters":[{"title":"c","start_ms":10,"end_ms":9}])")},
      {"a negative chapter", cloud_result_json(R"(,"chapters":[{"title":"c","start_ms":-1}])")},
      {"a segment id with a trailing blank",
       cloud_result_json("", "x", kHash, R"({"segments":[{"segment_id":"s1 ","text":"t"}]})")},
  };
  // An unreadable JSON would also count as refused here, so a new case has to be readable, or it
  // proves nothing about the projection.
  for (const Refused& r : refused) EXPECT_FALSE(project(r.json)) << r.name;
}

TEST(MurloProjection, ChapterTimes) {
  // Milliseconds are dropped, not rounded: 65432 ms is 65 whole seconds, shown as 01:05, and 999
  // ms is still 00:00. The hour appears from 3600000 ms on and is not limited to two digits, nor
  // does it start again after a day: 360000000 / 3600000 gives 100:00:00.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "00:00"},          {999, "00:00"},         {65432, "01:05"},         {3599999, "59:59"},
      {3600000, "01:00:00"}, {86399999, "23:59:59"}, {360000000, "100:00:00"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_murlo_chapter_time(ms), text) << ms;
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
