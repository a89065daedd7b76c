/*
 * Reads the JSON bodies of the cloud service into typed values and writes the organization and
 * document lists back out as JSON. A body passes through read_record with the record of its
 * envelope, whose members are read through the JsonCodec specializations below; the public readers
 * then hand out the content without the envelope where it has a single member. A failed read gives
 * an empty optional, except for the error envelope, which falls back to a default one. The writers
 * clean the descriptive text, so the readers return it as received.
 */
#include "cloud/cloud_records.hpp"

#include <utility>

#include "cloud/cloud_error.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::cloud {

namespace {

struct SessionEnvelope {
  SessionWire session;
};
struct OrganizationsEnvelope {
  std::vector<CloudOrganization> organizations;
};
struct DocumentsEnvelope {
  std::vector<CloudDocumentReference> documents;
};
struct MirrorEnvelope {
  MirrorDocumentWire document;
};

}  // namespace

// Declared ahead of their definitions because the codec specializations take the addresses of
// these functions as template arguments.
const core::JsonRecord<CloudOrganization>& cloud_organization_record();
const core::JsonRecord<CloudDocumentReference>& cloud_document_record();
const core::JsonRecord<SessionWire>& session_wire_record();
const core::JsonRecord<MirrorDocumentWire>& mirror_document_record();

}  // namespace orbel::desktop::cloud

namespace orbel::core {
// The specializations have to come before the record definitions: C++ requires an explicit
// specialization to be declared before the first use that would instantiate the general template.
template <>
struct JsonCodec<desktop::cloud::CloudOrganization>
    : JsonRecordCodec<desktop::cloud::CloudOrganization,
                      &desktop::cloud::cloud_organization_record> {};
template <>
struct JsonCodec<desktop::cloud::CloudDocumentReference>
    : JsonRecordCodec<desktop::cloud::CloudDocumentReference,
                      &desktop::cloud::cloud_document_record> {};
template <>
struct JsonCodec<desktop::cloud::SessionWire>
    : JsonRecordCodec<desktop::cloud::SessionWire, &desktop::cloud::session_wire_record> {};
template <>
struct JsonCodec<desktop::cloud::MirrorDocumentWire>
    : JsonRecordCodec<desktop::cloud::MirrorDocumentWire, &desktop::cloud::mirror_document_record> {
};
}  // namespace orbel::core

