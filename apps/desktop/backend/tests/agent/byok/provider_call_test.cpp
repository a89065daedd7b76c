/*
 * Tests a provider call from its pure parts up to whole exchanges. First come status mapping,
 * media types, the timeout and the two reply parsers, fed with plain strings. Then a scripted
 * transport drives the streaming client with the same bytes cut in many ways. Last, the
 * `ByokCallTest` fixture sends real requests to a TLS fake to check headers, deadlines,
 * cancellation and size caps. Both the JSON and the streaming path end in the same envelope or in
 * a `ByokCallError`, so the expectations compare those two.
 */
#include "agent/byok/provider_call_internal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <thread>

#include "agent/byok/byok_test_support.hpp"
#include "agent/byok/provider_request_internal.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/stream_cuts.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::desktop::agent {
namespace {

using account::AccountErrorKind;
using orbel::testing::FakeHttpServer;
using orbel::testing::ScriptedReply;
using testing::json_reply;
using testing::sse_of;
using testing::sse_reply;
using R = ProviderRejectionReason;

// Its `stream` value is false even when used for streaming calls: the call sets the flag and the
// model itself, as the request test below checks on the bytes sent.
core::JsonValue simple_request() {
  return *core::parse_json(R"({"messages":[{"role":"user","content":"hi"}],"stream":false})");
}

// Feeds the chunks in order and stops at the first one refused; `finish_byok_stream` runs only
// once all were accepted. An error may therefore come from either stage. `progress`, if given,
// counts the callbacks made up to that point.
std::expected<std::string, ByokCallError> stream_text(ByokStreamState& state,
                                                      const std::vector<std::string>& chunks,
                                                      int* progress = nullptr) {
  for (const auto& chunk : chunks) {
    ORBEL_TRY_AS(parse_byok_stream_event(state, chunk,
                                         [&] {
                                           if (progress) ++*progress;
                                         }),
                 ByokCallError::of);
  }
  auto done = ORBEL_TRY_AS(finish_byok_stream(state, "m"), ByokCallError::of);
  return done.body;
}

// Starts from a fresh state, so no partial event or finish reason carries over from one stream to
// the next.
std::expected<std::string, ByokCallError> stream_text(const std::vector<std::string>& chunks,
                                                      int* progress = nullptr) {
  ByokStreamState state;
  return stream_text(state, chunks, progress);
}

// For successful text replies only: neither the parse nor the lookups are checked, and a tool-call
// envelope has null content, not a string.
std::string content_of(const std::string& envelope) {
  auto parsed = core::parse_json(envelope);
  return parsed->as_object().find("message")->as_object().find("content")->as_string();
}

// The samples sit on the edges of each rule. 412 and 414 surround 413, 428 and 430 surround 429,
// and 599 and 600 mark the end of the server-error range. Of the 2xx codes only 200 is accepted;
// 201 and 204 count as unexpected.
TEST(ByokStatusTest, MapsEveryStatusAsTheTableSays) {
  const std::vector<std::pair<int, std::optional<ByokCallError>>> cases = {
      {200, std::nullopt},
      {400, ByokCallError::rejected(R::BadRequest)},
      {422, ByokCallError::rejected(R::BadRequest)},
      {401, ByokCallError::rejected(R::Auth)},
      {403, ByokCallError::rejected(R::Auth)},
      {402, ByokCallError::rejected(R::Billing)},
      {404, ByokCallError::rejected(R::NotFound)},
      {405, ByokCallError::rejected(R::NotFound)},
      {413, ByokCallError::of(AccountErrorKind::ByokContextTooLarge)},
      {429, ByokCallError::of(AccountErrorKind::ByokRateLimited)},
      {500, ByokCallError::of(AccountErrorKind::ByokUnavailable)},
      {503, ByokCallError::of(AccountErrorKind::ByokUnavailable)},
      {599, ByokCallError::of(AccountErrorKind::ByokUnavailable)},
      {201, ByokCallError::rejected(R::UnexpectedStatus)},
      {204, ByokCallError::rejected(R::UnexpectedStatus)},
      {302, ByokCallError::rejected(R::UnexpectedStatus)},
      {406, ByokCallError::rejected(R::UnexpectedStatus)},
      {412, ByokCallError::rejected(R::UnexpectedStatus)},
      {414, ByokCallError::rejected(R::UnexpectedStatus)},
      {428, ByokCallError::rejected(R::UnexpectedStatus)},
      {430, ByokCallError::rejected(R::UnexpectedStatus)},
      {600, ByokCallError::rejected(R::UnexpectedStatus)},
  };
  for (const auto& [status, expected] : cases)
    EXPECT_EQ(map_byok_status(status), expected) << status;
}

TEST(ByokMediaTypeTest, ComparesTheEssenceOnly) {
  EXPECT_TRUE(check_response_media_type("Application/JSON; charset=utf-8", "application/json"));
  EXPECT_TRUE(check_response_media_type(" text/event-stream ", "text/event-stream"));
  EXPECT_FALSE(check_response_media_type("text/plain", "application/json"));
  EXPECT_FALSE(check_response_media_type(std::nullopt, "application/json"));
  // A control byte makes the whole value invalid, even though the text before it matches.
  EXPECT_FALSE(check_response_media_type("application/json\x01", "application/json"));
  // The timeout never falls below one millisecond: 0 ns and 500 µs both give 1 ms, where plain
  // truncation would give 0. With no limit from the caller it is 180 seconds.
  EXPECT_EQ(byok_exchange_timeout(std::chrono::nanoseconds(0)), std::chrono::milliseconds(1));
  EXPECT_EQ(byok_exchange_timeout(std::chrono::microseconds(500)), std::chrono::milliseconds(1));
  EXPECT_EQ(byok_exchange_timeout(std::nullopt), std::chrono::seconds(180));
}

TEST(ByokChatCompletionTest, RewritesTheReplyIntoTheEnvelope) {
  auto reply = parse_byok_chat_completion(
      R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})", "m-1");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->request_id.starts_with("byok-"));
  // The prefix `byok-` is 5 characters, and the remaining 36 are the length of a hyphenated UUID.
  EXPECT_EQ(reply->request_id.size(), 41u);
  // The whole text is compared, so key order counts too: keys come out alphabetically. The reply
  // had neither a role nor usage, and the envelope fills in "assistant" and two zero counts.
  EXPECT_EQ(
      reply->body,
      R"({"finishReason":"stop","message":{"content":"hi","role":"assistant"},"model":"m-1","requestId":")" +
          reply->request_id + R"(","usage":{"inputTokens":0,"outputTokens":0}})");
  // Null content is valid when tool calls are present and stays null. `prompt_tokens` 12 and
  // `completion_tokens` 3 become `inputTokens` and `outputTokens`.
  auto tools = parse_byok_chat_completion(testing::tool_call_completion(), "m-1");
  ASSERT_TRUE(tools);
  EXPECT_NE(tools->body.find(R"("message":{"content":null,"role":"assistant","tool_calls":[{)"),
            std::string::npos);
  EXPECT_NE(tools->body.find(R"("usage":{"inputTokens":12,"outputTokens":3})"), std::string::npos);

  // Only a finish reason of "length" reports truncated output. A filtered reply, a missing finish
  // reason, a message or choice that is not an object, an empty choice list and text that is not
  // JSON all mean an incompatible model.
  const std::vector<std::pair<std::string, AccountErrorKind>> refused = {
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})",
       AccountErrorKind::OutputTruncated},
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})",
       AccountErrorKind::ByokModelIncompatible},
      {R"({"choices":[{"message":{"content":"x"}}]})", AccountErrorKind::ByokModelIncompatible},
      {R"({"choices":[{"message":"x","finish_reason":"stop"}]})",
       AccountErrorKind::ByokModelIncompatible},
      {R"({"choices":[]})", AccountErrorKind::ByokModelIncompatible},
      {R"({"choices":["x"]})", AccountErrorKind::ByokModelIncompatible},
      {"not json", AccountErrorKind::ByokModelIncompatible},
  };
  for (const auto& [body, kind] : refused) {
    auto parsed = parse_byok_chat_completion(body, "m");
    ASSERT_FALSE(parsed) << body;
    EXPECT_EQ(parsed.error(), kind) << body;
  }
}

