#pragma once
// Applying a notebook mutation another device pushed: a notebook created, renamed or deleted,
// or documents moved between notebooks. One write transaction of its own with the mutation's
// receipt and the pull cursor; applying it twice writes nothing the second time.
//
// This device's notebook mutations that the service orders after the pulled one (rows still
// 'local', or pushed with a receipt of a later sequence) win, since every device applies them
// last: a pulled create or rename of a notebook with a local create, rename or
// delete is not applied, and a pulled move skips the documents a local move names. A pulled
// delete always applies: the workspace's documents leave the notebook, and the notebook keeps
// its first deletion.
//
// A mutation that can never apply here is received without effect rather than refused, since a
// refusal would stop every later pull for good: a notebook id that another workspace of this
// database holds is left alone, and a moved document that is missing, of another workspace or
// the target of an import stays where it is (the others move; an archived or deleted one moves
// too, since the moving device saw it active and the devices must not end apart over the order
// of the two). A move into a notebook that is not live here takes its documents out of every
// notebook.
//
// REQUIRES: the caller holds the repository exclusively and no transaction is open on its
// connection.

#include <cstdint>
#include <string_view>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// `mutation` exactly as pulled, still in the pushing device's workspace: it is checked with
// `validate_notebook_mutation` as its device wrote it, and only then rewritten into the
// repository's workspace (the mutation's and its notebook's workspace ids). Refused before any
// transaction with InvalidData "pulled notebook mutation metadata is invalid" unless
// `server_seq` > 0 and `source_device_id` is not blank and is the mutation's deviceId byte for
// byte, then with the errors of `validate_notebook_mutation`. In the transaction: "sync receipt
// collision", "pulled sync sequence contains a gap", database errors. This device's outbox
// entry of the same mutation (if any) is deleted.
StorageStatus apply_pulled_notebook_mutation(DocumentRepository& repository,
                                             NotebookMutation mutation, std::int64_t server_seq,
                                             std::string_view source_device_id);

}  // namespace orbel::storage
