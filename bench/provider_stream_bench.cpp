// The client of the user's own provider streaming one completion from a loopback TLS fake,
// beside libcurl reading the same bytes from the same fake in the same run.
//
// - A 1 MiB completion in 10,000 server-sent events, each written on its own by the fake.
//   Goal: the whole streamed call (request, event parsing, delta decoding, the rewritten
//   envelope) within 2x of libcurl receiving the same bytes and discarding them.
// - First token: the time from the start of the call to the first text delta reaching the
//   caller, beside the time from the start of libcurl's transfer to its first byte of body.
//   Goal: the client adds under 1 ms (reported as first_token_us of each, and their difference
//   in the summary line printed at the end).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/byok/provider_call_internal.hpp"
#include "agent/byok/settings_file_internal.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/fake_http_server.hpp"

namespace {

namespace agent = orbel::desktop::agent;
namespace core = orbel::core;
using orbel::testing::FakeHttpServer;
using orbel::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10'000;
constexpr std::size_t kCompletionBytes = 1u << 20;

std::string delta_event(std::string_view content, bool last) {
  std::string out = R"(data: {"choices":[{"delta":{"content":)";
  core::write_json_string(out, content);
  out += last ? R"(},"finish_reason":"stop"}]})" : R"(},"finish_reason":null}]})";
  out += "\n\n";
  return out;
}

// The events of the completion: kEvents deltas of text that add up to kCompletionBytes, then
// the stream's end marker.
const std::vector<std::string>& stream_pieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> out;
    out.reserve(kEvents + 1);
    const std::size_t each = kCompletionBytes / kEvents;
    std::size_t written = 0;
    for (int i = 0; i < kEvents; ++i) {
      const bool last = i + 1 == kEvents;
      const std::size_t size = last ? kCompletionBytes - written : each;
      // Mixed text with characters the decoder must unescape, as a model's answer has.
      std::string text;
      text.reserve(size);
      while (text.size() < size) {
        text += text.size() % 61 == 60 ? '\n' : static_cast<char>('a' + i % 26);
      }
      written += size;
      out.push_back(delta_event(text, last));
    }
    out.emplace_back("data: [DONE]\n\n");
    return out;
  }();
  return pieces;
}

std::size_t stream_bytes() {
  std::size_t total = 0;
  for (const std::string& piece : stream_pieces()) total += piece.size();
  return total;
}

FakeHttpServer& server() {
  static FakeHttpServer instance(FakeHttpServer::Scheme::Https);
  static const bool configured = [] {
    instance.set_handler([](const orbel::testing::RecordedRequest&) {
      ScriptedReply reply;
      reply.content_type = "text/event-stream";
      reply.pieces = stream_pieces();
      return reply;
    });
    return true;
  }();
  (void)configured;
  return instance;
}

const std::shared_ptr<agent::ByokProviderRuntime>& runtime() {
  static const std::shared_ptr<agent::ByokProviderRuntime> instance = [] {
    agent::ByokProviderRuntimeOptions options;
    options.ca_file = server().ca_file();
    return agent::create_byok_provider_runtime(std::move(options));
  }();
  return instance;
}

agent::ByokRoute route() {
  agent::ByokRoute out;
  out.settings.schema_version = 1;
  out.settings.base_url = server().url("/v1/");
  out.settings.endpoint_host = "127.0.0.1";
  out.settings.model = "m-1";
  out.settings.credential_id = "01890a5d-ac96-774b-bcce-b302099a8057";
  out.api_key = "sk-bench-key";
  out.http = runtime()->http;
  out.generation = runtime()->generation;
  out.expected_generation = runtime()->generation->current();
  return out;
}

const core::JsonValue& request() {
  static const core::JsonValue value =
      *core::parse_json(R"({"messages":[{"role":"user","content":"write"}],"stream":true})");
  return value;
}

// Each call starts with the fake idle, untimed: back to back, a call's request reached the fake
// (which shares the pinned core) while it was still finishing the previous 1 MiB reply, and the
// first token then timed the fake's leftover work (about 4 ms) instead of either client.
void settle(benchmark::State& state) {
  state.PauseTiming();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state.ResumeTiming();
}

double g_ours_first_us = 0;
double g_curl_first_us = 0;

void BM_ProviderStream(benchmark::State& state) {
  const agent::ByokRoute provider = route();
  double first_total_us = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    settle(state);
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> first;
    auto reply = agent::byok_call_stream(provider, request(), std::chrono::minutes(2), [&] {
      if (!first) first = Clock::now();
    });
    if (!reply || !first) {
      state.SkipWithError("the streamed call failed");
      return;
    }
    benchmark::DoNotOptimize(reply->body.data());
    first_total_us += std::chrono::duration<double, std::micro>(*first - start).count();
    ++calls;
  }
  g_ours_first_us = first_total_us / static_cast<double>(calls);
  state.counters["first_token_us"] = g_ours_first_us;
  state.SetBytesProcessed(static_cast<std::int64_t>(stream_bytes()) * state.iterations());
}

struct CurlSink {
  std::size_t bytes = 0;
  Clock::time_point start;
  std::optional<Clock::time_point> first;
};

std::size_t curl_write(char*, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<CurlSink*>(user);
  if (!sink->first && size * count > 0) sink->first = Clock::now();
  sink->bytes += size * count;
  return size * count;
}

void BM_CurlStream(benchmark::State& state) {
  static const std::string body = core::json_value_to_string(request());
  const std::string url = server().url("/v1/chat/completions");
  double first_total_us = 0;
  std::int64_t calls = 0;
  // One handle for every transfer, so curl keeps its connection between calls as the client
  // keeps its own: both first tokens then come over a kept connection.
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    settle(state);
    curl_easy_reset(curl);
    CurlSink sink;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, server().ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    sink.start = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || sink.bytes != stream_bytes() || !sink.first) {
      curl_easy_cleanup(curl);
      state.SkipWithError("curl could not read the stream");
      return;
    }
    first_total_us += std::chrono::duration<double, std::micro>(*sink.first - sink.start).count();
    ++calls;
  }
  curl_easy_cleanup(curl);
  g_curl_first_us = first_total_us / static_cast<double>(calls);
  state.counters["first_token_us"] = g_curl_first_us;
  state.SetBytesProcessed(static_cast<std::int64_t>(stream_bytes()) * state.iterations());
}

BENCHMARK(BM_ProviderStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours_first_us > 0 && g_curl_first_us > 0) {
    std::printf("first token: client %.1f us, curl %.1f us, added %.1f us (goal < 1000 us)\n",
                g_ours_first_us, g_curl_first_us, g_ours_first_us - g_curl_first_us);
  }
  curl_global_cleanup();
  return 0;
}
