// The proof that no edit is lost: three devices of one account and one fake sync service. A
// seeded schedule interleaves local edits of many kinds, sync cycles on any device, faults of
// the service and a cycle cut off at a random request (as when the process is killed: every
// step stores its progress in its own transaction, so what was not committed is gone and the
// next cycle goes on from the stored position). Then every device cycles until quiet, and:
// - every device settles at the service's last sequence with an empty outbox;
// - every device holds the same documents (title, status, notebook, blocks) and notebooks, and
//   no conflict copy is made of a document that one device alone edited (a separate test);
// - every text a device committed and no later edit took out (a purge takes out the texts a
//   device saw in the document when it moved it to the trash) is in a document's final text
//   (its own document or a conflict copy) of some device, and (in the separate test) of every
//   device;
// - the service holds no title and no text.
//
// The lighter checks run over seeds 1-200, the strict ones over 1-8 (ids come from the clock, so
// a seed does not replay exactly; scripts/soak-sync --strict runs thousands to find the rare
// schedule that still fails). KEZ_ORBEL_SYNC_SOAK_SEEDS sets how many seeds one test runs,
// KEZ_ORBEL_SYNC_SOAK_SEED the first one (default 1); scripts/soak-sync runs any number. A
// failing seed names itself, and with KEZ_ORBEL_SYNC_SOAK_TRACE set it also tells its schedule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "workspace_sync/sync_devices.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;
using testing::need;
using testing::paragraph;
using testing::SyncDevice;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Fails every request after the first `allowed` ones while armed: the cycle stops at that
// point, as when the process is killed there.
class CutOff final : public account::AccountHttpTransport {
 public:
  explicit CutOff(std::shared_ptr<account::AccountHttpTransport> inner) : inner_(std::move(inner)) {}
  account::TransportResult send(account::AccountHttpRequest request) override {
    if (armed_ && allowed_-- <= 0) return std::unexpected(account::AccountTransportFailure::ConnectFailed);
    return inner_->send(std::move(request));
  }
  void arm(int allowed) {
    armed_ = true;
    allowed_ = allowed;
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<account::AccountHttpTransport> inner_;
  bool armed_ = false;
  int allowed_ = 0;
};

std::set<std::string> tokens_of(const core::Document& document) {
  std::set<std::string> out;
  for (const core::Block& block : document.blocks) {
    std::istringstream words(block.content);
    for (std::string word; words >> word;) {
      if (word.starts_with("tok-")) out.insert(word);
    }
  }
  return out;
}

// What must agree across devices.
std::string fingerprint(SyncDevice& device) {
  return device.with_repository([](storage::DocumentRepository& repository) {
    std::ostringstream out;
    auto documents =
        need(storage::load_workspace_documents(repository.connection(), repository.default_workspace_id()));
    std::sort(documents.begin(), documents.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const core::Document& d : documents) {
      out << d.id << " '" << d.title << "' status=" << static_cast<int>(d.status)
          << " notebook=" << d.notebook_id.value_or("-") << "\n";
      for (const core::Block& b : d.blocks) out << "  " << b.id << ": " << b.content << "\n";
    }
    auto notebooks = need(repository.connection().query_all(
        "SELECT id || ' ' || name || ' ' || (deleted_at IS NOT NULL) FROM notebooks ORDER BY id",
        {}, [](const storage::Row& row) { return row.column_text(0); }));
    for (const auto& n : notebooks) out << "notebook " << n << "\n";
    return out.str();
  });
}

struct World {
  explicit World(std::uint64_t seed) : rng(seed), seed_text(std::to_string(seed)) {
    workspace = f.sync.ensure_workspace(f.user_id());
    for (int i = 0; i < 3; ++i) {
      devices.push_back(std::make_unique<SyncDevice>(f, workspace, "device-" + std::to_string(i),
                                                     SyncDevice::Form::Locked));
      auto context = f.context();
      auto cut = std::make_shared<CutOff>(context.config.transport);
      context.config.transport = cut;
      auto built = new_sync_service_client(std::move(context.config), context.account_user_id,
                                           devices.back()->connection().device_id);
      devices.back()->set_connection(std::move(**built));
      cutoffs.push_back(cut);
    }
  }

  int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  std::string token() { return "tok-" + seed_text + "-" + std::to_string(++tokens); }

