// Sections, the chunker, Markdown, format detection and the extraction by format.

#include "sources/source_ingest_internal.hpp"

#include <algorithm>

#include "orbel/core/base/text.hpp"
#include "sources/pdf_client_internal.hpp"

namespace orbel::desktop::sources {

namespace {

using storage::SourceFileFormat;

// The scalar at `i` and its length; invalid bytes count as one non-blank unit each.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t i) {
  if (auto decoded = core::decode_utf8_at(text, i)) return {decoded->scalar, decoded->length};
  // The length of 1 lets every loop that steps by it move past a bad byte, and U+FFFD is not in
  // the blank set, so trimming stops there.
  return {0xFFFD, 1};
}

// Only A to Z change; the bytes of multi-byte UTF-8 characters lie outside that range and pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte offset after `count` scalars from `from` (or the end).
std::size_t advance_scalars(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t i = from;
  while (count > 0 && i < text.size()) {
    i += scalar_at(text, i).second;
    --count;
  }
  return i;
}

// The limit counts bytes, not characters. A heading of three-byte characters keeps 1365 of them
// (4095 bytes), because byte 4096 would fall inside the next one.
std::string cut_heading(std::string heading) {
  if (heading.size() > kSourceHeadingLimit) {
    heading.resize(core::floor_char_boundary(heading, kSourceHeadingLimit));
  }
  return heading;
}

// The ordinal stays 0 here; extract_source_chunks numbers the chunks once the blank ones are gone.
void emit(std::vector<ExtractedSourceChunk>& out, const SourceSection& section, std::string text,
          const std::optional<std::string>& heading) {
  out.push_back(ExtractedSourceChunk{section.page_number, std::move(text), heading, 0});
}

}  // namespace

std::string source_ingest_error_message(const SourceIngestError& error) {
  using K = SourceIngestError::Kind;
  switch (error.kind) {
    case K::UnsupportedFormat:
      return "不支持的文件格式；请选择 PDF、DOCX、PPTX、TXT 或 Markdown";
    case K::TooLarge:
      return "文件超过 50 MiB 限制";
    case K::InvalidUtf8:
      return "文件不是有效的 UTF-8 文本";
    case K::ArchiveExpansionLimit:
      return "压缩文档展开后超过安全限制";
    case K::InvalidArchive:
      return "压缩文档结构无效：" + error.detail;
    case K::InvalidXml:
      return "文档 XML 无效：" + error.detail;
    case K::PdfExtraction:
      return "PDF 文本提取失败：" + error.detail;
    case K::PdfTextTooLarge:
      return "PDF 提取文本超过 16 MiB 限制";
    case K::PdfTooManyPages:
      return "PDF 页数超过 10000 页限制";
    case K::NoExtractableText:
      return "文件中没有可提取的文本";
  }
  // Reached only for a value outside the enumerators. With no default case, a compiler can warn
  // when a new kind lacks its message.
  return {};
}

// Takes a decoded scalar, never a raw byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters. Line feeds count as blank, while U+200B and U+FEFF do not.
bool is_source_blank_char(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Empty text counts as blank.
bool is_source_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = scalar_at(text, i);
    if (!is_source_blank_char(c)) return false;
    i += n;
  }
  return true;
}

namespace {

std::string_view trim_end_blank(std::string_view text) {
  // Walk forward remembering the end of the last non-blank scalar: UTF-8 is not walked backwards.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = scalar_at(text, i);
    i += n;
    if (!is_source_blank_char(c)) end = i;
  }
  // Text of blanks alone leaves end at 0 and gives an empty view.
  return text.substr(0, end);
}

std::string_view trim_start_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = scalar_at(text, i);
    if (!is_source_blank_char(c)) break;
    i += n;
  }
  return text.substr(i);
}

}  // namespace

// The result is a view into the caller's storage and must not outlive it.
std::string_view trim_source_blank(std::string_view text) {
  return trim_end_blank(trim_start_blank(text));
}

