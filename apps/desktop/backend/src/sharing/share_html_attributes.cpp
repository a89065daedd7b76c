#include "sharing/share_html_attributes.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

#include "sharing/share_characters.hpp"
#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing {
namespace {

struct Entry {
  std::string_view name;
  AttributeRole role;
};

constexpr bool by_name(const Entry& a, const Entry& b) { return a.name < b.name; }

// By local name, sorted. What is not here plays the part of Other; "aria-*" is shown text.
constexpr Entry kAttributes[] = {
    {"abbr", AttributeRole::Shown},
    {"accept", AttributeRole::Inert},
    {"action", AttributeRole::Address},
    {"align", AttributeRole::Inert},
    {"alt", AttributeRole::Shown},
    {"altimg", AttributeRole::Address},
    {"alttext", AttributeRole::Shown},
    {"archive", AttributeRole::AddressList},
    {"attributionsrc", AttributeRole::AddressList},
    {"background", AttributeRole::Address},
    {"base", AttributeRole::Address},  // xml:base
    {"bgcolor", AttributeRole::Inert},
    {"border", AttributeRole::Inert},
    {"cellpadding", AttributeRole::Inert},
    {"cellspacing", AttributeRole::Inert},
    {"charset", AttributeRole::Inert},
    {"cite", AttributeRole::Address},
    {"class", AttributeRole::Inert},
    {"classid", AttributeRole::Address},
    {"codebase", AttributeRole::Address},
    {"color", AttributeRole::Inert},
    {"cols", AttributeRole::Inert},
    {"colspan", AttributeRole::Inert},
    {"cx", AttributeRole::Inert},
    {"cy", AttributeRole::Inert},
    {"d", AttributeRole::Inert},
    {"data", AttributeRole::Address},
    {"datetime", AttributeRole::Inert},
    {"definitionurl", AttributeRole::Address},
    {"dir", AttributeRole::Inert},
    {"download", AttributeRole::Shown},
    {"dynsrc", AttributeRole::Address},
    {"face", AttributeRole::Inert},
    {"for", AttributeRole::Inert},
    {"formaction", AttributeRole::Address},
    {"headers", AttributeRole::Inert},
    {"height", AttributeRole::Inert},
    {"hidden", AttributeRole::Inert},
    {"href", AttributeRole::Address},
    {"icon", AttributeRole::Address},
    {"id", AttributeRole::Inert},
    {"imagesrcset", AttributeRole::Srcset},
    {"itemid", AttributeRole::Address},  // microdata: an item's address
    {"itemtype", AttributeRole::AddressList},
    {"label", AttributeRole::Shown},
    {"lang", AttributeRole::Inert},
    {"longdesc", AttributeRole::Address},
    {"lowsrc", AttributeRole::Address},
    {"manifest", AttributeRole::Address},
    {"name", AttributeRole::Inert},
    {"nowrap", AttributeRole::Inert},
    {"ping", AttributeRole::AddressList},
    {"placeholder", AttributeRole::Shown},
    {"points", AttributeRole::Inert},
    {"poster", AttributeRole::Address},
    {"profile", AttributeRole::AddressList},
    {"prompt", AttributeRole::Shown},
    {"r", AttributeRole::Inert},
    {"rel", AttributeRole::Inert},
    {"role", AttributeRole::Inert},
    {"rows", AttributeRole::Inert},
    {"rowspan", AttributeRole::Inert},
    {"rx", AttributeRole::Inert},
    {"ry", AttributeRole::Inert},
    {"scope", AttributeRole::Inert},
    {"size", AttributeRole::Inert},
    {"sizes", AttributeRole::Inert},
    {"slot", AttributeRole::Inert},
    {"span", AttributeRole::Inert},
    {"src", AttributeRole::Address},
    {"srcdoc", AttributeRole::Srcdoc},
    {"srcset", AttributeRole::Srcset},
    {"standby", AttributeRole::Shown},
    {"start", AttributeRole::Inert},
    {"style", AttributeRole::Style},
    {"summary", AttributeRole::Shown},
    {"tabindex", AttributeRole::Inert},
    {"target", AttributeRole::Inert},
    {"title", AttributeRole::Shown},
    {"transform", AttributeRole::Inert},
    {"type", AttributeRole::Inert},
    {"usemap", AttributeRole::Address},
    {"valign", AttributeRole::Inert},
    {"value", AttributeRole::Shown},
    {"viewbox", AttributeRole::Inert},
    {"width", AttributeRole::Inert},
    {"x", AttributeRole::Inert},
    {"x1", AttributeRole::Inert},
    {"x2", AttributeRole::Inert},
    {"y", AttributeRole::Inert},
    {"y1", AttributeRole::Inert},
    {"y2", AttributeRole::Inert},
};
static_assert(std::is_sorted(std::begin(kAttributes), std::end(kAttributes), by_name));

// Link types with which a <link> names a related page or its author and loads nothing (an
// "alternate stylesheet" is a stylesheet). Sorted.
constexpr std::string_view kNamingLinkTypes[] = {"alternate",  "appendix",  "archives",
                                                 "author",     "bookmark",  "canonical",
                                                 "chapter",    "contents",  "copyright",
                                                 "edituri",    "external",  "first",
                                                 "glossary",   "help",      "index",
                                                 "last",       "license",   "me",
                                                 "next",       "nofollow",  "noopener",
                                                 "noreferrer", "opener",    "pingback",
                                                 "prev",       "previous",  "privacy-policy",
                                                 "section",    "shortlink", "start",
                                                 "subsection", "tag",       "terms-of-service",
                                                 "top",        "up"};
static_assert(std::is_sorted(std::begin(kNamingLinkTypes), std::end(kNamingLinkTypes)));

constexpr std::string_view kVoidElements[] = {"area",  "base",   "br",    "col",  "embed",
                                              "hr",    "img",    "input", "link", "meta",
                                              "param", "source", "track", "wbr"};

std::vector<std::string_view> blank_separated(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_html_space(value[i])) ++i;
    std::size_t end = i;
    while (end < value.size() && !is_html_space(value[end])) ++end;
    if (end > i) out.push_back(value.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

AttributeRole attribute_role(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  const std::string local = lowered_ascii(name);
  if (local.starts_with("aria-")) return AttributeRole::Shown;
  const Entry key{local, AttributeRole::Other};
  const auto* found =
      std::lower_bound(std::begin(kAttributes), std::end(kAttributes), key, by_name);
  if (found != std::end(kAttributes) && found->name == local) return found->role;
  return AttributeRole::Other;
}

std::vector<std::string_view> addresses_of(AttributeRole role, std::string_view value) {
  switch (role) {
    case AttributeRole::Address: {
      std::size_t begin = 0;
      std::size_t end = value.size();
      while (begin < end && is_html_space(value[begin])) ++begin;
      while (end > begin && is_html_space(value[end - 1])) --end;
      return {value.substr(begin, end - begin)};
    }
    case AttributeRole::AddressList:
      return blank_separated(value);
    case AttributeRole::Srcset:
      return srcset_addresses(value);
    default:
      return {};
  }
}

bool href_loads_on(std::string_view element) {
  const std::string lowered = lowered_ascii(element);
  return lowered == "image" || lowered == "use" || lowered == "feimage" || lowered == "script";
}

bool link_types_load(std::string_view rel) {
  const std::vector<std::string_view> tokens = blank_separated(rel);
  return std::any_of(tokens.begin(), tokens.end(), [](std::string_view token) {
    return !std::binary_search(std::begin(kNamingLinkTypes), std::end(kNamingLinkTypes),
                               lowered_ascii(token));
  });
}

bool is_void_element(std::string_view name) {
  const std::string lowered = lowered_ascii(name);
  return std::find(std::begin(kVoidElements), std::end(kVoidElements), lowered) !=
         std::end(kVoidElements);
}

}  // namespace orbel::desktop::sharing
