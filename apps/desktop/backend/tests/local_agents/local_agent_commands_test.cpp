// The local agent command bodies on an in-memory workspace behind an AppState, with the active
// profile and the operating system (program path, random source) in the test's hands.

#include "local_agents/local_agent_commands_internal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_agents/external_task_seed.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/local_agents/local_agent_grants.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::local_agents {
namespace {

using local_agents_testing::kExternalAgent;
using local_agents_testing::must;
using local_agents_testing::seed_proposal_task;
using storage::TaskDetail;
using storage::TaskProposalStatus;

// The messages are compared in full, so a change of wording in the commands has to be repeated
// here.
constexpr std::string_view kInvalidChange = "文档内容已发生变化或数据无效，请刷新后重试。";
constexpr std::string_view kNotFound = "找不到目标文档或内容，请刷新后重试。";
constexpr std::string_view kNotExternal = "该任务不是本地外部 Agent 提案。";

// Expects a refusal with exactly this code and message and without a diagnostic id, which sets
// ordinary refusals apart from the internal failure in the poisoned lock test. The fatal assertion
// leaves only this helper, so the calling test goes on afterwards.
template <class T>
void expect_refused(const commands::Result<T>& result, std::string_view code,
                    std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
  EXPECT_FALSE(result.error().diagnostic_id);
}

// Only the id differs between profiles. The paths are the same fixed text for each, as these tests
// use an in-memory database and tell profiles apart by id.
workspace_profiles::WorkspaceProfile profile_named(std::string id) {
  return {std::move(id), "/profiles/p", "/profiles/p/workspace.sqlite3", "/profiles/p/sources",
          std::nullopt};
}

// Calls the command bodies directly, with no app or dispatcher between. Tests prepare rows through
// the helpers, call a command on state_, profiles_ and platform_, and then read the database again
// to see what was really stored.
class LocalAgentCommandsTest : public ::testing::Test {
 protected:
  LocalAgentCommandsTest()
      : state_(commands::AppStateParts{must(storage::open_memory_database(clock_), "open"),
                                       sources_.path()}),
        profiles_(workspace_profiles::ProfileStore{}, profile_named("profile-1")) {
    // Counts each request before answering, so a test can tell whether a command asked for the
    // path at all and how often.
    platform_.program_path = [this]() -> std::optional<std::string> {
      ++path_asks_;
      return program_path_;
    };
    platform_.fill_random = [this](std::span<std::uint8_t> out) {
      // The size is noted before the failure switch is looked at, so failed requests are recorded
      // as well. A successful one is filled with a fixed byte to keep runs repeatable.
      random_sizes_.push_back(out.size());
      if (random_fails_) return false;
      for (std::uint8_t& b : out) b = 0xab;
      return true;
    };
    auto repo = state_.document_repository.lock();
    // Two documents for the tests to share. Their block ids are derived from the document id, so
    // d1 has d1-b0 and d1-b1.
    store_document(**repo, "d1", {"alpha", "beta"});
    store_document(**repo, "d2", {"gamma"});
  }

  // Writes a document straight into the tables at revision 1, first its row and then its blocks.
  // The second write is skipped if the first fails, and either failure throws, since a half-stored
  // document would only confuse the test that follows.
  static void store_document(storage::DocumentRepository& r, const std::string& id,
                             const std::vector<std::string>& paragraphs) {
    core::Document d;
    d.id = id;
    d.workspace_id = r.default_workspace_id();
    d.title = "Notes " + id;
    d.revision = 1;
    d.created_at = d.updated_at = r.clock().now();
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      core::BlockContent content;
      content.content = paragraphs[i];
      auto block = core::new_block_with_id(id + "-b" + std::to_string(i), content);
      if (!block) throw std::runtime_error("block");
      d.blocks.push_back(std::move(*block));
    }
    if (!storage::insert_document_row(r.connection(), d, false) ||
        !storage::write_document_blocks(r.connection(), d, r.clock())) {
      throw std::runtime_error("store document " + id);
    }
  }

