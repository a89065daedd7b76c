/*
 * Runs an in-process HTTP or HTTPS server on a loopback port that records what clients send and
 * answers from a script. The constructor routes requests into one shared function, which stores a
 * record, picks a reply and shapes how its body goes out: whole, chunked, piece by piece or cut
 * short. Request threads and the test share one mutex and one condition variable, which carry both
 * the wait for a number of requests and the release of held replies. Destruction has to release
 * held replies before it stops the server and joins its thread.
 */
#include "orbel/testing/fake_http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "orbel/core/base/panic.hpp"
#include "orbel/testing/test_ca.hpp"

namespace orbel::testing {

namespace {

// Folds ASCII letters alone, so the result doesn't depend on the locale. The size test comes first
// because std::equal reads as many characters from b as a has.
bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

constexpr std::size_t kKeepAliveRequests = 1'000'000;

}  // namespace

// When a name was sent more than once, the first recorded value wins. The value is returned as a
// copy, so it outlives the record.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& candidate : headers) {
    if (same_name(candidate.name, name)) return candidate.value;
  }
  return std::nullopt;
}

// The mutex guards queue, handler, default_reply, received and released. The server, port and
// certificate fields are set up by the constructor and read without it.
struct FakeHttpServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
  std::unique_ptr<TestCertificateAuthority> authority;
  std::string ca_file;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedReply> queue;
  Handler handler;
  ScriptedReply default_reply{404, {}, "", "text/plain"};
  std::vector<RecordedRequest> received;
  // Goes from false to true once and stays there, so a reply with hold set that is served after a
  // release doesn't wait at all.
  bool released = false;

  void wait_for_release() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return released; });
  }

  // read_body is null for routes where the library has already filled request.body; the Post route
  // reads the body itself and passes it in.
  void serve(const httplib::Request& request, httplib::Response& response,
             const std::string* read_body = nullptr, std::vector<RecordedFormPart> parts = {}) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    for (const auto& [name, value] : request.headers) recorded.headers.push_back({name, value});
    recorded.body = read_body ? *read_body : request.body;
    recorded.form_parts = std::move(parts);
    recorded.remote_port = request.remote_port;
    // request.path comes without the query, so it is cut from the raw target: "/a?x=1&y=2" records
    // "x=1&y=2", still encoded as the client sent it.
    if (const auto mark = request.target.find('?'); mark != std::string::npos) {
      recorded.query = request.target.substr(mark + 1);
    }

    ScriptedReply reply;
    Handler current;
    {
      // Recording and choosing share one lock, so with concurrent requests the order of the
      // records matches the order in which queued replies are handed out. A queued reply beats the
      // handler, which beats the default.
      std::lock_guard lock(mutex);
      received.push_back(recorded);
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else if (handler) {
        // Copied so that it can run after the lock is gone: a handler may then call requests() or
        // enqueue() without deadlock. It may also run on several request threads at once.
        current = handler;
      } else {
        reply = default_reply;
      }
    }
    // Wakes wait_for_requests before the reply is produced, so a test can see that a request has
    // arrived while its answer is still held.
    changed.notify_all();
    if (current) reply = current(recorded);
    // Blocks before the status and headers are set, so the client receives nothing until the
    // release.
    if (reply.hold) wait_for_release();

    response.status = reply.status;
    for (const auto& header : reply.headers) response.set_header(header.name, header.value);
    if (!reply.pieces.empty()) {
      // The provider runs after this function has returned, so the reply has to live in shared
      // ownership with the callback. Pieces take precedence over cut_at and chunked.
      auto shared = std::make_shared<ScriptedReply>(std::move(reply));
      // A body given along with pieces goes out first: body "a" with pieces "b" and "c" is sent as
      // a, b, c.
      if (!shared->body.empty()) shared->pieces.insert(shared->pieces.begin(), shared->body);
      auto next = std::make_shared<std::size_t>(0);
      response.set_chunked_content_provider(
          shared->content_type, [this, shared, next](std::size_t, httplib::DataSink& sink) {
            if (*next < shared->pieces.size()) {
              // The pause comes before each piece, the first included.
              if (shared->pause.count() > 0) std::this_thread::sleep_for(shared->pause);
              const std::string& piece = shared->pieces[(*next)++];
              return sink.write(piece.data(), piece.size());
            }
            // With hold_open the pieces have been written, but the end of the chunked stream is
            // withheld until the release.
            if (shared->hold_open) wait_for_release();
            sink.done();
            return true;
          });
    } else if (reply.cut_at) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // Clamped to the body: a cut_at of 10 on a 4-byte body gives 4, and all the declared bytes
      // go out.
      const std::size_t cut = std::min(*reply.cut_at, body->size());
      response.set_content_provider(
          body->size(), reply.content_type,
          [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // With a 10-byte body and a cut of 4, the header declares 10, the first call writes
            // bytes 0 to 3, and the next call, at offset 4, fails.
            if (offset < cut) return sink.write(body->data() + offset, cut - offset);
            return false;  // closes the connection short of the declared length
          });
    } else if (reply.chunked) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      response.set_chunked_content_provider(
          reply.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset < body->size()) {
              // A body of 10000 bytes leaves as pieces of 4096, 4096 and 1808; the call after that
              // finds the offset at the end and finishes the stream.
              const std::size_t piece = std::min<std::size_t>(4096, body->size() - offset);
              sink.write(body->data() + offset, piece);
            } else {
              sink.done();
            }
            return true;
          });
    } else {
      response.set_content(reply.body, reply.content_type);
    }
  }
};

