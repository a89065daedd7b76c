// The push step against the fake sync service over the real account transport: batches, the
// byte budget, a lost receipt, the checks of a reply before anything is recorded, the push id,
// and the locked form's workspace checks.

#include "workspace_sync/outbox_push.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command/app_state.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_sync/inbound_change.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_test_support.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using Kind = SyncError::Kind;
using orbel::testing::SyncOperation;

core::Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

// Version 1 with fixed bytes; where the service's own key matters, a test fetches that one
// instead.
WorkspaceKey test_key() {
  std::array<std::uint8_t, kWorkspaceKeySize> bytes{};
  bytes.fill(5);
  return WorkspaceKey(bytes, 1);
}

core::BlockContent paragraph(std::string text) {
  core::BlockContent content;
  content.kind = core::BlockKind::Paragraph;
  content.content = std::move(text);
  return content;
}

// A workspace database in memory holding one synced document, and the edits that fill its
// outbox with change sets.
class LocalWorkspace {
 public:
  // Writes the rows directly, not through a change set, so the starting document leaves no change
  // of its own to push.
  LocalWorkspace() : repository_(open()) {
    core::Document document;
    document.id = "doc-" + core::new_uuid_v7_string();
    document.workspace_id = repository_.default_workspace_id();
    document.title = "Notes";
    // A fixed block id is enough, since each workspace has its own database in memory. Every edit
    // replaces this one block.
    document.blocks.push_back(*core::new_block_with_id("block-1", paragraph("first")));
    document.created_at = clock_.now();
    document.updated_at = clock_.now();
    auto& conn = repository_.connection();
    // Row and blocks go in under one write transaction, so a failure of the second step does not
    // leave a document without its blocks.
    need(
        storage::run_write_transaction(conn, [&](storage::Connection& c) -> storage::StorageStatus {
          if (auto done = storage::insert_document_row(c, document, false); !done) return done;
          return storage::write_document_blocks(c, document, clock_);
        }));
    // The tests equate pushed entries with edits made, so the document itself must not wait to be
    // synced.
    need(conn.execute("UPDATE documents SET sync_status='synced'", {}));
    // Read back from storage, so that the first edit starts from the stored revision and content
    // hash instead of the values assembled above.
    document_ = need(storage::require_document(repository_, document.id));
  }

  // `n` edits of the document, each one local change set; `text` makes the paragraph's text.
  void edit(int n, const std::function<std::string(int)>& text = {}) {
    // Edits form a chain: each one names the revision and the block hash left by the one before,
    // so they cannot be built in advance and committed later. A count of 0 does nothing.
    for (int i = 0; i < n; ++i) {
      core::ChangeSet change;
      change.id = core::new_uuid_v7_string();
      change.workspace_id = document_.workspace_id;
      change.document_id = document_.id;
      change.device_id = repository_.default_device_id();
      change.base_revision = document_.revision;
      const core::Block& block = document_.blocks[0];
      change.operations.push_back(
          core::ReplaceBlock{block.id, block.content_hash,
                             paragraph(text ? text(edits_) : "edit " + std::to_string(edits_))});
      change.created_at = clock_.now();
      // Keeps the committed document for the next round; without this the second edit would carry
      // an outdated base revision and hash.
      document_ = need(storage::commit_change_set(repository_, change)).document;
      // Runs on across calls, and the text rule receives this number rather than the loop index.
      // After five edits, the next call starts its texts at 5.
      ++edits_;
    }
  }

  // Counts staged rows. Edits are not in this table until a push stages them, so 0 does not mean
  // that nothing is waiting.
  std::int64_t outbox_rows() {
    return need(repository_.connection().query_one(
        "SELECT count(*) FROM sync_outbox", {},
        [](const storage::Row& row) { return row.column_i64(0); }));
  }
  // The receipts' server sequences and source devices, as stored.
  std::vector<std::pair<std::int64_t, std::string>> receipts() {
    return need(repository_.connection().query_all(
        "SELECT server_seq, source_device_id FROM sync_receipts ORDER BY server_seq", {},
        [](const storage::Row& row)
            -> std::expected<std::pair<std::int64_t, std::string>, storage::SqliteError> {
          return std::pair{*row.column_i64(0), *row.column_text(1)};
        }));
  }
  std::int64_t synced_change_sets() {
    return need(repository_.connection().query_one(
        "SELECT count(*) FROM changesets WHERE sync_status='synced'", {},
        [](const storage::Row& row) { return row.column_i64(0); }));
  }

  storage::DocumentRepository& repository() { return repository_; }
  // Moves the database out for good. After this call neither edits nor the counting methods may be
  // used on this object.
  storage::DocumentRepository take() { return std::move(repository_); }

