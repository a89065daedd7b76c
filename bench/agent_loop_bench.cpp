// The document loop on a scripted run, beside the same tool calls made directly, in one process:
// - a run of 11 model turns of four tool calls, then the patch and the proposal (133 loop
//   passes), on a 1,000-block document and ten parsed sources of 5 MiB each (50 MiB), in a
//   workspace database on disk as the application opens it; the model is an in-process fake
//   whose replies are ready-made. A step is one pass of the loop (the progress sink is asked
//   once before each stored action: a model call, one tool call, a batch start, a settlement).
//   The same tool calls then run directly through `execute_tool_call` on the same states, and
//   the runner's own time per step is the run's time less the tools' and the model's, in wall
//   time and in the thread's CPU time (which a loaded machine disturbs less). The tools' source
//   reads, nearly all of their time, are timed inside the run itself (the runner's context lends
//   it a timing reader); only the rest of their work is taken from the direct calls. A longer
//   run does not fit the hard limits: every request carries the whole conversation and must stay
//   within maxModelInputTokens (32,768, compared with the request's bytes), and the first
//   request (system prompt, task data, tool schemas) already takes 18 KB.
// - a resume from the last checkpoint: the same run crashes before its last action, the start-up
//   recovery interrupts it, and `resume_document_agent_run` is timed.
// - the costs every step pays whatever the runner does, on that last checkpoint: reading the
//   stored run, parsing and checking its checkpoint, the run context check, writing the
//   checkpoint and one storage transaction of it.
// Goals: the runner's own time under 5 ms per step; the resume under 100 ms.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/executor/tool_call_internal.hpp"
#include "agent/rules/source_reader_internal.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/run_resume_internal.hpp"
#include "agent/runner/run_start_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/stored_workspace.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/tool_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_store_check.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/storage/workspace/startup_recovery.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

