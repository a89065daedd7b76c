/*
 * Turns the facts of a failure into a checked event and moves events to and from JSON. The field
 * limits are applied by the builder alone; reading JSON checks its form, not those limits. One
 * field table drives writing, reading and conversion to a JSON value, and two name tables do the
 * same for the enums. Writing uses the field table directly, while reading passes through the
 * event's codec, which leads back to it.
 */
#include "diagnostics/event.hpp"

#include <utility>

#include "diagnostics/build_info.hpp"
#include "diagnostics/runtime.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using core::JsonEnum;
using core::JsonRecord;

const JsonEnum<DiagnosticSource>& source_enum() {
  // Names are given without values, so position ties each to its enumerator: `NativePanic` is 3
  // and takes the fourth name. Change the order here and in the enum together, or stored events
  // would read back with another source.
  static const JsonEnum<DiagnosticSource> names({"native_command", "native_background",
                                                 "renderer_unhandled", "native_panic",
                                                 "legacy_import"});
  return names;
}

const JsonEnum<DiagnosticSeverity>& severity_enum() {
  static const JsonEnum<DiagnosticSeverity> names({"error", "fatal"});
  return names;
}

const JsonRecord<DiagnosticEvent>& event_record() {
  using namespace core::json;
  using E = DiagnosticEvent;
  // A field added to the struct but not here would never be written, and its key would be refused
  // on reading. Adding one as required would refuse every event stored before it existed.
  static const JsonRecord<E> record{
      "DiagnosticEvent",
      deny_unknown_fields,
      required("diagnosticId", &E::diagnostic_id),
      required("occurredAt", &E::occurred_at),
      required("category", &E::category),
      required("eventCode", &E::event_code),
      optional("userFacingCode", &E::user_facing_code),
      required("source", &E::source),
      required("severity", &E::severity),
      optional("appVersion", &E::app_version),
      optional("releaseChannel", &E::release_channel),
      optional("platform", &E::platform),
      optional("architecture", &E::architecture),
      optional("osVersion", &E::os_version),
      optional("faultFingerprint", &E::fault_fingerprint),
      optional("remoteService", &E::remote_service),
      optional("remoteRequestId", &E::remote_request_id),
      optional("clientRequestId", &E::client_request_id),
      optional("httpStatus", &E::http_status)};
  return record;
}

bool is_code_character(char c) {
  // Explicit ranges keep the answer independent of the locale, and the bytes of a multi-byte UTF-8
  // character fall outside them whether `char` is signed or not.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == ':' || c == '_';
}

// An unusable text is replaced whole: with a limit of 80, a category of 81 bytes gives "client",
// not its first 80 bytes. The fallback itself is not checked.
std::string code_or(std::string_view text, std::size_t max_bytes, std::string_view fallback) {
  return std::string(is_diagnostic_code(text, max_bytes) ? text : fallback);
}

}  // namespace

std::string_view diagnostic_source_name(DiagnosticSource source) {
  return source_enum().name_of(source);
}

std::string_view diagnostic_severity_name(DiagnosticSeverity severity) {
  return severity_enum().name_of(severity);
}

bool is_diagnostic_code(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    if (!is_code_character(c)) return false;
  }
  return true;
}

bool is_fault_fingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  // With the length fixed at 7 + 64 first, the loop sees exactly 64 characters; a trailing newline
  // makes 72 bytes and fails.
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> sanitize_diagnostic_text(std::optional<std::string> value,
                                                    std::size_t max_bytes) {
  // An id of 161 bytes against a limit of 160 is dropped, since a shortened id would look whole
  // yet match no request.
  if (value && is_diagnostic_code(*value, max_bytes)) return value;
  return std::nullopt;
}

DiagnosticEvent build_diagnostic_event(const core::Clock& clock, std::string_view category,
                                       std::string_view event_code, DiagnosticSource source,
                                       DiagnosticSeverity severity, DiagnosticContext context) {
  DiagnosticEvent event;
  // The id generator is not given `clock`, so under a substituted clock the time inside the UUID
  // need not agree with `occurred_at`.
  event.diagnostic_id = core::new_uuid_v7_string();
  event.occurred_at = core::format_rfc3339_millis(clock.now());
  event.category = code_or(category, kMaxCategoryBytes, kFallbackCategory);
  event.event_code = code_or(event_code, kMaxEventCodeBytes, kFallbackEventCode);
  event.user_facing_code =
      sanitize_diagnostic_text(std::move(context.user_facing_code), kMaxUserFacingCodeBytes);
  event.source = source;
  event.severity = severity;
  event.app_version = std::string(app_version());
  event.release_channel = std::string(kReleaseChannel);
  event.platform = std::string(build_platform());
  event.architecture = std::string(build_architecture());
  // A fingerprint needs more than the code check: "sha256:abc" is made of code characters but is
  // no full digest.
  if (context.fault_fingerprint && is_fault_fingerprint(*context.fault_fingerprint)) {
    event.fault_fingerprint = std::move(context.fault_fingerprint);
  }
  event.remote_service =
      sanitize_diagnostic_text(std::move(context.remote_service), kMaxRemoteServiceBytes);
  event.remote_request_id =
      sanitize_diagnostic_text(std::move(context.remote_request_id), kMaxRequestIdBytes);
  event.client_request_id =
      sanitize_diagnostic_text(std::move(context.client_request_id), kMaxRequestIdBytes);
  if (context.http_status && *context.http_status >= kMinHttpStatus &&
      *context.http_status <= kMaxHttpStatus) {
    event.http_status = context.http_status;
  }
  return event;
}

