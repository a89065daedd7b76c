/*
 * Tests check_url_security and HttpClient against real servers on loopback ports. Most tests
 * script a FakeHttpServer, send through a client, and then check both the answer and the requests
 * the server saw, so that something wrongly sent shows up as well as a wrong result. The last test
 * uses DroppingServer, which records the connection each request came in on and closes some
 * connections without a reply, to pin down when a request may be sent again. Fatal assertions
 * guard each result before it is dereferenced.
 */
#include "orbel/net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orbel/testing/fake_http_server.hpp"

namespace orbel::net {
// GoogleTest finds this by argument-dependent lookup, which is why it stands in the namespace of
// HttpError. Failed comparisons then print the kind by name.
void PrintTo(HttpError::Kind kind, std::ostream* os) { *os << http_error_kind_name(kind); }
}  // namespace orbel::net

namespace {

using orbel::net::check_url_security;
using orbel::net::HttpClient;
using orbel::net::HttpClientOptions;
using orbel::net::HttpError;
using orbel::net::HttpHeader;
using orbel::net::HttpMethod;
using orbel::net::HttpRequest;
using orbel::net::UrlSecurity;
using orbel::testing::FakeHttpServer;
using orbel::testing::ScriptedReply;

TEST(HttpUrlSecurity, HttpsAnywherePlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    std::optional<UrlSecurity> allowed;  // nothing: refused
    // Read only when allowed is empty. The default covers URLs that are well formed but not
    // allowed; rows for text that is no usable http or https URL name InvalidRequest.
    HttpError::Kind refusal = HttpError::Kind::InsecureUrl;
  };
  const Case cases[] = {
      {"https://diagnostics.example.com/v1/client-diagnostics", UrlSecurity::Https},
      {"HTTPS://example.com", UrlSecurity::Https},
      {"https://10.0.0.5:8443/x", UrlSecurity::Https},
      {"http://127.0.0.1:8080/v1/x", UrlSecurity::LoopbackHttp},
      {"http://127.200.3.4/", UrlSecurity::LoopbackHttp},
      {"http://127.1/", UrlSecurity::LoopbackHttp},
      {"http://localhost:3000/", std::nullopt},  // a name, not an address
      {"http://LocalHost/", std::nullopt},
      {"HTTP://127.0.0.1/", UrlSecurity::LoopbackHttp},
      {"http://[::1]:9000/", UrlSecurity::LoopbackHttp},
      {"http://example.com/", std::nullopt},
      {"http://10.0.0.5/", std::nullopt},
      {"http://128.0.0.1/", std::nullopt},
      {"http://126.255.255.255/", std::nullopt},
      {"http://[::2]/", std::nullopt},
      {"http://[::ffff:10.0.0.1]/", std::nullopt},
      {"http://127.0.0.1.example.com/", std::nullopt},
      {"http://localhost.example.com/", std::nullopt},
      {"http://0.0.0.0/", std::nullopt},
      {"ftp://127.0.0.1/file", std::nullopt, HttpError::Kind::InvalidRequest},
      {"file:///etc/passwd", std::nullopt, HttpError::Kind::InvalidRequest},
      {"/v1/client-diagnostics", std::nullopt, HttpError::Kind::InvalidRequest},
      {"", std::nullopt, HttpError::Kind::InvalidRequest},
      {"https://", std::nullopt, HttpError::Kind::InvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto security = check_url_security(c.url);
    if (c.allowed) {
      ASSERT_TRUE(security.has_value()) << security.error().message;
      EXPECT_EQ(*security, *c.allowed);
    } else {
      ASSERT_FALSE(security.has_value());
      EXPECT_EQ(security.error().kind, c.refusal);
    }
  }
}

TEST(HttpClient, SendsTheRequestAsGivenAndAnswersTheReply) {
  FakeHttpServer server;
  // The spaces around 30 are deliberate: the value is expected back trimmed. The lookups below
  // also use other letter cases than the reply does.
  server.enqueue({201, {{"X-Request-Id", "req-7"}, {"Retry-After", " 30 "}}, R"({"ok":true})"});
  HttpClient client(HttpClientOptions{});
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = server.url("/v1/things");
  request.headers = {{"content-type", "application/json"},
                     {"accept", "application/json"},
                     {"authorization", "Bearer secret"}};
  request.body = std::string(3000, 'x');  // large enough that a default 100-continue would kick in

  auto response = client.send(request, {});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("x-request-id"), "req-7");
  EXPECT_EQ(response->header("RETRY-AFTER"), "30");
  EXPECT_EQ(response->header("missing"), std::nullopt);

