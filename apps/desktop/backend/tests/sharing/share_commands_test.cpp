/*
 * Publishes, republishes, revokes and looks up shares through the command functions, then compares
 * what the fake service holds with the rows in the local database. Steps inside a test build on
 * each other, so the generation and the share left by one are the starting point of the next. The
 * pending operation row links the failure tests: it is gone once an outcome is settled and stays
 * while the outcome is open. The fixture's helpers lock the repository just for their own call,
 * which leaves it free while a publish waits for its answer.
 */
#include "sharing/share_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orbel/core/json/json_reader.hpp"
#include "share_fixture.hpp"

namespace orbel::desktop::sharing {
namespace {

using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;
using testing::need;

class ShareCommandsTest : public testing::ShareFixture {
 protected:
  // The body of the last publish the service received.
  std::string last_publish_body() {
    // Each PUT overwrites the one before, so the latest recorded body wins. With no PUT recorded
    // the result is empty and would satisfy the checks for a missing key, so call this after a
    // publish that reached the service.
    std::string body;
    for (const auto& request : account_.sync.requests()) {
      if (request.method == "PUT") body = request.body;
    }
    return body;
  }
};

TEST_F(ShareCommandsTest, PublishRepublishAndRevoke) {
  const std::string doc = create_document("Trip [[Plan]]", "see file:///home/me/x.txt");
  // Never shared is a successful answer holding nothing, unlike a document of another workspace,
  // which is an error.
  EXPECT_EQ(need(get_document_share(fixture_.state(), doc)), std::nullopt);

  const DocumentShareStatus first = need(publish(doc));
  EXPECT_EQ(first.status, "active");
  ASSERT_TRUE(first.url.has_value());
  EXPECT_FALSE(first.has_unpublished_changes);
  auto remote = remote_share(doc);
  ASSERT_TRUE(remote.has_value());
  // The title becomes the heading and is cleaned like the text: "[[Plan]]" and the file URL are
  // each replaced by their own placeholder.
  EXPECT_EQ(remote->markdown, "# Trip [内部引用不可公开读取]\n\nsee [本地路径不可公开读取]\n");
  EXPECT_EQ(remote->generation, 1);
  EXPECT_EQ(last_publish_body().find("expectedGeneration"), std::string::npos);
  EXPECT_FALSE(pending(doc).has_value());

  // An edit shows as unpublished; the republish names the live snapshot and its token.
  with_repository([&](storage::DocumentRepository& repository) {
    // The favorite flag changes no text, yet it counts as an unpublished change.
    need(storage::set_document_favorite_by_id(repository, doc, true));
  });
  EXPECT_TRUE(need(get_document_share(fixture_.state(), doc))->has_unpublished_changes);
  // The token is the last path segment of the share's URL; the + 1 steps over the slash itself.
  const std::string token = first.url->substr(first.url->rfind('/') + 1);
  const DocumentShareStatus second = need(publish(doc));
  const std::string body = last_publish_body();
  // The closing brace is part of the match, so the generation must be exactly 1, not 10, and must
  // end its object.
  EXPECT_NE(body.find("\"capabilityToken\":\"" + token + "\",\"expectedGeneration\":1}"),
            std::string::npos)
      << body;
  EXPECT_EQ(remote_share(doc)->generation, 2);
  EXPECT_FALSE(second.has_unpublished_changes);
  EXPECT_EQ(local_share(doc)->share_id, remote_share(doc)->share_id);
  EXPECT_EQ(need(get_document_share(fixture_.state(), doc)), second);

  // The answer lists the ids whose shares were revoked; a document without a share is left out, as
  // the next test shows.
  EXPECT_EQ(need(revoke({doc})), std::vector<std::string>{doc});
  EXPECT_EQ(remote_share(doc)->status, "revoked");
  const auto revoked = need(get_document_share(fixture_.state(), doc));
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->status, "revoked");
  EXPECT_FALSE(revoked->url.has_value());
  std::string json;
  write_document_share_status(json, *revoked);
  // A missing URL leaves its key out of the JSON altogether; it is not written as null.
  EXPECT_EQ(json.find("\"url\""), std::string::npos);

