// The ledger payload's stored form and hash, and the entry and Unit-state rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/agent/coverage_ledger.hpp"

namespace orbel::core {
namespace {

using State = CoverageEntryState;

// The prefix and 64 digits give these the same form as the hashes that the ledger computes.
const std::string kQuestion = "sha256:" + std::string(64, '1');
const std::string kManifest = "sha256:" + std::string(64, '2');

// The values are positional: kind, resource, Unit, Fragment, state, failure code, digest id,
// digest payload hash. A Unit entry leaves the Fragment ID null.
CoverageLedgerEntry unit(std::string u, State state = State::Unvisited) {
  return {CoverageEntryKind::Unit,
          "r:000",
          std::move(u),
          std::nullopt,
          state,
          std::nullopt,
          std::nullopt,
          std::nullopt};
}
// Repeats the Unit ID of its owner, which is how a Fragment is matched to the Unit listed before
// it.
CoverageLedgerEntry fragment(std::string u, std::string f, State state = State::Unvisited) {
  return {CoverageEntryKind::Fragment,
          "r:000",
          std::move(u),
          std::move(f),
          state,
          std::nullopt,
          std::nullopt,
          std::nullopt};
}
// Builds a valid covered entry. The digest id and the payload hash must have the same 64 digits,
// and the id prefix must fit the kind: ud_ for a Unit, fd_ for a Fragment.
CoverageLedgerEntry covered(CoverageLedgerEntry entry, char digit = 'a') {
  entry.state = State::Covered;
  std::string digits(64, digit);
  entry.digest_id = (entry.kind == CoverageEntryKind::Unit ? "ud_" : "fd_") + digits;
  entry.digest_payload_hash = "sha256:" + digits;
  return entry;
}

// The value form of kGoldenJson; the two must change together. The failure gives only a resource
// ID, because its state and failure code have a single accepted value each. The Unit comes before
// its Fragment.
CoverageLedgerPayload golden_payload() {
  CoverageLedgerPayload p;
  p.ledger_version = 2;
  p.manifest_hash = kManifest;
  p.schema = {CoverageSchemaId::DocumentQaV1, 1};
  p.question_hash = kQuestion;
  p.resource_failures = {{"r:001"}};
  p.entries = {unit("u:000:000"), fragment("u:000:000", "f:000:000:000")};
  return p;
}

// Uses the two hash strings above, so it must be defined after them: globals in one file are
// initialised in order. Unset members of an entry are written as null and not left out.
const std::string kGoldenJson =
    R"({"ledgerVersion":2,"manifestHash":")" + kManifest +
    R"(","schema":{"id":"document-qa-v1","version":1},"questionHash":")" + kQuestion +
    R"(","resourceFailures":[{"resourceId":"r:001","state":"failed","failureCode":"parse_failed"}],)"
    R"("entries":[{"kind":"unit","resourceId":"r:000","unitId":"u:000:000","fragmentId":null,)"
    R"("state":"unvisited","failureCode":null,"digestId":null,"digestPayloadHash":null},)"
    R"({"kind":"fragment","resourceId":"r:000","unitId":"u:000:000","fragmentId":"f:000:000:000",)"
    R"("state":"unvisited","failureCode":null,"digestId":null,"digestPayloadHash":null}]})";