  auto seen = server.requests();
  // Has to be fatal, since the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/things");
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret");
  // With an Expect header the client would wait for an interim 100 reply before it sends the body.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, AddsNoContentTypeOfItsOwnAndSendsNoBodyWithGet) {
  FakeHttpServer server;
  server.set_default_reply({200, {}, "fine", "text/plain"});
  HttpClient client(HttpClientOptions{});

  auto posted = client.send({HttpMethod::Post, server.url("/a"), {}, "raw", {}, {}}, {});
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  // The body is set on purpose; the last check shows that the server got none with the GET.
  auto fetched = client.send({HttpMethod::Get, server.url("/b"), {}, "ignored", {}, {}}, {});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->body, "fine");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[0].body, "raw");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
}

TEST(HttpClient, EachMethodGoesOutAsItselfWithItsBody) {
  FakeHttpServer server;
  server.set_default_reply({200, {}, "done", "text/plain"});
  HttpClient client(HttpClientOptions{});
  struct Case {
    HttpMethod method;
    std::string body;
    const char* seen_method;
    const char* seen_body;
  };
  // DELETE appears with and without a body, and POST with an empty one, so a method that silently
  // adds or loses its body is noticed.
  const Case cases[] = {
      {HttpMethod::Get, "", "GET", ""},           {HttpMethod::Post, "", "POST", ""},
      {HttpMethod::Put, "p", "PUT", "p"},         {HttpMethod::Patch, "q", "PATCH", "q"},
      {HttpMethod::Delete, "", "DELETE", ""},     {HttpMethod::Delete, "d", "DELETE", "d"},
      {HttpMethod::Head, "", "HEAD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen_method);
    auto response = client.send({c.method, server.url("/m"), {}, c.body, {}, {}}, {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    // A reply to HEAD carries no body, even though the server's default reply has one.
    EXPECT_EQ(response->body, c.method == HttpMethod::Head ? "" : "done");
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  // The requests went out one after another, so the order of arrival matches the order of the
  // table.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].seen_method);
    EXPECT_EQ(seen[i].body, cases[i].seen_body);
  }
}

TEST(HttpClient, LoopbackRequestsBypassConfiguredProxies) {
  FakeHttpServer server;
  server.set_default_reply({200, {}, "direct", "text/plain"});
  std::string proxy_url;
  {
    FakeHttpServer gone;  // a port on which nothing listens any more
    // The server is destroyed at the end of this block, so a request sent through this proxy could
    // not connect. A reply of "direct" therefore proves that the proxy was passed by.
    proxy_url = gone.base_url();
  }
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  // Created after the variables are set, so they are in place whether they are read here or while
  // sending.
  HttpClient client(HttpClientOptions{});
  auto response = client.send({HttpMethod::Get, server.url("/x"), {}, "", {}, {}}, {});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // Checked only after the variables are gone: a failed ASSERT leaves the test at once and would
  // otherwise leak them into later tests.
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "direct");
}

TEST(HttpClient, HttpsRequestsIgnoreProxiesFromTheEnvironmentToo) {
  FakeHttpServer server(FakeHttpServer::Scheme::Https);
  server.set_default_reply({200, {}, "direct", "text/plain"});
  std::string proxy_url;
  {
    FakeHttpServer gone;
    proxy_url = gone.base_url();
  }
  // Both spellings of the https proxy and of the catch-all are set, so whichever one might be
  // looked up points at the dead port.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy_url.c_str(), 1);
  }
  HttpClientOptions options;
  // Makes the client accept the fake server's certificate, so that a failure here points to the
  // proxy and not to TLS.
  options.ca_file = server.ca_file();
  HttpClient client(options);
  auto response = client.send({HttpMethod::Get, server.url("/x"), {}, "", {}, {}}, {});
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "direct");
}