TEST(ByokStreamTest, ReadsEventsWhateverTheirCuts) {
  const std::string lf = sse_of({"Hel", "lo"});
  std::string crlf = lf;
  // After the replacement the newline sits at `at + 1`. Stepping by 2 passes it; a smaller step
  // would find the same newline again and never end.
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) {
    crlf.replace(at, 1, "\r\n");
  }
  int progress = 0;
  auto whole = stream_text({lf}, &progress);
  ASSERT_TRUE(whole);
  EXPECT_EQ(content_of(*whole), "Hello");
  // One callback for each event that adds text; the `[DONE]` marker adds none.
  EXPECT_EQ(progress, 2);
  EXPECT_TRUE(
      whole->starts_with(R"({"finishReason":"stop","message":{"content":"Hello"},"model":"m",)"));
  // Every cut point, of both line-end styles.
  const std::string* texts[] = {&lf, &crlf};
  for (const std::string* text : texts) {
    // The cut runs from 1 to `size() - 1`, so neither half is empty. For the CR LF text this
    // includes a cut between the two bytes of one line end, and cuts inside the blank line that
    // closes an event.
    for (std::size_t cut = 1; cut < text->size(); ++cut) {
      auto split = stream_text(std::vector<std::string>{text->substr(0, cut), text->substr(cut)});
      ASSERT_TRUE(split) << cut;
      EXPECT_EQ(content_of(*split), "Hello");
    }
  }
}

