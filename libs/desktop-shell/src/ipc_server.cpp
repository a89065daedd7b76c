#include "ipc_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <vector>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "json_bridge.hpp"
#include "orbel/core/base/commit_gate.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/random.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/dialog.hpp"
#include "orbel/shell/ipc_protocol.hpp"
#include "orbel/shell/paths.hpp"
#include "orbel/shell/shortcut.hpp"
#include "unix_socket.hpp"

namespace orbel::shell::detail {
namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);

// Removes the "{label}.token" files (and the half-written ".token.tmp" ones) of `directory`.
// The directory is ours alone, so every such entry is one this program wrote.
void remove_token_entries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const std::string_view suffix = ipc::kTokenSuffix;
  const std::string temp_suffix = std::string(suffix) + ".tmp";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.ends_with(suffix) || name.ends_with(temp_suffix)) {
      (void)::unlinkat(::dirfd(dir), entry->d_name, 0);  // a directory of that name stays
    }
  }
  ::closedir(dir);
}

// One client's server-sent-event stream. Shared by the bus listener that fills it and the
// response that drains it; whichever goes last frees it.
struct Stream {
  std::mutex mutex;
  std::condition_variable changed;
  std::string buffer;  // bytes not yet handed to the connection
  bool closed = false;
  std::string label;
  ListenerId listener = 0;
  IpcServer::Impl* server = nullptr;

  void push(std::string bytes) {
    std::lock_guard lock(mutex);
    if (closed) return;
    buffer += bytes;
    changed.notify_all();
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

// Per-request state, from the first call of the access handler to the completion callback.
struct Request {
  std::string body;
  bool too_large = false;
  bool answered_early = false;
  // Among the requests that the exit waits for: from the moment the request is whole until it is
  // answered (event streams leave). One still arriving is not waited for: the exit would wait
  // on the client.
  bool counted = false;
  bool streaming = false;
  // An application command's call, from the moment it is handed to the app until its answer has
  // been handed to the socket whole.
  std::shared_ptr<core::GatedCall> call;
};

using Clock = std::chrono::steady_clock;

// One accepted connection (its socket context): its socket, and by when the request it waits for
// must have arrived whole, headers and body. A client that sends a byte now and then keeps the
// server library's idle timeout at bay; this deadline does not move for it.
struct Connection {
  MHD_socket fd = MHD_INVALID_SOCKET;
  bool over_limit = false;  // accepted beyond the connection limit: answered 503
  std::optional<Clock::time_point> deadline;  // none while a call is answered or a stream runs
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Why the request's framing is refused, or nothing. A body is delimited by exactly one plain
// Content-Length or by chunked transfer coding alone: anything else can be read two ways, and a
// coding the server does not decode would leave it waiting for a body it never recognises.
std::optional<std::string> framing_fault(MHD_Connection* c) {
  struct Seen {
    int lengths = 0;
    int encodings = 0;
    bool bad_length = false;
    bool bad_encoding = false;
  } seen;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto& found = *static_cast<Seen*>(cls);
        const std::string_view name = key == nullptr ? "" : key;
        const std::string_view text = trimmed(value == nullptr ? "" : value);
        if (core::ascii_iequals(name, "content-length")) {
          ++found.lengths;
          if (text.empty() || text.size() > 19 ||
              text.find_first_not_of("0123456789") != std::string_view::npos) {
            found.bad_length = true;
          }
        } else if (core::ascii_iequals(name, "transfer-encoding")) {
          ++found.encodings;
          if (!core::ascii_iequals(text, "chunked")) found.bad_encoding = true;
        }
        return MHD_YES;
      },
      &seen);
  if (seen.lengths > 1) return "more than one Content-Length";
  if (seen.bad_length) return "Content-Length is not a decimal length";
  if (seen.lengths > 0 && seen.encodings > 0) return "both Content-Length and Transfer-Encoding";
  if (seen.encodings > 1 || seen.bad_encoding) return "only Transfer-Encoding: chunked is accepted";
  return std::nullopt;
}

// Why the Content-Length lines of a raw request head (up to its blank line) are refused, or
// nothing. The server library answers a malformed one itself, and sends that answer's header
// block twice; a head it would refuse is answered here instead, once.
std::optional<std::string> raw_length_fault(std::string_view head) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        core::ascii_iequals(trimmed(line.substr(0, colon)), "content-length")) {
      const std::string_view value = trimmed(line.substr(colon + 1));
      if (value.empty() || value.size() > 19 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        return "Content-Length is not a decimal length";
      }
    }
    at = end;
  }
  return std::nullopt;
}

