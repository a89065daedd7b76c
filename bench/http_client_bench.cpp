// The HTTP client against a loopback TLS fake, beside the curl command against the same fake in
// the same run.
//
// - Streamed: one 100 MiB reply body (chunked, so the size is learnt only while reading).
//   Goal: within 1.2x of curl; memory bounded by the cap. Measured twice: read whole into one
//   buffer that grows to the body's size (`send`; while it grows the old and the new buffer both
//   live), and handed on as it arrives (`send_stream`), which keeps no more than one piece of
//   libcurl's receive buffer; curl writes to /dev/null. `send` cannot beat curl plus the cost of
//   growing that buffer, measured alone as the floor. Each case is timed in this process; its peak
//   memory comes from one more fetch in a process of its own (this executable run with --fetch,
//   beside the curl process), so that the fake's copy of the body here is not counted.
// - Small: 10,000 small requests over one connection. Goal: within 1.5x of curl reusing one
//   connection (all URLs in one curl invocation). The client keeps idle connections and TLS
//   sessions between the requests of one HttpClient, streamed or not, so every request after the
//   first reuses the connection; the `connections` counter shows how many the fake saw. Beside
//   them, the same small requests through `send_stream`, the floor of a client that kept
//   nothing (a new connection and a full TLS handshake per request), and small POSTs with and
//   without an idempotency key (without one, each opens its own connection).
//
// Times and rates are wall-clock: curl runs in a child process, and the fake's threads share the
// core with the client when the run is pinned to one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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

net::HttpClient client(const std::string& ca_file) {
  net::HttpClientOptions options;
  options.ca_file = ca_file;
  options.max_response_bytes = kBigBody;
  options.timeout = std::chrono::minutes(5);
  return net::HttpClient(options);
}

net::HttpRequest get(const std::string& url) { return {net::HttpMethod::Get, url, {}, "", {}, {}}; }

// One fetch of `url` by the client, whole (`send`) or streamed to a counter (`send_stream`).
bool fetch(net::HttpClient& http, const std::string& url, bool streamed) {
  if (!streamed) {
    auto reply = http.send(get(url), {});
    return reply && reply->body.size() == kBigBody;
  }
  const net::StreamDecider always = [](int, const std::vector<net::HttpHeader>&) { return true; };
  std::size_t seen = 0;
  const net::BodyChunkHandler count = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  auto reply = http.send_stream(get(url), always, count, {});
  return reply && seen == kBigBody;
}

// The peak resident memory of `argv` run to its end, in MiB, or -1 on failure. The process is
// started by a fresh copy of this executable (--peak-rss): a child spawned straight from this
// large process would be charged this process's peak by the kernel.
double peak_rss_mib_of(const std::vector<std::string>& argv);

std::string self_path() {
  std::vector<char> path(4096);
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return length > 0 ? std::string(path.data(), static_cast<std::size_t>(length)) : "";
}

double peak_rss_mib_of(const std::vector<std::string>& argv) {
  std::string line = self_path() + " --peak-rss";
  for (const auto& arg : argv) line += " '" + arg + "'";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(pipe, "%ld", &kib) != 1) kib = -1;
  if (::pclose(pipe) != 0) kib = -1;
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

// --peak-rss PROGRAM ARGS...: runs the program with stdout discarded and prints its peak resident
// memory in KiB; exits non-zero when it fails.
int report_peak_rss(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 1;
  }
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

