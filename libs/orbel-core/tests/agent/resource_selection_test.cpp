/*
 * Checks how a resource selection is built, hashed, read, written and validated against a task
 * scope. golden() and reading_scope() fit each other, and the table cases change a fresh copy of
 * one or both. Reading and validating are separate steps: the reader refuses malformed JSON, while
 * the validator judges version, policy, ids, access and finally the hash. Hash constants are fixed
 * values, so a change in the hashed form shows up even where writer and reader still agree.
 */
#include "orbel/core/agent/resource_selection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orbel::core {
namespace {

using Kind = DomainError::Kind;

// Computed outside this code base (Python: canonical JSON of {"domain","payload"}, SHA-256).
constexpr std::string_view kGoldenHash =
    "sha256:dfcebc8d9f58290f86483622721ba8b7a6b32e8dcc1b4975043385c2b7341b6c";
// Hash of golden() with its two references exchanged; it differs from kGoldenHash because the
// order of references is part of what is hashed.
constexpr std::string_view kSwappedHash =
    "sha256:d6d84f6aea86e75c589d50dbaaffe0b16200ac1d83219785dde14ed7d90fb46f";
// Hash of a selection of d1 alone, with the search policy, no schema and no references.
constexpr std::string_view kSearchFirstHash =
    "sha256:d0ff06e786b477f23a562344e2beb17321a14a41fb900e7ae7e87d8a6162c07a";

// Both documents and both source files are readable, and each listed id has its frozen record. The
// id "d1" names a document and also a source file, which lets the tests show that the kind is part
// of an object's identity. The write scope stays untouched; cases that fill it make the selection
// invalid.
TaskScope reading_scope() {
  TaskScope scope;
  scope.task_id = "t1";
  scope.instruction = "answer";
  scope.level = ScopeLevel::Blocks;
  scope.read_scope.note_ids = {"d1", "d2"};
  scope.read_scope.source_file_ids = {"s1", "d1"};
  scope.read_scope.frozen_documents = {{"d1", 1}, {"d2", 1}};
  scope.read_scope.frozen_source_files = {
      {"s1", std::string(64, 'a'), 0, std::nullopt, SourceParseStatus::Failed},
      {"d1", std::string(64, 'b'), 0, std::nullopt, SourceParseStatus::Failed}};
  scope.read_scope.frozen_at = *Timestamp::from_unix(1'700'000'000, 0);
  return scope;
}

// The stored hash belongs to exactly these values in this order, s1 before d2. A test that changes
// a field keeps this hash unless it computes another.
ResourceSelection golden() {
  ResourceSelection s;
  s.selection_version = 1;
  s.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst;
  s.coverage_schema = CoverageSchemaRef{CoverageSchemaId::DocumentQaV1, 1};
  s.target = {DocumentObject{"d1"}, ResourceRequirement::Required};
  s.references = {{SourceFileObject{"s1"}, ResourceRequirement::Optional},
                  {DocumentObject{"d2"}, ResourceRequirement::Required}};
  s.selection_hash = std::string(kGoldenHash);
  return s;
}

constexpr std::string_view kGoldenJson =
    R"({"selectionVersion":1,"selectionHash":"sha256:dfcebc8d9f58290f86483622721ba8b7a6b32e8dcc1b4975043385c2b7341b6c",)"
    R"("retrievalPolicy":"coverageFirst","coverageSchema":{"id":"document-qa-v1","version":1},)"
    R"("target":{"object":{"kind":"document","noteId":"d1"},"requirement":"required"},)"
    R"("references":[{"object":{"kind":"source-file","sourceFileId":"s1"},"requirement":"optional"},)"
    R"({"object":{"kind":"document","noteId":"d2"},"requirement":"required"}]})";

// Errors of the workspace kind are reduced to their message, and other kinds keep their debug
// form, such as DocumentOutOfScope("d1"). An error of the wrong kind therefore does not match an
// expected plain message.
std::string reason(const std::expected<void, DomainError>& result) {
  if (result) return "ok";
  if (result.error().kind == Kind::InvalidResourceWorkspace) return result.error().message;
  return result.error().debug_string();
}

TEST(ResourceSelection, GoldenBytesAndHash) {
  EXPECT_EQ(*compute_selection_hash(golden()), kGoldenHash);
  EXPECT_EQ(write_resource_selection(golden()), kGoldenJson);
  auto read = read_resource_selection(kGoldenJson);
  ASSERT_TRUE(read) << read.error().to_string();
  // Object equality and the second write check different things: the first catches a field that is
  // lost or altered on reading, the second a text that is not reproduced byte for byte.
  EXPECT_EQ(*read, golden());
  EXPECT_EQ(write_resource_selection(*read), kGoldenJson);
  EXPECT_EQ(reason(validate_resource_selection(*read, reading_scope())), "ok");

  ResourceSelection swapped = golden();
  std::swap(swapped.references[0], swapped.references[1]);
  EXPECT_EQ(*compute_selection_hash(swapped), kSwappedHash);

  // Key order of the stored text does not matter.
  auto reordered = read_resource_selection(
      R"({"references":[{"requirement":"optional","object":{"sourceFileId":"s1","kind":"source-file"}},)"
      R"({"object":{"noteId":"d2","kind":"document"},"requirement":"required"}],)"
      R"("target":{"requirement":"required","object":{"noteId":"d1","kind":"document"}},)"
      R"("coverageSchema":{"version":1,"id":"document-qa-v1","note":[1,{"a":2}]},)"
      R"("retrievalPolicy":"coverageFirst","selectionHash":"sha256:dfcebc8d9f58290f86483622721ba8b7a6b32e8dcc1b4975043385c2b7341b6c",)"
      R"("selectionVersion":1})");
  ASSERT_TRUE(reordered) << reordered.error().to_string();
  // The additional `note` inside coverageSchema is skipped, since the result still equals
  // golden(). The selection itself, its entries and their objects refuse unknown fields, as
  // StrictReading shows.
  EXPECT_EQ(*reordered, golden());
}

TEST(ResourceSelection, SearchFirstLeavesOutTheSchema) {
  auto built = build_resource_selection(reading_scope(), "d1", ResourceRetrievalPolicy::SearchFirst,
                                        std::nullopt, {});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->selection_hash, kSearchFirstHash);
  std::string json = write_resource_selection(*built);
  // A missing schema is left out by the writer, not written as null. The reader takes both forms,
  // so the text with an explicit null gives the same selection.
  EXPECT_EQ(json.find("coverageSchema"), std::string::npos);
  std::string with_null = json;
  with_null.insert(with_null.find(R"(,"target")"), R"(,"coverageSchema":null)");
  EXPECT_EQ(*read_resource_selection(with_null), *built);
}

TEST(ResourceSelection, StrictReading) {
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {R"({"selectionVersion":1,)", R"({"selectionVersion":1,"x":0,)", "unknown field `x`"},
      {R"("requirement":"required"},)", R"("requirement":"required","x":0},)", "unknown field `x`"},
      {R"("noteId":"d2")", R"("noteId":"d2","x":0)", "unknown field `x`"},
      {R"("kind":"document","noteId":"d1")", R"("kind":"folder","noteId":"d1")",
       "unknown variant `folder`"},
      {R"("kind":"document","noteId":"d1")", R"("kind":"document")", "missing field `noteId`"},
      {R"("selectionVersion":1)", R"("selectionVersion":-1)", "invalid value"},
      {R"("selectionVersion":1)", R"("selectionVersion":4294967296)", "invalid value"},
      {R"("selectionVersion":1)", R"("selectionVersion":"1")", "invalid type"},
      {R"("requirement":"optional")", R"("requirement":"Optional")", "unknown variant `Optional`"},
      {R"("selectionVersion":1,)", R"("selectionVersion":1,"selectionVersion":1,)",
       "duplicate field `selectionVersion`"},
      {R"(,"references":[)", R"(,"refs":[)", "unknown field `refs`"},
  };
  // Just the first match is replaced, so the `required` and `d1` patterns hit the target, which is
  // written before the references. The version cases step outside an unsigned 32-bit number on
  // both sides: -1, and 4294967296, which is one more than the maximum of 4294967295.
  for (const Case& test : cases) {
    std::string text(kGoldenJson);
    auto at = text.find(test.from);
    ASSERT_NE(at, std::string::npos) << test.from;
    text.replace(at, test.from.size(), test.to);
    auto read = read_resource_selection(text);
    ASSERT_FALSE(read) << test.to;
    EXPECT_NE(read.error().to_string().find(test.error), std::string::npos)
        << test.to << ": " << read.error().to_string();
    EXPECT_NE(read.error().to_string().find(" at line 1 column "), std::string::npos);
  }
  // Version 2 reads, but does not validate.
  std::string v2(kGoldenJson);
  // 20 is the length of "selectionVersion":1 with its quotation marks: 18 for the quoted name, one
  // for the colon and one for the digit.
  v2.replace(v2.find(R"("selectionVersion":1)"), 20, R"("selectionVersion":2)");
  auto read = read_resource_selection(v2);
  ASSERT_TRUE(read);
  // The stored hash no longer fits version 2 either, yet the shape message is returned, so the
  // version is checked before the hash.
  EXPECT_EQ(reason(validate_resource_selection(*read, reading_scope())),
            "Resource Selection shape is invalid");
}

