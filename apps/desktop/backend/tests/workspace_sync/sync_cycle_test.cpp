// Sync cycles of devices of one account through the fake sync service over the real account
// transport: an edit travels from one device to another, the counters, a lost push receipt, and
// bad answers of the service, each of which ends the cycle with nothing of the bad page applied
// while the next cycle proceeds.

#include "workspace_sync/sync_cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "workspace_sync/pull_apply.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_cycle_internal.hpp"
#include "workspace_sync/sync_devices.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using Kind = SyncError::Kind;
using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;
using testing::need;
using testing::SyncDevice;

// One signed-in account with one workspace and as many devices as a test adds. The field order
// matters: `f` is declared first because the constructor asks its service for the workspace id,
// and members are destroyed in reverse, so the devices built on `f` go before it does.
struct Devices {
  Devices() : workspace(f.sync.ensure_workspace(f.user_id())) {}
  SyncDevice& add(std::string installation, SyncDevice::Form form = SyncDevice::Form::Locked) {
    // Each device sits behind its own pointer, so the reference returned here stays valid when a
    // later `add` makes the vector grow. Tests hold `a` while adding `b` and rely on that.
    devices.push_back(std::make_unique<SyncDevice>(f, workspace, std::move(installation), form));
    return *devices.back();
  }
  // An operation that was never requested is absent from the map and counts as 0. The totals run
  // over the whole life of the fixture and over all its devices, so tests compare the value before
  // and after a step.
  std::size_t requests(SyncOperation operation) {
    const auto counts = f.sync.request_counts();
    const auto found = counts.find(operation);
    return found == counts.end() ? 0 : found->second;
  }

  testing::SignedInSync f;
  std::string workspace;
  std::vector<std::unique_ptr<SyncDevice>> devices;
};

// Runs a cycle that is expected to succeed. An ASSERT cannot be used in a function that returns a
// value, so a failed cycle is recorded with its error text and an all-default report is handed
// back, which lets the caller carry on with its comparisons.
SyncCycleReport cycled(SyncDevice& device) {
  auto report = device.cycle();
  EXPECT_TRUE(report.has_value()) << report.error().to_string();
  return report.value_or(SyncCycleReport{});
}

// The last two arguments are positions in the service's sequence, not counts: after a third change
// in the workspace they read 3 even if the cycle moved a single change.
void expect_report(const SyncCycleReport& report, std::int64_t pushed, std::int64_t applied,
                   std::int64_t skipped, std::int64_t pulled, std::int64_t acked) {
  EXPECT_EQ(report.pushed, pushed);
  EXPECT_EQ(report.applied, applied);
  EXPECT_EQ(report.skipped, skipped);
  EXPECT_EQ(report.last_pulled_server_seq, pulled);
  EXPECT_EQ(report.last_acked_server_seq, acked);
}

