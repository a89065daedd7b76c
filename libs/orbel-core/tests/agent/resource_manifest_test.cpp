/*
 * Exercises the hash, the JSON form and the validation of a resource manifest, all starting from
 * one hand-built fixture. golden() lists the target and references of selection() in the same
 * order and copies its selection hash, which is what makes the two fit together. The table tests
 * damage a fresh copy by one text replacement or one small change and compare the outcome with the
 * expected text; reason() turns a validation result into such text. A changed manifest must get a
 * new hash before validation, or an otherwise acceptable change would be refused for its hash
 * alone.
 */
#include "orbel/core/agent/resource_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orbel::core {
namespace {

// Well-formed digest text: the prefix plus 64 lower-case hex digits. The three fixture items share
// it as content hash, and one case below uses it as a selection hash that differs from the right
// one.
const std::string kContent = "sha256:" + std::string(64, 'c');
// Computed outside this code base (Python, canonical JSON of {"domain","payload"}).
constexpr std::string_view kGoldenHash =
    "sha256:d96735cdf6d13df430f1fcf43d6b8108f4f8d4174d4ad6454e930d5a042aa1a9";

// One target and two references, so a fitting manifest has three resources. The hash is a literal
// and is not recomputed from the fields; the JSON expected in GoldenHashAndRoundTrip repeats it,
// so the two must change together.
ResourceSelection selection() {
  ResourceSelection s;
  s.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst;
  s.coverage_schema = CoverageSchemaRef{CoverageSchemaId::DocumentQaV1, 1};
  s.target = {DocumentObject{"d1"}, ResourceRequirement::Required};
  s.references = {{SourceFileObject{"s1"}, ResourceRequirement::Optional},
                  {DocumentObject{"d2"}, ResourceRequirement::Required}};
  s.selection_hash = "sha256:dfcebc8d9f58290f86483622721ba8b7a6b32e8dcc1b4975043385c2b7341b6c";
  return s;
}

// The initializer is positional and must follow the field order of ResourceManifestItem. Revision
// 3 becomes the version text "revision:3", and the structure is fixed at one batch unit with the
// given number of fragments.
ResourceManifestItem document_item(std::string id, std::string note, ResourceRole role,
                                   std::string title, std::int64_t revision,
                                   std::uint64_t fragments) {
  return {std::move(id),
          DocumentObject{std::move(note)},
          ResourceProviderKind::KezDocument,
          "1",
          "document-block-batches-v2",
          role,
          ResourceRequirement::Required,
          ResourceMediaType::Document,
          std::move(title),
          "revision:" + std::to_string(revision),
          std::string(kResourceContentAlgorithm),
          kContent,
          ResourceParseState::Ready,
          {ResourceUnitKind::BlockBatch, 1, fragments, true}};
}

ResourceManifest golden() {
  ResourceManifest m;
  m.manifest_version = 1;
  m.selection_hash = selection().selection_hash;
  m.fragmentation = current_resource_fragmentation();
  m.resources.push_back(document_item("r:000", "d1", ResourceRole::Target, "Plan", 3, 2));
  // A reference that failed to parse still has its place in the manifest, with no units, no
  // fragments and no outline. Its version is a bare 64-digit text, not the "revision:" form of
  // documents.
  m.resources.push_back({"r:001",
                         SourceFileObject{"s1"},
                         ResourceProviderKind::ParsedFile,
                         "1",
                         "source-chunks-v1",
                         ResourceRole::Reference,
                         ResourceRequirement::Optional,
                         ResourceMediaType::Pdf,
                         "notes.pdf",
                         std::string(64, 'a'),
                         std::string(kResourceContentAlgorithm),
                         kContent,
                         ResourceParseState::Failed,
                         {ResourceUnitKind::Chunk, 0, 0, false}});
  // The literal is split because a hex escape takes in all hex digits that follow it: without the
  // break, the "c" of "code" would become part of the last escape. The non-ASCII title also puts
  // multi-byte text into the hash.
  m.resources.push_back(document_item("r:002", "d2", ResourceRole::Reference,
                                      "\xC3\x9Cn\xC3\xAF"
                                      "code",
                                      0, 1));
  m.manifest_hash = std::string(kGoldenHash);
  return m;
}

// Keeps the message of the error and drops its kind, so a case can compare a single string, with
// "ok" for success.
std::string reason(const ResourceManifest& m, const ResourceSelection& s = selection()) {
  auto valid = validate_resource_manifest(m, s);
  return valid ? "ok" : valid.error().message;
}

TEST(ResourceManifest, GoldenHashAndRoundTrip) {
  EXPECT_EQ(*compute_manifest_hash(golden()), kGoldenHash);
  EXPECT_EQ(reason(golden()), "ok");
  std::string json = write_resource_manifest(golden());
  // Compares just the beginning, up to the first digits of the first content hash. That pins field
  // order and spelling; the remaining fields are covered by the round trip below.
  EXPECT_TRUE(json.starts_with(
      R"({"manifestVersion":1,"manifestHash":"sha256:d96735cdf6d13df430f1fcf43d6b8108f4f8d4174d4ad6454e930d5a042aa1a9",)"
      R"("selectionHash":"sha256:dfcebc8d9f58290f86483622721ba8b7a6b32e8dcc1b4975043385c2b7341b6c",)"
      R"("fragmentation":{"algorithmVersion":"coverage-fragment-v1","canonicalEncoding":"kez-canonical-json-v1",)"
      R"("maxFragmentUtf8Bytes":4096,"maxFragmentCanonicalBytes":5120},"resources":[{"resourceId":"r:000",)"
      R"("scopeObjectRef":{"kind":"document","noteId":"d1"},"provider":"kez-document","providerVersion":"1",)"
      R"("parserVersion":"document-block-batches-v2","role":"target","requirement":"required",)"
      R"("mediaType":"document","title":"Plan","version":"revision:3","contentHashAlgorithm":)"
      R"("kez-resource-content-v1","contentHash":"sha256:cccc)"))
      << json;
  auto read = read_resource_manifest(json);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, golden());
  EXPECT_EQ(write_resource_manifest(*read), json);
}

TEST(ResourceManifest, StrictReading) {
  // Each case replaces the first match in this text. The pattern with "outlineAvailable":true
  // therefore changes resource r:000, while "unitCount":0 first occurs in the failed resource
  // r:001, since r:000 has one unit.
  const std::string json = write_resource_manifest(golden());
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {R"({"manifestVersion":1,)", R"({"manifestVersion":1,"x":1,)", "unknown field `x`"},
      {R"("maxFragmentUtf8Bytes":4096)", R"("maxFragmentUtf8Bytes":4096,"x":1)",
       "unknown field `x`"},
      {R"("outlineAvailable":true})", R"("outlineAvailable":true,"x":1})", "unknown field `x`"},
      {R"({"resourceId":"r:000",)", R"({"x":1,"resourceId":"r:000",)", "unknown field `x`"},
      {R"(,"structure":{"unit":"chunk","unitCount":0,"fragmentCount":0,"outlineAvailable":false})",
       "", "missing field `structure`"},
      {R"("parseState":"failed")", R"("parseState":"Failed")", "unknown variant `Failed`"},
      {R"("unitCount":0)", R"("unitCount":-1)", "invalid value"},
  };
  for (const Case& test : cases) {
    std::string text = json;
    auto at = text.find(test.from);
    // Stops the test when the writer no longer produces the pattern; otherwise replace() would
    // throw for a position past the end.
    ASSERT_NE(at, std::string::npos) << test.from;
    text.replace(at, test.from.size(), test.to);
    auto read = read_resource_manifest(text);
    ASSERT_FALSE(read) << test.to;
    EXPECT_NE(read.error().to_string().find(test.error), std::string::npos)
        << read.error().to_string();
  }
}

