// Pulled notebook mutations: checked as their device wrote them, applied into this workspace,
// losing to this device's unpushed notebook changes (a delete excepted), and received without
// effect where they can never apply.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/sync/pulled_notebooks.hpp"
#include "pull_test_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::database_state;
using testing::kRemoteDevice;
using testing::kRemoteWorkspace;
using testing::need;
using testing::paragraph;

// Turned into a std::string once, since the mutation's device_id and the apply call both take the
// device ID in that form.
const std::string kRemote(kRemoteDevice);

class PulledNotebooksTest : public testing::PullFixture {
 protected:
  // Wraps an operation in the envelope the other device would have written. Each call makes a
  // fresh mutation ID, so two calls give two separate mutations; a test of a replay has to pass
  // the same object again.
  NotebookMutation remote_mutation(NotebookMutationOperation operation) {
    NotebookMutation mutation;
    mutation.mutation_id = core::new_uuid_v7_string();
    mutation.workspace_id = std::string(kRemoteWorkspace);
    mutation.device_id = kRemote;
    mutation.created_at = clock_.now();
    mutation.operation = std::move(operation);
    return mutation;
  }

  // Uses the remote workspace's ID, which a create must replace with this workspace's own when it
  // stores the notebook. The empty last field means the notebook is not deleted.
  Notebook remote_notebook(std::string id, std::string name) {
    return Notebook{std::move(id),   std::string(kRemoteWorkspace),
                    std::move(name), clock_.now(),
                    clock_.now(),    std::nullopt};
  }

  // Each call takes the next server sequence, the first being 1. Tests that replay or refuse a
  // mutation skip this helper and pass the sequence themselves.
  StorageStatus pull(NotebookMutation mutation) {
    return apply_pulled_notebook_mutation(repo(), std::move(mutation), next_seq(), kRemote);
  }

  std::optional<Notebook> notebook(const std::string& id) {
    return need(load_notebook(conn(), id));
  }

  std::optional<std::string> notebook_of(const std::string& document_id) {
    return load(document_id).notebook_id;
  }
};

TEST_F(PulledNotebooksTest, ACreateFromAnotherWorkspaceIsStoredInThisOneOnce) {
  // Held in a constant because the replay below needs the same mutation ID.
  const NotebookMutation create = remote_mutation(CreateNotebook{remote_notebook("nb", "Work")});
  need(pull(create));
  auto stored = notebook("nb");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->workspace_id, workspace());
  EXPECT_EQ(stored->name, "Work");
  EXPECT_EQ(need(find_sync_receipt_server_seq(repo(), create.mutation_id)), 1);
  EXPECT_EQ(device_state().last_pulled_server_seq, 1);

  // The replay uses the same mutation and sequence 1 again. Comparing the whole database state
  // also catches a second receipt or a moved cursor, not just a changed notebook.
  const auto before = database_state(repo());
  need(apply_pulled_notebook_mutation(repo(), create, 1, kRemote));
  EXPECT_EQ(database_state(repo()), before);
}

TEST_F(PulledNotebooksTest, AnUnpushedLocalChangeOfTheNotebookWinsUntilItIsPushed) {
  // Creating the notebook leaves a local mutation that is not pushed yet, and that alone is what
  // the first rename loses to.
  const Notebook local = need(create_notebook_tx(repo(), "Mine"));
  Notebook theirs = local;
  theirs.workspace_id = std::string(kRemoteWorkspace);
  theirs.name = "Theirs";

  // The losing rename still counts as received: the name stays "Mine" while the pull cursor moves
  // to 1, so it is not waited for again.
  need(pull(remote_mutation(RenameNotebook{theirs})));
  EXPECT_EQ(notebook(local.id)->name, "Mine");
  EXPECT_EQ(device_state().last_pulled_server_seq, 1);

  // With nothing local left to push, the next rename meets no competing change and is applied.
  mark_all_synced();
  theirs.name = "Later";
  need(pull(remote_mutation(RenameNotebook{theirs})));
  EXPECT_EQ(notebook(local.id)->name, "Later");
}

TEST_F(PulledNotebooksTest, APulledDeleteDetachesEveryDocumentAndStaysDeleted) {
  const Notebook work = need(create_notebook_tx(repo(), "Work"));
  const core::Document synced = store_document({paragraph("a")});
  // This move is marked as pushed just below, while the one of moved_here is made afterwards and
  // stays unpushed. The delete has to detach both, so an unpushed move does not shield a document
  // from it.
  need(move_documents_to_notebook_tx(repo(), workspace(), std::vector{synced.id}, work.id));
  mark_all_synced();
  const core::Document moved_here = store_document({paragraph("b")});
  need(move_documents_to_notebook_tx(repo(), workspace(), std::vector{moved_here.id}, work.id));

  Notebook deleted = work;
  deleted.workspace_id = std::string(kRemoteWorkspace);
  deleted.deleted_at = clock_.now();
  need(pull(remote_mutation(DeleteNotebook{deleted})));
  EXPECT_FALSE(notebook_of(synced.id));
  EXPECT_FALSE(notebook_of(moved_here.id));
  EXPECT_TRUE(notebook(work.id)->deleted_at);

  // A later rename from a device that missed the delete does not revive it.
  mark_all_synced();
  // The copy of work dates from before the delete, so its deleted_at is empty. As everything was
  // just marked synced, no unpushed change can be what holds the rename off; the stored deletion
  // does.
  Notebook renamed = work;
  renamed.workspace_id = std::string(kRemoteWorkspace);
  renamed.name = "Revived";
  need(pull(remote_mutation(RenameNotebook{renamed})));
  EXPECT_EQ(notebook(work.id)->name, "Work");
  EXPECT_TRUE(notebook(work.id)->deleted_at);
}