TEST(HttpClient, ARequestsOwnCapReplacesTheClientsOverTls) {
  FakeHttpServer server(FakeHttpServer::Scheme::Https);
  HttpClientOptions options;
  options.ca_file = server.ca_file();
  // Far below either reply, so the 4096-byte one can only pass if the cap of the request replaces
  // this one instead of being combined with it.
  options.max_response_bytes = 1;
  HttpClient client(options);
  for (bool chunked : {false, true}) {
    // 4096 bytes is exactly the cap and has to pass; 4097 is the first size that must fail.
    for (std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
      SCOPED_TRACE(::testing::Message() << size << (chunked ? " chunked" : " with length"));
      ScriptedReply reply{200, {}, std::string(size, 'b'), "text/plain"};
      // A chunked reply doesn't announce its length, so the cap has to be enforced on the bytes as
      // they arrive.
      reply.chunked = chunked;
      server.enqueue(reply);
      HttpRequest request{HttpMethod::Get, server.url("/big"), {}, "", {}, 4096};
      auto response = client.send(request, {});
      if (size == 4096) {
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->body.size(), size);
      } else {
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpError::Kind::ResponseTooLarge);
      }
    }
  }
}

// A 4xx or 5xx status is a normal response with its body. The error side of the result is for
// exchanges that did not complete or were refused.
TEST(HttpClient, ErrorStatusesAreAnswers) {
  FakeHttpServer server;
  HttpClient client(HttpClientOptions{});
  for (int status : {400, 401, 404, 429, 500, 503}) {
    server.enqueue({status, {}, "no", "text/plain"});
    auto response = client.send({HttpMethod::Post, server.url("/x"), {}, "{}", {}, {}}, {});
    ASSERT_TRUE(response.has_value()) << status;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "no");
  }
}

TEST(HttpClient, AnswersARedirectWithoutFollowingIt) {
  FakeHttpServer server;
  for (int status : {301, 302, 303, 307, 308}) {
    server.enqueue({status, {{"Location", server.url("/elsewhere")}}, "", "text/plain"});
  }
  // If the client did follow a redirect, a request for /elsewhere would show up below and push the
  // count above five.
  server.set_default_reply({200, {}, "followed", "text/plain"});
  HttpClient client(HttpClientOptions{});
  for (int status : {301, 302, 303, 307, 308}) {
    auto response = client.send({HttpMethod::Post, server.url("/v1/x"), {}, "{}", {}, {}}, {});
    ASSERT_TRUE(response.has_value()) << status;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->header("location"), server.url("/elsewhere"));
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& request : seen) EXPECT_EQ(request.path, "/v1/x");
}

TEST(HttpClient, ReplyBodiesAreCappedWithAndWithoutALength) {
  // The table tries exactly 10,000 bytes, which fit, and 10,001, which don't, each with and
  // without a length, and then 200,000 chunked bytes, far past the cap.
  constexpr std::size_t kCap = 10'000;
  struct Case {
    std::size_t size;
    bool chunked;
    bool fits;
  };
  const Case cases[] = {
      {kCap, false, true},  {kCap + 1, false, false}, {kCap, true, true},
      {kCap + 1, true, false}, {20 * kCap, true, false},
  };
  FakeHttpServer server;
  HttpClientOptions options;
  options.max_response_bytes = kCap;
  // One client serves all the rows, so the chunked reply that fits also shows that a refused reply
  // before it leaves the client usable.
  HttpClient client(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.chunked ? " chunked" : " with length"));
    ScriptedReply reply{200, {}, std::string(c.size, 'b'), "text/plain"};
    reply.chunked = c.chunked;
    server.enqueue(reply);
    auto response = client.send({HttpMethod::Get, server.url("/big"), {}, "", {}, {}}, {});
    if (c.fits) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, HttpError::Kind::ResponseTooLarge);
    }
  }
}