  // Turns a failed storage step into an exception, which ends the test at once instead of letting
  // it continue on an incomplete database.
  template <class T, class E>
  static T need(std::expected<T, E> result) {
    if (!result) throw std::runtime_error("storage step failed");
    // A void result has no value to move out, and the branch must vanish at compile time for that
    // case.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

 private:
  storage::DocumentRepository open() { return need(storage::open_memory_database(clock_)); }

  // Must stay declared above the repository: members are initialised in this order, and opening
  // the database already uses the clock.
  core::FakeClock clock_{at("2025-03-01T08:30:00Z")};
  storage::DocumentRepository repository_;
  core::Document document_;
  int edits_ = 0;
};

// A signed-in account with its workspace on the fake and this device registered.
struct PushFixture {
  // The workspace exists and the device is registered before any push, so a failing push in these
  // tests is not caused by missing setup.
  PushFixture() {
    workspace = f.sync.ensure_workspace(f.user_id());
    connection = f.connect();
    EXPECT_TRUE(connection.client->register_device(
        connection.device_id,
        RegisterDeviceRequest{connection.device_id, "Kez Orbel PC", "Windows", "0.1.64"}));
  }

  // The same report is passed on every call, so its pushed count adds up over the test: two full
  // pushes of 100 and 50 read 100, then 150.
  SyncResult<void> push(const PushLimits& limits = {}) {
    return push_outbox(local.repository(), connection, workspace, key, report, limits);
  }
  std::vector<testing::SentRequest> pushes() const {
    std::vector<testing::SentRequest> out;
    for (auto& sent : f.recorder->sent()) {
      // The recorder also holds requests such as the device registration, so pushes are picked out
      // by the end of their URL.
      if (sent.url.ends_with("/v1/sync/changes:push")) out.push_back(sent);
    }
    return out;
  }
  static std::string header(const testing::SentRequest& sent, std::string_view name) {
    for (const auto& [n, v] : sent.headers) {
      // Names are compared exactly, so callers pass them in lower case. A missing header answers
      // an empty string.
      if (n == name) return v;
    }
    return {};
  }