TEST(SyncCycle, AnEditOnOneDeviceAppearsOnAnotherAfterACycleOnEach) {
  Devices d;
  SyncDevice& a = d.add("device-a");
  SyncDevice& b = d.add("device-b");
  ASSERT_NE(a.connection().device_id, b.connection().device_id);

  // B gets this same id through the sync, which is why `doc` can be used to look the document up
  // on every device below.
  const std::string doc = a.create_document("Plans", "first line");
  // The snapshots of A's Inbox and of the document go out and come back in the second pull, as
  // changes already received; B takes A's Inbox for its own.
  expect_report(cycled(a), 2, 0, 2, 2, 2);
  // B pushes nothing although it is new: its 2 applied changes are A's Inbox and the document,
  // sequences 1 and 2, and both positions end at 2.
  expect_report(cycled(b), 0, 2, 0, 2, 2);
  EXPECT_EQ(b.first_text(doc), "first line");
  EXPECT_EQ(b.document(doc)->title, "Plans");

  a.edit(doc, "second line");
  // The edit becomes sequence 3. A pushes it and then skips it as its own when it comes back,
  // while B applies that one change and both end at 3.
  expect_report(cycled(a), 1, 0, 1, 3, 3);
  expect_report(cycled(b), 0, 1, 0, 3, 3);
  EXPECT_EQ(b.first_text(doc), "second line");
  // This asks the service, not B's report, so it shows that the acknowledgement really arrived
  // there.
  EXPECT_EQ(d.f.sync.acknowledged(d.workspace, b.connection().device_id), 3);

  // And back, through a device that runs the direct form and starts from nothing.
  SyncDevice& c = d.add("device-c", SyncDevice::Form::Direct);
  ASSERT_TRUE(c.cycle());
  EXPECT_EQ(c.first_text(doc), "second line");
  EXPECT_EQ(c.device_state().last_acked_server_seq, 3);
  c.edit(doc, "third line");
  ASSERT_TRUE(c.cycle());
  // C's edit is sequence 4. A has nothing to push here, so the change is counted as applied and
  // not as skipped.
  expect_report(cycled(a), 0, 1, 0, 4, 4);
  EXPECT_EQ(a.first_text(doc), "third line");

  // Nothing new anywhere: the key, one pull per pull step, no push and no acknowledgement.
  const auto pulls = d.requests(SyncOperation::Pull);
  const auto pushes = d.requests(SyncOperation::Push);
  const auto acks = d.requests(SyncOperation::Ack);
  const auto keys = d.requests(SyncOperation::RecoveryKey);
  expect_report(cycled(a), 0, 0, 0, 4, 4);
  // A cycle has two pull steps, one before and one after the push. With nothing new each needs a
  // single request, hence exactly 2 more pulls.
  EXPECT_EQ(d.requests(SyncOperation::Pull), pulls + 2);
  EXPECT_EQ(d.requests(SyncOperation::Push), pushes);
  EXPECT_EQ(d.requests(SyncOperation::Ack), acks);
  EXPECT_EQ(d.requests(SyncOperation::RecoveryKey), keys + 1);

  // The service holds envelopes only.
  for (const auto& held : d.f.sync.changes(d.workspace)) {
    // Every text written in this test contains "line" and the title is "Plans", so finding either
    // word in an envelope would mean that content left a device in plain form.
    EXPECT_EQ(held.envelope.find("line"), std::string::npos);
    EXPECT_EQ(held.envelope.find("Plans"), std::string::npos);
  }
}

TEST(SyncCycle, ALostPushReceiptIsRecoveredWithoutADuplicate) {
  Devices d;
  SyncDevice& a = d.add("device-a");
  SyncDevice& b = d.add("device-b");
  const std::string doc = a.create_document("Notes", "kept");
  ASSERT_TRUE(a.cycle());
  a.edit(doc, "sent once");

  // Injected after the first cycle, so it hits the push of the edit. The Inbox and the document
  // are already sequences 1 and 2, and the edit is stored as 3 even though A sees only a failure.
  d.f.sync.inject(orbel::testing::lost_push_receipt());
  auto lost = a.cycle();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, Kind::AccountUnavailable);
  EXPECT_EQ(d.f.sync.changes(d.workspace).size(), 3u);  // stored, though the reply was lost

  // The next cycle pulls the service's copy of the edit before the push sends it again under
  // the same key; the service answers its first answer and keeps one copy.
  ASSERT_TRUE(a.cycle());
  // A second cycle shows that the recovery has settled: if it still had something to send, the
  // count of 3 below would be the place to see it.
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(d.f.sync.changes(d.workspace).size(), 3u);
  // An empty outbox alone is not enough. The changeset must also be marked as synced, otherwise
  // the device would keep treating an edit the service already holds as unsent.
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0);
  EXPECT_EQ(a.count("SELECT count(*) FROM changesets WHERE sync_status<>'synced'"), 0);
  EXPECT_EQ(a.device_state().last_acked_server_seq, 3);

  // B has not synced until now, so it receives the whole history at once. A second copy of the
  // edit could show up here as a conflict, which is why the conflict table is checked too.
  ASSERT_TRUE(b.cycle());
  EXPECT_EQ(b.first_text(doc), "sent once");
  EXPECT_EQ(b.count("SELECT count(*) FROM sync_conflicts"), 0);
}