using namespace orbel;
using namespace orbel::desktop::agent;
using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 1'000;
constexpr int kSources = 10;
constexpr int kChunksPerSource = 1'280;
// ORBEL_AGENT_BENCH_CHUNKS (a count of chunks per source) sets a smaller world: the searches
// then cost little, so the runner's own time is most of a run's and is measured without the
// large difference of two long runs (the checkpoint, sized by the document, stays as it is).
int chunks_per_source() {
  const char* set = std::getenv("ORBEL_AGENT_BENCH_CHUNKS");
  const int chunks = set != nullptr ? std::atoi(set) : 0;
  return chunks > 0 ? chunks : kChunksPerSource;
}
constexpr std::size_t kChunkBytes = 4'096;  // 10 x 1,280 x 4 KiB = 50 MiB
constexpr int kReadingTurns = 11;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}
template <class T>
T must_run(RunnerResult<T> result, const char* what) {
  if (!result) {
    throw std::runtime_error(std::string(what) + ": " +
                             std::string(runner_error_kind_name(result.error().kind)) + " " +
                             result.error().detail);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
// The calling thread's CPU time, in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1'000 + static_cast<double>(now.tv_nsec) / 1'000'000;
}
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct SimulatedCrash {};

// The repository's own source reader, timing its calls: the part of the tool calls that reads
// the 50 MiB of sources, measured where it runs (inside the run, or in the direct calls).
class TimedSourceReader final : public DocumentAgentSourceReader {
 public:
  explicit TimedSourceReader(storage::DocumentRepository& repository) : stored_(repository) {}

  std::expected<std::vector<SourceChunkSearchHit>, SourceReadError> search_source_chunks(
      std::string_view task_id, std::span<const std::string> source_file_ids,
      std::string_view query, std::uint64_t limit) const override {
    const Span span(*this);
    return stored_.search_source_chunks(task_id, source_file_ids, query, limit);
  }
  std::expected<std::vector<FrozenSourceChunk>, SourceReadError> read_frozen_chunks(
      std::string_view task_id, std::span<const std::string> source_file_ids,
      std::span<const std::string> chunk_ids) const override {
    const Span span(*this);
    return stored_.read_frozen_chunks(task_id, source_file_ids, chunk_ids);
  }

  mutable double ms = 0;
  mutable double cpu_ms = 0;

 private:
  struct Span {
    explicit Span(const TimedSourceReader& timed) : reader(timed) {}
    ~Span() {
      reader.ms += ms_since(start);
      reader.cpu_ms += thread_cpu_ms() - cpu_start;
    }
    const TimedSourceReader& reader;
    const Clock::time_point start = Clock::now();
    const double cpu_start = thread_cpu_ms();
  };
  StoredSourceReader stored_;
};

// Ready-made replies in order; its own time is kept apart.
class ScriptModel : public AgentModelClient {
 public:
  std::vector<std::string> replies;
  std::size_t next = 0;
  double ms = 0;
  std::optional<std::size_t> crash_at_call;

  double cpu_ms = 0;
  std::size_t request_bytes = 0;  // the largest request, with the model's time

  ModelCallResult request_model_json(std::string_view, const core::JsonValue& request,
                                     std::chrono::nanoseconds) override {
    const double cpu_start = thread_cpu_ms();
    request_bytes = std::max(request_bytes, core::json_value_to_string(request).size());
    const auto start = Clock::now();
    if (crash_at_call && next + 1 == *crash_at_call) throw SimulatedCrash{};
    ModelReply reply{replies.at(next++), "srv-1"};
    ms += ms_since(start);
    cpu_ms += thread_cpu_ms() - cpu_start;
    return reply;
  }
  ModelCallResult stream_model_turn(std::string_view, const core::JsonValue&,
                                    const ModelProgress&) override {
    return std::unexpected(ModelCallError{});
  }
  ModelCallResult stream_model_turn_until(std::string_view, const core::JsonValue&,
                                          std::chrono::nanoseconds, const ModelProgress&) override {
    return std::unexpected(ModelCallError{});
  }
  AccountResult<orbel::desktop::account::GatewayOverview> resolve_route_overview() override {
    return std::unexpected(AccountErrorKind::GatewayUnavailable);
  }
};

// Counts the loop's passes; throws at ask `crash_at_ask` when set.
class CountingSink : public DocumentLoopProgressSink {
 public:
  std::size_t asks = 0;
  std::optional<std::size_t> crash_at_ask;
  bool stop_requested() override {
    ++asks;
    if (crash_at_ask && asks == *crash_at_ask) throw SimulatedCrash{};
    return false;
  }
  void report_progress(const CoverageLedgerCounts&) override {}
};

core::DocumentAgentModelToolCall tool_call(std::string id, std::string name,
                                           const std::string& arguments) {
  auto value = core::parse_json(arguments);
  check(value.has_value(), "arguments: " + arguments);
  core::DocumentAgentModelToolCall call{std::move(id), std::move(name), std::move(*value), {}};
  call.argument_hash = core::tool_call_argument_hash(call.arguments);
  return call;
}

std::string reply_of(const std::vector<core::DocumentAgentModelToolCall>& calls) {
  std::string out = R"({"requestId":"gw-1","model":"m-1","finishReason":"tool_calls","message":{)"
                    R"("role":"assistant","tool_calls":[)";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)";
    core::write_json_string(out, calls[i].id);
    out += R"(,"type":"function","function":{"name":)";
    core::write_json_string(out, calls[i].name);
    out += R"(,"arguments":)";
    core::write_json_string(out, core::json_value_to_string(calls[i].arguments));
    out += "}}";
  }
  out += R"(]},"usage":{"inputTokens":1000,"outputTokens":50}})";
  return out;
}