  // Runs f with the repository locked and releases the lock on return, so f should hand back
  // values and not references into the repository. The commands lock the repository themselves and
  // are therefore called outside f.
  template <class F>
  decltype(auto) with_repo(F&& f) {
    auto repo = state_.document_repository.lock();
    if (!repo) throw std::runtime_error("document repository is poisoned");
    return f(**repo);
  }

  // Inserts the row with plain SQL, because the create command stores nothing here. Times go in as
  // raw text, which lets a test plant one that does not parse. Parameter ?5 is used twice, so
  // updated_at equals created_at.
  void insert_grant(const std::string& id, const std::string& profile_id,
                    const std::string& created_at, const std::string& permission = "read_only") {
    with_repo([&](storage::DocumentRepository& r) {
      auto inserted = r.connection().execute(
          "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, "
          "secret_hash, created_at, updated_at) VALUES (?1, ?2, 'Helper', ?3, ?4, ?5, ?5)",
          {id, profile_id, permission, std::string(64, 'a'), created_at});
      if (!inserted) throw std::runtime_error(inserted.error().to_string());
    });
  }

  // Counts the grants of all profiles together, so a row stored under the wrong profile would show
  // up too.
  std::int64_t grant_rows() {
    return with_repo([](storage::DocumentRepository& r) {
      return *r.connection().query_one("SELECT COUNT(*) FROM local_agent_integrations", {},
                                       [](const storage::Row& row) { return row.column_i64(0); });
    });
  }

  // Swaps the active profile in place, the way a profile switch would look to the next command
  // call.
  void activate(const std::string& profile_id) {
    auto guard = profiles_.active_profile.lock();
    ASSERT_TRUE(guard);
    **guard = profile_named(profile_id);
  }

  TaskDetail seed(const std::string& task_id, const std::string& document_id,
                  const std::string& text, core::TaskOrigin origin = kExternalAgent) {
    // Moves the clock on before each task, so tasks seeded later carry later times. The
    // newest-first order expected of the listing depends on this.
    clock_.advance(1'000'000);
    return with_repo([&](storage::DocumentRepository& r) {
      return seed_proposal_task(r, task_id, document_id, text, origin);
    });
  }

  // Reads the task from storage without the command's check of its origin, so tasks that are not
  // external can be inspected as well.
  TaskDetail detail(const std::string& task_id) {
    return with_repo([&](storage::DocumentRepository& r) {
      return must(storage::get_task_detail(r, task_id), "detail");
    });
  }

  std::string first_block(const std::string& document_id) {
    return with_repo([&](storage::DocumentRepository& r) {
      return must(storage::require_document(r, document_id), "document").blocks[0].content;
    });
  }

  // The order of these members matters: clock_ and sources_ are used to initialise state_, so they
  // have to be declared before it, and they are destroyed after it.
  core::FakeClock clock_{*core::Timestamp::from_unix(1'797'415'200, 0)};
  orbel::testing::TempDir sources_{"orbel-local-agents"};
  commands::AppState state_;
  workspace_profiles::ActiveProfileState profiles_;
  LocalAgentPlatform platform_;
  // Holds both a space and a single quote, so a command line built from it is right only if the
  // path is quoted and the quote inside it is escaped.
  std::optional<std::string> program_path_ = "/opt/kez orbel/it's here/kez-orbel";
  int path_asks_ = 0;
  bool random_fails_ = false;
  std::vector<std::size_t> random_sizes_;
};

TEST_F(LocalAgentCommandsTest, GrantsAreListedNewestFirstWithTheirQuotedCommandLines) {
  insert_grant("g-old", "profile-1", "2025-03-01T00:00:00Z");
  insert_grant("g-new", "profile-1", "2025-03-02T00:00:00.5Z", "read_review_write");
  // The latest of the three by date, but owned by another profile, so it would come first if the
  // listing did not filter.
  insert_grant("g-other", "profile-2", "2025-03-03T00:00:00Z");
  auto views = list_local_agent_integrations(state_, profiles_, platform_);
  ASSERT_TRUE(views) << views.error().message;
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ(path_asks_, 2) << "one ask per grant";
  const core::LocalAgentIntegrationView& newest = (*views)[0];
  EXPECT_EQ(newest.grant.id, "g-new");
  // Inside single quotes a shell has no escape, so the quote in the path is written as '\'': close
  // the string, add an escaped quote, open it again.
  EXPECT_EQ(newest.command, R"('/opt/kez orbel/it'\''s here/kez-orbel' mcp --integration 'g-new')");
  EXPECT_EQ(newest.codex_command,
            R"(codex mcp add kez-orbel -- '/opt/kez orbel/it'\''s here/kez-orbel' mcp )"
            R"(--integration 'g-new')");
  std::string json;
  core::write_local_agent_integration(json, newest);
  // The times are rewritten in a normal form: the stored "00:00:00.5Z" comes out as
  // "00:00:00.500Z". The backslash from the quoting is doubled because JSON escapes it once more.
  EXPECT_EQ(json, R"({"id":"g-new","profileId":"profile-1","label":"Helper",)"
                  R"("permission":"read_review_write","createdAt":"2025-03-02T00:00:00.500Z",)"
                  R"("updatedAt":"2025-03-02T00:00:00.500Z","command":)"
                  R"("'/opt/kez orbel/it'\\''s here/kez-orbel' mcp --integration 'g-new'",)"
                  R"("codexCommand":"codex mcp add kez-orbel -- '/opt/kez orbel/it'\\''s )"
                  R"(here/kez-orbel' mcp --integration 'g-new'"})");
  EXPECT_EQ((*views)[1].grant.id, "g-old");