// A notebook mutation whose receipt was lost comes back in the next pull; it is this device's
// own and is not sent again under a new device sequence.
TEST(SyncCycle, ANotebookMutationWhosePushReceiptWasLostIsNotSentAgain) {
  Devices d;
  SyncDevice& a = d.add("device-a");
  SyncDevice& b = d.add("device-b");
  // Clears the Inbox out of the way first, so that the push whose receipt gets lost carries the
  // notebook mutation and nothing left over from setup.
  ASSERT_TRUE(a.cycle());
  const auto notebook = a.with_repository([](storage::DocumentRepository& repository) {
    return need(storage::create_notebook_tx(repository, "Travel"));
  });
  d.f.sync.inject(orbel::testing::lost_push_receipt());
  ASSERT_FALSE(a.cycle().has_value());
  // Taken after the lost push, so it already includes the stored mutation. Any growth in the two
  // cycles that follow would be a second copy of it.
  const auto held = d.f.sync.changes(d.workspace).size();

  auto again = a.cycle();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(d.f.sync.changes(d.workspace).size(), held);
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0);
  EXPECT_EQ(a.count("SELECT count(*) FROM notebook_mutations WHERE sync_status<>'synced'"), 0);
  ASSERT_TRUE(b.cycle());
  // Exactly one row on B shows both that the mutation was stored in spite of the lost receipt and
  // that it was not delivered as two notebooks.
  EXPECT_EQ(b.count("SELECT count(*) FROM notebooks WHERE id='" + notebook.id + "'"), 1);
}

TEST(SyncCycle, BadAnswersEndTheCycleWithNothingOfTheBadPageAppliedAndTheNextCycleProceeds) {
  // One bad answer and the kind of error it must become. A reply that arrived whole but makes no
  // sense is `Protocol`, a body cut in transit is `AccountUnavailable`, and an error status the
  // service itself chose, here the 409, is `RemoteRejected`.
  struct Case {
    const char* name;
    SyncFault fault;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"a gap", {SyncFaultKind::PullGap, SyncOperation::Pull}, Kind::Protocol},
      {"a repeat", {SyncFaultKind::PullRepeat, SyncOperation::Pull}, Kind::Protocol},
      {"a page out of order", {SyncFaultKind::PullOutOfOrder, SyncOperation::Pull},
       Kind::Protocol},
      {"another key version", {SyncFaultKind::PullForeignKeyVersion, SyncOperation::Pull},
       Kind::Protocol},
      {"a malformed page", {SyncFaultKind::MalformedJson, SyncOperation::Pull}, Kind::Protocol},
      {"a page of another type", {SyncFaultKind::WrongContentType, SyncOperation::Pull},
       Kind::Protocol},
      {"a page cut short", {SyncFaultKind::CutBody, SyncOperation::Pull}, Kind::AccountUnavailable},
      {"a malformed key", {SyncFaultKind::MalformedJson, SyncOperation::RecoveryKey},
       Kind::Protocol},
      {"a refused acknowledgement",
       {SyncFaultKind::Status, SyncOperation::Ack, 1, 409, "ACK_OUT_OF_RANGE"},
       Kind::RemoteRejected},
  };
  // Each case gets a fresh service and fresh devices, so B always starts at position 0 and an
  // earlier fault cannot influence a later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devices d;
    SyncDevice& a = d.add("device-a");
    SyncDevice& b = d.add("device-b");
    std::vector<std::string> docs;
    for (int i = 0; i < 3; ++i) {
      docs.push_back(a.create_document("Doc " + std::to_string(i), "text " + std::to_string(i)));
    }
    ASSERT_TRUE(a.cycle());

    // B has local documents of its own before it ever syncs, so the comparison below is with this
    // count and not with zero.
    const auto documents_before = b.count("SELECT count(*) FROM documents");
    d.f.sync.inject(c.fault);
    auto failed = b.cycle();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, c.kind) << failed.error().to_string();
    EXPECT_FALSE(sync_error_reason(failed.error()).empty());
    // The acknowledgement is left out because it follows pages that were good: by then they may
    // rightly be applied and the position moved. Every other fault strikes the key or a page, so B
    // must still stand at 0 with its documents unchanged.
    if (c.fault.operation != SyncOperation::Ack) {
      EXPECT_EQ(b.device_state().last_pulled_server_seq, 0);
      EXPECT_EQ(b.count("SELECT count(*) FROM documents"), documents_before);
    }
    // An empty list means the fault was used up by the failed cycle. Without this check a cycle
    // failing for some other reason could pass, and the leftover fault would then break the next
    // one.
    EXPECT_TRUE(d.f.sync.pending_faults().empty());

    auto next = b.cycle();
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(next->last_pulled_server_seq, 4);  // A's Inbox and the three documents
    // In the acknowledgement case this needs a new acknowledgement that succeeds, as the first one
    // was refused.
    EXPECT_EQ(next->last_acked_server_seq, 4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.first_text(docs[i]), "text " + std::to_string(i));
  }
}

