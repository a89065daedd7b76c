#pragma once
// Where the application keeps its files on this platform.

#include <expected>
#include <string>
#include <string_view>

#include "orbel/shell/error.hpp"

namespace orbel::shell {

// The application data directory: `$XDG_DATA_HOME/{identifier}` when XDG_DATA_HOME is an absolute
// path, else `$HOME/.local/share/{identifier}`; Unavailable when neither can be found. Creates
// nothing.
std::expected<std::string, ShellError> app_data_dir(std::string_view identifier);

// The directory of the IPC and single-instance sockets: `$XDG_RUNTIME_DIR/{identifier}` when
// XDG_RUNTIME_DIR is an absolute path, else the application data directory. Creates nothing.
std::expected<std::string, ShellError> runtime_dir(std::string_view identifier);

// Creates `path` and its missing parents; the last component gets `mode` (0700 for the socket
// directory). An existing directory is accepted as it is, a non-directory refused.
std::expected<void, ShellError> ensure_directory(const std::string& path, unsigned mode);

// As `ensure_directory` for a directory that holds sockets and tokens: afterwards `path` is a
// directory (not a symbolic link) owned by this process's user with no group or other rights. An
// existing one of ours that is too open is made 0700; one owned by another user, a symbolic link
// or a non-directory is refused with a message that names it, and nothing is changed.
std::expected<void, ShellError> ensure_private_directory(const std::string& path);

}  // namespace orbel::shell