TEST(CoverageLedgerPayload, GoldenBytesAndHashes) {
  EXPECT_EQ(to_json_string(golden_payload()), kGoldenJson);
  auto read = read_json<CoverageLedgerPayload>(kGoldenJson);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, golden_payload());
  EXPECT_EQ(to_json_string(*read), kGoldenJson);
  // Computed outside this code base (Python, canonical JSON of {"domain","payload"}).
  EXPECT_EQ(*compute_coverage_ledger_hash(golden_payload()),
            "sha256:b51cf13cb42aa122b8aa08b4c64602e88bb31e5e2c05167c3b519550ab13c397");
  // A version 1 payload is hashed without a question hash. Unlike the null members of an entry,
  // this one is left out of the JSON completely, so no null enters the hash.
  CoverageLedgerPayload v1 = golden_payload();
  v1.ledger_version = 1;
  v1.question_hash.reset();
  EXPECT_EQ(*compute_coverage_ledger_hash(v1),
            "sha256:7019d4718b0a4a310e26914f72a88dfae08b5d7b9c503813e1ce6d4fd28fb6b4");
  EXPECT_EQ(to_json_string(v1).find("questionHash"), std::string::npos);

  // The version is checked when hashing, not when reading, so the error comes from this call.
  CoverageLedgerPayload v3 = golden_payload();
  v3.ledger_version = 3;
  EXPECT_EQ(compute_coverage_ledger_hash(v3).error().message,
            "Coverage Ledger version is unsupported");

  CoverageLedger ledger{"", golden_payload()};
  ASSERT_TRUE(refresh_coverage_ledger_hash(ledger));
  EXPECT_EQ(ledger.ledger_hash, *compute_coverage_ledger_hash(golden_payload()));
  // An unsupported version makes the refresh fail. The stored hash must then stay as it was, so
  // the old value is kept for comparison.
  ledger.payload.ledger_version = 3;
  const std::string before = ledger.ledger_hash;
  EXPECT_FALSE(refresh_coverage_ledger_hash(ledger));
  EXPECT_EQ(ledger.ledger_hash, before);
}

TEST(CoverageLedgerPayload, HashFollowsValuesNotKeyOrder) {
  // Besides the changed key order, the Fragment entry and the resource failure are written as
  // arrays, with the values in member order. The unknown x inside schema is skipped, whereas an
  // unknown member of the payload itself is refused in the next test.
  std::string reordered =
      R"({"entries":[{"digestPayloadHash":null,"digestId":null,"failureCode":null,"state":"unvisited",)"
      R"("fragmentId":null,"unitId":"u:000:000","resourceId":"r:000","kind":"unit"},)"
      R"(["fragment","r:000","u:000:000","f:000:000:000","unvisited",null,null,null]],)"
      R"("resourceFailures":[["r:001","failed","parse_failed"]],"questionHash":")" +
      kQuestion + R"(","schema":{"version":1,"id":"document-qa-v1","x":true},"manifestHash":")" +
      kManifest + R"(","ledgerVersion":2})";
  auto read = read_json<CoverageLedgerPayload>(reordered);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, golden_payload());

  // Key order is free, but the order of the entries is part of the value, so swapping two
  // Fragments gives another hash.
  CoverageLedgerPayload swapped = golden_payload();
  swapped.entries.push_back(fragment("u:000:000", "f:000:000:001"));
  CoverageLedgerPayload other = swapped;
  std::swap(other.entries[1], other.entries[2]);
  EXPECT_NE(*compute_coverage_ledger_hash(swapped), *compute_coverage_ledger_hash(other));
}

TEST(CoverageLedgerPayload, StrictReading) {
  // Each case replaces one piece of the golden text and names a part of the expected error. The
  // version is a 32-bit unsigned number: 4294967296 is one above its largest value, and -2 is
  // below its range. An array form must have all of its elements, so two out of three is refused.
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {R"({"ledgerVersion":2,)", R"({"ledgerVersion":2,"extra":0,)", "unknown field `extra`"},
      {R"("state":"failed")", R"("state":"skipped")",
       "unknown variant `skipped`, expected `failed`"},
      {R"("failureCode":"parse_failed")", R"("failureCode":"read_failed")",
       "unknown variant `read_failed`, expected `parse_failed`"},
      {R"("state":"unvisited","failureCode":null)",
       R"("state":"work_budget_exhausted","failureCode":null)",
       "unknown variant `work_budget_exhausted`"},
      {R"("ledgerVersion":2)", R"("ledgerVersion":-2)", "invalid value"},
      {R"("ledgerVersion":2)", R"("ledgerVersion":4294967296)", "invalid value"},
      {R"("ledgerVersion":2,)", R"("ledgerVersion":2,"ledgerVersion":2,)",
       "duplicate field `ledgerVersion`"},
      {R"("resourceFailures":[{"resourceId":"r:001","state":"failed","failureCode":"parse_failed"}],)",
       "", "missing field `resourceFailures`"},
      {R"({"resourceId":"r:001","state":"failed","failureCode":"parse_failed"})",
       R"(["r:001","failed"])",
       "invalid length 2, expected struct CoverageResourceFailure with 3 elements"},
  };
  for (const Case& test : cases) {
    std::string text = kGoldenJson;
    // Finds the first match, so the entry cases change the Unit entry. The assertion stops a case
    // whose text no longer occurs in the golden JSON and would otherwise test nothing.
    auto at = text.find(test.from);
    ASSERT_NE(at, std::string::npos) << test.from;
    text.replace(at, test.from.size(), test.to);
    auto read = read_json<CoverageLedgerPayload>(text);
    ASSERT_FALSE(read) << test.to;
    // The full error text is searched and not compared, since the cases give only part of it.
    EXPECT_NE(read.error().to_string().find(test.error), std::string::npos)
        << test.to << ": " << read.error().to_string();
  }
  // A null questionHash reads as none; a version 3 payload reads (hashing refuses it).
  std::string null_question = kGoldenJson;
  // The 2 extra characters are the quotes, so that a bare null is left and not a string.
  null_question.replace(null_question.find("\"" + kQuestion + "\""), kQuestion.size() + 2, "null");
  EXPECT_FALSE(read_json<CoverageLedgerPayload>(null_question)->question_hash);
}