TEST(ResourceSelection, RulesInOrder) {
  struct Case {
    const char* name;
    // May change the selection, the scope or both; each case gets new copies, so no change carries
    // over to the next.
    std::function<void(ResourceSelection&, TaskScope&)> change;
    std::string reason;
  };
  // An optional document entry. The hash is not updated when one is added, so the refusal expected
  // in such a case must come from a rule that runs before the hash check.
  auto document = [](std::string id) {
    return ResourceSelectionEntry{DocumentObject{std::move(id)}, ResourceRequirement::Optional};
  };
  const Case cases[] = {
      {"invalid scope", [](auto&, auto& scope) { scope.instruction = " "; },
       "InvalidTaskScope(\"task ID and initial instruction are required\")"},
      {"optional target, before the policy",
       [](auto& s, auto&) {
         // Two faults at once: an optional target, and a coverage policy without its schema. The
         // shape message shows which rule comes first.
         s.target.requirement = ResourceRequirement::Optional;
         s.coverage_schema.reset();
       },
       "Resource Selection shape is invalid"},
      {"17 references",
       [&](auto& s, auto&) {
         // 17 is one more than the 16 references accepted in BuildAcceptsEdgeValues. The ids x0 to
         // x16 are not readable in the scope either, so the count is judged before access.
         s.references.clear();
         for (int i = 0; i < 17; ++i) s.references.push_back(document("x" + std::to_string(i)));
       },
       "Resource Selection shape is invalid"},
      {"coverage without schema", [](auto& s, auto&) { s.coverage_schema.reset(); },
       "retrieval policy and Coverage Schema do not match"},
      {"search with schema",
       [](auto& s, auto&) { s.retrieval_policy = ResourceRetrievalPolicy::SearchFirst; },
       "retrieval policy and Coverage Schema do not match"},
      {"schema version 2", [](auto& s, auto&) { s.coverage_schema->version = 2; },
       "Coverage Schema version is not registered"},
      {"blank target", [](auto& s, auto&) { s.target.object = DocumentObject{"   "}; },
       "Resource object ID is invalid"},
      {"257-byte target",
       [](auto& s, auto&) { s.target.object = DocumentObject{std::string(257, 'd')}; },
       "Resource object ID is invalid"},
      {"NUL in target",
       [](auto& s, auto&) { s.target.object = DocumentObject{std::string("d\0", 2)}; },
       "Resource object ID is invalid"},
      {"source-file target", [](auto& s, auto&) { s.target.object = SourceFileObject{"s1"}; },
       "Resource Selection target must be a document"},
      {"invalid source-file target", [](auto& s, auto&) { s.target.object = SourceFileObject{""}; },
       "Resource object ID is invalid"},
      {"two write documents",
       [](auto&, auto& scope) {
         // The target being among the writable documents is not enough when a second document is
         // writable too.
         scope.write_scope.note_ids = {"d1", "d2"};
       },
       "DocumentOutOfScope(\"d1\")"},
      {"other write document", [](auto&, auto& scope) { scope.write_scope.note_ids = {"d2"}; },
       "DocumentOutOfScope(\"d1\")"},
      {"draft allowed", [](auto&, auto& scope) { scope.write_scope.allow_create_draft = true; },
       "DocumentOutOfScope(\"d1\")"},
      {"target unreadable", [](auto& s, auto&) { s.target.object = DocumentObject{"d9"}; },
       "DocumentOutOfScope(\"d9\")"},
      {"target repeated", [&](auto& s, auto&) { s.references.push_back(document("d1")); },
       "Resource Selection objects must be unique"},
      {"unreadable reference before a wrong hash",
       [&](auto& s, auto&) { s.references.push_back(document("d9")); },
       "DocumentReadOutOfScope(\"d9\")"},
      {"unreadable source",
       [](auto& s, auto&) {
         s.references.push_back({SourceFileObject{"s9"}, ResourceRequirement::Optional});
       },
       "SourceFileReadOutOfScope(\"s9\")"},
      {"stale hash",
       [](auto& s, auto&) {
         // Source file d1 is readable and is not the same object as document d1, so it passes the
         // uniqueness and access rules. What remains is the hash, still computed for two
         // references instead of three.
         s.references.push_back({SourceFileObject{"d1"}, ResourceRequirement::Optional});
       },
       "Resource Selection Hash is invalid"},
      {"upper-case hash",
       [](auto& s, auto&) {
         // Skips the seven characters of "sha256:". The same digest in capitals is refused, so the
         // comparison depends on letter case.
         for (std::size_t i = 7; i < s.selection_hash.size(); ++i) {
           s.selection_hash[i] = static_cast<char>(std::toupper(s.selection_hash[i]));
         }
       },
       "Resource Selection Hash is invalid"},
  };
  for (const Case& test : cases) {
    ResourceSelection selection = golden();
    TaskScope scope = reading_scope();
    // Nothing is rehashed afterwards. Cases that change the selection and still report another
    // rule therefore show that the hash is checked after that rule.
    test.change(selection, scope);
    EXPECT_EQ(reason(validate_resource_selection(selection, scope)), test.reason) << test.name;
  }
}

