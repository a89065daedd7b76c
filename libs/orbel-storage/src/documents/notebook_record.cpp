// The record declaration of a notebook.

#include "orbel/storage/documents/notebook_record.hpp"

#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using storage::Notebook;

// Declares the JSON form of a notebook once, as a static built on first use, and derives the codec
// from it; notebook mutations embed notebooks in this form. Only deletedAt may be absent, as it is
// for a live notebook, while the other members must be present.
const JsonRecord<Notebook>& notebook_record() {
  using namespace json;
  static const JsonRecord<Notebook> record{"Notebook",
                                           deny_unknown_fields,
                                           required("id", &Notebook::id),
                                           required("workspaceId", &Notebook::workspace_id),
                                           required("name", &Notebook::name),
                                           required("createdAt", &Notebook::created_at),
                                           required("updatedAt", &Notebook::updated_at),
                                           optional("deletedAt", &Notebook::deleted_at)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(Notebook, notebook_record)

}  // namespace orbel::core