  // Another active profile sees only its own grants.
  activate("profile-2");
  views = list_local_agent_integrations(state_, profiles_, platform_);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].grant.id, "g-other");
}

TEST_F(LocalAgentCommandsTest, TheProgramPathIsAskedForOnlyWhenAGrantNeedsIt) {
  // With no grants there is no command line to build, so an unknown program path does no harm and
  // is not even asked for. As soon as one grant exists, the same missing path fails the whole
  // listing.
  program_path_.reset();
  auto empty = list_local_agent_integrations(state_, profiles_, platform_);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(path_asks_, 0);
  insert_grant("g-1", "profile-1", "2025-03-01T00:00:00Z");
  expect_refused(list_local_agent_integrations(state_, profiles_, platform_),
                 "LOCAL_AGENT_COMMAND_UNAVAILABLE", "无法解析客户端程序路径。");

  // A path that is not UTF-8 is shown with replacement characters, still quoted.
  program_path_ = std::string("/opt/k\xffz/app");
  auto views = list_local_agent_integrations(state_, profiles_, platform_);
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[0].command, "'/opt/k\xEF\xBF\xBDz/app' mcp --integration 'g-1'");
}

TEST_F(LocalAgentCommandsTest, ShellQuotingKeepsEveryByteButTheQuote) {
  // An empty argument still needs its pair of quotes, or it would vanish from the command line.
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(shell_single_quote("C:\\Tools\\it's here\\app.exe"),
            R"('C:\Tools\it'\''s here\app.exe')");
  // Two quotes become ten characters: the opening quote, '\'' twice, and the closing quote.
  EXPECT_EQ(shell_single_quote("''"), R"(''\'''\''')");
  // Dollar signs, backquotes, double quotes and line breaks have no meaning between single quotes,
  // so they pass through unchanged.
  EXPECT_EQ(shell_single_quote("$(rm -rf ~) `x` \"y\" \n"), "'$(rm -rf ~) `x` \"y\" \n'");
}

TEST_F(LocalAgentCommandsTest, AnUnusableProfileIdOrGrantRowIsAnInvalidChange) {
  // An active profile id of 129 characters is refused, although no grant is stored under it.
  activate(std::string(129, 'p'));
  expect_refused(list_local_agent_integrations(state_, profiles_, platform_), "INVALID_CHANGE",
                 kInvalidChange);
  activate("profile-1");
  // One row with an unreadable time fails the whole list; it is not skipped.
  insert_grant("g-1", "profile-1", "not a time");
  expect_refused(list_local_agent_integrations(state_, profiles_, platform_), "INVALID_CHANGE",
                 kInvalidChange);
}

