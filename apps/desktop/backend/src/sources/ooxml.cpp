// DOCX and PPTX: ZIP archives of XML, read from memory (libzip) and walked as XML (pugixml).
//
// Nothing is ever written to disk. Entries are looked up by exact name only, so a path in an
// entry name can never lead anywhere. Every byte decompressed for one file counts against one
// running total, whatever the archive declares, so neither deferred sizes nor many small, highly
// compressed entries can make the application inflate more than the limit.

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <pugixml.hpp>

#include "orbel/core/base/text.hpp"
#include "sources/source_ingest_internal.hpp"

namespace orbel::desktop::sources {

namespace {

using K = SourceIngestError::Kind;

std::unexpected<SourceIngestError> fail(K kind, std::string detail = {}) {
  return std::unexpected(SourceIngestError{kind, std::move(detail)});
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// One archive held in memory, with the running total of decompressed bytes.
class SourceArchive {
 public:
  static IngestResult<SourceArchive> open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return fail(K::InvalidArchive, std::move(text));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
      zip_source_free(source);
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return fail(K::InvalidArchive, std::move(text));
    }
    zip_error_fini(&error);
    SourceArchive opened(archive);
    // The declared total, before anything is decompressed. The central directory always states
    // sizes; the running total below holds whether they are honest or not.
    std::uint64_t declared = 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0) {
        return fail(K::InvalidArchive, zip_strerror(archive));
      }
      if ((stat.valid & ZIP_STAT_SIZE) != 0) {
        declared += stat.size;
        if (declared > kArchiveExpansionLimit) return fail(K::ArchiveExpansionLimit);
      }
    }
    return opened;
  }

  std::vector<std::string> entry_names() const {
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      names.emplace_back(name == nullptr ? "" : name);
    }
    return names;
  }

  // The decompressed bytes of the entry named exactly `name`.
  IngestResult<std::string> read(const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return fail(K::InvalidArchive, "missing entry " + name);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
      return fail(K::InvalidArchive, zip_strerror(archive_.get()));
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > kArchiveEntryLimit) {
      return fail(K::ArchiveExpansionLimit);
    }
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
        stat.comp_method != ZIP_CM_DEFLATE) {
      return fail(K::InvalidArchive, "unsupported compression method in " + name);
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
      return fail(K::InvalidArchive, "encrypted entry " + name);
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) return fail(K::InvalidArchive, zip_strerror(archive_.get()));
    std::string out;
    char buffer[64 * 1024];
    while (true) {
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) return fail(K::InvalidArchive, zip_file_strerror(file.get()));
      if (n == 0) break;
      const auto got = static_cast<std::uint64_t>(n);
      expanded_ += got;
      if (out.size() + got > kArchiveEntryLimit || expanded_ > kArchiveExpansionLimit) {
        return fail(K::ArchiveExpansionLimit);
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  explicit SourceArchive(zip_t* archive) : archive_(archive) {}
  std::unique_ptr<zip_t, ZipCloser> archive_;
  std::uint64_t expanded_ = 0;
};

std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Resolves the predefined entities and numeric character references of `raw`; anything else
// after an ampersand is an undefined entity. pugixml is run without its own unescaping so that
// an undefined entity is refused instead of kept as text.
std::expected<void, std::string> unescape_into(std::string& out, std::string_view raw) {
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out.push_back(raw[i++]);
      continue;
    }
    const std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::unexpected("bad escape");
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::unexpected("invalid character reference &" + std::string(name) + ";");
      }
      core::append_utf8(out, value);
    } else {
      return std::unexpected("undefined entity &" + std::string(name) + ";");
    }
    i = semi + 1;
  }
  return {};
}

struct XmlParagraph {
  std::string text;
  std::optional<std::string> style;
};

// The unescaped value of the element's "val" attribute, or no style when it has none. False,
// with `error` set, for a bad escape in the value.
bool read_style_value(const pugi::xml_node& element, std::optional<std::string>& style,
                      std::string& error) {
  style.reset();
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    if (local_name(attribute.name()) == "val") {
      std::string value;
      if (auto ok = unescape_into(value, attribute.value()); !ok) {
        error = ok.error();
        return false;
      }
      style = std::move(value);
      return true;
    }
  }
  return true;
}

