#pragma once
// Small helpers over Unix-domain stream sockets, shared by the single-instance hand-over and the
// IPC server.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "orbel/shell/error.hpp"

namespace orbel::shell::detail {

// Binds and listens on `path` (replacing a stale socket file, or whatever `claim_entry` replaces)
// and makes the file 0600. The directory must already exist and be private (ensure_private_directory).
std::expected<int, ShellError> listen_unix(const std::string& path, int backlog);

// Connects to `path`, retrying until `timeout` while nobody listens yet.
std::expected<int, ShellError> connect_unix(const std::string& path,
                                            std::chrono::milliseconds timeout);

// Writes all of `bytes`; false on failure.
bool write_all(int fd, std::string_view bytes);
// The same for a file descriptor that is not a socket.
bool write_all_file(int fd, std::string_view bytes);
// Reads exactly `size` bytes; false on failure or end of stream.
bool read_exact(int fd, char* out, std::size_t size);

// Sets both send and receive timeouts of a socket.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

ShellError io_error(std::string_view what);  // names errno's text

// What an entry of a private state directory is used as.
enum class EntryKind { File, Socket };

// Makes `path`, an entry of a private directory of ours, fit to be used as `kind`: afterwards it
// is missing or is ours and of that kind. Anything else but a directory (another user's file or
// socket planted while the directory was open, a symbolic link, an entry of the wrong type) is
// removed: the directory is ours alone, so nobody can put it back. A directory there is refused
// with a message that names it.
std::expected<void, ShellError> claim_entry(const std::string& path, EntryKind kind);

// The user at the other end of a connected Unix socket, or -1 when it cannot be told.
long peer_uid(int fd);

}  // namespace orbel::shell::detail