// The key the cycle held is zero once the cycle is over, whichever step ended it, in both forms;
// a cycle refused before it had a key holds none.
TEST(SyncCycle, TheKeyIsWipedWhenTheCycleEndsOnEveryPath) {
  // What the hook has seen since the last reset: how often it ran, the size of the last key, and
  // whether every byte of every key was zero.
  struct Released {
    int cycles = 0;
    bool all_zero = true;
    std::size_t size = 0;
  };
  Released released;
  // The hook is set through a free function and captures `released` by reference, so it would
  // outlive this test if nobody cleared it.
  set_cycle_key_released_hook([&](std::span<const std::uint8_t> bytes) {
    ++released.cycles;
    released.size = bytes.size();
    // Joined with the earlier result, so one key that was not wiped keeps this false even if a
    // later call delivers zeros.
    released.all_zero = released.all_zero && std::ranges::all_of(bytes, [](std::uint8_t b) {
                          return b == 0;
                        });
  });
  // Clears the hook on every way out, a failed assertion included. It is declared after `released`
  // and therefore destroyed before it, so the hook never refers to a variable that is gone.
  struct Unhook {
    ~Unhook() { set_cycle_key_released_hook({}); }
  } unhook;

  // The failures are spread over the steps of a cycle. Only the refused key ends it before there
  // is a key to hold, so only there must the hook stay silent.
  const struct {
    const char* name;
    std::optional<SyncFault> fault;
    bool succeeds;
    bool holds_a_key;
  } cases[] = {
      {"success", {}, true, true},
      {"a failing first pull", SyncFault{SyncFaultKind::Status, SyncOperation::Pull}, false, true},
      {"a failing push", SyncFault{SyncFaultKind::Status, SyncOperation::Push}, false, true},
      {"a failing acknowledgement",
       SyncFault{SyncFaultKind::Status, SyncOperation::Ack, 1, 409, "ACK_OUT_OF_RANGE"}, false,
       true},
      {"a refused key", SyncFault{SyncFaultKind::MalformedJson, SyncOperation::RecoveryKey}, false,
       false},
  };
  for (const auto form : {SyncDevice::Form::Locked, SyncDevice::Form::Direct}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Devices d;
      SyncDevice& a = d.add("device-a", form);
      a.create_document("Doc", "to push");  // so that the push and the acknowledgement run
      if (c.fault) d.f.sync.inject(*c.fault);
      // Reset right before the cycle, so the figures below belong to this one cycle alone.
      released = {};
      EXPECT_EQ(a.cycle().has_value(), c.succeeds);
      EXPECT_TRUE(d.f.sync.pending_faults().empty());
      // The count gives `all_zero` its meaning: that flag starts as true, so on its own it would
      // also pass if the hook had never run.
      EXPECT_EQ(released.cycles, c.holds_a_key ? 1 : 0);
      EXPECT_EQ(released.size, c.holds_a_key ? kWorkspaceKeySize : 0u);
      EXPECT_TRUE(released.all_zero);
    }
  }
}

// Shortens the deadline of every request, so that a reply that never ends is given up on
// within the test.
class ShortDeadline final : public account::AccountHttpTransport {
 public:
  explicit ShortDeadline(std::shared_ptr<account::AccountHttpTransport> inner)
      : inner_(std::move(inner)) {}
  account::TransportResult send(account::AccountHttpRequest request) override {
    // Only the deadline changes. The wrapped transport still does the sending, so its size cap and
    // its error mapping are the ones under test.
    request.timeout = std::chrono::seconds(2);
    return inner_->send(std::move(request));
  }