// The first pass unifies the line ends, the second trims each line's end. "a \r\n\r\n b\r" becomes
// "a\n\n b": the indent of an inner line stays. A line holding only spaces becomes empty, and so
// forms the "\n\n" on which chunk_source_sections splits.
std::string normalize_source_text(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified.push_back('\n');
      // Skipping the LF of a CR LF pair keeps it one line end; two would read as a paragraph
      // break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(unified.size());
  std::string_view rest = unified;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf);
    if (!first) out.push_back('\n');
    first = false;
    out.append(trim_end_blank(line));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return std::string(trim_source_blank(out));
}

// Packs paragraphs greedily in order and starts afresh for each section, so no chunk spans two.
// Paragraphs of 1000, 1500 and 600 characters give a chunk of 2502 (1000 + 2 + 1500) and one of
// 600, since 2502 + 2 + 600 is over 3000.
std::vector<ExtractedSourceChunk> chunk_source_sections(std::span<const SourceSection> sections) {
  std::vector<ExtractedSourceChunk> out;
  for (const SourceSection& section : sections) {
    std::optional<std::string> heading;
    if (section.heading) heading = cut_heading(*section.heading);
    const std::string text = normalize_source_text(section.text);
    if (text.empty()) {
      // A section with a heading but no body still yields a chunk, with the heading as its text,
      // so that its words are not lost.
      if (section.heading && !is_source_blank(*section.heading)) {
        emit(out, section, *section.heading, heading);
      }
      continue;
    }
    std::string buffer;
    std::size_t buffer_chars = 0;
    std::string_view rest = text;
    while (true) {
      const std::size_t cut = rest.find("\n\n");
      const std::string_view piece = cut == std::string_view::npos ? rest : rest.substr(0, cut);
      const std::size_t piece_chars = core::utf8_scalar_count(piece);
      // The 2 is the "\n\n" that would join this piece to the buffer. The test comes before
      // appending, so a paragraph that does not fit opens the next chunk whole.
      if (!buffer.empty() && buffer_chars + 2 + piece_chars > kSourceChunkCharacters) {
        emit(out, section, std::move(buffer), heading);
        // A moved-from string has an unspecified value, so it must be cleared before it is filled
        // again.
        buffer.clear();
        buffer_chars = 0;
      }
      if (piece_chars > kSourceChunkCharacters) {
        if (!buffer.empty()) {
          emit(out, section, std::move(buffer), heading);
          buffer.clear();
          buffer_chars = 0;
        }
        // A paragraph over the limit is sliced by character count, without regard to words: 7000
        // characters give 3000, 3000 and 1000. The last slice is not joined with the paragraph
        // that follows.
        for (std::size_t at = 0; at < piece.size();) {
          const std::size_t end = advance_scalars(piece, at, kSourceChunkCharacters);
          emit(out, section, std::string(piece.substr(at, end - at)), heading);
          at = end;
        }
      } else {
        // Putting back the separator that the split removed keeps the spacing inside a chunk as it
        // was in the normalized text.
        if (!buffer.empty()) {
          buffer += "\n\n";
          buffer_chars += 2;
        }
        buffer.append(piece);
        buffer_chars += piece_chars;
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 2);
    }
    if (!buffer.empty()) emit(out, section, std::move(buffer), heading);
  }
  return out;
}

namespace {

// Closes the section gathered so far and empties the line list for the next one. Nothing is stored
// when both text and heading are blank, as when a document opens with a heading; a heading without
// text is kept.
void flush_source_section(std::vector<SourceSection>& sections,
                          const std::optional<std::string>& heading,
                          std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(lines[i]);
  }
  lines.clear();
  std::string text = normalize_source_text(joined);
  if (text.empty() && (!heading || is_source_blank(*heading))) return;
  sections.push_back(SourceSection{std::nullopt, heading, std::move(text)});
}

}  // namespace

