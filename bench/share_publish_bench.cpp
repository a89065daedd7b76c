// Publishing a public share, and the reader's check that ends its Markdown, each beside a floor
// or a reference tool measured in the same run:
//
// - BM_PublishOf10000Blocks: the publish path of a document of 10,000 blocks (the document read,
//   its public Markdown, the service's share read for the plan, the intent, the PUT through the
//   account transport with its checks, and the local commit) against a floor of rendering the
//   same Markdown plus sending the same request body with libcurl to the same fake service. Goal:
//   within 1.5x of the floor, and within 2x of the same publish with the passes' Markdown alone.
// - BM_PublicMarkdownOf10000Blocks: the public Markdown of the same blocks (without and with raw
//   HTML) beside the passes alone and one cmark-gfm parse. Goal: within 2x of the passes alone.
// - BM_PublicMarkdownOfOneParagraph: one long paragraph (100 KB, 600 KB, 1 MB) of links to local
//   addresses beside plain text of the same size. Goal: within 3x, growing as the plain text does.
// - BM_PassesOverPathologicalShapes, BM_PassesOverAdversarialDocuments: the three passes alone
//   over shapes a scan could read again and again, beside plain text. Goal: linear in the size.
// - BM_ReaderCheckOverAdversarialShapes: about 1 MB of one shape each that a reader would read in
//   quadratic time, or that Markdown readers part otherwise, through the passes and the check.
//   Goal: under 2 s each.
// - BM_HtmlShapesThroughTheCheck: raw HTML of one shape each (attributes, depth, formatting
//   elements, tables, templates, comments, references, values, lists) as an HTML block through
//   the check at 16 KB, 64 KB and 1 MB. Goal: under 2 s at 1 MB, and linear.
// - BM_PublicMarkdownOfPageShapes: the documents of support/share_page_shapes.hpp through the
//   public Markdown at 16 KB to 1 MB. Goal: under 2 s at 1 MB, the check alone under 0.25 s of CPU.
// - BM_PublicMarkdownOfRealText: real READMEs one after another (1, 4 and 16 MB), published whole
//   and in 250 KB pieces. Goal: under 1 s per MB, and the copy an unbounded budget gives.
// - BM_CheckBesideCmarkGfm: the check of the same READMEs, and of npm packages' READMEs (denser in
//   raw HTML), beside cmark-gfm's own parse and HTML page with GitHub's extensions, with none
//   withheld and with one leaf in the middle that is rightly withheld. Goal: at most 4x
//   cmark-gfm; the same copy on every run and under an unbounded budget.
// - BM_CheckOfEachRealFile: the same check of each file of both corpora alone, beside
//   cmark-gfm's, where that takes 1 ms or more. Goal: no file over 6x; the worst file named in
//   the label.
// - BM_CheckWithinAForcedBudget: tiny leaves, one huge leaf, deep quotes and real READMEs within
//   a forced budget (100 ms on 1 MB, 2 s on 16 MB). Goal: every run's CPU time at most 1.1x the
//   budget; reported beside it, the share of public words kept against an unbounded budget.
// - BM_CheckWithNoWork: the same READMEs with no work allowed: what withholding the text unread
//   takes, the margin every budget's end needs.

#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/fake_account_service.hpp"
#include "account/runtime.hpp"
#include "account/sign_in.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/fake_sync_service.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/xdg_dirs.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"
#include "workspace_sync/public_shares.hpp"
#include "workspace_sync/sync_steps.hpp"

#include "support/bench_checks.hpp"
#include "support/share_page_shapes.hpp"

namespace {

using orbel::bench::check;
using orbel::bench::fail;
using orbel::bench::must;

namespace account = orbel::desktop::account;
namespace core = orbel::core;
namespace storage = orbel::storage;
namespace sync = orbel::desktop::workspace_sync;
using Clock = std::chrono::steady_clock;
using orbel::desktop::sharing::public_share_markdown_of_the_passes;

const core::SystemClock kClock{};
constexpr int kBlocks = 10'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time of the calling thread: what the check spends, whatever else the machine runs.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The public copy of `document` built once an iteration, each timed: the mean time of one, and
// the last copy in `published`.
double mean_publish_seconds(benchmark::State& state, const orbel::core::Document& document,
                            std::string& published) {
  double measured = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    published = orbel::desktop::sharing::build_public_share_markdown(document);
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    measured += one;
    ++runs;
  }
  return runs > 0 ? measured / runs : 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An account signed in through the fake account service, its transport reaching the fake sync
// service over TLS.
struct SignedInAccount {
  SignedInAccount() {
    ca_bundle = dir.path() + "/trusted.pem";
    std::ofstream(ca_bundle, std::ios::binary)
        << read_file(accounts.ca_file()) << read_file(service.ca_file());
    env.set(std::string(account::kAccountOriginVariable), accounts.origin());
    env.set(std::string(account::kGatewayUrlVariable), accounts.origin());
    env.set(std::string(sync::kSyncUrlVariable), service.origin());
    account::AccountRuntimeOptions options;
    options.ca_file = ca_bundle;
    options.clock = [now = now]() -> std::optional<std::uint64_t> { return now->load(); };
    options.report = [](std::string_view, std::string_view) {};
    options.keychain_report = [](std::string_view) {};
    runtime = account::build_account_runtime("device-1", dir.path(), account::kAccountServiceName,
                                             options);
    auto flow = must(account::begin_loopback_login(*runtime, true));
    must(account::request_sms_login_code(*runtime, flow.flow_id, "13800000000"));
    must(account::complete_sms_login(*runtime, flow.flow_id, "13800000000", "123456"));
    auto binding = must(account::confirm_account_workspace_binding(*runtime, user_id()));
    must(binding.commit());
    service.accept_token(token(), user_id());
    workspace = service.ensure_workspace(user_id());
  }

  std::string user_id() {
    std::lock_guard lock(accounts.state().mutex);
    return accounts.state().user_id;
  }
  std::string token() {
    std::lock_guard lock(accounts.state().mutex);
    return accounts.state().access_token;
  }

  orbel::testing::TempDir dir{"orbel-share-publish-bench"};
  account::testing::FakeAccountService accounts;
  orbel::testing::FakeSyncService service;
  orbel::testing::ScopedEnv env;
  std::string ca_bundle;
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000);
  std::shared_ptr<account::AccountRuntime> runtime;
  std::string workspace;
};

// 10,000 paragraphs of a few sentences, every tenth with a public link and every fiftieth with
// a link to a local address; with `html`, every twentieth also holds raw HTML (an image with a
// srcset, a styled span), which the reader's check parses as a browser does.
core::Document report_document(bool html) {
  core::Document document;
  document.id = "doc-" + core::new_uuid_v7_string();
  document.title = "A long shared report";
  for (int i = 0; i < kBlocks; ++i) {
    core::BlockContent content;
    content.kind = core::BlockKind::Paragraph;
    content.content = "Paragraph " + std::to_string(i) +
                      " of the report, with enough words to look like running text.";
    if (i % 10 == 0)
      content.content += " See [the source](https://example.com/p/" + std::to_string(i) + ").";
    if (i % 50 == 0) content.content += " Draft at [share](http://192.168.0.10/d).";
    if (html && i % 20 == 0) {
      content.content +=
          " <img src=\"https://example.com/i.png\" srcset=\"https://example.com/i2.png 2x\"> "
          "<span style=\"color: #333; background: url(https://example.com/bg.png)\">note</span>";
    }
    document.blocks.push_back(must(core::new_block(std::move(content))));
  }
  return document;
}

std::string create_document(storage::DocumentRepository& repo) {
  core::Document document = report_document(false);
  document.workspace_id = repo.default_workspace_id();
  document.created_at = kClock.now();
  document.updated_at = document.created_at;
  must(storage::run_write_transaction(repo.connection(),
                                      [&](storage::Connection& c) -> storage::StorageStatus {
                                        ORBEL_TRY(storage::insert_document_row(c, document, false));
                                        return storage::write_document_blocks(c, document, kClock);
                                      }));
  return document.id;
}

