/*
 * Checks how a diagnostic event is built, written as JSON and read back. The builder tests run on
 * a fake clock set to one fixed instant, so the expected time can be a literal. They show that the
 * builder repairs its input: a bad category or event code gets a fallback, and a bad context fact
 * is dropped. The JSON tests mostly start from events filled in by hand, which keeps the expected
 * text independent of the build. Unlike the builder, the reader refuses a malformed record as a
 * whole.
 */
#include "diagnostics/event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/build_info.hpp"
#include "diagnostics_test_support.hpp"
#include "orbel/core/base/ids.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using testing::test_now;

// The form the builder accepts: the lowercase prefix and exactly 64 lowercase hex digits, 71 bytes
// in all. The fingerprint rows below each break one part of it.
const std::string kFingerprint = "sha256:" + std::string(64, 'a');

// Fixes source and severity so that a test varies only the category, the code and the context.
DiagnosticEvent built(std::string_view category, std::string_view event_code,
                      DiagnosticContext context = {}) {
  // Each call makes its own clock at the same instant, so two built events share their time and
  // can differ only in what the builder adds, such as the id.
  core::FakeClock clock(test_now());
  return build_diagnostic_event(clock, category, event_code, DiagnosticSource::NativeCommand,
                                DiagnosticSeverity::Error, std::move(context));
}

// A category that fails is replaced whole, not cut: 81 bytes of 'c' give "client", not the first
// 80. Empty text, a space, a non-ASCII byte and a trailing newline after a good code all lead to
// the same fallback.
TEST(DiagnosticEventBuilder, KeepsCategoryOnlyWhenItIsACodeOfAtMost80Bytes) {
  struct Case {
    std::string category;
    std::string expected;
  } cases[] = {
      {"startup_storage", "startup_storage"},
      {"a+b-c.d:e_f9Z", "a+b-c.d:e_f9Z"},
      {std::string(80, 'c'), std::string(80, 'c')},
      {std::string(81, 'c'), "client"},
      {"", "client"},
      {"startup storage", "client"},
      {"caf\xC3\xA9", "client"},
      {"runtime\n", "client"},
  };
  // Five rows expect the same "client", so the input is printed to tell which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(built(c.category, "x").category, c.expected) << c.category;
  }
}

// The same rule with a longer limit and a fallback of its own. The category "c" is valid, so only
// the event code is under test.
TEST(DiagnosticEventBuilder, KeepsEventCodeOnlyWhenItIsACodeOfAtMost120Bytes) {
  EXPECT_EQ(built("c", std::string(120, 'e')).event_code, std::string(120, 'e'));
  EXPECT_EQ(built("c", std::string(121, 'e')).event_code, "unknown_error");
  EXPECT_EQ(built("c", "").event_code, "unknown_error");
  EXPECT_EQ(built("c", "bad code").event_code, "unknown_error");
}

// Each fact is judged alone: a 41-byte remote service disappears while the request id beside it
// stays. An expected value of {} means that no fact survived.
TEST(DiagnosticEventBuilder, DropsContextFactsThatBreakTheirLimitsWithoutShorteningThem) {
  struct Case {
    const char* what;
    DiagnosticContext context;
    DiagnosticContext expected;  // the facts the event keeps
  } cases[] = {
      {"user-facing code of 120 kept", {.user_facing_code = std::string(120, 'U')},
       {.user_facing_code = std::string(120, 'U')}},
      {"user-facing code of 121 dropped", {.user_facing_code = std::string(121, 'U')}, {}},
      {"remote service of 41 dropped, its request id kept",
       {.remote_service = std::string(41, 's'), .remote_request_id = "req-1"},
       {.remote_request_id = "req-1"}},
      {"request ids of 160 kept, 161 dropped",
       {.remote_request_id = std::string(160, 'r'), .client_request_id = std::string(161, 'q')},
       {.remote_request_id = std::string(160, 'r')}},
      {"lowercase fingerprint kept", {.fault_fingerprint = kFingerprint},
       {.fault_fingerprint = kFingerprint}},
      {"uppercase digits dropped", {.fault_fingerprint = "sha256:" + std::string(64, 'A')}, {}},
      {"63 digits dropped", {.fault_fingerprint = "sha256:" + std::string(63, 'a')}, {}},
      {"capital prefix dropped", {.fault_fingerprint = "SHA256:" + std::string(64, 'a')}, {}},
      {"httpStatus 99 dropped", {.http_status = 99}, {}},
      {"httpStatus 100 kept", {.http_status = 100}, {.http_status = 100}},
      {"httpStatus 599 kept", {.http_status = 599}, {.http_status = 599}},
      {"httpStatus 600 dropped", {.http_status = 600}, {}},
  };
  for (const Case& c : cases) {
    DiagnosticEvent event = built("c", "e", c.context);
    // Filled by position, so the order must match the declaration of DiagnosticContext. Swapping
    // two of the text fields would still compile but compare the wrong facts.
    DiagnosticContext kept{event.user_facing_code,  event.fault_fingerprint,
                           event.remote_service,    event.remote_request_id,
                           event.client_request_id, event.http_status};
    EXPECT_EQ(kept, c.expected) << c.what;
  }
}

