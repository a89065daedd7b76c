/*
 * Linear searches over lists of strings: three functions ask whether one fixed mode constant
 * appears in a caller's version list, and a fourth looks for an entry that is not a UUID.
 */
#include "orbel/core/wire/capability_checks.hpp"

#include "orbel/core/base/ids.hpp"

namespace orbel::core {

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

// Stops at the first entry that parse_uuid rejects. An empty list gives false.
bool contains_non_uuid(std::span<const std::string> list) {
  for (const auto& item : list) {
    if (!parse_uuid(item)) return true;
  }
  return false;
}

}  // namespace orbel::core
