/*
 * Pins the JSON form of ledger entries and schema references, and the lookup of entries by key.
 * Entries are written, compared with literal text and read back, so member order and spelling are
 * part of what is tested. The key tests then cover equality, hashing and an index that hands out
 * pointers into the vector it was built from.
 */
#include "orbel/core/agent/coverage_ledger.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orbel::core {
namespace {

// One entry has its optional members empty and the other has them all set, which covers both forms
// of each.
TEST(CoverageLedger, EntryAlwaysWritesItsEightMembers) {
  CoverageLedgerEntry unit{CoverageEntryKind::Unit,       "r",          "u",          std::nullopt,
                           CoverageEntryState::Unvisited, std::nullopt, std::nullopt, std::nullopt};
  // Absent optionals are written as null, not left out, and enum values are in snake case.
  const std::string unit_json =
      R"({"kind":"unit","resourceId":"r","unitId":"u","fragmentId":null,"state":"unvisited",)"
      R"("failureCode":null,"digestId":null,"digestPayloadHash":null})";
  EXPECT_EQ(to_json_string(unit), unit_json);

  // The digest strings are plain placeholders. Writing and reading an entry does not check their
  // shape or whether they fit the state; that is left to ledger validation.
  CoverageLedgerEntry fragment{CoverageEntryKind::Fragment,
                               "r",
                               "u",
                               "f",
                               CoverageEntryState::Failed,
                               CoverageFailureCode::WorkBudgetExhausted,
                               "fd_x",
                               "sha256:y"};
  const std::string fragment_json =
      R"({"kind":"fragment","resourceId":"r","unitId":"u","fragmentId":"f","state":"failed",)"
      R"("failureCode":"work_budget_exhausted","digestId":"fd_x","digestPayloadHash":"sha256:y"})";
  EXPECT_EQ(to_json_string(fragment), fragment_json);

  // Goes through text twice: the entry read back must equal the original, and writing it again
  // must give the same bytes.
  for (const auto& [entry, json] :
       {std::pair{unit, unit_json}, std::pair{fragment, fragment_json}}) {
    auto read = read_json<CoverageLedgerEntry>(json);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, entry);
    EXPECT_EQ(to_json_string(*read), json);
  }
  // Missing optional members read as absent.
  auto sparse = read_json<CoverageLedgerEntry>(
      R"({"kind":"unit","resourceId":"r","unitId":"u","state":"in_progress"})");
  ASSERT_TRUE(sparse) << sparse.error().to_string();
  // The other optionals may be left out as well, although the writer puts them in, so the reader
  // accepts more than the writer produces.
  EXPECT_EQ(sparse->state, CoverageEntryState::InProgress);
  EXPECT_FALSE(sparse->fragment_id);
}

TEST(CoverageLedger, ReaderRefusals) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // In order: an extra member, a failure code used as a state, a camel case state, and a required
  // member left out. Each object has a single fault, so the message cannot depend on which fault
  // is met first.
  const Case cases[] = {
      {R"({"kind":"unit","resourceId":"r","unitId":"u","state":"covered","extra":1})",
       "unknown field `extra`, expected one of `kind`, `resourceId`, `unitId`, `fragmentId`, "
       "`state`, `failureCode`, `digestId`, `digestPayloadHash`"},
      {R"({"kind":"unit","resourceId":"r","unitId":"u","state":"work_budget_exhausted"})",
       "unknown variant `work_budget_exhausted`, expected one of `unvisited`, `in_progress`, "
       "`observed`, `covered`, `failed`, `skipped`"},
      {R"({"kind":"unit","resourceId":"r","unitId":"u","state":"inProgress"})",
       "unknown variant `inProgress`, expected one of `unvisited`, `in_progress`, `observed`, "
       "`covered`, `failed`, `skipped`"},
      {R"({"kind":"unit","resourceId":"r","state":"covered"})", "missing field `unitId`"},
  };
  for (const auto& c : cases) {
    auto read = read_json<CoverageLedgerEntry>(c.json);
    ASSERT_FALSE(read) << c.json;
    // The full text is compared, including the list of accepted names, so adding a state or a
    // member changes these expectations.
    EXPECT_EQ(read.error().message(), c.message) << c.json;
  }
}