 private:
  std::shared_ptr<account::AccountHttpTransport> inner_;
};

// The page JSON of `changes` as the service writes it, after `latest`.
std::string page_json(const std::vector<orbel::testing::StoredSyncChange>& changes,
                      std::int64_t latest, bool has_more) {
  // The text is joined without any escaping, so ids and hashes must be free of characters that
  // JSON would need escaped. The envelope is JSON already and goes in without quotes. For example,
  // no changes with `latest` 2 and `has_more` true give
  // {"changes":[],"latestServerSeq":2,"hasMore":true}.
  std::string body = "{\"changes\":[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    if (i > 0) body += ',';
    body += "{\"serverSeq\":" + std::to_string(c.server_seq) + ",\"changeId\":\"" +
            c.change_id + "\",\"deviceId\":\"" + c.device_id +
            "\",\"deviceSequence\":" + std::to_string(c.device_sequence) +
            ",\"documentId\":\"" + c.document_id +
            "\",\"baseRevision\":" + std::to_string(c.base_revision) +
            ",\"isTombstone\":" + (c.is_tombstone ? "true" : "false") +
            ",\"isPurge\":" + (c.is_purge ? "true" : "false") + ",\"envelope\":" + c.envelope +
            ",\"ciphertextHash\":\"" + c.ciphertext_hash + "\"}";
  }
  return body + "],\"latestServerSeq\":" + std::to_string(latest) +
         ",\"hasMore\":" + (has_more ? "true" : "false") + "}";
}

