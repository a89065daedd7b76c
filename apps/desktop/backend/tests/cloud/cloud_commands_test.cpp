// The cloud library and mirror commands on an account workspace on disk, against the fake cloud
// integration service: sources created, parsed, queued, uploaded, removed and trashed; runs of
// at most 16 tasks; what failures leave behind; the guest workspace and the signed-out account.

#include "cloud/cloud_commands_internal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "account/runtime.hpp"
#include "cloud_fixture.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/shell/runtime.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/testing/wait.hpp"
#include "sources/source_commands_internal.hpp"
#include "sources/source_fixtures.hpp"
#include "workspace_sync/workspace_fixture.hpp"

namespace orbel::desktop::cloud {
namespace {

using orbel::testing::CloudFault;
using orbel::testing::CloudOperation;

// A parse failure is recorded as a test failure with the offending text, and a default value comes
// back, so the helper itself never dereferences a missing result.
core::JsonValue json(const std::string& text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : core::JsonValue();
}

// A missing member, a JSON null and a member of another type all come back as "<null>", so a
// comparison with an expected string fails with a readable value instead of following a null
// pointer. The key must be looked up on an object, so callers index into a result array first.
std::string text_of(const core::JsonValue& value, std::string_view key) {
  const auto* member = value.as_object().find(key);
  if (member == nullptr || !member->is_string()) return "<null>";
  return member->as_string();
}

// Joins a signed-in account on the fake cloud service with an on-disk workspace bound to that same
// user. The helpers take a source through the steps a mirror needs: knowledge() makes it active,
// queue() records the task, and process() runs the outbox. Nothing is uploaded until process() is
// called, which lets a test change the file, the rows or the service in between.
class CloudCommandsTest : public ::testing::Test {
 protected:
  CloudCommandsTest() {
    // The organisation is registered for the signed-in user's id, and the workspace is bound to
    // that id below. Its id is the default tenant of queue(), so a plain queue(source) targets it.
    s_.cloud.add_organization(s_.user_id(), {"org-a", "Team A", "owner"});
    workspace_.activate(workspace_.account_like("subject-hash"));
    workspace_.bind(s_.user_id(), "remote-workspace");
    // The workspace state gets the same client that context_of() passes to the commands, so both
    // routes reach one fake service and its request counts cover them together.
    workspace_.state().cloud_client = s_.client;
  }

  CloudCommandContext context() { return context_of(workspace_); }
  // Only the workspace varies here. The account runtime and the client stay those of the signed-in
  // user, so a guest workspace passed in is refused for what it is, not because the account is
  // signed out.
  CloudCommandContext context_of(workspace_sync::testing::WorkspaceFixture& workspace) {
    return CloudCommandContext{workspace.state(), workspace.profiles(), s_.runtime, s_.client,
                               runtime_};
  }

  // Active workspace knowledge of `bytes`, parsed.
  std::string knowledge(const std::string& name, const std::string& bytes) {
    return knowledge_in(workspace_, name, bytes);
  }
  // The order matters: the file is created from an envelope of header and bytes, then parsed, then
  // promoted, with each step using the id from the first. The returned id is what the mirror,
  // outbox and removal calls take.
  std::string knowledge_in(workspace_sync::testing::WorkspaceFixture& workspace,
                           const std::string& name, const std::string& bytes) {
    // The name is pasted into the JSON without escaping, so it must contain no quote, backslash or
    // control character. The media type is left empty, yet the first test expects text/markdown
    // for plan.md in the cloud.
    const std::string header = "{\"fileName\":\"" + name + "\",\"mediaType\":\"\"}";
    auto file = sources::create_source_file(
        workspace.state(), shell::RawBody{desktop::testing::envelope(header, bytes), {}});
    EXPECT_TRUE(file) << (file ? "" : file.error().message);
    EXPECT_TRUE(sources::parse_source_file(workspace.state(), runtime_, file->id));
    EXPECT_TRUE(sources::promote_source_file(workspace.state(), file->id));
    return file->id;
  }

  core::JsonValue queue(const std::string& source, const std::string& tenant = "org-a") {
    return queue_in(workspace_, source, tenant);
  }
  // Returns the mirror record as JSON, or a default value after recording the failure. The error
  // text is streamed only when the expectation fails, so error() is not read on a successful
  // result.
  core::JsonValue queue_in(workspace_sync::testing::WorkspaceFixture& workspace,
                           const std::string& source, const std::string& tenant = "org-a") {
    auto queued = queue_cloud_mirror_upload(workspace.state(), source, tenant);
    EXPECT_TRUE(queued) << queued.error().message;
    return queued ? json(*queued) : core::JsonValue();
  }

