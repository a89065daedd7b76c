// The record declaration of a notebook.

#include "orbel/storage/documents/notebook_record.hpp"

#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using storage::Notebook;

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

JsonStatus JsonCodec<Notebook>::read(JsonIn& in, Notebook& out) {
  return notebook_record().read(in, out);
}
void JsonCodec<Notebook>::write(std::string& out, const Notebook& value) {
  notebook_record().write(out, value);
}
JsonValue JsonCodec<Notebook>::to_value(const Notebook& value) {
  return notebook_record().to_value(value);
}

}  // namespace orbel::core
