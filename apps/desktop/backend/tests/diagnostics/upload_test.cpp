/*
 * Tests the upload of stored diagnostics: the request body, the reading of replies, the retry
 * times, whole rounds and the loop that runs them. A round takes due rows from the outbox, sends
 * them to the target supplied by the account and then either writes receipts or sets a later
 * attempt time. Tests fill a Store, hand over an account, run a round and compare the rows,
 * receipts and requests afterwards. Time comes from a fake clock, so expected attempt times are
 * exact. Some tests use a scripted transport, while others send real HTTP requests to a local fake
 * server.
 */
#include "diagnostics/upload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "diagnostics/event.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/runtime.hpp"
#include "diagnostics/store.hpp"
#include "orbel/core/json/json.hpp"
#include "orbel/testing/fake_http_server.hpp"
#include "diagnostics_test_support.hpp"

namespace orbel::desktop::diagnostics {
// GoogleTest finds this through the namespace of its argument, so it has to sit beside
// RoundOutcome. Failed comparisons then print the outcome's name.
void PrintTo(RoundOutcome outcome, std::ostream* os) { *os << round_outcome_name(outcome); }
}  // namespace orbel::desktop::diagnostics

namespace {

namespace fs = std::filesystem;
using orbel::desktop::diagnostics::testing::TempDir;
using orbel::core::FakeClock;
using orbel::core::Timestamp;
using orbel::desktop::diagnostics::build_diagnostic_event;
using orbel::desktop::diagnostics::build_diagnostics_upload;
using orbel::desktop::diagnostics::ClientDiagnosticsTarget;
using orbel::desktop::diagnostics::DiagnosticEvent;
using orbel::desktop::diagnostics::DiagnosticsAccount;
using orbel::desktop::diagnostics::DiagnosticSeverity;
using orbel::desktop::diagnostics::DiagnosticSource;
using orbel::desktop::diagnostics::DiagnosticsRuntime;
using orbel::desktop::diagnostics::DiagnosticsWakeChannel;
using orbel::desktop::diagnostics::diagnostic_retry_delay;
using orbel::desktop::diagnostics::next_diagnostic_attempt_time;
using orbel::desktop::diagnostics::open_diagnostics_connection;
using orbel::desktop::diagnostics::read_upload_response;
using orbel::desktop::diagnostics::RoundOutcome;
using orbel::desktop::diagnostics::upload_diagnostics_round;
using orbel::desktop::diagnostics::WakeWait;
using orbel::net::HttpClient;
using orbel::net::HttpClientOptions;
using orbel::net::HttpError;
using orbel::net::HttpRequest;
using orbel::net::HttpResponse;
using orbel::net::HttpTransport;
using orbel::testing::FakeHttpServer;
using orbel::testing::RecordedRequest;
using orbel::testing::ScriptedReply;
using orbel::storage::Blob;
using orbel::storage::Row;

// Expected attempt times below are written as kNow plus a delay. That holds although event() moves
// the clock, because it moves by a millisecond and attempt times are whole seconds.
constexpr std::int64_t kNow = 1'750'000'000;  // 2025-06-15T15:06:40Z
constexpr std::string_view kDeviceId = "device-1";


// Stands in for the signed-in account. An empty target models an account that exists but has
// nowhere to send to, which is a different case from no account at all.
class FixedAccount final : public DiagnosticsAccount {
 public:
  explicit FixedAccount(std::optional<ClientDiagnosticsTarget> target)
      : target_(std::move(target)) {}
  std::optional<ClientDiagnosticsTarget> post_client_diagnostics() const override {
    return target_;
  }

 private:
  std::optional<ClientDiagnosticsTarget> target_;
};

// Answers every request with one scripted response (or a transport error) and keeps them.
class ScriptedTransport final : public HttpTransport {
 public:
  // The default is a proper 202 that names no events. A test that wants another answer sets this
  // before the round starts; the lock is there for the list of requests.
  std::expected<HttpResponse, HttpError> reply = HttpResponse{202, {}, "{}"};

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              std::stop_token) override {
    std::lock_guard lock(mutex_);
    // The request is stored as a copy, so it can be examined after the round that built it has
    // ended.
    sent_.push_back(request);
    return reply;
  }
  std::vector<HttpRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HttpRequest> sent_;
};

struct OutboxRow {
  std::string id;
  std::int64_t attempt_count;
  std::int64_t next_attempt_at;
};

// A diagnostics directory with a store, a runtime on a fake clock, and helpers to look inside.
struct Store {
  TempDir dir;
  FakeClock clock{*Timestamp::from_unix(kNow, 0)};
  DiagnosticsWakeChannel channel = DiagnosticsWakeChannel::make();
  // Must stay below the members it is built from. The runtime follows this same clock, so
  // advancing clock also moves the time that uploads and retention see.
  DiagnosticsRuntime runtime{dir.path(), std::move(channel.sender), clock};

  // Without the schema no database file is created here, which lets a test prove that a round did
  // not create one either.
  explicit Store(bool with_schema = true) {
    if (!with_schema) return;
    auto conn = open_diagnostics_connection(runtime.database_path());
    if (!conn || !orbel::desktop::diagnostics::create_diagnostics_schema(*conn)) std::abort();
  }