TEST(HttpClient, RefusesBeforeSendingWhatBreaksTheRules) {
  FakeHttpServer server;
  HttpClient client(HttpClientOptions{});
  struct Case {
    HttpRequest request;
    HttpError::Kind kind;
  };
  const std::string to_fake = server.url("/x");
  // The first row is plain http to an address that is not loopback. The header rows cover a line
  // break that would start a second header, a NUL byte, and names that are empty or hold a space
  // or a colon. The NUL value needs its explicit length of 3, or the string would end after "a".
  const Case cases[] = {
      {{HttpMethod::Post, "http://192.0.2.1/v1/x", {{"authorization", "Bearer t"}}, "{}", {}, {}},
       HttpError::Kind::InsecureUrl},
      {{HttpMethod::Get, "not a url", {}, "", {}, {}}, HttpError::Kind::InvalidRequest},
      {{HttpMethod::Get, to_fake, {{"X-A", "one\r\nX-Injected: two"}}, "", {}, {}},
       HttpError::Kind::InvalidRequest},
      {{HttpMethod::Get, to_fake, {{"X-A", std::string("a\0b", 3)}}, "", {}, {}},
       HttpError::Kind::InvalidRequest},
      {{HttpMethod::Get, to_fake, {{"Bad Name", "v"}}, "", {}, {}}, HttpError::Kind::InvalidRequest},
      {{HttpMethod::Get, to_fake, {{"", "v"}}, "", {}, {}}, HttpError::Kind::InvalidRequest},
      {{HttpMethod::Get, to_fake, {{"X:Y", "v"}}, "", {}, {}}, HttpError::Kind::InvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.url);
    auto response = client.send(c.request, {});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, c.kind);
  }
  // The five header rows are aimed at this server, so a count of zero shows that they were refused
  // before anything went out.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, NothingListeningIsAConnectFailure) {
  std::string url;
  {
    FakeHttpServer gone;
    // The URL outlives its server, so its port is closed by the time the client tries it.
    url = gone.url("/x");
  }
  HttpClient client(HttpClientOptions{});
  auto response = client.send({HttpMethod::Get, url, {}, "", {}, {}}, {});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Connect);
}

TEST(HttpClient, TheDeadlineCoversWaitingForTheReply) {
  FakeHttpServer server;
  ScriptedReply held{200, {}, "late", "text/plain"};
  // The server takes the request but holds back the reply, so the 200 ms run out while the client
  // waits, not while it connects.
  held.hold = true;
  server.enqueue(held);
  HttpClient client(HttpClientOptions{});
  HttpRequest request{HttpMethod::Get, server.url("/slow"), {}, "", std::chrono::milliseconds(200), {}};
  auto response = client.send(request, {});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Timeout);
}

TEST(HttpClient, StoppingTheTokenCancelsAWaitingExchange) {
  FakeHttpServer server;
  ScriptedReply held{200, {}, "late", "text/plain"};
  held.hold = true;
  server.enqueue(held);
  HttpClient client(HttpClientOptions{});  // a deadline of 15 s: only cancelling ends it soon
  std::stop_source stop;
  std::thread canceller([&] {
    // Waits until the request has arrived, so the stop hits an exchange that is already waiting
    // for its reply. A failed ASSERT in here ends only this thread; no stop is requested then, and
    // send() runs into its own deadline.
    ASSERT_TRUE(server.wait_for_requests(1));
    stop.request_stop();
  });
  auto response = client.send({HttpMethod::Get, server.url("/slow"), {}, "", {}, {}}, stop.get_token());
  // Joins before the first ASSERT: one that failed would return from the test and destroy a thread
  // that is still joinable, which ends the whole process.
  canceller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Cancelled);
}

TEST(HttpClient, AStoppedTokenSendsNothing) {
  FakeHttpServer server;
  HttpClient client(HttpClientOptions{});
  std::stop_source stop;
  // The stop comes before send(), so the request must not reach the server at all.
  stop.request_stop();
  auto response = client.send({HttpMethod::Get, server.url("/x"), {}, "", {}, {}}, stop.get_token());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Cancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, VerifiesCertificatesAndNeverFallsBackToPlainText) {
  FakeHttpServer tls(FakeHttpServer::Scheme::Https);
  tls.set_default_reply({200, {}, "secure", "text/plain"});
  const HttpRequest request{HttpMethod::Get, tls.url("/x"), {}, "", {}, {}};

  // A certificate that no trusted authority signed is refused.
  HttpClient system_trust(HttpClientOptions{});
  auto refused = system_trust.send(request, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Tls) << refused.error().message;

  // Trusting the fake's own authority makes the same request work.
  HttpClientOptions options;
  options.ca_file = tls.ca_file();
  HttpClient trusting(options);
  auto accepted = trusting.send(request, {});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_EQ(accepted->body, "secure");

  // https to a server that speaks plain http fails in the handshake.
  FakeHttpServer plain;
  std::string url = plain.url("/x");
  // Swaps the four letters "http" for "https" and keeps host and port, so the client starts a TLS
  // handshake with the plain server.
  url.replace(0, 4, "https");
  auto mismatch = trusting.send({HttpMethod::Get, url, {}, "", {}, {}}, {});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, HttpError::Kind::Tls) << mismatch.error().message;
  // The handshake bytes don't count as a request, and a retry in plain text would raise this
  // count.
  EXPECT_EQ(plain.request_count(), 0u);
}