  // One local edit on device `i`, through the storage entry points the commands use.
  void edit(int i) {
    SyncDevice& device = *devices[i];
    const int kind = pick(15);
    if (kind == 0) {
      const std::string t = token();
      const std::string id = device.create_document("Title " + t, t);
      log.push_back("device " + std::to_string(i) + " creates " + id + " with " + t);
      inserted.insert(t);
      editors[id].insert(i);
      return;
    }
    device.with_repository([&](storage::DocumentRepository& repository) {
      auto documents = need(storage::load_workspace_documents(repository.connection(),
                                                              repository.default_workspace_id()));
      if (documents.empty()) return;
      const core::Document before = documents[pick(static_cast<int>(documents.size()))];
      const std::set<std::string> had = tokens_of(before);
      bool purged = false;
      const int tokens_before = tokens;
      const bool done = change(repository, kind, before, purged);
      log.push_back("device " + std::to_string(i) + " edit " + std::to_string(kind) + " of " +
                    before.id + (done ? "" : " refused") +
                    (tokens > tokens_before ? " (tok " + std::to_string(tokens) + ")" : ""));
      if (!done) return;
      std::set<std::string> has;
      if (!purged) {
        auto after = need(storage::load_document(repository.connection(), before.id));
        if (after) has = tokens_of(*after);
      }
      for (const auto& t : has) {
        if (!had.contains(t)) inserted.insert(t);
      }
      for (const auto& t : had) {
        if (!has.contains(t)) removed.insert(t);
      }
      if (kind == 10) trashed[before.id].insert(had.begin(), had.end());
      editors[before.id].insert(i);
    });
  }

  // Applies edit `kind` to `d`; false when the rules refused it (nothing changed).
  bool change(storage::DocumentRepository& repository, int kind, const core::Document& d,
              bool& purged) {
    std::vector<core::PatchOperation> ops;
    const auto& blocks = d.blocks;
    const int n = static_cast<int>(blocks.size());
    const core::Block* b = n > 0 ? &blocks[pick(n)] : nullptr;
    switch (kind) {
      case 1:  // block update
        if (b == nullptr) return false;
        ops.push_back(core::ReplaceBlock{b->id, b->content_hash, paragraph(token())});
        break;
      case 2: {  // insert
        auto block = core::new_block(paragraph(token()));
        if (b == nullptr) {
          ops.push_back(core::InsertBlock{std::nullopt, std::nullopt, *block});
        } else {
          ops.push_back(core::InsertBlock{b->id, b->content_hash, *block});
        }
        break;
      }
      case 3:  // delete
        if (n < 2) return false;
        ops.push_back(core::DeleteBlock{b->id, b->content_hash});
        break;
      case 4:  // move to the front
        if (n < 2 || b == &blocks[0]) return false;
        ops.push_back(core::MoveBlock{b->id, b->content_hash, std::nullopt, std::nullopt});
        break;
      case 5: {  // split a block of two words or more
        if (b == nullptr) return false;
        std::istringstream in(b->content);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.size() < 2) return false;
        std::string head, tail;
        for (std::size_t k = 0; k < words.size(); ++k) {
          std::string& part = k < words.size() / 2 ? head : tail;
          part += (part.empty() ? "" : " ") + words[k];
        }
        const core::BlockContent first = paragraph(head);
        ops.push_back(core::ReplaceBlock{b->id, b->content_hash, first});
        auto second = core::new_block(paragraph(tail));
        ops.push_back(core::InsertBlock{b->id, core::block_hash(first), *second});
        break;
      }
      case 6: {  // merge a block with the next
        const int k = n > 1 ? pick(n - 1) : -1;
        if (k < 0) return false;
        const core::Block& first = blocks[k];
        const core::Block& next = blocks[k + 1];
        ops.push_back(core::DeleteBlock{next.id, next.content_hash});
        ops.push_back(core::ReplaceBlock{first.id, first.content_hash,
                                         paragraph(first.content + " " + next.content)});
        break;
      }
      case 7:  // rename
        ops.push_back(core::RenameDocument{d.title, "Title " + token()});
        break;
      case 8:
        return storage::archive_document_by_id(repository, d.id).has_value();
      case 9:
        return storage::restore_document_by_id(repository, d.id).has_value();
      case 10:
        return storage::delete_document_by_id(repository, d.id).has_value();
      case 11: {  // purge (a deleted document only)
        const std::vector<std::string> ids{d.id};
        purged = storage::purge_document_batch(repository, ids).has_value();
        return purged;
      }
      case 12: {  // undo
        auto latest = storage::latest_undoable_change_id(repository.connection(), d.id);
        if (!latest || !*latest) return false;
        return storage::undo_latest_change(repository, d.id, **latest).has_value();
      }
      case 13:  // notebook create
        return storage::create_notebook_tx(repository, "Notebook " + std::to_string(++notebooks))
            .has_value();
      default: {  // move the document into a notebook, or out of every one
        auto ids = need(repository.connection().query_all(
            "SELECT id FROM notebooks WHERE deleted_at IS NULL ORDER BY id", {},
            [](const storage::Row& row) { return row.column_text(0); }));
        std::optional<std::string> target;
        if (!ids.empty() && pick(3) != 0) target = ids[pick(static_cast<int>(ids.size()))];
        const std::vector<std::string> moved{d.id};
        return storage::move_documents_to_notebook_tx(repository, repository.default_workspace_id(),
                                                      moved, target)
            .has_value();
      }
    }
    core::ChangeSet change;
    change.id = core::new_uuid_v7_string();
    change.workspace_id = d.workspace_id;
    change.document_id = d.id;
    change.device_id = repository.default_device_id();
    change.base_revision = d.revision;
    change.operations = std::move(ops);
    change.created_at = repository.clock().now();
    return storage::commit_change_set(repository, change).has_value();
  }