// Checks one entry by itself, without regard to its neighbours.
std::string shape(const CoverageLedgerEntry& entry) {
  auto valid = validate_coverage_entry_shape(entry);
  return valid ? "ok" : valid.error().message;
}

TEST(CoverageLedgerRules, EntryShapes) {
  constexpr const char* kCovered = "covered entry requires a valid Digest and no failure";
  CoverageLedgerEntry f = fragment("u", "f");
  CoverageLedgerEntry u = unit("u");
  EXPECT_EQ(shape(f), "ok");
  EXPECT_EQ(shape(covered(f)), "ok");
  EXPECT_EQ(shape(covered(u)), "ok");
  CoverageLedgerEntry no_id = f;
  no_id.fragment_id.reset();
  EXPECT_EQ(shape(no_id), "Coverage Fragment entry requires a Fragment ID");
  CoverageLedgerEntry unit_with_id = u;
  // The optional holds a value, and that alone breaks the rule that a Unit entry has none.
  unit_with_id.fragment_id = "";
  EXPECT_EQ(shape(unit_with_id), "Coverage Unit entry must have a null Fragment ID");

  CoverageLedgerEntry wrong_prefix = covered(f);
  // The digits still match the payload hash; only the Unit prefix on a Fragment is wrong.
  wrong_prefix.digest_id = "ud_" + std::string(64, 'a');
  EXPECT_EQ(shape(wrong_prefix), kCovered);
  CoverageLedgerEntry upper = covered(f);
  // Both members are changed so that they still agree, which leaves upper-case digits as the only
  // fault.
  upper.digest_payload_hash = "sha256:" + std::string(64, 'A');
  upper.digest_id = "fd_" + std::string(64, 'A');
  EXPECT_EQ(shape(upper), kCovered);
  CoverageLedgerEntry other_digest = covered(f);
  // Well-formed by itself, but its digits differ from those of the payload hash.
  other_digest.digest_id = "fd_" + std::string(64, 'b');
  EXPECT_EQ(shape(other_digest), kCovered);
  CoverageLedgerEntry covered_failure = covered(f);
  covered_failure.failure_code = CoverageFailureCode::ReadFailed;
  EXPECT_EQ(shape(covered_failure), kCovered);

  CoverageLedgerEntry failed = f;
  // A failed entry needs a failure code, and not just any: ContextLimit is accepted, while
  // UserSkipped goes with the skipped state.
  failed.state = State::Failed;
  EXPECT_EQ(shape(failed), "failed entry shape is invalid");
  failed.failure_code = CoverageFailureCode::ContextLimit;
  EXPECT_EQ(shape(failed), "ok");
  failed.failure_code = CoverageFailureCode::UserSkipped;
  EXPECT_EQ(shape(failed), "failed entry shape is invalid");
  CoverageLedgerEntry skipped = f;
  skipped.state = State::Skipped;
  skipped.failure_code = CoverageFailureCode::UserSkipped;
  EXPECT_EQ(shape(skipped), "ok");
  // A skipped entry has no digest, so a set digest id breaks its shape.
  skipped.digest_id = "fd_";
  EXPECT_EQ(shape(skipped), "skipped entry shape is invalid");
  CoverageLedgerEntry observed = f;
  observed.state = State::Observed;
  // Observed is not a final state, so a payload hash may not be there yet.
  observed.digest_payload_hash = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(shape(observed), "non-terminal Coverage entry contains terminal metadata");
}