// A service at the capturing server that answers the workspace's key truly and a pull with a
// page made from the true changes; the device's next cycle goes to the fake again and proceeds.
TEST(SyncCycle, AHugeEndlessOrForgedPageEndsTheCycleAndTheNextOneProceeds) {
  using Changes = std::vector<orbel::testing::StoredSyncChange>;
  using orbel::testing::ScriptedReply;
  // `page` receives its own copy of the true changes and may alter it freely. `account_kind` is
  // compared only when `kind` is `AccountUnavailable`, so the other rows leave it at its default.
  const struct {
    const char* name;
    std::function<ScriptedReply(Changes)> page;
    Kind kind;
    account::AccountErrorKind account_kind = account::AccountErrorKind::Unavailable;
    // Only the endless body waits for the deadline: a 40 MB body must meet the size cap, which
    // a short deadline would pre-empt on a loaded machine.
    bool short_deadline = false;
  } cases[] = {
      {"a 40 MB body",
       [](Changes) { return ScriptedReply{200, {}, std::string(40'000'000, ' ')}; },
       Kind::AccountUnavailable, account::AccountErrorKind::ResponseTooLarge},
      {"a body that never ends",
       [](Changes) {
         // The body opens like a proper page, then sends blanks and stays open. Blanks are legal
         // in JSON at that point, so nothing received so far is malformed and only the deadline
         // can end the wait.
         ScriptedReply reply{200, {}, "{\"changes\":["};
         reply.pieces = {" ", " "};
         reply.hold_open = true;
         return reply;
       },
       Kind::AccountUnavailable, account::AccountErrorKind::Unavailable, true},
      {"an envelope moved to another change",
       [](Changes changes) {
         // The hash moves together with its envelope, so the two still match each other. What no
         // longer fits is the change they are attached to, and that has to be noticed as an
         // `Integrity` error.
         std::swap(changes[0].envelope, changes[1].envelope);
         std::swap(changes[0].ciphertext_hash, changes[1].ciphertext_hash);
         return ScriptedReply{200, {}, page_json(changes, 2, false)};
       },
       Kind::Integrity},
      {"501 changes in a page",
       [](Changes changes) {
         Changes many;
         for (int i = 0; i < 501; ++i) {
           many.push_back(changes[0]);
           // Renumbered from 1 to 501, so the page is not refused merely for a gap or a repeated
           // sequence.
           many.back().server_seq = i + 1;
         }
         return ScriptedReply{200, {}, page_json(many, 501, true)};
       },
       Kind::Protocol},
      {"an empty page announcing more",
       [](Changes) { return ScriptedReply{200, {}, page_json({}, 2, true)}; }, Kind::Protocol},
      {"a latest sequence behind the request",
       [](Changes) { return ScriptedReply{200, {}, page_json({}, -1, false)}; }, Kind::Protocol},
      {"an empty last page short of the latest sequence",
       [](Changes) { return ScriptedReply{200, {}, page_json({}, 2, false)}; }, Kind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Devices d;
    SyncDevice& a = d.add("device-a");
    SyncDevice& b = d.add("device-b");
    const std::string doc = a.create_document("Doc", "arrives later");
    ASSERT_TRUE(a.cycle());
    const Changes held = d.f.sync.changes(d.workspace);
    // Must hold before going on, because the swapping page function indexes the first two changes.
    ASSERT_EQ(held.size(), 2u);

    const auto key = d.f.sync.recovery_key(d.workspace, 1);
    ASSERT_TRUE(key.has_value());
    // The true key is served so that the cycle gets as far as the pull. Every path other than the
    // key's is answered with the page under test.
    d.f.capture.set_handler([&](const orbel::testing::RecordedRequest& request) {
      if (request.path == "/v1/keys/recovery") {
        return ScriptedReply{200, {},
                             R"({"algorithm":"AES-256-GCM","keyVersion":1,"recoveryKey":")" +
                                 key->recovery_key + R"("})"};
      }
      return c.page(held);
    });
    // A copy of B's normal connection. Its device id is reused for the client below, so the
    // service at the capturing server sees the same device, and the connection is put back for the
    // final cycle.
    const SyncServiceConnection fake = b.connection();
    // The address is read from the environment while the context and client are being built, so it
    // points at the capturing server only for that stretch and is set back before anything can
    // leave the loop body.
    d.f.env.set(std::string(kSyncUrlVariable), d.f.capture.base_url() + "/");
    auto context = d.f.context();
    if (c.short_deadline) {
      context.config.transport = std::make_shared<ShortDeadline>(context.config.transport);
    }
    auto built = new_sync_service_client(std::move(context.config), context.account_user_id,
                                         fake.device_id);
    d.f.env.set(std::string(kSyncUrlVariable), d.f.sync.origin());
    // Two checks, because building can succeed and still yield no client. Both levels must hold a
    // value before `**built` is taken.
    ASSERT_TRUE(built.has_value() && built->has_value());
    b.set_connection(std::move(**built));

    auto failed = b.cycle();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, c.kind) << failed.error().to_string();
    // Both a huge body and an endless one count as `AccountUnavailable`. The account kind tells
    // them apart: `ResponseTooLarge` for the size cap, `Unavailable` for the deadline.
    if (c.kind == Kind::AccountUnavailable) {
      EXPECT_EQ(failed.error().account_kind, c.account_kind);
    }
    EXPECT_EQ(b.device_state().last_pulled_server_seq, 0);
    EXPECT_FALSE(b.document(doc).has_value());
    // Lets go of the reply that was still held open after the client had given up on it.
    d.f.capture.release_held_replies();

    // Back on the fake service, where the changes were never altered. B starts again from position
    // 0 and now receives the document.
    b.set_connection(fake);
    ASSERT_TRUE(b.cycle());
    EXPECT_EQ(b.first_text(doc), "arrives later");
  }
}

// Runs `before` ahead of the first pull request it carries (not again while `before` runs).
class BeforeFirstPull final : public account::AccountHttpTransport {
 public:
  BeforeFirstPull(std::shared_ptr<account::AccountHttpTransport> inner, std::function<void()> before)
      : inner_(std::move(inner)), before_(std::move(before)) {}
  account::TransportResult send(account::AccountHttpRequest request) override {
    if (!fired_ && request.url.find("/v1/sync/changes:pull") != std::string::npos) {
      // Set before the call, so that a pull made by `before_` through this same transport goes
      // straight on and does not start `before_` again.
      fired_ = true;
      before_();
    }
    // The request was written before `before_` ran, so it still asks from the old position. That
    // is what makes its page outdated when it arrives.
    return inner_->send(std::move(request));
  }

 private:
  std::shared_ptr<account::AccountHttpTransport> inner_;
  std::function<void()> before_;
  bool fired_ = false;
};