  // A cycle on device `i`, perhaps under a fault or cut off at a random request.
  void cycle(int i) {
    const int trouble = pick(10);
    const SyncFault faults[] = {
        SyncFault{SyncFaultKind::Status, SyncOperation::Any, 1, 503},
        orbel::testing::lost_push_receipt(),
        SyncFault{SyncFaultKind::CutBody, SyncOperation::Pull},
        SyncFault{SyncFaultKind::PullGap, SyncOperation::Pull},
        SyncFault{SyncFaultKind::PullRepeat, SyncOperation::Pull},
        SyncFault{SyncFaultKind::PullOutOfOrder, SyncOperation::Pull},
        SyncFault{SyncFaultKind::Status, SyncOperation::Ack, 1, 500, "INTERNAL", {}, {}, true},
    };
    if (trouble < 3) f.sync.inject(faults[pick(std::size(faults))]);
    if (trouble == 3) cutoffs[i]->arm(pick(6));
    auto report = devices[i]->cycle();
    log.push_back("device " + std::to_string(i) + " cycle, trouble " + std::to_string(trouble) +
                  ": " + (report ? "pushed " + std::to_string(report->pushed) + " applied " +
                                       std::to_string(report->applied)
                                 : report.error().to_string()));
    cutoffs[i]->disarm();
    f.sync.clear_faults();
  }

  testing::SignedInSync f;
  std::string workspace;
  std::vector<std::unique_ptr<SyncDevice>> devices;
  std::vector<std::shared_ptr<CutOff>> cutoffs;
  std::mt19937_64 rng;
  std::string seed_text;
  int tokens = 0;
  int notebooks = 0;
  std::set<std::string> inserted, removed;
  // The texts a device saw in a document when it moved it to the trash: a purge of the trashed
  // document takes them out as the user asked, wherever it was made.
  std::map<std::string, std::set<std::string>> trashed;
  std::map<std::string, std::set<int>> editors;
  std::vector<std::string> log;  // what the schedule did, told when the seed fails
};

// The failures the running test has recorded so far.
int failed_parts() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++failed;
  }
  return failed;
}