  // Hands over an account with `target` and the installation key of kDeviceId.
  void hand_over(std::optional<ClientDiagnosticsTarget> target) {
    // Goes through the real hand-over, which fills both the installation key and the account and
    // sends one wake-up. A test that needs only one of the two sets it on the runtime directly.
    orbel::desktop::diagnostics::diagnostics_installation_key_in(
        runtime, kDeviceId, std::make_shared<FixedAccount>(std::move(target)));
  }
  void hand_over(const FakeHttpServer& server, std::optional<std::string> token = "tok-1") {
    hand_over(ClientDiagnosticsTarget{server.url("/v1/client-diagnostics"), std::move(token)});
  }

  // An event built now (the clock then moves on a millisecond, so events sort in order made).
  DiagnosticEvent event(std::string_view code = "sync_remote_rejected") {
    auto built = build_diagnostic_event(clock, "workspace_sync", code,
                                        DiagnosticSource::NativeBackground,
                                        DiagnosticSeverity::Error, {});
    // 1,000,000 nanoseconds are one millisecond, the smallest step that shows in the event's time
    // text.
    clock.advance(1'000'000);
    return built;
  }
  void insert(const DiagnosticEvent& event) {
    auto conn = open_diagnostics_connection(runtime.database_path());
    ASSERT_TRUE(conn.has_value());
    // Writes the row on its own connection and so sends no wake-up. Tests of single rounds
    // therefore do not depend on the channel.
    ASSERT_TRUE(orbel::desktop::diagnostics::insert_diagnostic_outbox_row(*conn, event));
  }
  std::string add(std::string_view code = "sync_remote_rejected") {
    DiagnosticEvent made = event(code);
    insert(made);
    return made.diagnostic_id;
  }
  // Sets the failure count that the backoff is worked out from, including values that normal
  // operation would not reach, such as -3.
  void set_attempts(const std::string& id, std::int64_t count) {
    auto conn = open_diagnostics_connection(runtime.database_path());
    ASSERT_TRUE(conn->execute("UPDATE diagnostic_outbox SET attempt_count = ?2 "
                              "WHERE diagnostic_id = ?1",
                              {id, count}));
  }

  std::vector<OutboxRow> outbox() const {
    auto conn = open_diagnostics_connection(runtime.database_path());
    return *conn->query_all(
        "SELECT diagnostic_id, attempt_count, next_attempt_at FROM diagnostic_outbox "
        "ORDER BY occurred_at, diagnostic_id",
        {}, [](const Row& row) -> std::expected<OutboxRow, orbel::storage::SqliteError> {
          return OutboxRow{*row.column_text(0), *row.column_i64(1), *row.column_i64(2)};
        });
  }
  std::optional<OutboxRow> row(const std::string& id) const {
    // Reads the table again on each call, so the result is the state after the latest round.
    // Nothing is returned once the row has been deleted.
    for (const auto& r : outbox()) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }
  std::set<std::string> receipts() const {
    auto conn = open_diagnostics_connection(runtime.database_path());
    auto ids = *conn->query_all("SELECT diagnostic_id FROM diagnostic_receipts", {},
                                [](const Row& row) { return row.column_text(0); });
    return {ids.begin(), ids.end()};
  }
};

// The key the runtime holds after hand_over, for building and checking bodies outside a round.
std::string installation_key() {
  return orbel::desktop::diagnostics::diagnostics_installation_key_text(kDeviceId);
}

// The ids of the events in an upload body, in order.
std::vector<std::string> uploaded_ids(const std::string& body) {
  std::vector<std::string> ids;
  auto value = orbel::core::parse_json(body);
  // Text that is not JSON gives an empty list. Anything that does parse must be an object with an
  // events array in which each entry has a diagnosticId.
  if (!value) return ids;
  for (const auto& event : value->as_object().find("events")->as_array()) {
    ids.push_back(event.as_object().find("diagnosticId")->as_string());
  }
  return ids;
}

// Builds the reply of a service that takes the whole batch: a request with ids x and y is answered
// with {"acceptedDiagnosticIds":["x","y"]}. An empty batch gives an empty list.
std::string accept_everything(const RecordedRequest& request) {
  std::string body = R"({"acceptedDiagnosticIds":[)";
  bool first = true;
  for (const auto& id : uploaded_ids(request.body)) {
    if (!first) body += ",";
    first = false;
    body += "\"" + id + "\"";
  }
  return body + "]}";
}

// ---- Pure parts ----

TEST(DiagnosticsUpload, InstallationKeyIsTheTaggedDigestOfTheDeviceId) {
  // The literal pins the result for this device id, so any change in how the key is derived shows
  // up here.
  EXPECT_EQ(installation_key(),
            "sha256:22ac7b67a1e592d65550c952f0bf271c11c0a17aa14f83f05947110924210409");
  EXPECT_NE(orbel::desktop::diagnostics::diagnostics_installation_key_text("device-2"),
            installation_key());
}

TEST(DiagnosticsUpload, HandingOverFillsBothSlotsAndWakesTheUploader) {
  Store store;
  // Building the runtime sends nothing, so the wake-up seen below can only come from the
  // hand-over.
  EXPECT_EQ(store.channel.receiver.try_receive(), WakeWait::TimedOut);
  store.hand_over(std::nullopt);
  EXPECT_EQ(store.runtime.installation_key(), installation_key());
  EXPECT_NE(store.runtime.account(), nullptr);
  EXPECT_EQ(store.channel.receiver.try_receive(), WakeWait::Woken);
  // A second look finds the channel empty: one hand-over is one wake-up, even when the account has
  // no target.
  EXPECT_EQ(store.channel.receiver.try_receive(), WakeWait::TimedOut);
}

