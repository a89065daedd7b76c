#pragma once
// Reading a document back from a JSON value another device wrote (a document snapshot's
// `document` member), and the two block-kind readers other records use.
//
// The readers check shape and value types only; block content, hashes, revisions and ids are
// the storage layer's to validate before it writes.

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_error.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::documents {

// Reads a `Document` from an already parsed value:
// - an object by its keys (any order; keys other than the eleven of the record are ignored with
//   their values). Required: id, workspaceId, title, revision, status, blocks, createdAt,
//   updatedAt; the first of these missing, in this order, is "missing field `x`".
//   parentDocumentId and notebookId read null and absence as none; isFavorite defaults to false
//   but refuses null;
// - an array of exactly eleven values in the written order (id first, updatedAt last);
//   fewer: "invalid length N, expected struct Document with 11 elements"; more: "invalid
//   length N, expected fewer elements in array";
// - anything else: "invalid type: ..., expected struct Document".
// revision must be an integer within i64 (3.0 and 9223372036854775808 are refused); status is
// "active", "archived" or "deleted", exactly, or {"name":null}; timestamps are RFC 3339 with an
// offset, kept in UTC. The first failing value ends the read. A document written by
// `core::to_json_string` reads back equal to itself.
core::JsonResult<core::Document> document_from_json_value(const core::JsonValue& value);

// A block kind from a parsed value: one of the sixteen names, exactly ("heading3"), or an object
// with that name as its only key and null as its value. Other names: "unknown variant `x`,
// expected one of ..."; an object with another number of keys: "invalid value: map, expected
// map with a single key"; a non-null value inside: "invalid type: ..., expected unit"; any
// other type: "invalid type: ..., expected string or map".
core::JsonResult<core::BlockKind> block_kind_from_json_value(const core::JsonValue& value);

// The same rule, reading one value at `in`'s position (text: the closing brace must follow the
// object's null). An optional kind read from text takes null as absent and otherwise comes here
// (`JsonCodec<std::optional<BlockKind>>`).
core::JsonStatus read_block_kind(core::JsonIn& in, core::BlockKind& out);

}  // namespace orbel::desktop::documents
