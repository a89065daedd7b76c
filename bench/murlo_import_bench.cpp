// A pulled Murlo import of a long transcript (10,000 segments, each a speaker's line) read,
// checked, projected into blocks and applied to a workspace database on disk, beside the same
// text imported through the Markdown import (parse, then one document with all its blocks
// stored). Goal: the Murlo import within 1.5x of the Markdown import in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "command/app_state.hpp"
#include "markdown_import/markdown_import_internal.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/sync/pulled_murlo.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "workspace_sync/murlo_apply.hpp"
#include "workspace_sync/payload_records.hpp"

namespace {

using namespace orbel;
using namespace orbel::desktop;

const core::SystemClock kBenchClock{};
constexpr int kSegments = 10000;
// Both the source's cloudContentHash and the result's cloud_content_hash are filled from this one
// string, so the two fields of the payload agree.
const std::string kHash(64, 'a');

// Both inputs take their sentences from here, so the two imports carry the same text. The number
// makes each line distinct.
std::string line_text(int i) {
  return "第 " + std::to_string(i) +
         " 段：我们讨论了季度计划的进度、预算和下一步的安排，并确认了负责人。";
}

// The import payload as the sync service would send it.
const std::string& payload_json() {
  // Built on the first call and kept for the life of the process; later calls return the same
  // string.
  static const std::string json = [] {
    std::string segments;
    for (int i = 0; i < kSegments; ++i) {
      if (i > 0) segments += ',';
      segments += R"({"segment_id":"s)" + std::to_string(i) + R"(","text":)";
      // The literal before this stops right after the colon of "text", so this call has to supply
      // the quotes as well as the escaping.
      core::write_json_string(segments, line_text(i));
      // Labels repeat every seven segments: segments 0 and 7 both get 发言人0. The closing braces end
      // the speaker object, then the segment.
      segments += R"(,"speaker":{"label":"发言人)" + std::to_string(i % 7) + R"("}})";
    }
    return R"({"source":{"provider":"murlo-cloud","syncSubjectId":"subject-1","taskId":"task-1",)"
           R"("cloudContentHash":")" +
           kHash +
           R"(","sourceUpdatedAt":"2025-03-01T08:30:00Z"},"sourceDocumentId":"murlo-doc",)"
           R"("suggestedUpdateDocumentId":"murlo-doc",)"
           R"("applyPolicy":"update_original_if_unedited_otherwise_create_murlo_cloud_update",)"
           R"("disclaimer":"导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。",)"
           R"("cloudResult":{"task_id":"task-1","cloud_content_hash":")" +
           kHash +
           R"(","updated_at":"2025-03-01T08:30:00Z","document":{"title":"周会"},)"
           R"("transcript":{"segments":[)" +
           segments + "]}}}";
  }();
  return json;
}

// The same document as Markdown: the quote, the heading and one paragraph per line.
const std::string& markdown_text() {
  static const std::string text = [] {
    std::string out =
        "> 导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。\n\n## "
        "云端原始全文\n\n";
    for (int i = 0; i < kSegments; ++i) {
      // The blank line ends the paragraph. With a single newline Markdown would join all the lines
      // into one paragraph, and so one block instead of thousands.
      out += "发言人" + std::to_string(i % 7) + "：" + line_text(i) + "\n\n";
    }
    return out;
  }();
  return text;
}

// Members are destroyed in reverse order, so the repository goes before the folder that holds its
// database file. Keep dir declared first.
struct Workspace {
  orbel::testing::TempDir dir{"orbel-murlo-bench"};
  std::optional<storage::DocumentRepository> repository;
  Workspace() {
    auto opened =
        storage::open_workspace_database(dir.path() + "/workspace.sqlite3", false, kBenchClock);
    if (opened) repository.emplace(std::move(*opened));
  }
};

void BM_MurloImport(benchmark::State& state) {
  // Parsed once ahead of the loop, so turning the JSON text into a value is not part of the
  // measured time; every iteration reads from this same value.
  const auto value = core::parse_json(payload_json());
  std::size_t blocks = 0;
  for (auto _ : state) {
    // Each iteration gets a new folder and database, so no import meets a document left by the one
    // before. Creating them is kept off the clock.
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>();
    state.ResumeTiming();
    auto payload =
        workspace_sync::read_pulled_payload(workspace_sync::PayloadKind::MurloImport, *value);
    if (!payload) return state.SkipWithError("payload refused");
    // The payload is read anew in each iteration, so its contents can be moved out here.
    auto projection = workspace_sync::apply_murlo_import_payload(
        "change-1", std::move(std::get<workspace_sync::MurloImportPayload>(*payload)));
    if (!projection) return state.SkipWithError("projection refused");
    blocks = projection->blocks.size();
    auto applied = storage::apply_murlo_import_projection(*workspace->repository, *projection, 1,
                                                          "murlo-cloud-importer");
    if (!applied) return state.SkipWithError("apply failed");
    state.PauseTiming();
    // Destroyed by hand while the timer is paused; left to the end of the loop body, the teardown
    // would run after ResumeTiming and be counted.
    workspace.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}

void BM_MarkdownImport(benchmark::State& state) {
  std::size_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>();
    state.ResumeTiming();
    auto parsed = markdown_import::parse_markdown_for_import(markdown_text());
    if (!parsed) return state.SkipWithError("parse failed");
    // The count has to be taken before the blocks are moved into the insert below.
    blocks = parsed->size();
    auto document = markdown_import::insert_markdown_document(*workspace->repository, "周会",
                                                              std::move(*parsed));
    if (!document) return state.SkipWithError("insert failed");
    state.PauseTiming();
    workspace.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}

// Wall time is used because CPU time would leave out the waits for the disk.
BENCHMARK(BM_MurloImport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkdownImport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