  testing::SignedInSync f;
  std::string workspace;
  SyncServiceConnection connection;
  LocalWorkspace local;
  WorkspaceKey key = test_key();
  SyncCycleReport report;
};

TEST(OutboxPush, AnEmptyOutboxSendsNothing) {
  PushFixture p;
  // Success with no request: an empty batch is not sent to the service.
  ASSERT_TRUE(p.push().has_value());
  EXPECT_EQ(p.report.pushed, 0);
  EXPECT_TRUE(p.pushes().empty());
}

TEST(OutboxPush, OneHundredFiftyEntriesGoOutAsTwoBatches) {
  PushFixture p;
  p.local.edit(150);
  ASSERT_EQ(p.local.outbox_rows(), 0);  // staged by the push itself

  auto first = p.push();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // One call sends one batch of at most 100 entries; the caller has to push again for the rest.
  EXPECT_EQ(p.report.pushed, 100);
  EXPECT_EQ(p.local.synced_change_sets(), 100);  // the other 50 wait, unstaged
  auto held = p.f.sync.changes(p.workspace);
  ASSERT_EQ(held.size(), 100u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    // Device sequences start at 1 and have no gaps, and the service holds the changes in that
    // order.
    EXPECT_EQ(held[i].device_sequence, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(held[i].device_id, p.connection.device_id);
  }

  auto second = p.push();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(p.report.pushed, 150);
  EXPECT_EQ(p.local.outbox_rows(), 0);
  EXPECT_EQ(p.local.synced_change_sets(), 150);
  EXPECT_EQ(p.f.sync.changes(p.workspace).size(), 150u);
  // Each receipt carries the service's sequence and this installation's sync device id.
  const auto receipts = p.local.receipts();
  ASSERT_EQ(receipts.size(), 150u);
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    // Service sequences continue over the batch boundary: entry 101 has sequence 101 although it
    // came with the second request.
    EXPECT_EQ(receipts[i].first, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(receipts[i].second, p.connection.device_id);
  }

  // With nothing left this third call adds no request, so the count below stays at two.
  ASSERT_TRUE(p.push().has_value());
  const auto pushes = p.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  for (const auto& sent : pushes) {
    const std::string key = PushFixture::header(sent, "idempotency-key");
    // The prefix sync-push- has 10 characters and the SHA-256 digest in hexadecimal has 64, which
    // makes 74.
    EXPECT_EQ(key.size(), 74u);
    EXPECT_TRUE(key.starts_with("sync-push-"));
    EXPECT_EQ(PushFixture::header(sent, "x-kez-device-id"), p.connection.device_id);
  }
  EXPECT_NE(PushFixture::header(pushes[0], "idempotency-key"),
            PushFixture::header(pushes[1], "idempotency-key"));
}

// Sealed with the workspace's key from the service, pushed, and pulled back: the service holds
// no plaintext, and the pulled change opens into the edit.
TEST(OutboxPush, PushedChangesComeBackSealedAndOpenWithTheWorkspaceKey) {
  PushFixture p;
  auto recovery = p.connection.client->fetch_recovery_key();
  ASSERT_TRUE(recovery.has_value());
  auto bytes = core::base64_decode(recovery->recovery_key.text());
  // The size is checked before the span below is made, because that span assumes 32 readable
  // bytes.
  ASSERT_TRUE(bytes.has_value() && bytes->size() == kWorkspaceKeySize);
  const WorkspaceKey key(std::span<const std::uint8_t, kWorkspaceKeySize>(bytes->data(), 32),
                         recovery->key_version);
  p.local.edit(2, [](int i) { return "a secret line " + std::to_string(i); });
  // Calls the push directly with the service's key; the fixture's own key would seal just as well,
  // but would not open under the key that another device fetches.
  ASSERT_TRUE(push_outbox(p.local.repository(), p.connection, p.workspace, key, p.report));
  ASSERT_EQ(p.report.pushed, 2);
  for (const auto& held : p.f.sync.changes(p.workspace)) {
    // The texts all contain this word, so finding it in a stored envelope would mean that content
    // left the device unencrypted.
    EXPECT_EQ(held.envelope.find("secret"), std::string::npos);
  }

  // Starts after sequence 0, which is the beginning, and asks for far more changes than the two
  // that exist.
  auto page = p.connection.client->pull_changes(PullChangesQuery{p.workspace, 0, 500});
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  ASSERT_EQ(page->changes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto opened = decrypt_inbound_change(p.f.user_id(), p.workspace, key, page->changes[i]);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto& change = std::get<core::ChangeSet>(opened->payload);
    EXPECT_EQ(change.device_id, p.connection.device_id);
    const auto& replace = std::get<core::ReplaceBlock>(change.operations.at(0));
    // Matching by index also checks that the changes are pulled in the order in which the edits
    // were made.
    EXPECT_EQ(replace.replacement.content, "a secret line " + std::to_string(i));
  }
}

TEST(OutboxPush, ALostReceiptIsRecoveredUnderTheSameKeyWithoutADuplicate) {
  PushFixture p;
  p.local.edit(3);
  // The service carries out the push but its answer does not arrive, so the client cannot tell
  // this from a push that never got there.
  p.f.sync.inject(orbel::testing::lost_push_receipt());
  auto lost = p.push();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, Kind::AccountUnavailable);
  EXPECT_EQ(p.report.pushed, 0);
  EXPECT_EQ(p.local.outbox_rows(), 3);                  // nothing recorded
  EXPECT_EQ(p.f.sync.changes(p.workspace).size(), 3u);  // but the service stored them

  auto again = p.push();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(p.report.pushed, 3);
  EXPECT_EQ(p.local.outbox_rows(), 0);
  EXPECT_EQ(p.f.sync.changes(p.workspace).size(), 3u);
  const auto pushes = p.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  // The key is derived from the batch, and sealing is deterministic, so an unchanged batch repeats
  // both key and body. That lets the service recognise the retry and answer with the receipts of
  // the first attempt.
  EXPECT_EQ(PushFixture::header(pushes[0], "idempotency-key"),
            PushFixture::header(pushes[1], "idempotency-key"));
  EXPECT_EQ(pushes[0].body, pushes[1].body);

  // A new edit joins the retried ones under a new key; the service answers the old ones as
  // duplicates and stores only the new.
  p.local.edit(2);
  p.f.sync.inject(orbel::testing::lost_push_receipt());
  ASSERT_FALSE(p.push().has_value());
  p.local.edit(1);
  ASSERT_TRUE(p.push().has_value());
  // Three from before, two whose receipts were lost and one new edit. The duplicates count as
  // pushed, since their receipts are now recorded for the first time.
  EXPECT_EQ(p.report.pushed, 6);
  EXPECT_EQ(p.f.sync.changes(p.workspace).size(), 6u);
}

TEST(OutboxPush, BatchesKeepToTheByteBudgetAndAnOversizedEntryDoesNotBlockTheRest) {
  PushFixture p;
  // The first edit can never fit a request; the others are small.
  p.local.edit(5,
               [](int i) { return i == 0 ? std::string(6000, 'x') : "edit " + std::to_string(i); });
  PushLimits limits;
  // The two limits have different effects: passing the request limit sets an entry aside, while
  // passing the batch budget merely postpones it to a later batch. The 6000 characters of the
  // first edit exceed the former before sealing even adds to them.
  limits.request_byte_limit = 4000;
  limits.batch_byte_budget = 2400;

  std::vector<diagnostics::DiagnosticEvent> events;
  SyncResult<void> pushed;
  // The push runs inside the recorder, so its result is assigned to a variable outside the lambda
  // and checked afterwards.
  events = desktop::testing::recorded_diagnostics([&] { pushed = p.push(limits); });
  ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_code, "sync_push_change_too_large");
  EXPECT_GE(p.report.pushed, 1);
  // Four small edits were ready, so fewer than four shows a cut, and at least one shows that the
  // oversized entry at the front did not stop the batch.
  EXPECT_LT(p.report.pushed, 4);  // the budget cut the batch
  for (const auto& sent : p.pushes()) {
    EXPECT_LE(sent.body.size(), limits.batch_byte_budget);
  }