// A plain-http loopback server that counts what arrives and drops requests as told: it reads a
// dropped request whole and closes the connection without a byte of reply, as a service does
// whose idle connection timed out just as the request came in.
class DroppingServer {
 public:
  enum class Drops {
    EveryRequestButTheFirst,  // answers one request, then drops each later one, on any connection
    SecondOnFirstConnection,  // only the kept-alive connection's second; new ones are answered
  };
  struct Arrival {
    int connection;  // 0 for the first connection accepted, 1 for the next, ...
    std::string method;
    std::string path;
  };

  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client can connect even if the accept
  // thread hasn't run yet. On failure no thread is started, and the destructor copes with that
  // state.
  explicit DroppingServer(Drops drops) : drops_(drops) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // ASSERT macros return from the function and cannot be used in a constructor, hence the
      // recorded failure and the plain return.
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. stopping_ is set and the open sockets are shut down under the lock, which
  // ends every blocked recv. The lock is released before joining, because serve() needs it to
  // finish. The acceptor is joined first, since it alone adds to handlers_; after that the list
  // can be walked without the lock.
  ~DroppingServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& handler : handlers_) handler.join();
    // Closed only after the acceptor is gone, so its descriptor number can't be reused while
    // accept might still be using it.
    if (listener_ >= 0) ::close(listener_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Returns a copy taken under the lock, in order of arrival. Filtering by path lets the test
  // leave out its warm-up request.
  std::vector<Arrival> arrivals_at(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Arrival> out;
    for (const Arrival& arrival : arrivals_) {
      if (arrival.path == path) out.push_back(arrival);
    }
    return out;
  }

 private:
  void accept_loop() {
    for (int connection = 0;; ++connection) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // Taken only after accept returns, so a blocked accept never holds up the destructor. Either
      // the destructor has already set stopping_ and the socket is closed here, or the socket is
      // in open_ before the destructor walks that list.
      std::lock_guard lock(mutex_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      open_.push_back(fd);
      handlers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
  }

  // Reads one request whole (head and a Content-Length body) from `fd` into `method`/`path`.
  static bool read_request(int fd, std::string& buffer, std::string& method, std::string& path) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_more(fd, buffer)) return false;
    }
    // Keeps the line break of the last header but not the blank line, so each header is still
    // preceded by "\r\n".
    const std::string head = buffer.substr(0, head_end + 2);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    // The leading line break ties the match to the start of a header line. The lowered copy is as
    // long as the original, so the position holds for both; 17 is the length of the text searched
    // for, and stoul skips the space after it.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    while (buffer.size() < head_end + 4 + length) {
      if (!receive_more(fd, buffer)) return false;
    }
    const std::size_t space = head.find(' ');
    method = head.substr(0, space);
    // For "POST /probe HTTP/1.1" the spaces are at 4 and 11, so the path starts at 5 and is 11 - 4
    // - 1 = 6 characters long.
    path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    // Removes just this request. Bytes of a following one that came along stay in the buffer for
    // the next call.
    buffer.erase(0, head_end + 4 + length);
    return true;
  }

  static bool receive_more(int fd, std::string& buffer) {
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means that the other side closed the connection or the destructor shut it down;
    // negative is an error. Both end the connection's loop in serve().
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Runs on a thread of its own for each connection and answers its requests in turn until the
  // connection ends or one has to be dropped.
  void serve(int fd, int connection) {
    std::string buffer;
    std::string method;
    std::string path;
    for (int on_connection = 0; read_request(fd, buffer, method, path); ++on_connection) {
      bool drop;
      {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({connection, method, path});
        // The request is already in the list, so a size above 1 means every request after the
        // first on any connection. The other mode drops index 1 on connection 0, which is the
        // second request on the kept connection.
        drop = drops_ == Drops::EveryRequestButTheFirst ? arrivals_.size() > 1
                                                        : connection == 0 && on_connection == 1;
      }
      if (drop) break;
      static constexpr std::string_view kReply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
      // MSG_NOSIGNAL turns a connection that is already closed into an error return; without it,
      // SIGPIPE would end the test process.
      if (::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kReply.size())) {
        break;
      }
    }
    // Removing the descriptor and closing it happen under one lock. Otherwise the destructor could
    // shut down a number that is closed by then, or that already belongs to another socket.
    std::lock_guard lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
  }

  const Drops drops_;
  int listener_ = -1;
  int port_ = 0;
  // Guards stopping_, open_, arrivals_ and the additions to handlers_. listener_ and port_ are set
  // before the accept thread starts and don't change afterwards.
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<Arrival> arrivals_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

