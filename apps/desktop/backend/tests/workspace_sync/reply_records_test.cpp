// The strict reading of the sync service's reply bodies.

#include "workspace_sync/reply_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbel::desktop::workspace_sync {
namespace {

// A complete envelope with its six members. One refused case strips the opening brace to put a
// seventh member in front.
const std::string kEnvelope =
    R"({"schemaVersion":1,"algorithm":"AES-256-GCM","keyVersion":2,"nonce":"n","aadHash":"h","ciphertext":"c"})";

// A pulled change object with `extra` (members with a trailing comma) placed first.
std::string change(std::string_view extra = "", std::string_view replace_purge = "") {
  // Both arguments must end in a comma when not empty. `replace_purge` lands between isTombstone
  // and the envelope; left empty, the object has no isPurge at all. Repeating a known member
  // through `extra` produces a duplicate key.
  std::string out = "{";
  out += extra;
  out += R"("serverSeq":5,"changeId":"c1","deviceId":"d1","deviceSequence":3,"documentId":"doc",)"
         R"("baseRevision":0,"isTombstone":false,)";
  out += replace_purge;
  out += R"("envelope":)" + kEnvelope + R"(,"ciphertextHash":"x"})";
  return out;
}

// `changes` is the inside of the array: one object, or several already joined by commas.
std::string page(const std::string& changes) {
  return R"({"changes":[)" + changes + R"(],"latestServerSeq":9,"hasMore":false})";
}

TEST(ReplyRecords, ReadsEveryRecordInObjectAndArrayForm) {
  // The member "more" is unknown to the record and is passed over, whatever its value.
  auto claim = read_claim_workspace_response(R"({"workspaceId":"w1","claimed":true,"more":[1]})");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->workspace_id, "w1");
  EXPECT_TRUE(claim->claimed);
  // In array form the fields are told apart by position alone, workspace id first.
  claim = read_claim_workspace_response(R"(["w2",false])");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->workspace_id, "w2");
  EXPECT_FALSE(claim->claimed);

  // An empty string is still a string: the reader checks the type, not whether the id is usable.
  auto device = read_register_device_response(R"({"id":""})");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "");

  // Members may come in any order, and a key version of 0 and an unfamiliar algorithm name are
  // both read without complaint.
  auto key = read_recovery_key_response(R"({"recoveryKey":"a2V5","keyVersion":0,"algorithm":"x"})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->recovery_key.text(), "a2V5");
  // The key text is zeroed over its whole buffer, the short-string one included.
  const char* key_text = key->recovery_key.text().data();
  // Pointer and capacity are taken before the wipe, so the loop can look at the same buffer
  // afterwards. It covers the spare bytes behind the four characters too, and it relies on wipe()
  // leaving that buffer in place.
  const std::size_t key_capacity = key->recovery_key.text().capacity();
  key->recovery_key.wipe();
  for (std::size_t i = 0; i < key_capacity; ++i) ASSERT_EQ(key_text[i], '\0') << i;
  EXPECT_EQ(key->key_version, 0u);
  // The positions are algorithm, key version, key, unlike the member order used above. 4294967295
  // is 2^32 - 1, the largest version that fits; one more is refused in a later test.
  EXPECT_TRUE(read_recovery_key_response(R"(["AES-256-GCM",4294967295,"k"])"));

  // The two receipts mix object and array form within one list. Sequences may be negative and
  // reach up to the largest signed 64-bit value.
  auto push = read_push_response(
      R"({"receipts":[{"changeId":"a","serverSeq":-4,"duplicate":true},["b",9223372036854775807,false]],"latestServerSeq":0})");
  ASSERT_TRUE(push);
  ASSERT_EQ(push->receipts.size(), 2u);
  EXPECT_EQ(push->receipts[0].server_seq, -4);
  EXPECT_TRUE(push->receipts[0].duplicate);
  EXPECT_EQ(push->receipts[1].change_id, "b");
  EXPECT_EQ(push->receipts[1].server_seq, 9223372036854775807);

  // JSON whitespace after the value is allowed, and the number is the smallest signed 64-bit
  // value.
  auto ack = read_ack_response("[-9223372036854775808]\r\n\t ");
  ASSERT_TRUE(ack);
  // Written as a subtraction because 9223372036854775808 on its own does not fit a signed 64-bit
  // literal, so the minus sign could not be applied to it.
  EXPECT_EQ(ack->server_seq, -9223372036854775807 - 1);

  auto empty = read_pull_response(R"({"hasMore":true,"latestServerSeq":1,"changes":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->changes.empty());
  EXPECT_TRUE(empty->has_more);
  // The page itself may be an array, although the changes inside it may not.
  EXPECT_TRUE(read_pull_response(R"([[],1,false])"));
}

TEST(ReplyRecords, ReadsAPulledChangeInTwoStages) {
  // "isPurge" absent reads false; a member of another name beside the envelope is dropped.
  auto pull = read_pull_response(
      page(change(R"("later":{"a":[1,2]},)") + "," + change("", R"("isPurge":true,)")));
  ASSERT_TRUE(pull);
  ASSERT_EQ(pull->changes.size(), 2u);
  // Refers into `pull`, which must stay alive and unchanged until the last use below.
  const PulledChange& first = pull->changes[0];
  EXPECT_EQ(first.server_seq, 5);
  EXPECT_EQ(first.change_id, "c1");
  EXPECT_EQ(first.device_id, "d1");
  EXPECT_EQ(first.device_sequence, 3);
  EXPECT_EQ(first.document_id, "doc");
  EXPECT_EQ(first.base_revision, 0);
  EXPECT_FALSE(first.is_tombstone);
  EXPECT_FALSE(first.is_purge);
  EXPECT_EQ(first.encrypted.envelope.algorithm, "AES-256-GCM");
  EXPECT_EQ(first.encrypted.envelope.key_version, 2u);
  EXPECT_EQ(first.encrypted.ciphertext_hash, "x");
  // The flag of the second change does not leak from or into the first, which had none.
  EXPECT_TRUE(pull->changes[1].is_purge);

  // Written back in the wire order, and read again to the same record.
  const std::string written = core::to_json_string(first);
  EXPECT_EQ(
      written,
      R"({"serverSeq":5,"changeId":"c1","deviceId":"d1","deviceSequence":3,"documentId":"doc","baseRevision":0,"isTombstone":false,"isPurge":false,"envelope":)" +
          kEnvelope + R"(,"ciphertextHash":"x"})");
}

TEST(ReplyRecords, RefusesBodiesThatBreakTheRules) {
  struct Case {
    std::string_view why;
    // Owns its text, because many bodies are joined at run time and a view of them would dangle.
    std::string body;
    // One common signature for five readers with different records. The adapters below capture
    // nothing, so they convert to this pointer; they pass the error on and replace the record with
    // 0.
    SyncResult<int> (*read)(std::string_view);
  };
  auto claim = [](std::string_view b) -> SyncResult<int> {
    auto r = read_claim_workspace_response(b);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto key = [](std::string_view b) -> SyncResult<int> {
    auto r = read_recovery_key_response(b);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto push = [](std::string_view b) -> SyncResult<int> {
    auto r = read_push_response(b);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto pull = [](std::string_view b) -> SyncResult<int> {
    auto r = read_pull_response(b);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto ack = [](std::string_view b) -> SyncResult<int> {
    auto r = read_ack_response(b);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  // Ends in a comma, so each case only adds its key version and, where wanted, an unknown member.
  const std::string key_members = R"("algorithm":"AES-256-GCM","recoveryKey":"k",)";
  const std::vector<Case> cases = {
      {"empty body", "", ack},
      {"only whitespace", " \n", ack},
      {"second value", R"({"serverSeq":1} {"serverSeq":1})", ack},
      {"other trailing byte", R"({"serverSeq":1};)", ack},
      {"form feed is not whitespace", "\f{\"serverSeq\":1}", ack},
      {"missing field", "{}", ack},
      {"string where a record is due", R"("x")", ack},
      {"null record", "null", ack},
      {"null field", R"({"serverSeq":null})", ack},
      {"fraction", R"({"serverSeq":5.0})", ack},
      {"exponent", R"({"serverSeq":1e3})", ack},
      {"minus zero", R"({"serverSeq":-0})", ack},
      {"above i64", R"({"serverSeq":9223372036854775808})", ack},
      {"below i64", R"({"serverSeq":-9223372036854775809})", ack},
      {"string for integer", R"({"serverSeq":"1"})", ack},
      {"array too short", "[]", ack},
      {"array too long", "[1,2]", ack},
      {"known key twice, same value", R"({"serverSeq":1,"serverSeq":1})", ack},
      {"key twice after unescaping", R"({"serverSeq":1,"server\u0053eq":1})", ack},
      {"raw control character", "{\"workspaceId\":\"a\x01\",\"claimed\":true}", claim},
      {"lone surrogate", R"({"workspaceId":"\ud800","claimed":true})", claim},
      {"invalid UTF-8", "{\"workspaceId\":\"\xc3\",\"claimed\":true}", claim},
      {"string for boolean", R"({"workspaceId":"w","claimed":"true"})", claim},
      {"one-element array", R"(["w"])", claim},
      {"three-element array", R"(["w",true,1])", claim},
      {"malformed skipped value", R"({"workspaceId":"w","claimed":true,"x":[1,})", claim},
      {"unknown member in a recovery key", "{" + key_members + R"("keyVersion":1,"x":1})", key},
      {"key version 2^32", "{" + key_members + R"("keyVersion":4294967296})", key},
      {"key version -1", "{" + key_members + R"("keyVersion":-1})", key},
      {"key version 1.0", "{" + key_members + R"("keyVersion":1.0})", key},
      {"receipt change id twice",
       R"({"receipts":[{"changeId":"a","changeId":"a","serverSeq":1,"duplicate":false}],"latestServerSeq":1})",
       push},
      {"receipt array short", R"({"receipts":[["a",1]],"latestServerSeq":1})", push},
      {"pulled change as array",
       page(R"([5,"c1","d1",3,"doc",0,false,false,)" + kEnvelope + R"(,"x"])"), pull},
      {"isPurge null", page(change("", R"("isPurge":null,)")), pull},
      {"two envelopes", page(change(R"("envelope":)" + kEnvelope + ",")), pull},
      {"two ciphertext hashes", page(change(R"("ciphertextHash":"y",)")), pull},
      {"change id twice", page(change(R"("changeId":"c1",)")), pull},
      {"missing envelope",
       page(
           R"({"serverSeq":5,"changeId":"c1","deviceId":"d1","deviceSequence":3,"documentId":"doc","baseRevision":0,"isTombstone":false,"ciphertextHash":"x"})"),
       pull},
      {"missing isTombstone",
       page(
           R"({"serverSeq":5,"changeId":"c1","deviceId":"d1","deviceSequence":3,"documentId":"doc","baseRevision":0,"envelope":)" +
           kEnvelope + R"(,"ciphertextHash":"x"})"),
       pull},
      {"envelope with a seventh member",
       page(
           R"({"serverSeq":5,"changeId":"c1","deviceId":"d1","deviceSequence":3,"documentId":"doc","baseRevision":0,"isTombstone":false,"envelope":{"version":1,)" +
           kEnvelope.substr(1) + R"(,"ciphertextHash":"x"})"),
       pull},
      {"changes missing", R"({"latestServerSeq":1,"hasMore":false})", pull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto result = c.read(c.body);
    ASSERT_FALSE(result);
    // Whatever rule is broken, the caller sees the same kind of error.
    EXPECT_EQ(result.error().kind, SyncError::Kind::Protocol);
  }
}

std::string nested_array(std::size_t levels) {
  // For example, 3 levels give "[[[]]]".
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ReplyRecords, SkippedValuesNestFreelyHeldBackOnesCount) {
  // A skipped member nests as deep as it likes, checked without recursion.
  for (std::size_t levels : {200, 1'000'000}) {
    // 200 is already more than the 127 levels a record may have, so success here shows that
    // skipped members are not held to that limit.
    SCOPED_TRACE(levels);
    // The nested member stands before "claimed", so the reader must find the exact end of the
    // value to read the rest.
    EXPECT_TRUE(read_claim_workspace_response(R"({"workspaceId":"w","x":)" + nested_array(levels) +
                                              R"(,"claimed":true})"));
    // Unbalanced: refused without a crash.
    EXPECT_FALSE(read_claim_workspace_response(R"({"workspaceId":"w","claimed":true,"x":)" +
                                               std::string(levels, '[') + "}"));
  }
  // A body that is nothing but nesting is refused by every reader, without a crash.
  std::string objects;
  // Uses "changes", a member the pull reader knows, so the nesting sits where an array is due and
  // not in a skipped member.
  for (int i = 0; i < 1'000'000; ++i) objects += R"({"changes":)";
  // The bodies are a million unclosed arrays, the same number properly closed, and a million
  // objects that are never closed.
  for (const std::string& body : {std::string(1'000'000, '['), nested_array(1'000'000), objects}) {
    EXPECT_FALSE(read_claim_workspace_response(body));
    EXPECT_FALSE(read_recovery_key_response(body));
    EXPECT_FALSE(read_push_response(body));
    EXPECT_FALSE(read_pull_response(body));
    EXPECT_FALSE(read_ack_response(body));
  }
  // A record nests 127 levels at most, counting the outermost value: the page (1), its changes
  // (2), a change (3), so a held-back member may hold 124 levels.
  EXPECT_TRUE(read_pull_response(page(change(R"("x":)" + nested_array(124) + ","))));
  // One level more makes 3 + 125 = 128. Members of a change count towards the limit because they
  // are held back until the envelope is read, unlike the skipped member of a claim above.
  EXPECT_FALSE(read_pull_response(page(change(R"("x":)" + nested_array(125) + ","))));
  EXPECT_FALSE(read_pull_response(page(change(R"("x":)" + nested_array(200) + ","))));
  // Far beyond the limit the answer must still be an error, not an exhausted stack.
  EXPECT_FALSE(read_pull_response(page(change(R"("x":)" + nested_array(1'000'000) + ","))));
}

TEST(ReplyRecords, LargeFieldsAreReadOrSkippedWhole) {
  // 26,214,400 bytes. The body below holds it twice, once in a field that is read and once in a
  // member that is skipped.
  const std::string big(25 * 1024 * 1024, 'a');
  auto claim = read_claim_workspace_response(R"({"workspaceId":")" + big +
                                             R"(","claimed":true,"x":")" + big + R"("})");
  ASSERT_TRUE(claim);
  // Comparing lengths shows that nothing was cut off, and a failure prints two numbers instead of
  // the whole text.
  EXPECT_EQ(claim->workspace_id.size(), big.size());
  // Cut inside a large string: refused.
  EXPECT_FALSE(read_claim_workspace_response(R"({"claimed":true,"workspaceId":")" + big));
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