// Every document a move names is moved (an archived one too), unless it cannot be (missing, an
// import target) or this device moved it and has not pushed that yet; the move is received
// either way.
TEST_F(PulledNotebooksTest, AMoveSkipsWhatCannotMoveAndWhatThisDeviceMoved) {
  const Notebook work = need(create_notebook_tx(repo(), "Work"));
  const Notebook home = need(create_notebook_tx(repo(), "Home"));
  const core::Document active = store_document({paragraph("active")});
  core::Document archived = store_document({paragraph("archived")});
  archived = need(archive_document_by_id(repo(), archived.id)).document;
  const core::Document imported = store_document({paragraph("imported")});
  // A document_sources row that points at the document is what makes it an import target.
  exec(
      "INSERT INTO document_sources (source_id,provider,external_subject_id,external_task_id,"
      "document_id,created_at,updated_at) VALUES('src-1','murlo','subject','task',?1,"
      "'2025-03-01T08:00:00.000Z','2025-03-01T08:00:00.000Z')",
      {imported.id});
  // Comes before moved_here is stored and moved, so that document's move is the only one this
  // device still has to push.
  mark_all_synced();
  const core::Document moved_here = store_document({paragraph("moved here")});
  need(move_documents_to_notebook_tx(repo(), workspace(), std::vector{moved_here.id}, home.id));

  // One mutation names all five documents, to show that those that cannot move do not stop the
  // others: active and archived go to work, the missing ID is passed over, imported stays outside
  // every notebook and moved_here stays in home.
  need(pull(remote_mutation(MoveNotebookDocuments{
      {active.id, archived.id, "missing-document", imported.id, moved_here.id},
      work.id,
      clock_.now()})));
  EXPECT_EQ(notebook_of(active.id), work.id);
  EXPECT_EQ(notebook_of(archived.id), work.id);
  EXPECT_FALSE(notebook_of(imported.id));
  EXPECT_EQ(notebook_of(moved_here.id), home.id);
  EXPECT_EQ(device_state().last_pulled_server_seq, 1);

  // Into a notebook that is not here: out of every notebook.
  need(pull(
      remote_mutation(MoveNotebookDocuments{{active.id}, std::string("not-here"), clock_.now()})));
  EXPECT_FALSE(notebook_of(active.id));
}

TEST_F(PulledNotebooksTest, ANotebookIdOfAnotherWorkspaceHereIsLeftAlone) {
  // Adds a second workspace to this same database, so that the ID "nb" can be taken by a notebook
  // that is not in the default workspace.
  exec(
      "INSERT INTO workspaces (id,name,is_default,created_at,updated_at) "
      "VALUES('other-ws','Other',0,'2025-03-01T08:00:00Z','2025-03-01T08:00:00Z')");
  need(insert_notebook_row(
      conn(), Notebook{"nb", "other-ws", "Theirs here", clock_.now(), clock_.now(), std::nullopt}));
  // The stored notebook is compared as a whole, so a changed field other than the name would show
  // as well.
  const auto before = notebook("nb");
  need(pull(remote_mutation(RenameNotebook{remote_notebook("nb", "Renamed")})));
  EXPECT_EQ(notebook("nb"), before);
  EXPECT_EQ(device_state().last_pulled_server_seq, 1);
}

TEST_F(PulledNotebooksTest, ABrokenRecordIsRefusedBeforeAnyWrite) {
  NotebookMutation blank_name = remote_mutation(RenameNotebook{remote_notebook("nb", " ")});
  // This record is well formed in itself. It is refused because the case hands it in with a device
  // argument that does not match its device_id.
  NotebookMutation foreign = remote_mutation(CreateNotebook{remote_notebook("nb", "Work")});
  // An empty notebook ID is a valid target that takes documents out of their notebook, so only the
  // repeated "d1" is at fault here.
  NotebookMutation twice =
      remote_mutation(MoveNotebookDocuments{{"d1", "d1"}, std::nullopt, clock_.now()});
  struct Case {
    NotebookMutation mutation;
    std::string device;
    std::string message;
  };
  const std::vector<Case> cases = {
      {blank_name, kRemote, "notebook mutation metadata is invalid"},
      {foreign, "REMOTE-DEVICE", "pulled notebook mutation metadata is invalid"},
      {twice, kRemote, "notebook mutation repeats a document ID"},
  };
  // Taken once for all cases and compared after the loop, so a trace left by any refusal fails the
  // test.
  const auto before = database_state(repo());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto refused = apply_pulled_notebook_mutation(repo(), c.mutation, 1, c.device);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(database_state(repo()), before);
}

}  // namespace
}  // namespace orbel::storage