TEST(ByokStreamTest, ReadsDataLinesAsThePartSays) {
  const std::string data = R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}]})";
  // "aab" comes from three events. The first two give "a" with no space and with three spaces
  // after the colon. The third spreads its JSON over two `data:` lines, which are joined before
  // parsing, and gives "b". `data :ignored` is not a data line because of the space before its
  // colon, comments and other fields are skipped, the empty delta adds nothing, and blank lines
  // after `[DONE]` are allowed.
  auto text = stream_text({"data:" + data + "\n\n", "data:   " + data + "\n\n",
                           "data :ignored\n: comment only\n\n", ": comment\n\n",
                           "event: x\nid: 1\ndata: {\"choices\":[{\"delta\":{\"content\":\n"
                           "data: \"b\"},\"finish_reason\":\"stop\"}]}\n\n",
                           R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                           "\n\n",
                           "data: [DONE]\n\n\n\n  \r\n"});
  ASSERT_TRUE(text) << static_cast<int>(text.error().kind);
  EXPECT_EQ(content_of(*text), "aab");
}

TEST(ByokStreamTest, RefusesStreamsThatBreakTheRules) {
  const std::string stop = testing::delta_event("x", "stop");
  // Each entry breaks one rule. A finish reason without `[DONE]` is not enough, nor is `[DONE]`
  // without a finish reason. Two different reasons conflict. After the marker even an unfinished
  // line is refused. Content made only of spaces counts as no answer.
  const std::vector<std::pair<std::string, std::vector<std::string>>> incompatible = {
      {"no done", {stop}},
      {"blank content", {testing::delta_event("  ", "stop"), "data: [DONE]\n\n"}},
      {"stop then length",
       {testing::delta_event("x", "stop"), testing::delta_event("y", "length"),
        "data: [DONE]\n\n"}},
      {"tool calls only",
       {R"(data: {"choices":[{"delta":{"tool_calls":[]},"finish_reason":"tool_calls"}]})"
        "\n\n",
        "data: [DONE]\n\n"}},
      {"data after done", {stop, "data: [DONE]\n\n", stop}},
      {"trailing bytes", {stop, "data: [DONE]\n\n", "data: x"}},
      {"empty choices",
       {R"(data: {"choices":[],"usage":{}})"
        "\n\n",
        stop, "data: [DONE]\n\n"}},
      {"not json", {"data: {oops\n\n"}},
      {"not utf-8", {"data: \xff\n\n"}},
      {"no finish", {testing::delta_event("x"), "data: [DONE]\n\n"}},
  };
  for (const auto& [name, chunks] : incompatible) {
    auto text = stream_text(chunks);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().kind, AccountErrorKind::ByokModelIncompatible) << name;
  }
  // Kept apart from the table because this stream is well formed: it ends properly, but its reason
  // says the model ran out of room, which has its own error kind.
  auto truncated = stream_text({testing::delta_event("x", "length"), "data: [DONE]\n\n"});
  EXPECT_EQ(truncated.error().kind, AccountErrorKind::OutputTruncated);
  // Stop twice is one reason.
  EXPECT_TRUE(stream_text(
      {testing::delta_event("x", "stop"), testing::delta_event("y", "stop"), "data: [DONE]\n\n"}));
}