DiagnosticEvent build_diagnostic_event(std::string_view category, std::string_view event_code,
                                       DiagnosticSource source, DiagnosticSeverity severity,
                                       DiagnosticContext context) {
  return build_diagnostic_event(diagnostics_system_clock(), category, event_code, source, severity, std::move(context));
}

std::string serialize_diagnostic_event(const DiagnosticEvent& event) {
  std::string out;
  out.reserve(256);
  append_diagnostic_event_json(out, event);
  return out;
}

void append_diagnostic_event_json(std::string& out, const DiagnosticEvent& event) {
  event_record().write(out, event);
}

core::JsonResult<DiagnosticEvent> read_diagnostic_event(std::string_view text) {
  // The record reader would also take the positional (array) form; this form is an object only.
  core::JsonReader probe(text);
  // The probe is a separate reader, so looking ahead consumes nothing and the real read starts at
  // the first byte again.
  if (probe.peek_after_whitespace() != '{') {
    return std::unexpected(core::JsonError::custom("expected a JSON object"));
  }
  return core::read_json<DiagnosticEvent>(text);
}

}  // namespace orbel::desktop::diagnostics

namespace orbel::core {

using desktop::diagnostics::DiagnosticEvent;
using desktop::diagnostics::DiagnosticSeverity;
using desktop::diagnostics::DiagnosticSource;

JsonStatus JsonCodec<std::uint16_t>::read(JsonIn& in, std::uint16_t& out) {
  auto value = ORBEL_TRY(in.read_u64());
  // Without this check the cast would wrap: 70000 would come out as 4464. The HTTP range is not
  // tested here, so a stored 700 is read as it stands.
  if (value > 0xFFFF) {
    return std::unexpected(in.invalid_value(JsonUnexpected::unsigned_integer(value), "u16"));
  }
  out = static_cast<std::uint16_t>(value);
  return {};
}
void JsonCodec<std::uint16_t>::write(std::string& out, const std::uint16_t& value) {
  write_json_u64(out, value);
}
JsonValue JsonCodec<std::uint16_t>::to_value(const std::uint16_t& value) {
  return JsonValue(static_cast<std::uint64_t>(value));
}

JsonStatus JsonCodec<DiagnosticSource>::read(JsonIn& in, DiagnosticSource& out) {
  // The table sits in an unnamed namespace, which a qualified name reaches only within this source
  // file, so these codecs have to stay beside it.
  return desktop::diagnostics::source_enum().read(in, out);
}
void JsonCodec<DiagnosticSource>::write(std::string& out, const DiagnosticSource& value) {
  desktop::diagnostics::source_enum().write(out, value);
}
JsonValue JsonCodec<DiagnosticSource>::to_value(const DiagnosticSource& value) {
  return desktop::diagnostics::source_enum().to_value(value);
}

JsonStatus JsonCodec<DiagnosticSeverity>::read(JsonIn& in, DiagnosticSeverity& out) {
  return desktop::diagnostics::severity_enum().read(in, out);
}
void JsonCodec<DiagnosticSeverity>::write(std::string& out, const DiagnosticSeverity& value) {
  desktop::diagnostics::severity_enum().write(out, value);
}
JsonValue JsonCodec<DiagnosticSeverity>::to_value(const DiagnosticSeverity& value) {
  return desktop::diagnostics::severity_enum().to_value(value);
}

JsonStatus JsonCodec<DiagnosticEvent>::read(JsonIn& in, DiagnosticEvent& out) {
  // The enum and status fields are read through the codecs above, so one bad value among them
  // fails the whole record.
  return desktop::diagnostics::event_record().read(in, out);
}
void JsonCodec<DiagnosticEvent>::write(std::string& out, const DiagnosticEvent& value) {
  desktop::diagnostics::event_record().write(out, value);
}
JsonValue JsonCodec<DiagnosticEvent>::to_value(const DiagnosticEvent& value) {
  return desktop::diagnostics::event_record().to_value(value);
}

}  // namespace orbel::core