TEST(DiagnosticEventBuilder, FillsIdTimeAndTheBuildsValues) {
  DiagnosticEvent event = built("runtime", "state_lock_poisoned");
  auto id = core::parse_uuid(event.diagnostic_id);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->version(), 7u);
  // Parsing and printing the id gives the same text, so the event already holds it in canonical
  // form.
  EXPECT_EQ(id->to_string(), event.diagnostic_id);
  EXPECT_EQ(event.occurred_at, "2025-06-01T08:15:30.123Z");
  EXPECT_EQ(event.app_version, std::string(app_version()));
  // The channel and platform are literals, so this test passes only in a stable Linux build;
  // version and architecture follow the build.
  EXPECT_EQ(event.release_channel, "stable");
  EXPECT_EQ(event.platform, "linux");
  EXPECT_EQ(event.architecture, std::string(build_architecture()));
  EXPECT_EQ(event.os_version, std::nullopt);
  // Both events carry the same clock time, so the ids must differ by more than their timestamp.
  EXPECT_NE(built("runtime", "x").diagnostic_id, event.diagnostic_id);
}

// Gives a value to each key the JSON tests expect. A new event field should be set here too, or
// the round trip would compare it only in its default state.
DiagnosticEvent full_event() {
  DiagnosticEvent event;
  event.diagnostic_id = "0190a4c5-7d2e-7a00-8000-000000000001";
  event.occurred_at = "2025-06-01T08:15:30.123Z";
  event.category = "workspace_sync";
  event.event_code = "sync_remote_rejected";
  event.user_facing_code = "SYNC_REQUEST_REJECTED";
  event.source = DiagnosticSource::NativeCommand;
  event.severity = DiagnosticSeverity::Error;
  event.app_version = "0.1.64";
  event.release_channel = "stable";
  event.platform = "linux";
  event.architecture = "x86_64";
  event.os_version = "6.1";
  event.fault_fingerprint = kFingerprint;
  event.remote_service = "control-plane";
  event.remote_request_id = "r-1";
  event.client_request_id = "c-1";
  event.http_status = 503;
  return event;
}

TEST(DiagnosticEventJson, WritesEveryKeyInDeclaredOrderAndLeavesAbsentOnesOut) {
  // Compares the whole text, so key order counts. The fingerprint's quotes sit in the raw strings
  // on either side of it.
  EXPECT_EQ(serialize_diagnostic_event(full_event()),
            R"({"diagnosticId":"0190a4c5-7d2e-7a00-8000-000000000001",)"
            R"("occurredAt":"2025-06-01T08:15:30.123Z","category":"workspace_sync",)"
            R"("eventCode":"sync_remote_rejected","userFacingCode":"SYNC_REQUEST_REJECTED",)"
            R"("source":"native_command","severity":"error","appVersion":"0.1.64",)"
            R"("releaseChannel":"stable","platform":"linux","architecture":"x86_64",)"
            R"("osVersion":"6.1","faultFingerprint":")" +
                kFingerprint +
                R"(","remoteService":"control-plane","remoteRequestId":"r-1",)"
                R"("clientRequestId":"c-1","httpStatus":503})");

  // Sets only the six required fields. The version, channel, platform and architecture are left
  // unset, and their keys must be missing too, not written as null or empty text.
  DiagnosticEvent minimal;
  minimal.diagnostic_id = "id";
  minimal.occurred_at = "t";
  minimal.category = "c";
  minimal.event_code = "e";
  minimal.source = DiagnosticSource::LegacyImport;
  minimal.severity = DiagnosticSeverity::Fatal;
  EXPECT_EQ(serialize_diagnostic_event(minimal),
            R"({"diagnosticId":"id","occurredAt":"t","category":"c","eventCode":"e",)"
            R"("source":"legacy_import","severity":"fatal"})");

  // A built event: no osVersion, no null anywhere.
  std::string json = serialize_diagnostic_event(built("runtime", "x"));
  EXPECT_EQ(json.find("osVersion"), std::string::npos);
  EXPECT_EQ(json.find("null"), std::string::npos);
}

