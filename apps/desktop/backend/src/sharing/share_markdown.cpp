#include "sharing/share_markdown.hpp"

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {

std::string public_share_markdown_of_the_passes(const core::Document& document) {
  auto clean = [](std::string_view text) {
    return sanitize_share_markdown_links(
        redact_local_paths_for_share(redact_internal_references_for_share(text)));
  };
  std::string title = document.title;
  for (char& c : title) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // As a heading, where no line-start rule of a paragraph holds. Still Markdown as written: a
  // label in it that a definition of the body would link is judged by the reader's check.
  title = clean("# " + std::string(core::trim_white_space(title))).substr(2);
  if (title.empty()) title = kUntitledShareTitle;
  const std::string body = clean(core::render_blocks_markdown(document.blocks));
  return "# " + title + "\n\n" + std::string(core::trim_white_space(body)) + '\n';
}

std::string build_public_share_markdown(const core::Document& document) {
  return withhold_what_a_reader_finds_local(public_share_markdown_of_the_passes(document));
}

}  // namespace orbel::desktop::sharing