TEST(DiagnosticsUpload, TheBodyIsCompactWithEventsInTheirJsonForm) {
  Store store;
  DiagnosticEvent first = store.event("a");
  DiagnosticEvent second = store.event("b");
  const std::vector<DiagnosticEvent> events = {first, second};
  // Comparing the whole text fixes the order of the keys and the absence of spaces, and shows that
  // each event goes in exactly as the serializer writes it.
  EXPECT_EQ(build_diagnostics_upload("sha256:k", events),
            R"({"schemaVersion":1,"installationKey":"sha256:k","events":[)" +
                orbel::desktop::diagnostics::serialize_diagnostic_event(first) + "," +
                orbel::desktop::diagnostics::serialize_diagnostic_event(second) + "]}");
  // Without events the array is still there, empty.
  EXPECT_EQ(build_diagnostics_upload("sha256:k", {}),
            R"({"schemaVersion":1,"installationKey":"sha256:k","events":[]})");
}

TEST(DiagnosticsUpload, RepliesAreReadLeniently) {
  // Absent lists count as empty, unknown keys are ignored and a rejected entry with no id, or a
  // null one, is passed over. A value of the wrong type spoils the whole reply. Null is therefore
  // accepted for a diagnosticId but not for a list.
  struct Case {
    const char* body;
    bool valid;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {"{}", true, {}, {}},
      {R"({"acceptedDiagnosticIds":["a","b"],"rejected":[{"diagnosticId":"c"}]})", true,
       {"a", "b"}, {"c"}},
      {R"({"rejected":[{},{"diagnosticId":null},{"diagnosticId":"d","reason":"x"}]})", true, {},
       {"d"}},
      {R"({"acceptedDiagnosticIds":["a"],"stored":3,"extra":{"n":[1]}})", true, {"a"}, {}},
      {R"({"acceptedDiagnosticIds":null})", false, {}, {}},
      {R"({"acceptedDiagnosticIds":"a"})", false, {}, {}},
      {R"({"acceptedDiagnosticIds":[1]})", false, {}, {}},
      {R"({"rejected":["c"]})", false, {}, {}},
      {R"({"rejected":[{"diagnosticId":7}]})", false, {}, {}},
      {R"([])", false, {}, {}},
      {"", false, {}, {}},
      {"accepted", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = read_upload_response(c.body);
    ASSERT_EQ(reply.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(reply->accepted_diagnostic_ids, c.accepted);
    EXPECT_EQ(reply->rejected_diagnostic_ids, c.rejected);
  }
}

TEST(DiagnosticsUpload, BackoffDoublesPerFailureWithAStableJitter) {
  Store store;
  // The first digest byte of this id is 30: a jitter of 30/255 of a quarter of the base.
  const std::string id = "00000000-0000-7000-8000-000000000000";
  DiagnosticEvent event = store.event();
  event.diagnostic_id = id;
  store.insert(event);
  // Two ids but one delay: it is worked out from the first id and its row alone, and the second
  // has no row at all.
  const std::vector<std::string> ids = {id, "ffffffff-0000-7000-8000-000000000000"};
  // The base is 10 seconds doubled per failure, plus a quarter of the base times 30/255, rounded
  // down, with the sum capped at 21,600. For 3 failures: 80 + 20 * 30 / 255 = 82. For 10: 10,240 +
  // 2,560 * 30 / 255 = 10,541. At 12 the base of 40,960 is already above the cap. Counts below
  // zero act as 0, and 500 must reach the cap without overflowing.
  struct Case {
    std::int64_t attempts;
    std::int64_t delay;
  };
  const Case cases[] = {{0, 10},     {1, 20},       {2, 41},       {3, 82},     {10, 10'541},
                        {11, 21'082}, {12, 21'600}, {20, 21'600},  {500, 21'600}, {-3, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    store.set_attempts(id, c.attempts);
    EXPECT_EQ(diagnostic_retry_delay(store.runtime, ids, std::nullopt), c.delay);
  }
  // An empty batch has no id to take a count or jitter from, so the plain base of 10 seconds is
  // used.
  EXPECT_EQ(diagnostic_retry_delay(store.runtime, {}, std::nullopt), 10);
  // No row for the first id counts as no failure yet.
  const std::vector<std::string> unknown = {"00000000-0000-7000-8000-000000000000x"};
  // The digest of this id is not worked out here, but the jitter is at most a quarter of 10,
  // rounded down to 2, so 12 is the upper bound.
  EXPECT_LE(diagnostic_retry_delay(store.runtime, unknown, std::nullopt), 12);
  // A retry-after value is used as it is, never below 0 and without a cap.
  EXPECT_EQ(diagnostic_retry_delay(store.runtime, ids, 120), 120);
  EXPECT_EQ(diagnostic_retry_delay(store.runtime, ids, -7), 0);
  EXPECT_EQ(diagnostic_retry_delay(store.runtime, ids, 10'000'000), 10'000'000);
}

TEST(DiagnosticsUpload, WaitsFollowTheEarliestRetryOfRowsTriedBefore) {
  Store store;
  const std::string fresh = store.add();
  // With false as the second argument the wait is the full 900 seconds whatever the rows say; the
  // loop below checks this again for each due time.
  EXPECT_EQ(next_diagnostic_attempt_time(store.runtime, false), std::chrono::seconds(900));
  // Only rows tried before count; a fresh row comes with its own wake-up.
  EXPECT_EQ(next_diagnostic_attempt_time(store.runtime, true), std::chrono::seconds(900));

  const std::string tried = store.add();
  auto conn = open_diagnostics_connection(store.runtime.database_path());
  // The wait is the time until the row is due, held between 1 and 900 seconds. A row due in 100
  // seconds gives 100, one due now or 50 seconds ago gives 1, and one due in 5,000 seconds gives
  // 900. The lower bound keeps overdue rows from causing a wait of zero.
  struct Case {
    std::int64_t due;
    std::int64_t wait;
  };
  const Case cases[] = {{kNow + 100, 100}, {kNow + 1, 1},     {kNow, 1},
                        {kNow - 50, 1},    {kNow + 900, 900}, {kNow + 5000, 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.due - kNow);
    // A count above zero is what marks the row as tried before; the fresh row keeps its count of 0
    // and has no influence.
    ASSERT_TRUE(conn->execute("UPDATE diagnostic_outbox SET attempt_count = 3, "
                              "next_attempt_at = ?2 WHERE diagnostic_id = ?1",
                              {tried, c.due}));
    EXPECT_EQ(next_diagnostic_attempt_time(store.runtime, true), std::chrono::seconds(c.wait));
    EXPECT_EQ(next_diagnostic_attempt_time(store.runtime, false), std::chrono::seconds(900));
  }
  (void)fresh;
}

// ---- Rounds ----

TEST(DiagnosticsUploadRound, WithoutATargetNothingIsTouched) {
  {
    SCOPED_TRACE("no account handed over");
    Store store(false);
    ScriptedTransport transport;
    EXPECT_EQ(upload_diagnostics_round(store.runtime, transport), RoundOutcome::Idle);
    // The target is looked up before the database is opened, so an idle round does not even create
    // the file.
    EXPECT_FALSE(fs::exists(store.runtime.database_path()));
    EXPECT_TRUE(transport.sent().empty());
  }
  {
    SCOPED_TRACE("an account without a usable configuration");
    Store store(false);
    store.hand_over(std::nullopt);
    ScriptedTransport transport;
    EXPECT_EQ(upload_diagnostics_round(store.runtime, transport), RoundOutcome::Idle);
    EXPECT_FALSE(fs::exists(store.runtime.database_path()));
  }
  {
    SCOPED_TRACE("an account but no installation key yet");
    Store store;
    const std::string id = store.add();
    // Sets the account directly instead of through hand_over, so the installation key stays unset
    // while a usable target and a due event are there.
    store.runtime.set_account(std::make_shared<FixedAccount>(
        ClientDiagnosticsTarget{"https://diagnostics.example.com/v1/client-diagnostics", {}}));
    ScriptedTransport transport;
    // The lack of a key gives WaitForRetry rather than Idle, and the event is not charged with an
    // attempt.
    EXPECT_EQ(upload_diagnostics_round(store.runtime, transport), RoundOutcome::WaitForRetry);
    EXPECT_TRUE(transport.sent().empty());
    EXPECT_EQ(store.row(id)->attempt_count, 0);
  }
}

TEST(DiagnosticsUploadRound, TheTokenTravelsOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    std::optional<std::string> token;
    bool sent;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"https://diagnostics.example.com/v1/client-diagnostics", "tok", true, "Bearer tok"},
      {"https://diagnostics.example.com/v1/client-diagnostics", std::nullopt, true, std::nullopt},
      {"http://127.0.0.1:9/v1/client-diagnostics", "tok", true, "Bearer tok"},
      {"http://[::1]:9/v1/client-diagnostics", "tok", true, "Bearer tok"},
      {"http://192.0.2.10/v1/client-diagnostics", "tok", false, std::nullopt},
      {"http://diagnostics.example.com/v1/client-diagnostics", "tok", false, std::nullopt},
      {"http://diagnostics.example.com/v1/client-diagnostics", std::nullopt, false, std::nullopt},
      {"ftp://127.0.0.1/v1/client-diagnostics", "tok", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Store store;
    const std::string id = store.add();
    store.hand_over(ClientDiagnosticsTarget{c.url, c.token});
    ScriptedTransport transport;
    // The reply accepts this very event, so a case that is sent ends with RunAgain and differs
    // clearly from a refused target.
    transport.reply = HttpResponse{202, {}, R"({"acceptedDiagnosticIds":[")" + id + R"("]})"};
    const RoundOutcome outcome = upload_diagnostics_round(store.runtime, transport);
    auto sent = transport.sent();
    if (!c.sent) {
      EXPECT_EQ(outcome, RoundOutcome::Idle);
      EXPECT_TRUE(sent.empty());
      // A refused target costs the event nothing: its attempt count stays 0 and it can go out as
      // soon as a usable target is handed over.
      EXPECT_EQ(store.row(id)->attempt_count, 0);
      continue;
    }
    EXPECT_EQ(outcome, RoundOutcome::RunAgain);
    ASSERT_EQ(sent.size(), 1u);
    // Stays empty when no such header was sent, so the case without a token checks that the header
    // is left out and not sent blank.
    std::optional<std::string> authorization;
    for (const auto& header : sent[0].headers) {
      if (header.name == "authorization") authorization = header.value;
    }
    EXPECT_EQ(authorization, c.authorization);
  }
}

TEST(DiagnosticsUploadRound, AcceptedAndRejectedEventsGetReceipts) {
  FakeHttpServer server;
  Store store;
  const std::string a = store.add("a");
  const std::string b = store.add("b");
  const std::string c = store.add("c");
  // An id that was never in the outbox, which the service nevertheless reports as accepted.
  const std::string elsewhere = "0190a5b2-0000-7000-8000-00000000beef";
  // The reply accepts a, rejects b, says nothing of c, names a foreign id and includes a rejected
  // entry without an id. This puts every path of the receipt handling into one round.
  server.enqueue({202,
                  {},
                  R"({"acceptedDiagnosticIds":[")" + a + R"(",")" + elsewhere +
                      R"("],"rejected":[{"diagnosticId":")" + b + R"("},{"reason":"none"}]})"});
  store.hand_over(server);
  // Worked out before the round, because the round raises c's attempt count and the same call
  // afterwards would give a longer delay. Only c is passed, since the delay depends on the first
  // id of the list.
  const std::int64_t delay_for_c = diagnostic_retry_delay(store.runtime, std::vector<std::string>{c}, std::nullopt);

  HttpClient client(HttpClientOptions{});
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/client-diagnostics");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(uploaded_ids(request.body), (std::vector<std::string>{a, b, c}));
  // The body starts with the schema version, the installation key and then the events, each of
  // which begins with its diagnosticId.
  EXPECT_TRUE(request.body.starts_with(R"({"schemaVersion":1,"installationKey":")" +
                                       installation_key() + R"(","events":[{"diagnosticId":")"));

  // Accepted and rejected events are treated alike: both get a receipt and leave the outbox. The
  // foreign id gets a receipt too, as the reply's accepted list is not matched against the batch.
  EXPECT_EQ(store.receipts(), (std::set<std::string>{a, b, elsewhere}));
  auto rows = store.outbox();
  // c was sent but not mentioned, so it counts as a failed attempt and stays for a retry.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, c);
  EXPECT_EQ(rows[0].attempt_count, 1);
  EXPECT_EQ(rows[0].next_attempt_at, kNow + delay_for_c);
}

TEST(DiagnosticsUploadRound, AnEmptyAcceptanceReschedulesTheBatchAndMovesOn) {
  FakeHttpServer server;
  Store store;
  const std::string a = store.add();
  server.enqueue({202, {}, "{}"});
  store.hand_over(server);
  HttpClient client(HttpClientOptions{});
  // A valid 202 means the service is working, so the round asks to run again even though this
  // batch was put off.
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);
  EXPECT_EQ(store.row(a)->attempt_count, 1);
  EXPECT_TRUE(store.receipts().empty());
  // Nothing is due any more: the next round finds an empty batch.
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::WaitForRetry);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(DiagnosticsUploadRound, EachStatusIsAppliedToTheBatch) {
  // What happens to the batch: wait for the normal backoff, wait for a fixed six hours, or leave
  // the outbox with receipts and no retry.
  enum class Effect { Backoff, SixHours, Receipts };
  // Only 202 counts as an acceptance: 200, 201 and 204 are retried like a server error, and so is
  // a 202 whose body cannot be read. 404 has the fixed long wait. 400, 413, 415 and 422 end the
  // batch for good, and the round may go on to other rows at once.
  struct Case {
    int status;
    std::string body;
    Effect effect;
    RoundOutcome outcome;
  };
  const Case cases[] = {
      {202, "not json", Effect::Backoff, RoundOutcome::WaitForRetry},
      {202, R"({"acceptedDiagnosticIds":null})", Effect::Backoff, RoundOutcome::WaitForRetry},
      {200, "{}", Effect::Backoff, RoundOutcome::WaitForRetry},
      {201, "{}", Effect::Backoff, RoundOutcome::WaitForRetry},
      {204, "", Effect::Backoff, RoundOutcome::WaitForRetry},
      {401, "", Effect::Backoff, RoundOutcome::WaitForRetry},
      {403, "", Effect::Backoff, RoundOutcome::WaitForRetry},
      {404, "", Effect::SixHours, RoundOutcome::WaitForRetry},
      {409, "", Effect::Backoff, RoundOutcome::WaitForRetry},
      {500, "", Effect::Backoff, RoundOutcome::WaitForRetry},
      {503, "", Effect::Backoff, RoundOutcome::WaitForRetry},
      {599, "", Effect::Backoff, RoundOutcome::WaitForRetry},
      {400, "", Effect::Receipts, RoundOutcome::RunAgain},
      {413, "", Effect::Receipts, RoundOutcome::RunAgain},
      {415, "", Effect::Receipts, RoundOutcome::RunAgain},
      {422, "", Effect::Receipts, RoundOutcome::RunAgain},
  };
  FakeHttpServer server;
  HttpClient client(HttpClientOptions{});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
    Store store;
    const std::string a = store.add();
    const std::string b = store.add();
    // Gives the two rows different counts, 4 and 0, so a delay worked out per row would differ
    // from the shared one expected below.
    store.set_attempts(a, 4);
    const std::vector<std::string> batch = {a, b};
    // Must be taken before the round raises the counts. With 4 failures the base is 10 * 16 = 160
    // seconds, and the jitter adds at most 40.
    const std::int64_t backoff = diagnostic_retry_delay(store.runtime, batch, std::nullopt);
    store.hand_over(server);
    server.enqueue({c.status, {}, c.body});
    EXPECT_EQ(upload_diagnostics_round(store.runtime, client), c.outcome);
    if (c.effect == Effect::Receipts) {
      EXPECT_TRUE(store.outbox().empty());
      EXPECT_EQ(store.receipts(), (std::set<std::string>{a, b}));
      continue;
    }
    EXPECT_TRUE(store.receipts().empty());
    // Six hours are 21,600 seconds, here used whatever the attempt count is.
    const std::int64_t delay = c.effect == Effect::SixHours ? 21'600 : backoff;
    // The delay is shared but the counts are not: each row adds one to its own, so 4 becomes 5 and
    // 0 becomes 1.
    EXPECT_EQ(store.row(a)->attempt_count, 5);
    EXPECT_EQ(store.row(b)->attempt_count, 1);
    // Every id of the batch gets the delay of its first id.
    EXPECT_EQ(store.row(a)->next_attempt_at, kNow + delay);
    EXPECT_EQ(store.row(b)->next_attempt_at, kNow + delay);
  }
}