TEST(HttpClient, ARequestThatMustNotArriveTwiceNeverGoesOutOnAConnectionThatMayBeGone) {
  using Drops = DroppingServer::Drops;
  struct Kind {
    const char* name;
    HttpMethod method;
    std::vector<HttpHeader> headers;
    // True for the GET and for the POST with a non-empty idempotency key. An empty key counts as
    // none, and PUT and DELETE get no exception for their method.
    bool may_arrive_twice;
  };
  const Kind kinds[] = {
      {"POST without a key", HttpMethod::Post, {}, false},
      {"POST with an empty key", HttpMethod::Post, {{"idempotency-key", ""}}, false},
      {"PUT without a key", HttpMethod::Put, {}, false},
      {"DELETE without a key", HttpMethod::Delete, {}, false},
      {"POST with a key", HttpMethod::Post, {{"idempotency-key", "sync-push-1"}}, true},
      {"GET", HttpMethod::Get, {}, true},
  };
  // Both modes drop the second request on the warm connection. They differ in what a new
  // connection meets: in the first mode it is dropped as well, in the second it is answered.
  for (const Drops drops : {Drops::EveryRequestButTheFirst, Drops::SecondOnFirstConnection}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + (drops == Drops::EveryRequestButTheFirst
                                                 ? ", every later request dropped"
                                                 : ", only the kept one dropped"));
      DroppingServer server(drops);
      HttpClient client(HttpClientOptions{});
      // Leaves its connection idle and kept alive, ready for reuse.
      auto warm = client.send({HttpMethod::Get, server.url("/warm"), {}, "", {}, {}}, {});
      ASSERT_TRUE(warm.has_value()) << warm.error().message;
      HttpRequest probe{kind.method, server.url("/probe"), kind.headers, "{}", {}, {}};
      if (kind.method == HttpMethod::Get) probe.body.clear();
      auto reply = client.send(probe, {});

      // A request is recorded before it is dropped, so lost attempts are counted here too.
      const auto probes = server.arrivals_at("/probe");
      const bool answered_anywhere = drops == Drops::SecondOnFirstConnection;
      if (kind.may_arrive_twice) {
        // It took the kept connection, and on its loss the library's one resend on a new
        // connection: a stale kept connection costs no failure.
        ASSERT_EQ(probes.size(), 2u);
        EXPECT_EQ(probes[0].connection, 0);
        EXPECT_EQ(probes[1].connection, 1);
      } else {
        // One arrival, on connection 1: the client left the idle connection alone and opened a new
        // one. If that request is dropped as well, it is not repeated.
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].connection, 1);  // a connection of its own
      }
      for (const auto& arrival : probes) {
        EXPECT_EQ(arrival.method, orbel::net::http_method_name(kind.method));
      }
      // With only the kept connection failing, every kind ends in a 200: the repeatable ones
      // through the resend on connection 1, the others because they started there. If each later
      // request is dropped, the loss has to surface as a Transport error.
      if (answered_anywhere) {
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->status, 200);
      } else {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport) << reply.error().message;
      }
    }
  }
}

}  // namespace
