/*
 * Checks that faults injected into the fake sync service spoil exactly the requests they are aimed
 * at, and what the service still holds afterwards. A test injects a fault, makes a request through
 * a device, and compares the client's view of the reply with the service's own record of changes
 * and acknowledgements. Some faults refuse the work, some lose or replace the answer after the
 * work is done, and some bend a page of pulled changes. Server sequences start at 1 in a fresh
 * workspace, and the expected lists rely on that.
 */
#include <gtest/gtest.h>

#include "fake_sync_support.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/testing/fake_sync_service.hpp"

namespace {

using orbel::core::JsonValue;
using orbel::net::HttpError;
using orbel::testing::FakeSyncService;
using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;
using namespace orbel::testing::sync_test;

// Gives each test a new service with two known accounts, a workspace for the first account and one
// registered device. Sequences and fault counters therefore start afresh, and tests do not depend
// on each other's order.
class FakeSyncFaultTest : public ::testing::Test {
 protected:
  FakeSyncFaultTest() {
    service.accept_token("token-a", "user-a");
    service.accept_token("token-c", "user-c");
    workspace = service.ensure_workspace("user-a");
    // EXPECT is used because ASSERT contains a return statement that a constructor does not
    // accept.
    EXPECT_EQ(a.register_device()->status, 200);
  }

  // Builds a push of `count` changes numbered from `first`: batch(3, 1) holds only "c3", and
  // batch(1, 3) holds "c1" to "c3". Equal arguments name the same changes, which the retry tests
  // build on.
  std::string batch(int first, int count) {
    std::vector<std::string> changes;
    for (int i = first; i < first + count; ++i) {
      changes.push_back(push_change("c" + std::to_string(i), i, envelope(1, 1, std::to_string(i))));
    }
    return push_body(workspace, changes);
  }

  // Fields other than kind and operation keep their defaults; for a Status fault that means a 503
  // with SERVICE_UNAVAILABLE, as the first case below shows.
  static SyncFault fault(SyncFaultKind kind, SyncOperation operation) {
    SyncFault made;
    made.kind = kind;
    made.operation = operation;
    return made;
  }

  // The server sequences of a pulled page, in the order sent.
  static std::vector<std::int64_t> sequences(const std::string& body) {
    std::vector<std::int64_t> out;
    auto page = orbel::core::parse_json(body);
    EXPECT_TRUE(page.has_value()) << body;
    // EXPECT does not stop the function, so this return keeps a body that is not JSON from being
    // dereferenced.
    if (!page) return out;
    for (const JsonValue& change : page->as_object().find("changes")->as_array()) {
      out.push_back(*change.as_object().find("serverSeq")->as_number().as_i64());
    }
    return out;
  }