namespace orbel::desktop::cloud {

using namespace core::json;

// The record is a function-local static: built on the first call, with thread-safe initialization,
// and alive until the program ends, so the returned reference can be kept. The other record
// functions work the same way.
const core::JsonRecord<CloudOrganization>& cloud_organization_record() {
  using R = CloudOrganization;
  static const core::JsonRecord<R> record{"CloudOrganization", required("id", &R::id),
                                          required("name", &R::name), required("role", &R::role),
                                          deny_unknown_fields};
  return record;
}

const core::JsonRecord<CloudDocumentReference>& cloud_document_record() {
  using R = CloudDocumentReference;
  // The quoted names are the wire names and must match the service's spelling, while the C++
  // fields may differ, as with "sizeBytes" and size_bytes. cloud_documents_json spells the same
  // nine names again, so a renamed member has to be changed in both places.
  static const core::JsonRecord<R> record{"CloudDocumentReference",
                                          required("id", &R::id),
                                          required("title", &R::title),
                                          required("originalFilename", &R::original_filename),
                                          required("mimeType", &R::mime_type),
                                          required("sizeBytes", &R::size_bytes),
                                          required("sha256", &R::sha256),
                                          required("status", &R::status),
                                          required("updatedAt", &R::updated_at),
                                          required("source", &R::source),
                                          deny_unknown_fields};
  return record;
}

const core::JsonRecord<SessionWire>& session_wire_record() {
  using R = SessionWire;
  static const core::JsonRecord<R> record{
      "SessionWire", required("token", &R::token), required("tokenType", &R::token_type),
      required("expiresAt", &R::expires_at), deny_unknown_fields};
  return record;
}

const core::JsonRecord<MirrorDocumentWire>& mirror_document_record() {
  using R = MirrorDocumentWire;
  // Unlike the session, organization and document records, this one does not set
  // deny_unknown_fields, so it asks for the two members used here without refusing a document that
  // carries more.
  static const core::JsonRecord<R> record{"MirrorDocumentWire", required("id", &R::id),
                                          required("contentVersion", &R::content_version)};
  return record;
}

namespace {

const core::JsonRecord<SessionEnvelope>& session_envelope_record() {
  static const core::JsonRecord<SessionEnvelope> record{
      "SessionEnvelope", required("session", &SessionEnvelope::session), deny_unknown_fields};
  return record;
}
const core::JsonRecord<OrganizationsEnvelope>& organizations_envelope_record() {
  static const core::JsonRecord<OrganizationsEnvelope> record{
      "OrganizationsEnvelope", required("organizations", &OrganizationsEnvelope::organizations),
      deny_unknown_fields};
  return record;
}
const core::JsonRecord<ProvisionEnvelope>& provision_envelope_record() {
  static const core::JsonRecord<ProvisionEnvelope> record{
      "ProvisionEnvelope", required("created", &ProvisionEnvelope::created),
      required("organizations", &ProvisionEnvelope::organizations), deny_unknown_fields};
  return record;
}
const core::JsonRecord<DocumentsEnvelope>& documents_envelope_record() {
  static const core::JsonRecord<DocumentsEnvelope> record{
      "DocumentsEnvelope", required("documents", &DocumentsEnvelope::documents),
      deny_unknown_fields};
  return record;
}
const core::JsonRecord<MirrorEnvelope>& mirror_envelope_record() {
  // Open to further members for the same reason as the document inside it.
  static const core::JsonRecord<MirrorEnvelope> record{
      "MirrorEnvelope", required("document", &MirrorEnvelope::document)};
  return record;
}
const core::JsonRecord<ErrorEnvelope>& error_envelope_record() {
  // Both members are optional, so an error body with just one of them is still usable. Their order
  // matters for the positional form: the code comes first, then the message.
  static const core::JsonRecord<ErrorEnvelope> record{"ErrorEnvelope",
                                                      optional("error", &ErrorEnvelope::error),
                                                      optional("message", &ErrorEnvelope::message)};
  return record;
}

// The record function is a template argument, so the lambda needs no capture and gets the output
// object through the untyped target pointer. The cast is valid because &out, a T*, is what is
// passed in.
template <class T, const core::JsonRecord<T>& (*Declaration)()>
std::optional<T> read_record(std::string_view body) {
  T out{};
  const auto read = core::read_json_text(
      body, core::JsonReadOptions{},
      [](core::JsonIn& in, void* target) {
        return Declaration().read(in, *static_cast<T*>(target));
      },
      &out);
  // A read can fail after some members were filled; out is dropped then, so callers do not see a
  // half-read record.
  if (!read) return std::nullopt;
  return out;
}

// The first byte of the value, after blanks.
int first_byte(std::string_view body) {
  for (const char c : body) {
    // The cast keeps bytes from 0x80 up positive. With a signed char, 0xFF would become -1 and
    // look like the result for an empty or blank body.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
  }
  return -1;
}

}  // namespace

// Empty when the body does not fit the record. The explicit move is needed because a member of a
// local object is not moved by a plain return.
std::optional<SessionWire> read_session_envelope(std::string_view body) {
  auto envelope = read_record<SessionEnvelope, &session_envelope_record>(body);
  if (!envelope) return std::nullopt;
  return std::move(envelope->session);
}

// An empty optional means an unreadable body, while a readable body without organizations gives an
// empty list; callers have to keep the two apart.
std::optional<std::vector<CloudOrganization>> read_organizations_envelope(std::string_view body) {
  auto envelope = read_record<OrganizationsEnvelope, &organizations_envelope_record>(body);
  if (!envelope) return std::nullopt;
  return std::move(envelope->organizations);
}

// Returned whole, since the created flag is needed beside the organizations.
std::optional<ProvisionEnvelope> read_provision_envelope(std::string_view body) {
  return read_record<ProvisionEnvelope, &provision_envelope_record>(body);
}

std::optional<std::vector<CloudDocumentReference>> read_documents_envelope(std::string_view body) {
  auto envelope = read_record<DocumentsEnvelope, &documents_envelope_record>(body);
  if (!envelope) return std::nullopt;
  return std::move(envelope->documents);
}

std::optional<MirrorDocumentWire> read_mirror_envelope(std::string_view body) {
  auto envelope = read_record<MirrorEnvelope, &mirror_envelope_record>(body);
  if (!envelope) return std::nullopt;
  return std::move(envelope->document);
}

ErrorEnvelope read_error_envelope(std::string_view body) {
  // The positional form must hold both members, null or not; the record reader would take a
  // shorter array.
  if (first_byte(body) == '[') {
    // This parse only counts the elements; the record reader below parses the body again. For
    // example, ["CODE"] has one element and gives the default envelope, while ["CODE",null] goes
    // on to the reader.
    auto value = core::parse_json(body);
    if (!value || !value->is_array() || value->as_array().size() != 2) return {};
  }
  auto envelope = read_record<ErrorEnvelope, &error_envelope_record>(body);
  // An unreadable error body is not a failure of its own: the caller gets a default envelope and
  // can still report the rejection.
  return envelope ? std::move(*envelope) : ErrorEnvelope{};
}

// Tests the syntax alone; the parsed value is thrown away, and any kind of value passes, not just
// an object.
bool is_single_json_value(std::string_view body) { return core::parse_json(body).has_value(); }

std::string cloud_organizations_json(const std::vector<CloudOrganization>& organizations) {
  std::string out = "[";
  bool first = true;
  for (const auto& organization : organizations) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"id\":";
    // The id is written as read, escaped but not cleaned: removing or cutting characters could
    // leave an id the service no longer knows. Name and role are for display and are cleaned.
    core::write_json_string(out, organization.id);
    out += ",\"name\":";
    core::write_json_string(out, clean_cloud_text(organization.name));
    out += ",\"role\":";
    core::write_json_string(out, clean_cloud_text(organization.role));
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string cloud_documents_json(const std::vector<CloudDocumentReference>& documents) {
  std::string out = "[";
  bool first = true;
  for (const auto& document : documents) {
    // The comma goes before every element but the first, so an empty list gives "[]" and two
    // documents give "[{...},{...}]".
    if (!first) out.push_back(',');
    first = false;
    out += "{\"id\":";
    core::write_json_string(out, document.id);
    out += ",\"title\":";
    core::write_json_string(out, clean_cloud_text(document.title));
    out += ",\"originalFilename\":";
    core::write_json_string(out, clean_cloud_text(document.original_filename));
    out += ",\"mimeType\":";
    core::write_json_string(out, clean_cloud_text(document.mime_type));
    out += ",\"sizeBytes\":";
    core::write_json_i64(out, document.size_bytes);
    out += ",\"sha256\":";
    // Like the id and updatedAt, the hash bypasses clean_cloud_text and keeps its exact value.
    core::write_json_string(out, document.sha256);
    out += ",\"status\":";
    core::write_json_string(out, clean_cloud_text(document.status));
    out += ",\"updatedAt\":";
    core::write_json_string(out, document.updated_at);
    out += ",\"source\":";
    // Objects of a value keep their members sorted by name, a repeated name with its last value.
    core::write_json_value(out, document.source);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace orbel::desktop::cloud
