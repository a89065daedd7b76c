/*
 * Exercises the scripted HTTP server and the test certificate authority through the real HTTP
 * client over loopback. Each test scripts replies first, sends requests, and then checks both what
 * the client received and what the server recorded. Together they pin down certificate trust, the
 * order in which reply sources are used, replies in pieces, connection reuse and bodies that end
 * early.
 */
#include "orbel/testing/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "orbel/net/http_client.hpp"
#include "orbel/testing/test_ca.hpp"

namespace {

using orbel::net::HttpClient;
using orbel::net::HttpClientOptions;
using orbel::net::HttpError;
using orbel::net::HttpMethod;
using orbel::net::HttpRequest;
using orbel::testing::FakeHttpServer;
using orbel::testing::ScriptedReply;
using orbel::testing::TestCertificateAuthority;

TEST(TestCertificateAuthority, AClientTrustingItVerifiesTheServerAndOneWithoutItRefuses) {
  FakeHttpServer tls(FakeHttpServer::Scheme::Https);
  tls.set_default_reply({200, {}, "secure", "text/plain"});
  std::string localhost = tls.url("/x");
  localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");

  HttpClientOptions trusting;
  trusting.ca_file = tls.ca_file();
  HttpClient with_ca(trusting);
  // Both spellings must verify, because the server certificate lists the address and the DNS name
  // as alternative names.
  for (const std::string& url : {tls.url("/x"), localhost}) {
    SCOPED_TRACE(url);
    auto response = with_ca.send({HttpMethod::Get, url, {}, "", {}, {}}, {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "secure");
  }

  // No authority file is given here, so the client has no reason to trust the test authority and
  // the handshake has to fail.
  HttpClient without_ca(HttpClientOptions{});
  auto refused = without_ca.send({HttpMethod::Get, tls.url("/x"), {}, "", {}, {}}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Tls) << refused.error().message;

  // Another test's authority does not vouch for this server.
  TestCertificateAuthority other;
  // This authority carries the same common name as the server's but has a different key, so the
  // refusal shows that the signature counts and not the name.
  HttpClientOptions wrong;
  wrong.ca_file = other.ca_file();
  auto mistrusted = HttpClient(wrong).send({HttpMethod::Get, tls.url("/x"), {}, "", {}, {}}, {});
  ASSERT_FALSE(mistrusted.has_value());
  EXPECT_EQ(mistrusted.error().kind, HttpError::Kind::Tls);
}

TEST(TestCertificateAuthority, ItsFilesGoWithIt) {
  std::string ca;
  {
    TestCertificateAuthority authority;
    // The path is copied out, since the authority that owns it is gone by the time it is checked.
    ca = authority.ca_file();
    struct stat st {};
    // Proves the files did exist, without which the check after the block would pass for nothing.
    EXPECT_EQ(::stat(authority.server_key_file().c_str(), &st), 0);
  }
  struct stat st {};
  EXPECT_NE(::stat(ca.c_str(), &st), 0);
}

TEST(FakeHttpServer, QueueThenHandlerThenDefaultAndEverythingRecorded) {
  FakeHttpServer server;
  // The queued reply is used up by the first request even though a handler is set before that
  // request is sent.
  server.enqueue({201, {{"X-One", "1"}}, "first", "text/plain"});
  server.set_handler([](const orbel::testing::RecordedRequest& request) {
    return ScriptedReply{200, {}, "handled " + request.path, "text/plain"};
  });
  HttpClient client(HttpClientOptions{});
  auto first = client.send({HttpMethod::Post, server.url("/a?q=1"), {{"X-In", "v"}}, "b", {}, {}}, {});
  auto second = client.send({HttpMethod::Get, server.url("/b"), {}, "", {}, {}}, {});
  // Clearing the handler leaves the third request with neither queue nor handler, so it gets the
  // default reply, a 404.
  server.set_handler(nullptr);
  auto third = client.send({HttpMethod::Get, server.url("/c"), {}, "", {}, {}}, {});
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 201);
  // The reply was scripted with "X-One"; looking it up in lower case shows that header names match
  // regardless of case.
  EXPECT_EQ(first->header("x-one"), "1");
  EXPECT_EQ(second->body, "handled /b");
  EXPECT_EQ(third->status, 404);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  // The query "?q=1" is not part of the recorded path.
  EXPECT_EQ(seen[0].path, "/a");
  EXPECT_EQ(seen[0].body, "b");
  EXPECT_EQ(seen[0].header("x-in"), "v");
}

TEST(FakeHttpServer, PiecesArriveOneByOneAndAHeldReplyWaitsForRelease) {
  FakeHttpServer server;
  ScriptedReply reply{200, {}, "head,", "text/plain"};
  reply.pieces = {"one,", "two"};
  // After the last piece the reply stays unfinished until release_held_replies is called, so send
  // below cannot return before then.
  reply.hold_open = true;
  server.enqueue(reply);
  HttpClient client(HttpClientOptions{});
  std::thread releaser([&] {
    // Waiting for the request ensures that the 100 ms start after the client has begun, which is
    // what makes the lower bound on the elapsed time below hold.
    ASSERT_TRUE(server.wait_for_requests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.release_held_replies();
  });
  const auto started = std::chrono::steady_clock::now();
  auto response = client.send({HttpMethod::Get, server.url("/s"), {}, "", {}, {}}, {});
  // Joined before the first ASSERT that could leave the test, because destroying a joinable thread
  // terminates the program.
  releaser.join();
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "head,one,two");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(FakeHttpServer, KeepsOneConnectionOpenForManyRequests) {
  for (const auto scheme : {FakeHttpServer::Scheme::Http, FakeHttpServer::Scheme::Https}) {
    FakeHttpServer server(scheme);
    server.set_default_reply({200, {}, "{}", "application/json"});
    HttpClientOptions options;
    // Set for both schemes, so that one loop body serves plain and TLS connections.
    options.ca_file = server.ca_file();
    HttpClient client(options);
    for (int i = 0; i < 20; ++i) {
      auto reply = client.send({HttpMethod::Get, server.url("/x"), {}, "", {}, {}}, {});
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 20u);
    // A new connection would normally come from another client port, so one port across all twenty
    // requests means one connection was reused.
    for (const auto& request : seen) EXPECT_EQ(request.remote_port, seen[0].remote_port);
  }
}

}  // namespace

TEST(FakeHttpServer, RecordsTheQueryAndCutsARepliesBodyShortOfItsLength) {
  FakeHttpServer server;
  ScriptedReply cut{200, {}, "0123456789", "application/json"};
  // Only "0123" of the ten bytes is sent, which the client must report as a transport error and
  // not as a short but successful body.
  cut.cut_at = 4;
  server.enqueue(cut);
  server.enqueue({200, {}, "whole", "text/plain"});
  HttpClient client(HttpClientOptions{});
  auto broken = client.send({HttpMethod::Get, server.url("/p?a=1&b=%20"), {}, "", {}, {}}, {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, HttpError::Kind::Transport) << broken.error().message;
  // The same client must recover from the broken exchange and get the next queued reply in full.
  auto whole = client.send({HttpMethod::Get, server.url("/p"), {}, "", {}, {}}, {});
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body, "whole");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/p");
  // The query is recorded as sent, with "%20" still encoded and without the question mark.
  EXPECT_EQ(seen[0].query, "a=1&b=%20");
  EXPECT_EQ(seen[1].query, "");
}