// Each heading closes the section before it, so "intro\n# A\nx" gives "intro" without a heading,
// then "x" under "A". Heading levels are not recorded. The collected lines are views into the
// input, joined only on flushing.
std::vector<SourceSection> split_markdown_sections(std::string_view text) {
  std::vector<SourceSection> sections;
  std::optional<std::string> heading;
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_source_blank(line);
    std::size_t hashes = 0;
    while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
    bool is_heading = false;
    // "#tag" and seven hashes stay ordinary text. So does a line of hashes alone, because trimming
    // has already removed any blank after them.
    if (hashes >= 1 && hashes <= 6 && hashes < trimmed.size()) {
      is_heading = is_source_blank_char(scalar_at(trimmed, hashes).first);
    }
    if (is_heading) {
      flush_source_section(sections, heading, lines);
      heading = std::string(trim_source_blank(trimmed.substr(hashes)));
    } else {
      lines.push_back(line);
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // No heading follows the last section, so it is flushed here.
  flush_source_section(sections, heading, lines);
  return sections;
}

// A known extension wins over the media type: "a.PDF" sent as "text/plain" is Pdf. An unknown or
// absent extension falls through to the media type, so "notes.log" sent as "text/plain" is Text.
IngestResult<SourceFileFormat> detect_source_file_format(std::string_view file_name,
                                                         std::string_view media_type) {
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = ascii_lower(file_name.substr(dot + 1));
    if (extension == "pdf") return SourceFileFormat::Pdf;
    if (extension == "docx") return SourceFileFormat::Docx;
    if (extension == "pptx") return SourceFileFormat::Pptx;
    if (extension == "txt" || extension == "text") return SourceFileFormat::Text;
    if (extension == "md" || extension == "mdown" || extension == "markdown") {
      return SourceFileFormat::Markdown;
    }
  }
  if (media_type == "application/pdf") return SourceFileFormat::Pdf;
  if (media_type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") {
    return SourceFileFormat::Docx;
  }
  if (media_type == "application/vnd.openxmlformats-officedocument.presentationml.presentation") {
    return SourceFileFormat::Pptx;
  }
  if (media_type == "text/plain") return SourceFileFormat::Text;
  if (media_type == "text/markdown" || media_type == "text/x-markdown") {
    return SourceFileFormat::Markdown;
  }
  return std::unexpected(SourceIngestError{SourceIngestError::Kind::UnsupportedFormat, {}});
}

IngestResult<std::vector<ExtractedSourceChunk>> extract_source_chunks(std::string_view file_name,
                                                                      std::string_view media_type,
                                                                      std::string_view bytes) {
  using K = SourceIngestError::Kind;
  // Tested before any parsing; a file of exactly the limit is accepted.
  if (bytes.size() > kSourceInputLimit) return std::unexpected(SourceIngestError{K::TooLarge, {}});
  auto format = ORBEL_TRY(detect_source_file_format(file_name, media_type));
  std::vector<ExtractedSourceChunk> chunks;
  switch (format) {
    case SourceFileFormat::Pdf: {
      // The worker's result is already in chunks, so it does not pass through
      // chunk_source_sections here.
      auto pdf = ORBEL_TRY(parse_pdf_in_worker(bytes));
      chunks = std::move(pdf);
      break;
    }
    case SourceFileFormat::Docx:
    case SourceFileFormat::Pptx: {
      auto sections = ORBEL_TRY(format == SourceFileFormat::Docx ? extract_docx_sections(bytes)
                                                                 : extract_pptx_sections(bytes));
      chunks = chunk_source_sections(sections);
      break;
    }
    case SourceFileFormat::Text:
    case SourceFileFormat::Markdown: {
      // The chunker would accept bad bytes as one character each, so invalid text has to be
      // refused here.
      if (!core::is_valid_utf8(bytes))
        return std::unexpected(SourceIngestError{K::InvalidUtf8, {}});
      if (format == SourceFileFormat::Text) {
        const SourceSection whole{std::nullopt, std::nullopt, std::string(bytes)};
        chunks = chunk_source_sections(std::span(&whole, 1));
      } else {
        chunks = chunk_source_sections(split_markdown_sections(bytes));
      }
      break;
    }
  }
  // Slicing a long paragraph can leave a chunk of nothing but spaces. Removal must come before the
  // empty check and the numbering, so that ordinals run from 0 without gaps.
  std::erase_if(chunks, [](const ExtractedSourceChunk& c) { return is_source_blank(c.text); });
  if (chunks.empty()) return std::unexpected(SourceIngestError{K::NoExtractableText, {}});
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].ordinal = i;
  return chunks;
}

}  // namespace orbel::desktop::sources
