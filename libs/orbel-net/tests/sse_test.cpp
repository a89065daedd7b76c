/*
 * Pins down how server-sent events are parsed and how an HTTP client delivers them while a reply
 * is still arriving. The table-driven parser tests go through a helper that feeds each stream
 * whole and again byte by byte, so they also show that piece boundaries do not matter. The client
 * tests script replies on a fake server in the order the requests will be sent, then check both
 * what the handler recorded and what the call returned. Streamed data goes to the handler and
 * leaves the body empty; a cut-short exchange comes back as an error kind.
 */
#include "orbel/net/sse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "orbel/testing/fake_http_server.hpp"

namespace orbel::net {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of the
// event type; elsewhere a failed comparison would not print these fields.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{event=" << e.event << (e.named ? " (named)" : "") << " data=\"" << e.data
      << "\" id=" << e.id << " retry=" << (e.retry ? std::to_string(*e.retry) : "none") << "}";
}
void PrintTo(const SseTail& t, std::ostream* os) {
  *os << "{bytes=" << t.bytes << (t.blank ? " blank}" : "}");
}
void PrintTo(HttpError::Kind kind, std::ostream* os);  // in http_client_test.cpp
}  // namespace orbel::net

namespace {

using namespace std::string_literals;
using orbel::net::HttpClient;
using orbel::net::HttpClientOptions;
using orbel::net::HttpError;
using orbel::net::HttpMethod;
using orbel::net::HttpRequest;
using orbel::net::HttpResponse;
using orbel::net::HttpTransport;
using orbel::net::SseEvent;
using orbel::net::SseParser;
using orbel::net::SseParserOptions;
using orbel::net::SseTail;
using orbel::testing::FakeHttpServer;
using orbel::testing::ScriptedReply;

// An event as a stream that names it by any name but "message" gives it.
SseEvent ev(std::string data, std::string event = "message", std::string id = "",
            std::optional<std::uint64_t> retry = std::nullopt) {
  SseEvent e{std::move(event), std::move(data), std::move(id), retry};
  // Reads the member, since the parameter `event` was moved from one line up.
  e.named = e.event != "message";
  return e;
}
// For streams that do send an event field yet end up with the type "message", such as `event:
// message` or a bare `event`. ev() alone leaves the flag false for those, and the comparison would
// fail.
SseEvent named(SseEvent e) {
  e.named = true;
  return e;
}

// The outcome of one parser: the events in order of dispatch, whether it refused the stream, and
// what was left over at the end.
struct Read {
  std::vector<SseEvent> events;
  bool refused = false;
  // Counts the bytes after the last finished block. After "data: a\n\n", a rest of ": c" gives 3
  // bytes and not blank, while " \t\r\n" gives 4 bytes and blank.
  SseTail tail;
};

// What a parser makes of `stream` fed whole, then fed one byte at a time: both must agree.
Read read(std::string_view stream, SseParserOptions options = {}) {
  Read whole;
  SseParser a(options);
  a.feed(stream, [&](const SseEvent& e) { whole.events.push_back(e); });
  whole.refused = a.refused();
  whole.tail = a.tail();
  Read bytewise;
  SseParser b(options);
  // The finest split there is: each CR LF pair, BOM, multi-byte character and field name is cut
  // apart, so whatever the parser has to remember between pieces must be held in `b`.
  for (char c : stream) b.feed(std::string_view(&c, 1), [&](const SseEvent& e) {
    bytewise.events.push_back(e);
  });
  // These are EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a value,
  // which does not compile in a function that returns one.
  EXPECT_EQ(whole.events, bytewise.events) << "fed byte by byte";
  EXPECT_EQ(whole.refused, b.refused()) << "fed byte by byte";
  EXPECT_EQ(whole.tail, b.tail()) << "fed byte by byte";
  return whole;
}

std::vector<SseEvent> parse(std::string_view stream) { return read(stream).events; }

TEST(SseParser, FollowsTheStreamRules) {
  struct Case {
    const char* name;
    // A std::string, because the id case contains a NUL. Its literal carries the `s` suffix to
    // keep the full length; a plain char pointer would end the stream at "id: x".
    std::string stream;
    std::vector<SseEvent> events;
  };
  // Each data line adds its value and a newline, and dispatch drops the last newline: a, b and an
  // empty line give "a\nb\n". The event name lasts for one block, even one that dispatches
  // nothing, while id and retry carry over to later events until replaced; a bare `id` sets the id
  // back to empty. The BOM literals are split in two because the "da" of "data" would otherwise be
  // read as more hex digits of \xBF.
  const Case cases[] = {
      {"one data line", "data: hello\n\n", {ev("hello")}},
      {"lines joined, last newline removed", "data: a\ndata: b\ndata:\n\n", {ev("a\nb\n")}},
      {"only one space removed", "data:  two\ndata:none\n\n", {ev(" two\nnone")}},
      {"CR and CRLF end lines", "data: a\r\rdata: b\r\n\r\ndata: c\n\r\n", {ev("a"), ev("b"), ev("c")}},
      {"comments are skipped", ":hi\ndata: x\n: also\n\n", {ev("x")}},
      {"a field without colon is empty", "data\ndata\n\n", {ev("\n")}},
      {"empty data dispatches nothing", "event: e\n\ndata: y\n\n", {ev("y")}},
      {"a lone empty data line is an event", "data:\n\n", {ev("")}},
      {"event names reset after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n",
       {ev("1", "a"), ev("2")}},
      {"the id stays, NUL ids are ignored",
       "id: 7\ndata: 1\n\ndata: 2\n\nid: x\0y\ndata: 3\n\nid\ndata: 4\n\n"s,
       {ev("1", "message", "7"), ev("2", "message", "7"), ev("3", "message", "7"), ev("4")}},
      {"retry takes digits only", "retry: 1500\ndata: 1\n\nretry: 2s\nretry:\ndata: 2\n\n",
       {ev("1", "message", "", 1500), ev("2", "message", "", 1500)}},
      {"unknown fields are ignored", "foo: bar\ndata: z\nDATA: no\n\n", {ev("z")}},
      {"a leading BOM is skipped", "\xEF\xBB\xBF" "data: b\n\n", {ev("b")}},
      {"a later BOM is data", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", {ev("a")}},
      {"an event cut off is not dispatched", "data: a\n\ndata: b\n", {ev("a")}},
      {"colons after the first stay", "data: a: b:c\n\n", {ev("a: b:c")}},
      {"any event field names the event", "event: message\ndata: m\n\nevent\ndata: n\n\n",
       {named(ev("m")), named(ev("n"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.stream), c.events);
  }
}

TEST(SseParser, StricterProtocolsAndWhatTheEndOfTheStreamWouldCutOff) {
  const SseParserOptions standard;
  const SseParserOptions utf8{.strict_utf8 = true};
  const SseParserOptions nameless{.named_without_data = true};
  // Both flags are set so that the bare `event` block at the end of its case means something: were
  // it taken as a field, naming without data would dispatch an event for it.
  const SseParserOptions colons{.named_without_data = true, .fields_need_colon = true};
  struct Case {
    const char* name;
    std::string stream;
    SseParserOptions options;
    std::vector<SseEvent> events;
    bool refused;
    SseTail tail;
  };
  // Strict UTF-8 is judged once a block is complete: a bad byte in a finished block, even in a
  // comment, refuses the stream and nothing after it is dispatched, but the same byte in an
  // unfinished block is just 7 bytes of tail. The two-byte character in the "across pieces" case
  // is split by the bytewise feed, so half a character must not count as invalid.
  const Case cases[] = {
      {"nothing after the last event", "data: a\n\n", standard, {ev("a")}, false, {0, true}},
      {"blanks after the last event", "data: a\n\n \t\r\n", standard, {ev("a")}, false,
       {4, true}},
      {"an event cut off", "data: a\n\nevent: x\ndata: b", standard, {ev("a")}, false,
       {16, false}},
      {"a comment cut off", "data: a\n\n: c", standard, {ev("a")}, false, {3, false}},
      {"CR LF line ends", "data: a\r\n\r\ndata: b\r\n", standard, {ev("a")}, false,
       {9, false}},
      {"invalid UTF-8 passes by default", "data: \xff\n\n", standard, {ev("\xff")}, false,
       {0, true}},
      {"strict: UTF-8 across pieces", "data: \xc3\xa9\n\n", utf8, {ev("\xc3\xa9")}, false,
       {0, true}},
      {"strict: a comment that is not UTF-8 stops the reading",
       "data: a\n\n: \xff\n\ndata: b\n\n", utf8, {ev("a")}, true, {0, true}},
      {"strict: so does data", "data: \xff\n\ndata: b\n\n", utf8, {}, true, {0, true}},
      {"strict: an event cut off is left to the caller", "data: a\n\ndata: \xff", utf8,
       {ev("a")}, false, {7, false}},
      {"named without data", "event: e\n\n: c\n\nevent:\n\ndata: y\n\n", nameless,
       {ev("", "e"), named(ev("")), ev("y")}, false, {0, true}},
      {"named without data passes by default", "event: e\n\n: c\n\nevent:\n\ndata: y\n\n",
       standard, {ev("y")}, false, {0, true}},
      {"fields need a colon: bare lines are no fields", "event\ndata\ndata: a\n\nevent\n\n",
       colons, {ev("a")}, false, {0, true}},
      {"bare lines are fields by default", "data: a\ndata\n\n", standard, {ev("a\n")}, false,
       {0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = read(c.stream, c.options);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(got.tail, c.tail);
  }
}

TEST(SseParser, ACrAtTheEndOfOnePieceAndLfAtTheStartOfTheNextAreOneLineEnd) {
  std::vector<SseEvent> events;
  SseParser parser;
  auto keep = [&](const SseEvent& e) { events.push_back(e); };
  // The CR ends the line at once. If the LF opening the next piece counted as a second line end,
  // it would make a blank line and "a" and "b" would come out as two events.
  parser.feed("data: a\r", keep);
  parser.feed("\ndata: b\r", keep);
  // The LF completes the pair after "data: b", then the lone CR is the blank line. The event has
  // to be out by now, without waiting to see whether an LF follows.
  parser.feed("\n\r", keep);
  EXPECT_EQ(events, std::vector<SseEvent>{ev("a\nb")});
  parser.feed("\n", keep);  // a blank line of its own after the CR's line end
  EXPECT_EQ(events, std::vector<SseEvent>{ev("a\nb")});
}

HttpRequest get(const FakeHttpServer& server, std::optional<std::chrono::milliseconds> timeout = {}) {
  return {HttpMethod::Get, server.url("/events"), {{"Accept", "text/event-stream"}}, "", timeout, {}};
}

// A 200 event-stream reply sent in the given pieces with a pause between them, so the client has a
// chance to read them separately.
ScriptedReply stream_of(std::vector<std::string> pieces) {
  ScriptedReply reply{200, {}, "", "text/event-stream"};
  reply.pieces = std::move(pieces);
  reply.pause = std::chrono::milliseconds(20);
  return reply;
}

TEST(HttpClientEvents, EventsArriveAsTheStreamIsRead) {
  FakeHttpServer server;
  // Pieces cut inside a field name, between CR and LF, and inside the blank line.
  server.enqueue(stream_of({": welcome\r\nevent: del", "ta\r\ndata: {\"a\":1}\r", "\n\r",
                            "\nid: 1\ndata: two\n", "data: lines\n", "\n", "data: tail"}));
  HttpClient client(HttpClientOptions{});
  std::vector<SseEvent> events;
  auto response = client.send_events(get(server), [&](const SseEvent& e) { events.push_back(e); },
                                     {});
  // The message is built only if the assertion fails, so error() is not called on a result that
  // holds a response. ASSERT also leaves the test before the lines below dereference it.
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  // The first block's name does not leak into the second, which falls back to "message". "data:
  // tail" has no blank line after it and is dropped when the stream ends.
  EXPECT_EQ(events, (std::vector<SseEvent>{ev("{\"a\":1}", "delta"),
                                            ev("two\nlines", "message", "1")}));
  EXPECT_EQ(server.requests().at(0).header("accept"), "text/event-stream");
}

TEST(HttpClientEvents, OtherRepliesAreAnsweredWhole) {
  FakeHttpServer server;
  server.enqueue({429, {{"Retry-After", "3"}}, "data: no\n\n", "text/event-stream"});
  server.enqueue({200, {}, "data: no\n\n", "application/json"});
  server.enqueue({200, {}, "data: yes\n\n", "Text/Event-Stream; charset=utf-8"});
  HttpClient client(HttpClientOptions{});
  // The expected bodies follow the order of the replies above. Only a 200 with the event-stream
  // type is parsed, and that type matches in any letter case and with parameters after it; the 429
  // keeps its body although its type matches.
  for (const char* body : {"data: no\n\n", "data: no\n\n", ""}) {
    std::vector<SseEvent> events;
    auto response =
        client.send_events(get(server), [&](const SseEvent& e) { events.push_back(e); }, {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, body);
    EXPECT_EQ(events.size(), response->body.empty() ? 1u : 0u);
  }
}

TEST(HttpClientEvents, TheCapCountsTheWholeStream) {
  FakeHttpServer server;
  const std::string event = "data: " + std::string(94, 'x') + "\n\n";  // 102 bytes
  server.enqueue(stream_of({event, event, event}));
  HttpClientOptions options;
  // Each event fits on its own, but the sum counts: 102 and 204 bytes pass, and the third would
  // make 306. The two events already complete still reach the handler before the error.
  options.max_response_bytes = 250;
  HttpClient client(options);
  int seen = 0;
  auto response = client.send_events(get(server), [&](const SseEvent&) { ++seen; }, {});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::ResponseTooLarge);
  EXPECT_EQ(seen, 2);
}

TEST(HttpClientEvents, StoppingTheTokenFromTheHandlerCancels) {
  FakeHttpServer server;
  ScriptedReply reply = stream_of({"data: first\n\n", "data: second\n\n"});
  // The server does not end the reply itself, so the call cannot return through a normal end of
  // stream.
  reply.hold_open = true;
  server.enqueue(reply);
  HttpClient client(HttpClientOptions{});  // 15 s deadline: only cancelling ends it soon
  std::stop_source stop;
  std::vector<std::string> data;
  const auto started = std::chrono::steady_clock::now();
  auto response = client.send_events(
      get(server),
      [&](const SseEvent& e) {
        data.push_back(e.data);
        // Stops from inside the handler, while send_events is still running. The result must be
        // Cancelled even though both events were delivered.
        if (data.size() == 2) stop.request_stop();
      },
      stop.get_token());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Cancelled);
  EXPECT_EQ(data, (std::vector<std::string>{"first", "second"}));
  // Well below the client's deadline, so a stop noticed only when the time runs out would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpClientEvents, TheDeadlineCoversTheWholeStream) {
  FakeHttpServer server;
  ScriptedReply reply = stream_of({"data: early\n\n"});
  reply.hold_open = true;
  server.enqueue(reply);
  HttpClient client(HttpClientOptions{});
  std::vector<std::string> data;
  // Receiving an event does not turn the exchange into a success: the 300 ms run on while the
  // reply is held open, and the caller gets Timeout along with the event it has already seen.
  auto response = client.send_events(get(server, std::chrono::milliseconds(300)),
                                     [&](const SseEvent& e) { data.push_back(e.data); }, {});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(data, std::vector<std::string>{"early"});
}

TEST(HttpClientEvents, WhatTheHandlerThrowsComesOut) {
  FakeHttpServer server;
  ScriptedReply reply = stream_of({"data: boom\n\n"});
  // With the reply held open, the exception is thrown while the exchange is still unfinished and
  // has to pass through the client to the caller.
  reply.hold_open = true;
  server.enqueue(reply);
  HttpClient client(HttpClientOptions{});
  EXPECT_THROW((void)client.send_events(
                   get(server), [](const SseEvent&) { throw std::runtime_error("handler"); }, {}),
               std::runtime_error);
}

// A transport that only knows `send`, as the fakes of callers do.
class WholeReply final : public HttpTransport {
 public:
  std::expected<HttpResponse, HttpError> send(const HttpRequest&, std::stop_token) override {
    return HttpResponse{200, {{"content-type", "text/event-stream"}}, "data: a\n\ndata: b\n\n"};
  }
};

TEST(HttpClientEvents, ATransportWithoutStreamingHandsTheEventsOverAfterTheReply) {
  WholeReply transport;
  std::vector<std::string> data;
  // This send_events is inherited from HttpTransport. It gets the whole reply from send, parses
  // the body into events and returns the response with the body emptied, so callers see the same
  // result as with a streaming client.
  auto response = transport.send_events(
      {}, [&](const SseEvent& e) { data.push_back(e.data); }, {});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(data, (std::vector<std::string>{"a", "b"}));
}

TEST(HttpClientStream, AcceptedBodiesArriveInPiecesOthersWhole) {
  FakeHttpServer server;
  server.enqueue(stream_of({"one ", "two ", "three"}));
  server.enqueue({201, {}, "kept whole", "text/event-stream"});
  HttpClient client(HttpClientOptions{});
  // The decider picks the route per reply from status and headers: true sends the body to the
  // chunk handler, false keeps it in the response. The second reply has the event-stream type too,
  // so the 201 alone keeps it whole.
  const orbel::net::StreamDecider decide = [](int status, const auto&) { return status == 200; };
  std::string seen;
  int pieces = 0;
  const orbel::net::BodyChunkHandler collect = [&](std::string_view chunk) {
    seen.append(chunk);
    ++pieces;
    // Returning true asks for more; false would end the exchange with an error.
    return true;
  };
  auto streamed = client.send_stream(get(server), decide, collect, {});
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  EXPECT_EQ(streamed->body, "");
  EXPECT_EQ(seen, "one two three");
  // A lower bound, since neighbouring pieces may still arrive in one read.
  EXPECT_GE(pieces, 2);  // written apart, so read apart

  seen.clear();
  auto whole = client.send_stream(get(server), decide, collect, {});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 201);
  EXPECT_EQ(whole->body, "kept whole");
  EXPECT_EQ(seen, "");
}

TEST(HttpClientStream, TheHandlerStopsTheExchangeAndTheCapCountsEveryPiece) {
  FakeHttpServer server;
  ScriptedReply open = stream_of({"first", "second"});
  open.hold_open = true;  // only the client's stop can end it soon
  server.enqueue(open);
  server.enqueue(stream_of({std::string(100, 'a'), std::string(100, 'b'), std::string(1, 'c')}));
  HttpClientOptions options;
  options.max_response_bytes = 200;
  HttpClient client(options);
  const orbel::net::StreamDecider always = [](int, const auto&) { return true; };
  std::string seen;
  auto stopped = client.send_stream(
      get(server), always,
      [&](std::string_view chunk) {
        seen.append(chunk);
        // "first" is 5 bytes, so the first piece already returns false and "second" never gets
        // here. A stop by the handler is reported as Transport, unlike one through the token,
        // which is Cancelled.
        return seen.size() < 5;
      },
      {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(seen, "first");
  server.release_held_replies();

  seen.clear();
  // The cap is inclusive: 100 + 100 bytes reach exactly 200 and are handed on, and the single byte
  // after them causes ResponseTooLarge.
  auto capped = client.send_stream(get(server), always,
                                   [&](std::string_view chunk) {
                                     seen.append(chunk);
                                     return true;
                                   },
                                   {});
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().kind, HttpError::Kind::ResponseTooLarge);
  EXPECT_EQ(seen.size(), 200u);  // every byte within the cap was handed on, none past it
}

TEST(HttpClient, LaterRequestsReuseAnIdleConnectionOverTls) {
  FakeHttpServer server(FakeHttpServer::Scheme::Https);
  server.set_default_reply({200, {}, "{}", "application/json"});
  HttpClientOptions options;
  // Lets the client verify the fake server's certificate against the server's own CA file.
  options.ca_file = server.ca_file();
  HttpClient client(options);
  // A streamed exchange that ran to its end leaves its connection as reusable as any other.
  const orbel::net::StreamDecider always = [](int, const auto&) { return true; };
  for (int i = 0; i < 3; ++i) {
    // The streamed request goes in the middle, so the third request shows whether its connection
    // was left fit for reuse.
    auto reply = i == 1 ? client.send_stream({HttpMethod::Get, server.url("/x"), {}, "", {}, {}},
                                             always, [](std::string_view) { return true; }, {})
                        : client.send({HttpMethod::Get, server.url("/x"), {}, "", {}, {}}, {});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
  }
  const auto requests = server.requests();
  // Has to stop the test on a mismatch, because the lines below index up to the third entry.
  ASSERT_EQ(requests.size(), 3u);
  // The client's port as the server sees it identifies the connection; a new connection would
  // normally come from another port.
  EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
  EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
}

}  // namespace
