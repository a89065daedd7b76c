#pragma once
// The IPC socket, as clients see it. The shell serves HTTP/1.1 on a Unix-domain socket, created
// 0600 in a 0700 directory (the runtime directory of the application's identifier), never on a
// TCP port:
//
//   POST /ipc/{command}   header X-Orbel-Window: {token}. Body: a JSON object (Content-Type
//                         application/json or none), or the raw bytes for a command that takes
//                         them (Content-Type application/octet-stream). 200 with the command's
//                         JSON; a rejection's JSON with 4xx: 403 refused by the access list,
//                         404 unknown command, 400 invalid argument or malformed body, 422 the
//                         command's own error; 500 when the call was dropped or panicked.
//   GET  /events          header X-Orbel-Window. Server-sent events for that window: each event
//                         as "event: {name}" and "data: {json}"; ": keep-alive" comments between.
//   POST /shell/{action}  header X-Orbel-Window. What the operating system would do to the window:
//                         page-load-started, page-load-finished, close, focus, blur,
//                         shortcut-pressed / shortcut-released {"shortcut": "..."},
//                         dialog-answer {"path"} | {"url"} | {"cancel": true} (optional "id").
//   GET  /shell/dialog    header X-Orbel-Window. The open dialog as JSON, or null. A dialog
//                         belongs to the window that opened it: another window's token sees
//                         null, its answer is refused 409, and "shell-dialog-opened" goes to
//                         that window's stream only.
//   GET  /{path}          the front end's asset store (no token: it holds nothing secret).
//
// A request without a valid token is answered 401 before anything runs. The socket's own
// refusals (400, 401, 404, 405, 409, 413, 415, 503) are {"code": "IPC_...", "message": "..."}. A
// body is framed by one decimal Content-Length or by chunked transfer coding alone; any other
// framing is answered 400 (once) before the body is read. A request must arrive whole, headers
// and body, within the idle timeout of the connection's accept or previous answer, however often
// it sends a byte; a connection that misses it is closed. Beyond the connection limit requests
// are answered 503. At exit the socket stops accepting, a call waiting on a dialog is answered as
// dismissed, and requests already received whole are answered first (within a grace period); one
// still arriving is not waited for. Each window the shell
// creates gets a random 256-bit token (64 hex digits) that tells the shell which window calls; a
// client never names its own label. The token of each live window is in a 0600 file
// "{label}.token" beside the socket, replaced when the window is rebuilt.

#include <string_view>

namespace orbel::shell::ipc {

inline constexpr std::string_view kSocketName = "ipc.sock";
inline constexpr std::string_view kTokenSuffix = ".token";
inline constexpr std::string_view kWindowHeader = "X-Orbel-Window";
// The event a window's stream carries when a dialog opens for a client to answer.
inline constexpr std::string_view kDialogOpenedEvent = "shell-dialog-opened";

}  // namespace orbel::shell::ipc
