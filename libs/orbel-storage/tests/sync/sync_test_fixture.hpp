#pragma once
// A workspace database in memory with a fake clock (the document store's fixture) and the
// row reads the outbox, receipt and harness tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../documents/document_store_fixture.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/sync/outbox.hpp"

namespace orbel::storage::testing {

// The value of a result that must have succeeded; a failure ends the test with its error.
template <class T, class E>
T need(std::expected<T, E> result, std::string_view what = "call") {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// One outbox row as stored.
struct OutboxRow {
  std::string object_kind;
  std::string object_id;
  std::int64_t device_sequence = 0;
  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

inline void PrintTo(const OutboxRow& row, std::ostream* os) {
  *os << row.object_kind << ":" << row.object_id << "@" << row.device_sequence;
}

class SyncFixture : public DocumentStoreTest {
 protected:
  // Every row of the outbox by device sequence.
  std::vector<OutboxRow> outbox() {
    auto rows = conn().query_all(
        "SELECT object_kind,object_id,device_sequence FROM sync_outbox ORDER BY device_sequence",
        {}, [](const Row& row) -> std::expected<OutboxRow, SqliteError> {
          OutboxRow read;
          read.object_kind = *row.column_text(0);
          read.object_id = *row.column_text(1);
          read.device_sequence = *row.column_i64(2);
          return read;
        });
    if (!rows) throw std::runtime_error(rows.error().to_string());
    return *rows;
  }

  static std::vector<OutboxRow> rows_of(const std::vector<SyncOutboxEntry>& entries) {
    std::vector<OutboxRow> rows;
    for (const SyncOutboxEntry& e : entries) {
      rows.push_back({e.object_kind, e.object_id, e.device_sequence});
    }
    return rows;
  }

  std::vector<SyncOutboxEntry> stage(std::uint64_t limit = 100) {
    auto staged = stage_sync_outbox(repo(), limit);
    if (!staged) throw std::runtime_error(staged.error().debug_string());
    return std::move(*staged);
  }

  bool pending() {
    auto answer = has_pending_sync_work(repo());
    if (!answer) throw std::runtime_error(answer.error().debug_string());
    return *answer;
  }

  SyncDeviceState device_state() {
    auto state = get_sync_device_state(repo());
    if (!state) throw std::runtime_error(state.error().debug_string());
    return *state;
  }

  std::string sync_status_of(std::string_view table, const std::string& key) {
    if (table == "documents") return text("SELECT sync_status FROM documents WHERE id=?1", {key});
    if (table == "changesets") {
      return text("SELECT sync_status FROM changesets WHERE change_id=?1", {key});
    }
    return text("SELECT sync_status FROM notebook_mutations WHERE mutation_id=?1", {key});
  }

  // Marks everything that exists now as synced, as if an earlier round had pushed it.
  void mark_all_synced() {
    exec("UPDATE documents SET sync_status='synced'");
    exec("UPDATE changesets SET sync_status='synced'");
    exec("UPDATE notebook_mutations SET sync_status='synced'");
  }

  // The document edited `n` times (one replaced paragraph each), as loaded after the last.
  core::Document edit(core::Document document, int n) {
    for (int i = 0; i < n; ++i) {
      document = commit(change_of(document, {replace(document.blocks[0],
                                                     "edit " + std::to_string(i))}))
                     .document;
    }
    return document;
  }

  std::vector<std::string> change_ids_of(const std::string& document_id) {
    auto ids = conn().query_all(
        "SELECT change_id FROM changesets WHERE document_id=?1 ORDER BY applied_revision",
        {document_id}, [](const Row& row) { return row.column_text(0); });
    if (!ids) throw std::runtime_error(ids.error().to_string());
    return *ids;
  }
};

}  // namespace orbel::storage::testing