TEST(DiagnosticsUploadRound, TooManyRequestsWaitsAsTheServiceSays) {
  // The header may hold seconds or an HTTP date. Zero and a date in the past give 1 second, and
  // values that cannot be used fall back to the backoff. The date in 2100 lies 4,102,444,800 -
  // 1,750,000,000 = 2,352,444,800 seconds ahead and is followed without a cap. For the largest
  // 64-bit number the delay is cut so that kNow plus the delay is exactly that maximum and does
  // not overflow.
  struct Case {
    std::optional<std::string> retry_after;
    std::optional<std::int64_t> delay;  // nothing: the backoff
  };
  const Case cases[] = {
      {"120", 120},
      {"0", 1},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {std::nullopt, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 4'102'444'800 - kNow},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max() - kNow},
      {"12\x7f", std::nullopt},
      {"1\x80", std::nullopt},
      {"\t120", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("(none)"));
    Store store;
    const std::string a = store.add();
    store.hand_over(ClientDiagnosticsTarget{"https://diagnostics.example.com/v1/x", {}});
    const std::int64_t backoff = diagnostic_retry_delay(store.runtime, std::vector<std::string>{a}, std::nullopt);
    ScriptedTransport transport;
    HttpResponse reply{429, {}, ""};
    // The case without a value sends no header at all, which is not the same as sending an empty
    // one.
    if (c.retry_after) reply.headers.push_back({"Retry-After", *c.retry_after});
    transport.reply = reply;
    EXPECT_EQ(upload_diagnostics_round(store.runtime, transport), RoundOutcome::WaitForRetry);
    EXPECT_EQ(store.row(a)->attempt_count, 1);
    EXPECT_EQ(store.row(a)->next_attempt_at, kNow + c.delay.value_or(backoff));
  }
}

TEST(DiagnosticsUploadRound, ARedirectIsNotFollowed) {
  FakeHttpServer server;
  Store store;
  const std::string a = store.add();
  server.enqueue({307, {{"Location", server.url("/v2/client-diagnostics")}}, ""});
  // If the client followed the redirect, its second request would reach this server and the event
  // would be accepted. The lone request and the empty receipts below show that it did not.
  server.set_default_reply({202, {}, R"({"acceptedDiagnosticIds":[")" + a + R"("]})"});
  store.hand_over(server);
  HttpClient client(HttpClientOptions{});
  // The 307 is handled like any other failed answer: the attempt is counted and the batch waits.
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::WaitForRetry);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/client-diagnostics");
  EXPECT_TRUE(store.receipts().empty());
  EXPECT_EQ(store.row(a)->attempt_count, 1);
}