  // Runs the outbox once and returns the records it produced, in order. A failed run is recorded
  // and yields an empty array, so callers can still ask for its size; tests that expect the run to
  // fail call the command directly.
  core::JsonValue process() {
    auto processed = process_cloud_mirror_outbox(context());
    EXPECT_TRUE(processed) << processed.error().code << " " << processed.error().message;
    return processed ? json(*processed) : core::JsonValue(core::JsonArray{});
  }

  // Reads the stored path from the source row, or returns an empty string when the row can't be
  // read. The repository lock ends with this function, so it isn't held while the caller goes on
  // to run a command.
  std::string local_path(const std::string& source) {
    std::string path;
    auto repository = workspace_.state().document_repository.lock();
    auto file = storage::get_source_file(**repository, source);
    return file ? file->local_path : std::string();
  }

  // Members are built in this order and destroyed in reverse. The constructor body needs both s_
  // and workspace_, and the fake service inside s_ outlives the workspace and the async runtime.
  testing::SignedInCloud s_;
  workspace_sync::testing::WorkspaceFixture workspace_;
  shell::AsyncRuntime runtime_{shell::RuntimeOptions{2, 8}};
};

TEST_F(CloudCommandsTest, ASourceIsMirroredWithItsBytesAndTrashedWhenRemoved) {
  const std::string bytes = "# Plan\n\nThe mirrored text.\n";
  const std::string source = knowledge("plan.md", bytes);
  const auto queued = queue(source);
  EXPECT_EQ(text_of(queued, "state"), "pending_upload");

  const auto first = process();
  ASSERT_EQ(first.as_array().size(), 1u);
  const auto& mirrored = first.as_array()[0];
  EXPECT_EQ(text_of(mirrored, "state"), "mirrored");
  const auto documents = s_.cloud.documents("org-a");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(text_of(mirrored, "cloudDocumentId"), documents[0].id);
  // The service must hold the exact bytes, final newline included, and the hash is computed here
  // from the local bytes rather than taken from the upload.
  EXPECT_EQ(documents[0].file, bytes);
  EXPECT_EQ(documents[0].sha256, core::sha256_hex(bytes));
  EXPECT_EQ(documents[0].original_filename, "plan.md");
  EXPECT_EQ(documents[0].mime_type, "text/markdown");

  // The library lists it (and the organisation), then the document list shows it.
  auto overview = get_cloud_library_overview(context());
  ASSERT_TRUE(overview) << overview.error().message;
  // Only the two ends of the text are fixed. The part between starts with the generated source id,
  // so the prefix stops right at its opening quote and the suffix is checked separately.
  EXPECT_TRUE(overview->starts_with(
      R"({"availability":"available","organizations":[{"id":"org-a","name":"Team A","role":"owner"}],"mirrors":[{"sourceFileId":")"))
      << *overview;
  EXPECT_TRUE(overview->ends_with(R"(}],"message":null})")) << *overview;
  auto listed = list_cloud_documents(context(), "org-a");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(json(*listed).as_array().size(), 1u);

  // The path is taken before the removal, because the run that trashes the cloud copy also purges
  // the source, and the final existence check still needs to know where the file was.
  const std::string stored = local_path(source);
  ASSERT_TRUE(std::filesystem::exists(stored));
  ASSERT_TRUE(sources::remove_workspace_knowledge_source(workspace_.state(), source));
  const auto second = process();
  ASSERT_EQ(second.as_array().size(), 1u);
  EXPECT_EQ(text_of(second.as_array()[0], "state"), "trashed");
  EXPECT_EQ(s_.cloud.documents("org-a")[0].status, "trashed");
  // Nothing waits for the cloud any more: the removed source is purged at the end of the run.
  EXPECT_FALSE(std::filesystem::exists(stored));
  // A further run finds nothing, which shows that the finished upload and trash tasks are not
  // taken again.
  EXPECT_EQ(process().as_array().size(), 0u);
}

TEST_F(CloudCommandsTest, ASourceRemovedWhileItsUploadRunsIsTrashedOnceKnown) {
  const std::string source = knowledge("racing.md", "racing text");
  queue(source);
  // The delay holds the upload open for 500 ms, which leaves a window for removing the source
  // after the request has been sent but before its answer is known.
  CloudFault slow;
  slow.kind = orbel::testing::CloudFaultKind::Delay;
  slow.operation = CloudOperation::Upload;
  slow.delay = std::chrono::milliseconds(500);
  s_.cloud.inject(slow);
  // The async launch policy is required: a deferred call would not start until get(), and the wait
  // below would never see an upload.
  auto running =
      std::async(std::launch::async, [&] { return process_cloud_mirror_outbox(context()); });
  // Waiting for the service to count the request fixes the order. Without it the removal could
  // come before the upload started, and the test would follow a different path.
  ASSERT_TRUE(orbel::testing::eventually(
      [&] { return s_.cloud.request_count(CloudOperation::Upload) == 1; }));
  ASSERT_TRUE(sources::remove_workspace_knowledge_source(workspace_.state(), source));
  auto first = running.get();
  ASSERT_TRUE(first) << first.error().message;
  // The finished upload makes the cloud copy known and queues its trash, which is due at once:
  // the same run takes it.
  const auto records = json(*first);
  // One source gives two records in a single run: the upload finishing on a removed source, then
  // the trash task it queued. The first already carries the cloud document id, which the trash
  // needs.
  ASSERT_EQ(records.as_array().size(), 2u);
  EXPECT_EQ(text_of(records.as_array()[0], "state"), "pending_trash");
  EXPECT_EQ(text_of(records.as_array()[0], "cloudDocumentId"),
            s_.cloud.documents("org-a").at(0).id);
  EXPECT_EQ(text_of(records.as_array()[1], "state"), "trashed");
  EXPECT_EQ(s_.cloud.documents("org-a").at(0).status, "trashed");
  EXPECT_EQ(process().as_array().size(), 0u);
}

// Twenty tasks are queued one after another, so the first run returns sources 0 to 15 and the
// second the remaining four. Index 3 of the second run is therefore source 16 + 3 = 19.
TEST_F(CloudCommandsTest, ARunTakesSixteenTasksOldestFirst) {
  std::vector<std::string> sources;
  for (int i = 0; i < 20; ++i) {
    sources.push_back(knowledge("n" + std::to_string(i) + ".md", "note " + std::to_string(i)));
    queue(sources.back());
  }
  const auto first = process();
  ASSERT_EQ(first.as_array().size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(text_of(first.as_array()[i], "sourceFileId"), sources[i]);
  }
  const auto second = process();
  ASSERT_EQ(second.as_array().size(), 4u);
  EXPECT_EQ(text_of(second.as_array()[3], "sourceFileId"), sources[19]);
  EXPECT_EQ(s_.cloud.documents("org-a").size(), 20u);
}

// Each case queues one source, makes its upload fail in one way and checks three things together:
// the mirror state, the recorded code and the outbox status. Here upload_failed goes with an
// outbox row left as failed, while detached and protected close the row as completed.
TEST_F(CloudCommandsTest, FailuresAreRecordedAsTheirKindDecides) {
  struct Case {
    std::string name;
    std::optional<CloudFault> fault;
    // Runs after the source is queued and before the run, so the change is met by the upload step
    // and not by queueing. Null means that the injected fault alone causes the failure.
    std::function<void(const std::string& source)> before;
    std::string state;
    std::string code;
    std::string outbox_status;
  };
  auto fault = [](int status, std::string code) {
    CloudFault f;
    f.operation = CloudOperation::Upload;
    f.status = status;
    f.code = std::move(code);
    return f;
  };
  const std::vector<Case> cases = {
      {"unavailable", fault(503, "ORBEL_BUSY"), nullptr, "upload_failed", "ORBEL_BUSY", "failed"},
      {"rate limited", fault(429, "ORBEL_SLOW_DOWN"), nullptr, "upload_failed", "ORBEL_SLOW_DOWN",
       "failed"},
      {"gone", fault(410, "ORBEL_GONE"), nullptr, "detached", "ORBEL_GONE", "completed"},
      {"refused", fault(403, "ORBEL_NO"), nullptr, "protected", "ORBEL_NO", "completed"},
      {"file changed", std::nullopt,
       [&](const std::string& source) { std::ofstream(local_path(source)) << "edited"; },
       "protected", "ORBEL_LOCAL_SOURCE_CHANGED", "completed"},
      {"file path refused", std::nullopt,
       [&](const std::string& source) {
         // The row is pointed at a file outside the workspace that normally exists on a Unix
         // system. The expected result is still the missing-source code, not the changed-source
         // code of the case above.
         workspace_.exec(
             "UPDATE source_files SET local_path = '/etc/passwd' WHERE "
             "source_file_id = '" +
             source + "'");
       },
       "detached", "ORBEL_LOCAL_SOURCE_MISSING", "completed"},
  };
  // The cases share one workspace and one service. Each run must return exactly one record, so a
  // row left as failed by an earlier case must not be due again when the next case runs.
  for (const auto& c : cases) {
    const std::string source = knowledge(c.name + ".md", "text of " + c.name);
    queue(source);
    if (c.fault) s_.cloud.inject(*c.fault);
    // The stream in the "file changed" case is a temporary, closed at the end of its statement, so
    // the edited bytes are on disk before process() reads the file.
    if (c.before) c.before(source);
    const auto run = process();
    ASSERT_EQ(run.as_array().size(), 1u) << c.name;
    const auto& mirror = run.as_array()[0];
    EXPECT_EQ(text_of(mirror, "state"), c.state) << c.name;
    EXPECT_EQ(text_of(mirror, "lastErrorCode"), c.code) << c.name;
    EXPECT_EQ(workspace_.count("SELECT count(*) FROM cloud_mirror_outbox WHERE source_file_id = '" +
                               source + "' AND status = '" + c.outbox_status + "'"),
              1)
        << c.name;
  }
}

TEST_F(CloudCommandsTest, AnUnreadableSourceRowEndsTheRunAndLeavesItsTask) {
  const std::string source = knowledge("busy.md", "text");
  queue(source);
  // The row is damaged after queueing, so it is the run that meets the unreadable time.
  workspace_.exec("UPDATE source_files SET modified_at = 'not a time' WHERE source_file_id = '" +
                  source + "'");
  auto run = process_cloud_mirror_outbox(context());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code, "INVALID_CHANGE");
  // The task was already claimed when the read failed, and it stays in processing. The mirror is
  // not detached either: an unreadable row is kept apart from a source that is gone, which would
  // close the task.
  EXPECT_EQ(workspace_.count("SELECT count(*) FROM cloud_mirror_outbox WHERE status = "
                             "'processing'"),
            1);
  EXPECT_EQ(workspace_.count("SELECT count(*) FROM source_cloud_mirrors WHERE state = 'detached'"),
            0);
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Upload), 0u);
}