  // Revoked elsewhere meanwhile: a publish sends neither generation nor token and counts on.
  need(publish(doc));
  // This revoke goes straight to the service, past the commands, so nothing here updates the local
  // row before the next publish.
  auto connection = connect();
  ASSERT_TRUE(need(connection.client->revoke_public_share_remote(doc, remote_share(doc)->generation,
                                                                 remote_share(doc)->operation_id)));
  need(publish(doc));
  EXPECT_EQ(last_publish_body().find("capabilityToken"), std::string::npos);
  EXPECT_EQ(last_publish_body().find("expectedGeneration"), std::string::npos);
  // Four publishes give generation 4: the two revokes in between neither raised it nor started it
  // over.
  EXPECT_EQ(remote_share(doc)->generation, 4);
}

TEST_F(ShareCommandsTest, RevokeListsAreCheckedBeforeAnyRequest) {
  const std::string never = create_document("Never", "x");
  struct Case {
    std::vector<std::string> ids;
    std::string code;
  };
  // An empty list and a repeated id are malformed; one unknown id fails the whole list, even
  // beside a document that exists.
  const Case cases[] = {
      {{}, "INVALID_CHANGE"},
      {{never, never}, "INVALID_CHANGE"},
      {{never, "doc-missing"}, "NOT_FOUND"},
  };
  for (const Case& c : cases) {
    auto answer = revoke(c.ids);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
  }
  // A repeated id is refused even when the expected user is not the signed-in one.
  auto foreign = revoke_shares_for_documents(context(), std::vector<std::string>{never, never},
                                             "someone-else");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, "INVALID_CHANGE");
  EXPECT_EQ(foreign.error().message, "共享撤销列表无效。");
  EXPECT_EQ(need(revoke({never})), std::vector<std::string>{});
  // The count runs from the start of the test, so it covers the refusals as well as the empty
  // success above.
  EXPECT_EQ(share_requests(), 0u);

  // A document of another workspace in the same database is not this workspace's.
  fixture_.exec(
      "INSERT INTO workspaces (id, name, created_at, updated_at) SELECT 'ws-other', "
      "name, created_at, updated_at FROM workspaces LIMIT 1");
  // Only the workspace column changes and the id still exists, so NOT_FOUND has to come from
  // comparing workspaces.
  fixture_.exec("UPDATE documents SET workspace_id='ws-other' WHERE id='" + never + "'");
  // A publish answers with another type, so its error alone is wrapped in the list's result type
  // to share the loop.
  for (auto answer : {revoke({never}), commands::Result<std::vector<std::string>>(
                                           std::unexpected(publish(never).error()))}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "NOT_FOUND");
  }
  EXPECT_EQ(get_document_share(fixture_.state(), never).error().code, "NOT_FOUND");
}