TEST(ByokStreamTest, CapsTheBytesOfTheStream) {
  ByokStreamState state;
  // One colon, 2^20 - 3 filler bytes and two newlines make exactly 1 MiB. Eight of them reach 8
  // MiB and are accepted; the single newline after them is the first byte over. Comments yield no
  // text, so the cap is shown to count raw stream bytes and not answer length.
  const std::string comment = ":" + std::string((1 << 20) - 3, 'x') + "\n\n";
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(parse_byok_stream_event(state, comment, {}));
  auto over = parse_byok_stream_event(state, "\n", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AccountErrorKind::ResponseTooLarge);
}

// Hands one event stream to the client in the given pieces, as reads of a network would.
class PiecewiseStream final : public net::HttpTransport {
 public:
  explicit PiecewiseStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  // The buffered path fails outright, so a streaming call that took it by mistake could not pass.
  std::expected<net::HttpResponse, net::HttpError> send(const net::HttpRequest&,
                                                        std::stop_token) override {
    return std::unexpected(net::HttpError{net::HttpError::Kind::Transport, "no"});
  }
  std::expected<net::HttpResponse, net::HttpError> send_stream(
      const net::HttpRequest&, const net::StreamDecider& decide,
      const net::BodyChunkHandler& on_chunk, std::stop_token) override {
    net::HttpResponse head{200, {{"Content-Type", "text/event-stream"}}, ""};
    // Status and headers are offered before any body, as on a real connection, so the client can
    // turn the reply down without seeing a piece.
    if (!decide(head.status, head.headers)) {
      return std::unexpected(net::HttpError{net::HttpError::Kind::Transport, "no"});
    }
    for (const std::string& piece : pieces_) {
      // A false return ends delivery, and later pieces are never offered. The transport then
      // reports its own error, yet the cases below expect the parser's kind, so the client has to
      // keep the reason it stopped for.
      if (!on_chunk(piece)) {
        return std::unexpected(net::HttpError{net::HttpError::Kind::Transport, "stopped"});
      }
    }
    // The body stays empty because the bytes have already gone through `on_chunk`.
    return head;
  }

 private:
  std::vector<std::string> pieces_;
};