  // Must be declared before `a`, whose initializer reads the origin and authority file from it.
  // Members are destroyed in reverse, so the device also goes before the service.
  FakeSyncService service;
  Device a{service.origin(), service.ca_file(), "token-a", "dev-a"};
  std::string workspace;
};

// Each fault of the reply once, on the request it is aimed at.
TEST_F(FakeSyncFaultTest, EachReplyFaultBreaksTheAnswerItIsAimedAt) {
  // Leaves sequences 1 and 2 in the workspace, the baseline that the refused push and the final
  // pull are measured against.
  ASSERT_EQ(a.push("sync-push-0", batch(1, 2))->status, 200);
  SyncFault busy = fault(SyncFaultKind::Status, SyncOperation::Push);
  busy.status = 429;
  busy.code = "RATE_LIMITED";
  busy.retry_after = "7";
  SyncFault upgrade = fault(SyncFaultKind::Status, SyncOperation::Ack);
  upgrade.status = 426;
  upgrade.code = "CLIENT_UPGRADE_REQUIRED";
  SyncFault slow = fault(SyncFaultKind::Delay, SyncOperation::Pull);
  // Five times the 300 ms that the matching case lets the client wait, so the timeout is clearly
  // the client's.
  slow.delay = std::chrono::milliseconds(1500);

  // The request is a callable, not a finished reply, because the fault must be injected before the
  // request is sent.
  struct Case {
    const char* name;
    SyncFault fault;
    std::function<std::expected<orbel::net::HttpResponse, HttpError>()> request;
    std::function<void(const std::expected<orbel::net::HttpResponse, HttpError>&)> check;
  };
  const std::vector<Case> cases = {
      {"service unavailable", fault(SyncFaultKind::Status, SyncOperation::Pull),
       [&] { return a.pull(workspace, 0); },
       [](const auto& reply) {
         EXPECT_EQ(reply->status, 503);
         EXPECT_EQ(reply->body, error_json("SERVICE_UNAVAILABLE"));
       }},
      {"rate limited", busy, [&] { return a.push("sync-push-1", batch(3, 1)); },
       [&](const auto& reply) {
         EXPECT_EQ(reply->status, 429);
         EXPECT_EQ(reply->header("retry-after"), "7");
         EXPECT_EQ(reply->body, error_json("RATE_LIMITED"));
         EXPECT_EQ(service.changes(workspace).size(), 2u);  // refused, not done
       }},
      {"upgrade required", upgrade, [&] { return a.ack(workspace, 1); },
       [&](const auto& reply) {
         EXPECT_EQ(reply->status, 426);
         EXPECT_EQ(reply->body, error_json("CLIENT_UPGRADE_REQUIRED"));
         // No acknowledgement is stored, so the refused request had no effect on the service.
         EXPECT_FALSE(service.acknowledged(workspace, "dev-a").has_value());
       }},
      {"wrong content type", fault(SyncFaultKind::WrongContentType, SyncOperation::RecoveryKey),
       [&] { return a.recovery_key(); },
       [](const auto& reply) {
         EXPECT_EQ(reply->status, 200);
         EXPECT_EQ(reply->header("content-type"), "text/plain");
         // Only the header is wrong: the body still parses, so a client has to look at the content
         // type to notice.
         EXPECT_TRUE(orbel::core::parse_json(reply->body).has_value());
       }},
      {"malformed JSON", fault(SyncFaultKind::MalformedJson, SyncOperation::Pull),
       [&] { return a.pull(workspace, 0); },
       [](const auto& reply) {
         EXPECT_EQ(reply->status, 200);
         EXPECT_EQ(reply->header("content-type"), "application/json");
         // The opposite of the case before: status and content type look right and only parsing
         // reveals the fault.
         EXPECT_FALSE(orbel::core::parse_json(reply->body).has_value());
       }},
      {"reply cut mid-body", fault(SyncFaultKind::CutBody, SyncOperation::Pull),
       [&] { return a.pull(workspace, 0); },
       [](const auto& reply) {
         // A failed ASSERT returns from this lambda alone, so the loop goes on to its counter
         // checks.
         ASSERT_FALSE(reply.has_value());
         EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport) << reply.error().message;
       }},
      {"slower than the client waits", slow,
       [&] {
         // Sent by hand instead of through pull, so that a timeout can be passed.
         return a.send(orbel::net::HttpMethod::Get,
                       "/v1/sync/changes:pull?workspaceId=" + workspace + "&after=0&limit=500",
                       {{"x-kez-sync-envelope-max-version", "3"}}, {},
                       std::chrono::milliseconds(300));
       },
       [](const auto& reply) {
         ASSERT_FALSE(reply.has_value());
         EXPECT_EQ(reply.error().kind, HttpError::Kind::Timeout);
       }},
  };
  std::size_t fired = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    service.inject(test.fault);
    test.check(test.request());
    // Each pass must fire exactly one more fault; with the check below, this shows that a fault is
    // spent on its first matching request and does not leak into the next case.
    EXPECT_EQ(service.faults_fired(), ++fired);
    EXPECT_TRUE(service.pending_faults().empty());
  }
  // Used up: the same requests are answered as usual again.
  EXPECT_EQ(sequences(a.pull(workspace, 0)->body), (std::vector<std::int64_t>{1, 2}));
  // The acknowledgement refused with 426 earlier now succeeds, as its fault was used up.
  EXPECT_EQ(a.ack(workspace, 1)->status, 200);
}

TEST_F(FakeSyncFaultTest, AFaultHitsTheNextCountRequestsOfItsOperationOnly) {
  SyncFault twice = fault(SyncFaultKind::Status, SyncOperation::Pull);
  twice.count = 2;
  service.inject(twice);
  // A push neither fails nor uses up one of the two hits, so both remain for the pulls that
  // follow.
  EXPECT_EQ(a.push("sync-push-1", batch(1, 1))->status, 200);  // another operation
  EXPECT_EQ(a.pull(workspace, 0)->status, 503);
  EXPECT_EQ(a.pull(workspace, 0)->status, 503);
  EXPECT_EQ(a.pull(workspace, 0)->status, 200);
  // Hits are counted, not faults: one fault with count 2 adds two.
  EXPECT_EQ(service.faults_fired(), 2u);

  // A pull fault aimed at every operation still only bends pulls.
  service.inject(fault(SyncFaultKind::PullRepeat, SyncOperation::Any));
  EXPECT_EQ(a.push("sync-push-2", batch(2, 1))->status, 200);
  // The push matched the operation but had no page to bend, so the fault is still waiting.
  EXPECT_EQ(service.pending_faults().size(), 1u);
  // Changes 1 and 2 are stored by now, and the repeat sends the first one twice.
  EXPECT_EQ(sequences(a.pull(workspace, 0)->body), (std::vector<std::int64_t>{1, 1, 2}));
  // Three pulls above and this one; the two answered with 503 are counted as well.
  EXPECT_EQ(service.request_counts()[SyncOperation::Pull], 4u);
}