// Builds a further client for an existing device id, with `wrap` put around the account's own
// transport. The caller can thus interfere with single requests while sign-in and service address
// stay as they were.
SyncServiceConnection connection_through(testing::SignedInSync& f, const std::string& device_id,
                                         std::function<std::shared_ptr<account::AccountHttpTransport>(
                                             std::shared_ptr<account::AccountHttpTransport>)>
                                             wrap) {
  auto context = f.context();
  context.config.transport = wrap(context.config.transport);
  auto built =
      new_sync_service_client(std::move(context.config), context.account_user_id, device_id);
  EXPECT_TRUE(built.has_value() && built->has_value());
  return std::move(**built);
}

// Fetches and checks the key the way a cycle needs it, for tests that call the pull step directly.
// It costs one key request and no pull, so it does not disturb the pull counts.
WorkspaceKey workspace_key(const SyncServiceConnection& connection) {
  auto reply = connection.client->fetch_recovery_key();
  EXPECT_TRUE(reply.has_value());
  auto key = read_workspace_key(std::move(*reply));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

TEST(PullStep, ThePageCapEndsTheStepWithSuccessAndTheRestComesNext) {
  Devices d;
  SyncDevice& a = d.add("device-a");
  SyncDevice& b = d.add("device-b", SyncDevice::Form::Direct);
  for (int i = 0; i < 4; ++i) a.create_document("Doc " + std::to_string(i), "text");
  ASSERT_TRUE(a.cycle());  // the Inbox and four documents: sequences 1 to 5

  const WorkspaceKey key = workspace_key(b.connection());
  // One change per page and at most two pages per step, small enough for five changes to need
  // several steps.
  const PullLimits small{1, 2};
  // The first step takes sequences 1 and 2 and stops at the cap, the second takes 3 and 4, and the
  // third finds 5 in one request and learns that there is no more. Stopping at the cap is a
  // success each time.
  for (const auto& [pulled, requests] : {std::pair{2, 2u}, {4, 2u}, {5, 1u}}) {
    // A new report for every step, so reaching 4 and then 5 shows that the position is carried on
    // in the device's database and not in the report.
    SyncCycleReport report;
    const auto before = d.requests(SyncOperation::Pull);
    auto step = b.with_repository([&](storage::DocumentRepository& repository) {
      return pull_and_apply_changes(repository, b.connection(), d.workspace, key, report, small);
    });
    ASSERT_TRUE(step.has_value()) << step.error().to_string();
    EXPECT_EQ(report.last_pulled_server_seq, pulled);
    EXPECT_EQ(b.device_state().last_pulled_server_seq, pulled);
    EXPECT_EQ(d.requests(SyncOperation::Pull) - before, requests);
  }
}

TEST(PullStep, APageIsFetchedAgainWhenThePositionMovedWhileItWasInFlight) {
  Devices d;
  SyncDevice& a = d.add("device-a");
  SyncDevice& b = d.add("device-b");
  const std::string doc = a.create_document("Doc", "moved under the page");
  ASSERT_TRUE(a.cycle());

  // While the round's first page is on its way, a command-side pull (through the same database)
  // applies everything.
  const SyncServiceConnection plain = b.connection();
  b.set_connection(connection_through(d.f, plain.device_id, [&](auto inner) {
    return std::make_shared<BeforeFirstPull>(inner, [&] {
      // Uses `plain`, the connection without the wrapper, as the pull of another caller would. It
      // leaves B at position 2 before the cycle's own request is sent.
      const WorkspaceKey key = workspace_key(plain);
      SyncCycleReport elsewhere;
      // A failed ASSERT leaves only this inner function. The outer cycle would still run, and the
      // report check below would then fail as well.
      ASSERT_TRUE(b.with_repository([&](storage::DocumentRepository& repository) {
        return pull_and_apply_changes(repository, plain, d.workspace, key, elsewhere);
      }));
      EXPECT_EQ(elsewhere.applied, 2);
    });
  }));
  // Taken before the cycle, so the pull made from inside it is counted too: that one, the dropped
  // page, its repeat and the second pull step make 4.
  const auto before = d.requests(SyncOperation::Pull);
  const SyncCycleReport report = cycled(b);
  // The first page was dropped and asked for again from the new position; nothing was applied
  // twice, and nothing by this cycle.
  expect_report(report, 0, 0, 0, 2, 2);
  EXPECT_EQ(d.requests(SyncOperation::Pull) - before, 4u);  // moved, again, the second step
  EXPECT_EQ(b.first_text(doc), "moved under the page");
}

// A key that is not exactly 32 bytes of canonical Base64 under "AES-256-GCM" and a version
// other than 0 is refused.
TEST(SyncCycle, ReadWorkspaceKeyTakesOnlyACanonicalKeyOf32Bytes) {
  // Thirty-two equal bytes of 7 make a fixed key whose Base64 text is 44 characters long and ends
  // in "Bwc=".
  const std::vector<std::uint8_t> bytes(32, 7);
  const std::string good = core::base64_encode(bytes);
  auto reply = [](std::string algorithm, std::uint32_t version, std::string key) {
    RecoveryKeyResponse response;
    response.algorithm = std::move(algorithm);
    response.key_version = version;
    response.recovery_key = SecretText(std::move(key));
    return response;
  };
  auto key = read_workspace_key(reply("AES-256-GCM", 4, good));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->version(), 4u);
  EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), bytes.begin()));

  std::string unpadded = good;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Each row breaks one rule. Keys of 31, 32 and 33 bytes all encode to 44 characters, so the
  // text's length cannot replace a check of the decoded size. In the last row "c=" becomes "9=":
  // the final character of a 32-byte key carries 4 key bits and 2 spare bits that must be zero,
  // and "9" is 61, binary 111101, whose spare bits are 01.
  const struct {
    const char* name;
    std::string algorithm;
    std::uint32_t version;
    std::string key;
  } refused[] = {
      {"version 0", "AES-256-GCM", 0, good},
      {"another algorithm", "AES-128-GCM", 1, good},
      {"no padding", "AES-256-GCM", 1, unpadded},
      {"a line break", "AES-256-GCM", 1, good.substr(0, 20) + "\n" + good.substr(20)},
      {"31 bytes", "AES-256-GCM", 1, core::base64_encode(std::vector<std::uint8_t>(31, 7))},
      {"33 bytes", "AES-256-GCM", 1, core::base64_encode(std::vector<std::uint8_t>(33, 7))},
      {"not canonical", "AES-256-GCM", 1, good.substr(0, good.size() - 2) + "9="},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto answer = read_workspace_key(reply(r.algorithm, r.version, r.key));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, Kind::Protocol);
  }
}

