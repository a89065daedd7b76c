// The HTTP client against a loopback TLS fake, beside the curl command against the same fake in
// the same run.
//
// - Streamed: one 100 MiB reply body (chunked, so the size is learnt only while reading).
//   Goal: within 1.2x of curl; memory bounded by the cap. Measured twice: read whole into one
//   buffer of at most the cap (`send`), and handed on as it arrives (`send_stream`), which keeps
//   no more than one piece of libcurl's receive buffer; curl writes to /dev/null.
// - Small: 10,000 small requests. Goal: within 1.5x of curl reusing one connection (all URLs in
//   one curl invocation). The client opens a new connection for every request (it keeps no
//   state between requests), so each pays a TLS handshake: that is the floor measured here.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "orbel/net/http_client.hpp"
#include "orbel/testing/fake_http_server.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

namespace net = orbel::net;
using orbel::testing::FakeHttpServer;
using orbel::testing::ScriptedReply;

constexpr std::size_t kBigBody = 100u << 20;
constexpr int kSmallRequests = 10'000;

FakeHttpServer& server() {
  static FakeHttpServer instance(FakeHttpServer::Scheme::Https);
  static const bool configured = [] {
    instance.set_handler([](const orbel::testing::RecordedRequest& request) {
      ScriptedReply reply;
      reply.content_type = "application/octet-stream";
      if (request.path == "/big") {
        static const std::string body(kBigBody, 'b');
        reply.body = body;
        reply.chunked = true;
      } else {
        reply.body = "{\"ok\":true}";
        reply.content_type = "application/json";
      }
      return reply;
    });
    return true;
  }();
  (void)configured;
  return instance;
}

net::HttpClient client() {
  net::HttpClientOptions options;
  options.ca_file = server().ca_file();
  options.max_response_bytes = kBigBody;
  options.timeout = std::chrono::minutes(5);
  return net::HttpClient(options);
}

void BM_ClientStreamed100MiB(benchmark::State& state) {
  auto http = client();
  for (auto _ : state) {
    auto reply = http.send({net::HttpMethod::Get, server().url("/big"), {}, "", {}, {}}, {});
    if (!reply || reply->body.size() != kBigBody) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}

// The same body handed on piece by piece as it arrives (send_stream), nothing of it kept: what
// the event-stream reader of the model gateway does with a long reply.
void BM_ClientStreamedToSink100MiB(benchmark::State& state) {
  auto http = client();
  const net::StreamDecider always = [](int, const std::vector<net::HttpHeader>&) { return true; };
  for (auto _ : state) {
    std::size_t seen = 0;
    std::size_t largest = 0;
    const net::BodyChunkHandler count = [&](std::string_view chunk) {
      seen += chunk.size();
      largest = std::max(largest, chunk.size());
      return true;
    };
    auto reply = http.send_stream({net::HttpMethod::Get, server().url("/big"), {}, "", {}, {}},
                                  always, count, {});
    if (!reply || seen != kBigBody) state.SkipWithError("request failed");
    state.counters["largest_piece_bytes"] = static_cast<double>(largest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}

void BM_CurlStreamed100MiB(benchmark::State& state) {
  const std::string command = "curl -s -o /dev/null --cacert " + server().ca_file() + " " +
                              server().url("/big");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}

void BM_ClientSmallRequests(benchmark::State& state) {
  auto http = client();
  const std::string url = server().url("/small");
  for (auto _ : state) {
    for (int i = 0; i < kSmallRequests; ++i) {
      auto reply = http.send({net::HttpMethod::Get, url, {}, "", {}, {}}, {});
      if (!reply) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

void BM_CurlSmallRequestsOneConnection(benchmark::State& state) {
  orbel::testing::TempDir dir("orbel-http-bench");
  const std::string config = dir / "urls.txt";
  {
    std::ofstream out(config);
    for (int i = 0; i < kSmallRequests; ++i) {
      out << "url = \"" << server().url("/small") << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const std::string command = "curl -s --cacert " + server().ca_file() + " -K " + config;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

BENCHMARK(BM_ClientStreamed100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClientStreamedToSink100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlStreamed100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClientSmallRequests)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CurlSmallRequestsOneConnection)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
