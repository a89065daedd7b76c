#pragma once
// Small tests on announced agent capabilities and on string lists.
#include <span>
#include <string>
#include <string_view>

namespace orbel::core {

inline constexpr std::string_view kResourceWorkspaceMode = "resource-workspace-v1";
inline constexpr std::string_view kCoverageFirstMode = "coverage-first-v1";
inline constexpr std::string_view kDocumentLoopMode = "document-loop-v1.2";

// Whether an element equals `value` byte for byte.
bool contains_string(std::span<const std::string> list, std::string_view value);

// Each answers whether its announced list ("resourceWorkspaceVersions",
// "coverageExecutionVersions", "clientToolLoopVersions") holds its mode tag exactly.
bool supports_resource_workspace_mode(std::span<const std::string> resource_workspace_versions);
bool supports_coverage_first_mode(std::span<const std::string> coverage_execution_versions);
bool supports_document_loop_mode(std::span<const std::string> client_tool_loop_versions);

// Whether some element is not a UUID in one of the textual forms `parse_uuid` reads
// (hyphenated, 32 plain hexadecimal digits, braced, or after "urn:uuid:"; digits in either
// case). False for an empty list.
bool contains_non_uuid(std::span<const std::string> list);

}  // namespace orbel::core
