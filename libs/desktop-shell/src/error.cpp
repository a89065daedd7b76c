/*
 * Builds ShellError values, pairing a kind that code can branch on with text for people.
 */
#include "orbel/shell/error.hpp"

#include <fmt/format.h>

namespace orbel::shell {

ShellError not_allowed_by_acl(std::string_view key) {
  return {ShellError::Kind::NotAllowedByAcl, fmt::format("Command {} not allowed by ACL", key)};
}

ShellError command_not_found(std::string_view key) {
  return {ShellError::Kind::CommandNotFound, fmt::format("Command {} not found", key)};
}

// The message names the key before the command, the reverse of the parameters: ("save", "path",
// "expected string") gives "invalid argument `path` of command save: expected string".
ShellError invalid_argument(std::string_view command, std::string_view key,
                            std::string_view decoder_message) {
  return {ShellError::Kind::InvalidArgument,
          fmt::format("invalid argument `{}` of command {}: {}", key, command, decoder_message)};
}

ShellError state_not_managed(std::string_view command, std::string_view parameter) {
  return {ShellError::Kind::StateNotManaged,
          fmt::format("state for parameter `{}` of command {} is not managed", parameter, command)};
}

ShellError shell_error(ShellError::Kind kind, std::string message) {
  return {kind, std::move(message)};
}

}  // namespace orbel::shell