  // Later cycles push the rest; the oversized entry stays behind, told only the first time.
  for (int round = 0; round < 4 && p.report.pushed < 4; ++round) {
    ASSERT_TRUE(p.push(limits).has_value());
  }
  EXPECT_EQ(p.report.pushed, 4);
  EXPECT_EQ(p.local.outbox_rows(), 1);
  const std::size_t requests = p.pushes().size();
  events = desktop::testing::recorded_diagnostics([&] { pushed = p.push(limits); });
  ASSERT_TRUE(pushed.has_value());
  EXPECT_TRUE(events.empty());
  // The oversized entry still has its row, but does not lead to an empty or repeated request.
  EXPECT_EQ(p.pushes().size(), requests);  // nothing left to send
  EXPECT_EQ(p.f.sync.changes(p.workspace).size(), 4u);

  // An entry above the budget but within the limit goes out alone.
  limits.batch_byte_budget = 100;
  // Two edits wait and neither fits a budget of 100 bytes. The push sends a single one, taking the
  // count from 4 to 5, rather than none or both.
  p.local.edit(2);
  ASSERT_TRUE(p.push(limits).has_value());
  EXPECT_EQ(p.report.pushed, 5);
}

// An entry too large for any request is set aside once, with its diagnostic: it no longer
// counts as work (else the worker would run a round at every wake), it keeps its stored form,
// and later batches skip it, so the entries behind it leave even when a whole batch's worth of
// such entries stands first in device order.
TEST(OutboxPush, EntriesTooLargeToSendAreSetAsideOnceAndTheRestLeaves) {
  // In the last case the 100 oversized entries use up the whole first batch, so the first push
  // sends nothing and the three small edits leave with the next. In the middle case the small ones
  // stand first and go out at once.
  const struct {
    const char* name;
    int oversized_first;   // edits too large, first in device order
    int small;             // then small edits
    int oversized_after;   // then more too large
    int first_pushed;      // receipts after the first push
  } cases[] = {
      {"alone", 1, 0, 0, 0},
      {"between small ones", 0, 2, 1, 2},
      {"a whole batch of them first", 100, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushFixture p;
    const std::string big(6000, 'x');
    // The running number at the end makes each text different, so no edit replaces the block with
    // the content it already has.
    p.local.edit(c.oversized_first, [&](int i) { return big + std::to_string(i); });
    p.local.edit(c.small);
    p.local.edit(c.oversized_after, [&](int i) { return big + std::to_string(i); });
    const int oversized = c.oversized_first + c.oversized_after;
    PushLimits limits;
    // The batch budget keeps its default here, so entries are held back by the request limit
    // alone.
    limits.request_byte_limit = 4000;
    const auto payloads = [&] {
      // The comparison is made in the database and answers one boolean per outbox row, true where
      // the staged payload still equals that of its change set.
      return LocalWorkspace::need(p.local.repository().connection().query_all(
          "SELECT o.payload_json=c.payload_json FROM sync_outbox o "
          "JOIN changesets c ON c.change_id=o.object_id ORDER BY o.device_sequence",
          {}, [](const storage::Row& row) { return row.column_bool(0); }));
    };
    const auto pending = [&] {
      return LocalWorkspace::need(storage::has_pending_sync_work(p.local.repository()));
    };

    SyncResult<void> pushed;
    auto events = desktop::testing::recorded_diagnostics([&] { pushed = p.push(limits); });
    ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
    // One diagnostic for each oversized entry, 100 of them in the last case, and none for the
    // small ones.
    EXPECT_EQ(events.size(), static_cast<std::size_t>(oversized));
    for (const auto& event : events) EXPECT_EQ(event.event_code, "sync_push_change_too_large");
    EXPECT_EQ(p.report.pushed, c.first_pushed);
    // When every entry of a batch is set aside there must be no request at all, not one with an
    // empty list.
    EXPECT_EQ(p.pushes().size(), c.first_pushed > 0 ? 1u : 0u);

    // What stood behind them leaves with the next push; nothing is told again.
    events = desktop::testing::recorded_diagnostics([&] {
      // A failed assertion here leaves the lambda and not the test, so the checks after it still
      // run.
      for (int round = 0; round < 3; ++round) ASSERT_TRUE(p.push(limits).has_value());
    });
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(p.report.pushed, c.small);
    EXPECT_EQ(p.f.sync.changes(p.workspace).size(), static_cast<std::size_t>(c.small));
    // Rows remain in the outbox at this point, so pending work cannot be judged by the row count.
    EXPECT_FALSE(pending());

    // Set aside as staged: every one still in the outbox with its change set's payload.
    EXPECT_EQ(p.local.outbox_rows(), oversized);
    EXPECT_EQ(payloads(), std::vector<bool>(static_cast<std::size_t>(oversized), true));
    const std::size_t requests = p.pushes().size();
    ASSERT_TRUE(p.push(limits).has_value());
    // A further push finds nothing to send, although the set-aside rows are still there.
    EXPECT_EQ(p.pushes().size(), requests);

    // A later edit is work again and goes out on its own.
    p.local.edit(1);
    EXPECT_TRUE(pending());
    ASSERT_TRUE(p.push(limits).has_value());
    // The new edit stands behind every set-aside entry in device order and still leaves in the
    // first push after it was made.
    EXPECT_EQ(p.report.pushed, c.small + 1);
    EXPECT_FALSE(pending());
  }
}

// Answers pushes with receipts made from the request by a test's rule.
class StandInClient final : public SyncServiceClient {
 public:
  using Answer = std::function<SyncResult<PushResponse>(const PushChangesRequest&)>;
  // The rule runs on each push and may return receipts, an error, or act on the test's state
  // before answering.
  explicit StandInClient(Answer answer) : answer_(std::move(answer)) {}

  SyncResult<PushResponse> push_changes(std::string_view, std::string_view,
                                        PushChangesRequest request) override {
    // Counted before the rule runs, so a push that is answered with an error is counted too.
    ++pushes;
    return answer_(request);
  }
  SyncResult<ClaimWorkspaceResponse> claim_workspace(std::string_view,
                                                     ClaimWorkspaceRequest) override {
    return refuse();
  }
  SyncResult<void> register_device(std::string_view, RegisterDeviceRequest) override {
    return refuse();
  }
  SyncResult<RecoveryKeyResponse> fetch_recovery_key() override { return refuse(); }
  SyncResult<std::optional<PublicShareMetadata>> get_public_share(std::string_view) override {
    return refuse();
  }
  SyncResult<PublicSharePublishResult> publish_public_share(std::string_view,
                                                            PublishPublicShareRequest) override {
    return refuse();
  }
  SyncResult<bool> revoke_public_share_remote(std::string_view, std::int64_t,
                                              std::string_view) override {
    return refuse();
  }
  SyncResult<PullResponse> pull_changes(PullChangesQuery) override { return refuse(); }
  SyncResult<std::int64_t> acknowledge_changes(std::string_view,
                                               AcknowledgeChangesRequest) override {
    return refuse();
  }
  SyncResult<MurloLinkResult> link_murlo(std::string) override { return refuse(); }
  SyncResult<MurloSyncResult> sync_murlo() override { return refuse(); }
  SyncResult<MurloStatusResult> get_murlo_status() override { return refuse(); }
  SyncResult<MurloStatusResult> set_murlo_preference(bool) override { return refuse(); }
  SyncResult<MurloRevokeResult> revoke_murlo() override { return refuse(); }

  int pushes = 0;

 private:
  // One error value converts to the result type of every operation. A push that called anything
  // except push_changes would therefore fail with a protocol error.
  static std::unexpected<SyncError> refuse() { return std::unexpected(SyncError::protocol()); }
  Answer answer_;
};

// Receipts for every change in order, from server sequence 10.
PushResponse receipts_for(const PushChangesRequest& request) {
  PushResponse response;
  // Three changes receive 10, 11 and 12, and the latest sequence is then 12. Starting above 1
  // keeps service sequences distinct from the device sequences, which start at 1.
  std::int64_t seq = 10;
  for (const PushChange& change : request.changes) {
    response.receipts.push_back(PushReceipt{change.change_id, seq++, false});
  }
  response.latest_server_seq = seq - 1;
  return response;
}

TEST(OutboxPush, EveryReceiptIsCheckedBeforeAnyIsRecorded) {
  // How the correct reply is bent, and what must follow. No error kind means that the push
  // succeeds; recorded is the number of receipts stored, whether or not it does.
  struct Case {
    const char* name;
    std::function<void(PushResponse&)> bend;
    std::optional<Kind> error;
    std::int64_t recorded;
  };
  // The replies start with sequences 10, 11 and 12. Order and the duplicate flag do not matter,
  // and a latest sequence of 12 is accepted while 11 is not. A malformed reply records nothing.
  // The unknown change passes those checks, as count and form are right, and is noticed while
  // recording: the first change is stored, the second has no receipt, so one stays recorded.
  const std::vector<Case> cases = {
      {"as sent", [](PushResponse&) {}, std::nullopt, 3},
      {"in another order",
       [](PushResponse& r) { std::reverse(r.receipts.begin(), r.receipts.end()); }, std::nullopt,
       3},
      {"marked duplicate", [](PushResponse& r) { r.receipts[1].duplicate = true; }, std::nullopt,
       3},
      {"latest equal to the highest receipt", [](PushResponse& r) { r.latest_server_seq = 12; },
       std::nullopt, 3},
      {"latest behind the highest receipt", [](PushResponse& r) { r.latest_server_seq = 11; },
       Kind::Protocol, 0},
      {"a sequence twice", [](PushResponse& r) { r.receipts[2].server_seq = 10; }, Kind::Protocol,
       0},
      {"sequence 0", [](PushResponse& r) { r.receipts[0].server_seq = 0; }, Kind::Protocol, 0},
      {"a change id twice",
       [](PushResponse& r) { r.receipts[2].change_id = r.receipts[0].change_id; }, Kind::Protocol,
       0},
      {"a change id of 161 bytes",
       [](PushResponse& r) { r.receipts[0].change_id = std::string(161, 'c'); }, Kind::Protocol, 0},
      {"a change id with a slash", [](PushResponse& r) { r.receipts[0].change_id = "a/b"; },
       Kind::Protocol, 0},
      {"one receipt fewer", [](PushResponse& r) { r.receipts.pop_back(); }, Kind::Protocol, 0},
      // As many receipts as sent, but one for a change never sent: the ones before it stay.
      {"one for an unknown change", [](PushResponse& r) { r.receipts[1].change_id = "other"; },
       Kind::Protocol, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalWorkspace local;
    local.edit(3);
    // The reply is built from the request actually sent, since the change ids are new in every
    // run, and then altered by the case's rule.
    auto client = std::make_shared<StandInClient>([&](const PushChangesRequest& request) {
      PushResponse response = receipts_for(request);
      c.bend(response);
      return SyncResult<PushResponse>(std::move(response));
    });
    const SyncServiceConnection connection{"user_1", "sync-" + std::string(64, 'a'), client};
    SyncCycleReport report;
    auto pushed = push_outbox(local.repository(), connection, "ws-1", test_key(), report);
    // One request even when the reply is refused: the push does not retry by itself.
    EXPECT_EQ(client->pushes, 1);
    if (c.error) {
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(pushed.error().kind, *c.error);
    } else {
      ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
    }
    EXPECT_EQ(report.pushed, c.recorded);
    // Each recorded receipt removes its outbox row; the others stay for a later push.
    EXPECT_EQ(local.outbox_rows(), 3 - c.recorded);
  }
}

TEST(OutboxPush, ReceiptsOfChangeSetsWhoseRowIsGoneAreRecordedAndCounted) {
  LocalWorkspace local;
  local.edit(2);
  std::vector<PreparedPushChange> prepared;
  // Staged and sealed by hand, so that the receipts can be applied without a request.
  auto entries = LocalWorkspace::need(storage::stage_sync_outbox(local.repository(), 100));
  for (const auto& entry : entries) {
    prepared.push_back(*build_push_change_payload(entry, "user_1", "ws-1",
                                                  "sync-" + std::string(64, 'a'), test_key()));
  }
  PushReceiptMap map;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // Maps each change id to the sequence the service gave it, here 1 and 2.
    map[prepared[i].change.change_id] = static_cast<std::int64_t>(i) + 1;
  }
  // No client is needed, because applying receipts touches the local database alone.
  const SyncServiceConnection connection{"user_1", "sync-" + std::string(64, 'a'), nullptr};
  SyncCycleReport report;
  ASSERT_TRUE(apply_push_receipts(local.repository(), prepared, map, connection, report));
  // The first call removed the outbox rows, so this one meets changes that are no longer there. It
  // must succeed and count again, giving 2 plus 2, since a receipt may arrive more than once.
  ASSERT_TRUE(apply_push_receipts(local.repository(), prepared, map, connection, report));
  EXPECT_EQ(report.pushed, 4);
  EXPECT_EQ(local.outbox_rows(), 0);
  // Another sequence for a change already received is the storage's refusal, passed on.
  map[prepared[0].change.change_id] = 9;
  // The first change was stored with sequence 1 and now arrives with 9. A repeated receipt is
  // accepted when it says the same, not when it contradicts the stored one.
  auto clash = apply_push_receipts(local.repository(), prepared, map, connection, report);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind, Kind::Storage);
}

