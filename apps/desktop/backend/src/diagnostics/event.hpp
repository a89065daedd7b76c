#pragma once
// Diagnostic events: the one record in which the application keeps every failure that a user or
// a maintainer must be able to trace (a failed command, failed background work, a front-end
// fault, a crash).
//
// An event is built once by `build_diagnostic_event`, which applies the field limits below, and
// is then only copied around: stored in the diagnostics outbox, appended to the line file,
// written as the crash file and uploaded. All of those use the one compact JSON form of
// `serialize_diagnostic_event`; `read_diagnostic_event` reads it back strictly.
//
// Code texts ("code characters") are made of ASCII letters, digits and "+", "-", ".", ":", "_".
// The builder never refuses a caller's text: an unusable category becomes "client", an unusable
// event code "unknown_error", and an unusable optional fact is left out (never shortened), so
// that recording works with whatever a failing code path has at hand.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::desktop::diagnostics {

// Where an event arose. The JSON form is the snake_case name; the order is fixed.
enum class DiagnosticSource : std::uint8_t {
  NativeCommand,      // "native_command": an IPC command failed
  NativeBackground,   // "native_background": start-up, background or clean-up work failed
  RendererUnhandled,  // "renderer_unhandled": the front end reported a fault it could not handle
  NativePanic,        // "native_panic": the process panicked (crash records)
  LegacyImport,       // "legacy_import": a line of an older line file that named no source
};

// How bad it was: "error", or "fatal" for crashes.
enum class DiagnosticSeverity : std::uint8_t { Error, Fatal };

std::string_view diagnostic_source_name(DiagnosticSource source);
std::string_view diagnostic_severity_name(DiagnosticSeverity severity);

// Field limits in bytes (code characters are one byte each).
inline constexpr std::size_t kMaxCategoryBytes = 80;
inline constexpr std::size_t kMaxEventCodeBytes = 120;
inline constexpr std::size_t kMaxUserFacingCodeBytes = 120;
inline constexpr std::size_t kMaxRemoteServiceBytes = 40;
inline constexpr std::size_t kMaxRequestIdBytes = 160;
inline constexpr std::uint16_t kMinHttpStatus = 100;
inline constexpr std::uint16_t kMaxHttpStatus = 599;

inline constexpr std::string_view kFallbackCategory = "client";
inline constexpr std::string_view kFallbackEventCode = "unknown_error";
inline constexpr std::string_view kReleaseChannel = "stable";

// The optional facts a caller attaches to an event, usually with designated initializers
// ({.user_facing_code = "LOCAL_STATE_UNAVAILABLE"}). An empty context has all of them absent.
// The builder checks each one against the limits of the event; the context itself is free.
struct DiagnosticContext {
  // The error code the user was shown.
  std::optional<std::string> user_facing_code = std::nullopt;
  // "sha256:" + 64 lowercase hex digits.
  std::optional<std::string> fault_fingerprint = std::nullopt;
  // The service a failed request went to, the id it returned and the id this client sent.
  std::optional<std::string> remote_service = std::nullopt;
  std::optional<std::string> remote_request_id = std::nullopt;
  std::optional<std::string> client_request_id = std::nullopt;
  // The HTTP status of the failed request.
  std::optional<std::uint16_t> http_status = std::nullopt;

  friend bool operator==(const DiagnosticContext&, const DiagnosticContext&) = default;
};

// The stored, written and uploaded record. Members are in the order of the JSON form.
//
// Only the builder applies the limits; an event read back from disk holds whatever it held and
// is checked by `is_storable_diagnostic_event` (store.hpp) before it is stored again.
struct DiagnosticEvent {
  std::string diagnostic_id;  // a UUID v7, 36 lowercase characters
  std::string occurred_at;    // UTC, RFC 3339 with three fraction digits and "Z"
  std::string category;
  std::string event_code;
  std::optional<std::string> user_facing_code;
  DiagnosticSource source = DiagnosticSource::NativeBackground;
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  std::optional<std::string> app_version;
  std::optional<std::string> release_channel;
  std::optional<std::string> platform;
  std::optional<std::string> architecture;
  std::optional<std::string> os_version;  // never set by the builder; kept when read
  std::optional<std::string> fault_fingerprint;
  std::optional<std::string> remote_service;
  std::optional<std::string> remote_request_id;
  std::optional<std::string> client_request_id;
  std::optional<std::uint16_t> http_status;

  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

// True when `text` is 1 to `max_bytes` bytes, each a code character.
bool is_diagnostic_code(std::string_view text, std::size_t max_bytes);

// True for exactly "sha256:" followed by 64 digits 0-9 or a-f (71 bytes; uppercase refused).
bool is_fault_fingerprint(std::string_view text);

// `value` when it holds a code text of at most `max_bytes` bytes, else absent.
std::optional<std::string> sanitize_diagnostic_text(std::optional<std::string> value,
                                                    std::size_t max_bytes);

// Builds an event with a fresh UUID v7 and the current time of `clock`, the caller's texts
// checked as described at the top of this file, `httpStatus` kept only within 100..599, and the
// build's version, release channel ("stable"), platform ("linux") and architecture. Never fails.
DiagnosticEvent build_diagnostic_event(const core::Clock& clock, std::string_view category,
                                       std::string_view event_code, DiagnosticSource source,
                                       DiagnosticSeverity severity, DiagnosticContext context);
// As above, on the system clock.
DiagnosticEvent build_diagnostic_event(std::string_view category, std::string_view event_code,
                                       DiagnosticSource source, DiagnosticSeverity severity,
                                       DiagnosticContext context = {});

// The compact JSON form: members in declared order, absent ones left out (never null),
// `httpStatus` a number, every other value a string. Cannot fail.
std::string serialize_diagnostic_event(const DiagnosticEvent& event);
// Appends the same form to `out`.
void append_diagnostic_event_json(std::string& out, const DiagnosticEvent& event);

// Reads the JSON form strictly: one object with keys among the 17 of the record, each at most
// once; diagnosticId, occurredAt, category, eventCode, source and severity required; optional
// keys may be missing or null (absent); wrong JSON types, unknown source or severity names and
// an httpStatus outside 0..65535 refuse the record. Only whitespace may surround the object.
core::JsonResult<DiagnosticEvent> read_diagnostic_event(std::string_view text);

}  // namespace orbel::desktop::diagnostics

namespace orbel::core {

// An unsigned 16-bit number: a JSON integer 0..65535 ("invalid value: integer `n`, expected u16").
ORBEL_DECLARE_JSON_CODEC(std::uint16_t)

// The JSON form described above; the record codec refuses unknown keys.
ORBEL_DECLARE_JSON_CODEC(orbel::desktop::diagnostics::DiagnosticSource)
ORBEL_DECLARE_JSON_CODEC(orbel::desktop::diagnostics::DiagnosticSeverity)
ORBEL_DECLARE_JSON_CODEC(orbel::desktop::diagnostics::DiagnosticEvent)

}  // namespace orbel::core