// Checks the entry list as a whole, where each Unit is judged by the Fragments that follow it.
std::string unit_states(std::vector<CoverageLedgerEntry> entries) {
  auto valid = validate_coverage_unit_states(entries);
  return valid ? "ok" : valid.error().message;
}

TEST(CoverageLedgerRules, UnitStatesAgreeWithTheirFragments) {
  // Both helpers make Fragments of Unit u, so they count for unit("u") only. The repeated Fragment
  // ID f does not matter to this check.
  auto f = [](State state) { return fragment("u", "f", state); };
  auto c = [&] { return covered(fragment("u", "f")); };
  // The state of a Unit limits the states of its Fragments. An unvisited Unit has only unvisited
  // ones. An in-progress Unit needs a mixture: covered with unvisited passes, but all covered or
  // all unvisited is refused. An observed Unit needs all of them covered. A failed Unit may not
  // keep an unvisited Fragment, and a skipped one may not hold a failed Fragment.
  struct Case {
    const char* name;
    std::vector<CoverageLedgerEntry> entries;
    std::string reason;
  } cases[] = {
      {"no fragments", {unit("u")}, "each Coverage Unit must own at least one ordered Fragment"},
      {"foreign fragment",
       {unit("u"), fragment("v", "f")},
       "each Coverage Unit must own at least one ordered Fragment"},
      {"unvisited", {unit("u"), f(State::Unvisited), f(State::Unvisited)}, "ok"},
      {"unvisited with visited",
       {unit("u"), f(State::Unvisited), f(State::InProgress)},
       "unvisited Unit has a visited Fragment"},
      {"in progress", {unit("u", State::InProgress), c(), f(State::Unvisited)}, "ok"},
      {"in progress all covered",
       {unit("u", State::InProgress), c(), c()},
       "in_progress Unit has an invalid terminal Fragment state"},
      {"in progress all unvisited",
       {unit("u", State::InProgress), f(State::Unvisited)},
       "in_progress Unit has an invalid terminal Fragment state"},
      {"observed", {unit("u", State::Observed), c(), c()}, "ok"},
      {"observed with open",
       {unit("u", State::Observed), c(), f(State::Observed)},
       "observed or covered Unit has an uncovered Fragment"},
      {"failed with unvisited",
       {unit("u", State::Failed), c(), f(State::Unvisited)},
       "failed Unit has a non-terminal uncovered Fragment"},
      {"skipped with failed",
       {unit("u", State::Skipped), f(State::Failed)},
       "skipped Unit has a non-terminal uncovered Fragment"},
      {"two units", {unit("u"), f(State::Unvisited), unit("w"), fragment("w", "g")}, "ok"},
  };
  for (const Case& test : cases) EXPECT_EQ(unit_states(test.entries), test.reason) << test.name;
}

TEST(CoverageLedgerRules, Completeness) {
  CoverageLedger ledger{"", golden_payload()};
  // Both entries are covered, so the failed resource is the only thing that keeps the ledger from
  // being complete.
  ledger.payload.entries = {covered(unit("u")), covered(fragment("u", "f"))};
  EXPECT_FALSE(is_coverage_ledger_complete(ledger));  // a resource failed
  ledger.payload.resource_failures.clear();
  EXPECT_TRUE(is_coverage_ledger_complete(ledger));
  // With no entries there is nothing uncovered, yet an empty ledger does not count as complete.
  ledger.payload.entries.clear();
  EXPECT_FALSE(is_coverage_ledger_complete(ledger));
}

}  // namespace
}  // namespace orbel::core