TEST(OutboxPush, APushIdDependsOnIdsSequencesDigestsAndOrder) {
  // Sets the three fields that enter the push id and leaves the rest empty.
  auto prepared = [](std::string id, std::int64_t seq, std::string hash) {
    PreparedPushChange p;
    p.change.change_id = std::move(id);
    p.change.device_sequence = seq;
    p.change.ciphertext_hash = std::move(hash);
    return p;
  };
  const std::vector<PreparedPushChange> batch = {prepared("c1", 1, "h1"),
                                                 prepared("c2", 0x0102030405060708, "h2")};
  // The digested bytes written out by hand.
  std::string bytes = std::string("kez-orbel-sync-push-v1") + '\0';
  // The sequence goes in as eight bytes with the highest first, so 1 is seven zero bytes and a
  // one. The explicit length is needed because a plain literal would end at its first zero byte.
  // Every text is closed by a zero byte, which keeps neighbouring fields from running together.
  bytes += std::string("c1") + '\0' + std::string("\0\0\0\0\0\0\0\x01", 8) + "h1" + '\0';
  // Eight different bytes show the order plainly; a reversed order would give another digest. None
  // of them is zero, so the literal needs no length.
  bytes += std::string("c2") + '\0' + "\x01\x02\x03\x04\x05\x06\x07\x08" + "h2" + '\0';
  EXPECT_EQ(sync_push_request_id(batch), "sync-push-" + core::sha256_hex(bytes));
  EXPECT_EQ(sync_push_request_id(batch), sync_push_request_id(batch));

  // Each variant departs from the batch in one way: another sequence, another digest, the order
  // swapped, a negative sequence, or one change fewer.
  const std::vector<std::vector<PreparedPushChange>> others = {
      {prepared("c1", 2, "h1"), batch[1]},
      {prepared("c1", 1, "h9"), batch[1]},
      {batch[1], batch[0]},
      {prepared("c1", -1, "h1"), batch[1]},
      {batch[0]},
  };
  for (const auto& other : others)
    EXPECT_NE(sync_push_request_id(other), sync_push_request_id(batch));
  // A negative sequence is its two's complement.
  std::string negative = std::string("kez-orbel-sync-push-v1") + '\0' + "c" + '\0' +
                         std::string(8, '\xff') + "h" + '\0';
  // For -1 all eight bytes are 0xff.
  EXPECT_EQ(sync_push_request_id({prepared("c", -1, "h")}),
            "sync-push-" + core::sha256_hex(negative));
  // An empty map has no highest sequence, which is reported as no value and not as 0.
  EXPECT_EQ(max_receipt_server_seq({}), std::nullopt);
  // The highest stands in the middle, so neither the first nor the last entry would pass for it.
  EXPECT_EQ(max_receipt_server_seq({{"a", 4}, {"b", 9}, {"c", 2}}), 9);
}