TEST_F(CloudCommandsTest, BadIdsAreRefusedBeforeAnyRequest) {
  const std::string source = knowledge("ids.md", "text");
  // One id is too long at 201 characters, one is a parent-directory segment and one contains a
  // path separator. Queueing and listing refuse the same ids with different codes, so both are
  // checked.
  for (const std::string& tenant : {std::string(201, 'a'), std::string(".."), std::string("a/b")}) {
    auto queued = queue_cloud_mirror_upload(workspace_.state(), source, tenant);
    ASSERT_FALSE(queued) << tenant;
    EXPECT_EQ(queued.error().code, "INVALID_CHANGE");
    auto listed = list_cloud_documents(context(), tenant);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, "CLOUD_REQUEST_INVALID");
    EXPECT_EQ(listed.error().message, "Cloud 标识无效");
  }
  // Here the tenant is valid and the source is unknown, so the error is about the source. The two
  // checks that follow show that no refused call left an outbox row or reached the service.
  EXPECT_EQ(queue_cloud_mirror_upload(workspace_.state(), "missing", "org-a").error().code,
            "NOT_FOUND");
  EXPECT_EQ(workspace_.count("SELECT count(*) FROM cloud_mirror_outbox"), 0);
  EXPECT_TRUE(s_.cloud.requests().empty());
}

