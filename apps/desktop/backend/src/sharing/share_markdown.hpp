#pragma once
// The Markdown that public readers receive: the title as a level-1 heading and the blocks, cleaned
// of what only makes sense on this computer by text passes in this order: references to other
// documents, local paths, then links that are not public. The renderer escapes the Markdown
// characters of text ("\[") but nothing in code, so the passes read text through escapes and code
// as written. Deterministic, linear in the text's length; never fails.

#include <string>
#include <string_view>

namespace orbel::core {
struct Document;
}

namespace orbel::desktop::sharing {

inline constexpr std::string_view kUntitledShareTitle = "未命名文稿";
inline constexpr std::string_view kInternalReferencePlaceholder = "[内部引用不可公开读取]";
inline constexpr std::string_view kLocalPathPlaceholder = "[本地路径不可公开读取]";
inline constexpr std::string_view kLocalAttachmentPlaceholder = "[本地附件不可公开读取]";
inline constexpr std::string_view kLocalLinkPlaceholder = "[不可公开读取的本地链接]";
inline constexpr std::string_view kPlaceholders[] = {
    kInternalReferencePlaceholder, kLocalPathPlaceholder, kLocalAttachmentPlaceholder,
    kLocalLinkPlaceholder};

// "# " title LF LF body LF: the title's line breaks as spaces, trimmed, cleaned as the heading it
// becomes (untitled when nothing is left); the body rendered from the blocks' structure, cleaned
// and trimmed; then the whole checked as a reader reads it (share_reader_check.hpp).
std::string build_public_share_markdown(const core::Document& document);
// The text as the passes alone leave it, before the reader's check: for tests and the benchmark.
std::string public_share_markdown_of_the_passes(const core::Document& document);

// Each "[[" up to the next "]]" within its block (a paragraph's or list item's lines, a heading, a
// table cell, a code block) becomes the internal-reference placeholder; a "[[" its block does not
// close stays. Brackets count escaped ("\[") or not, in code only as written. A placeholder that
// would read as a definition ("[[Roadmap]]: 2027") gets its ":" escaped.
std::string redact_internal_references_for_share(std::string_view text);
// "file://", "kez-orbel://" and "attachment://" (in any letter case, also inside a word) up to the
// next White_Space, ")", ">" or "]" become the local-path placeholder; an attribute's quoted value
// (after '="' or "='") also ends before its closing quote, one after another quote before the same
// quote where no more of a path follows it, one in a code span before the span's closing backtick.
std::string redact_local_paths_for_share(std::string_view text);
// Links and images whose target is not public become a placeholder: an inline one through its ")"
// from the "[" that opens it (brackets matched within its block), else from its own "]", escaped
// brackets ("\[a\](t)") included; an autolink. A placeholder that would read as a definition
// ("[...]: Button") gets its ":" escaped. A reference definition keeps its label and title and
// gets the destination "#" on its label's line, so that the definitions around it stay
// definitions. An address attribute of raw HTML that a browser follows (href, action, cite, ...)
// gets "#"; one it loads (src, poster, data, ...) goes with its name and the blanks before it; a
// srcset keeps its public candidates as written (it goes when none is left). The tag stays a tag.
// An address is local as written or as a reader takes it, escapes read and references ("&#x2F;",
// "&sol;") decoded as in an attribute; raw HTML's as the browser reads it. Nothing in code changes.
std::string sanitize_share_markdown_links(std::string_view text);

enum class ShareLinkClass { Public, Local };

// Public: an in-page anchor ("#..."), or an http(s) URL without user info whose host is a public
// domain (a dot inside, not ending in .local or .localhost) or a public IP address. All else,
// relative and empty targets included, is local; so is a target that names user info or a local
// host once percent-encoded as a Markdown reader writes it ("http://a.example.com\x@10.0.0.1/"),
// where that form still parses (an IPv6 literal's encoded brackets do not: it is judged by its
// address).
ShareLinkClass classify_share_link(std::string_view target);

}  // namespace orbel::desktop::sharing
