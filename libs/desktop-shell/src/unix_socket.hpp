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

// Binds and listens on `path` (replacing a stale socket file) and makes the file 0600. The
// directory must already exist and should be 0700.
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

}  // namespace orbel::shell::detail
