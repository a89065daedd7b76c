#include "orbel/core/wire/capability_checks.hpp"

namespace orbel::core {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool contains_string(std::span<const std::string> list, std::string_view value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

bool supports_resource_workspace_mode(std::span<const std::string> resource_workspace_versions) {
  return contains_string(resource_workspace_versions, kResourceWorkspaceMode);
}
bool supports_coverage_first_mode(std::span<const std::string> coverage_execution_versions) {
  return contains_string(coverage_execution_versions, kCoverageFirstMode);
}
bool supports_document_loop_mode(std::span<const std::string> client_tool_loop_versions) {
  return contains_string(client_tool_loop_versions, kDocumentLoopMode);
}

bool is_textual_uuid(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated_uuid(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return is_hyphenated_uuid(text.substr(kUrn.size()));
  return is_hyphenated_uuid(text);
}

bool contains_non_uuid(std::span<const std::string> list) {
  for (const auto& item : list) {
    if (!is_textual_uuid(item)) return true;
  }
  return false;
}

}  // namespace orbel::core
