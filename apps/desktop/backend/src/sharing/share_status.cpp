/*
 * Turns a stored share row into the status the front end reads, writes that status as JSON, and
 * takes the token out of a share URL. The url is dropped while the status is built, so the writer
 * tests only whether one is present.
 */
#include "sharing/share_status.hpp"

#include <algorithm>

#include "orbel/core/json/json_writer.hpp"
#include "orbel/net/url.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "sharing/share_characters.hpp"

namespace orbel::desktop::sharing {

bool is_active_share_status(const storage::DocumentShareRecord& record) {
  return record.status == "active";
}

DocumentShareStatus document_share_status(const storage::DocumentShareRecord& record,
                                          std::int64_t current_revision) {
  // Filled by position, so the order must follow the fields of DocumentShareStatus. With revision
  // 4 published, a current revision of 5 sets the last field and 4 leaves it false.
  return {record.document_id,
          record.status,
          is_active_share_status(record) ? std::optional(record.share_url) : std::nullopt,
          record.published_revision,
          record.published_at,
          current_revision > record.published_revision};
}

std::optional<std::string> share_capability_token(std::string_view share_url) {
  auto url = net::parse_url(share_url);
  if (!url) return std::nullopt;
  const std::string_view path = url->path;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the segment. A
  // path ending in a slash gives an empty segment, which the length check refuses.
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  const auto token_char = [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; };
  if (segment.size() != 43 || !std::ranges::all_of(segment, token_char)) return std::nullopt;
  return std::string(segment);
}

void write_document_share_status(std::string& out, const DocumentShareStatus& status) {
  out += "{\"documentId\":";
  core::write_json_string(out, status.document_id);
  out += ",\"status\":";
  core::write_json_string(out, status.status);
  if (status.url) {
    out += ",\"url\":";
    core::write_json_string(out, *status.url);
  }
  out += ",\"publishedRevision\":";
  out += std::to_string(status.published_revision);
  out += ",\"publishedAt\":";
  core::write_json_string(out, core::format_rfc3339_auto(status.published_at));
  out += ",\"hasUnpublishedChanges\":";
  out += status.has_unpublished_changes ? "true" : "false";
  out += '}';
}

}  // namespace orbel::desktop::sharing