TEST_F(FakeSyncFaultTest, ALostPushReceiptKeepsTheChangeAndTheRetryGetsTheFirstAnswer) {
  service.inject(orbel::testing::lost_push_receipt());
  // Kept in a variable so that the retry sends the same bytes under the same key.
  const std::string body = batch(1, 3);
  auto lost = a.push("sync-push-lost", body);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, HttpError::Kind::Transport);
  // All three changes are stored although the client saw only a transport error, so a client
  // cannot take such an error to mean that nothing happened.
  EXPECT_EQ(service.changes(workspace).size(), 3u);

  auto retry = a.push("sync-push-lost", body);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->status, 200);
  // The receipts still say "duplicate":false, as they would for a first push, so the retry cannot
  // be told from an answer that was never lost.
  EXPECT_EQ(retry->body,
            "{\"receipts\":[{\"changeId\":\"c1\",\"serverSeq\":1,\"duplicate\":false},"
            "{\"changeId\":\"c2\",\"serverSeq\":2,\"duplicate\":false},"
            "{\"changeId\":\"c3\",\"serverSeq\":3,\"duplicate\":false}],\"latestServerSeq\":3}");
  // Still three: the retry added nothing.
  EXPECT_EQ(service.changes(workspace).size(), 3u);

  // An error that is sent after the work was done keeps the work too.
  SyncFault failed_after = fault(SyncFaultKind::Status, SyncOperation::Push);
  failed_after.status = 500;
  failed_after.code = "INTERNAL";
  // Makes the service do the work before it sends the error. The rate-limited push in the first
  // test leaves this unset and stores nothing.
  failed_after.applied = true;
  service.inject(failed_after);
  EXPECT_EQ(a.push("sync-push-4", batch(4, 1))->status, 500);
  EXPECT_EQ(service.changes(workspace).size(), 4u);
  EXPECT_EQ(sequences(a.pull(workspace, 3)->body), (std::vector<std::int64_t>{4}));
  // The same key and body bring back the receipt that the 500 replaced, with sequence 4 and not a
  // new one.
  EXPECT_EQ(a.push("sync-push-4", batch(4, 1))->body,
            "{\"receipts\":[{\"changeId\":\"c4\",\"serverSeq\":4,\"duplicate\":false}],"
            "\"latestServerSeq\":4}");
}

TEST_F(FakeSyncFaultTest, PullFaultsBendTheTruePage) {
  ASSERT_EQ(a.push("sync-push-1", batch(1, 3))->status, 200);
  // Another workspace's change, whose envelope a foreign-envelope page hands out.
  const std::string theirs = service.ensure_workspace("user-c");
  Device c(service.origin(), service.ca_file(), "token-c", "dev-c");
  ASSERT_EQ(c.register_device()->status, 200);
  const Envelope foreign = envelope(1, 1, "foreign");
  // The other account needs its own stored change, because the foreign-envelope page takes its
  // envelope from there.
  ASSERT_EQ(c.push("sync-push-c", push_body(theirs, {push_change("x1", 1, foreign)}))->status, 200);
  const std::string own = envelope(1, 1, "1").text;

  struct Case {
    SyncFaultKind kind;
    std::int64_t limit;
    std::vector<std::int64_t> sequences;
    std::string first_envelope;
  };
  std::string next_key = own;
  // The text `"keyVersion":1` is 14 characters long, so only the version changes and the rest of
  // the envelope must match byte for byte.
  next_key.replace(next_key.find("\"keyVersion\":1"), 14, "\"keyVersion\":2");
  // Each row gives the page limit, the sequences expected and the first envelope. From the true
  // page 1, 2, 3, a gap drops 2, out of order swaps the first two, so change 2's envelope leads,
  // and overflow sends three changes although the limit is 2. The last two rows leave the
  // sequences alone and alter only the envelope.
  const std::vector<Case> cases = {
      {SyncFaultKind::PullGap, 500, {1, 3}, own},
      {SyncFaultKind::PullRepeat, 500, {1, 1, 2, 3}, own},
      {SyncFaultKind::PullOutOfOrder, 500, {2, 1, 3}, envelope(1, 1, "2").text},
      {SyncFaultKind::PullOverflow, 2, {1, 2, 3}, own},
      {SyncFaultKind::PullForeignEnvelope, 500, {1, 2, 3}, foreign.text},
      {SyncFaultKind::PullForeignKeyVersion, 500, {1, 2, 3}, next_key},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(orbel::testing::sync_fault_kind_name(test.kind));
    service.inject(fault(test.kind, SyncOperation::Pull));
    auto reply = a.pull(workspace, 0, test.limit);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(sequences(reply->body), test.sequences);
    const std::string marker = "\"envelope\":";
    // Skips past the marker to where the first change's envelope begins; its raw text is compared,
    // so even a different key order would fail.
    const auto start = reply->body.find(marker) + marker.size();
    EXPECT_EQ(reply->body.substr(start, test.first_envelope.size()), test.first_envelope);
    // The page keeps the true latest sequence even when its changes are bent, so a client has to
    // find the fault in the changes themselves.
    EXPECT_NE(reply->body.find("\"latestServerSeq\":3"), std::string::npos);
  }
  // What the service holds is untouched.
  EXPECT_EQ(sequences(a.pull(workspace, 0)->body), (std::vector<std::int64_t>{1, 2, 3}));
  // The stored envelope equals the original text, so the foreign envelope and the altered key
  // version existed only in the replies.
  EXPECT_EQ(service.changes(workspace)[0].envelope, own);
}

}  // namespace