// One workspace on disk for the whole process: the document, the sources and a task per run.
class World {
 public:
  World() : clock_(*core::Timestamp::from_unix(1'740'787'200, 0)) {
    auto opened = storage::open_workspace_database(dir_.path() + "/workspace.db", false, clock_);
    check(opened.has_value(), "open");
    repository_ = std::make_unique<storage::DocumentRepository>(std::move(*opened));
    std::vector<std::string> paragraphs;
    for (int i = 0; i < kBlocks; ++i) {
      paragraphs.push_back("Item " + std::to_string(i) +
                           ": the quarterly plan lists owners, dates and the open questions of "
                           "this part, with notes for the review.");
    }
    document_ = orbel::desktop::agent::testing::store_paragraph_document(
        *repository_, clock_, "d1", repository_->default_workspace_id(), paragraphs);
    std::string filler;
    while (filler.size() < kChunkBytes) filler += "the source text runs on about other things. ";
    filler.resize(kChunkBytes - 64);
    for (int s = 0; s < kSources; ++s) {
      const std::string id = "s" + std::to_string(s);
      sources_.push_back(orbel::desktop::agent::testing::store_chunked_source(
          *repository_, clock_, id, chunks_per_source(), [&](core::SourceChunk& c) {
            c.text = "Chunk " + std::to_string(c.ordinal) + " of " + id + ". " + filler;
            if (c.ordinal % 256 == 7) c.text += " needle " + id;
          }));
    }
    script_ = make_script();
    for (const auto& turn : script_) replies_.push_back(reply_of(turn));
  }

  storage::DocumentRepository& repository() { return *repository_; }
  core::FakeClock& clock() { return clock_; }
  const std::vector<std::vector<core::DocumentAgentModelToolCall>>& script() const {
    return script_;
  }

  // A new edit task over the whole document and every source, writing its first block.
  std::string new_task() {
    const std::string id = "t" + std::to_string(++tasks_);
    core::TaskRecord task;
    task.task_id = id;
    task.workspace_id = repository_->default_workspace_id();
    task.primary_document_id = "d1";
    core::TaskScope& scope = task.scope;
    scope.task_id = id;
    scope.instruction = "Tighten the first item.";
    scope.level = core::ScopeLevel::Blocks;
    scope.read_scope.note_ids = {"d1"};
    for (const core::Block& b : document_.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_documents = {{"d1", document_.revision}};
    for (const storage::SourceFile& f : sources_) {
      scope.read_scope.source_file_ids.push_back(f.id);
      scope.read_scope.frozen_source_files.push_back(
          {f.id, f.content_hash, f.chunk_count, f.chunk_set_hash, f.parse_status});
    }
    scope.read_scope.frozen_at = clock_.now();
    scope.write_scope.note_ids = {"d1"};
    scope.write_scope.block_ids = {"d1-b0"};
    scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
    task.scope_hash = core::task_scope_hash(scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.task_purpose = core::TaskPurpose::Edit;
    task.created_at = task.updated_at = clock_.now();
    check(storage::create_task(*repository_, task,
                               core::TaskMessage{"m-" + id, id, 0, core::TaskMessageRole::User,
                                                 scope.instruction, clock_.now()})
              .has_value(),
          "task");
    scopes_.push_back(scope);
    return id;
  }
  const core::TaskScope& last_scope() const { return scopes_.back(); }

  std::unique_ptr<ScriptModel> model() const {
    auto model = std::make_unique<ScriptModel>();
    model->replies = replies_;
    return model;
  }

  // The tool state a run of the last task starts with.
  core::DocumentAgentToolState first_tool_state(const std::string& task_id) {
    auto state = core::build_document_agent_tool_state(
        task_id, last_scope(), document_, core::kDocumentAgentHardLimits.max_draft_bytes,
        clock_.now());
    check(state.has_value(), "tool state");
    return std::move(*state);
  }

 private:
  // Reading turns of four calls, then the patch, then the proposal. The searches walk the whole
  // document and the sources (all 50 MiB, or one file) and find nothing, and the fourth call
  // reads one block or one summary or sets the plan, so each exchange stays small: the whole
  // request must stay within the budget's input limit (32,768, compared with the request's
  // bytes), of which the first request (system prompt, task data, tool schemas) takes 18 KB.
  std::vector<std::vector<core::DocumentAgentModelToolCall>> make_script() const {
    std::vector<std::vector<core::DocumentAgentModelToolCall>> turns;
    std::string all_sources;
    for (int s = 0; s < kSources; ++s) {
      if (s > 0) all_sources += ',';
      all_sources += "\"s" + std::to_string(s) + '"';
    }
    for (int t = 0; t < kReadingTurns; ++t) {
      const std::string n = std::to_string(t);
      const std::string one_source = "s" + std::to_string(t % kSources);
      std::vector<core::DocumentAgentModelToolCall> turn;
      turn.push_back(
          tool_call("c" + n + "a", "search_sources",
                    R"({"query":"zq)" + n + R"(","sourceFileIds":[)" + all_sources + "]}"));
      turn.push_back(tool_call("c" + n + "b", "search_document", R"({"query":"zq)" + n + "\"}"));
      turn.push_back(
          tool_call("c" + n + "c", "search_sources",
                    R"({"query":"qz)" + n + R"(","sourceFileIds":[")" + one_source + "\"]}"));
      switch (t % 3) {
        case 0:
          turn.push_back(
              tool_call("c" + n + "d", "read_blocks",
                        R"({"blockIds":["d1-b)" + std::to_string(t * 97 % kBlocks) + "\"]}"));
          break;
        case 1:
          turn.push_back(tool_call("c" + n + "d", "inspect_document",
                                   R"({"cursor":)" + std::to_string(t * 31) + R"(,"limit":1})"));
          break;
        default:
          turn.push_back(tool_call("c" + n + "d", "update_plan",
                                   R"({"steps":[{"step":"Read","status":"in_progress"}]})"));
          break;
      }
      turns.push_back(std::move(turn));
    }
    turns.push_back(
        {tool_call("cpatch", "apply_draft_patch",
                   R"({"draftRevision":0,"operations":[{"operation":"replace_block",)"
                   R"("blockId":"d1-b0","expectedHash":")" +
                       document_.blocks[0].content_hash +
                       R"(","kind":"paragraph","markdown":"Item 0: the plan.","properties":{}}]})"),
         tool_call("cplan", "update_plan", R"({"steps":[{"step":"Read","status":"completed"}]})")});
    turns.push_back(
        {tool_call("csubmit", "submit_proposal", R"({"summary":"Tightened.","citationIds":[]})")});
    return turns;
  }

  orbel::testing::TempDir dir_{"agent-loop-bench"};
  core::FakeClock clock_;
  std::unique_ptr<storage::DocumentRepository> repository_;
  core::Document document_;
  std::vector<storage::SourceFile> sources_;
  std::vector<core::TaskScope> scopes_;
  std::vector<std::vector<core::DocumentAgentModelToolCall>> script_;
  std::vector<std::string> replies_;
  int tasks_ = 0;
};

