#pragma once
// The HTTP server of the IPC socket (protocol in orbel/shell/ipc_protocol.hpp). Internal: the app
// starts it after its set-up hook and stops it when the loop ends.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orbel/shell/app.hpp"
#include "orbel/shell/error.hpp"

namespace orbel::shell::detail {

class IpcServer {
 public:
  IpcServer(App& app, std::string directory, const IpcSocketOptions& options);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Creates the directory (0700), the socket (0600) and starts serving. Token files an earlier
  // run left (one that was killed, or that ended with calls still running) are removed first:
  // they name windows that no longer exist. The caller owns the directory: no other live
  // instance serves from it.
  std::expected<void, ShellError> start();
  // Stops accepting (the socket file goes), ends every stream and waits up to the exit grace for
  // the requests already received to be answered. When some are still running at the end of the
  // grace, it closes the process's commit gate (orbel/core/base/commit_gate.hpp), so that those
  // that have not committed never will, waits up to the answer grace more for the answers of
  // those that have, and answers false; standard error says what was left.
  bool drain();
  // Ends every stream, stops serving and removes the socket and token files.
  void stop();
  // Removes the token files and nothing else, for a process that ends without stopping the
  // server (calls still run past the exit grace).
  void remove_token_files();

  // Mints (or replaces) the window's token and writes its token file.
  void window_created(const std::string& label);
  // Revokes the window's token and removes its file.
  void window_destroyed(const std::string& label);

  std::optional<std::string> token_for(const std::string& label) const;
  const std::string& socket_path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbel::shell::detail