// The locked form: the application's state with the workspace bound to the account.
struct LockedPush {
  LockedPush() {
    // Binding and reading the generation come before the repository is moved into the application
    // state, because the local object gives it up there.
    LocalWorkspace::need(
        storage::bind_account_profile_without_key_version(local.repository(), "user_1", "ws-1"));
    const auto profile = LocalWorkspace::need(storage::get_profile_state(local.repository()));
    // Records the generation as it is after binding; a push is accepted only while the stored
    // generation still equals it.
    identity = SyncIdentity{"profile-1", "user_1", "ws-1", profile.generation};
    state = std::make_unique<commands::AppState>(commands::AppStateParts{local.take(), "/tmp"});
    workspace_profiles::WorkspaceProfile active;
    active.profile_id = "profile-1";
    active.account_subject_hash = "subject";
    profiles = std::make_unique<workspace_profiles::ActiveProfileState>(
        workspace_profiles::ProfileStore{}, active);
  }
  SyncWorkspaceAccess access() { return {*state, *profiles}; }
  std::int64_t outbox_rows() {
    // Takes the repository's lock for the length of the query, so it must not be called while the
    // test holds that lock.
    auto repository = state->document_repository.lock();
    return LocalWorkspace::need(repository.value()->connection().query_one(
        "SELECT count(*) FROM sync_outbox", {},
        [](const storage::Row& row) { return row.column_i64(0); }));
  }

