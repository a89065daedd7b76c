#pragma once
// Reading an exported package back in tests: its parts by name (libzip over the bytes) and their
// XML (pugixml, which matches prefixed names such as "w:p" as they are written).

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "orbel/core/document/model.hpp"
#include "orbel/core/markdown/markdown.hpp"

namespace orbel::desktop::testing {

// Every part of the ZIP `bytes`, by name; empty when it does not open.
inline std::map<std::string, std::string> unzip_parts(std::string_view bytes) {
  std::map<std::string, std::string> parts;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive =
      source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    ADD_FAILURE() << "the package is not a ZIP archive";
    return parts;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    std::string data(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_fread(file, data.data(), stat.size);
    zip_fclose(file);
    EXPECT_EQ(read, static_cast<zip_int64_t>(stat.size)) << stat.name;
    parts.emplace(stat.name, std::move(data));
  }
  zip_close(archive);
  return parts;
}

// A parsed XML part; fails the test when it is not well-formed.
inline std::unique_ptr<pugi::xml_document> parse_xml(const std::string& text,
                                                     std::string_view what) {
  auto document = std::make_unique<pugi::xml_document>();
  const auto result = document->load_buffer(text.data(), text.size());
  EXPECT_TRUE(result) << what << ": " << result.description() << " at " << result.offset;
  return document;
}

// The concatenated w:t texts of an element, with "\n" for each w:br.
inline void append_run_text(std::string& out, const pugi::xml_node& node) {
  for (const auto& child : node.children()) {
    const std::string_view name = child.name();
    if (name == "w:br") {
      out += "\n";
    } else if (name == "w:t") {
      out += child.text().get();
    } else {
      append_run_text(out, child);
    }
  }
}
inline std::string run_text(const pugi::xml_node& node) {
  std::string out;
  append_run_text(out, node);
  return out;
}

// A document of the blocks of `markdown`.
inline core::Document document_of(std::string_view markdown, std::string title = "Doc") {
  core::Document document;
  document.id = "doc-1";
  document.workspace_id = "ws-1";
  document.title = std::move(title);
  document.revision = 3;
  if (markdown.empty()) return document;  // no blocks at all, not one empty paragraph
  auto blocks = core::parse_markdown_blocks(markdown);
  EXPECT_TRUE(blocks) << markdown;
  if (blocks) document.blocks = std::move(*blocks);
  return document;
}

}  // namespace orbel::desktop::testing