TEST(ResourceManifest, RulesInOrder) {
  constexpr const char* kShape = "Resource Manifest shape is invalid";
  constexpr const char* kItem = "Resource Manifest item is invalid";
  // The parse state cases together show the rule: a stale reference is refused even when optional,
  // a pending one passes when optional, one still parsing is refused when required, and a failed
  // one passes even when required. The target has to be ready.
  constexpr const char* kUnavailable = "required Resource is unavailable for this Run";
  constexpr const char* kHash = "Resource Manifest Hash is invalid";
  // Changes that keep the hash current unless `rehash` is false (or the manifest has no hash, as
  // with a NUL in a text).
  struct Case {
    const char* name;
    std::function<void(ResourceManifest&)> change;
    const char* reason;
    bool rehash = true;
  } cases[] = {
      {"version 2", [](auto& m) { m.manifest_version = 2; }, kShape},
      {"4095-byte fragments", [](auto& m) { m.fragmentation.max_fragment_utf8_bytes = 4095; },
       kShape},
      {"other encoding",
       [](auto& m) { m.fragmentation.canonical_encoding = "kez-canonical-json-v2"; }, kShape},
      {"one item missing", [](auto& m) { m.resources.pop_back(); }, kShape},
      {"other selection", [](auto& m) { m.selection_hash = kContent; }, kShape},
      {"swapped references", [](auto& m) { std::swap(m.resources[1], m.resources[2]); }, kItem},
      {"requirement changed",
       [](auto& m) { m.resources[1].requirement = ResourceRequirement::Required; }, kItem},
      {"target role on a reference", [](auto& m) { m.resources[2].role = ResourceRole::Target; },
       kItem},
      {"space in id", [](auto& m) { m.resources[0].resource_id = "r 000"; }, kItem},
      {"empty parser", [](auto& m) { m.resources[0].parser_version = ""; }, kItem},
      {"65-byte provider version",
       [](auto& m) { m.resources[0].provider_version = std::string(65, '1'); }, kItem},
      {"256-byte title", [](auto& m) { m.resources[0].title = std::string(256, 't'); }, "ok"},
      {"257-byte title", [](auto& m) { m.resources[0].title = std::string(257, 't'); }, kItem},
      {"blank title", [](auto& m) { m.resources[0].title = "  "; }, kItem},
      {"NUL in title", [](auto& m) { m.resources[0].title = std::string("a\0b", 3); }, kItem},
      {"content v2",
       [](auto& m) { m.resources[0].content_hash_algorithm = "kez-resource-content-v2"; }, kItem},
      {"upper-case content hash",
       [](auto& m) { m.resources[0].content_hash = "sha256:" + std::string(64, 'C'); }, kItem},
      {"failed target", [](auto& m) { m.resources[0].parse_state = ResourceParseState::Failed; },
       "target Resource must be ready"},
      {"optional stale", [](auto& m) { m.resources[1].parse_state = ResourceParseState::Stale; },
       kUnavailable},
      {"optional pending",
       [](auto& m) { m.resources[1].parse_state = ResourceParseState::Pending; }, "ok"},
      {"required parsing",
       [](auto& m) { m.resources[2].parse_state = ResourceParseState::Parsing; }, kUnavailable},
      {"required failed", [](auto& m) { m.resources[2].parse_state = ResourceParseState::Failed; },
       "ok"},
      {"outline changed without rehash",
       [](auto& m) { m.resources[2].structure.outline_available = false; }, kHash, false},
      {"hash in upper case",
       [](auto& m) {
         // Starts after the seven characters of "sha256:", so the prefix stays as it is and just
         // the letters among the digits change.
         for (std::size_t i = 7; i < m.manifest_hash.size(); ++i) {
           m.manifest_hash[i] = static_cast<char>(std::toupper(m.manifest_hash[i]));
         }
       },
       kHash, false},
  };
  for (const Case& test : cases) {
    ResourceManifest m = golden();
    test.change(m);
    // The hash is computed while the manifest still holds the old one, and the result validates,
    // so the stored hash is not part of its own input. If no hash can be computed, the old one
    // stays; the NUL title then still yields the item message, which shows that items are checked
    // before the hash.
    if (auto hash = compute_manifest_hash(m); test.rehash && hash) m.manifest_hash = *hash;
    EXPECT_EQ(reason(m), test.reason) << test.name;
  }
  // A selection with one reference less no longer fits the manifest.
  ResourceSelection fewer = selection();
  // The selection hash text stays equal on both sides, so the count decides: three resources
  // against one target and one reference.
  fewer.references.pop_back();
  EXPECT_EQ(reason(golden(), fewer), kShape);
}

}  // namespace
}  // namespace orbel::core
