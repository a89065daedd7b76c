/*
 * Writes integration views as compact JSON straight onto the end of a string, member by member in
 * a fixed order. The array writer calls the object writer for each view. One table of permission
 * names serves both the codec and the name lookup.
 */
#include "orbel/core/wire/local_agent_grant.hpp"

#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {

namespace {

// The names are listed without their enumerators, so they pair by position and their order must
// follow the enum.
const JsonEnum<LocalAgentPermission>& permission_enum() {
  static const JsonEnum<LocalAgentPermission> names({"read_only", "read_review_write"});
  return names;
}

// Writes the comma first, so a member must already stand in the object. That is why id is written
// by hand.
void write_key(std::string& out, std::string_view key) {
  out.push_back(',');
  write_json_string(out, key);
  out.push_back(':');
}

void write_time(std::string& out, std::string_view key, Timestamp value) {
  write_key(out, key);
  write_json_string(out, format_rfc3339_auto(value));
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(LocalAgentPermission, permission_enum)

std::string_view local_agent_permission_name(LocalAgentPermission permission) {
  return permission_enum().name_of(permission);
}

void write_local_agent_integration(std::string& out, const LocalAgentIntegrationView& view) {
  const LocalAgentIntegration& grant = view.grant;
  out.append(R"({"id":)");
  write_json_string(out, grant.id);
  write_key(out, "profileId");
  write_json_string(out, grant.profile_id);
  write_key(out, "label");
  write_json_string(out, grant.label);
  write_key(out, "permission");
  write_json_string(out, local_agent_permission_name(grant.permission));
  write_time(out, "createdAt", grant.created_at);
  write_time(out, "updatedAt", grant.updated_at);
  // Unset times are left out altogether, not written as null.
  if (grant.last_used_at) write_time(out, "lastUsedAt", *grant.last_used_at);
  if (grant.revoked_at) write_time(out, "revokedAt", *grant.revoked_at);
  write_key(out, "command");
  write_json_string(out, view.command);
  write_key(out, "codexCommand");
  write_json_string(out, view.codex_command);
  out.push_back('}');
}

void write_local_agent_integrations(std::string& out,
                                    std::span<const LocalAgentIntegrationView> views) {
  out.push_back('[');
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_local_agent_integration(out, views[i]);
  }
  out.push_back(']');
}

}  // namespace orbel::core