TEST_F(CloudCommandsTest, TheCloudBeingAwayOrTheAccountGoneIsReportedNotFailed) {
  const std::string source = knowledge("away.md", "text");
  queue(source);
  CloudFault down;
  down.operation = CloudOperation::Organizations;
  down.status = 403;
  down.code = "ORBEL_FORBIDDEN";
  // The line break in the service's message is there on purpose: the overview below must show the
  // text with the break dropped and no space put in its place.
  down.message = "不允许\n访问";
  s_.cloud.inject(down);
  auto offline = get_cloud_library_overview(context());
  ASSERT_TRUE(offline);
  const auto value = json(*offline);
  EXPECT_EQ(text_of(value, "availability"), "offline");
  EXPECT_EQ(text_of(value, "message"), "不允许访问");
  // The local mirror is still listed although the organisations could not be fetched, so an
  // offline overview keeps showing what was queued.
  EXPECT_EQ(value.as_object().find("mirrors")->as_array().size(), 1u);

  {
    // The session is cleared under the runtime's state mutex, and the block releases it before the
    // next command, which may need the same mutex.
    std::lock_guard lock(s_.runtime->state_mutex);
    s_.runtime->state.session.reset();
  }
  auto signed_out = get_cloud_library_overview(context());
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(text_of(json(*signed_out), "availability"), "signed_out");
  EXPECT_EQ(text_of(json(*signed_out), "message"), "Cloud 登录状态已变化，请重试");
  auto provision = provision_cloud_integration(context());
  ASSERT_TRUE(provision);
  // The whole text is compared, so the member order counts too. Being signed out is a successful
  // answer here, whereas listing documents below fails with an error.
  EXPECT_EQ(*provision, R"({"availability":"signed_out","created":false,"organizations":[],)"
                        R"("message":"Cloud 登录状态已变化，请重试"})");
  auto listed = list_cloud_documents(context(), "org-a");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_EQ(listed.error().message, "需要重新授权");
  // The outbox records the account failure and tries again later.
  const auto run = process();
  ASSERT_EQ(run.as_array().size(), 1u);
  EXPECT_EQ(text_of(run.as_array()[0], "state"), "upload_failed");
  EXPECT_EQ(text_of(run.as_array()[0], "lastErrorCode"), "ORBEL_ACCOUNT_UNAVAILABLE");
  // The failure is recorded on the mirror without an upload having been sent.
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Upload), 0u);
}

