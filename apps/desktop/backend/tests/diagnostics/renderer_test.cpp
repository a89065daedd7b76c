/*
 * Checks how renderer faults are recorded: an accepted code and fingerprint become one outbox row
 * plus a line in the line file, and a refused pair leaves nothing behind. The tests call
 * record_renderer_event_in with a runtime of their own and then read the database back through a
 * second connection, so they see what was really stored. The last test goes through
 * record_renderer_diagnostic, which takes no runtime and answers either the id or an error.
 */
#include "diagnostics/renderer_internal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/event.hpp"
#include "diagnostics/runtime.hpp"
#include "diagnostics/store.hpp"
#include "diagnostics_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using orbel::desktop::diagnostics::testing::TempDir;
using orbel::desktop::diagnostics::testing::read_text;
using orbel::core::FakeClock;
using orbel::core::Timestamp;
using orbel::desktop::diagnostics::DiagnosticEvent;
using orbel::desktop::diagnostics::DiagnosticSeverity;
using orbel::desktop::diagnostics::DiagnosticSource;
using orbel::desktop::diagnostics::DiagnosticsRuntime;
using orbel::desktop::diagnostics::DiagnosticsWakeChannel;
using orbel::desktop::diagnostics::record_renderer_diagnostic;
using orbel::desktop::diagnostics::record_renderer_event_in;



// A runtime over a fresh diagnostics directory whose store has its tables.
struct Store {
  TempDir dir;
  FakeClock clock{*Timestamp::from_unix(1'750'000'000, 0)};
  DiagnosticsWakeChannel channel = DiagnosticsWakeChannel::make();
  // Members are initialised in the order they are declared, so dir, clock and channel must stay
  // above runtime, which is built from all three. The channel keeps only its receiving end after
  // the move.
  DiagnosticsRuntime runtime{dir.path(), std::move(channel.sender), clock};

  Store() {
    auto conn = orbel::desktop::diagnostics::open_diagnostics_connection(runtime.database_path());
    // A constructor cannot use the ASSERT macros, which need a function returning void, so a
    // failed setup ends the whole test program here.
    if (!conn || !orbel::desktop::diagnostics::create_diagnostics_schema(*conn)) std::abort();
  }

  // Payloads that cannot be read back as an event are skipped, so a size check on the result also
  // fails when a row was stored in an unreadable form.
  std::vector<DiagnosticEvent> outbox() const {
    auto conn = orbel::desktop::diagnostics::open_diagnostics_connection(runtime.database_path());
    auto payloads = conn->query_all(
        "SELECT payload FROM diagnostic_outbox ORDER BY occurred_at, diagnostic_id", {},
        [](const orbel::storage::Row& row) { return row.column_blob(0); });
    std::vector<DiagnosticEvent> events;
    for (const auto& payload : *payloads) {
      auto event = orbel::desktop::diagnostics::read_diagnostic_event(
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      if (event) events.push_back(*event);
    }
    return events;
  }
};

const std::string kFingerprint = "sha256:" + std::string(64, '0');

TEST(RendererDiagnostics, OnlyTheExactCodesAndFingerprintsAreRecorded) {
  // Uses each of the sixteen lowercase hex digits four times, which gives the 64 digits an
  // accepted fingerprint needs.
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string event_code;
    std::string fingerprint;
    bool accepted;
  };
  const Case cases[] = {
      {"window_error", kFingerprint, true},
      {"unhandled_rejection", "sha256:" + hex, true},
      {"react_render_error", "sha256:" + hex, true},
      {"Window_error", kFingerprint, false},
      {"WINDOW_ERROR", kFingerprint, false},
      {"window_error ", kFingerprint, false},
      {" window_error", kFingerprint, false},
      {"window-error", kFingerprint, false},
      {"window_error\n", kFingerprint, false},
      {"", kFingerprint, false},
      {"runtime_panic", kFingerprint, false},
      {"window_error", "sha256:" + std::string(64, 'A'), false},
      {"window_error", "sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
       false},
      {"window_error", "sha256:" + std::string(63, '0'), false},
      {"window_error", "sha256:" + std::string(65, '0'), false},
      {"window_error", "SHA256:" + std::string(64, '0'), false},
      {"window_error", "sha512:" + std::string(64, '0'), false},
      {"window_error", "sha256:" + std::string(63, '0') + "g", false},
      {"window_error", std::string(64, '0'), false},
      {"window_error", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_code + " / " + c.fingerprint);
    // A new directory and database per case: the check that no line file exists would fail if an
    // earlier accepted case had written to the same place.
    Store store;
    auto id = record_renderer_event_in(store.runtime, c.event_code, c.fingerprint);
    auto events = store.outbox();
    // A refusal must leave no trace in any of the three places: no id returned, no outbox row and
    // no line file created.
    if (!c.accepted) {
      EXPECT_EQ(id, std::nullopt);
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(fs::exists(store.runtime.line_file_path()));
      continue;
    }
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(events.size(), 1u);
    const DiagnosticEvent& event = events[0];
    EXPECT_EQ(event.diagnostic_id, *id);
    EXPECT_EQ(event.category, "renderer");
    EXPECT_EQ(event.event_code, c.event_code);
    EXPECT_EQ(event.source, DiagnosticSource::RendererUnhandled);
    EXPECT_EQ(event.severity, DiagnosticSeverity::Error);
    EXPECT_EQ(event.fault_fingerprint, c.fingerprint);
    EXPECT_EQ(event.user_facing_code, std::nullopt);
    EXPECT_EQ(event.remote_service, std::nullopt);
    EXPECT_EQ(event.remote_request_id, std::nullopt);
    EXPECT_EQ(event.client_request_id, std::nullopt);
    EXPECT_EQ(event.http_status, std::nullopt);
    // The same id has to appear in the line file, which ties the two copies of the event together.
    EXPECT_NE(read_text(store.runtime.line_file_path()).find(*id), std::string::npos);
  }
}

TEST(RendererDiagnostics, RepeatedReportsAreSeparateEvents) {
  Store store;
  auto first = record_renderer_event_in(store.runtime, "window_error", kFingerprint);
  auto second = record_renderer_event_in(store.runtime, "window_error", kFingerprint);
  ASSERT_TRUE(first && second);
  // Equal code, fingerprint and fake time still give two ids, so neither report is merged into the
  // other.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(store.outbox().size(), 2u);
}

TEST(RendererDiagnostics, TheCommandAnswersTheIdOrTheFixedRefusal) {
  auto accepted = record_renderer_diagnostic("react_render_error", kFingerprint);
  ASSERT_TRUE(accepted.has_value());
  // The text form of a UUID: 32 hex digits and four hyphens.
  EXPECT_EQ(accepted->size(), 36u);

  // The prefix is right but six letters follow it where 64 hex digits are needed.
  auto refused = record_renderer_diagnostic("react_render_error", "sha256:nothex");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), orbel::desktop::commands::command_error("CLIENT_DIAGNOSTIC_INVALID",
                                                                     "客户端诊断信息格式无效"));
}

}  // namespace