// The streaming call's answer with its fresh request id left out, or its error; and how often
// the answer grew.
struct ClientReply {
  std::expected<std::string, ByokCallError> body;
  int progress = 0;
  // Compares the progress count along with the body or error, so a cut that gives the right text
  // through the wrong number of callbacks still fails.
  friend bool operator==(const ClientReply&, const ClientReply&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which then
// show the envelope text or the numeric error kind.
void PrintTo(const ClientReply& r, std::ostream* os) {
  *os << "{" << (r.body ? *r.body : "kind " + std::to_string(static_cast<int>(r.body.error().kind)))
      << " progress=" << r.progress << "}";
}

// Builds a complete route by hand around `PiecewiseStream`, which ignores the request, so the
// provider address is never contacted. Each call gets its own transport and generation channel, so
// no cut can affect the next.
ClientReply read_through_client(std::vector<std::string> pieces) {
  ByokRoute route;
  route.settings.schema_version = 1;
  route.settings.base_url = "https://provider.example/v1/";
  route.settings.endpoint_host = "provider.example";
  route.settings.model = "m-1";
  route.api_key = std::string(testing::kTestApiKey);
  route.http = std::make_shared<PiecewiseStream>(std::move(pieces));
  route.generation = std::make_shared<ByokGenerationChannel>();
  route.expected_generation = route.generation->current();
  int progress = 0;
  auto reply = byok_call_stream(route, simple_request(), std::chrono::seconds(30),
                                [&progress] { ++progress; });
  // The count is returned with an error too, which lets the cases state how much text arrived
  // before the failure.
  if (!reply) return {std::unexpected(reply.error()), progress};
  std::string body = reply->body;
  // The request id is new for each call. Replacing it with a fixed word lets one expected envelope
  // serve every cut.
  const std::size_t id = body.find(reply->request_id);
  if (id != std::string::npos) body.replace(id, reply->request_id.size(), "ID");
  return {std::move(body), progress};
}

// Repeats the parser's cut tests one level up, through `byok_call_stream`, where the bytes arrive
// as transport chunks. The expected reply belongs to the stream and not to the cut, so each case
// is written once.
TEST(ByokStreamTest, TheClientReadsTheSameAnswerHoweverTheNetworkCutsTheStream) {
  const auto answer = [](std::string_view content) {
    std::string body = R"({"finishReason":"stop","message":{"content":)";
    core::write_json_string(body, content);
    return std::expected<std::string, ByokCallError>(
        body + R"(},"model":"m-1","requestId":"ID","usage":{"inputTokens":0,"outputTokens":0}})");
  };
  const auto kind = [](AccountErrorKind k) {
    return std::expected<std::string, ByokCallError>(std::unexpected(ByokCallError::of(k)));
  };
  const std::string lf = sse_of({"Hel", "lo"});
  std::string crlf = lf;
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) {
    crlf.replace(at, 1, "\r\n");
  }
  const std::string stop = testing::delta_event("x", "stop");
  struct Case {
    const char* name;
    std::string stream;
    ClientReply reply;
  };
  // `substr(5)` drops the leading `data:` so that another prefix can be put in front. "é" is two
  // bytes in UTF-8, so a cut may fall inside the character. The lone 0xC3 in the last case opens a
  // two-byte sequence that never ends, and it is refused even inside a comment. Progress is 0 for
  // empty choices, because that event is refused before any text, and 1 where the text "x" came
  // before the fault.
  const Case cases[] = {
      {"LF line ends", lf, {answer("Hello"), 2}},
      {"CR LF line ends", crlf, {answer("Hello"), 2}},
      {"data lines as they come",
       "data:" + testing::delta_event("é").substr(5) + "data:\t\t" +
           testing::delta_event("a").substr(5) +
           "data :ignored\n: comment only\n\n"
           "event: x\nid: 1\ndata: {\"choices\":[{\"delta\":{\"content\":\n"
           "data: \"b\"},\"finish_reason\":\"stop\"}]}\n\n"
           "data: [DONE]\n\n\n\n  \r\n",
       {answer("éab"), 3}},
      {"cut off at the output limit", testing::delta_event("x", "length") + "data: [DONE]\n\n",
       {kind(AccountErrorKind::OutputTruncated), 1}},
      {"no done", stop, {kind(AccountErrorKind::ByokModelIncompatible), 1}},
      {"data after done", stop + "data: [DONE]\n\n" + stop,
       {kind(AccountErrorKind::ByokModelIncompatible), 1}},
      {"trailing bytes", stop + "data: [DONE]\n\ndata: x",
       {kind(AccountErrorKind::ByokModelIncompatible), 1}},
      {"empty choices", "data: {\"choices\":[],\"usage\":{}}\n\n" + stop + "data: [DONE]\n\n",
       {kind(AccountErrorKind::ByokModelIncompatible), 0}},
      {"not UTF-8 in a comment", stop + ": \xc3\n\ndata: [DONE]\n\n",
       {kind(AccountErrorKind::ByokModelIncompatible), 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& pieces : orbel::testing::stream_cuts(c.stream)) {
      // ASSERT stops at the first cut that differs, and the message gives the number of pieces and
      // the size of the first so it can be reproduced.
      ASSERT_EQ(read_through_client(pieces), c.reply)
          << pieces.size() << " pieces, the first " << pieces.front().size() << " bytes";
    }
  }
}

// --- calls against a TLS fake ---

class ByokCallTest : public ::testing::Test {
 protected:
  // The order of these three members matters: the runtime needs the server's authority file, and
  // the route needs both. GoogleTest builds a new fixture for each test, so queued replies,
  // request counts and generation bumps do not leak between tests.
  FakeHttpServer server{FakeHttpServer::Scheme::Https};
  std::shared_ptr<ByokProviderRuntime> runtime = testing::runtime_for(server);
  ByokRoute route = testing::route_to(server, *runtime);

  ByokCallResult json_call(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return byok_call_json(route, simple_request(), timeout);
  }
  ByokCallResult stream_call(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return byok_call_stream(route, simple_request(), timeout, [] {});
  }
};

TEST_F(ByokCallTest, SendsTheRequestWithItsHeadersAndReadsBothForms) {
  server.enqueue(json_reply(
      R"({"choices":[{"message":{"content":"ok","role":"assistant"},"finish_reason":"stop"}]})"));
  auto reply = json_call();
  ASSERT_TRUE(reply) << static_cast<int>(reply.error().kind);
  EXPECT_EQ(content_of(reply->body), "ok");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(testing::kTestApiKey));
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // The model comes from the route, not from the request given. The text is compared exactly,
  // which fixes the alphabetical key order: "content" now precedes "role", although
  // `simple_request` has them the other way round.
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m-1","stream":false})");

