#pragma once
// A local agent grant: what one external agent program on this computer may do in one workspace
// profile, as read from the profile's database and as the front end receives it.
//
// JSON form of a served grant (compact, members in this order):
//   {"id":..,"profileId":..,"label":..,"permission":"read_only","createdAt":..,"updatedAt":..,
//    "lastUsedAt":..,"revokedAt":..,"command":..,"codexCommand":..}
// `lastUsedAt` and `revokedAt` are left out when there is none. Times are RFC 3339 in UTC with
// "Z" and no fraction, or the fewest of 3, 6 or 9 digits that hold it exactly. A list of grants
// is a JSON array of such objects.
//
// `LocalAgentPermission` is read from its exact name or from {"name":null}; anything else is
// refused (for an IPC argument: the command layer's argument error).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

// "read_only" or "read_review_write" (edits become proposals the user reviews).
enum class LocalAgentPermission : std::uint8_t { ReadOnly, ReadReviewWrite };
std::string_view local_agent_permission_name(LocalAgentPermission permission);

// One grant as stored. The grant secret is never part of it.
struct LocalAgentIntegration {
  std::string id;
  std::string profile_id;
  std::string label;
  LocalAgentPermission permission = LocalAgentPermission::ReadOnly;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_used_at;
  std::optional<Timestamp> revoked_at;
  friend bool operator==(const LocalAgentIntegration&, const LocalAgentIntegration&) = default;
};

// One grant as served: the stored grant and the two command lines that register its bridge.
struct LocalAgentIntegrationView {
  LocalAgentIntegration grant;
  std::string command;        // starts the local-agent bridge for this grant
  std::string codex_command;  // adds that bridge to the Codex agent's MCP servers
  friend bool operator==(const LocalAgentIntegrationView&,
                         const LocalAgentIntegrationView&) = default;
};

// Appends the served form of one grant, or the JSON array of a list of them.
void write_local_agent_integration(std::string& out, const LocalAgentIntegrationView& view);
void write_local_agent_integrations(std::string& out,
                                    std::span<const LocalAgentIntegrationView> views);

ORBEL_DECLARE_JSON_CODEC(LocalAgentPermission)

}  // namespace orbel::core