TEST(CoverageLedger, SchemaRef) {
  CoverageSchemaRef ref{CoverageSchemaId::DocumentQaV1, 2};
  EXPECT_EQ(to_json_string(ref), R"({"id":"document-qa-v1","version":2})");
  // Members may come in any order, and the unknown "x" is skipped, unlike in a ledger entry, where
  // an extra member is an error.
  auto reordered = read_json<CoverageSchemaRef>(R"({"version":2,"x":[],"id":"document-qa-v1"})");
  ASSERT_TRUE(reordered) << reordered.error().to_string();
  EXPECT_EQ(*reordered, ref);
  // The version has no default; a known id alone is not enough.
  auto missing = read_json<CoverageSchemaRef>(R"({"id":"team-weekly-v1"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `version`");
  EXPECT_EQ(coverage_schema_id_name(CoverageSchemaId::AnnualSummaryV1), "annual-summary-v1");
}

TEST(CoverageLedger, KeyEquality) {
  // Keys hold string views, so this string is named to outlive the case table.
  const std::string empty;
  struct Case {
    CoverageEntryKey a;
    CoverageEntryKey b;
    bool equal;
  };
  // Separate strings with equal text give views at different addresses, so the equal case passes
  // only if the characters are compared.
  std::string r1 = "r", r2 = "r", f1 = "f", f2 = "f";
  // The cases vary the kind, an absent against an empty fragment id, the storage, the unit id and
  // the letter case of the resource id. An absent fragment id is not the same key as an empty one.
  const Case cases[] = {
      {{CoverageEntryKind::Unit, "r", "u", std::nullopt},
       {CoverageEntryKind::Fragment, "r", "u", std::nullopt},
       false},
      {{CoverageEntryKind::Fragment, "r", "u", std::nullopt},
       {CoverageEntryKind::Fragment, "r", "u", std::string_view(empty)},
       false},
      {{CoverageEntryKind::Fragment, r1, "u", std::string_view(f1)},
       {CoverageEntryKind::Fragment, r2, "u", std::string_view(f2)},
       true},
      {{CoverageEntryKind::Unit, "r", "u", std::nullopt},
       {CoverageEntryKind::Unit, "r", "v", std::nullopt},
       false},
      {{CoverageEntryKind::Unit, "r", "u", std::nullopt},
       {CoverageEntryKind::Unit, "R", "u", std::nullopt},
       false},
  };
  CoverageEntryKeyHash hash;
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    // Only equal keys must hash alike. Unequal keys may collide, so nothing is asked of them.
    if (c.equal) {
      EXPECT_EQ(hash(c.a), hash(c.b));
    }
  }
}

TEST(CoverageLedger, IndexFindsTheLaterOfEqualKeys) {
  // Entries 0 and 2 share a key and differ in state, so the lookup shows which of them is kept.
  std::vector<CoverageLedgerEntry> entries{
      {CoverageEntryKind::Unit, "r", "u", std::nullopt, CoverageEntryState::Unvisited, {}, {}, {}},
      {CoverageEntryKind::Fragment, "r", "u", "f", CoverageEntryState::Observed, {}, {}, {}},
      {CoverageEntryKind::Unit, "r", "u", std::nullopt, CoverageEntryState::Covered, {}, {}, {}},
  };
  // The index points into this vector, so the vector must stay alive and must not reallocate while
  // the index is used.
  CoverageEntryIndex index(entries);
  // Three entries but two distinct keys: the later duplicate replaces the earlier one and does not
  // add to the size.
  EXPECT_EQ(index.size(), 2u);
  // Comparing addresses proves that the stored entry itself is returned and not a copy.
  EXPECT_EQ(index.find({CoverageEntryKind::Unit, "r", "u", std::nullopt}), &entries[2]);
  std::string fragment = "f";
  EXPECT_EQ(index.find({CoverageEntryKind::Fragment, "r", "u", std::string_view(fragment)}),
            &entries[1]);
  // A Fragment key without a fragment id matches neither the Unit nor the Fragment; a miss is a
  // null pointer.
  EXPECT_EQ(index.find({CoverageEntryKind::Fragment, "r", "u", std::nullopt}), nullptr);
  EXPECT_EQ(coverage_entry_key(entries[1]).fragment_id, "f");
}

}  // namespace
}  // namespace orbel::core
