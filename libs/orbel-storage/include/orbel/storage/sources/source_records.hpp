#pragma once
// Knowledge-source files and their chunks as the guest claim moves them: the `SourceFile` and
// `SourceChunk` records (rows of source_files and source_chunks) and the row reads and inserts
// that a claim bundle and its import need. The knowledge-source commands proper (adding,
// parsing, the library) are not here.
//
// Stored forms: enumerations as the texts source_rules.hpp names; timestamps as RFC 3339 UTC
// with nine fraction digits and a Z (read in any RFC 3339 form). Row operations open no
// transaction and run inside the caller's when it has one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// The records and their rules belong to the core (source_rules.hpp); storage applies them to
// every row it writes or reads.
using core::SourceChunk;
using core::SourceExtractionStrategy;
using core::SourceFile;
using core::SourceFileFormat;
using core::SourceLifecycle;
using core::SourceParseStatus;
using core::source_chunk_content_hash;
using core::source_chunk_set_hash;
using core::validate_source_chunk;
using core::validate_source_file_record;

// The source file `id`, or none. InvalidData "unknown persisted {kind} {text}" for a stored
// enumeration text outside its list (kinds "source format", "source lifecycle", "source parse
// status", "source extraction strategy"), "invalid timestamp: ..." for a time, the Domain error
// of `validate_source_file_record` for a row that breaks the record rules; Sqlite else.
StorageResult<std::optional<SourceFile>> load_source_file(Connection& conn, std::string_view id);

// The chunks of `source_file_id` by ascending ordinal (none for an unknown file).
StorageResult<std::vector<SourceChunk>> list_source_file_chunks(Connection& conn,
                                                                std::string_view source_file_id);

// Every source file of the workspace, read and checked as `load_source_file` reads one, by
// ascending id; and every chunk of those files, by file id, then ordinal. One statement each.
StorageResult<std::vector<SourceFile>> list_workspace_source_files(Connection& conn,
                                                                   std::string_view workspace_id);
StorageResult<std::vector<SourceChunk>> list_workspace_source_chunks(
    Connection& conn, std::string_view workspace_id);

// Inserts the record's row / the chunk's row as they are; the schema's refusals (an id that
// exists, a missing workspace or file, a CHECK) are Sqlite.
StorageStatus insert_source_file_row(Connection& conn, const SourceFile& file);
StorageStatus insert_source_chunk_row(Connection& conn, const SourceChunk& chunk);

}  // namespace orbel::storage