TEST_F(LocalAgentCommandsTest, CreatingIsUnsupportedAndStoresNothing) {
  insert_grant("g-1", "profile-1", "2025-03-01T00:00:00Z");
  // Blank labels get the same answer as a good one, so the refusal does not depend on the label.
  for (std::string_view label : {"Codex", "", "   "}) {
    expect_refused(create_local_agent_integration(state_, profiles_, platform_, label,
                                                  core::LocalAgentPermission::ReadReviewWrite),
                   "LOCAL_AGENT_UNSUPPORTED", "当前版本仅在 macOS 上支持本地 Agent 接口。");
  }
  // Three calls asked for 32 random bytes each, so the random source is used before the command
  // gives its refusal.
  EXPECT_EQ(random_sizes_, (std::vector<std::size_t>{32, 32, 32}));
  // The grant inserted at the start is still the only row.
  EXPECT_EQ(grant_rows(), 1);
  auto views = list_local_agent_integrations(state_, profiles_, platform_);
  ASSERT_TRUE(views);
  EXPECT_EQ(views->size(), 1u);

  // Since the random bytes come first, their failure is reported in place of the unsupported
  // platform.
  random_fails_ = true;
  expect_refused(create_local_agent_integration(state_, profiles_, platform_, "Codex",
                                                core::LocalAgentPermission::ReadOnly),
                 "LOCAL_AGENT_KEYCHAIN_ERROR", "无法生成本地 Agent 凭据。");
  EXPECT_EQ(grant_rows(), 1);
}

TEST_F(LocalAgentCommandsTest, RevokingWorksOnceAndOnlyInTheActiveProfile) {
  insert_grant("g-1", "profile-1", "2025-03-01T00:00:00Z");
  insert_grant("g-2", "profile-2", "2025-03-01T00:00:00Z");
  ASSERT_TRUE(revoke_local_agent_integration(state_, profiles_, "g-1"));
  // A grant already revoked, a grant of another profile and an empty id all get the same answer,
  // so a caller cannot learn from it that another profile's grant exists.
  for (std::string_view id : {"g-1", "g-2", ""}) {
    expect_refused(revoke_local_agent_integration(state_, profiles_, id), "NOT_FOUND", kNotFound);
  }
  auto views = list_local_agent_integrations(state_, profiles_, platform_);
  ASSERT_TRUE(views);
  EXPECT_TRUE(views->empty());
  // Switching to the other profile shows that the refused call for g-2 really left its grant in
  // place.
  activate("profile-2");
  views = list_local_agent_integrations(state_, profiles_, platform_);
  ASSERT_TRUE(views);
  EXPECT_EQ(views->size(), 1u) << "the other profile's grant is untouched";
}

TEST_F(LocalAgentCommandsTest, ExternalAgentTasksAreListedAndReadButNoOtherTask) {
  seed("ext-1", "d1", "ALPHA");
  // A task of another origin, seeded between the two external ones and on the same document as the
  // first, so neither its age nor its document could hide it from the lists.
  seed("own-1", "d1", "OWN", core::TaskOriginGateway{});
  seed("ext-2", "d2", "GAMMA");
  // Reduces a listing to its task ids. An error becomes a single entry with its message, so a
  // failed call shows its reason in the comparison and cannot pass for an empty list.
  auto ids = [](const commands::Result<std::vector<TaskDetail>>& listed) {
    std::vector<std::string> out;
    if (!listed) return std::vector<std::string>{"error: " + listed.error().message};
    for (const TaskDetail& d : *listed) out.push_back(d.task.task_id);
    return out;
  };
  EXPECT_EQ(ids(list_external_agent_tasks(state_, std::nullopt)),
            (std::vector<std::string>{"ext-2", "ext-1"}));
  EXPECT_EQ(ids(list_external_agent_tasks(state_, std::string("d1"))),
            (std::vector<std::string>{"ext-1"}));
  // A filter on a document that does not exist gives an empty list, not an error.
  EXPECT_TRUE(ids(list_external_agent_tasks(state_, std::string("d9"))).empty());

  auto read = get_external_agent_task(state_, "ext-1");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->proposals[0].status, TaskProposalStatus::Pending);
  // A task that exists but was not made by an external agent is refused for its origin, whereas an
  // unknown id is simply not found.
  expect_refused(get_external_agent_task(state_, "own-1"), "PERMISSION_DENIED", kNotExternal);
  expect_refused(get_external_agent_task(state_, "missing"), "NOT_FOUND", kNotFound);
}