TEST(DiagnosticsUploadRound, NoAnswerReschedulesTheBatch) {
  std::string url;
  {
    // The server lives only to the end of this block, which leaves an address with nothing
    // listening behind it.
    FakeHttpServer gone;
    url = gone.url("/v1/client-diagnostics");
  }
  Store store;
  const std::string a = store.add();
  store.hand_over(ClientDiagnosticsTarget{url, "tok"});
  HttpClient client(HttpClientOptions{});
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::WaitForRetry);
  EXPECT_EQ(store.row(a)->attempt_count, 1);
  // A lower bound is enough: the first failure waits at least the base of 10 seconds, and the
  // jitter, which depends on the generated id, only adds to it.
  EXPECT_GE(store.row(a)->next_attempt_at, kNow + 10);
}

TEST(DiagnosticsUploadRound, BatchesHoldTwentyEventsOldestFirst) {
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& request) {
    return ScriptedReply{202, {}, accept_everything(request)};
  });
  Store store;
  std::vector<std::string> ids;
  // Events are made a millisecond apart, so the order of ids is also the order of age.
  for (int i = 0; i < 45; ++i) ids.push_back(store.add());
  store.hand_over(server);
  HttpClient client(HttpClientOptions{});
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);
  // The 45 events go out as 20, 20 and 5. A batch that is not full still asks for another round,
  // and only the empty one after it reports that there is nothing left to do.
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::WaitForRetry);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(uploaded_ids(requests[0].body),
            std::vector<std::string>(ids.begin(), ids.begin() + 20));
  EXPECT_EQ(uploaded_ids(requests[1].body),
            std::vector<std::string>(ids.begin() + 20, ids.begin() + 40));
  EXPECT_EQ(uploaded_ids(requests[2].body), std::vector<std::string>(ids.begin() + 40, ids.end()));
  EXPECT_TRUE(store.outbox().empty());
  EXPECT_EQ(store.receipts().size(), 45u);
}