  LocalWorkspace local;
  SyncIdentity identity;
  std::unique_ptr<commands::AppState> state;
  std::unique_ptr<workspace_profiles::ActiveProfileState> profiles;
};

TEST(OutboxPushLocked, RunsEachStepUnderTheRoundsIdentity) {
  LockedPush l;
  // Zero edits: the loop body never runs, so the repository that was moved out is not used. The
  // real edits go through the state below.
  l.local.edit(0);
  {
    auto repository = l.state->document_repository.lock();
    ASSERT_TRUE(repository.has_value());
  }
  // Edits made through the held repository.
  auto edit_through_state = [&](int n) {
    // The lock is held until the lambda returns, and has to be free again before the push takes it
    // for its own steps.
    auto repository = l.state->document_repository.lock();
    auto document = LocalWorkspace::need(storage::require_document(
        **repository, LocalWorkspace::need(repository.value()->connection().query_one(
                          "SELECT id FROM documents LIMIT 1", {},
                          [](const storage::Row& row) { return row.column_text(0); }))));
    for (int i = 0; i < n; ++i) {
      core::ChangeSet change;
      change.id = core::new_uuid_v7_string();
      change.workspace_id = document.workspace_id;
      change.document_id = document.id;
      change.device_id = repository.value()->default_device_id();
      change.base_revision = document.revision;
      change.operations.push_back(core::ReplaceBlock{document.blocks[0].id,
                                                     document.blocks[0].content_hash,
                                                     paragraph("locked " + std::to_string(i))});
      change.created_at = at("2025-03-01T08:30:00Z");
      // As in the local workspace, the next edit builds on the document returned by this commit.
      document = LocalWorkspace::need(storage::commit_change_set(**repository, change)).document;
    }
  };
  edit_through_state(2);

  // Shared between the test and the client, so the reply rule can be replaced between pushes while
  // the client and its count stay the same.
  auto answer = std::make_shared<StandInClient::Answer>([](const PushChangesRequest& request) {
    return SyncResult<PushResponse>(receipts_for(request));
  });
  auto client = std::make_shared<StandInClient>(
      [answer](const PushChangesRequest& request) { return (*answer)(request); });
  const SyncServiceConnection connection{"user_1", "sync-" + std::string(64, 'a'), client};
  SyncCycleReport report;

  // Another generation than the round's: nothing runs, nothing is sent.
  SyncIdentity stale = l.identity;
  // One below the current generation, as held by a round that began before the profile was last
  // bound.
  stale.generation -= 1;
  auto refused = push_outbox(l.access(), stale, connection, "ws-1", test_key(), report);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::ProfileChanged);
  // The identity is checked before the request, so a stale round reveals nothing to the service.
  EXPECT_EQ(client->pushes, 0);

  // The profile changes while the request is out: no receipt is recorded.
  *answer = [&](const PushChangesRequest& request) {
    // Taking the lock inside the reply works because the push releases it while waiting for the
    // service, and that gap is why the identity has to be checked again afterwards.
    auto repository = l.state->document_repository.lock();
    // Binds the same account and workspace once more. The names stay equal and the generation
    // rises by one, so comparing ids alone would miss the change.
    EXPECT_TRUE(storage::bind_account_profile_without_key_version(**repository, "user_1", "ws-1"));
    return SyncResult<PushResponse>(receipts_for(request));
  };
  auto changed = push_outbox(l.access(), l.identity, connection, "ws-1", test_key(), report);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind, Kind::ProfileChanged);
  EXPECT_EQ(report.pushed, 0);
  // Both entries were staged before the request and remain, since their receipts were dropped with
  // the outdated round.
  EXPECT_EQ(l.outbox_rows(), 2);

  // Under the current identity the same entries go out and are recorded.
  l.identity.generation += 1;
  *answer = [](const PushChangesRequest& request) {
    return SyncResult<PushResponse>(receipts_for(request));
  };
  auto pushed = push_outbox(l.access(), l.identity, connection, "ws-1", test_key(), report);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
  // The report still stood at 0 after the two refused pushes, so 2 is the work of this push alone.
  EXPECT_EQ(report.pushed, 2);
  EXPECT_EQ(l.outbox_rows(), 0);

  // A poisoned lock is the local state's failure.
  l.state->document_repository.poison_for_testing();
  // The identity and connection are the ones that just succeeded, so the poisoned lock is the sole
  // cause of the error.
  auto poisoned = push_outbox(l.access(), l.identity, connection, "ws-1", test_key(), report);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().kind, Kind::LocalStateUnavailable);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