TEST_F(ShareCommandsTest, PublishFailuresKeepOrDropTheirIntent) {
  const std::string doc = create_document("Doc", "text");
  // Not shareable, and the account check comes first.
  with_repository([&](storage::DocumentRepository& repository) {
    need(storage::archive_document_by_id(repository, doc));
  });
  EXPECT_EQ(publish_document_share(context(), doc, "someone-else").error().code,
            "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(publish(doc).error().code, "SHARE_UPDATE_NOT_ALLOWED");
  with_repository([&](storage::DocumentRepository& repository) {
    need(storage::restore_document_by_id(repository, doc));
  });

  // A final refusal drops the intent; an open outcome keeps it for the recovery.
  struct Case {
    SyncFault fault;
    std::string code;
    bool intent_stays;
  };
  // The 409 and the 503 surface as the same error code, so the code alone does not tell whether
  // the intent stays. The empty code of the cut body skips that comparison: there only the failure
  // and the kept intent matter.
  const Case cases[] = {
      {{.operation = SyncOperation::PublishShare,
        .status = 409,
        .code = "SHARE_OPERATION_ID_REUSED"},
       "SYNC_REQUEST_REJECTED",
       false},
      {{.operation = SyncOperation::PublishShare,
        .status = 426,
        .code = "PUBLIC_SHARE_UPGRADE_REQUIRED"},
       "PUBLIC_SHARE_UPGRADE_REQUIRED",
       false},
      {{.operation = SyncOperation::PublishShare, .status = 503}, "SYNC_REQUEST_REJECTED", true},
      {{.kind = SyncFaultKind::CutBody, .operation = SyncOperation::PublishShare}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.code);
    // The document is shared by the cases: the 503 leaves its intent behind, and the cut-body
    // publish starts with it still pending.
    account_.sync.inject(c.fault);
    auto answer = publish(doc);
    ASSERT_FALSE(answer);
    if (!c.code.empty()) {
      EXPECT_EQ(answer.error().code, c.code);
    }
    EXPECT_EQ(pending(doc).has_value(), c.intent_stays);
  }
  // The next publish settles the snapshot the lost answer left public, then publishes anew.
  EXPECT_EQ(remote_share(doc)->generation, 1);
  const DocumentShareStatus status = need(publish(doc));
  // From 1 to 2, not 3: settling the lost answer takes over the snapshot already there, and only
  // the new publish counts.
  EXPECT_EQ(remote_share(doc)->generation, 2);
  EXPECT_EQ(remote_share(doc)->status, "active");
  EXPECT_EQ(status.url, remote_share(doc)->url);
  EXPECT_FALSE(pending(doc).has_value());
}

TEST_F(ShareCommandsTest, MarkdownOverTheServiceLimitLeavesNothingBehind) {
  // Five blocks just under the block limit: above the 4 MiB a share holds.
  const std::string doc =
      create_document("Big", std::vector<std::string>(5, std::string(900'000, 'a')));
  // The text alone is 5 × 900,000 = 4,500,000 bytes, against 4 × 1,048,576 = 4,194,304 allowed.
  auto answer = publish(doc);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "SYNC_REQUEST_REJECTED");
  EXPECT_FALSE(pending(doc).has_value());
  EXPECT_FALSE(local_share(doc).has_value());
  EXPECT_FALSE(remote_share(doc).has_value());
}

TEST_F(ShareCommandsTest, ADocumentArchivedDuringThePublishIsTakenDownAgain) {
  const std::string doc = create_document("Doc", "text");
  account_.sync.inject({.kind = SyncFaultKind::Delay,
                        .operation = SyncOperation::PublishShare,
                        .delay = std::chrono::milliseconds(1500)});
  // The archive has to land between the request's arrival and its answer. Polling the request
  // count gives the earliest moment, and the delay leaves the time to write. It also needs the
  // publish not to hold the repository lock while it waits, or the archive would come after it.
  std::thread archiver([&] {
    while (account_.sync.request_counts()[SyncOperation::PublishShare] == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    with_repository([&](storage::DocumentRepository& repository) {
      need(storage::archive_document_by_id(repository, doc));
    });
  });
  auto answer = publish(doc);
  // Join before the first ASSERT: a failing one returns from the test, and destroying a thread
  // still joinable ends the process.
  archiver.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "SHARE_UPDATE_NOT_ALLOWED");
  EXPECT_EQ(answer.error().message, "文稿状态已发生变化，共享快照未保留。");
  // The service keeps a revoked record while the local row is gone, whereas an ordinary revoke
  // still reads as "revoked" locally.
  EXPECT_EQ(remote_share(doc)->status, "revoked");
  EXPECT_FALSE(pending(doc).has_value());
  EXPECT_FALSE(local_share(doc).has_value());
}

}  // namespace
}  // namespace orbel::desktop::sharing