// One publish as the command makes it (its reads of the document, the plan, the intent, the
// Markdown, the PUT, the commit), without the locks around its steps.
// With `checked` false the Markdown is the passes' alone, without the reader's check after them.
void publish(storage::DocumentRepository& repo, const sync::SyncServiceConnection& connection,
             const std::string& remote_workspace, const std::string& id, bool checked = true) {
  auto document = must(storage::require_document(repo, id));
  auto share = must(storage::load_document_share_record(repo, id));
  auto plan = must(sync::plan_share_publish(connection, id));
  must(storage::record_share_publish_intent(repo, id, document.workspace_id, plan.generation,
                                            plan.operation_id));
  std::optional<std::string> token;
  if (share) token = share->share_url.substr(share->share_url.rfind('/') + 1);
  std::string markdown = checked ? orbel::desktop::sharing::build_public_share_markdown(document)
                                 : public_share_markdown_of_the_passes(document);
  auto reply = must(sync::publish_share_remote(connection, remote_workspace, id, document.revision,
                                               std::move(markdown), std::move(token), plan));
  // The commit checks the document again; the intent's write has emptied the repository's copy.
  check(must(storage::require_document(repo, id)).status == core::DocumentStatus::Active,
        "the document is no longer active");
  storage::DocumentShareRecord record{id,
                                      document.workspace_id,
                                      reply.share.share_id,
                                      reply.url,
                                      reply.share.published_revision,
                                      must(core::parse_rfc3339(reply.share.published_at)),
                                      reply.share.status,
                                      must(core::parse_rfc3339(reply.share.updated_at))};
  check(must(storage::store_published_share(repo, record, plan.generation, plan.operation_id)),
        "the publish was not stored");
}

std::size_t ignore_reply(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The floor's PUT: the body the service received last, under a new operation id and the
// service's current generation, with the headers the client sends, over one kept connection
// (`curl` lives across the runs, so only the first pays the handshake).
long put_again(SignedInAccount& signed_in, CURL* curl) {
  const auto requests = signed_in.service.requests();
  const orbel::testing::RecordedRequest* last = nullptr;
  for (const auto& request : requests) {
    if (request.method == "PUT") last = &request;
  }
  check(last != nullptr, "no publish was seen");
  const std::string document_id = last->path.substr(last->path.rfind('/') + 1);
  const auto share = signed_in.service.share(signed_in.workspace, document_id);
  check(share.has_value(), "no share to republish");
  std::string body = last->body;
  const std::size_t op = body.find(share->operation_id);
  check(op != std::string::npos, "the body does not name the share's operation");
  body.replace(op, share->operation_id.size(), core::new_uuid_v7_string());
  const std::string key = "\"expectedGeneration\":";
  const std::size_t gen = body.rfind(key);
  check(gen != std::string::npos, "the body names no generation");
  body.replace(gen + key.size(), body.size() - 1 - gen - key.size(),
               std::to_string(share->generation));

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("authorization: Bearer " + signed_in.token()).c_str());
  headers = curl_slist_append(headers, "accept: application/json");
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "x-kez-public-share-version: 2");
  headers = curl_slist_append(headers, "Expect:");
  std::string url = signed_in.service.url(last->path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ignore_reply);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) fail(std::string("curl: ") + curl_easy_strerror(code));
  return status;
}

void BM_PublishOf10000Blocks(benchmark::State& state) {
  SignedInAccount signed_in;
  auto repo = must(storage::open_memory_database(kClock));
  must(storage::bind_account_profile_without_key_version(repo, signed_in.user_id(),
                                                         signed_in.workspace));
  auto context = must(account::account_sync_context(*signed_in.runtime, signed_in.user_id()));
  auto connection = must(sync::new_sync_service_client(
      std::move(context.config), context.account_user_id, context.sync_device_id));
  check(connection.has_value(), "no sync connection");
  const std::string id = create_document(repo);
  // The first publish, then a republish whose body (it names a generation) the floor resends.
  publish(repo, *connection, signed_in.workspace, id);
  publish(repo, *connection, signed_in.workspace, id);
  const auto document = must(storage::require_document(repo, id));

  CURL* curl = curl_easy_init();
  check(curl != nullptr, "curl_easy_init failed");
  curl_easy_setopt(curl, CURLOPT_CAINFO, signed_in.ca_bundle.c_str());
  check(put_again(signed_in, curl) == 200, "the floor's first PUT failed");
  double measured = 0, render = 0, send = 0, unchecked = 0;
  std::size_t bytes = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    publish(repo, *connection, signed_in.workspace, id);
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    measured += one;

    start = Clock::now();
    publish(repo, *connection, signed_in.workspace, id, false);
    unchecked += seconds_since(start);

    start = Clock::now();
    const std::string markdown = orbel::desktop::sharing::build_public_share_markdown(document);
    render += seconds_since(start);
    bytes = markdown.size();
    start = Clock::now();
    const long status = put_again(signed_in, curl);
    send += seconds_since(start);
    check(status == 200, "the fake answered " + std::to_string(status) + " to the floor's PUT");
    ++runs;
  }
  curl_easy_cleanup(curl);
  state.counters["measured_ms"] = measured / runs * 1e3;
  state.counters["floor_ms"] = (render + send) / runs * 1e3;
  state.counters["floor_render_ms"] = render / runs * 1e3;
  state.counters["floor_put_ms"] = send / runs * 1e3;
  state.counters["ratio"] = measured / (render + send);
  state.counters["goal_ratio"] = 1.5;
  state.counters["markdown_kb"] = static_cast<double>(bytes) / 1e3;
  state.counters["passes_alone_ms"] = unchecked / runs * 1e3;
  state.counters["ratio_to_passes_alone"] = measured / unchecked;
  state.counters["goal_ratio_to_passes_alone"] = 2;
}

BENCHMARK(BM_PublishOf10000Blocks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The least any check that reads the text as its readers do must spend: one parse by the
// Markdown reader (tables and strikethrough), with no walk, no judging and no HTML.
void read_as_a_reader_does(const std::string& markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node_free(cmark_parser_finish(parser));
  cmark_parser_free(parser);
}

// The public Markdown of the same 10,000 blocks (without and with raw HTML) beside the passes
// alone (and beside the passes and the floor of reading as a reader does, above): the reader's
// check after them reads the text, walks its leaves and writes its raw HTML anew. Goal: within 2x
// of the passes alone.
void BM_PublicMarkdownOf10000Blocks(benchmark::State& state) {
  const core::Document document = report_document(state.range(0) != 0);
  double measured = 0, reference = 0, check_alone = 0, floor = 0;
  std::size_t bytes = 0;
  bool unchanged = true;
  int runs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string markdown = orbel::desktop::sharing::build_public_share_markdown(document);
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    measured += one;
    start = Clock::now();
    const std::string passes = public_share_markdown_of_the_passes(document);
    reference += seconds_since(start);
    // Nothing is left for the check to withhold: without raw HTML the two texts are the same,
    // and with it they differ only where the writer spells a tag its own way.
    unchanged = markdown == passes;
    check(unchanged || state.range(0) != 0, "the check changed a text with nothing local in it");
    start = Clock::now();
    benchmark::DoNotOptimize(orbel::desktop::sharing::withhold_what_a_reader_finds_local(passes));
    check_alone += seconds_since(start);
    start = Clock::now();
    read_as_a_reader_does(passes);
    floor += seconds_since(start);
    bytes = markdown.size();
    ++runs;
  }
  state.counters["measured_ms"] = measured / runs * 1e3;
  state.counters["passes_ms"] = reference / runs * 1e3;
  state.counters["check_ms"] = check_alone / runs * 1e3;
  state.counters["reader_floor_ms"] = floor / runs * 1e3;
  state.counters["ratio"] = measured / reference;
  state.counters["floor_ratio"] = (reference + floor) / reference;
  state.counters["goal_ratio"] = 2;
  state.counters["markdown_kb"] = static_cast<double>(bytes) / 1e3;
  state.counters["unchanged"] = unchanged ? 1 : 0;
}

