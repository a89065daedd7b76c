#pragma once
// Turning the bytes of one knowledge-source file into chunks of text: the format detection, the
// extraction of PDF (through the isolated worker), DOCX, PPTX, text and Markdown into sections,
// and the section chunker. Touches neither the database nor the file system.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/storage/sources/source_records.hpp"

namespace orbel::desktop::sources {

inline constexpr std::size_t kSourceInputLimit = 52'428'800;
inline constexpr std::size_t kSourceChunkCharacters = 3000;
// Archive limits of DOCX and PPTX: bytes actually decompressed across every entry read for one
// file, and from one entry.
inline constexpr std::uint64_t kArchiveExpansionLimit = 104'857'600;
inline constexpr std::uint64_t kArchiveEntryLimit = 52'428'800;
// A heading longer than this is cut to its longest prefix on a character boundary.
inline constexpr std::size_t kSourceHeadingLimit = 4096;

struct SourceSection {
  std::optional<std::int64_t> page_number;
  std::optional<std::string> heading;
  std::string text;
};

struct ExtractedSourceChunk {
  std::optional<std::int64_t> page_number;
  std::string text;
  std::optional<std::string> heading;
  std::uint64_t ordinal = 0;
  friend bool operator==(const ExtractedSourceChunk&, const ExtractedSourceChunk&) = default;
};

struct SourceIngestError {
  enum class Kind : std::uint8_t {
    UnsupportedFormat,
    TooLarge,
    InvalidUtf8,
    ArchiveExpansionLimit,
    InvalidArchive,
    InvalidXml,
    PdfExtraction,
    PdfTextTooLarge,
    PdfTooManyPages,
    NoExtractableText,
  };
  Kind kind = Kind::NoExtractableText;
  std::string detail;  // InvalidArchive, InvalidXml, PdfExtraction
  friend bool operator==(const SourceIngestError&, const SourceIngestError&) = default;
};

// The user message of the error, e.g. "压缩文档结构无效：{detail}".
std::string source_ingest_error_message(const SourceIngestError& error);

template <class T>
using IngestResult = std::expected<T, SourceIngestError>;

// The blank characters of the source rules (White_Space without U+180E and the like).
bool is_source_blank_char(char32_t c);
bool is_source_blank(std::string_view text);
std::string_view trim_source_blank(std::string_view text);

// CR LF and lone CR to LF, trailing blanks of each line removed, the whole trimmed.
std::string normalize_source_text(std::string_view text);
// Packs each section into chunks of at most 3000 characters (ordinals all 0).
std::vector<ExtractedSourceChunk> chunk_source_sections(std::span<const SourceSection> sections);
// ATX headings of one to six '#' followed by a blank start sections.
std::vector<SourceSection> split_markdown_sections(std::string_view text);

// The format by the extension (ASCII case-insensitive), else by the exact media type.
IngestResult<storage::SourceFileFormat> detect_source_file_format(std::string_view file_name,
                                                                  std::string_view media_type);

// DOCX and PPTX extraction from the bytes of the archive (exposed for tests and benchmarks).
IngestResult<std::vector<SourceSection>> extract_docx_sections(std::string_view bytes);
IngestResult<std::vector<SourceSection>> extract_pptx_sections(std::string_view bytes);

// The whole extraction: a non-empty list of chunks numbered 0, 1, ... or the error.
IngestResult<std::vector<ExtractedSourceChunk>> extract_source_chunks(std::string_view file_name,
                                                                      std::string_view media_type,
                                                                      std::string_view bytes);

}  // namespace orbel::desktop::sources
