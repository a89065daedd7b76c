/*
 * Pins the JSON text of the sync records and what their readers and validators accept or refuse.
 * Builders with fixed IDs and times make one document, wrap it in a snapshot and that in a pulled
 * record, so bytes and hashes come out the same on each run. Records are read back by two routes,
 * from raw text and from an already parsed value, and both must agree. Refusals are mostly tables
 * pairing an input with its expected message, "ok" meaning accepted. Reading and validating are
 * separate steps: a purge with schema 2 is read without error but fails validation.
 */
#include "orbel/storage/sync/sync_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::storage {
namespace {

// Dereferences the parse result without a check, so pass only literals that are valid RFC 3339
// times.
core::Timestamp instant(std::string_view text) { return *core::parse_rfc3339(text); }

// A document whose one block holds a tab and U+001F, so that both escapes reach the hashed text.
core::Document sample_document() {
  core::BlockContent content;
  content.kind = core::BlockKind::Paragraph;
  // The hex escape ends at the slash, which is not a hex digit. The last two bytes are é in UTF-8;
  // the frozen text expects both the slash and é to be written unescaped.
  content.content = "a\tb\x1f/\xc3\xa9";
  core::Document document;
  document.id = "doc-1";
  document.workspace_id = "ws-a";
  document.title = "Notes";
  document.revision = 3;
  // The block ID is given rather than generated because it is part of the hashed JSON; a changing
  // ID would change the blocks hash.
  document.blocks.push_back(*core::new_block_with_id("block-1", content));
  // The samples cover three widths of fraction: none here, three digits in the update time, and
  // six in the snapshot's own creation time.
  document.created_at = instant("2025-03-01T08:30:00Z");
  document.updated_at = instant("2025-03-01T08:30:00.250Z");
  return document;
}

PulledDocumentSnapshot sample_pulled() {
  PulledDocumentSnapshot pulled;
  // An alias into the wrapper, so the assignments below fill the record that is returned.
  DocumentSnapshot& s = pulled.snapshot;
  s.snapshot_id = "snap-1";
  s.document_id = "doc-1";
  s.revision = 3;
  s.document = sample_document();
  // Must follow the assignment of the document, since the hash is taken from its blocks. The value
  // comes from the function under test, so round trips cannot notice a changed hash; the literal
  // digests in the frozen-bytes test do that.
  s.blocks_hash = document_blocks_sha256_hex(s.document);
  s.device_id = "device-a";
  s.created_at = instant("2025-03-01T08:30:00.000001Z");
  pulled.is_inbox = true;
  return pulled;
}

// The baseline accepted purge: it is the frozen record, the round-trip value and the "ok" case of
// the validator.
PurgeDocument sample_purge() {
  return PurgeDocument{1, "purge-1", "doc-1", instant("2025-03-01T08:30:00Z")};
}

// The error text of a refused read, or "ok".
template <class T>
std::string outcome(const StorageResult<T>& result) {
  // Serialization errors carry a nested JSON error, whose message is shown behind a prefix. The
  // prefix lets the tables check the error kind and the text in one comparison.
  if (result) return "ok";
  if (result.error().kind == StorageError::Kind::InvalidData) return result.error().message;
  if (result.error().kind == StorageError::Kind::Serialization) {
    return "Serialization: " + result.error().json->message();
  }
  return result.error().to_string();
}

// These bytes are what other devices compare: a conflict is recognised by its payload text and
// a snapshot's blocks hash is compared as text, so any change here breaks sync between versions.
TEST(SyncRecordJson, WritesTheFrozenBytes) {
  const std::string block =
      R"({"id":"block-1","kind":"paragraph","content":"a\tb\u001f/é","properties":{},)"
      R"("version":1,"contentHash":"e92a84f27ec5a5c3cb2349281cbe1733f587f9f667a15c547adf0be448ba7393"})";
  // Checks the digest against the literal text first, without the document code. If this passes
  // and the next check fails, the text built from the blocks has changed, not the hash function.
  EXPECT_EQ(core::sha256_hex("[" + block + "]"),
            "d5faf5401141cc8db1998404c961db108ef03da3ac9c588f340d165c593e4c3b");
  EXPECT_EQ(document_blocks_sha256_hex(sample_document()),
            "d5faf5401141cc8db1998404c961db108ef03da3ac9c588f340d165c593e4c3b");
  // The blocks array holds the same block text that was hashed, so a device can relate
  // `blocksHash` to the bytes it sees. Times keep only the fraction they need: none, `.250` and
  // `.000001`.
  EXPECT_EQ(write_pulled_document_snapshot_json(sample_pulled()),
            R"({"snapshot":{"snapshotId":"snap-1","documentId":"doc-1","revision":3,)"
            R"("document":{"id":"doc-1","workspaceId":"ws-a","title":"Notes","revision":3,)"
            R"("status":"active","isFavorite":false,"blocks":[)" +
                block +
                R"(],"createdAt":"2025-03-01T08:30:00Z","updatedAt":"2025-03-01T08:30:00.250Z"},)"
                R"("blocksHash":"d5faf5401141cc8db1998404c961db108ef03da3ac9c588f340d165c593e4c3b",)"
                R"("deviceId":"device-a","createdAt":"2025-03-01T08:30:00.000001Z"},)"
                R"("isInbox":true})");
  EXPECT_EQ(write_purge_document_json(sample_purge()),
            R"({"schemaVersion":1,"purgeId":"purge-1","documentId":"doc-1",)"
            R"("purgedAt":"2025-03-01T08:30:00Z"})");
  // A document without blocks hashes the two characters "[]".
  core::Document empty = sample_document();
  // Only the blocks matter to this hash, so the ID, title and times left in the document have no
  // effect on the digest below.
  empty.blocks.clear();
  EXPECT_EQ(document_blocks_sha256_hex(empty),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(SyncRecordJson, ReadsBackWhatItWritesFromTextAndFromAValue) {
  // Compares whole records with a freshly built sample, so a field lost by either the writer or
  // the reader shows up, provided its sample value differs from the default.
  const std::string pulled_text = write_pulled_document_snapshot_json(sample_pulled());
  EXPECT_EQ(read_pulled_document_snapshot_json(pulled_text), sample_pulled());
  EXPECT_EQ(read_pulled_document_snapshot_value(*core::parse_json(pulled_text)), sample_pulled());
  const std::string purge_text = write_purge_document_json(sample_purge());
  EXPECT_EQ(read_purge_document_json(purge_text), sample_purge());
  EXPECT_EQ(read_purge_document_value(*core::parse_json(purge_text)), sample_purge());
  std::string snapshot_text;
  // Unlike the two writers above, this one fills a string supplied by the caller, hence the
  // separate variable.
  write_document_snapshot_json(sample_pulled().snapshot, snapshot_text);
  EXPECT_EQ(read_document_snapshot_value(*core::parse_json(snapshot_text)),
            sample_pulled().snapshot);
}

// Reads `text` as a PulledDocumentSnapshot (kind 'p'), a DocumentSnapshot ('s') or a
// PurgeDocument ('g'), from text and from its parsed value, and answers both outcomes.
struct ReadCase {
  std::string name;
  char record;
  std::string text;
  std::string expected;  // "ok", or the start of the Serialization message
  bool value_too = true;  // a parsed value cannot hold a repeated key
};

// Both routes share the record letters, and a letter other than 'p' or 's' is read as a purge.
// Text that cannot be parsed on the value route gives "unparsed", which matches none of the
// expected messages, so a malformed case fails instead of passing by accident.
std::string read_as(char record, std::string_view text, bool from_value) {
  if (from_value) {
    auto value = core::parse_json(text);
    if (!value) return "unparsed";
    switch (record) {
      case 'p': return outcome(read_pulled_document_snapshot_value(*value));
      case 's': return outcome(read_document_snapshot_value(*value));
      default: return outcome(read_purge_document_value(*value));
    }
  }
  switch (record) {
    case 'p': return outcome(read_pulled_document_snapshot_json(text));
    case 's': return outcome(read_document_snapshot_json(text));
    default: return outcome(read_purge_document_json(text));
  }
}

TEST(SyncRecordJson, ReadersRefuseWhatTheRecordsDoNotAllow) {
  std::string snapshot;
  write_document_snapshot_json(sample_pulled().snapshot, snapshot);
  // Drops the outer braces so that a case can add members before or after the valid ones and close
  // the object itself.
  const std::string body = snapshot.substr(1, snapshot.size() - 2);  // the members alone
  // Replaces the 12 characters `"revision":3`. The search finds the first match, which is the
  // snapshot's own revision, because the nested document with its equal revision is written later.
  const auto with_revision = [&](std::string_view revision) {
    std::string text = snapshot;
    text.replace(text.find("\"revision\":3"), 12, "\"revision\":" + std::string(revision));
    return text;
  };
  // Inserts `schema` unquoted, so a case can pass a negative or oversized number. `rest` goes just
  // before the closing brace and has to bring its own leading comma.
  const auto purge = [](std::string_view schema, std::string_view rest = "") {
    return R"({"schemaVersion":)" + std::string(schema) +
           R"(,"purgeId":"p","documentId":"d","purgedAt":"2025-03-01T08:30:00Z")" +
           std::string(rest) + "}";
  };
  // Strictness differs by record: a snapshot ignores unknown members, while the pulled wrapper and
  // the purge refuse them. Limits are tested at their edge: 9223372036854775807 is the largest i64
  // and is read, one more is refused, and 4294967296 is one past the largest u32. `5.0` is refused
  // for a revision although its value is whole. `["a"]` is refused for its string element, not for
  // being an array.
  const std::vector<ReadCase> cases = {
      {"snapshot with an extra nested key", 's', "{" + body + R"(,"extra":{"a":[1,{"b":2}]}})",
       "ok"},
      {"snapshot key repeated", 's', "{" + body + R"(,"deviceId":"other"})",
       "Serialization: duplicate field `deviceId`", false},
      {"snapshot without deviceId", 's',
       [&] {
         std::string text = snapshot;
         // The 22 characters are the member with its leading comma, so the text stays valid JSON
         // and the only fault left is the missing field.
         text.erase(text.find(",\"deviceId\":\"device-a\""), 22);
         return text;
       }(),
       "Serialization: missing field `deviceId`"},
      {"largest revision", 's', with_revision("9223372036854775807"), "ok"},
      {"revision past i64", 's', with_revision("9223372036854775808"),
       "Serialization: invalid value: integer `9223372036854775808`"},
      {"revision with a fraction", 's', with_revision("5.0"),
       "Serialization: invalid type: floating point `5.0`"},
      {"revision null", 's', with_revision("null"), "Serialization: invalid type: null"},
      {"snapshot is a string", 's', R"("snapshot")", "Serialization: invalid type: string"},
      {"pulled with an extra key", 'p', R"({"snapshot":)" + snapshot + R"(,"isInbox":false,"x":1})",
       "Serialization: unknown field `x`, expected `snapshot` or `isInbox`"},
      {"pulled without isInbox", 'p', R"({"snapshot":)" + snapshot + "}",
       "Serialization: missing field `isInbox`"},
      {"pulled with isInbox null", 'p', R"({"snapshot":)" + snapshot + R"(,"isInbox":null})",
       "Serialization: invalid type: null, expected a boolean"},
      {"pulled isInbox repeated", 'p',
       R"({"snapshot":)" + snapshot + R"(,"isInbox":false,"isInbox":true})",
       "Serialization: duplicate field `isInbox`", false},
      {"purge schema 2 is read", 'g', purge("2"), "ok"},
      {"purge schema -1", 'g', purge("-1"), "Serialization: invalid value: integer `-1`"},
      {"purge schema past u32", 'g', purge("4294967296"),
       "Serialization: invalid value: integer `4294967296`"},
      {"purge with an extra key", 'g', purge("1", R"(,"reason":"x")"),
       "Serialization: unknown field `reason`"},
      {"purge time without offset", 'g',
       R"({"schemaVersion":1,"purgeId":"p","documentId":"d","purgedAt":"2025-03-01T08:30:00"})",
       "Serialization: "},
      {"purge id a number", 'g',
       R"({"schemaVersion":1,"purgeId":7,"documentId":"d","purgedAt":"2025-03-01T08:30:00Z"})",
       "Serialization: invalid type: integer `7`"},
      {"purge is an array of strings", 'g', R"(["a"])", "Serialization: invalid type: string"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares only the start of the message, so the tail, such as the list of expected fields,
    // may vary. For the time without an offset, just the error kind is pinned.
    EXPECT_TRUE(read_as(c.record, c.text, false).starts_with(c.expected))
        << read_as(c.record, c.text, false);
    if (c.value_too) {
      EXPECT_TRUE(read_as(c.record, c.text, true).starts_with(c.expected))
          << read_as(c.record, c.text, true);
    }
  }
  // Truncated text is tried on the text route alone; it cannot be parsed into a value first.
  EXPECT_TRUE(read_as('s', "{\"snapshotId\":", false).starts_with("Serialization: "));
}

TEST(SyncRecordJson, KeyOrderAndTimesAreTheWritersWhateverTheInput) {
  // Members in another order, a time with an offset and an unknown member: written back in
  // declared order, in UTC, without the unknown member and without a fraction on a whole second.
  auto purge = read_purge_document_json(
      R"({"purgedAt":"2025-03-01T16:30:00+08:00","documentId":"doc-1","purgeId":"purge-1",)"
      R"("schemaVersion":1})");
  // 16:30 at +08:00 is the same instant as 08:30Z, so the rewritten purge has to equal the sample
  // byte for byte.
  ASSERT_TRUE(purge) << purge.error().to_string();
  EXPECT_EQ(write_purge_document_json(*purge), write_purge_document_json(sample_purge()));

  std::string snapshot;
  write_document_snapshot_json(sample_pulled().snapshot, snapshot);
  // Puts the unknown member first: the snapshot loses its opening brace, and the prefix supplies a
  // new one and ends with a comma. The reader must skip a nested value before it meets a known
  // key.
  auto extra = read_document_snapshot_json(R"({"future":{"nested":[1]},)" + snapshot.substr(1));
  ASSERT_TRUE(extra) << extra.error().to_string();
  std::string again;
  write_document_snapshot_json(*extra, again);
  EXPECT_EQ(again, snapshot);
}

TEST(SyncRecordJson, ChangeSetAndNotebookMutationValueReaders) {
  const std::string change =
      R"({"id":"c1","workspaceId":"ws","documentId":"d1","deviceId":"dev","baseRevision":2,)"
      R"("actor":"human","operations":[],"createdAt":"2025-03-01T08:30:00Z","later":true})";
  // The input leaves out both optional IDs and carries an unknown `later` member; neither may
  // cause a refusal, and the absent IDs must read as empty optionals.
  auto read = read_change_set_value(*core::parse_json(change));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->task_id.has_value());
  EXPECT_FALSE(read->undoes_change_id.has_value());
  EXPECT_EQ(read->base_revision, 2);

  // Each text departs from the accepted shape in one place: a missing time, an operation whose
  // content is a number, and a fractional base revision.
  const struct {
    std::string text;
    std::string expected;
  } refusals[] = {
      {R"({"id":"c1","workspaceId":"ws","documentId":"d1","deviceId":"dev","baseRevision":2,)"
       R"("actor":"human","operations":[]})",
       "missing field `createdAt`"},
      {R"({"id":"c1","workspaceId":"ws","documentId":"d1","deviceId":"dev","baseRevision":2,)"
       R"("actor":"human","operations":[{"operation":1}],"createdAt":"2025-03-01T08:30:00Z"})",
       "invalid type: integer `1`"},
      {R"({"id":"c1","workspaceId":"ws","documentId":"d1","deviceId":"dev","baseRevision":2.5,)"
       R"("actor":"human","operations":[],"createdAt":"2025-03-01T08:30:00Z"})",
       "invalid type: floating point `2.5`"},
  };
  for (const auto& c : refusals) {
    auto refused = read_change_set_value(*core::parse_json(c.text));
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, StorageError::Kind::Serialization);
    // Searches anywhere in the full error text, so wording placed before the JSON message does not
    // matter.
    EXPECT_TRUE(refused.error().to_string().find(c.expected) != std::string::npos)
        << refused.error().to_string();
  }

  // `kind` stands after `documentIds` on purpose of the check: the reader must pick the operation
  // type whatever the order of its keys. `notebookId` is absent.
  const std::string mutation =
      R"({"schemaVersion":1,"mutationId":"m1","workspaceId":"ws","deviceId":"dev",)"
      R"("createdAt":"2025-03-01T08:30:00Z","operation":{"documentIds":["d1"],)"
      R"("kind":"moveDocuments","movedAt":"2025-03-01T08:30:00Z"}})";
  auto moved = read_notebook_mutation_value(*core::parse_json(mutation));
  ASSERT_TRUE(moved) << moved.error().to_string();
  // `std::get` throws if another operation type was chosen, so this also checks the choice. A
  // missing target is read as no notebook rather than refused.
  EXPECT_EQ(std::get<MoveNotebookDocuments>(moved->operation).notebook_id, std::nullopt);
  // Three refusals: a `Create` kind with no other members, a kind that is not a string, and an
  // extra member. The last one replaces the final brace, so the extra member lands in the
  // mutation, not in its operation.
  for (const std::string& bad :
       {std::string(R"({"schemaVersion":1,"mutationId":"m1","workspaceId":"ws","deviceId":"d",)"
                    R"("createdAt":"2025-03-01T08:30:00Z","operation":{"kind":"Create"}})"),
        std::string(R"({"schemaVersion":1,"mutationId":"m1","workspaceId":"ws","deviceId":"d",)"
                    R"("createdAt":"2025-03-01T08:30:00Z","operation":{"kind":true}})"),
        mutation.substr(0, mutation.size() - 1) + R"(,"extra":1})"}) {
    auto refused = read_notebook_mutation_value(*core::parse_json(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, StorageError::Kind::Serialization) << bad;
  }
}

TEST(ValidatePurgeDocument, ChecksInOrder) {
  // The schema is checked before the purge ID, and that before the document ID: with schema 0 and
  // both IDs blank, only the schema is reported. The ideographic space U+3000 counts as blank. IDs
  // with spaces around other characters pass, and a default time is not refused.
  const struct {
    PurgeDocument purge;
    std::string expected;
  } cases[] = {
      {sample_purge(), "ok"},
      {{2, "purge-1", "doc-1", {}}, "unsupported purge schema"},
      {{0, " ", " ", {}}, "unsupported purge schema"},
      {{1, "\u3000", " ", {}}, "purge ID cannot be empty"},
      {{1, "purge-1", "\t", {}}, "document ID cannot be empty"},
      {{1, " purge-1", "doc-1 ", {}}, "ok"},
  };
  for (const auto& c : cases) {
    auto checked = validate_purge_document(c.purge);
    EXPECT_EQ(checked ? "ok" : checked.error().message, c.expected) << c.purge.purge_id;
  }
}

// Leaves `schema_version` at its default, which the "create" case relies on being the supported
// one.
NotebookMutation notebook_mutation(NotebookMutationOperation operation) {
  NotebookMutation m;
  m.mutation_id = "m1";
  m.workspace_id = "ws";
  m.device_id = "dev";
  m.created_at = instant("2025-03-01T08:30:00Z");
  m.operation = std::move(operation);
  return m;
}

// The workspace has to match the one set in `notebook_mutation`; a mismatch is refused as invalid
// metadata. The notebook starts without a deletion time, as a create requires.
Notebook notebook(std::string name = "Work") {
  return Notebook{"nb-1", "ws", std::move(name), instant("2025-03-01T08:30:00Z"),
                  instant("2025-03-01T08:30:00Z"), std::nullopt};
}

TEST(ValidateNotebookMutation, RefusesWhatCannotBePushedOrApplied) {
  // The IDs `d0` to `d999` are distinct, so the repeat check cannot interfere. Adding `d1000`
  // makes 1001 documents, leaving the count as the only fault.
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("d" + std::to_string(i));
  std::vector<std::string> too_many = thousand;
  too_many.push_back("d1000");
  Notebook deleted = notebook();
  deleted.deleted_at = instant("2025-03-01T09:00:00Z");
  Notebook other_workspace = notebook();
  other_workspace.workspace_id = "ws2";
  // Without a target the move names no notebook, which is accepted, whereas a blank target is
  // refused. The last member stays at its default value, and the case with 1000 documents still
  // passes.
  const auto move = [](std::vector<std::string> ids, std::optional<std::string> target = {}) {
    return MoveNotebookDocuments{std::move(ids), std::move(target), {}};
  };
  // Takes the mutation by value, applies one change and returns it, so each case differs from a
  // valid mutation in a single field.
  const auto with = [](NotebookMutation m, auto change) {
    change(m);
    return m;
  };

  // An empty workspace also differs from the notebook's, yet the empty ID is what gets reported,
  // so that check comes first. Name length is counted before trimming: a blank, 199 letters and a
  // blank make 201 and are refused, though 199 would fit. A create must have no deletion time and
  // a delete must have one.
  const struct {
    std::string name;
    NotebookMutation mutation;
    std::string expected;
  } cases[] = {
      {"create", notebook_mutation(CreateNotebook{notebook()}), "ok"},
      {"schema 2", with(notebook_mutation(CreateNotebook{notebook()}),
                        [](NotebookMutation& m) { m.schema_version = 2; }),
       "unsupported notebook mutation schema"},
      {"blank mutation id", with(notebook_mutation(CreateNotebook{notebook()}),
                                 [](NotebookMutation& m) { m.mutation_id = " "; }),
       "notebook mutation ID cannot be empty"},
      {"blank workspace", with(notebook_mutation(CreateNotebook{notebook()}),
                               [](NotebookMutation& m) { m.workspace_id = ""; }),
       "workspace ID cannot be empty"},
      {"blank device", with(notebook_mutation(CreateNotebook{notebook()}),
                            [](NotebookMutation& m) { m.device_id = "\n"; }),
       "device ID cannot be empty"},
      {"1000 documents", notebook_mutation(move(thousand)), "ok"},
      {"1001 documents", notebook_mutation(move(too_many)),
       "notebook move document count is invalid"},
      {"no documents", notebook_mutation(move({})), "notebook move document count is invalid"},
      {"a document twice", notebook_mutation(move({"d1", "d2", "d1"})),
       "notebook mutation repeats a document ID"},
      {"a blank document before a repeat", notebook_mutation(move({"d1", " ", "d1"})),
       "document ID cannot be empty"},
      {"blank target notebook", notebook_mutation(move({"d1"}, " ")),
       "notebook ID cannot be empty"},
      {"blank notebook id", notebook_mutation(RenameNotebook{[] {
         Notebook n = notebook();
         n.id = " ";
         return n;
       }()}),
       "notebook ID cannot be empty"},
      {"notebook of another workspace", notebook_mutation(RenameNotebook{other_workspace}),
       "notebook mutation metadata is invalid"},
      {"name of 200 characters", notebook_mutation(RenameNotebook{notebook(std::string(200, 'n'))}),
       "ok"},
      {"name of 201 characters with blanks", notebook_mutation(RenameNotebook{notebook(
                                                 " " + std::string(199, 'n') + " ")}),
       "notebook mutation metadata is invalid"},
      {"name of 200 non-ASCII characters",
       notebook_mutation(RenameNotebook{notebook([] {
         std::string name;
         // Three bytes of UTF-8 make one character, so the name is 600 bytes but 200 characters.
         // Its acceptance shows that the limit counts characters, not bytes.
         for (int i = 0; i < 200; ++i) name += "\xe7\xac\x94";
         return name;
       }())}),
       "ok"},
      {"blank name", notebook_mutation(CreateNotebook{notebook("  ")}),
       "notebook mutation metadata is invalid"},
      {"name with a NUL", notebook_mutation(CreateNotebook{notebook(std::string("a\0b", 3))}),
       "notebook mutation metadata is invalid"},
      {"create of a deleted notebook", notebook_mutation(CreateNotebook{deleted}),
       "notebook mutation tombstone state is invalid"},
      {"delete without deletedAt", notebook_mutation(DeleteNotebook{notebook()}),
       "notebook mutation tombstone state is invalid"},
      {"delete", notebook_mutation(DeleteNotebook{deleted}), "ok"},
  };
  for (const auto& c : cases) {
    auto checked = validate_notebook_mutation(c.mutation);
    // Compares the whole message, not just its start, so rewording a validation error means
    // updating this table.
    EXPECT_EQ(checked ? "ok" : checked.error().message, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orbel::storage