TEST_F(CloudCommandsTest, AGuestWorkspaceStaysLocal) {
  workspace_sync::testing::WorkspaceFixture guest;
  guest.activate(guest.guest());
  guest.state().cloud_client = s_.client;
  queue_in(guest, knowledge_in(guest, "guest.md", "text"));
  // Packs two counts into one number: untouched pending tasks times 100, plus mirrors still
  // waiting to upload. One of each gives 1 * 100 + 1 = 101. Requiring attempt_count = 0 means that
  // a run which claimed the task and put it back would also show. It is called again after the run
  // to compare.
  auto before = [&] {
    return guest.count(
               "SELECT count(*) FROM cloud_mirror_outbox WHERE status = 'pending' AND "
               "attempt_count = 0") *
               100 +
           guest.count("SELECT count(*) FROM source_cloud_mirrors WHERE state = 'pending_upload'");
  };
  const auto before_rows = before();
  ASSERT_EQ(before_rows, 101);

  auto run = process_cloud_mirror_outbox(context_of(guest));
  // For a guest the whole run fails before any task is touched, unlike the signed-out account
  // above, where the run succeeds and records the failure on the mirror.
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code, "CLOUD_ACCOUNT_UNAVAILABLE");
  EXPECT_EQ(run.error().message, "未登录 Cloud；镜像任务将在登录后重试");
  EXPECT_EQ(before(), before_rows);

  auto overview = get_cloud_library_overview(context_of(guest));
  ASSERT_TRUE(overview);
  const auto value = json(*overview);
  EXPECT_EQ(text_of(value, "availability"), "signed_out");
  EXPECT_EQ(text_of(value, "message"), "未登录 Cloud；资料库仍可仅保留在本机");
  EXPECT_EQ(value.as_object().find("mirrors")->as_array().size(), 1u);
  // The message is null here, while the signed-out account above gets a text asking to try again.
  EXPECT_EQ(*provision_cloud_integration(context_of(guest)),
            R"({"availability":"signed_out","created":false,"organizations":[],"message":null})");
  auto listed = list_cloud_documents(context_of(guest), "org-a");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_EQ(listed.error().message, "请先登录后再同步个人文稿。");
  EXPECT_TRUE(s_.cloud.requests().empty());
}

TEST_F(CloudCommandsTest, ProvisioningReportsTheServicesOrganisations) {
  auto provision = provision_cloud_integration(context());
  ASSERT_TRUE(provision) << provision.error().message;
  EXPECT_EQ(*provision, R"({"availability":"available","created":false,"organizations":)"
                        R"([{"id":"org-a","name":"Team A","role":"owner"}],"message":null})");
  // A workspace switched away while the call ran fails the command, although the service has
  // provisioned.
  CloudFault slow;
  slow.kind = orbel::testing::CloudFaultKind::Delay;
  slow.operation = CloudOperation::Provision;
  slow.delay = std::chrono::milliseconds(500);
  s_.cloud.inject(slow);
  auto pending =
      std::async(std::launch::async, [&] { return provision_cloud_integration(context()); });
  // The count must reach 2, because the successful call at the top of the test was the first
  // provision request. Waiting for 1 would pass at once and change the account too early.
  ASSERT_TRUE(orbel::testing::eventually(
      [&] { return s_.cloud.request_count(CloudOperation::Provision) == 2; }));
  // The stored account id changes while the answer is held back, so the command must compare the
  // workspace again after the call returns; a check made only at the start would miss it.
  workspace_.exec("UPDATE profile_state SET account_user_id = 'another-user'");
  auto changed = pending.get();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(changed.error().message, "账号工作区已发生变化，请重试。");
}

}  // namespace
}  // namespace orbel::desktop::cloud