// The paragraphs of one XML part, walked without recursion (a deeply nested part cannot exhaust
// the stack).
IngestResult<std::vector<XmlParagraph>> extract_xml_paragraphs(std::string xml,
                                                               std::string_view style_element) {
  pugi::xml_document document;
  const unsigned options =
      (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_escapes & ~pugi::parse_eol;
  const pugi::xml_parse_result parsed =
      document.load_buffer_inplace(xml.data(), xml.size(), options, pugi::encoding_auto);
  if (!parsed) {
    return fail(K::InvalidXml,
                std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  }
  std::vector<XmlParagraph> paragraphs;
  std::size_t depth = 0;
  bool in_text = false;
  std::string buffer;
  std::optional<std::string> style;

  auto on_start = [&](const pugi::xml_node& node) -> IngestResult<void> {
    const std::string_view name = local_name(node.name());
    if (name == "p") {
      if (depth == 0) {
        buffer.clear();
        style.reset();
      }
      ++depth;
      return {};
    }
    if (depth == 0) return {};
    if (name == "t") {
      in_text = true;
    } else if (!style_element.empty() && name == style_element) {
      std::string error;
      if (!read_style_value(node, style, error)) return fail(K::InvalidXml, error);
    } else if (!node.first_child()) {
      if (name == "br") buffer.push_back('\n');
      if (name == "tab") buffer.push_back('\t');
    }
    return {};
  };
  auto on_end = [&](const pugi::xml_node& node) {
    const std::string_view name = local_name(node.name());
    if (name == "t") {
      in_text = false;
    } else if (name == "p" && depth > 0) {
      if (depth == 1) {
        std::string text = normalize_source_text(buffer);
        if (!text.empty()) paragraphs.push_back(XmlParagraph{std::move(text), std::move(style)});
        style.reset();
      }
      --depth;
    }
  };

  pugi::xml_node node = document.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      ORBEL_TRY(on_start(node));
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      on_end(node);
    } else if (node.type() == pugi::node_pcdata && depth > 0 && in_text) {
      const std::size_t before = buffer.size();
      if (auto ok = unescape_into(buffer, node.value()); !ok)
        return fail(K::InvalidXml, ok.error());
      // The reader passes bytes through undecoded; text that is not UTF-8 must end here as the
      // document's own fault, not reach the database.
      if (!core::is_valid_utf8(std::string_view(buffer).substr(before))) {
        return fail(K::InvalidXml, "text that is not valid UTF-8");
      }
    }
    // Next: the sibling, else climb, ending each element left behind.
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (!node || node.type() == pugi::node_document) {
        node = pugi::xml_node();
        break;
      }
      on_end(node);
    }
    if (node) node = node.next_sibling();
  }
  return paragraphs;
}

// A slide entry "ppt/slides/slide{n}.xml" with a signed 64-bit decimal n.
std::optional<std::int64_t> parse_slide_entry_name(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  bool negative = false;
  if (!middle.empty() && (middle[0] == '+' || middle[0] == '-')) {
    negative = middle[0] == '-';
    middle.remove_prefix(1);
  }
  if (middle.empty() ||
      !std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const std::string digits = negative ? "-" + std::string(middle) : std::string(middle);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_heading_style(const std::optional<std::string>& style) {
  if (!style || style->size() < 7) return false;
  std::string lower = style->substr(0, 7);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "heading";
}

}  // namespace

IngestResult<std::vector<SourceSection>> extract_docx_sections(std::string_view bytes) {
  auto archive = ORBEL_TRY(SourceArchive::open(bytes));
  auto xml = ORBEL_TRY(archive.read("word/document.xml"));
  auto paragraphs = ORBEL_TRY(extract_xml_paragraphs(std::move(xml), "pStyle"));
  std::vector<SourceSection> sections;
  std::optional<std::string> heading;
  std::string lines;
  bool any_line = false;
  auto flush = [&] {
    std::string text = normalize_source_text(lines);
    if (!text.empty() || (heading && !is_source_blank(*heading))) {
      sections.push_back(SourceSection{std::nullopt, heading, std::move(text)});
    }
    lines.clear();
    any_line = false;
  };
  for (XmlParagraph& paragraph : paragraphs) {
    if (is_heading_style(paragraph.style)) {
      flush();
      heading = std::move(paragraph.text);
    } else {
      if (any_line) lines.push_back('\n');
      lines += paragraph.text;
      any_line = true;
    }
  }
  flush();
  return sections;
}

IngestResult<std::vector<SourceSection>> extract_pptx_sections(std::string_view bytes) {
  auto archive = ORBEL_TRY(SourceArchive::open(bytes));
  struct Slide {
    std::int64_t number;
    std::string name;
  };
  std::vector<Slide> slides;
  for (std::string& name : archive.entry_names()) {
    auto number = parse_slide_entry_name(name);
    // A slide numbered 0 or less cannot carry a page number; it is skipped, not fatal.
    if (number && *number > 0) slides.push_back(Slide{*number, std::move(name)});
  }
  std::stable_sort(slides.begin(), slides.end(),
                   [](const Slide& a, const Slide& b) { return a.number < b.number; });
  std::vector<SourceSection> sections;
  for (const Slide& slide : slides) {
    auto xml = ORBEL_TRY(archive.read(slide.name));
    auto paragraphs = ORBEL_TRY(extract_xml_paragraphs(std::move(xml), {}));
    std::vector<std::string> texts;
    for (XmlParagraph& p : paragraphs) {
      if (!is_source_blank(p.text)) texts.push_back(std::move(p.text));
    }
    SourceSection section{slide.number, std::nullopt, {}};
    if (texts.size() >= 2) {
      section.heading = texts[0];
      for (std::size_t i = 1; i < texts.size(); ++i) {
        if (i > 1) section.text.push_back('\n');
        section.text += texts[i];
      }
    } else if (texts.size() == 1) {
      section.text = std::move(texts[0]);
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace orbel::desktop::sources
