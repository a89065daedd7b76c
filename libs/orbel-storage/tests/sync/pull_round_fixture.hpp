#pragma once
// Two devices with their own workspace and device ids syncing through the stand-in service: this
// fixture's database is device A, `b_` is device B, and a round is what a sync cycle does.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "pull_test_fixture.hpp"
#include "two_device_harness.hpp"

namespace orbel::storage::testing {

class PullRoundFixture : public PullFixture {
 protected:
  PullRoundFixture() : b_(need(open_memory_database(b_clock_))) {}

  // One sync round of a device: stage and push, then pull everything new (its own changes too).
  void round(DocumentRepository& device) {
    push_and_settle(device, service_, need(stage_sync_outbox(device, 100)));
    pull_into(device, service_);
  }
  void round_a() { round(repo()); }
  void round_b() { round(b_); }

  core::Document on_b(const std::string& id) { return need(require_document(b_.connection(), id)); }

  CommittedChange commit_on_b(const core::Document& document,
                              std::vector<core::PatchOperation> operations) {
    core::ChangeSet change = change_of(document, std::move(operations));
    change.device_id = b_.default_device_id();
    return need(commit_change_set(b_, change));
  }

  // The conflict copies the device holds, in the order of their records.
  static std::vector<core::Document> copies_on(DocumentRepository& device) {
    auto ids = need(
        device.connection().query_all("SELECT document_id FROM sync_conflicts ORDER BY conflict_id",
                                      {}, [](const Row& row) { return row.column_text(0); }));
    std::vector<core::Document> copies;
    for (const std::string& id : ids) {
      copies.push_back(need(require_document(device.connection(), id)));
    }
    return copies;
  }

  // Every change the service holds, pulled into A again, changes nothing.
  void expect_nothing_changes_when_pulled_again() {
    const auto before = database_state(repo());
    for (const auto& change : service_.changes) need(apply_pulled(repo(), change));
    EXPECT_EQ(database_state(repo()), before);
  }

  core::FakeClock b_clock_{at("2025-03-02T10:00:00Z")};
  DocumentRepository b_;
  Sequencer service_;
};

// Every document of the device as the user sees it, ids and all.
inline std::string workspace_text(DocumentRepository& device) {
  auto documents =
      need(load_workspace_documents(device.connection(), device.default_workspace_id()));
  std::sort(documents.begin(), documents.end(),
            [](const core::Document& a, const core::Document& b) { return a.id < b.id; });
  std::string out;
  for (const core::Document& d : documents) {
    out += d.id + " '" + d.title + "' " + std::string(core::document_status_name(d.status)) + "\n";
    for (const core::Block& b : d.blocks) out += "  " + b.id + ": " + b.content + "\n";
  }
  return out;
}

}  // namespace orbel::storage::testing