FakeHttpServer::FakeHttpServer(Scheme scheme) : state_(std::make_unique<State>()) {
  State* state = state_.get();
  if (scheme == Scheme::Https) {
    state->authority = std::make_unique<TestCertificateAuthority>();
    state->ca_file = state->authority->ca_file();
    state->server = std::make_unique<httplib::SSLServer>(
        state->authority->server_cert_file().c_str(), state->authority->server_key_file().c_str());
    if (!state->server->is_valid()) orbel::panic("the fake server could not load its certificate");
  } else {
    state->server = std::make_unique<httplib::Server>();
  }
  auto handler = [state](const httplib::Request& request, httplib::Response& response) {
    state->serve(request, response);
  };
  // Each reply goes out in two writes (head, then body); with Nagle's algorithm on, the second
  // waits for the client's delayed acknowledgement, some 40 ms for every small reply.
  state->server->set_tcp_nodelay(true);
  // The library closes a connection after 5 requests by default; a service keeps it open
  // for many, and tests and benchmarks of connection reuse need that.
  state->server->set_keep_alive_max_count(kKeepAliveRequests);
  state->server->Get(".*", handler);
  // POST bodies are read here: the library would parse a multipart form into a map by name,
  // losing the order of its parts.
  state->server->Post(".*", [state](const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& read) {
    std::string body;
    std::vector<RecordedFormPart> parts;
    if (request.is_multipart_form_data()) {
      read(
          [&](const httplib::MultipartFormData& part) {
            // The first callback opens a part and the second appends to the latest one, since a
            // part's content may arrive in several blocks. For a multipart request, body stays
            // empty and the content is in parts.
            parts.push_back({part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t size) {
            parts.back().content.append(data, size);
            return true;
          });
    } else {
      read([&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
    }
    state->serve(request, response, &body, std::move(parts));
  });
  state->server->Put(".*", handler);
  state->server->Patch(".*", handler);
  state->server->Delete(".*", handler);
  state->server->Options(".*", handler);
  // Binding happens before the thread starts, so the port is known and fixed by the time the
  // listener or the caller reads it.
  state->port = state->server->bind_to_any_port("127.0.0.1");
  if (state->port <= 0) orbel::panic("the fake server could not bind a port on 127.0.0.1");
  state->listener = std::thread([state] { state->server->listen_after_bind(); });
  // stop() only works on a server that has begun listening.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state->server->is_running()) {
    if (std::chrono::steady_clock::now() > limit) orbel::panic("the fake server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A held request thread would keep the join from finishing, so the release comes first. State is
// destroyed after the join, which keeps the raw state pointers in the route callbacks valid while
// the server runs.
FakeHttpServer::~FakeHttpServer() {
  release_held_replies();
  state_->server->stop();
  if (state_->listener.joinable()) state_->listener.join();
}

int FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::base_url() const {
  return (state_->authority ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(state_->port);
}

const std::string& FakeHttpServer::ca_file() const { return state_->ca_file; }

// The path is appended as it is and needs its own leading slash, because base_url() ends with the
// port number.
std::string FakeHttpServer::url(std::string_view path) const {
  return base_url() + std::string(path);
}

// Each queued reply answers one request, whichever method or path comes next.
void FakeHttpServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FakeHttpServer::set_default_reply(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->default_reply = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->received.size();
}

// The flag is set under the mutex so that a waiter can't miss the change between its test and its
// sleep. Notifying all matters because request counters wait on the same condition variable.
void FakeHttpServer::release_held_replies() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

// Counts from the server's construction, not from this call, so it returns true at once if enough
// requests are already recorded, and false if the limit passes first.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->received.size() >= count; });
}

}  // namespace orbel::testing