World& world() {
  static World w;
  return w;
}

// Drives the run until the loop stops: a proposal ready, or the crash.
DocumentLoopStepOutcome drive(RunnerContext& context, const std::string& run_id, ScriptModel& model,
                              CountingSink& sink) {
  auto outcome = run_document_agent_loop_step(context, run_id, model, sink);
  return must_run(std::move(outcome), "loop step");
}

// The same tool calls in the same order, straight through the executor on the run's states; the
// wall time, with the CPU time in `cpu_ms` and the source reads' share of both in `reads`.
double direct_tool_ms(const std::string& task_id, double* cpu_ms, TimedSourceReader& reads) {
  World& w = world();
  core::DocumentAgentToolState state = w.first_tool_state(task_id);
  auto tools = document_loop_tool_set(w.last_scope());
  check(tools.has_value(), "tool set");
  const ToolEnvironment environment{core::kDocumentAgentHardLimits.max_draft_bytes, reads, nullptr,
                                    w.clock()};
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_ms();
  for (const auto& turn : w.script()) {
    for (const auto& call : turn) {
      ToolCallAnswer answer = execute_tool_call(
          state, *tools, call, core::kDocumentAgentHardLimits.max_tool_result_bytes, environment);
      check(answer.text.find("\"ok\":true") != std::string::npos,
            call.name + " failed: " + answer.text);
      benchmark::DoNotOptimize(answer);
    }
  }
  *cpu_ms = thread_cpu_ms() - cpu_start;
  return ms_since(start);
}