TEST(DiagnosticsUploadRound, TheBodyLimitIsExactlySixtyFourKibibytes) {
  // With 0 the body is exactly at the limit, and with 1 it is a single byte over.
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    FakeHttpServer server;
    server.set_handler([](const RecordedRequest& request) {
      return ScriptedReply{202, {}, accept_everything(request)};
    });
    Store store;
    // Events read back from older files may carry long texts; osVersion is one the builder
    // never sets and the reader keeps.
    DiagnosticEvent big = store.event();
    big.os_version = std::string(40'000, 'o');
    DiagnosticEvent filler = store.event();
    // The field is set to empty text before measuring, so its name and quotes are already counted
    // and each letter added later makes the body one byte longer.
    filler.os_version = "";
    // The measurement must use the same installation key that the round will send, since the key's
    // length is part of the body.
    const std::size_t without = build_diagnostics_upload(installation_key(),
                                                         std::vector{big, filler})
                                    .size();
    // Fills the body up to 65,536 bytes plus extra. Each event fits well within the limit alone;
    // only the two together can pass it.
    filler.os_version = std::string(65'536 - without + extra, 'p');
    store.insert(big);
    store.insert(filler);
    store.hand_over(server);
    HttpClient client(HttpClientOptions{});

    EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    if (extra == 0) {
      EXPECT_EQ(requests[0].body.size(), 65'536u);
      EXPECT_EQ(uploaded_ids(requests[0].body),
                (std::vector<std::string>{big.diagnostic_id, filler.diagnostic_id}));
      continue;
    }
    // The batch is cut before the event that would pass the limit, so the older one travels alone.
    EXPECT_EQ(uploaded_ids(requests[0].body), std::vector<std::string>{big.diagnostic_id});
    // The event left over is untouched and goes with the next round.
    EXPECT_EQ(store.row(filler.diagnostic_id)->attempt_count, 0);
    EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(uploaded_ids(requests[1].body), std::vector<std::string>{filler.diagnostic_id});
  }
}

TEST(DiagnosticsUploadRound, AnEventTooLargeAloneIsDroppedUnsent) {
  FakeHttpServer server;
  Store store;
  DiagnosticEvent huge = store.event();
  // 70,000 letters exceed the limit of 65,536 by themselves, so no batch could ever carry this
  // event.
  huge.os_version = std::string(70'000, 'o');
  store.insert(huge);
  const std::string later = store.add();
  store.hand_over(server);
  HttpClient client(HttpClientOptions{});
  // The round ends after dropping the event and does not go on to the later one, which stays due
  // with no attempt counted.
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::WaitForRetry);
  EXPECT_EQ(server.request_count(), 0u);
  // The receipt keeps the dropped event from being queued again.
  EXPECT_EQ(store.receipts(), std::set<std::string>{huge.diagnostic_id});
  ASSERT_EQ(store.outbox().size(), 1u);
  EXPECT_EQ(store.row(later)->attempt_count, 0);
}

TEST(DiagnosticsUploadRound, UnreadableRowsDoNotHoldBackTheRest) {
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& request) {
    return ScriptedReply{202, {}, accept_everything(request)};
  });
  Store store;
  // 25 damaged rows, all older than the one good event, so that the 20 oldest due rows are
  // damaged ones.
  auto conn = open_diagnostics_connection(store.runtime.database_path());
  std::vector<std::string> damaged;
  for (int i = 0; i < 25; ++i) {
    DiagnosticEvent event = store.event();
    std::string json = orbel::desktop::diagnostics::serialize_diagnostic_event(event);
    std::string payload;
    bool as_text = false;
    // Five kinds of damage in turn, so each occurs five times among the 25 rows.
    switch (i % 5) {
      case 0:
        payload = "not json at all";
        break;
      case 1:  // written by a newer version with a field this one does not know
        // Cuts off the closing brace and adds a field, which leaves valid JSON of an unknown
        // shape.
        payload = json.substr(0, json.size() - 1) + R"(,"deviceModel":"x"})";
        break;
      case 2:  // the right JSON, stored as TEXT instead of a BLOB
        payload = json;
        as_text = true;
        break;
      case 3:
        // The bytes FF and FE cannot occur in UTF-8, so the payload is broken as text even though
        // most of it is intact.
        payload = json.substr(0, 20) + "\xff\xfe" + json.substr(20);
        break;
      case 4:  // a readable event under another row's id
        payload = json;
        // Adding 10 keeps the number at two digits, 14 to 34 for the rows concerned, so the id has
        // the length of a UUID. The payload was serialized earlier and still carries the old id.
        event.diagnostic_id = "0190a5b2-0000-7000-8000-0000000000" + std::to_string(10 + i);
        break;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    const std::span<const std::uint8_t> blob(bytes, payload.size());
    // The two statements are the same; only the type of the bound value decides whether SQLite
    // stores TEXT or a BLOB.
    auto inserted =
        as_text ? conn->execute("INSERT INTO diagnostic_outbox(diagnostic_id, occurred_at, "
                                "severity, payload, payload_bytes) VALUES (?1, ?2, 'error', ?3, ?4)",
                                {event.diagnostic_id, event.occurred_at, payload,
                                 static_cast<std::int64_t>(payload.size())})
                : conn->execute("INSERT INTO diagnostic_outbox(diagnostic_id, occurred_at, "
                                "severity, payload, payload_bytes) VALUES (?1, ?2, 'error', ?3, ?4)",
                                {event.diagnostic_id, event.occurred_at, Blob{blob},
                                 static_cast<std::int64_t>(payload.size())});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
    damaged.push_back(event.diagnostic_id);
  }
  // Made last and therefore the newest. A round that looked only at the 20 oldest due rows would
  // never reach it.
  const std::string good = store.add();
  store.hand_over(server);
  HttpClient client(HttpClientOptions{});

  // A single round clears all 25 damaged rows and still sends the good event, so damage does not
  // cost additional rounds.
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(uploaded_ids(requests[0].body), std::vector<std::string>{good});
  EXPECT_EQ(store.receipts(), std::set<std::string>{good});
  // The damaged rows are gone without receipts, so that intact copies in the line files can be
  // queued again at the next start.
  EXPECT_TRUE(store.outbox().empty());
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::WaitForRetry);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(DiagnosticsUploadRound, RetentionRunsFirst) {
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& request) {
    return ScriptedReply{202, {}, accept_everything(request)};
  });
  Store store;
  const std::string old_one = store.add();
  // 31 days in nanoseconds, one day past the age limit for events. The LL suffix makes the product
  // a 64-bit one, which it needs.
  store.clock.advance(31LL * 24 * 3600 * 1'000'000'000);
  const std::string recent = store.add();
  store.hand_over(server);
  HttpClient client(HttpClientOptions{});
  EXPECT_EQ(upload_diagnostics_round(store.runtime, client), RoundOutcome::RunAgain);
  ASSERT_EQ(server.request_count(), 1u);
  // The old event was due as well and, being older, would have led the batch, so its absence shows
  // that it was removed before the batch was read.
  EXPECT_EQ(uploaded_ids(server.requests()[0].body), std::vector<std::string>{recent});
  EXPECT_EQ(store.row(old_one), std::nullopt);
}