TEST_F(LocalAgentCommandsTest, AcceptingAppliesTheAgentsProposalAndRefusesAnyOtherTask) {
  // Both tasks propose a new text for the first block of d1, so the block's content tells which
  // proposal, if either, was applied.
  const TaskDetail own = seed("own-1", "d1", "OWN", core::TaskOriginGateway{});
  const TaskDetail ext = seed("ext-1", "d1", "ALPHA");
  const std::string own_proposal = own.proposals[0].proposal.id;

  expect_refused(accept_external_agent_proposal(state_, "own-1", own_proposal), "PERMISSION_DENIED",
                 kNotExternal);
  expect_refused(reject_external_agent_proposal(state_, "own-1", own_proposal), "PERMISSION_DENIED",
                 kNotExternal);
  // The refused accept and reject must have changed nothing: the proposal is still pending, the
  // task still awaits review and the document has its old text.
  EXPECT_EQ(detail("own-1").proposals[0].status, TaskProposalStatus::Pending);
  EXPECT_EQ(detail("own-1").task.status, core::TaskState::AwaitingReview);
  EXPECT_EQ(first_block("d1"), "alpha");

  // The task storage's own rules still decide about the proposal.
  EXPECT_EQ(accept_external_agent_proposal(state_, "ext-1", "no-such-proposal").error().code,
            "INVALID_TASK_STATE");

  auto accepted = accept_external_agent_proposal(state_, "ext-1", ext.proposals[0].proposal.id);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->document.blocks[0].content, "ALPHA");
  // The answer and the stored document are checked separately, since the command could return the
  // new text without having saved it.
  EXPECT_EQ(first_block("d1"), "ALPHA");
  EXPECT_EQ(accepted->task.task.status, core::TaskState::Completed);
  EXPECT_EQ(accepted->task.proposals[0].status, TaskProposalStatus::Accepted);
  std::string json;
  write_accepted_external_proposal(json, *accepted);
  // Only the outer shape is checked: the document comes first, then changeId, then the task
  // detail, which has a task object of its own inside.
  EXPECT_TRUE(json.starts_with(R"({"document":{"id":"d1")")) << json.substr(0, 80);
  EXPECT_NE(json.find(R"(,"changeId":")" + accepted->change_id + R"(","task":{"task":)"),
            std::string::npos);
}

TEST_F(LocalAgentCommandsTest, RejectingPausesTheAgentsTaskAndLeavesTheDocument) {
  const TaskDetail ext = seed("ext-1", "d2", "GAMMA");
  auto rejected = reject_external_agent_proposal(state_, "ext-1", ext.proposals[0].proposal.id);
  ASSERT_TRUE(rejected) << rejected.error().message;
  // Rejecting does not end the task. It is paused with a reason, the proposal is marked as
  // rejected, and the document's text stays as it was.
  EXPECT_EQ(rejected->task.status, core::TaskState::Paused);
  EXPECT_EQ(rejected->task.pause_reason, "proposal_rejected");
  EXPECT_EQ(rejected->proposals[0].status, TaskProposalStatus::Rejected);
  EXPECT_EQ(first_block("d2"), "gamma");
}

TEST_F(LocalAgentCommandsTest, APoisonedLockIsLocalStateUnavailable) {
  // From here on with_repo would throw, so the test uses only the command's own answer.
  state_.document_repository.poison_for_testing();
  auto listed = list_external_agent_tasks(state_, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "LOCAL_STATE_UNAVAILABLE");
  // Only the start of the message is fixed. Unlike the refusals checked by expect_refused, this
  // failure carries a diagnostic id.
  EXPECT_TRUE(listed.error().message.starts_with("document repository is unavailable"));
  EXPECT_TRUE(listed.error().diagnostic_id);
}

}  // namespace
}  // namespace orbel::desktop::local_agents
