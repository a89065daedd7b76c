// The document model: record declarations of blocks and documents, and the small helpers.

#include "orbel/core/document/model.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Stored kinds and statuses are read by the value-tree rules whatever they are read from, so a
// refusal names the JSON type found (a number never stands for a kind); inside a one-key object
// only null is taken, {"name":{}} is refused.
constexpr JsonEnumOptions kEnumOptions{.text_by_value_rules = true};

// The position of a name is the numeric value of its BlockKind, which block_kind_from_name()
// relies on when it casts an index back. Names must follow the enumerator order, and since they
// also enter the block hashes, renaming one changes those hashes.
const JsonEnum<BlockKind>& block_kind_enum() {
  static const JsonEnum<BlockKind> kinds{{"paragraph", "heading1", "heading2", "heading3",
                                          "heading4", "heading5", "heading6", "unorderedListItem",
                                          "orderedListItem", "todo", "quote", "codeBlock", "table",
                                          "thematicBreak", "image", "fileReference"},
                                         kEnumOptions};
  return kinds;
}

// Positions stand for DocumentStatus values in the same way, so a new status goes where its
// enumerator is.
const JsonEnum<DocumentStatus>& document_status_enum() {
  static const JsonEnum<DocumentStatus> statuses({"active", "archived", "deleted"},
                                                 kEnumOptions);
  return statuses;
}

// Holds what a block says, without its id, version or hash. Input may lack "properties" and the
// three optional members, but not "kind" or "content".
const JsonRecord<BlockContent>& block_content_record() {
  using namespace json;
  static const JsonRecord<BlockContent> record{
      "BlockContent",
      required("kind", &BlockContent::kind),
      required("content", &BlockContent::content),
      defaulted("properties", &BlockContent::properties),
      optional("originalMarkdown", &BlockContent::original_markdown),
      optional("markdownSource", &BlockContent::markdown_source),
      optional("body", &BlockContent::body)};
  return record;
}

// Has the members of BlockContent plus identity, version and hash. The stored hash is read as
// given: nothing here computes it again or compares it with the content.
const JsonRecord<Block>& block_record() {
  using namespace json;
  static const JsonRecord<Block> record{"Block",
                                        required("id", &Block::id),
                                        required("kind", &Block::kind),
                                        required("content", &Block::content),
                                        defaulted("properties", &Block::properties),
                                        required("version", &Block::version),
                                        required("contentHash", &Block::content_hash),
                                        optional("originalMarkdown", &Block::original_markdown),
                                        optional("markdownSource", &Block::markdown_source),
                                        optional("body", &Block::body)};
  return record;
}

// "isFavorite" may be absent from the input, while "blocks" must be there even when the document
// has none.
const JsonRecord<Document>& document_record() {
  using namespace json;
  static const JsonRecord<Document> record{
      "Document",
      required("id", &Document::id),
      required("workspaceId", &Document::workspace_id),
      optional("parentDocumentId", &Document::parent_document_id),
      optional("notebookId", &Document::notebook_id),
      required("title", &Document::title),
      required("revision", &Document::revision),
      required("status", &Document::status),
      defaulted("isFavorite", &Document::is_favorite),
      required("blocks", &Document::blocks),
      required("createdAt", &Document::created_at),
      required("updatedAt", &Document::updated_at)};
  return record;
}

// Repeats the declarations of Document except for "blocks" and "createdAt". Keys shared by both
// are spelled twice, so a renamed key has to be changed in both records.
const JsonRecord<DocumentSummary>& document_summary_record() {
  using namespace json;
  static const JsonRecord<DocumentSummary> record{
      "DocumentSummary",
      required("id", &DocumentSummary::id),
      required("workspaceId", &DocumentSummary::workspace_id),
      optional("parentDocumentId", &DocumentSummary::parent_document_id),
      optional("notebookId", &DocumentSummary::notebook_id),
      required("title", &DocumentSummary::title),
      required("revision", &DocumentSummary::revision),
      required("status", &DocumentSummary::status),
      defaulted("isFavorite", &DocumentSummary::is_favorite),
      required("updatedAt", &DocumentSummary::updated_at)};
  return record;
}

}  // namespace

std::string_view block_kind_name(BlockKind kind) { return block_kind_enum().name_of(kind); }

// An unknown name gives nullopt and no fallback kind, so the caller decides what to do with it.
std::optional<BlockKind> block_kind_from_name(std::string_view name) {
  auto index = block_kind_enum().index_of(name);
  if (!index) return std::nullopt;
  // Valid because the index comes from the table, whose order is that of the enumerators.
  return static_cast<BlockKind>(*index);
}

std::string_view document_status_name(DocumentStatus status) {
  return document_status_enum().name_of(status);
}

std::optional<DocumentStatus> document_status_from_name(std::string_view name) {
  auto index = document_status_enum().index_of(name);
  if (!index) return std::nullopt;
  return static_cast<DocumentStatus>(*index);
}

// The values are given by position, so their order must follow the member order of BlockContent.
// Two neighbours of the same type could be swapped without a compile error.
BlockContent block_content_of(const Block& block) {
  return BlockContent{
      block.kind, block.content, block.properties, block.original_markdown, block.markdown_source,
      block.body};
}

// A linear search that returns the first match, or null when no block has the id. The pointer
// leads into document.blocks, so it must not be used after blocks are added, removed or moved
// there.
const Block* find_block(const Document& document, std::string_view id) {
  for (const Block& block : document.blocks) {
    if (block.id == id) return &block;
  }
  return nullptr;
}

// Gives write access to the block in place. A change made through it does not update the block's
// version or content hash; that is left to the caller.
Block* find_block(Document& document, std::string_view id) {
  for (Block& block : document.blocks) {
    if (block.id == id) return &block;
  }
  return nullptr;
}

// Also filled by position, in the member order of DocumentSummary. The result is a snapshot that
// does not follow later changes to the document.
DocumentSummary document_summary_of(const Document& document) {
  return DocumentSummary{document.id,          document.workspace_id, document.parent_document_id,
                         document.notebook_id, document.title,        document.revision,
                         document.status,      document.is_favorite,  document.updated_at};
}

// ---- codecs -------------------------------------------------------------------------------------

JsonStatus JsonCodec<Timestamp>::read(JsonIn& in, Timestamp& out) {
  std::string text;
  ORBEL_TRY(in.read_string(text, "an RFC 3339 formatted date and time string"));
  auto parsed = parse_rfc3339(text);
  // Turns the parser's message into a JSON error through the reader. The output is assigned only
  // after a successful parse, so a refused text leaves it as it was.
  if (!parsed) return std::unexpected(in.custom(parsed.error()));
  out = *parsed;
  return {};
}
void JsonCodec<Timestamp>::write(std::string& out, const Timestamp& value) {
  // Uses the same formatter as to_value(), so a time has one spelling in written text and in a
  // value tree.
  write_json_string(out, format_rfc3339_auto(value));
}
JsonValue JsonCodec<Timestamp>::to_value(const Timestamp& value) {
  return JsonValue(format_rfc3339_auto(value));
}

// Each line ties a type to the function that returns its declaration, so a new member is added in
// the record above and not here.
ORBEL_DEFINE_JSON_CODEC(BlockKind, block_kind_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentStatus, document_status_enum)
ORBEL_DEFINE_JSON_CODEC(BlockContent, block_content_record)
ORBEL_DEFINE_JSON_CODEC(Block, block_record)
ORBEL_DEFINE_JSON_CODEC(Document, document_record)
ORBEL_DEFINE_JSON_CODEC(DocumentSummary, document_summary_record)

}  // namespace orbel::core