TEST(DiagnosticEventJson, ReadsItsOwnFormBack) {
  DiagnosticEvent event = full_event();
  auto read = read_diagnostic_event(serialize_diagnostic_event(event));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, event);

  // Spaces around the object are allowed, and a null optional reads as absent, although the writer
  // leaves such keys out.
  auto with_nulls = read_diagnostic_event(
      R"( {"diagnosticId":"i","occurredAt":"t","category":"c","eventCode":"e",)"
      R"("source":"native_panic","severity":"fatal","osVersion":null,"httpStatus":null} )");
  ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error().to_string();
  EXPECT_EQ(with_nulls->os_version, std::nullopt);
  EXPECT_EQ(with_nulls->http_status, std::nullopt);
  EXPECT_EQ(with_nulls->source, DiagnosticSource::NativePanic);
}

TEST(DiagnosticEventJson, RefusesAnythingButTheExactRecord) {
  // Together, head and tail hold the six required keys and form a valid record once wrapped in
  // braces. Each object row breaks one thing, so a refusal can be traced to that change.
  const std::string head = R"("diagnosticId":"i","occurredAt":"t","category":"c","eventCode":"e")";
  const std::string tail = R"("source":"native_command","severity":"error")";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"extra key", "{" + head + "," + tail + R"(,"extra":1})"},
      {"duplicate key", "{" + head + "," + tail + R"(,"category":"c"})"},
      {"duplicate optional given as null first",
       "{" + head + "," + tail + R"(,"osVersion":null,"osVersion":"x"})"},
      {"missing source", "{" + head + R"(,"severity":"error"})"},
      {"missing diagnosticId",
       R"({"occurredAt":"t","category":"c","eventCode":"e",)" + tail + "}"},
      {"required given as null",
       R"({"diagnosticId":null,"occurredAt":"t","category":"c","eventCode":"e",)" + tail + "}"},
      {"unknown source", "{" + head + R"(,"source":"native","severity":"error"})"},
      {"unknown severity", "{" + head + R"(,"source":"native_command","severity":"warn"})"},
      {"httpStatus as text", "{" + head + "," + tail + R"(,"httpStatus":"200"})"},
      {"httpStatus as float", "{" + head + "," + tail + R"(,"httpStatus":200.0})"},
      {"httpStatus above 65535", "{" + head + "," + tail + R"(,"httpStatus":65536})"},
      {"httpStatus negative", "{" + head + "," + tail + R"(,"httpStatus":-1})"},
      {"category as number", R"({"diagnosticId":"i","occurredAt":"t","category":1,)"
                             R"("eventCode":"e",)" + tail + "}"},
      {"array form", R"(["i","t","c","e",null,"native_command","error"])"},
      {"trailing text", "{" + head + "," + tail + "} x"},
      {"two objects", "{" + head + "," + tail + "}{}"},
      {"empty", ""},
  };
  // A null followed by a value for the same key must still count as a duplicate, so checking
  // whether the field is already set would not be enough. A whole number written as 200.0 is
  // refused as well.
  for (const Case& c : cases) {
    EXPECT_FALSE(read_diagnostic_event(c.text).has_value()) << c.what << ": " << c.text;
  }
  // The largest unsigned 16-bit value is accepted, while 65536 in the table above is refused.
  auto edge = read_diagnostic_event("{" + head + "," + tail + R"(,"httpStatus":65535})");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->http_status, 65535);
  // The reader keeps what it finds; limits are the builder's business.
  auto zero = read_diagnostic_event("{" + head + "," + tail + R"(,"httpStatus":0})");
  ASSERT_TRUE(zero.has_value());
  // Zero is a present value, distinct from the absent status that a null gives.
  EXPECT_EQ(zero->http_status, 0);
}

}  // namespace
}  // namespace orbel::desktop::diagnostics