TEST(SyncCycle, ABadRemoteWorkspaceIdOrKeyEndsTheCycleBeforeAnyPull) {
  Devices d;
  SyncDevice& a = d.add("device-a", SyncDevice::Form::Direct);
  // An id of 161 characters, one with a slash and an empty one. The cycle is started through the
  // inner function because that takes the id as an argument.
  for (const std::string& bad : {std::string(161, 'w'), std::string("ws/1"), std::string()}) {
    const auto before = d.f.sync.requests().size();
    auto failed = a.with_repository([&](storage::DocumentRepository& repository) {
      return run_sync_cycle_on_repository(a.connection(), repository, bad);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, Kind::Protocol);
    // Counts requests of every kind, so a bad id must be caught even before the key is asked for.
    EXPECT_EQ(d.f.sync.requests().size(), before);
  }

  auto key = d.f.sync.recovery_key(d.workspace, 1);
  ASSERT_TRUE(key.has_value());
  // Proper Base64 of 31 bytes, so the text itself decodes and the size is what must be refused.
  key->recovery_key = core::base64_encode(std::vector<std::uint8_t>(31, 1));
  key->key_version = 2;
  ASSERT_TRUE(d.f.sync.set_recovery_key(d.workspace, *key));
  const auto pulls = d.requests(SyncOperation::Pull);
  auto refused = a.cycle();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Protocol);
  // The key has to be fetched to be judged, so only pulls are compared here, unlike the check on
  // all requests above.
  EXPECT_EQ(d.requests(SyncOperation::Pull), pulls);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
