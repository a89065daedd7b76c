#pragma once
// The JSON forms of a source file and of a chunk, as the task detail answers them to the front
// end and the guest claim bundle's digest hashes them:
//   SourceFile  {"id","workspaceId","fileName","mediaType","format","byteSize","contentHash",
//                "modifiedAt","lifecycle"[,"removedFromLibraryAt"],"parseStatus"
//                [,"extractionStrategy"][,"parseError"],"localPath","chunkCount"
//                [,"chunkSetHash"],"createdAt","updatedAt"}
//   SourceChunk {"id","sourceFileId","ordinal"[,"heading"][,"pageNumber"],"text","contentHash"}
// Compact, members in this order, absent optional members left out; enumerations as the texts of
// source_repository.hpp; times as in orbel/core/document/model.hpp.

#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/sources/source_records.hpp"

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(SourceFileFormat)
ORBEL_DECLARE_JSON_CODEC(SourceLifecycle)
ORBEL_DECLARE_JSON_CODEC(SourceExtractionStrategy)
ORBEL_DECLARE_JSON_CODEC(SourceFile)
ORBEL_DECLARE_JSON_CODEC(SourceChunk)
}  // namespace orbel::core
