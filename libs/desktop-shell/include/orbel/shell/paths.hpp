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

}  // namespace orbel::shell
