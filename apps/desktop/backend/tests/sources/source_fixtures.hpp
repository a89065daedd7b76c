/*
 * Builds small documents as byte strings, so that a test can feed an extractor input whose content
 * it knows. The PDF builder collects numbered objects first and joins them at the end, because the
 * cross-reference table needs the byte offset of each one. The XML helpers return a single part as
 * text; the caller pairs it with an entry name and hands the list to the ZIP builder. They insert
 * text as it stands, so entities and markup in an argument reach the part unchanged. The functions
 * share no state, and the ZIP builder alone touches the disk, at a path the caller picks.
 */
#pragma once
// Source files made by the tests: PDFs written by hand (one text line per page, Helvetica),
// ZIP archives written with libzip (DOCX and PPTX parts), and the upload envelope.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orbel::desktop::testing {

// Escapes a text for a PDF literal string.
inline std::string pdf_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A bare parenthesis could end the literal early and a backslash would start an escape, so
    // a(b) is written as a\(b\).
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A PDF whose page i shows the lines of pages[i] (each line 14 points below the previous).
// With `high_codes`, the byte 0x80 + k of a line is the character high_codes[k] (through a
// ToUnicode map), and every code is 556 units wide.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages,
                            const std::vector<char32_t>& high_codes = {}) {
  std::vector<std::string> objects;
  const std::size_t page_count = pages.size();
  // 1 catalog, 2 pages, 3 font, then per page: page object, content stream.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 4 + 2i and its content is 5 + 2i, so two pages give "4 0 R 6 0 R ". The order
  // of the push_back calls below must keep to these numbers.
  for (std::size_t i = 0; i < page_count; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) +
                    " >>");
  // The character map comes after the last content stream: with two pages, objects 4 to 7 are
  // taken and the map is 8. It must therefore be pushed last.
  const std::size_t cmap_object = 4 + 2 * page_count;
  if (high_codes.empty()) {
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  } else {
    std::string widths;
    // One width for each code from /FirstChar to /LastChar, 224 in all; the array has to match
    // that range.
    for (int code = 32; code <= 255; ++code) widths += "556 ";
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 "
                      "/LastChar 255 /Widths [" + widths + "] /ToUnicode " +
                      std::to_string(cmap_object) + " 0 R >>");
  }
  for (std::size_t i = 0; i < page_count; ++i) {
    std::string content = "BT /F1 12 Tf 72 740 Td 14 TL\n";
    for (const std::string& line : pages[i]) content += "(" + pdf_literal(line) + ") Tj T*\n";
    content += "ET\n";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    // /Length counts the bytes between "stream\n" and "endstream", the last line feed included.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "endstream");
  }
  if (!high_codes.empty()) {
    std::string map;
    std::size_t entries = 0;
    char line[32];
    // Printable ASCII maps to itself, so plain text still extracts once a map is present.
    for (int code = 32; code < 127; ++code) {
      std::snprintf(line, sizeof line, "<%02X> <%04X>\n", code, code);
      map += line;
      ++entries;
    }
    for (std::size_t k = 0; k < high_codes.size(); ++k) {
      // The source code is one byte, which allows k up to 127; the target is four hex digits, one
      // UTF-16 unit.
      std::snprintf(line, sizeof line, "<%02zX> <%04X>\n", 0x80 + k,
                    static_cast<unsigned>(high_codes[k]));
      map += line;
      ++entries;
    }
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Fixture def "
        "/CMapType 2 def 1 begincodespacerange <00> <FF> endcodespacerange\n" +
        std::to_string(entries) + " beginbfchar\n" + map +
        "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
    objects.push_back("<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap +
                      "endstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so the table has one entry more than there are objects.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // An entry is exactly 20 bytes, the space before the line feed included; readers find entry n
    // by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A ZIP archive of `entries` (name, content), deflated, written through a temporary file.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                            const std::string& scratch_path) {
  std::remove(scratch_path.c_str());
  int error = 0;
  zip_t* archive = zip_open(scratch_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it in zip_close, so
    // `entries` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  // The archive is written here, not by the add calls, so the file can be read back only after
  // this succeeds.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(scratch_path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::remove(scratch_path.c_str());
  return bytes.str();
}

inline std::string docx_document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         body + "</w:body></w:document>";
}
inline std::string docx_paragraph(const std::string& text, const std::string& style = {}) {
  std::string p = "<w:p>";
  // Without a style the properties element is left out, which makes an ordinary body paragraph.
  if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return p + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}
inline std::string pptx_slide(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const std::string& p : paragraphs) body += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>"
         "<p:sp><p:txBody>" +
         body + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// The upload envelope: the 4-byte big-endian length, the header, the file bytes.
inline std::string envelope(const std::string& header, const std::string& file) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(header.size());
  // Highest byte first: a header of 300 bytes gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + header + file;
}

}  // namespace orbel::desktop::testing