// The argument: 1 when every twentieth block holds raw HTML.
BENCHMARK(BM_PublicMarkdownOf10000Blocks)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

enum class Sentences { Plain, LocalLinks, LinksWithoutOpener };

// One paragraph of about `bytes` bytes, read from Markdown as the importer reads it.
core::Document long_paragraph(std::size_t bytes, Sentences sentences) {
  std::string markdown;
  markdown.reserve(bytes + 128);
  for (int i = 0; markdown.size() < bytes; ++i) {
    markdown += "Sentence " + std::to_string(i) + " of a long paragraph, ";
    switch (sentences) {
      case Sentences::Plain:
        markdown += "with words enough to read as running text and nothing else in it. ";
        break;
      case Sentences::LocalLinks:
        markdown += "with a [local draft](http://192.168.0.10/d) in it. ";
        break;
      case Sentences::LinksWithoutOpener:
        markdown += "with a [note] and a local draft](http://192.168.0.10/d) in it. ";
        break;
    }
  }
  core::Document document;
  document.title = "One long paragraph";
  document.blocks = must(core::parse_markdown_blocks(markdown));
  check(document.blocks.size() == 1, "the text is not one paragraph");
  return document;
}

void BM_PublicMarkdownOfOneParagraph(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const core::Document linked = long_paragraph(bytes, static_cast<Sentences>(state.range(1)));
  const core::Document plain = long_paragraph(bytes, Sentences::Plain);
  double measured = 0, reference = 0, measured_render = 0, reference_render = 0;
  double measured_passes = 0;
  std::size_t withheld = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string markdown = orbel::desktop::sharing::build_public_share_markdown(linked);
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    measured += one;
    withheld = 0;
    for (std::size_t at = markdown.find(orbel::desktop::sharing::kLocalLinkPlaceholder);
         at != std::string::npos;
         at = markdown.find(orbel::desktop::sharing::kLocalLinkPlaceholder, at + 1)) {
      ++withheld;
    }
    check(markdown.find("192.168.0.10") == std::string::npos, "a local address was published");

    start = Clock::now();
    benchmark::DoNotOptimize(orbel::desktop::sharing::build_public_share_markdown(plain));
    reference += seconds_since(start);

    // The passes alone on the linked text, before the reader's check.
    start = Clock::now();
    benchmark::DoNotOptimize(public_share_markdown_of_the_passes(linked));
    measured_passes += seconds_since(start);

    // The rendering alone, which the cleaning follows in both.
    start = Clock::now();
    benchmark::DoNotOptimize(core::render_blocks_markdown(linked.blocks));
    measured_render += seconds_since(start);
    start = Clock::now();
    benchmark::DoNotOptimize(core::render_blocks_markdown(plain.blocks));
    reference_render += seconds_since(start);
    ++runs;
  }
  state.counters["measured_ms"] = measured / runs * 1e3;
  state.counters["plain_ms"] = reference / runs * 1e3;
  state.counters["ratio"] = measured / reference;
  state.counters["passes_ms"] = measured_passes / runs * 1e3;
  state.counters["render_ms"] = measured_render / runs * 1e3;
  state.counters["plain_render_ms"] = reference_render / runs * 1e3;
  state.counters["goal_ratio"] = 3;
  state.counters["withheld_links"] = static_cast<double>(withheld);
}

// Sizes in KB; the second argument is the kind of sentence.
BENCHMARK(BM_PublicMarkdownOfOneParagraph)
    ->ArgsProduct({{100, 600, 1000},
                   {static_cast<int>(Sentences::LocalLinks),
                    static_cast<int>(Sentences::LinksWithoutOpener)}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Shapes that a scan of the text could read again and again: each repeated to about `bytes`
// bytes and given straight to the three passes, beside plain text of the same size in the same
// run. Goal: every shape within a few times of the plain text at 1 MB, and growing with the
// size as the plain text does (linear).
struct Shape {
  const char* repeated;
  const char* last;  // once, after the repeated part
};
constexpr Shape kPathologicalShapes[] = {
    {"`a ``b ```c ", ""},                            // backtick runs that never close
    {"<a href=\"http://10.0.0.1/ ", ""},             // quoted values that never close
    {"[a](https://example.com/ \"t ", ""},           // titles that never close
    {"<!-- x ", ""},                                 // comments that never close
    {"[d](<http://a.example.com x@10.0.0.1/ ", ""},  // bracketed destinations that never close
    {"](http://localhost/x ", ""},                   // links without a ")"
    {"<x y=1 ", ""},                                 // tags that never close
    {"[[a ", ""},                                    // references that never close
    {"| `a | b` | ", ""},                            // table cells split through code
    {"[r]: http://localhost/x\n", ""},               // definitions, one a line
    {"](x ", "`)`"},                                 // links whose only ")" is in code
    {"<div>\n<a href=\"file:///a\">x</a>\n", ""},    // an HTML block of local paths
};

std::string repeated(std::string_view shape, std::size_t bytes, std::string_view last = "") {
  std::string text;
  text.reserve(bytes + shape.size() + last.size());
  while (text.size() < bytes) text.append(shape);
  text.append(last);
  return text;
}

std::string cleaned(std::string_view text) {
  namespace sharing = orbel::desktop::sharing;
  return sharing::sanitize_share_markdown_links(
      sharing::redact_local_paths_for_share(sharing::redact_internal_references_for_share(text)));
}

// The passes over `text` timed beside the same over `plain`, in turns.
void measure_beside_plain(benchmark::State& state, const std::string& text,
                          const std::string& plain) {
  double measured = 0, reference = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(cleaned(text));
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    measured += one;
    start = Clock::now();
    benchmark::DoNotOptimize(cleaned(plain));
    reference += seconds_since(start);
    ++runs;
  }
  state.counters["measured_ms"] = measured / runs * 1e3;
  state.counters["plain_ms"] = reference / runs * 1e3;
  state.counters["ratio"] = measured / reference;
}

void BM_PassesOverPathologicalShapes(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const Shape& shape = kPathologicalShapes[state.range(1)];
  const std::string shaped = repeated(shape.repeated, bytes, shape.last);
  const std::string plain = repeated("words enough to read as running text, and no more. ", bytes);
  measure_beside_plain(state, shaped, plain);
}

// Sizes in KB; the second argument is the shape.
BENCHMARK(BM_PassesOverPathologicalShapes)
    ->ArgsProduct(
        {{250, 1000},
         benchmark::CreateDenseRange(0, static_cast<int>(std::size(kPathologicalShapes)) - 1, 1)})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// Documents that a reader, or a pass that read as a reader does, could read in more than
// linear time: each built to about `bytes` bytes and given straight to the three passes, beside
// plain text of the same size. Goal: as for the shapes above, and growing with the size as the
// plain text does.
std::string images_with_reference_labels(std::size_t bytes) {  // "[[" in every image's label
  return repeated("![[](#)", bytes);
}
std::string wide_table(std::size_t bytes) {  // rows of 40,000 cells, each opening a reference
  constexpr int kColumns = 40'000;
  std::string text;
  text.reserve(bytes + 8 * kColumns);
  auto row = [&](std::string_view cell) {
    text += '|';
    for (int k = 0; k < kColumns; ++k) text.append(cell);
    text += '\n';
  };
  row("a|");
  row("-|");
  while (text.size() < bytes) row(" [[c |");
  return text;
}
std::string deep_brackets(std::size_t bytes) {  // openers, then local links that close them
  std::string text(bytes / 2, '[');
  while (text.size() < bytes) text += "![a](http://localhost/x)]";
  return text;
}
std::string local_links_paragraph(std::size_t bytes) {  // one paragraph of local links
  return repeated("see the [local draft](http://192.168.0.10/d) and ", bytes);
}
// Every shape above and every document here, one after another as blocks of one document.
std::string every_shape(std::size_t bytes);
constexpr std::string (*kAdversarialDocuments[])(std::size_t) = {
    images_with_reference_labels, wide_table, deep_brackets, local_links_paragraph, every_shape,
};
std::string every_shape(std::size_t bytes) {
  constexpr std::size_t kParts =
      std::size(kPathologicalShapes) + std::size(kAdversarialDocuments) - 1;
  const std::size_t part = bytes / kParts;
  std::string text;
  // The documents first: an HTML block that a shape leaves open takes in what follows it.
  for (auto* make : kAdversarialDocuments) {
    if (make != every_shape) text += make(part) + "\n\n";
  }
  for (const Shape& shape : kPathologicalShapes) {
    text += repeated(shape.repeated, part, shape.last) + "\n\n";
  }
  return text;
}
void BM_PassesOverAdversarialDocuments(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const std::string document = kAdversarialDocuments[state.range(1)](bytes);
  const std::string plain =
      repeated("words enough to read as running text, and no more. ", document.size());
  measure_beside_plain(state, document, plain);
  state.counters["document_kb"] = static_cast<double>(document.size()) / 1e3;
}
// Sizes in KB; the second argument is the document.
BENCHMARK(BM_PassesOverAdversarialDocuments)
    ->ArgsProduct(
        {{250, 1000, 4000},
         benchmark::CreateDenseRange(0, static_cast<int>(std::size(kAdversarialDocuments)) - 1, 1)})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// The whole public text of about 1 MB of one adversarial shape each, through the passes and the
// reader's check, whose reader would take the square of the shape's length unbounded (image
// openers and links in a title or a paragraph, a table row of many cells), or that Markdown
// readers part otherwise (comments and declarations, definitions). Goal: under 2 s each.
struct ReaderShape {
  const char* before;  // once, before the repeated part
  const char* repeated;
};
constexpr ReaderShape kReaderShapes[] = {
    {"# ", "![[](#)"},                           // image openers and links in the title
    {"# T\n\n", "![[](#)"},                      // the same in a paragraph
    {"# T\n\n| a |\n|---|\n|", "c|"},            // one row of many cells
    {"# T\n\na\n", "|-"},                        // a delimiter row of many cells
    {"# T\n\n", "a <!-- x -- y --> `b` "},       // comments as CommonMark 0.31 reads them
    {"# T\n\n", "<!x y> [[a]] "},                // lower-case declarations
    {"# T\n\n", "[r]: https://example.com/\n"},  // definitions, one a line
};

void BM_ReaderCheckOverAdversarialShapes(benchmark::State& state) {
  const ReaderShape& shape = kReaderShapes[state.range(0)];
  std::string text = shape.before;
  text += repeated(shape.repeated, 1'000'000);
  text += "\n";
  double measured = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(
        orbel::desktop::sharing::withhold_what_a_reader_finds_local(cleaned(text)));
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    measured += one;
    ++runs;
  }
  state.counters["measured_ms"] = measured / runs * 1e3;
  state.counters["goal_ms"] = 2000;
}

