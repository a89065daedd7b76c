#include "support/fake_http_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "orbel/core/base/panic.hpp"

namespace orbel::desktop::testing {

namespace {

// Folds ASCII letters only, so "Content-Type" equals "content-type". The sizes are compared first
// because std::equal reads as many characters from `b` as `a` has.
bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added. The -1
  // appends it at the end.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A P-256 key and a certificate for 127.0.0.1 that signs itself, valid from an hour ago for a
// day. Panics on any failure: the test cannot go on without it.
std::pair<std::unique_ptr<EVP_PKEY, KeyDeleter>, std::unique_ptr<X509, CertDeleter>>
make_self_signed_identity() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!key || !cert) orbel::panic("fake server: out of memory making its certificate");
  // The value 2 stands for X.509 version 3, which extensions need. From here on the first failure
  // skips the steps that follow.
  bool ok = X509_set_version(cert.get(), 2) == 1;
  ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                        -1, 0) == 1;
  // Must come after the CN is added: the name is copied, and an earlier copy would leave the
  // issuer empty.
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
  // Marks the certificate as an authority, so that a client can load this same certificate as its
  // trust root.
  ok = ok && add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Clients check an address in a URL against the IP entries here, not against DNS names.
  ok = ok && add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers all the fields set above. It answers the
  // signature's size, hence the test for more than zero.
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) orbel::panic("fake server: could not make its certificate");
  return {std::move(key), std::move(cert)};
}

// Writes `cert` as PEM into a new file under the temporary directory and answers its path.
std::string write_pem(X509* cert) {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/fake-http-server-ca-XXXXXX";
  // mkstemp creates the file and writes its real name over the six X characters in `path`.
  const int fd = mkstemp(path.data());
  if (fd < 0) orbel::panic("fake server: could not create its CA file");
  // The stream takes over the descriptor, so the fclose below closes both.
  FILE* file = fdopen(fd, "w");
  if (file == nullptr || PEM_write_X509(file, cert) != 1) {
    orbel::panic("fake server: could not write its CA file");
  }
  fclose(file);
  return path;
}

}  // namespace

// Answers the first match in recorded order. No value means the header is absent, which differs
// from one that is present and empty.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& candidate : headers) {
    if (same_name(candidate.name, name)) return candidate.value;
  }
  return std::nullopt;
}

// Lives on the heap at a fixed address, because the route handlers and the listener thread keep a
// raw pointer to it.
struct FakeHttpServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
  bool https = false;
  std::string ca_file;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedReply> queue;
  Handler handler;
  ScriptedReply default_reply{404, {}, "", "text/plain"};
  std::vector<RecordedRequest> received;
  // Never goes back to false: once released, later replies marked `hold` go out at once as well.
  bool released = false;

  void serve(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    for (const auto& [name, value] : request.headers) recorded.headers.push_back({name, value});
    recorded.body = request.body;

    ScriptedReply reply;
    Handler current;
    {
      std::lock_guard lock(mutex);
      // Recorded before any reply is sent, so a client that has its answer can count on finding
      // its request here.
      received.push_back(recorded);
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else if (handler) {
        // Copied so that it runs after the lock is dropped. A handler may then call enqueue() or
        // requests() without a deadlock.
        current = handler;
      } else {
        reply = default_reply;
      }
    }
    // Comes before the handler and the hold, so a test can wait for a request to arrive while its
    // reply is still held back.
    changed.notify_all();
    if (current) reply = current(recorded);
    if (reply.hold) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return released; });
    }

    response.status = reply.status;
    for (const auto& header : reply.headers) response.set_header(header.name, header.value);
    if (reply.chunked) {
      // The provider runs after serve() has returned and `reply` is gone, so the body is moved
      // into shared storage that the lambda keeps alive.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      response.set_chunked_content_provider(
          reply.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset < body->size()) {
              // A body of 10000 bytes goes out as 4096, 4096 and 1808; the next call, at offset
              // 10000, ends the stream. An empty body ends at the first call.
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
    auto [key, cert] = make_self_signed_identity();
    state->ca_file = write_pem(cert.get());
    // The server keeps its own references to the certificate and key.
    state->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    state->https = true;
  } else {
    state->server = std::make_unique<httplib::Server>();
  }
  auto handler = [state](const httplib::Request& request, httplib::Response& response) {
    state->serve(request, response);
  };
  state->server->Get(".*", handler);
  state->server->Post(".*", handler);
  state->server->Put(".*", handler);
  state->server->Patch(".*", handler);
  state->server->Delete(".*", handler);
  state->server->Options(".*", handler);
  // Binding before the thread starts makes the port known to the constructor's caller.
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

FakeHttpServer::~FakeHttpServer() {
  // A worker waiting on a held reply would keep the join below from finishing, so it is released
  // first. The listener must end before the state it uses is destroyed.
  release_held_replies();
  state_->server->stop();
  if (state_->listener.joinable()) state_->listener.join();
  if (!state_->ca_file.empty()) unlink(state_->ca_file.c_str());
}

int FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::base_url() const {
  return (state_->https ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(state_->port);
}

// Empty for plain HTTP, where no certificate is made.
const std::string& FakeHttpServer::ca_file() const { return state_->ca_file; }

// Joins the two without adding anything, so `path` has to start with a slash.
std::string FakeHttpServer::url(std::string_view path) const {
  return base_url() + std::string(path);
}

// A queued reply serves one request, in the order of the calls, and goes before any handler.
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

// Returns a copy, since server threads may add to the list while the caller reads it.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->received.size();
}

void FakeHttpServer::release_held_replies() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

// Counts all requests since the server started, not just new ones, so it returns at once if enough
// have arrived. False means the time ran out.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->received.size() >= count; });
}

}  // namespace orbel::desktop::testing
