// Mirroring a 100 MiB knowledge source into the cloud library, beside `curl` posting the same
// file as the same multipart form (sourceFileId, contentHash, file) with the same cloud session
// to the same fake, over loopback TLS with every certificate check on.
//
// The fake cloud service runs in a child process forked before anything else starts: it keeps
// every request's form and every uploaded file, so in-process it would double the figures. The
// app's memory is thus its own: the peak of live heap bytes during one `upload_cloud_mirror`
// (the form is one buffer that holds the file, so its floor is one copy of the file) and the
// rise of the process's resident high-water mark over the call (which also sees libcurl's and
// OpenSSL's buffers). The fake's own high-water mark is reported apart.
//
// Three rounds, each an app upload then a curl upload; the counters are medians. Every upload is
// checked (the app's content version rises by one, curl's status is 200) and aborts otherwise.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "account/fake_account_service.hpp"
#include "account/runtime.hpp"
#include "account/sign_in.hpp"
#include "cloud/cloud_client.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/net/url.hpp"
#include "orbel/testing/fake_cloud_service.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/xdg_dirs.hpp"
#include "support/bench_checks.hpp"
#include "support/heap_peak.hpp"

namespace {

using orbel::bench::must;
using orbel::bench::check;

namespace account = orbel::desktop::account;
namespace cloud = orbel::desktop::cloud;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 100u << 20;
constexpr int kRounds = 3;
constexpr const char* kTenant = "org-a";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Kilobytes of a "Name:  N kB" line of /proc/<pid>/status.
double status_mb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) * 1024 / 1e6;
  }
  return 0;
}

// Starts the high-water mark again from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The child: the fake cloud service, told by the parent which account token to accept. It
// writes its origin and authority file, reads "<token> <user id>", and serves until the parent
// closes its end.
[[noreturn]] void serve_cloud(int to_parent, int from_parent) {
  {
    orbel::testing::FakeCloudService service;
    const std::string hello = service.origin() + "\n" + service.ca_file() + "\n";
    check(write(to_parent, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size()),
          "fake: cannot answer the parent");
    std::string line;
    char c = 0;
    while (read(from_parent, &c, 1) == 1 && c != '\n') line += c;
    const auto space = line.find(' ');
    check(space != std::string::npos, "fake: no account token");
    service.accept_account_token(line.substr(0, space), line.substr(space + 1));
    service.add_organization(line.substr(space + 1), {kTenant, "Org A", "owner"});
    while (read(from_parent, &c, 1) > 0) {
    }
  }
  _exit(0);
}

struct CloudChild {
  pid_t pid = -1;
  int to_child = -1;
  std::string origin;
  std::string ca_file;
};

CloudChild g_child;

CloudChild fork_cloud_service() {
  std::array<int, 2> up{};
  std::array<int, 2> down{};
  check(pipe(up.data()) == 0 && pipe(down.data()) == 0, "no pipes");
  const pid_t pid = fork();
  check(pid >= 0, "no fork");
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    serve_cloud(up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  std::string text;
  char c = 0;
  int lines = 0;
  while (lines < 2 && read(up[0], &c, 1) == 1) {
    text += c;
    if (c == '\n') ++lines;
  }
  close(up[0]);
  check(lines == 2, "the fake cloud service did not start");
  CloudChild child;
  child.pid = pid;
  child.to_child = down[1];
  child.origin = text.substr(0, text.find('\n'));
  child.ca_file = text.substr(text.find('\n') + 1);
  child.ca_file.pop_back();
  return child;
}

// An account signed in through the fake account service (in this process, idle during the
// uploads), its origin then moved to the cloud fake, which accepts its access token.
struct SignedIn {
  SignedIn() {
    ca_bundle = dir.path() + "/trusted.pem";
    std::ofstream(ca_bundle, std::ios::binary)
        << read_file(accounts.ca_file()) << read_file(g_child.ca_file);
    env.set(std::string(account::kAccountOriginVariable), accounts.origin());
    env.set(std::string(account::kGatewayUrlVariable), accounts.origin());
    account::AccountRuntimeOptions options;
    options.ca_file = ca_bundle;
    options.report = [](std::string_view, std::string_view) {};
    options.keychain_report = [](std::string_view) {};
    runtime = account::build_account_runtime("device-1", dir.path(), account::kAccountServiceName,
                                             options);
    auto flow = must(account::begin_loopback_login(*runtime, true), "no login flow");
    must(account::request_sms_login_code(*runtime, flow.flow_id, "13800000000"), "no code");
    must(account::complete_sms_login(*runtime, flow.flow_id, "13800000000", "123456"),
         "no sign-in");
    auto binding =
        must(account::confirm_account_workspace_binding(*runtime, user_id()), "no binding");
    must(binding.commit(), "binding not committed");
    runtime->client->account_origin = must(orbel::net::parse_url(g_child.origin), "bad origin");
    std::string line;
    {
      std::lock_guard lock(accounts.state().mutex);
      line = accounts.state().access_token + " " + accounts.state().user_id + "\n";
    }
    check(write(g_child.to_child, line.data(), line.size()) == static_cast<ssize_t>(line.size()),
          "cannot reach the fake");
    cloud::CloudClientOptions client_options;
    client_options.ca_file = g_child.ca_file;
    client = cloud::cloud_integration_http_client(std::move(client_options));
  }

  std::string user_id() {
    std::lock_guard lock(accounts.state().mutex);
    return accounts.state().user_id;
  }
  cloud::AccountRequestContext context() {
    return cloud::AccountRequestContext{must(runtime->client_config(), "no config"), user_id()};
  }

  orbel::testing::TempDir dir{"orbel-cloud-upload-bench"};
  account::testing::FakeAccountService accounts;
  orbel::testing::ScopedEnv env;
  std::string ca_bundle;
  std::shared_ptr<account::AccountRuntime> runtime;
  std::shared_ptr<cloud::CloudIntegrationClient> client;
};

// `curl` posting the form; answers the HTTP status it printed.
int curl_upload(const std::string& header_file, const std::string& url, const std::string& ca,
                const std::string& path, const std::string& hash) {
  // The session token stays in a file, off the command line; the accept header is the one the
  // app sends. "Expect:" drops curl's wait for a 100 Continue the fake never sends.
  const std::string command = "curl -sS --http1.1 -o '" + header_file +
                              ".reply' -w '%{http_code}' --cacert '" + ca + "' -H @'" +
                              header_file +
                              "' -H 'Expect:' -H 'accept: application/json' -F sourceFileId=src-1" +
                              " -F contentHash=" + hash + " -F 'file=@" + path +
                              ";filename=notes.md;type=text/markdown' '" + url + "'";
  FILE* out = popen(command.c_str(), "r");
  check(out != nullptr, "cannot run curl");
  std::string text;
  std::array<char, 64> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), out) != nullptr) text += buffer.data();
  check(pclose(out) == 0, "curl failed");
  return std::atoi(text.c_str());
}