BENCHMARK(BM_ReaderCheckOverAdversarialShapes)
    ->DenseRange(0, static_cast<int>(std::size(kReaderShapes)) - 1, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// Raw HTML of one shape each, of the counts a browser's parser keeps: attributes of a tag,
// depth of open elements of each kind, formatting elements (kept open, reopened, misnested),
// tables, templates, and text read in one pass (comments, doctypes, references, long values,
// srcset lists). Each goes as an HTML block of public Markdown through the reader's check after
// the passes, at 16 KB, 64 KB and 1 MB (a shape whose time grows faster than its size is
// superlinear). Goal: under 2 s at 1 MB.
std::string repeated_numbered(std::string_view before, std::string_view after, std::size_t bytes,
                              std::string_view close = "") {
  std::string text;
  text.reserve(bytes + 64);
  for (int k = 0; text.size() < bytes; ++k) {
    text.append(before);
    text += std::to_string(k);
    text.append(after);
  }
  text.append(close);
  return text;
}
std::string tags_of_attributes(std::size_t bytes, int per_tag) {
  std::string text;
  text.reserve(bytes + 16 * static_cast<std::size_t>(per_tag));
  while (text.size() < bytes) {
    text += "<i";
    for (int k = 0; k < per_tag; ++k) text += " a" + std::to_string(k);
    text += ">x</i>";
  }
  return text;
}
struct HtmlShape {
  const char* name;
  std::string (*make)(std::size_t bytes);
};
const HtmlShape kHtmlShapes[] = {
    {"attributes on one tag",
     [](std::size_t b) { return "<div" + repeated_numbered(" a", "", b, ">"); }},
    {"tags of 1000 attributes", [](std::size_t b) { return tags_of_attributes(b, 1000); }},
    {"tags of 256 attributes", [](std::size_t b) { return tags_of_attributes(b, 256); }},
    {"tags of 64 attributes", [](std::size_t b) { return tags_of_attributes(b, 64); }},
    {"html attributes merged", [](std::size_t b) { return repeated_numbered("<html a", ">", b); }},
    {"body attributes merged", [](std::size_t b) { return repeated_numbered("<body a", ">", b); }},
    {"nested div", [](std::size_t b) { return repeated("<div>", b); }},
    {"divs 200 deep, then opened and closed",
     [](std::size_t b) { return repeated("<div>", 1'000) + repeated("<div>x</div>", b); }},
    {"nested span", [](std::size_t b) { return repeated("<span>", b); }},
    {"nested b", [](std::size_t b) { return repeated("<b>", b); }},
    {"a after a", [](std::size_t b) { return repeated("<a href=#>x", b); }},
    {"nested tables", [](std::size_t b) { return repeated("<table><tr><td>", b); }},
    {"table after table", [](std::size_t b) { return repeated("<table>", b); }},
    {"select and option", [](std::size_t b) { return repeated("<select><option>x", b); }},
    {"nested svg g", [](std::size_t b) { return "<svg>" + repeated("<g>", b); }},
    {"nested math", [](std::size_t b) { return "<math>" + repeated("<mrow>", b); }},
    {"nested template", [](std::size_t b) { return repeated("<template>", b); }},
    {"b kept open, distinct attributes",
     [](std::size_t b) { return repeated_numbered("<b class=", ">x", b); }},
    {"b closed by a div, reopened",
     [](std::size_t b) { return repeated_numbered("<div><b class=", "></div>", b); }},
    {"b closed by a p, reopened by text",
     [](std::size_t b) {
       return repeated_numbered("<p><b class=", "></p>", b / 2) + repeated("<p>x</p>", b / 2);
     }},
    {"b of the same attributes closed by a div",
     [](std::size_t b) { return repeated("<div><b></div>", b); }},
    {"misnested formatting", [](std::size_t b) { return repeated("<b>1<p>2</b>3</p>", b); }},
    {"misnested formatting, deep",
     [](std::size_t b) { return repeated("<b><i><u><s>", b / 2) + repeated("<p>x</b>", b / 2); }},
    {"foster parented formatting",
     [](std::size_t b) { return "<table>" + repeated("<b>x</b>", b); }},
    {"foster parented text",
     [](std::size_t b) { return "<table><tr>" + repeated("x<div></div>", b); }},
    {"long comment", [](std::size_t b) { return "<!--" + std::string(b, 'x') + "-->"; }},
    {"long doctype",
     [](std::size_t b) { return "<!DOCTYPE html PUBLIC \"" + std::string(b, 'x') + "\">"; }},
    {"character references",
     [](std::size_t b) { return repeated("&amp;&#x41;&lt;&notin&#128512;", b); }},
    {"long attribute value",
     [](std::size_t b) { return "<span title=\"" + std::string(b, 'x') + "\">x</span>"; }},
    {"srcset list",
     [](std::size_t b) {
       return "<img srcset=\"" + repeated("https://example.com/a.png 1x, ", b) + "\">";
     }},
    {"flat tags", [](std::size_t b) { return repeated("<i>x</i>", b); }},
    {"paragraphs", [](std::size_t b) { return repeated("<p>words enough to read</p>", b); }},
};

// The shape as an HTML block of its own: "<div>" on its line begins one, and no blank line
// ends it.
std::string html_block(const HtmlShape& shape, std::size_t bytes) {
  return "<div>\n" + shape.make(bytes);
}

void BM_HtmlShapesThroughTheCheck(benchmark::State& state) {
  const HtmlShape& shape = kHtmlShapes[state.range(1)];
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const std::string html = html_block(shape, bytes);
  const std::string text = cleaned("# T\n\n" + html + "\n\nkept words\n");
  double measured = 0;
  bool withheld = false;
  int runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string out = orbel::desktop::sharing::withhold_what_a_reader_finds_local(text);
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    measured += one;
    withheld = out.find(orbel::desktop::sharing::kLocalLinkPlaceholder) != std::string::npos;
    check(out.ends_with("\n\nkept words\n"), "the paragraph after the shape was lost");
    ++runs;
  }
  state.SetLabel(shape.name);
  state.counters["measured_ms"] = measured / runs * 1e3;
  state.counters["goal_ms"] = 2000;
  state.counters["html_kb"] = static_cast<double>(html.size()) / 1e3;
  state.counters["withheld"] = withheld ? 1 : 0;
}
// Sizes in KB; the second argument is the shape.
BENCHMARK(BM_HtmlShapesThroughTheCheck)
    ->ArgsProduct({{16, 64, 1000},
                   benchmark::CreateDenseRange(0, static_cast<int>(std::size(kHtmlShapes)) - 1, 1)})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The documents of support/share_page_shapes.hpp, imported from Markdown as the importer reads a
// file, through the public Markdown at 16 KB, 64 KB, 250 KB and 1 MB, alone and after the blocks
// that CommonMark versions read otherwise. Goal: under 2 s at 1 MB, the reader's check alone under
// 0.25 s of CPU time.
using orbel::bench::share_pages::kPageShapes;
using orbel::bench::share_pages::PageShape;

void BM_PublicMarkdownOfPageShapes(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const PageShape& shape = kPageShapes[state.range(1)];
  const bool triggers = state.range(2) != 0;
  std::size_t blocks = 0;
  const std::string markdown =
      orbel::bench::share_pages::page_shape_markdown(shape, bytes, triggers, blocks);
  core::Document document;
  document.title = "Shaped";
  document.blocks = must(core::parse_markdown_blocks(markdown));
  check(document.blocks.size() == blocks, std::string(shape.name) + ": imported as " +
                                              std::to_string(document.blocks.size()) +
                                              " blocks, not " + std::to_string(blocks));
  std::string published;
  const double measured = mean_publish_seconds(state, document, published);
  // The reader's check alone, in CPU time of its thread, on the passes' Markdown it reads.
  const std::string passes = orbel::desktop::sharing::public_share_markdown_of_the_passes(document);
  const double check_start = thread_cpu_seconds();
  benchmark::DoNotOptimize(orbel::desktop::sharing::withhold_what_a_reader_finds_local(passes));
  const double check_cpu = thread_cpu_seconds() - check_start;
  state.SetLabel(std::string(shape.name) + (triggers ? ", with the triggers" : ""));
  state.counters["measured_ms"] = measured * 1e3;
  state.counters["goal_ms_at_1mb"] = 2000;
  state.counters["check_cpu_ms"] = check_cpu * 1e3;
  state.counters["check_goal_ms_at_1mb"] = 250;
  state.counters["markdown_kb"] = static_cast<double>(markdown.size()) / 1e3;
  state.counters["blocks"] = static_cast<double>(blocks);
  // Whether the check withheld a block, and whether the paragraph after the shape came through.
  state.counters["withheld"] =
      published.find(orbel::desktop::sharing::kLocalLinkPlaceholder) != std::string::npos ? 1 : 0;
  state.counters["kept_last"] = published.ends_with("\n\nkept words\n") ? 1 : 0;
}
// Sizes in KB; the second argument is the shape, the third 1 with the triggers.
BENCHMARK(BM_PublicMarkdownOfPageShapes)
    ->ArgsProduct({{16, 64, 250, 1000},
                   benchmark::CreateDenseRange(0, static_cast<int>(std::size(kPageShapes)) - 1, 1),
                   {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Real READMEs one after another: the README and Markdown files the machine's packages installed
// (scripts/gather-doc-corpus DIR; KEZ_ORBEL_DOC_CORPUS=DIR), or npm packages' READMEs, denser in
// raw HTML (about a node a KB; scripts/gather-markdown-corpus DIR; KEZ_ORBEL_MARKDOWN_CORPUS=DIR,
// the READMEs its paths.txt names, as corpus_names tells), each under 250 KB, valid UTF-8 and
// without a NUL, in list order to the size asked for (from the first again where the corpus is
// shorter), each ending in a blank line; without the corpus, a stand-in of README-like chunks
// (prose, lists, tables, footnotes, raw HTML blocks, a local link in one of three).
enum class Corpus { kDoc, kNpm };
const char* corpus_variable(Corpus corpus) {
  return corpus == Corpus::kNpm ? "KEZ_ORBEL_MARKDOWN_CORPUS" : "KEZ_ORBEL_DOC_CORPUS";
}
// Each text's files (their names in the corpus's files/, read one after another) and its path
// (the doc corpus's: its name). npm's: each README and each of its translations ("README.ja.md"),
// and right after a README with translations the README followed by them, as a README that holds
// its translations (repeating its definitions in each) reads.
std::vector<std::pair<std::vector<std::string>, std::string>> corpus_names(
    const std::string& corpus, Corpus kind) {
  std::vector<std::pair<std::vector<std::string>, std::string>> names;
  std::ifstream list(corpus + (kind == Corpus::kNpm ? "/paths.txt" : "/list.txt"));
  std::map<std::string, std::vector<std::string>> translations;  // by folder
  for (std::string line; std::getline(list, line);) {
    if (kind == Corpus::kDoc) {
      names.push_back({{line}, line});
      continue;
    }
    const std::size_t tab = line.find('\t');
    std::string base = line.substr(line.rfind('/') + 1);
    std::transform(base.begin(), base.end(), base.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool translation = base.starts_with("readme.") && base.ends_with(".md") &&
                             base.size() <= std::string_view("readme.zh-cn.md").size();
    if (tab == std::string::npos || !(base == "readme.md" || translation)) continue;
    const std::string path = line.substr(tab + 1);
    names.push_back({{line.substr(0, tab)}, path});
    if (translation) translations[path.substr(0, path.rfind('/'))].push_back(line.substr(0, tab));
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string& path = names[k].second;
    const auto found = translations.find(path.substr(0, path.rfind('/')));
    if (found == translations.end() || !path.ends_with("/README.md")) continue;
    std::vector<std::string> joined = names[k].first;
    joined.insert(joined.end(), found->second.begin(), found->second.end());
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(++k),
                 {joined, path + " with its translations"});
  }
  return names;
}
// The files in order up to `bytes`, read again from the first where they end before it
// (`repeated`); `paths`, when given, gets each file's path in the corpus (npm's: under
// node_modules).
std::vector<std::string> real_text_files(std::size_t bytes, Corpus kind = Corpus::kDoc,
                                         bool repeated = true,
                                         std::vector<std::string>* paths = nullptr) {
  std::vector<std::string> files;
  const char* corpus = std::getenv(corpus_variable(kind));
  std::size_t total = 0;
  if (corpus != nullptr && *corpus != '\0') {
    for (const auto& [parts, path] : corpus_names(corpus, kind)) {
      if (total >= bytes) break;
      std::string text;
      for (const std::string& name : parts) {
        if (!text.empty()) text += "\n\n";
        text += read_file(std::string(corpus) + "/files/" + name);
      }
      if (text.empty() || text.size() >= 250'000 || text.find('\0') != std::string::npos ||
          !core::is_valid_utf8(text)) {
        continue;
      }
      if (!text.ends_with('\n')) text += '\n';
      text += '\n';
      total += text.size();
      files.push_back(std::move(text));
      if (paths != nullptr) paths->push_back(path);
    }
    for (std::size_t k = 0, read = files.size(); repeated && total < bytes && read > 0;
         k = (k + 1) % read) {
      std::string again = files[k];
      total += again.size();
      files.push_back(std::move(again));
    }
    if (!files.empty()) return files;
  }
  // Mostly prose, as READMEs are: raw HTML in one file of four, a local link in one of three,
  // and the spellings that CommonMark versions read otherwise in one of twenty.
  for (int k = 0; total < bytes; ++k) {
    const std::string n = std::to_string(k);
    std::string text = "# Package " + n + "\n\n";
    if (k % 4 == 0) {
      text += "<p align=\"center\"><img src=\"https://example.com/logo" + n +
              ".png\" alt=\"logo\"></p>\n\n";
    }
    for (int p = 0; p < 24; ++p) {
      text += "Paragraph " + std::to_string(p) + " of the package's notes, with a [link](" +
              "https://example.com/" + n + "/" + std::to_string(p) + ") and `code`" +
              (p % 8 == 0 ? ", a footnote[^" + std::to_string(p) + "]" : std::string()) +
              ", and words enough to read as running text over a line or two of it.\n\n";
    }
    text += "- an item\n- another item, *emphasised*\n  - and one inside it\n\n";
    text += "| Option | Default | Meaning |\n|---|---|---|\n";
    for (int r = 0; r < 6; ++r) text += "| `opt" + std::to_string(r) + "` | 1 | what it sets |\n";
    text += "\n```sh\nmake install PREFIX=/usr/local\n```\n\n";
    if (k % 4 == 1) {
      text += "<details>\n<summary>More</summary>\n\n- item with <kbd>Ctrl</kbd>\n\n</details>\n\n";
    }
    if (k % 20 == 2) {
      text +=
          "<!-- generated -- do not edit -->\n\n<textarea>\nsample input\n</textarea>\n\n"
          "<span\u00a0class=\"x\">tag</span>\n\n";
    }
    if (k % 3 == 0) text += "See [the draft](http://192.168.0.10/d" + n + ").\n\n";
    for (int p = 0; p < 24; p += 8)
      text += "[^" + std::to_string(p) + "]: A note of the package.\n";
    text += "\n";
    total += text.size();
    files.push_back(std::move(text));
  }
  return files;
}

std::string real_text_label(Corpus kind = Corpus::kDoc) {
  if (std::getenv(corpus_variable(kind)) == nullptr) {
    return std::string("stand-in (no ") + corpus_variable(kind) + ")";
  }
  return kind == Corpus::kNpm ? "npm READMEs" : "READMEs of the doc corpus";
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

std::size_t placeholders_in(std::string_view text) {
  return occurrences(text, orbel::desktop::sharing::kLocalLinkPlaceholder);
}

core::Document notes_of(const std::string& markdown) {
  core::Document document;
  document.title = "Notes";
  document.blocks = must(core::parse_markdown_blocks(markdown));
  return document;
}

// The public text of real READMEs of about `bytes` bytes as the check receives it: imported as
// the importer reads a file, then through the passes.
std::string corpus_text_passes(std::size_t bytes, Corpus kind) {
  std::string whole;
  for (const std::string& file : real_text_files(bytes, kind)) whole += file;
  return public_share_markdown_of_the_passes(notes_of(whole));
}
std::string real_text_passes(std::size_t bytes) { return corpus_text_passes(bytes, Corpus::kDoc); }

namespace sharing = orbel::desktop::sharing;

// A budget that never ends before the check does: what the text itself decides.
const sharing::CheckBudget kUnbounded{UINT64_MAX, std::chrono::hours(1)};

// Real READMEs published whole and in pieces of at most 250 KB (the files in order) published
// apart, imported as the importer reads a file. Goal: under 1 s per MB, and the whole's copy
// the one an unbounded budget gives (`equal_to_unbounded` 1: the budget of its length holds
// it); the check's CPU time per MB of the whole near that of its pieces. The pieces' placeholders
// differ from the whole's where a file's end reads otherwise followed by the next file (an HTML
// block or a fence left open, a definition another file uses).
void BM_PublicMarkdownOfRealText(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const std::vector<std::string> files = real_text_files(bytes);
  std::string whole;
  std::vector<std::string> pieces(1);
  for (const std::string& file : files) {
    whole += file;
    if (!pieces.back().empty() && pieces.back().size() + file.size() > 250'000) {
      pieces.emplace_back();
    }
    pieces.back() += file;
  }
  const core::Document document = notes_of(whole);
  std::string published;
  const double measured = mean_publish_seconds(state, document, published);
  const std::string passes = public_share_markdown_of_the_passes(document);
  double check_start = thread_cpu_seconds();
  benchmark::DoNotOptimize(sharing::withhold_what_a_reader_finds_local(passes));
  const double check_cpu = thread_cpu_seconds() - check_start;
  const std::string unbounded = sharing::withhold_what_a_reader_finds_local(passes, kUnbounded);
  std::size_t pieces_placeholders = 0;
  double pieces_cpu = 0;
  for (const std::string& piece : pieces) {
    const std::string piece_passes = public_share_markdown_of_the_passes(notes_of(piece));
    check_start = thread_cpu_seconds();
    pieces_placeholders +=
        placeholders_in(sharing::withhold_what_a_reader_finds_local(piece_passes));
    pieces_cpu += thread_cpu_seconds() - check_start;
  }
  const double megabytes = static_cast<double>(whole.size()) / 1e6;
  state.SetLabel(real_text_label());
  state.counters["markdown_kb"] = static_cast<double>(whole.size()) / 1e3;
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["pieces"] = static_cast<double>(pieces.size());
  state.counters["s_per_mb"] = measured / megabytes;
  state.counters["goal_s_per_mb"] = 1;
  state.counters["check_cpu_s_per_mb"] = check_cpu / megabytes;
  state.counters["pieces_check_cpu_s_per_mb"] = pieces_cpu / megabytes;
  // The budget of the text's length, as the time its work takes at kNanosecondsPerWork.
  state.counters["budget_s_per_mb"] =
      static_cast<double>(sharing::check_budget(passes.size()).work) *
      sharing::kNanosecondsPerWork * 1e-9 / megabytes;
  state.counters["placeholders_whole"] = static_cast<double>(placeholders_in(published));
  state.counters["placeholders_unbounded"] = static_cast<double>(placeholders_in(unbounded));
  state.counters["placeholders_pieces"] = static_cast<double>(pieces_placeholders);
  state.counters["equal_to_unbounded"] = published == unbounded ? 1 : 0;
}
// Sizes in KB.
BENCHMARK(BM_PublicMarkdownOfRealText)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// cmark-gfm's own parse and HTML page of `markdown`, as GitHub reads a README: its table,
// strikethrough, autolink, tag filter and task list extensions, raw HTML let through. The
// page's length, so that the page is written whole and nothing is copied.
std::size_t cmark_gfm_page_bytes(const std::string& markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  constexpr int kOptions = CMARK_OPT_UNSAFE;
  cmark_parser* parser = cmark_parser_new(kOptions);
  for (const char* name : {"table", "strikethrough", "autolink", "tagfilter", "tasklist"}) {
    cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
    check(extension != nullptr, std::string("cmark-gfm has no extension ") + name);
    cmark_parser_attach_syntax_extension(parser, extension);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* root = cmark_parser_finish(parser);
  char* html = cmark_render_html(root, kOptions, cmark_parser_get_syntax_extensions(parser));
  const std::size_t bytes = std::strlen(html);
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(root);
  cmark_parser_free(parser);
  return bytes;
}

// The leaves put in the middle of the text, each a block of its own that the check rightly
// withholds: a paragraph that shows an internal reference once its character references are
// read, and a script, which the HTML writer drops.
struct MiddleLeaf {
  const char* name;
  const char* block;  // its one line
  const char* gone;   // what of it no copy may hold
  cmark_node_type type;
};
constexpr MiddleLeaf kMiddleLeaves[] = {
    {"an internal reference in character references", "Read &#91;&#91;secret]] here.",
     "&#91;&#91;secret", CMARK_NODE_PARAGRAPH},
    {"a script block", "<script>alert(1)</script>", "alert(1)", CMARK_NODE_HTML_BLOCK},
};

// Where a block of its own goes in the middle of `markdown`: the start of the first top-level
// block (as cmark-gfm reads it) from the middle line on that follows a blank line, so that no
// paragraph, list or HTML block around takes the leaf in.
std::size_t middle_block_start(const std::string& markdown) {
  std::vector<std::size_t> line_starts{0};
  for (std::size_t at = 0; at < markdown.size(); ++at) {
    if (markdown[at] == '\n') line_starts.push_back(at + 1);
  }
  auto blank = [&](std::size_t line) {  // 0-based
    const std::size_t begin = line_starts[line];
    const std::size_t end = line + 1 < line_starts.size() ? line_starts[line + 1] : markdown.size();
    return markdown.find_first_not_of(" \t\r\n", begin) >= end;
  };
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* root = cmark_parser_finish(parser);
  std::size_t found = std::string::npos;
  const auto middle = static_cast<int>(line_starts.size() / 2);
  for (cmark_node* node = cmark_node_first_child(root); node != nullptr;
       node = cmark_node_next(node)) {
    const int line = cmark_node_get_start_line(node);  // 1-based
    if (line > middle && line >= 2 && cmark_node_get_start_column(node) == 1 &&
        blank(static_cast<std::size_t>(line - 2))) {
      found = line_starts[static_cast<std::size_t>(line - 1)];
      break;
    }
  }
  cmark_node_free(root);
  cmark_parser_free(parser);
  check(found != std::string::npos, "no block to put a leaf before in the middle of the text");
  return found;
}

// `markdown` with `leaf` a block of its own in its middle; cmark-gfm must read it so.
std::string with_middle_leaf(const std::string& markdown, const MiddleLeaf& leaf) {
  const std::size_t at = middle_block_start(markdown);
  std::string text = markdown.substr(0, at) + leaf.block + "\n\n" + markdown.substr(at);
  const auto line = static_cast<int>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* root = cmark_parser_finish(parser);
  bool alone = false;
  for (cmark_node* node = cmark_node_first_child(root); node != nullptr;
       node = cmark_node_next(node)) {
    // Its end is told by the next block's start: cmark-gfm's end line of an HTML block that
    // ends on its first line comes before it.
    if (cmark_node_get_start_line(node) == line) {
      cmark_node* next = cmark_node_next(node);
      alone = cmark_node_get_type(node) == leaf.type &&
              (next == nullptr || cmark_node_get_start_line(next) == line + 2);
      break;
    }
  }
  cmark_node_free(root);
  cmark_parser_free(parser);
  check(alone, std::string(leaf.name) + " is not a block of its own in the middle of the text");
  return text;
}

// The check beside cmark-gfm's own parse and page (cmark_gfm_page_bytes) of the same public
// text of real READMEs (the doc corpus's and npm's), in turns in one run, at 1, 4 and 16 MB: with
// none withheld, and with one leaf in the middle that is rightly withheld (kMiddleLeaves). Goal:
// the check within 4x of cmark-gfm. And the copy is what the text decides: the same bytes on
// every run (`same_every_run`), and those of an unbounded budget (`equal_to_unbounded`), the
// budget of the text's length holding every reading; the leaf's text is gone (`leaf_gone`) while
// the rest of the copy stays about as long as without the leaf (`bytes_beside_none`).
void BM_CheckBesideCmarkGfm(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const int leaf = static_cast<int>(state.range(1)) - 1;  // -1: none
  const auto kind = static_cast<Corpus>(state.range(2));
  const std::string passes = corpus_text_passes(bytes, kind);
  const std::string text = leaf < 0 ? passes : with_middle_leaf(passes, kMiddleLeaves[leaf]);
  // The unbounded check also warms the check's code and heap, as this parse does cmark-gfm's.
  const std::string unbounded = sharing::withhold_what_a_reader_finds_local(text, kUnbounded);
  benchmark::DoNotOptimize(cmark_gfm_page_bytes(text));
  double checked = 0, reference = 0;
  double best_checked = 1e9, best_reference = 1e9;
  std::size_t page_bytes = 0;
  std::string first;
  bool same = true;
  int runs = 0;
  for (auto _ : state) {
    double start = thread_cpu_seconds();
    page_bytes = cmark_gfm_page_bytes(text);
    const double parsed = thread_cpu_seconds() - start;
    reference += parsed;
    best_reference = std::min(best_reference, parsed);
    start = thread_cpu_seconds();
    std::string copy = sharing::withhold_what_a_reader_finds_local(text);
    const double one = thread_cpu_seconds() - start;
    state.SetIterationTime(one);
    checked += one;
    best_checked = std::min(best_checked, one);
    if (runs == 0) {
      first = std::move(copy);
    } else {
      same = same && copy == first;
    }
    ++runs;
  }
  state.SetLabel(real_text_label(kind) +
                 (leaf < 0 ? "" : std::string(", ") + kMiddleLeaves[leaf].name));
  state.counters["markdown_kb"] = static_cast<double>(text.size()) / 1e3;
  state.counters["check_cpu_ms"] = checked / runs * 1e3;
  state.counters["cmark_gfm_cpu_ms"] = reference / runs * 1e3;
  state.counters["ratio"] = checked / reference;
  state.counters["ratio_of_best"] = best_checked / best_reference;
  state.counters["goal_ratio"] = 4;
  state.counters["output_kb"] = static_cast<double>(first.size()) / 1e3;
  state.counters["cmark_gfm_page_kb"] = static_cast<double>(page_bytes) / 1e3;
  state.counters["placeholders"] = static_cast<double>(placeholders_in(first));
  // Those the check put in, beside the passes' own (fewer where raw HTML that held one of the
  // passes' is dropped by the writer).
  state.counters["withheld_by_check"] =
      static_cast<double>(placeholders_in(first)) - static_cast<double>(placeholders_in(text));
  state.counters["equal_to_unbounded"] = first == unbounded ? 1 : 0;
  state.counters["same_every_run"] = same ? 1 : 0;
  if (leaf >= 0) {
    const MiddleLeaf& middle = kMiddleLeaves[leaf];
    const std::string none = sharing::withhold_what_a_reader_finds_local(passes, kUnbounded);
    state.counters["leaf_gone"] =
        occurrences(first, middle.gone) <= occurrences(none, middle.gone) ? 1 : 0;
    state.counters["bytes_beside_none"] =
        static_cast<double>(first.size()) - static_cast<double>(none.size());
  }
}
// Sizes in KB; the second argument 0 for no leaf, else 1 + the leaf of kMiddleLeaves; the third
// the corpus.
BENCHMARK(BM_CheckBesideCmarkGfm)
    ->ArgsProduct({{1000, 4000},
                   benchmark::CreateDenseRange(0, static_cast<int>(std::size(kMiddleLeaves)), 1),
                   {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);
BENCHMARK(BM_CheckBesideCmarkGfm)
    ->ArgsProduct({{16'000},
                   benchmark::CreateDenseRange(0, static_cast<int>(std::size(kMiddleLeaves)), 1),
                   {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Each real file alone, where cmark-gfm's parse and render take 1 ms or more: the check's CPU
// time against cmark-gfm's, the best of three runs of each. Goal: no file over 6x.
void BM_CheckOfEachRealFile(benchmark::State& state) {
  const auto kind = static_cast<Corpus>(state.range(0));
  const auto best_of_three = [](const auto& run) {
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
      const double start = thread_cpu_seconds();
      run();
      best = std::min(best, thread_cpu_seconds() - start);
    }
    return best;
  };
  double worst = 0;
  std::size_t timed = 0, over = 0, worst_bytes = 0;
  std::string worst_path;
  std::vector<std::string> paths;
  const std::vector<std::string> files = real_text_files(SIZE_MAX, kind, false, &paths);
  for (auto _ : state) {
    worst = 0;
    timed = over = worst_bytes = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::string& file = files[k];
      const std::string passes = public_share_markdown_of_the_passes(notes_of(file));
      const double reference =
          best_of_three([&] { benchmark::DoNotOptimize(cmark_gfm_page_bytes(passes)); });
      if (reference < 1e-3) continue;
      const double checked = best_of_three(
          [&] { benchmark::DoNotOptimize(sharing::withhold_what_a_reader_finds_local(passes)); });
      ++timed;
      if (checked / reference > worst) {
        worst = checked / reference;
        worst_bytes = file.size();
        worst_path = k < paths.size() ? paths[k] : "stand-in " + std::to_string(k);
      }
      over += checked / reference > 6 ? 1 : 0;
    }
    state.SetIterationTime(1);
  }
  state.SetLabel(real_text_label(kind) + ", worst: " + worst_path);
  state.counters["files_of_1ms_or_more"] = static_cast<double>(timed);
  state.counters["worst_ratio"] = worst;
  // A file near the 1 ms cut is timed in some runs only: its size tells which one was worst.
  state.counters["worst_file_kb"] = static_cast<double>(worst_bytes) / 1000;
  state.counters["files_over_goal"] = static_cast<double>(over);
  state.counters["goal_ratio"] = 6;
}
BENCHMARK(BM_CheckOfEachRealFile)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The words a reader of the copy sees: runs of letters and digits (a byte past ASCII counts as a
// letter), outside tags and the placeholders of what was withheld.
std::size_t public_words(std::string_view text) {
  constexpr std::string_view kPlaceholders[] = {
      sharing::kLocalLinkPlaceholder, sharing::kInternalReferencePlaceholder,
      sharing::kLocalPathPlaceholder, sharing::kLocalAttachmentPlaceholder};
  auto letter = [](unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  };
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '[') {
      bool placeholder = false;
      for (std::string_view p : kPlaceholders) {
        if (text.substr(at).starts_with(p)) {
          at += p.size();
          placeholder = true;
          break;
        }
      }
      if (placeholder) {
        in_word = false;
        continue;
      }
    }
    if (c == '<' && at + 1 < text.size() &&
        (letter(static_cast<unsigned char>(text[at + 1])) || text[at + 1] == '/')) {
      // A tag, to its ">" on the same line.
      const std::size_t end = text.find_first_of(">\n", at);
      if (end != std::string_view::npos && text[end] == '>') {
        at = end + 1;
        in_word = false;
        continue;
      }
    }
    if (letter(c)) {
      if (!in_word) ++words;
      in_word = true;
    } else {
      in_word = false;
    }
    ++at;
  }
  return words;
}

// Text shapes, each to about `bytes` bytes, whose work the check counts in different units:
// many tiny leaves, one huge leaf of inline tags, paragraphs under hundreds of quotes.
std::string tiny_leaves(std::size_t bytes) { return repeated("x <b>y</b> z\n\n", bytes); }
std::string one_huge_leaf(std::size_t bytes) {
  return repeated("words <b>bold</b> and <i>leaning</i> with <span title=\"t\">a note</span> ",
                  bytes) +
         "\n\n";
}
std::string deep_quotes(std::size_t bytes) {
  const std::string quotes = repeated("> ", 2 * 300);
  std::string text;
  text.reserve(bytes + 2 * quotes.size());
  while (text.size() < bytes) {
    text += quotes + "x <b>y</b> z and <i>more</i> words\n" + quotes.substr(0, quotes.size() - 1) +
            "\n";
  }
  return text;
}
struct BudgetShape {
  const char* name;
  std::string (*make)(std::size_t bytes);  // the public text the check receives
};
const BudgetShape kBudgetShapes[] = {
    {"many tiny leaves", [](std::size_t b) { return cleaned("# T\n\n" + tiny_leaves(b)); }},
    {"one huge leaf", [](std::size_t b) { return cleaned("# T\n\n" + one_huge_leaf(b)); }},
    {"300 quotes deep", [](std::size_t b) { return cleaned("# T\n\n" + deep_quotes(b)); }},
    {"real READMEs", real_text_passes},
};

// The check of each shape within a forced budget (forced_check_budget: 100 ms on 1 MB, 2 s on
// 16 MB), run after run: each run's thread CPU time over the budget. Goal: at most 1.1. Beside
// it, the public words the copy keeps over those of an unbounded budget's copy, and whether the
// copy is the same on every run (the work ended it, not the CPU backstop).
void BM_CheckWithinAForcedBudget(benchmark::State& state) {
  const BudgetShape& shape = kBudgetShapes[state.range(0)];
  const auto bytes = static_cast<std::size_t>(state.range(1)) * 1000;
  const std::chrono::milliseconds budget(state.range(2));
  const std::string text = shape.make(bytes);
  const sharing::CheckBudget forced = sharing::forced_check_budget(budget);
  const double unbounded_start = thread_cpu_seconds();
  const std::string unbounded = sharing::withhold_what_a_reader_finds_local(text, kUnbounded);
  const double unbounded_cpu = thread_cpu_seconds() - unbounded_start;
  const double budget_s = std::chrono::duration<double>(budget).count();
  std::vector<double> of_budget;
  std::string first;
  bool same = true;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    std::string copy = sharing::withhold_what_a_reader_finds_local(text, forced);
    const double cpu = thread_cpu_seconds() - start;
    state.SetIterationTime(cpu);
    of_budget.push_back(cpu / budget_s);
    if (of_budget.size() == 1) {
      first = std::move(copy);
    } else {
      same = same && copy == first;
    }
  }
  state.SetLabel(shape.make == real_text_passes ? real_text_label() : shape.name);
  state.counters["markdown_kb"] = static_cast<double>(text.size()) / 1e3;
  state.counters["budget_ms"] = budget_s * 1e3;
  state.counters["unbounded_cpu_ms"] = unbounded_cpu * 1e3;
  for (std::size_t k = 0; k < of_budget.size(); ++k) {
    state.counters["run" + std::to_string(k + 1) + "_of_budget"] = of_budget[k];
  }
  state.counters["longest_of_budget"] = *std::max_element(of_budget.begin(), of_budget.end());
  state.counters["goal_of_budget"] = 1.1;
  const std::size_t all_words = public_words(unbounded);
  state.counters["words_kept"] =
      all_words > 0 ? static_cast<double>(public_words(first)) / static_cast<double>(all_words) : 1;
  state.counters["output_kb"] = static_cast<double>(first.size()) / 1e3;
  state.counters["unbounded_output_kb"] = static_cast<double>(unbounded.size()) / 1e3;
  state.counters["placeholders"] = static_cast<double>(placeholders_in(first));
  state.counters["equal_to_unbounded"] = first == unbounded ? 1 : 0;
  state.counters["same_every_run"] = same ? 1 : 0;
}
// The shape, the size in KB and the budget in ms.
BENCHMARK(BM_CheckWithinAForcedBudget)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kBudgetShapes)) - 1,
                                               1),
                   {1000},
                   {100}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_CheckWithinAForcedBudget)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kBudgetShapes)) - 1,
                                               1),
                   {16'000},
                   {2000}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The check of real READMEs with no work at all: what withholding the text unread takes, the
// least that any budget's end leaves to do (the margin of the forced budgets above).
void BM_CheckWithNoWork(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const std::string passes = real_text_passes(bytes);
  const sharing::CheckBudget none{0, std::chrono::hours(1)};
  double sum = 0;
  int runs = 0;
  std::string copy;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    copy = sharing::withhold_what_a_reader_finds_local(passes, none);
    const double cpu = thread_cpu_seconds() - start;
    state.SetIterationTime(cpu);
    sum += cpu;
    ++runs;
  }
  state.SetLabel(real_text_label());
  state.counters["markdown_kb"] = static_cast<double>(passes.size()) / 1e3;
  state.counters["check_cpu_ns_per_byte"] =
      runs > 0 ? sum / runs * 1e9 / static_cast<double>(passes.size()) : 0;
  state.counters["output_kb"] = static_cast<double>(copy.size()) / 1e3;
}
// Sizes in KB.
BENCHMARK(BM_CheckWithNoWork)
    ->Arg(1000)
    ->Arg(16'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
