#pragma once
// A loopback fake of one of the maker's services, for tests of the code that calls it.
//
// The server binds 127.0.0.1 on a port the system picks, answers every request with the next
// scripted reply (or with what a handler makes of the request), and records what it received.
// It speaks plain http (which the HTTP client allows to loopback addresses only) or, when asked,
// https with a certificate for 127.0.0.1 signed by a test authority made at start
// (TestCertificateAuthority); `ca_file` names the authority's PEM file for clients that are to
// trust it. Connections are kept open between requests, as a service keeps them, and each reply
// is sent without waiting for the client to acknowledge its head.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/net/http_client.hpp"

namespace orbel::testing {

// One part of a multipart/form-data request, as sent.
struct RecordedFormPart {
  std::string name;
  std::string file_name;     // "" for a part without one
  std::string content_type;  // "" for a part without one
  std::string content;
};

// One request as the server saw it.
struct RecordedRequest {
  std::string method;  // "POST", ...
  std::string path;    // without the query
  std::vector<net::HttpHeader> headers;
  std::string body;
  // The client's port: requests that came over one connection share it.
  int remote_port = 0;
  // The query as sent, without its '?' ("" when there was none).
  std::string query{};
  // A POST of multipart/form-data: its parts in the order sent (`body` is then empty).
  std::vector<RecordedFormPart> form_parts{};

  // The first header of that name (ASCII case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// One reply to give.
struct ScriptedReply {
  int status = 200;
  std::vector<net::HttpHeader> headers;
  std::string body;
  std::string content_type = "application/json";
  // Sent with chunked transfer coding (no Content-Length), so the client learns the size only
  // while reading.
  bool chunked = false;
  // The reply waits until `release_held_replies` is called or the server is destroyed, for
  // tests of deadlines and cancellation.
  bool hold = false;
  // When not empty: sent after `body` with chunked transfer coding, each piece written on its
  // own with `pause` before it, for tests of streamed replies.
  std::vector<std::string> pieces{};
  std::chrono::milliseconds pause{0};
  // After the pieces, the reply stays open (as `hold` holds it) instead of ending.
  bool hold_open = false;
  // When set: the reply declares the whole body's length but only its first `cut_at` bytes
  // are sent before the connection is closed, as when a service or a network fails mid-reply.
  std::optional<std::size_t> cut_at{};
};

class FakeHttpServer {
 public:
  // Makes the reply for each request; runs on a server thread.
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  enum class Scheme { Http, Https };

  // Starts listening at once; panics when no port can be bound.
  explicit FakeHttpServer(Scheme scheme = Scheme::Http);
  // Releases held replies and stops the server.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" (or https).
  std::string base_url() const;
  // For Https: the PEM file of the authority that signed the server's certificate; "" for Http.
  const std::string& ca_file() const;
  // base_url() + path; `path` starts with '/'.
  std::string url(std::string_view path) const;

  // Replies given in order, one per request, before the handler or default reply is used.
  void enqueue(ScriptedReply reply);
  // Answers requests once the queue is empty. Replaces any earlier handler.
  void set_handler(Handler handler);
  // The reply when neither the queue nor a handler has one: 404 with an empty body.
  void set_default_reply(ScriptedReply reply);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Lets every held reply go (and later ones too: after this call nothing is held).
  void release_held_replies();
  // Blocks until at least `count` requests have arrived, or `limit` passed; answers whether
  // they did. For tests that must know a request is in flight before acting.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orbel::testing