  // The body is empty because the events go out as separate pieces, so the client has to assemble
  // the answer from several writes.
  ScriptedReply streamed = sse_reply("");
  streamed.pieces = {testing::delta_event("Hel"), testing::delta_event("lo", "stop"),
                     "data: [DONE]\n\n"};
  server.enqueue(streamed);
  int progress = 0;
  auto text = byok_call_stream(route, simple_request(), std::nullopt, [&] { ++progress; });
  ASSERT_TRUE(text) << static_cast<int>(text.error().kind);
  EXPECT_EQ(content_of(text->body), "Hello");
  EXPECT_EQ(progress, 2);
  EXPECT_EQ(server.requests().at(1).header("accept"), "text/event-stream");
  EXPECT_NE(server.requests().at(1).body.find(R"("stream":true)"), std::string::npos);
}

// Runs every case through both calls, since the JSON and streaming paths must agree on what a
// status means. The last case passes the status check with 200 and fails on its media type alone.
// The error body is the same throughout, so the result has to come from the status or the type.
TEST_F(ByokCallTest, MapsStatusesAndMediaTypesOfBothCalls) {
  struct Case {
    int status;
    std::string content_type;
    ByokCallError expected;
  };
  const std::vector<Case> cases = {
      {401, "application/json", ByokCallError::rejected(R::Auth)},
      {402, "application/json", ByokCallError::rejected(R::Billing)},
      {404, "application/json", ByokCallError::rejected(R::NotFound)},
      {400, "application/json", ByokCallError::rejected(R::BadRequest)},
      {201, "application/json", ByokCallError::rejected(R::UnexpectedStatus)},
      {301, "application/json", ByokCallError::rejected(R::UnexpectedStatus)},
      {413, "application/json", ByokCallError::of(AccountErrorKind::ByokContextTooLarge)},
      {429, "application/json", ByokCallError::of(AccountErrorKind::ByokRateLimited)},
      {503, "application/json", ByokCallError::of(AccountErrorKind::ByokUnavailable)},
      {200, "text/plain", ByokCallError::of(AccountErrorKind::ByokModelIncompatible)},
  };
  for (bool stream : {false, true}) {
    for (const auto& c : cases) {
      auto reply = json_reply(R"({"error":{"message":"no"}})", c.status);
      reply.content_type = c.content_type;
      server.enqueue(reply);
      auto got = stream ? stream_call() : json_call();
      ASSERT_FALSE(got) << c.status << " stream " << stream;
      EXPECT_EQ(got.error(), c.expected) << c.status << " stream " << stream;
    }
  }
  // The streaming call wants an event stream, the JSON call JSON.
  server.enqueue(json_reply(R"({"choices":[]})"));
  EXPECT_EQ(stream_call().error().kind, AccountErrorKind::ByokModelIncompatible);
  server.enqueue(sse_reply(sse_of({"x"})));
  EXPECT_EQ(json_call().error().kind, AccountErrorKind::ByokModelIncompatible);
}