void BM_UploadOf100MiBSource(benchmark::State& state) {
  SignedIn signed_in;
  const std::string path = signed_in.dir.path() + "/source.md";
  {
    // Bytes the TLS layer cannot squeeze: random printable text in lines.
    std::string bytes(kFileBytes, '\n');
    std::mt19937_64 random(17);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i % 100 != 99) bytes[i] = static_cast<char>('!' + random() % 94);
    }
    std::ofstream(path, std::ios::binary) << bytes;
  }
  const std::string hash = orbel::core::sha256_hex(read_file(path));

  cloud::CloudMirrorCall call;
  call.tenant_id = kTenant;
  call.source_file_id = "src-1";
  call.content_hash = hash;
  call.upload = cloud::CloudMirrorUpload{"src-1", "notes.md", "text/markdown", hash};
  const auto context = signed_in.context();
  // One exchange up front: the rounds below reuse the cached session, curl sends its token.
  auto token =
      must(cloud::cloud_integration_session(*signed_in.client, context, false), "no cloud session");
  const std::string header_file = signed_in.dir.path() + "/authorization";
  std::ofstream(header_file) << "authorization: Bearer " << token.text() << "\n";
  std::string url = g_child.origin;
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += std::string(cloud::kCloudBasePath) + "/organizations/" + kTenant + "/mirrors";

  std::vector<double> app_s;
  std::vector<double> curl_s;
  std::vector<double> check_s;
  std::vector<double> heap_mb;
  std::vector<double> rss_rise_mb;
  std::int64_t version = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const double rss_before = status_mb(getpid(), "VmRSS");
    const auto start = Clock::now();
    orbel::bench::start_heap_count();
    auto uploaded = cloud::upload_cloud_mirror(*signed_in.client, context, call, path);
    heap_mb.push_back(orbel::bench::stop_heap_count_mb());
    app_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    rss_rise_mb.push_back(status_mb(getpid(), "VmHWM") - rss_before);
    check(uploaded.has_value(), "the app's upload failed");
    check(uploaded->content_version == version + 1 || version == 0, "the version did not rise");
    version = uploaded->content_version;

    // What the app does before it sends and curl does not: read the whole file and check its
    // hash (a file changed since it was queued is refused unsent).
    const auto check_start = Clock::now();
    {
      std::string whole(kFileBytes, '\0');
      std::ifstream(path, std::ios::binary)
          .read(whole.data(), static_cast<std::streamsize>(kFileBytes));
      benchmark::DoNotOptimize(orbel::core::sha256_hex(whole));
    }
    check_s.push_back(std::chrono::duration<double>(Clock::now() - check_start).count());

    const auto curl_start = Clock::now();
    const int status = curl_upload(header_file, url, g_child.ca_file, path, hash);
    check(status == 200, "curl's upload answered " + std::to_string(status) + ": " +
                             read_file(header_file + ".reply"));
    curl_s.push_back(std::chrono::duration<double>(Clock::now() - curl_start).count());
    ++version;  // curl's upload updated the same document
    state.SetIterationTime(app_s.back());
  }
  const double file_mb = static_cast<double>(kFileBytes) / 1e6;
  state.counters["file_MB"] = file_mb;
  state.counters["app_s"] = median(app_s);
  state.counters["curl_s"] = median(curl_s);
  state.counters["app_over_curl"] = median(app_s) / median(curl_s);
  state.counters["read_and_hash_s"] = median(check_s);
  state.counters["app_heap_peak_MB"] = median(heap_mb);
  state.counters["app_heap_over_file"] = median(heap_mb) / file_mb;
  state.counters["app_rss_rise_MB"] = median(rss_rise_mb);
  state.counters["fake_rss_peak_MB"] = status_mb(g_child.pid, "VmHWM");
}

BENCHMARK(BM_UploadOf100MiBSource)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kRounds);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the child must be a whole process of its own.
  g_child = fork_cloud_service();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(g_child.to_child);
  int status = 0;
  waitpid(g_child.pid, &status, 0);
  return 0;
}