// Runs the schedule of `seed` and checks what must hold; `strict` also compares the devices'
// documents and notebooks and requires a conflict behind every conflict copy.
void run_seed(std::uint64_t seed, bool strict) {
  World w(seed);
  struct Tell {
    World& w;
    int failures_before = failed_parts();
    ~Tell() {
      if (failed_parts() == failures_before ||
          std::getenv("KEZ_ORBEL_SYNC_SOAK_TRACE") == nullptr) {
        return;
      }
      for (const auto& line : w.log) std::fprintf(stderr, "  %s\n", line.c_str());
      // What each device made of it: its change log and its conflict rows, and the service's
      // order, to follow a change from device to device.
      for (const auto& held : w.f.sync.changes(w.workspace)) {
        std::fprintf(stderr, "  held %lld %s from %s\n", static_cast<long long>(held.server_seq),
                     held.change_id.c_str(), held.device_id.c_str());
      }
      for (std::size_t i = 0; i < w.devices.size(); ++i) {
        const auto rows = w.devices[i]->with_repository([](storage::DocumentRepository& repository) {
          return need(repository.connection().query_all(
              "SELECT 'change '||change_id||' doc '||document_id||' '||base_revision||'->'||"
              "applied_revision||' '||sync_status||' '||(SELECT group_concat("
              "json_extract(o.value,'$.operation'),',') FROM json_each(operations_json) o) "
              "FROM (SELECT * FROM changesets ORDER BY document_id,applied_revision) "
              "UNION ALL SELECT 'conflict '||remote_change_id||' copy '||document_id||' of '||"
              "COALESCE(json_extract(remote_payload_json,'$.documentId'),"
              "json_extract(remote_payload_json,'$.snapshot.documentId'),'?')||' '||reason||' '||"
              "status FROM sync_conflicts",
              {}, [](const storage::Row& row) { return row.column_text(0); }));
        });
        const std::string id = w.devices[i]->with_repository(
            [](storage::DocumentRepository& repository) { return repository.default_device_id(); });
        std::fprintf(stderr, "  device %zu is %s\n", i, id.c_str());
        for (const auto& row : rows) std::fprintf(stderr, "  device %zu %s\n", i, row.c_str());
      }
    }
  } tell{w};
  for (int step = 0; step < 60; ++step) {
    const int device = w.pick(3);
    if (w.pick(3) == 0) {
      w.cycle(device);
    } else {
      w.edit(device);
    }
  }
  // Until quiet: a round of cycles on every device that pushes and applies nothing.
  bool quiet = false;
  for (int round = 0; round < 8 && !quiet; ++round) {
    quiet = true;
    for (auto& device : w.devices) {
      auto report = device->cycle();
      if (!report) {
        const auto outbox = device->with_repository([](storage::DocumentRepository& repository) {
          return need(repository.connection().query_all(
              "SELECT object_kind || ' ' || object_id FROM sync_outbox ORDER BY device_sequence",
              {}, [](const storage::Row& row) { return row.column_text(0); }));
        });
        std::string told;
        for (const auto& entry : outbox) told += "\n  outbox " + entry;
        for (const auto& held : w.f.sync.changes(w.workspace)) {
          told += "\n  held " + std::to_string(held.server_seq) + " " + held.change_id;
        }
        FAIL() << report.error().to_string() << told;
      }
      if (report->pushed + report->applied > 0) quiet = false;
    }
  }
  ASSERT_TRUE(quiet) << "the devices did not settle";
  const auto held = w.f.sync.changes(w.workspace);
  for (auto& device : w.devices) {
    EXPECT_EQ(device->device_state().last_pulled_server_seq,
              static_cast<std::int64_t>(held.size()));
    EXPECT_EQ(device->count("SELECT count(*) FROM sync_outbox"), 0);
  }

  if (strict) {
    const std::string first = fingerprint(*w.devices[0]);
    for (std::size_t i = 1; i < w.devices.size(); ++i) {
      EXPECT_EQ(fingerprint(*w.devices[i]), first) << "device " << i << " differs from device 0";
    }
  }

  // What no later edit took out: neither removed from its document nor trashed with a document
  // that is gone from every device.
  std::set<std::string> live_ids;
  for (auto& device : w.devices) {
    device->with_repository([&](storage::DocumentRepository& repository) {
      for (const auto& d : need(storage::load_workspace_documents(
               repository.connection(), repository.default_workspace_id()))) {
        live_ids.insert(d.id);
      }
    });
  }
  std::set<std::string> kept;
  for (const auto& t : w.inserted) {
    if (!w.removed.contains(t)) kept.insert(t);
  }
  for (const auto& [id, texts] : w.trashed) {
    if (live_ids.contains(id)) continue;
    for (const auto& t : texts) kept.erase(t);
  }

  std::set<std::string> anywhere;
  for (std::size_t i = 0; i < w.devices.size(); ++i) {
    std::set<std::string> present;
    w.devices[i]->with_repository([&](storage::DocumentRepository& repository) {
      for (const auto& d : need(storage::load_workspace_documents(
               repository.connection(), repository.default_workspace_id()))) {
        for (const auto& t : tokens_of(d)) present.insert(t);
      }
    });
    anywhere.insert(present.begin(), present.end());
    for (const auto& t : strict ? kept : std::set<std::string>{}) {
      EXPECT_TRUE(present.contains(t)) << t << " is missing on device " << i;
    }
    // The document each conflict copy was made for.
    const auto sources = w.devices[i]->with_repository([](storage::DocumentRepository& repository) {
      return need(repository.connection().query_all(
          "SELECT COALESCE(json_extract(remote_payload_json, '$.documentId'),"
          " json_extract(remote_payload_json, '$.snapshot.documentId'), '?') || ' ' || reason"
          " FROM sync_conflicts",
          {}, [](const storage::Row& row) { return row.column_text(0); }));
    });
    for (const auto& source : strict ? sources : std::vector<std::string>{}) {
      const std::string id = source.substr(0, source.find(' '));
      EXPECT_GE(w.editors[id].size(), 2u)
          << "device " << i << " holds a conflict copy of " << source << ", which one device edited";
    }
  }

  for (const auto& t : kept) {
    EXPECT_TRUE(anywhere.contains(t)) << t << " was lost";
  }

  // Whole tokens and titles as the schedule writes them: a short word such as "Title" turns up
  // in base64 by chance about once in a few thousand schedules.
  for (const auto& change : held) {
    EXPECT_EQ(change.envelope.find("tok-" + w.seed_text + "-"), std::string::npos);
    EXPECT_EQ(change.envelope.find("Title "), std::string::npos);
  }
}