std::string sse_frame(const std::string& event, const std::string& payload) {
  std::string out = "event: " + event + "\n";
  // A JSON text has no raw newline outside strings, but be safe: one data line per line.
  std::size_t start = 0;
  while (start <= payload.size()) {
    std::size_t end = payload.find('\n', start);
    if (end == std::string::npos) end = payload.size();
    out += "data: ";
    out.append(payload, start, end - start);
    out += '\n';
    if (end == payload.size()) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

std::string dialog_json(const ClientDialogProvider::Pending& p) {
  std::string out = fmt::format(
      "{{\"id\":{},\"kind\":{},\"title\":{},\"defaultPath\":{},", p.id,
      p.request.kind == DialogRequest::Kind::OpenFile ? "\"open-file\"" : "\"save-file\"",
      json_quote(p.request.title), json_quote(p.request.default_path));
  out += "\"filters\":[";
  for (std::size_t i = 0; i < p.request.filters.size(); ++i) {
    const auto& f = p.request.filters[i];
    if (i > 0) out += ',';
    out += "{\"name\":" + json_quote(f.name) + ",\"extensions\":[";
    for (std::size_t j = 0; j < f.extensions.size(); ++j) {
      if (j > 0) out += ',';
      out += json_quote(f.extensions[j]);
    }
    out += "]}";
  }
  out += "],\"window\":" + json_quote(p.request.window_label) + "}";
  return out;
}

int status_for(const InvokeAnswer& answer) {
  if (answer.ok()) return MHD_HTTP_OK;
  if (!answer.shell_error) return MHD_HTTP_UNPROCESSABLE_CONTENT;
  switch (*answer.shell_error) {
    case ShellError::Kind::NotAllowedByAcl:
      return MHD_HTTP_FORBIDDEN;
    case ShellError::Kind::CommandNotFound:
      return MHD_HTTP_NOT_FOUND;
    case ShellError::Kind::WindowNotFound:
      return MHD_HTTP_NOT_FOUND;
    case ShellError::Kind::InvalidArgument:
      return MHD_HTTP_BAD_REQUEST;
    case ShellError::Kind::Protocol:
    case ShellError::Kind::StateNotManaged:
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
    case ShellError::Kind::Unavailable:
      return MHD_HTTP_SERVICE_UNAVAILABLE;
    default:
      return MHD_HTTP_UNPROCESSABLE_CONTENT;
  }
}

}  // namespace

struct IpcServer::Impl {
  App& app;
  std::string directory;
  std::string socket_path;
  std::size_t max_body;
  IpcSocketOptions options;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;
  std::atomic<unsigned> connections{0};

  // Requests received and not yet answered in full; the exit waits for them.
  std::mutex requests_mutex;
  std::condition_variable requests_done;
  std::size_t requests = 0;
  // Set when the exit begins: a request that arrives whole later on a connection accepted before
  // is refused, so nothing runs that the exit has not waited for.
  bool draining = false;
  // The application calls among them, which the exit waits for once more after the grace when
  // they have stored something.
  std::set<const core::GatedCall*> calls;

  // The connections whose requests are still arriving, watched by one thread that shuts down
  // the socket of one that misses its deadline (the connection's own thread then closes it).
  std::mutex deadlines_mutex;
  std::condition_variable deadlines_changed;
  std::set<Connection*> live;
  bool watchdog_stop = false;
  std::thread watchdog;

  // The socket is accepted here, not by the server library: a connection is handed over once
  // the head of its first request is in, so that a head the library would answer wrongly is
  // answered here (see raw_length_fault).
  std::thread acceptor;
  int acceptor_wake[2] = {-1, -1};

  mutable std::mutex mutex;
  std::map<std::string, std::string> label_by_token;
  std::map<std::string, std::string> token_by_label;
  std::set<std::shared_ptr<Stream>> streams;
  bool stopping = false;

  Impl(App& a, std::string dir, const IpcSocketOptions& opts)
      : app(a), directory(std::move(dir)), max_body(opts.max_body), options(opts) {}

  bool is_draining() {
    std::lock_guard lock(requests_mutex);
    return draining;
  }

  bool request_started() {
    std::lock_guard lock(requests_mutex);
    if (draining) return false;
    ++requests;
    return true;
  }

  void request_ended() {
    std::lock_guard lock(requests_mutex);
    if (--requests == 0) requests_done.notify_all();
  }

  static Connection* connection_of(MHD_Connection* c) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
  }

  // The next request on `c` must have arrived whole within the idle timeout from now; nothing
  // while `armed` is false.
  void arm(MHD_Connection* c, bool armed) {
    Connection* conn = connection_of(c);
    if (conn == nullptr) return;
    std::lock_guard lock(deadlines_mutex);
    if (armed) {
      conn->deadline = Clock::now() + std::chrono::seconds(idle_seconds());
      deadlines_changed.notify_one();
    } else {
      conn->deadline.reset();
    }
  }

  void watch_deadlines() {
    std::unique_lock lock(deadlines_mutex);
    while (!watchdog_stop) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (Connection* conn : live) {
        if (!conn->deadline) continue;
        if (*conn->deadline <= now) {
          // Not close: the descriptor stays the library's until it has closed the connection.
          ::shutdown(conn->fd, SHUT_RDWR);
          conn->deadline.reset();
        } else if (!next || *conn->deadline < *next) {
          next = conn->deadline;
        }
      }
      // Asleep while no request is arriving: an idle program does not wake for nothing.
      if (next) {
        deadlines_changed.wait_until(lock, *next);
      } else {
        deadlines_changed.wait(lock);
      }
    }
  }

  void set_timeout(MHD_Connection* c, unsigned seconds) {
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, seconds);
  }

  unsigned idle_seconds() const {
    return static_cast<unsigned>(std::max<std::chrono::seconds::rep>(options.idle_timeout.count(), 1));
  }

  std::string token_path(const std::string& label) const {
    return directory + "/" + label + std::string(ipc::kTokenSuffix);
  }

  std::optional<std::string> label_for(MHD_Connection* c) const {
    const char* token =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, std::string(ipc::kWindowHeader).c_str());
    if (token == nullptr) return std::nullopt;
    std::lock_guard lock(mutex);
    auto it = label_by_token.find(token);
    if (it == label_by_token.end()) return std::nullopt;
    return it->second;
  }

  // --- answers ---

  static MHD_Result respond(MHD_Connection* c, unsigned status, std::string_view body,
                            std::string_view type = "application/json",
                            const std::optional<std::string>& csp = std::nullopt) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
    if (csp) MHD_add_response_header(r, "Content-Security-Policy", csp->c_str());
    const MHD_Result result = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return result;
  }

  // As `respond`, handing the body over instead of copying it: a command's answer can be a whole
  // document, and a fresh copy of it costs more in page faults than the call itself.
  static MHD_Result respond_owned(MHD_Connection* c, unsigned status, std::string body) {
    auto* owned = new std::string(std::move(body));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), +[](void* cls) { delete static_cast<std::string*>(cls); },
        owned);
    if (r == nullptr) {
      delete owned;
      return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    const MHD_Result result = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return result;
  }

  // The socket's own refusals (framing, token, route, method, size, the exit) carry a code as
  // every command error does, so that a client tells them apart without reading the text.
  static std::string_view refusal_code(unsigned status) {
    switch (status) {
      case MHD_HTTP_BAD_REQUEST: return "IPC_BAD_REQUEST";
      case MHD_HTTP_UNAUTHORIZED: return "IPC_UNAUTHORIZED";
      case MHD_HTTP_NOT_FOUND: return "IPC_NOT_FOUND";
      case MHD_HTTP_METHOD_NOT_ALLOWED: return "IPC_METHOD_NOT_ALLOWED";
      case MHD_HTTP_CONFLICT: return "IPC_CONFLICT";
      case MHD_HTTP_CONTENT_TOO_LARGE: return "IPC_BODY_TOO_LARGE";
      case MHD_HTTP_UNSUPPORTED_MEDIA_TYPE: return "IPC_UNSUPPORTED_MEDIA_TYPE";
      case MHD_HTTP_SERVICE_UNAVAILABLE: return "IPC_UNAVAILABLE";
      default: return "IPC_INTERNAL_ERROR";
    }
  }

  static MHD_Result respond_error(MHD_Connection* c, unsigned status, std::string_view message) {
    return respond(c, status,
                   fmt::format("{{\"code\":\"{}\",\"message\":{}}}", refusal_code(status),
                               json_quote(message)));
  }

  // --- routes ---

  MHD_Result handle_invoke(MHD_Connection* c, const std::string& label, std::string command,
                           Request& req) {
    if (command.empty()) return respond_error(c, MHD_HTTP_NOT_FOUND, "no command named");
    InvokeRequest call;
    call.key = std::move(command);
    call.window_label = label;
    call.webview_label = label;
    call.origin = Origin::local();
    const char* type =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    const std::string_view content_type = type == nullptr ? "" : type;
    if (content_type.starts_with("application/octet-stream")) {
      RawBody raw;
      raw.bytes = std::move(req.body);
      MHD_get_connection_values(
          c, MHD_HEADER_KIND,
          [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
            std::string name(key);
            for (char& ch : name)
              ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            headers->emplace_back(std::move(name), value == nullptr ? "" : value);
            return MHD_YES;
          },
          &raw.headers);
      call.payload = std::move(raw);
    } else if (content_type.empty() || content_type.starts_with("application/json")) {
      std::string text = req.body.empty() ? std::string("{}") : std::move(req.body);
      auto value = parse_json_object(text);
      if (!value) {
        return respond_error(
            c, MHD_HTTP_BAD_REQUEST,
            fmt::format("the body of {} is not a JSON object: {}", call.key, value.error()));
      }
      call.payload = JsonArgs{std::move(text), std::move(*value)};
    } else {
      return respond_error(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                           "Content-Type must be application/json or application/octet-stream");
    }
    struct Slot {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<InvokeAnswer> answer;
    };
    auto slot = std::make_shared<Slot>();
    req.call = std::make_shared<core::GatedCall>(call.key);
    {
      std::lock_guard lock(requests_mutex);
      calls.insert(req.call.get());
    }
    {
      // What the command commits, here or in the jobs it starts, is this call's.
      core::CallScope scope(req.call);
      app.invoke(std::move(call), [slot](InvokeAnswer answer) {
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
        slot->cv.notify_all();
      });
    }
    std::unique_lock lock(slot->mutex);
    slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
    InvokeAnswer answer = std::move(*slot->answer);
    lock.unlock();
    core::CommitGate::process().answering(*req.call);
    const auto status = static_cast<unsigned>(status_for(answer));
    return respond_owned(c, status, std::move(answer.json));
  }

  MHD_Result handle_events(MHD_Connection* c, const std::string& label, Request& req) {
    auto stream = std::make_shared<Stream>();
    stream->label = label;
    stream->server = this;
    stream->buffer = ": connected\n\n";
    {
      std::lock_guard lock(mutex);
      if (stopping) return respond_error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "shutting down");
      streams.insert(stream);
    }
    std::weak_ptr<Stream> weak = stream;
    stream->listener = app.events().listen(
        label, "", [weak](const std::string& event, const std::string& payload) {
          if (auto s = weak.lock()) s->push(sse_frame(event, payload));
        });
    auto* holder = new std::shared_ptr<Stream>(stream);
    MHD_Response* r = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16 * 1024,
        [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
          auto& s = **static_cast<std::shared_ptr<Stream>*>(cls);
          std::unique_lock lock(s.mutex);
          if (s.buffer.empty() && !s.closed) {
            if (!s.changed.wait_for(lock, kKeepAlive,
                                    [&] { return s.closed || !s.buffer.empty(); })) {
              s.buffer = ": keep-alive\n\n";
            }
          }
          if (s.buffer.empty() && s.closed) return MHD_CONTENT_READER_END_OF_STREAM;
          const std::size_t n = std::min(max, s.buffer.size());
          std::memcpy(buf, s.buffer.data(), n);
          s.buffer.erase(0, n);
          return static_cast<ssize_t>(n);
        },
        holder,
        [](void* cls) {
          auto* h = static_cast<std::shared_ptr<Stream>*>(cls);
          (*h)->close();
          (*h)->server->forget_stream(*h);
          delete h;
        });
    if (r == nullptr) {
      delete holder;
      forget_stream(stream);
      return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    if (result == MHD_YES) {
      // A stream lives as long as its window: it is neither timed out (its keep-alive comments
      // come every 15 s) nor waited for at exit (it is ended there).
      req.streaming = true;
      req.counted = false;
      request_ended();
    }
    return result;
  }

  void forget_stream(const std::shared_ptr<Stream>& stream) {
    app.events().unlisten(stream->listener);
    std::lock_guard lock(mutex);
    streams.erase(stream);
  }

  void close_streams(const std::string* label) {
    std::vector<std::shared_ptr<Stream>> due;
    {
      std::lock_guard lock(mutex);
      for (const auto& s : streams) {
        if (label == nullptr || s->label == *label) due.push_back(s);
      }
    }
    for (const auto& s : due) s->close();
  }

  MHD_Result handle_shell(MHD_Connection* c, const std::string& label, const std::string& action,
                          const std::string& body) {
    auto parsed = parse_json_object(body.empty() ? std::string_view("{}") : std::string_view(body));
    if (!parsed) {
      return respond_error(
          c, MHD_HTTP_BAD_REQUEST,
          fmt::format("the body of {} is not a JSON object: {}", action, parsed.error()));
    }
    const ArgsView view(parsed->as_object());
    const ArgsView* args = &view;
    auto window = app.get_window(label);
    if (!window) return respond_error(c, MHD_HTTP_NOT_FOUND, "the window has been destroyed");
    if (action == "page-load-started" || action == "page-load-finished") {
      PageLoadEvent event;
      event.kind = action == "page-load-started" ? PageLoadKind::Started : PageLoadKind::Finished;
      event.url = args->string("url").value_or(window->config().url);
      app.report_page_load(label, std::move(event));
      return respond(c, MHD_HTTP_OK, "null");
    }
    if (action == "close" || action == "focus" || action == "blur") {
      window->report_event(action == "close"   ? WindowEventKind::CloseRequested
                           : action == "focus" ? WindowEventKind::Focused
                                               : WindowEventKind::Blurred);
      return respond(c, MHD_HTTP_OK, "null");
    }
    if (action == "shortcut-pressed" || action == "shortcut-released") {
      auto* shortcuts = app.plugin<GlobalShortcutPlugin>();
      if (shortcuts == nullptr) {
        return respond_error(c, MHD_HTTP_NOT_FOUND, "no global-shortcut plugin");
      }
      auto text = args->string("shortcut");
      if (!text) return respond_error(c, MHD_HTTP_BAD_REQUEST, "missing string `shortcut`");
      auto acc = parse_accelerator(*text);
      if (!acc) return respond_error(c, MHD_HTTP_BAD_REQUEST, acc.error().message);
      const bool delivered =
          action == "shortcut-pressed" ? shortcuts->press(*acc) : shortcuts->release(*acc);
      return respond(c, MHD_HTTP_OK, delivered ? "true" : "false");
    }
    if (action == "dialog-answer") {
      auto* client = client_dialogs();
      if (client == nullptr) {
        return respond_error(c, MHD_HTTP_NOT_FOUND, "dialogs are not answered by clients");
      }
      DialogAnswer answer;
      if (auto path = args->string("path")) {
        answer = DialogAnswer::path(*path);
      } else if (auto url = args->string("url")) {
        answer = DialogAnswer::url(*url);
      } else if (args->boolean("cancel").value_or(false)) {
        answer = DialogAnswer::cancelled();
      } else {
        return respond_error(c, MHD_HTTP_BAD_REQUEST, "expected `path`, `url` or `cancel`: true");
      }
      const auto id = args->integer("id").value_or(0);
      // Another window's dialog is answered as if none were open: it is not this window's to see.
      if (id < 0 ||
          !client->answer(static_cast<std::uint64_t>(id), std::move(answer), label)) {
        return respond_error(c, MHD_HTTP_CONFLICT, "no such dialog is open");
      }
      return respond(c, MHD_HTTP_OK, "true");
    }
    return respond_error(c, MHD_HTTP_NOT_FOUND, fmt::format("unknown shell action {}", action));
  }

  ClientDialogProvider* client_dialogs() const {
    auto* dialogs = app.plugin<DialogPlugin>();
    return dialogs == nullptr ? nullptr : dynamic_cast<ClientDialogProvider*>(&dialogs->provider());
  }

  MHD_Result handle_asset(MHD_Connection* c, std::string_view url) {
    const auto& assets = app.context().assets;
    if (!assets) return respond_error(c, MHD_HTTP_NOT_FOUND, "no assets are served");
    auto found = serve_asset(*assets, app.context().content_security_policy, url);
    if (!found) return respond_error(c, MHD_HTTP_NOT_FOUND, "not found");
    return respond(c, MHD_HTTP_OK, found->body, found->mime_type, found->content_security_policy);
  }

  MHD_Result route(MHD_Connection* c, std::string_view url, std::string_view method, Request& req) {
    const bool post = method == "POST";
    const bool get = method == "GET" || method == "HEAD";
    if (req.too_large) {
      return respond_error(c, MHD_HTTP_CONTENT_TOO_LARGE,
                           fmt::format("the body exceeds {} bytes", max_body));
    }
    const bool needs_token =
        url.starts_with("/ipc/") || url == "/events" || url.starts_with("/shell/");
    if (!needs_token) {
      if (!get) return respond_error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed");
      return handle_asset(c, url);
    }
    auto label = label_for(c);
    if (!label) {
      return respond_error(c, MHD_HTTP_UNAUTHORIZED,
                           fmt::format("missing or unknown {} token", ipc::kWindowHeader));
    }
    if (url.starts_with("/ipc/")) {
      if (!post) return respond_error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use POST");
      return handle_invoke(c, *label, std::string(url.substr(5)), req);
    }
    if (url == "/events") {
      if (!get) return respond_error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
      return handle_events(c, *label, req);
    }
    if (url == "/shell/dialog") {
      if (!get) return respond_error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
      auto* client = client_dialogs();
      auto pending = client == nullptr ? std::nullopt : client->pending(*label);
      return respond(c, MHD_HTTP_OK, pending ? dialog_json(*pending) : "null");
    }
    if (!post) return respond_error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use POST");
    return handle_shell(c, *label, std::string(url.substr(7)), req.body);
  }

  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char* upload_data, size_t* upload_size,
                           void** req_cls) {
    auto* self = static_cast<Impl*>(cls);
    auto* req = static_cast<Request*>(*req_cls);
    try {
      if (req == nullptr) {
        req = new Request();
        *req_cls = req;
        if (self->is_draining()) {
          req->answered_early = true;
          return respond_error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "shutting down");
        }
        // Headers only so far: a refusal here comes before any of the body is read, and the
        // connection is closed after it.
        const Connection* conn = connection_of(c);
        if (conn != nullptr && conn->over_limit) {
          req->answered_early = true;
          return respond_error(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                               "too many connections to the IPC socket; try again");
        }
        if (auto fault = framing_fault(c)) {
          req->answered_early = true;
          return respond_error(c, MHD_HTTP_BAD_REQUEST, *fault);
        }
        const char* length =
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        const unsigned long long declared =
            length == nullptr ? 0 : std::strtoull(length, nullptr, 10);
        if (declared > self->max_body) {
          // Refuse before reading: the connection is closed after the answer.
          req->answered_early = true;
          return respond_error(c, MHD_HTTP_CONTENT_TOO_LARGE,
                               fmt::format("the body exceeds {} bytes", self->max_body));
        }
        // One allocation for a declared body (bounded above), instead of growing it by copies.
        req->body.reserve(static_cast<std::size_t>(declared));
        return MHD_YES;
      }
      if (*upload_size > 0) {
        if (!req->answered_early && !req->too_large) {
          if (req->body.size() + *upload_size > self->max_body) {
            req->too_large = true;
            std::string().swap(req->body);
          } else {
            req->body.append(upload_data, *upload_size);
          }
        }
        *upload_size = 0;
        return MHD_YES;
      }
      if (req->answered_early) return MHD_YES;
      if (!self->request_started()) {
        req->answered_early = true;
        return respond_error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "shutting down");
      }
      req->counted = true;
      // Complete: the idle timeout does not run while the call does, and starts afresh for the
      // answer (setting it again restarts the clock); the request's deadline is met.
      self->arm(c, false);
      self->set_timeout(c, 0);
      const MHD_Result result = self->route(c, url, method, *req);
      if (!req->streaming) self->set_timeout(c, self->idle_seconds());
      return result;
    } catch (const orbel::Panic& p) {
      // Nothing may unwind into the server library; the hook has recorded the panic.
      return respond_error(c, MHD_HTTP_INTERNAL_SERVER_ERROR, p.what());
    } catch (const std::exception& e) {
      return respond_error(c, MHD_HTTP_INTERNAL_SERVER_ERROR, e.what());
    }
  }

  static void completed(void* cls, MHD_Connection* c, void** req_cls,
                        MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    // Kept alive, the connection waits for its next request, which has the same deadline.
    self->arm(c, true);
    auto* req = static_cast<Request*>(*req_cls);
    if (req == nullptr) return;
    if (req->call) {
      // Handed over whole, or its client is gone: either way the exit need not wait for it.
      core::CommitGate::process().answered(*req->call);
      std::lock_guard lock(self->requests_mutex);
      self->calls.erase(req->call.get());
      self->requests_done.notify_all();
    }
    if (req->counted) self->request_ended();
    delete req;
    *req_cls = nullptr;
  }

  static void connection_event(void* cls, MHD_Connection* c, void** socket_context,
                               MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Connection();
      // Counted when accepted (accept_loop), so that one whose head is still arriving counts.
      conn->over_limit = self->connections.load() > self->options.connection_limit;
      const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) conn->fd = info->connect_fd;
      conn->deadline = Clock::now() + std::chrono::seconds(self->idle_seconds());
      *socket_context = conn;
      std::lock_guard lock(self->deadlines_mutex);
      if (conn->fd != MHD_INVALID_SOCKET) self->live.insert(conn);
      self->deadlines_changed.notify_one();
    } else {
      --self->connections;
      auto* conn = static_cast<Connection*>(*socket_context);
      *socket_context = nullptr;
      if (conn == nullptr) return;
      std::lock_guard lock(self->deadlines_mutex);
      self->live.erase(conn);
      delete conn;
    }
  }

  void refuse_raw(int fd, unsigned status, std::string_view reason, std::string_view message) {
    const std::string body = fmt::format("{{\"code\":\"{}\",\"message\":{}}}",
                                         refusal_code(status), json_quote(message));
    const std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, reason, body.size(), body);
    (void)write_all(fd, reply);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  void hand_to_server(int fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Closes the socket itself when it cannot take it, before it counts as started.
    if (MHD_add_connection(daemon, fd, reinterpret_cast<const sockaddr*>(&addr),
                           sizeof(sa_family_t)) != MHD_YES) {
      --connections;
    }
  }

  void accept_loop() {
    struct Waiting {
      int fd;
      Clock::time_point deadline;
      Clock::time_point quiet_until{};
    };
    // Enough for any request head the server would take (its connection memory is 256 KiB).
    constexpr std::size_t kPeek = 64 * 1024;
    // Every accepted socket counts, waiting here or served; no more than the server takes.
    const unsigned most = server_connection_limit();
    std::vector<Waiting> waiting;
    std::string buffer(kPeek, '\0');
    for (;;) {
      const auto now = Clock::now();
      std::vector<pollfd> fds{{acceptor_wake[0], POLLIN, 0}};
      const bool full = connections.load() >= most;
      if (!full) fds.push_back({listen_fd, POLLIN, 0});
      const std::size_t first = fds.size();
      std::vector<std::size_t> polled;
      std::optional<Clock::time_point> next;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        const auto& w = waiting[i];
        if (!next || w.deadline < *next) next = w.deadline;
        if (w.quiet_until > now) {
          if (w.quiet_until < *next) next = w.quiet_until;
          continue;
        }
        fds.push_back({w.fd, POLLIN, 0});
        polled.push_back(i);
      }
      // Full, it looks again now and then for a slot that a closed connection freed; otherwise
      // it sleeps until a socket or a deadline needs it.
      if (full && (!next || *next > now + std::chrono::milliseconds(50))) {
        next = now + std::chrono::milliseconds(50);
      }
      int timeout = -1;
      if (next) {
        timeout = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          *next - now)
                                          .count()) +
            1);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (!full && fds[1].revents != 0) {
        const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          ++connections;
          waiting.push_back({conn, Clock::now() + std::chrono::seconds(idle_seconds())});
        }
      }
      std::vector<bool> done(waiting.size(), false);
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (fds[first + k].revents == 0) continue;
        Waiting& w = waiting[polled[k]];
        const ssize_t n = ::recv(w.fd, buffer.data(), kPeek, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          close_waiting(w.fd);
          done[polled[k]] = true;
          continue;
        }
        const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string_view::npos) {
          if (auto fault = raw_length_fault(got.substr(0, end + 2))) {
            refuse_raw(w.fd, MHD_HTTP_BAD_REQUEST, "Bad Request", *fault);
            --connections;
          } else {
            hand_to_server(w.fd);
          }
          done[polled[k]] = true;
        } else if (got.size() >= kPeek) {
          hand_to_server(w.fd);  // a head this long is the server's to refuse
          done[polled[k]] = true;
        } else {
          // Peeked bytes stay readable: look again shortly, not at once.
          w.quiet_until = Clock::now() + std::chrono::milliseconds(10);
        }
      }
      const auto after = Clock::now();
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!done[i] && waiting[i].deadline <= after) {
          close_waiting(waiting[i].fd);  // its head did not arrive in time
          done[i] = true;
        }
      }
      std::size_t kept = 0;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!done[i]) waiting[kept++] = waiting[i];
      }
      waiting.resize(kept);
    }
    for (const auto& w : waiting) close_waiting(w.fd);
  }

  void close_waiting(int fd) {
    ::close(fd);
    --connections;
  }

  unsigned server_connection_limit() const {
    return options.connection_limit + options.connection_limit / 4 + 1;
  }

  // Stops accepting: the listening socket is closed and unlinked, so that a client fails at
  // once instead of waiting in the backlog.
  void stop_accepting() {
    if (acceptor.joinable()) {
      (void)!::write(acceptor_wake[1], "x", 1);
      acceptor.join();
    }
    for (int* fd : {&acceptor_wake[0], &acceptor_wake[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
      ::unlink(socket_path.c_str());
    }
  }

  // After the grace: closes the commit gate, so that no call commits any more unless it has
  // already, and waits up to the answer grace for the calls that have to hand over their answers.
  void answer_committed_calls() {
    core::CommitGate::process().close();
    std::unique_lock lock(requests_mutex);
    const auto committed = [&] {
      return static_cast<std::size_t>(std::count_if(
          calls.begin(), calls.end(), [](const core::GatedCall* c) { return c->committed(); }));
    };
    const std::size_t stored = committed();
    if (stored == 0) return;
    const double bound = static_cast<double>(options.answer_grace.count()) / 1000.0;
    std::fprintf(stderr,
                 "shell: %zu of them stored their work; waiting up to %.1f s for their answers\n",
                 stored, bound);
    if (!requests_done.wait_for(lock, options.answer_grace, [&] { return committed() == 0; })) {
      std::fprintf(stderr,
                   "shell: %zu call(s) that stored their work could not hand over their answers "
                   "within %.1f s\n",
                   committed(), bound);
    }
  }

  void stop_watchdog() {
    {
      std::lock_guard lock(deadlines_mutex);
      watchdog_stop = true;
      deadlines_changed.notify_all();
    }
    if (watchdog.joinable()) watchdog.join();
  }
};

IpcServer::IpcServer(App& app, std::string directory, const IpcSocketOptions& options)
    : impl_(std::make_unique<Impl>(app, std::move(directory), options)) {}

IpcServer::~IpcServer() { stop(); }

std::expected<void, ShellError> IpcServer::start() {
  ORBEL_TRY(ensure_private_directory(impl_->directory));
  impl_->socket_path = impl_->directory + "/" + std::string(ipc::kSocketName);
  // Before the socket answers, so that a client that reaches it never reads a dead run's token.
  remove_token_entries(impl_->directory);
  auto fd = ORBEL_TRY(listen_unix(impl_->socket_path, 64));
  impl_->listen_fd = fd;
  // The server holds the limit plus a band in which it can still answer 503; every connection is
  // a thread of its own.
  const unsigned limit = std::max(impl_->options.connection_limit, 1u);
  impl_->options.connection_limit = limit;
  impl_->daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
          MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &Impl::access, impl_.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, impl_.get(), MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::connection_event, impl_.get(), MHD_OPTION_CONNECTION_LIMIT, impl_->server_connection_limit(),
      MHD_OPTION_CONNECTION_TIMEOUT, impl_->idle_seconds(), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(256 * 1024), MHD_OPTION_EXTERNAL_LOGGER,
      +[](void*, const char*, va_list) {}, nullptr, MHD_OPTION_END);
  if (impl_->daemon != nullptr) {
    try {
      if (::pipe2(impl_->acceptor_wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
      impl_->watchdog = std::thread([impl = impl_.get()] { impl->watch_deadlines(); });
      impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
    } catch (const std::system_error&) {
      impl_->stop_watchdog();
      MHD_stop_daemon(impl_->daemon);
      impl_->daemon = nullptr;
    }
  }
  if (impl_->daemon == nullptr) {
    impl_->stop_accepting();
    return std::unexpected(shell_error(ShellError::Kind::Io, "the IPC server did not start"));
  }
  if (auto* client = impl_->client_dialogs()) {
    App& app = impl_->app;
    client->set_opened_callback([&app](const ClientDialogProvider::Pending& p) {
      const std::string payload = dialog_json(p);
      if (p.request.window_label.empty()) {
        (void)app.events().emit(ipc::kDialogOpenedEvent, payload);
      } else {
        (void)app.events().emit_to(p.request.window_label, ipc::kDialogOpenedEvent, payload);
      }
    });
  }
  return {};
}

bool IpcServer::drain() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || impl_->daemon == nullptr) return true;
  }
  {
    std::lock_guard lock(impl_->requests_mutex);
    impl_->draining = true;
  }
  // No new connection: the server lets go of the listening socket, which is closed and unlinked
  // so that a client fails at once instead of waiting in the backlog.
  impl_->stop_accepting();
  impl_->close_streams(nullptr);
  // A call waiting on a dialog is answered at once, as if the user had dismissed it: nobody is
  // left to answer it, and the grace is for calls that are working.
  if (auto* client = impl_->client_dialogs()) client->close();
  std::unique_lock lock(impl_->requests_mutex);
  const auto grace = impl_->options.exit_grace;
  if (!impl_->requests_done.wait_for(lock, grace, [&] { return impl_->requests == 0; })) {
    std::fprintf(stderr,
                 "shell: %zu IPC call(s) still unanswered %.1f s after the exit request; "
                 "stopping anyway\n",
                 impl_->requests, static_cast<double>(grace.count()) / 1000.0);
    lock.unlock();
    impl_->answer_committed_calls();
    return false;
  }
  return true;
}

void IpcServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  if (auto* client = impl_->client_dialogs()) client->set_opened_callback({});
  impl_->close_streams(nullptr);
  // Nothing is handed to the server once it stops.
  impl_->stop_accepting();
  if (impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
  }
  impl_->stop_watchdog();
  remove_token_files();
  std::lock_guard lock(impl_->mutex);
  impl_->token_by_label.clear();
  impl_->label_by_token.clear();
}

void IpcServer::remove_token_files() {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [label, token] : impl_->token_by_label) {
    ::unlink(impl_->token_path(label).c_str());
  }
}

void IpcServer::window_created(const std::string& label) {
  std::array<std::uint8_t, 32> bytes{};
  orbel::core::secure_random_fill(bytes);
  const std::string token = orbel::core::hex_lower(bytes);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    if (auto old = impl_->token_by_label.find(label); old != impl_->token_by_label.end()) {
      impl_->label_by_token.erase(old->second);
    }
    impl_->token_by_label[label] = token;
    impl_->label_by_token[token] = label;
  }
  // Written to a fresh 0600 file and renamed into place, so a reader never sees half a token.
  const std::string path = impl_->token_path(label);
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool ok = write_all_file(fd, token);
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

void IpcServer::window_destroyed(const std::string& label) {
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->token_by_label.find(label);
    if (it == impl_->token_by_label.end()) return;
    impl_->label_by_token.erase(it->second);
    impl_->token_by_label.erase(it);
  }
  ::unlink(impl_->token_path(label).c_str());
  impl_->close_streams(&label);
}

std::optional<std::string> IpcServer::token_for(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->token_by_label.find(label);
  if (it == impl_->token_by_label.end()) return std::nullopt;
  return it->second;
}

const std::string& IpcServer::socket_path() const { return impl_->socket_path; }

}  // namespace orbel::shell::detail