TEST(ResourceSelection, BuildAcceptsEdgeValues) {
  // A source file whose id equals the target document's id is another object; 16 references and
  // a 256-byte id pass.
  TaskScope scope = reading_scope();
  std::string long_id(256, 'x');
  // An id has to be listed as readable and have a frozen document record, so both lists grow
  // together here and in the loop below.
  scope.read_scope.note_ids.push_back(long_id);
  scope.read_scope.frozen_documents.push_back({long_id, 0});
  std::vector<ResourceSelectionEntry> references = {
      {SourceFileObject{"d1"}, ResourceRequirement::Optional},
      {DocumentObject{long_id}, ResourceRequirement::Optional}};
  // Fourteen more after the two above make 16 references, the largest number accepted.
  for (int i = 0; i < 14; ++i) {
    std::string id = "n" + std::to_string(i);
    scope.read_scope.note_ids.push_back(id);
    scope.read_scope.frozen_documents.push_back({id, 0});
    references.push_back({DocumentObject{id}, ResourceRequirement::Required});
  }
  auto built =
      build_resource_selection(scope, "d1", ResourceRetrievalPolicy::CoverageFirst,
                               CoverageSchemaRef{CoverageSchemaId::TeamWeeklyV1, 1}, references);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->references.size(), 16u);
  // The target comes first in the list of objects, ahead of the references.
  EXPECT_EQ(selection_objects(*built).front(), built->target);
  // A stored scope frozen "in the future" (clock set back) still validates its selection.
  scope.read_scope.frozen_at = *Timestamp::from_unix(1'900'000'000, 0);
  EXPECT_TRUE(validate_resource_selection(*built, scope));
}

}  // namespace
}  // namespace orbel::core
