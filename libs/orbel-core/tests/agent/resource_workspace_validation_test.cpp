/*
 * Builds small Resource Workspaces from in-memory Documents, damages copies of them and compares
 * the exact message validation answers with. World holds the shared state: scope and Documents are
 * filled first, the selection and workspace are built from them, and the same scope and selection
 * later judge every copy. Edits aimed at rules behind the manifest hash go through check_edited,
 * which renews that hash, while the others go straight to check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/agent/resource_workspace.hpp"

namespace orbel::core {
namespace {

Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }
constexpr std::int64_t kNow = 1'700'000'000;

// The hash is one digit repeated 64 times, not a digest of the text. World copies it into the
// frozen scope, so Block and scope agree whatever the text is.
Block block(std::string id, std::string text, char hash_digit) {
  Block b;
  b.id = std::move(id);
  b.content = std::move(text);
  b.version = 1;
  b.content_hash = std::string(64, hash_digit);
  return b;
}

// A read-only task over document d1 and optionally d2, built into a workspace.
struct World {
  TaskScope scope;
  std::vector<Document> documents;
  ResourceSelection selection;
  ResourceWorkspace workspace;

  World(std::vector<Block> blocks, ResourceRetrievalPolicy policy,
        std::string_view parser = kDocumentBlockBatchesParser,
        std::vector<Block> reference_blocks = {}) {
    scope.task_id = "t1";
    scope.instruction = "answer";
    scope.level = ScopeLevel::Blocks;
    scope.read_scope.frozen_at = at(kNow);
    // Documents must be added before the selection and workspace are built, because add also
    // records their ids, versions and hashes in the read scope that both builds receive.
    add("d1", std::move(blocks));
    std::vector<ResourceSelectionEntry> references;
    if (!reference_blocks.empty()) {
      add("d2", std::move(reference_blocks));
      // d2 is Optional, so a test can give it content that a required resource may not have, such
      // as a five-Fragment Unit under CoverageFirst.
      references.push_back({DocumentObject{"d2"}, ResourceRequirement::Optional});
    }
    std::optional<CoverageSchemaRef> schema;
    if (policy == ResourceRetrievalPolicy::CoverageFirst) {
      schema = CoverageSchemaRef{CoverageSchemaId::DocumentQaV1, 1};
    }
    selection = *build_resource_selection(scope, "d1", policy, schema, references);
    auto built =
        build_resource_workspace_with_parser(scope, selection, documents, {}, parser, at(kNow));
    // A constructor cannot return the error, so a refused build leaves by exception;
    // CoverageFirstBounds catches it and looks for the message.
    if (!built) throw std::runtime_error(built.error().to_string());
    workspace = std::move(*built);
  }

  void add(std::string id, std::vector<Block> blocks) {
    Document d;
    d.id = id;
    d.title = "Doc " + id;
    // The ids and hashes have to be read here, before the Blocks are moved into the Document.
    for (const Block& b : blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    d.blocks = std::move(blocks);
    scope.read_scope.note_ids.push_back(id);
    scope.read_scope.frozen_documents.push_back({id, 0});
    documents.push_back(std::move(d));
  }

  std::string check(const ResourceWorkspace& ws) const {
    auto valid = validate_resource_workspace(ws, scope, selection);
    return valid ? "ok" : valid.error().message;
  }

  // The check after `edit`, with the manifest hash made current again so that only the
  // workspace's own consistency is judged.
  std::string check_edited(const std::function<void(ResourceWorkspace&)>& edit) const {
    // Works on a copy, so one World serves many cases and no edit carries over into the next.
    ResourceWorkspace ws = workspace;
    edit(ws);
    ws.manifest.manifest_hash = *compute_manifest_hash(ws.manifest);
    return check(ws);
  }
};

// std::get throws std::bad_variant_access for any other locator kind, so this suits a World built
// with the batch parser.
DocumentBlockBatchLocator& batch(ResourceWorkspace& ws) {
  return std::get<DocumentBlockBatchLocator>(ws.contents[0].units[0].locator);
}

TEST(ResourceWorkspaceCheck, BuiltWorkspacesPass) {
  World batches({block("b1", "Hello", '1'), block("b2", "ab", '2')},
                ResourceRetrievalPolicy::SearchFirst);
  EXPECT_EQ(batches.check(batches.workspace), "ok");
  // Both Blocks share one Unit, joined by two newline bytes: 5 + 2 + 2 = 9 bytes.
  // EvidenceSpanRules builds on this layout.
  EXPECT_EQ(resource_unit_text(batches.workspace.contents[0].units[0]), "Hello\n\nab");
  World blocks({block("b1", "Hello", '1'), block("b2", "", '2')},
               ResourceRetrievalPolicy::CoverageFirst, kDocumentBlocksParser);
  EXPECT_EQ(blocks.check(blocks.workspace), "ok");
}

TEST(ResourceWorkspaceCheck, ContentsAgainstTheManifest) {
  World world({block("b1", "Hello", '1')}, ResourceRetrievalPolicy::SearchFirst,
              kDocumentBlockBatchesParser, {block("c1", "Other", '3')});
  ASSERT_EQ(world.check(world.workspace), "ok");
  ResourceWorkspace fewer = world.workspace;
  fewer.contents.pop_back();
  EXPECT_EQ(world.check(fewer), "Resource Workspace and Manifest do not match");
  ResourceWorkspace swapped = world.workspace;
  // The number of contents still fits, so this case shows that they are matched to manifest
  // entries by position.
  std::swap(swapped.contents[0], swapped.contents[1]);
  EXPECT_EQ(world.check(swapped), "Resource Workspace structure does not match its Manifest");

  // A resource without units passes only when its item counts none.
  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) { ws.contents[1].units.clear(); }),
            "Resource Workspace structure does not match its Manifest");
  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) {
    ws.contents[1].units.clear();
    ws.manifest.resources[1].structure.unit_count = 0;
    ws.manifest.resources[1].structure.fragment_count = 0;
  }),
            "ok");
  // A manifest edited without its hash is caught by the manifest's own rule.
  ResourceWorkspace renamed = world.workspace;
  renamed.manifest.resources[1].title = "Renamed";
  EXPECT_EQ(world.check(renamed), "Resource Manifest Hash is invalid");
}

TEST(ResourceWorkspaceCheck, EvidenceSpanRules) {
  World world({block("b1", "Hello", '1'), block("b2", "ab", '2')},
              ResourceRetrievalPolicy::SearchFirst);
  const std::string spans = "Document Block batch evidence spans are invalid";
  struct Case {
    const char* name;
    std::function<void(std::vector<ResourceBlockEvidenceSpan>&)> edit;
    std::string expected;
  };
  // The spans start as 0-5 and 7-9. They must leave exactly the two separator bytes between them
  // and reach byte 9. Ordinals must differ but need not be consecutive or start at 0. The hash
  // rows judge form: 64 hex digits in either case, without a prefix.
  const std::vector<Case> cases = {
      {"as built (0-5, 7-9 of 9 bytes)", [](auto&) {}, "ok"},
      {"gap of one byte",
       [](auto& s) {
         // Both ranges change together: 6-9 in the Unit and 0-3 in the Block are 3 bytes each. The
         // lengths still agree, which leaves the gap after byte 5 as the point of the case.
         s[1].unit_byte_start = 6;
         s[1].block_byte_end = 3;
       },
       spans},
      {"repeated ordinal", [](auto& s) { s[1].block_ordinal = s[0].block_ordinal; }, spans},
      {"ordinals 4 and 9",
       [](auto& s) {
         s[0].block_ordinal = 4;
         s[1].block_ordinal = 9;
       },
       "ok"},
      {"prefixed hash", [](auto& s) { s[0].content_hash = "sha256:" + s[0].content_hash; }, spans},
      {"upper-case hash", [](auto& s) { s[0].content_hash = std::string(64, 'A'); }, "ok"},
      {"repeated block", [](auto& s) { s[1].block_id = "b1"; }, spans},
      {"blank block", [](auto& s) { s[1].block_id = " "; }, spans},
      {"block range", [](auto& s) { s[0].block_byte_start = 1; }, spans},
      {"stops short of the text",
       [](auto& s) {
         // The lengths agree again, 7-8 against 0-1, but the last byte of the text is left without
         // evidence.
         s[1].unit_byte_end = 8;
         s[1].block_byte_end = 1;
       },
       spans},
      {"no span", [](auto& s) { s.clear(); }, "Resource Unit locator is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(world.check_edited([&](ResourceWorkspace& ws) { c.edit(batch(ws).spans); }),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) { batch(ws).note_id = "d9"; }),
            "Resource Unit locator is invalid");
  // This locator and the next are kinds of their own, but a Unit made by the batch parser must
  // carry a batch locator.
  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) {
    ws.contents[0].units[0].locator = SyntheticEmptyLocator{};
  }),
            "Resource Unit locator is invalid");
  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) {
    ws.contents[0].units[0].locator = DocumentBlockLocator{"d1", "b1"};
  }),
            "Resource Unit locator is invalid");
}

TEST(ResourceWorkspaceCheck, UnitsAndFragments) {
  World world({block("b1", std::string(5000, 'x'), '1'), block("b2", "tail", '2')},
              ResourceRetrievalPolicy::CoverageFirst, kDocumentBlocksParser);
  ASSERT_EQ(world.check(world.workspace), "ok");
  // A Fragment holds at most 4096 bytes, so 5000 bytes split into 4096 and 904.
  ASSERT_EQ(world.workspace.contents[0].units[0].fragments.size(), 2u);

  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) { ws.contents[0].units[1].ordinal = 0; }),
            "Resource Unit is invalid");
  EXPECT_EQ(
      world.check_edited([](ResourceWorkspace& ws) { ws.contents[0].units[0].unit_hash[10] ^= 1; }),
      "Resource Unit is invalid");
  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) {
    ws.contents[0].units[0].locator = DocumentBlockLocator{"d1", " "};
  }),
            "Resource Unit locator is invalid");
  // A fragment that repeats its predecessor's start, with the unit hash made to agree.
  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) {
    ResourceUnit& unit = ws.contents[0].units[0];
    // The second Fragment now starts at 0 instead of 4096. The hash is recomputed after this
    // change so that the Unit check passes and the Fragment check answers.
    unit.fragments[1].byte_start = unit.fragments[0].byte_start;
    unit.unit_hash = *compute_unit_hash("r:000", unit.unit_id, unit);
  }),
            "Resource Fragment is invalid");
  EXPECT_EQ(world.check_edited([](ResourceWorkspace& ws) {
    ResourceUnit& unit = ws.contents[0].units[1];
    // The new text is as long as "tail", so the byte range still fits and the changed content is
    // what gets refused.
    unit.fragments[0].text = "TAIL";
  }),
            "Resource Fragment is invalid");
}

TEST(ResourceWorkspaceCheck, CoverageFirstBounds) {
  // A required Unit of five Fragments is refused by the build's own final check.
  try {
    // 4 * 4096 + 1 = 16385 bytes make four full Fragments and a fifth of one byte, one more than a
    // required Unit may have under CoverageFirst.
    World too_long({block("b1", std::string(4 * 4096 + 1, 'x'), '1')},
                   ResourceRetrievalPolicy::CoverageFirst, kDocumentBlocksParser);
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Resource Unit is invalid"), std::string::npos);
  }
  // The same Unit in a searchFirst workspace, or in an optional reference, passes.
  World search({block("b1", std::string(4 * 4096 + 1, 'x'), '1')},
               ResourceRetrievalPolicy::SearchFirst, kDocumentBlocksParser);
  EXPECT_EQ(search.check(search.workspace), "ok");
  World optional({block("b1", "short", '1')}, ResourceRetrievalPolicy::CoverageFirst,
                 kDocumentBlocksParser, {block("c1", std::string(4 * 4096 + 1, 'x'), '3')});
  EXPECT_EQ(optional.check(optional.workspace), "ok");

  // Nine Units of four Fragments (the whole text budget) plus one more is over 36 Fragments.
  std::vector<Block> blocks;
  // Nine Blocks of 16384 bytes give 9 * 4 = 36 Fragments, exactly the limit, so this World must
  // still pass.
  for (int i = 0; i < 9; ++i) {
    blocks.push_back(block("b" + std::to_string(i), std::string(4 * 4096, 'x'), '1'));
  }
  World full(blocks, ResourceRetrievalPolicy::CoverageFirst, kDocumentBlocksParser);
  ASSERT_EQ(full.check(full.workspace), "ok");
  EXPECT_EQ(full.check_edited([](ResourceWorkspace& ws) {
    ResourceContent& content = ws.contents[0];
    ResourceUnit extra = content.units.back();
    // Read before push_back, size() is 9, the next zero-based ordinal.
    extra.ordinal = content.units.size();
    content.units.push_back(extra);
    ResourceStructure& structure = ws.manifest.resources[0].structure;
    // The manifest follows to 10 Units and 40 Fragments, so that the limit is reported and not a
    // mismatch between contents and manifest.
    structure.unit_count += 1;
    structure.fragment_count += extra.fragments.size();
  }),
            "CoverageFirst Resource Workspace exceeds its structural limits");
}

TEST(ResourceWorkspaceCheck, Lookups) {
  // Ids follow zero-based positions: resource 0, its Unit 0, that Unit's Fragment 0. "Hello" makes
  // one Unit with one Fragment, so an id ending in 001 finds nothing at either level.
  World world({block("b1", "Hello", '1')}, ResourceRetrievalPolicy::SearchFirst);
  const ResourceWorkspace& ws = world.workspace;
  EXPECT_NE(find_resource_fragment(ws, "r:000", "u:000:000", "f:000:000:000"), nullptr);
  EXPECT_EQ(find_resource_fragment(ws, "r:000", "u:000:000", "f:000:000:001"), nullptr);
  EXPECT_EQ(find_resource_fragment(ws, "", "u:000:000", "f:000:000:000"), nullptr);
  EXPECT_EQ(find_resource_unit(ws, "r:000", "u:000:001"), nullptr);
}

}  // namespace
}  // namespace orbel::core