// ---- The loop ----

TEST(DiagnosticsUploader, UploadsWhatIsRecordedAfterEachWakeUpUntilStopped) {
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& request) {
    return ScriptedReply{202, {}, accept_everything(request)};
  });
  Store store;
  HttpClient client(HttpClientOptions{});
  std::stop_source stop;
  std::thread uploader([&] {
    orbel::desktop::diagnostics::run_diagnostics_uploader(store.channel.receiver, store.runtime,
                                                          client, stop.get_token());
  });
  // Before the hand-over the uploader idles; recording wakes it, but it has nowhere to send.
  const std::string early = orbel::desktop::diagnostics::record_diagnostic_in(
      store.runtime, "startup", "early_failure", DiagnosticSource::NativeBackground,
      DiagnosticSeverity::Error);
  store.hand_over(server);  // wakes it again
  // Waiting here keeps the two events apart. If the second were recorded before the first had been
  // sent, both could travel in one request.
  ASSERT_TRUE(server.wait_for_requests(1));
  const std::string later = orbel::desktop::diagnostics::record_diagnostic_in(
      store.runtime, "startup", "later_failure", DiagnosticSource::NativeBackground,
      DiagnosticSeverity::Error);
  ASSERT_TRUE(server.wait_for_requests(2));
  stop.request_stop();
  // The stop is requested first and the wake-up follows, so the loop finds the stop when it wakes.
  // In the other order it could use up the wake-up and go back to waiting.
  store.runtime.wake_uploader();
  // The thread uses the store, client and stop source of this test, so it has to end before they
  // are destroyed.
  uploader.join();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(uploaded_ids(requests[0].body), std::vector<std::string>{early});
  EXPECT_EQ(uploaded_ids(requests[1].body), std::vector<std::string>{later});
}