TEST_F(ByokCallTest, ACallOnAStaleRouteSendsNothing) {
  // The route was built with the fixture and still expects the earlier generation. No reply is
  // queued, and the zero request count shows that the check comes before any traffic.
  runtime->generation->bump();
  EXPECT_EQ(json_call().error().kind, AccountErrorKind::ByokRequestCancelled);
  EXPECT_EQ(stream_call().error().kind, AccountErrorKind::ByokRequestCancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

// Covers cancellation after the reply has begun, where the stale-route test covers it before
// sending. The fake sends one event and then keeps the connection open, so the stream cannot end
// by itself.
TEST_F(ByokCallTest, ABumpEndsAStreamInFlight) {
  ScriptedReply stalled = sse_reply("");
  stalled.pieces = {testing::delta_event("x")};
  stalled.hold_open = true;
  server.enqueue(stalled);
  // Set in the progress callback during the call and polled from the test thread, so it has to be
  // atomic.
  std::atomic<bool> streaming = false;
  std::optional<ByokCallResult> result;
  std::thread caller([&] {
    // The 60-second limit is far longer than the test should take, and a deadline would report
    // `ByokUnavailable`, so the cancelled kind below can only come from the bump.
    result = byok_call_stream(route, simple_request(), std::chrono::seconds(60),
                              [&] { streaming = true; });
  });
  // Waits for the first text before bumping. An earlier bump could be caught by the check made
  // before sending, and the test would then say nothing about a stream in flight.
  ASSERT_TRUE(orbel::testing::eventually([&] { return streaming.load(); }));
  runtime->generation->bump();
  // `result` has no lock of its own; the join is what makes reading it from this thread valid.
  caller.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind, AccountErrorKind::ByokRequestCancelled);
}

// Each bad provider has a server of its own: releasing held replies holds none afterwards.
TEST_F(ByokCallTest, ASlowProviderEndsAtTheDeadline) {
  ScriptedReply slow = json_reply("{}");
  slow.hold = true;
  server.enqueue(slow);
  // The reply is withheld altogether, so the 300 ms limit has to end the wait for the status line
  // and headers.
  EXPECT_EQ(json_call(std::chrono::milliseconds(300)).error().kind,
            AccountErrorKind::ByokUnavailable);
}

TEST_F(ByokCallTest, AStreamThatStallsEndsAtTheDeadline) {
  ScriptedReply stalled = sse_reply("");
  stalled.pieces = {testing::delta_event("x")};
  stalled.hold_open = true;
  server.enqueue(stalled);
  // One event does arrive, so the limit has to hold while the body is being read as well. Text
  // received before the deadline does not turn the result into a success.
  EXPECT_EQ(stream_call(std::chrono::milliseconds(500)).error().kind,
            AccountErrorKind::ByokUnavailable);
}

TEST_F(ByokCallTest, OversizedEndlessMalformedAndCutShortReplies) {
  // Endless: more than 8 MiB of events.
  ScriptedReply endless = sse_reply("");
  // Each piece holds 64 KiB of text plus its JSON framing. The text of 128 pieces alone is 8 MiB,
  // so the cap is passed before all 140 are read, and no finish reason or end marker is ever sent.
  const std::string piece = testing::delta_event(std::string(64 << 10, 'x'));
  endless.pieces.assign(140, piece);
  server.enqueue(endless);
  EXPECT_EQ(stream_call().error().kind, AccountErrorKind::ResponseTooLarge);

  // Oversized JSON reply; one of exactly the cap is read.
  const std::string head = R"({"choices":[{"message":{"content":")";
  const std::string tail = R"("},"finish_reason":"stop"}]})";
  // Head, filler and tail add up to exactly `kMaxByokReplyBytes`, which is still accepted. One
  // more filler byte puts the reply over the cap.
  const std::size_t fill = kMaxByokReplyBytes - head.size() - tail.size();
  server.enqueue(json_reply(head + std::string(fill, 'a') + tail));
  EXPECT_TRUE(json_call());
  // Chunked transfer announces no total length, so here the cap has to be enforced on the bytes as
  // they arrive. The same oversized text is then sent unchunked and must end the same way.
  ScriptedReply chunked = json_reply(head + std::string(fill + 1, 'a') + tail);
  chunked.chunked = true;
  server.enqueue(chunked);
  EXPECT_EQ(json_call().error().kind, AccountErrorKind::ResponseTooLarge);
  server.enqueue(json_reply(head + std::string(fill + 1, 'a') + tail));
  EXPECT_EQ(json_call().error().kind, AccountErrorKind::ResponseTooLarge);

  // Malformed events; a stream that closes before its end marker.
  server.enqueue(sse_reply("data: {\"choices\":\n\n"));
  EXPECT_EQ(stream_call().error().kind, AccountErrorKind::ByokModelIncompatible);
  // The finish reason has arrived, but a connection that closes without `[DONE]` may have lost
  // data, so the text is not accepted.
  server.enqueue(sse_reply(testing::delta_event("x", "stop")));
  EXPECT_EQ(stream_call().error().kind, AccountErrorKind::ByokModelIncompatible);
}

TEST_F(ByokCallTest, RefusesAnOversizedRequestWithoutSendingIt) {
  auto big = *core::parse_json(R"({"messages":[{"role":"user","content":""}]})");
  // The content alone is `kMaxByokRequestBytes` long, so the JSON around it is certain to push the
  // serialised request over the limit.
  big.as_object()
      .find("messages")
      ->as_array()[0]
      .as_object()
      .insert_or_assign("content", std::string(kMaxByokRequestBytes, 'x'));
  EXPECT_EQ(byok_call_json(route, big, std::chrono::seconds(5)).error().kind,
            AccountErrorKind::ByokContextTooLarge);
  // The same error kind also stands for a 413 answer, so the zero count is what shows that the
  // refusal was made locally.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace orbel::desktop::agent
