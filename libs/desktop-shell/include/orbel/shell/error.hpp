#pragma once
// The shell's own failures. Every fallible shell operation answers `std::expected<T, ShellError>`;
// `message` is the text a caller may show or hand back to a front end unchanged.

#include <string>
#include <string_view>

#include "orbel/core/base/try.hpp"

namespace orbel::shell {

struct ShellError {
  enum class Kind {
    NotAllowedByAcl,  // the command access list refused the call
    CommandNotFound,  // no handler knows the command
    InvalidArgument,  // an argument of a command could not be decoded
    StateNotManaged,  // a command asked for a managed state that nobody registered
    WindowNotFound,   // no live window has the label
    WindowOperation,  // a window operation was refused
    InvalidLabel,     // a window label or event name of the wrong shape
    EmitFailed,       // an event could not be delivered
    Shortcut,         // an accelerator could not be parsed or registered
    Unavailable,      // the facility does not exist on this platform
    SetupFailed,      // the set-up hook returned an error
    SecondInstance,   // another instance runs; the arguments were handed to it
    Io,               // a system call failed
    Protocol,         // a peer sent something malformed
    Signature,        // an update signature did not verify
    InvalidConfig,    // a configuration value is unusable
  };

  Kind kind;
  std::string message;

  const std::string& to_string() const { return message; }
};

// "Command {key} not allowed by ACL".
ShellError not_allowed_by_acl(std::string_view key);

// "Command {key} not found".
ShellError command_not_found(std::string_view key);

// The invalid-argument error of a command: names the argument's key and the command and carries
// the decoder's message.
ShellError invalid_argument(std::string_view command, std::string_view key,
                            std::string_view decoder_message);

// The error of a command whose parameter needs a managed state that is not registered.
ShellError state_not_managed(std::string_view command, std::string_view parameter);

// Shorthand for any other kind.
ShellError shell_error(ShellError::Kind kind, std::string message);

}  // namespace orbel::shell