void run_seeds(bool strict, std::uint64_t default_count, std::uint64_t default_first = 1) {
  const std::uint64_t first = env_number("KEZ_ORBEL_SYNC_SOAK_SEED", default_first);
  const std::uint64_t count = env_number("KEZ_ORBEL_SYNC_SOAK_SEEDS", default_count);
  // A soak may go on past a failing seed, to count them all.
  const bool keep_going = std::getenv("KEZ_ORBEL_SYNC_SOAK_KEEP_GOING") != nullptr;
  std::uint64_t failed = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const int failures_before = failed_parts();
    {
      SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: KEZ_ORBEL_SYNC_SOAK_SEED=" +
                   std::to_string(seed) + " KEZ_ORBEL_SYNC_SOAK_SEEDS=1)");
      run_seed(seed, strict);
    }
    if (failed_parts() > failures_before) {
      ++failed;
      std::fprintf(stderr, "sync convergence failed at seed %llu\n",
                   static_cast<unsigned long long>(seed));
      if (!keep_going) break;
    }
  }
  if (keep_going) {
    std::fprintf(stderr, "sync convergence: %llu of %llu seeds failed\n",
                 static_cast<unsigned long long>(failed), static_cast<unsigned long long>(count));
  }
}

// The lighter checks run over 200 schedules, in blocks that the test shards share out. With
// KEZ_ORBEL_SYNC_SOAK_SEEDS or KEZ_ORBEL_SYNC_SOAK_SEED set, the first block runs what they ask
// and the others nothing.
constexpr int kScheduleBlocks = 8;
constexpr std::uint64_t kSchedulesPerBlock = 25;

class SyncConvergenceSchedules : public ::testing::TestWithParam<int> {};

TEST_P(SyncConvergenceSchedules, EveryDeviceSettlesNoEditIsLostAndTheServiceHoldsNoPlaintext) {
  const bool asked = std::getenv("KEZ_ORBEL_SYNC_SOAK_SEEDS") != nullptr ||
                     std::getenv("KEZ_ORBEL_SYNC_SOAK_SEED") != nullptr;
  if (asked && GetParam() != 0) GTEST_SKIP() << "the first block runs the seeds asked for";
  const auto block = static_cast<std::uint64_t>(GetParam());
  run_seeds(false, kSchedulesPerBlock, asked ? 1 : 1 + block * kSchedulesPerBlock);
}

INSTANTIATE_TEST_SUITE_P(Blocks, SyncConvergenceSchedules, ::testing::Range(0, kScheduleBlocks));

TEST(SyncConvergence, EveryDeviceEndsWithTheSameWorkspaceAndEveryCopyHasAConflict) {
  run_seeds(true, 8);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