void client_streamed(benchmark::State& state, bool streamed) {
  auto http = client(server().ca_file());
  const std::string url = server().url("/big");
  for (auto _ : state) {
    if (!fetch(http, url, streamed)) state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
  state.counters["peak_rss_MiB"] = peak_rss_mib_of(
      {self_path(), "--fetch", streamed ? "stream" : "send", url, server().ca_file()});
  state.counters["cap_MiB"] = static_cast<double>(kBigBody >> 20);
}

void BM_ClientStreamed100MiB(benchmark::State& state) { client_streamed(state, false); }

// The same body handed on piece by piece as it arrives (send_stream), nothing of it kept: what
// the event-stream reader of the model gateway does with a long reply.
void BM_ClientStreamedToSink100MiB(benchmark::State& state) { client_streamed(state, true); }

// The floor of `send` beyond the transfer: a body of unknown size kept whole in memory grows
// one buffer by the pieces libcurl hands over (16 KiB), faulting in fresh pages as it goes.
void BM_FloorKeep100MiBInPieces(benchmark::State& state) {
  const std::string piece(16u << 10, 'b');
  for (auto _ : state) {
    std::string body;
    while (body.size() < kBigBody) body.append(piece);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}

void BM_CurlStreamed100MiB(benchmark::State& state) {
  const std::vector<std::string> command = {"/usr/bin/curl",     "-s",       "-o",
                                            "/dev/null",         "--cacert", server().ca_file(),
                                            server().url("/big")};
  const std::string line =
      command[0] + " -s -o /dev/null --cacert " + server().ca_file() + " " + server().url("/big");
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
  state.counters["peak_rss_MiB"] = peak_rss_mib_of(command);
}

// How many connections the fake saw among the requests from `first` on.
double connections_since(std::size_t first) {
  const auto requests = server().requests();
  std::set<int> ports;
  for (std::size_t i = first; i < requests.size(); ++i) ports.insert(requests[i].remote_port);
  return static_cast<double>(ports.size());
}

void BM_ClientSmallRequests(benchmark::State& state) {
  auto http = client(server().ca_file());
  const std::string url = server().url("/small");
  std::size_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    first = server().request_count();
    state.ResumeTiming();
    for (int i = 0; i < kSmallRequests; ++i) {
      auto reply = http.send(get(url), {});
      if (!reply) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
  state.counters["connections"] = connections_since(first);
}

// Small replies through send_stream, on the kept connection like any other exchange. Fewer
// requests; the rate is what counts.
void BM_ClientSmallStreamedRequests(benchmark::State& state) {
  constexpr int kStreamed = 1'000;
  auto http = client(server().ca_file());
  const std::string url = server().url("/small");
  const net::StreamDecider always = [](int, const std::vector<net::HttpHeader>&) { return true; };
  const net::BodyChunkHandler ignore = [](std::string_view) { return true; };
  std::size_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    first = server().request_count();
    state.ResumeTiming();
    for (int i = 0; i < kStreamed; ++i) {
      if (!http.send_stream(get(url), always, ignore, {})) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kStreamed);
  state.counters["connections"] = connections_since(first);
}

// The floor of a client that would keep nothing between requests: a new client each time, so a
// new connection and a full TLS handshake per request. Fewer requests; the rate is what counts.
void BM_ClientSmallRequestsFreshConnection(benchmark::State& state) {
  constexpr int kFresh = 500;
  const std::string url = server().url("/small");
  for (auto _ : state) {
    for (int i = 0; i < kFresh; ++i) {
      auto reply = client(server().ca_file()).send(get(url), {});
      if (!reply) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFresh);
}

// Small POSTs through one client, with an idempotency key (arg 1: on the kept connection like
// a GET) or without one (arg 0: each on a new connection of its own, a TCP and TLS handshake
// apiece): the price of never letting libcurl resend a request the service may have acted on.
// Fewer requests; the rate is what counts.
void BM_ClientSmallPosts(benchmark::State& state) {
  constexpr int kPosts = 500;
  const bool keyed = state.range(0) == 1;
  auto http = client(server().ca_file());
  net::HttpRequest post{net::HttpMethod::Post, server().url("/small"), {}, "{}", {}, {}};
  post.headers.push_back({"content-type", "application/json"});
  if (keyed) post.headers.push_back({"idempotency-key", "bench-post"});
  if (!http.send(get(server().url("/small")), {})) state.SkipWithError("warm-up failed");
  std::size_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    first = server().request_count();
    state.ResumeTiming();
    for (int i = 0; i < kPosts; ++i) {
      if (!http.send(post, {})) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kPosts);
  state.counters["connections"] = connections_since(first);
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
  std::size_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    first = server().request_count();
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
  state.counters["connections"] = connections_since(first);
}

BENCHMARK(BM_ClientStreamed100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ClientStreamedToSink100MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_CurlStreamed100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FloorKeep100MiBInPieces)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ClientSmallRequests)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ClientSmallStreamedRequests)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_ClientSmallRequestsFreshConnection)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_ClientSmallPosts)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_CurlSmallRequestsOneConnection)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

// `--peak-rss PROGRAM ARGS...`: see report_peak_rss.
// `--fetch send|stream URL CA_FILE`: one fetch of the big body and exit, for the peak memory of
// a process that does nothing else. Otherwise the benchmarks.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--peak-rss") == 0) return report_peak_rss(argv + 2);
  if (argc == 5 && std::strcmp(argv[1], "--fetch") == 0) {
    auto http = client(argv[4]);
    return fetch(http, argv[3], std::strcmp(argv[2], "stream") == 0) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