void BM_LoopRun(benchmark::State& state) {
  World& w = world();
  RunnerContext context{w.repository(), w.clock()};
  std::vector<double> runner_per_step, tools, models, runs, runner_cpu_per_step, run_reads,
      writes_per_step;
  std::size_t steps = 0;
  std::size_t largest_request = 0;
  for (auto _ : state) {
    const std::string task = w.new_task();
    auto model = w.model();
    CountingSink sink;
    TimedSourceReader reads_in_run(w.repository());
    context.sources = &reads_in_run;
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    const std::string run_id =
        must_run(begin_document_loop_run(context, task, core::kDocumentAgentHardLimits), "begin");
    const DocumentLoopStepOutcome outcome = drive(context, run_id, *model, sink);
    const double run_ms = ms_since(start);
    const double run_cpu_ms = thread_cpu_ms() - cpu_start;
    if (outcome.kind != DocumentLoopStepOutcome::Kind::ProposalReady) {
      std::string failed;
      auto stored = storage::get_task_run(w.repository(), run_id);
      if (stored) {
        for (const auto& event : stored->events) {
          if (event.event_type == storage::AgentRunEventType::ToolCallCompleted ||
              event.event_type == storage::AgentRunEventType::StateChanged) {
            failed += " " + core::json_value_to_string(event.payload);
          }
        }
      }
      throw std::runtime_error("no proposal but " +
                               std::string(loop_outcome_kind_name(outcome.kind)) + ":" + failed);
    }
    state.SetIterationTime(run_ms / 1'000);
    auto stored = storage::get_task_run(w.repository(), run_id);
    check(stored.has_value(), "read the run");
    double tool_cpu_ms = 0;
    TimedSourceReader direct_reads(w.repository());
    const double tool_ms = direct_tool_ms(task, &tool_cpu_ms, direct_reads);
    steps = sink.asks;
    runs.push_back(run_ms);
    tools.push_back(tool_ms);
    models.push_back(model->ms);
    run_reads.push_back(reads_in_run.ms);
    largest_request = model->request_bytes;
    // The source reads, nearly all of the tools' time, are subtracted as measured inside the run;
    // the rest of the tools' work, as measured in the direct calls. Subtracting the direct calls
    // whole instead leaves the difference of two runs of several seconds, mostly noise.
    const double n = static_cast<double>(steps);
    runner_per_step.push_back((run_ms - reads_in_run.ms - (tool_ms - direct_reads.ms) - model->ms) /
                              n);
    runner_cpu_per_step.push_back(
        (run_cpu_ms - reads_in_run.cpu_ms - (tool_cpu_ms - direct_reads.cpu_ms) - model->cpu_ms) /
        n);
    writes_per_step.push_back(static_cast<double>(stored->events.size()) / n);
  }
  context.sources = nullptr;
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["run_ms"] = median(runs);
  state.counters["tools_ms"] = median(tools);
  state.counters["source_reads_in_run_ms"] = median(run_reads);
  // Each stored action writes one event (two for a guidance) and the whole checkpoint.
  state.counters["events_per_step"] = median(writes_per_step);
  state.counters["model_ms"] = median(models);
  state.counters["runner_ms_per_step"] = median(runner_per_step);
  state.counters["runner_cpu_ms_per_step"] = median(runner_cpu_per_step);
  state.counters["largest_request_bytes"] = static_cast<double>(largest_request);
}
BENCHMARK(BM_LoopRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A run stopped by a crash before its last action, recovered as at start-up.
std::string crashed_run(RunnerContext& context, std::size_t* steps) {
  World& w = world();
  // The number of steps of a whole run, counted once.
  static const std::size_t whole = [&] {
    const std::string task = w.new_task();
    const std::string run_id =
        must_run(begin_document_loop_run(context, task, core::kDocumentAgentHardLimits), "begin");
    auto model = w.model();
    CountingSink counting;
    drive(context, run_id, *model, counting);
    return counting.asks;
  }();
  *steps = whole;
  // Again on a fresh task, crashing at the last ask.
  const std::string task2 = w.new_task();
  const std::string run2 =
      must_run(begin_document_loop_run(context, task2, core::kDocumentAgentHardLimits), "begin");
  auto model = w.model();
  CountingSink sink;
  sink.crash_at_ask = *steps;
  try {
    drive(context, run2, *model, sink);
    throw std::runtime_error("the run did not crash");
  } catch (const SimulatedCrash&) {
  }
  check(storage::recover_active_agent_runs(w.repository()).has_value(), "recovery");
  return run2;
}

void BM_ResumeFromLastCheckpoint(benchmark::State& state) {
  World& w = world();
  RunnerContext context{w.repository(), w.clock()};
  std::size_t checkpoint_bytes = 0;
  std::size_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run_id = crashed_run(context, &steps);
    auto stored = storage::get_task_run(w.repository(), run_id);
    check(stored.has_value(), "read");
    checkpoint_bytes = core::json_value_to_string(stored->checkpoint.payload).size();
    state.ResumeTiming();
    auto resumed = resume_document_agent_run(context, run_id);
    benchmark::DoNotOptimize(resumed);
    state.PauseTiming();
    must_run(std::move(resumed), "resume");
    state.ResumeTiming();
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(checkpoint_bytes);
  state.counters["steps_before"] = static_cast<double>(steps);
}
BENCHMARK(BM_ResumeFromLastCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);

// What one step pays whatever it does, on a checkpoint as large as the run's last one.
void BM_StepFloors(benchmark::State& state) {
  World& w = world();
  RunnerContext context{w.repository(), w.clock()};
  std::size_t steps = 0;
  const std::string run_id = crashed_run(context, &steps);
  auto resumed = must_run(resume_document_agent_run(context, run_id), "resume");
  std::vector<double> read_run, parse, context_check, serialize, transaction;
  // The stored form's own share of a write: the checkpoint's text, its SHA-256, and a
  // transaction that only stores it (text, hash and row).
  std::vector<double> checkpoint_text, checkpoint_hash, checkpoint_row, payload_copy, fresh_read,
      checkpoint_row_cpu, checkpoint_row_after_reads, checkpoint_row_after_reads_cpu;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto stored = storage::get_task_run(w.repository(), run_id);
    read_run.push_back(ms_since(start));
    check(stored.has_value(), "read");
    start = Clock::now();
    auto checkpoint = must_run(read_runtime_checkpoint(*stored), "checkpoint");
    must_run(validate_runtime_checkpoint(checkpoint, *stored), "valid");
    parse.push_back(ms_since(start));
    start = Clock::now();
    must_run(check_run_context(context, *stored, checkpoint), "context");
    context_check.push_back(ms_since(start));
    start = Clock::now();
    auto payload = must_run(write_runtime_checkpoint(checkpoint), "write");
    serialize.push_back(ms_since(start));
    bytes = core::json_value_to_string(payload).size();
    start = Clock::now();
    auto written = storage::transition_agent_run(w.repository(), stored->run,
                                                 storage::AgentRunEventType::CheckpointUpdated,
                                                 core::JsonValue(nullptr), std::move(payload));
    transaction.push_back(ms_since(start));
    check(written.has_value(), "transaction");
  }
  {
    // Apart, since a write beside the run transactions ends the storage's kept copy.
    auto stored = storage::get_task_run(w.repository(), run_id);
    check(stored.has_value(), "read");
    core::AgentRunCheckpoint variant = stored->checkpoint;
    variant.payload.as_object().insert_or_assign("benchVariant", true);
    const std::string run_task = stored->run.contract.task_id;
    auto run_detail = storage::get_task_detail(w.repository(), run_task);
    check(run_detail.has_value(), "task");
    const std::vector<std::string> run_sources = run_detail->task.scope.read_scope.source_file_ids;
    StoredSourceReader sources(w.repository());
    for (int i = 0; i < 10; ++i) {
      auto start = Clock::now();
      const std::string text = core::write_run_checkpoint(stored->checkpoint);
      checkpoint_text.push_back(ms_since(start));
      start = Clock::now();
      benchmark::DoNotOptimize(core::sha256_hex_of_str(text));
      checkpoint_hash.push_back(ms_since(start));
      // A step's checkpoint differs from the stored one, in size too, so SQLite writes the whole
      // value again: the row is written as its variant and then as stored, both timed. (The same
      // value again would only be compared in place, page by page.) Then the same two writes
      // after a search of every source, as a reading step leaves the caches.
      for (const bool after_reads : {false, true}) {
        if (after_reads) {
          auto hits = sources.search_source_chunks(run_task, run_sources, "absent", 8);
          check(hits.has_value(), "search");
        }
        for (const core::AgentRunCheckpoint* written : {&variant, &stored->checkpoint}) {
          start = Clock::now();
          const double cpu_start = thread_cpu_ms();
          auto row = storage::run_write_transaction(
              w.repository().connection(),
              [&](storage::Connection& conn) -> storage::StorageStatus {
                return storage::upsert_task_run_checkpoint(conn, *written);
              });
          (after_reads ? checkpoint_row_after_reads : checkpoint_row).push_back(ms_since(start));
          (after_reads ? checkpoint_row_after_reads_cpu : checkpoint_row_cpu)
              .push_back(thread_cpu_ms() - cpu_start);
          check(row.has_value(), "checkpoint row");
        }
      }
      start = Clock::now();
      core::JsonValue copy = stored->checkpoint.payload;
      payload_copy.push_back(ms_since(start));
      benchmark::DoNotOptimize(copy);
      // The row write ended the kept copy: this is the full read and check of the stored run.
      start = Clock::now();
      auto fresh = storage::get_task_run(w.repository(), run_id);
      fresh_read.push_back(ms_since(start));
      check(fresh.has_value(), "fresh read");
    }
  }
  {
    // What a resume's transaction pays for the task's frozen sources: the whole task check, and
    // the walk over every stored chunk alone (which checks each chunk once).
    auto task = storage::get_task_detail(w.repository(), resumed.run.contract.task_id);
    check(task.has_value(), "task");
    storage::Connection& conn = w.repository().connection();
    std::vector<double> task_check, chunk_walk, chunk_floor;
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      check(storage::verify_task_against_store(conn, task->task, storage::TaskCheckSubject::StoredTask,
                                               w.clock().now())
                .has_value(),
            "task check");
      task_check.push_back(ms_since(start));
      start = Clock::now();
      for (const std::string& id : task->task.scope.read_scope.source_file_ids) {
        check(
            storage::for_each_source_chunk(
                conn, id, [](const core::SourceChunkView&) -> storage::StorageStatus { return {}; })
                .has_value(),
            "chunk walk");
      }
      chunk_walk.push_back(ms_since(start));
      // The floor under both: every chunk's text read out and hashed once, nothing checked.
      start = Clock::now();
      for (const std::string& id : task->task.scope.read_scope.source_file_ids) {
        core::Sha256 sha;
        auto hash_text = [&](const storage::Row& r) -> std::expected<int, storage::SqliteError> {
          auto text = ORBEL_TRY(r.column_text(0));
          sha.update(text);
          return 0;
        };
        auto read = conn.query_all(
            "SELECT text FROM source_chunks WHERE source_file_id = ?1 ORDER BY ordinal", {id},
            hash_text);
        check(read.has_value(), "chunk read");
        benchmark::DoNotOptimize(sha.finish());
      }
      chunk_floor.push_back(ms_since(start));
    }
    state.counters["resume_task_check_ms"] = median(task_check);
    state.counters["source_chunk_walk_ms"] = median(chunk_walk);
    state.counters["floor_chunk_read_sha256_ms"] = median(chunk_floor);
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(bytes);
  {
    // How the checkpoint's bytes split: the tool state (base blocks and draft) and the rest.
    auto stored = storage::get_task_run(w.repository(), run_id);
    check(stored.has_value(), "read");
    auto checkpoint = must_run(read_runtime_checkpoint(*stored), "checkpoint");
    auto tool_state = core::read_checkpoint_tool_state(checkpoint);
    check(tool_state.has_value(), "tool state");
    state.counters["tool_state_bytes"] =
        static_cast<double>(core::to_json_string(*tool_state).size());
  }
  state.counters["read_run_ms"] = median(read_run);
  state.counters["parse_check_ms"] = median(parse);
  state.counters["context_check_ms"] = median(context_check);
  state.counters["serialize_ms"] = median(serialize);
  state.counters["transaction_ms"] = median(transaction);
  state.counters["floor_text_ms"] = median(checkpoint_text);
  state.counters["floor_sha256_ms"] = median(checkpoint_hash);
  state.counters["floor_row_ms"] = median(checkpoint_row);
  state.counters["floor_row_cpu_ms"] = median(checkpoint_row_cpu);
  state.counters["floor_row_after_reads_ms"] = median(checkpoint_row_after_reads);
  state.counters["floor_row_after_reads_cpu_ms"] = median(checkpoint_row_after_reads_cpu);
  state.counters["payload_copy_ms"] = median(payload_copy);
  state.counters["read_run_fresh_ms"] = median(fresh_read);
}
BENCHMARK(BM_StepFloors)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
