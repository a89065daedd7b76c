#pragma once
// The records the cloud integration service answers in, read strictly (every member of a strict
// record known, none repeated, integers written as integers) or leniently (unknown members
// skipped), as an object or as an array of the member values in declared order; and the JSON in
// which organisations and cloud documents are handed on to the front end.
//
// Reading tests types only; lengths, formats and allowed values are the client's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::cloud {

struct CloudOrganization {
  std::string id;
  std::string name;
  std::string role;
};

struct CloudDocumentReference {
  std::string id;
  std::string title;
  std::string original_filename;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string status;
  std::string updated_at;
  core::JsonValue source;  // any JSON value, null included
};

struct SessionWire {
  std::string token;
  std::string token_type;
  std::string expires_at;
};

struct ProvisionEnvelope {
  bool created = false;
  std::vector<CloudOrganization> organizations;
};

struct MirrorDocumentWire {
  std::string id;
  std::int64_t content_version = 0;
};

struct ErrorEnvelope {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// Each answers nothing when the body is unreadable as that record.
std::optional<SessionWire> read_session_envelope(std::string_view body);
std::optional<std::vector<CloudOrganization>> read_organizations_envelope(std::string_view body);
std::optional<ProvisionEnvelope> read_provision_envelope(std::string_view body);
std::optional<std::vector<CloudDocumentReference>> read_documents_envelope(std::string_view body);
std::optional<MirrorDocumentWire> read_mirror_envelope(std::string_view body);
// An unreadable body reads as an envelope with neither member.
ErrorEnvelope read_error_envelope(std::string_view body);
// Whether `body` is one JSON value (with blanks around it) of any kind.
bool is_single_json_value(std::string_view body);

// {"id":..,"name":..,"role":..} per organisation, in a JSON array.
std::string cloud_organizations_json(const std::vector<CloudOrganization>& organizations);
// The nine members of each document in declared order, `source` with every object's members
// sorted by name, in a JSON array.
std::string cloud_documents_json(const std::vector<CloudDocumentReference>& documents);

}  // namespace orbel::desktop::cloud