// The runtime's own stop, as the end of the application uses it: the loop on its token ends at
// the wake-up that comes with the stop, and the wait returns once the thread's body is done.
TEST(DiagnosticsUploader, TheRuntimeStopEndsTheLoopAndWaitsForIt) {
  Store store;
  EXPECT_TRUE(store.runtime.stop_uploader(std::chrono::milliseconds(0)))
      << "with no uploader running there is nothing to wait for";

  Store busy;
  ScriptedTransport transport;
  busy.hand_over(ClientDiagnosticsTarget{"https://127.0.0.1:9/v1/client-diagnostics", "tok-1"});
  // Marked before the thread starts. Otherwise stop_uploader could run first, find no uploader and
  // return true while the loop was still to begin.
  busy.runtime.mark_uploader_running();
  std::atomic<bool> ended{false};
  std::thread uploader([&] {
    orbel::desktop::diagnostics::run_diagnostics_uploader(busy.channel.receiver, busy.runtime,
                                                          transport,
                                                          busy.runtime.uploader_stop_token());
    // Set before the uploader is marked as finished. Once stop_uploader has returned true, this
    // value is therefore already visible; with the two lines swapped the check below could fail.
    ended = true;
    busy.runtime.mark_uploader_finished();
  });
  // This one call requests the stop, wakes the loop and waits. The 60 seconds are only an upper
  // bound for a slow machine.
  EXPECT_TRUE(busy.runtime.stop_uploader(std::chrono::seconds(60)));
  EXPECT_TRUE(ended.load());
  // The finished mark comes from inside the thread, which may still be returning at this point, so
  // the join is needed as well.
  uploader.join();
}

}  // namespace
